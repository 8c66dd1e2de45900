/*
 * Turns a PEM certificate file and key file into a checked pair that TLS can serve, and holds the
 * pair being served. Loading runs in two steps: the files are read whole into memory under a size
 * limit, then the PEM blocks are split, decoded and the key is compared with the first
 * certificate. Each failure becomes a Fault whose kind selects both the readable text and the log
 * word. Buffers that may hold key bytes are overwritten before they are released. Current shares
 * the finished pair between threads, and its lock covers only the pointer.
 */
#include "fleet/access/listen/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "fleet/access/listen/error.hpp"

namespace hub::fleet::access::listen::certificate {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// OPENSSL_cleanse is used because a plain memset before a release may be optimised away. The
// vector keeps its size; only the content is zeroed.
void wipe(std::vector<unsigned char>& bytes) {
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

// Reads at most max_file_size + 1 bytes; more than max_file_size is too large.
std::expected<std::vector<unsigned char>, Fault> read_file(const std::string& path,
                                                           Fault::Kind unreadable,
                                                           Fault::Kind too_large) {
    // The caller picks the fault kinds, so one reader serves both the certificate and the key.
    auto io_fault = [&](int err) {
        return std::unexpected(Fault{
            unreadable, io_kind(boost::system::error_code(err, boost::system::system_category()))});
    };
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return io_fault(errno);
    }
    // The extra byte tells a full file from an oversized one: 1048576 bytes pass, while reading
    // 1048577 proves the file too large without reading the rest. Allocating once also avoids
    // regrowth, which would leave unwiped copies behind.
    std::vector<unsigned char> buffer(max_file_size + 1);
    std::size_t got = 0;
    while (got < buffer.size()) {
        const auto n = std::fread(buffer.data() + got, 1, buffer.size() - got, file.get());
        // A count of zero means either end of file or an error, and ferror tells them apart. On
        // Linux a directory opens for reading and fails only here.
        if (n == 0) {
            if (std::ferror(file.get())) {
                // Saved before wipe, since later calls may change errno; if it was not set, EIO
                // stands in so that the fault never carries a success code.
                const int err = errno;
                wipe(buffer);
                return io_fault(err == 0 ? EIO : err);
            }
            break;
        }
        got += n;
    }
    if (got > max_file_size) {
        wipe(buffer);
        return std::unexpected(Fault{too_large});
    }
    // A second copy cut to the real length, so the big buffer can be wiped here and the caller
    // owns only the file's bytes.
    std::vector<unsigned char> exact(buffer.begin(), buffer.begin() + static_cast<long>(got));
    wipe(buffer);
    return exact;
}

struct Block {
    std::string name;
    std::vector<unsigned char> der;
};

// Every PEM block of the bytes; false when the PEM syntax is broken.
bool blocks_of(const std::vector<unsigned char>& bytes, std::vector<Block>& out) {
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) {
        return false;
    }
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        // Clears older entries of this thread's error queue, so that the reason read below belongs
        // to this call.
        ERR_clear_error();
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            const auto err = ERR_peek_last_error();
            ERR_clear_error();
            // The loop ends only through a failed read, and finding no further BEGIN line is the
            // normal end. A file with two certificates is read three times and gives true; text
            // without any block also gives true, with nothing added. Blocks read before a syntax
            // error stay in the output.
            return ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
        }
        Block b{name, std::vector<unsigned char>(data, data + len)};
        OPENSSL_free(name);
        OPENSSL_free(header);
        // The block may be a private key, and OPENSSL_free does not clear the memory it releases.
        OPENSSL_cleanse(data, static_cast<std::size_t>(len));
        OPENSSL_free(data);
        out.push_back(std::move(b));
    }
}

// Checks the key's algorithm family only, not its size or curve.
bool usable_for_tls13(const EVP_PKEY* key) {
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
        case EVP_PKEY_RSA_PSS:
        case EVP_PKEY_EC:
        case EVP_PKEY_ED25519:
        case EVP_PKEY_ED448:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The old bytes are wiped first because the vector's move assignment would release or hand over
// their buffer uncleared. The self check keeps an object from wiping its own content.
Wiped& Wiped::operator=(Wiped&& other) noexcept {
    if (this != &other) {
        wipe(bytes_);
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

Wiped::~Wiped() {
    wipe(bytes_);
}

// The I/O text is used only for the two kinds that read_file fills it for. The switch has no
// default, so compilers can warn when a new kind is left out.
std::string to_string(const Fault& f) {
    switch (f.kind) {
        case Fault::Kind::CertificateFile:
            return "the certificate file cannot be read (" + f.io + ")";
        case Fault::Kind::KeyFile:
            return "the key file cannot be read (" + f.io + ")";
        case Fault::Kind::CertificateTooLarge:
            return "the certificate file is larger than 1 MiB";
        case Fault::Kind::KeyTooLarge:
            return "the key file is larger than 1 MiB";
        case Fault::Kind::NoCertificate:
            return "the certificate file holds no PEM certificate";
        case Fault::Kind::CertificatePem:
            return "the certificate file is not valid PEM";
        case Fault::Kind::CertificateInvalid:
            return "the certificate cannot be parsed";
        case Fault::Kind::KeyPem:
            return "the key file holds no valid PEM private key";
        case Fault::Kind::KeyUnsupported:
            return "the private key is of a type the hub cannot use";
        case Fault::Kind::KeyMismatch:
            return "the private key does not belong to the certificate";
        case Fault::Kind::Interrupted:
            return "the certificate files could not be read in time";
    }
    return "certificate fault";
}

std::string_view word(Fault::Kind kind) {
    switch (kind) {
        case Fault::Kind::CertificateFile:
            return "certificate_file";
        case Fault::Kind::KeyFile:
            return "key_file";
        case Fault::Kind::CertificateTooLarge:
            return "certificate_too_large";
        case Fault::Kind::KeyTooLarge:
            return "key_too_large";
        case Fault::Kind::NoCertificate:
            return "no_certificate";
        case Fault::Kind::CertificatePem:
            return "certificate_pem";
        case Fault::Kind::CertificateInvalid:
            return "certificate_invalid";
        case Fault::Kind::KeyPem:
            return "key_pem";
        case Fault::Kind::KeyUnsupported:
            return "key_unsupported";
        case Fault::Kind::KeyMismatch:
            return "key_mismatch";
        case Fault::Kind::Interrupted:
            return "interrupted";
    }
    return "fault";
}

// The certificate is read first, so if both files are bad, only its fault is reported. The key
// bytes go into Wiped at once and are cleared when the Pem ends.
std::expected<Pem, Fault> read(const TlsFiles& files) {
    auto cert = read_file(files.certificate, Fault::Kind::CertificateFile,
                          Fault::Kind::CertificateTooLarge);
    if (!cert) {
        return std::unexpected(cert.error());
    }
    auto key = read_file(files.key, Fault::Kind::KeyFile, Fault::Kind::KeyTooLarge);
    if (!key) {
        return std::unexpected(key.error());
    }
    return Pem{std::move(*cert), Wiped(std::move(*key))};
}

std::expected<std::shared_ptr<const CertifiedKey>, Fault> certified_key(const Pem& pem) {
    std::vector<Block> cert_blocks;
    if (!blocks_of(pem.certificate, cert_blocks)) {
        return std::unexpected(Fault{Fault::Kind::CertificatePem});
    }
    auto out = std::make_shared<CertifiedKey>();
    for (const auto& b : cert_blocks) {
        // Other blocks, such as a key kept in the same file, are skipped. File order is kept, so
        // the hub's own certificate has to come first.
        if (b.name != "CERTIFICATE") {
            continue;
        }
        const unsigned char* p = b.der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
        if (x == nullptr) {
            ERR_clear_error();
            return std::unexpected(Fault{Fault::Kind::CertificateInvalid});
        }
        out->chain.emplace_back(x);
    }
    if (out->chain.empty()) {
        return std::unexpected(Fault{Fault::Kind::NoCertificate});
    }

    std::vector<Block> key_blocks;
    const bool key_syntax = blocks_of(pem.key.bytes(), key_blocks);
    const Block* key_block = nullptr;
    for (const auto& b : key_blocks) {
        // The first block with one of these names wins. An encrypted key named "ENCRYPTED PRIVATE
        // KEY" is not among them and ends as KeyPem.
        if (b.name == "PRIVATE KEY" || b.name == "RSA PRIVATE KEY" || b.name == "EC PRIVATE KEY") {
            key_block = &b;
            break;
        }
    }
    EVP_PKEY* key = nullptr;
    if (key_block != nullptr) {
        const unsigned char* p = key_block->der.data();
        const long len = static_cast<long>(key_block->der.size());
        // The two older formats name the algorithm in the block title, so it is passed in; a plain
        // "PRIVATE KEY" carries it inside the DER.
        if (key_block->name == "RSA PRIVATE KEY") {
            key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
        } else if (key_block->name == "EC PRIVATE KEY") {
            key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
        } else {
            key = d2i_AutoPrivateKey(nullptr, &p, len);
        }
    }
    // Must follow the decoding, which reads straight from these bytes. All blocks are wiped,
    // including those not chosen.
    for (auto& b : key_blocks) {
        wipe(b.der);
    }
    ERR_clear_error();
    if (key == nullptr || (!key_syntax && key_block == nullptr)) {
        EVP_PKEY_free(key);
        return std::unexpected(Fault{Fault::Kind::KeyPem});
    }
    // Ownership passes to the result here, so the returns below free the key; the raw pointer
    // stays valid for the checks.
    out->key.reset(key);
    if (!usable_for_tls13(key)) {
        return std::unexpected(Fault{Fault::Kind::KeyUnsupported});
    }
    const EVP_PKEY* pub = X509_get0_pubkey(out->chain.front().get());
    if (pub == nullptr) {
        ERR_clear_error();
        return std::unexpected(Fault{Fault::Kind::CertificateInvalid});
    }
    const int same = EVP_PKEY_eq(pub, key);
    ERR_clear_error();
    // EVP_PKEY_eq gives 1 for equal, 0 for different, -1 for different key types and -2 for an
    // unsupported comparison. An RSA certificate with an EC key thus gives -1 and ends as
    // KeyMismatch.
    if (same == -2) {
        return std::unexpected(Fault{Fault::Kind::KeyUnsupported});
    }
    if (same != 1) {
        return std::unexpected(Fault{Fault::Kind::KeyMismatch});
    }
    return std::shared_ptr<const CertifiedKey>(std::move(out));
}

// The block is returned undecoded, so its DER may still be invalid. A syntax error anywhere in the
// file fails the call, even after a good certificate.
std::expected<std::vector<unsigned char>, Fault> first_certificate(const std::string& path) {
    auto bytes = read_file(path, Fault::Kind::CertificateFile, Fault::Kind::CertificateTooLarge);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    std::vector<Block> blocks;
    if (!blocks_of(*bytes, blocks)) {
        return std::unexpected(Fault{Fault::Kind::CertificatePem});
    }
    for (auto& b : blocks) {
        if (b.name == "CERTIFICATE") {
            return std::move(b.der);
        }
    }
    return std::unexpected(Fault{Fault::Kind::NoCertificate});
}

std::expected<std::shared_ptr<const CertifiedKey>, Fault> load(const TlsFiles& files) {
    auto pem = read(files);
    if (!pem) {
        return std::unexpected(pem.error());
    }
    return certified_key(*pem);
}

void Current::swap(std::shared_ptr<const CertifiedKey> key) {
    // Declared outside the locked block, so that if this was the last reference, the old pair is
    // freed after the lock is released.
    std::shared_ptr<const CertifiedKey> old;
    {
        std::unique_lock lock(mutex_);
        old = std::exchange(key_, std::move(key));
    }
}

// Returns a counted reference, which keeps the pair alive for the caller even if swap replaces it
// right after.
std::shared_ptr<const CertifiedKey> Current::get() const {
    std::shared_lock lock(mutex_);
    return key_;
}

}  // namespace hub::fleet::access::listen::certificate
