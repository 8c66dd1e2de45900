// Certificate pinning with OpenSSL.

#include "rdp/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace gateway::rdp::certificate {

// Decides whether a device's TLS certificate is accepted. accepted takes the first PEM block
// through leaf, compares its SHA-256 with the pin when there is one, and finally has public_key
// parse the DER, so an unpinned certificate must parse too. A missing block, a digest mismatch and
// a parse failure all end in refusal.
std::optional<std::vector<std::uint8_t>> leaf(std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) {
        return std::nullopt;
    }
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Only the first block is read: if it is of another type, the result is none even when a
    // certificate follows.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
        return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> out;
    if (std::string_view(name) == "CERTIFICATE" && length > 0) {
        out.emplace(data, data + length);
    }
    // The data was copied into the vector, so OpenSSL's three buffers are released whether or not
    // the block was a certificate.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return out;
}

std::optional<std::vector<std::uint8_t>> public_key(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
    if (!cert) {
        return std::nullopt;
    }
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
    if (!bits) {
        return std::nullopt;
    }
    const auto* b = ASN1_STRING_get0_data(bits);
    return std::vector<std::uint8_t>(b, b + ASN1_STRING_length(bits));
}

bool accepted(std::string_view pem, const handshake::CertificateTrust& trust) {
    auto der = leaf(pem);
    if (!der) {
        return false;
    }
    if (auto* pinned = std::get_if<handshake::Pinned>(&trust)) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_Digest(der->data(), der->size(), digest, &n, EVP_sha256(), nullptr) != 1 ||
            n != pinned->size()) {
            return false;
        }
        // n equals the pin's length by now, so the comparison cannot run past either buffer.
        if (CRYPTO_memcmp(digest, pinned->data(), n) != 0) {
            return false;
        }
    }
    return public_key(*der).has_value();
}

}  // namespace gateway::rdp::certificate
