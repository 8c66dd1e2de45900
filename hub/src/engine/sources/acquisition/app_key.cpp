/*
 * Turns the text of an App ID, an installation ID and a PEM private key into a checked key, and
 * signs short-lived tokens with it. AppKey::read checks and normalises the two IDs, then hands the
 * PEM to AppSigner::read, which finds the first key block, decodes it and accepts only RSA keys of
 * sufficient size. The decoded key is held by shared pointer, so copies of a signer share it.
 * Buffers with key bytes or token text are wiped once used, and OpenSSL's per-thread error queue
 * is cleared around the calls that may fill it.
 */
#include "engine/sources/acquisition/app_key.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <vector>

#include "base64url.hpp"

namespace hub::engine::sources::acquisition {

namespace {

using fleet::credentials::secret::Secret;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The DER of the first private key block, its name and a mark whether any
// key block was found; the DER is wiped by the caller.
struct KeyBlock {
    std::string name;
    std::vector<unsigned char> der;
};

// The bytes are overwritten before clear(), which only resets the size and would leave them in
// memory. The check avoids passing the null data() an empty vector may have.
void wipe(std::vector<unsigned char>& v) {
    if (!v.empty()) {
        OPENSSL_cleanse(v.data(), v.size());
    }
    v.clear();
}

// Skips blocks such as certificates until a label ends in "PRIVATE KEY". That also matches "EC
// PRIVATE KEY" and "ENCRYPTED PRIVATE KEY": the search stops there and AppSigner::read refuses the
// label, even if an RSA key follows. The end of the text or a malformed block gives nullopt.
std::optional<KeyBlock> first_key_block(std::string_view pem) {
    // The BIO reads pem in place without copying it. The cast to int cannot overflow because
    // AppSigner::read has already bounded the size by max_pem.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return std::nullopt;
    }
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        ERR_clear_error();
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            ERR_clear_error();
            return std::nullopt;
        }
        std::string block_name(name);
        OPENSSL_free(name);
        OPENSSL_free(header);
        const bool key = block_name.ends_with("PRIVATE KEY");
        KeyBlock b;
        if (key) {
            b.name = std::move(block_name);
            b.der.assign(data, data + len);
        }
        OPENSSL_cleanse(data, static_cast<std::size_t>(len));
        OPENSSL_free(data);
        if (key) {
            return b;
        }
    }
}

}  // namespace

std::string_view display(KeyRefusal r) {
    switch (r) {
        case KeyRefusal::AppId:
            return "the App ID must be digits only";
        case KeyRefusal::InstallationId:
            return "the installation ID must be digits only";
        case KeyRefusal::TooLong:
            return "the private key is longer than 16 KiB";
        case KeyRefusal::NotRsaPem:
            return "the private key is not an RSA private key in PEM form";
        case KeyRefusal::TooShort:
            return "the private key is shorter than 2048 bits";
    }
    return "the private key is not an RSA private key in PEM form";
}

std::string_view debug_name(KeyRefusal r) {
    switch (r) {
        case KeyRefusal::AppId:
            return "AppId";
        case KeyRefusal::InstallationId:
            return "InstallationId";
        case KeyRefusal::TooLong:
            return "TooLong";
        case KeyRefusal::NotRsaPem:
            return "NotRsaPem";
        case KeyRefusal::TooShort:
            return "TooShort";
    }
    return "NotRsaPem";
}

std::expected<AppSigner, KeyRefusal> AppSigner::read(std::uint64_t app_id, std::string_view pem) {
    if (app_id == 0) {
        return std::unexpected(KeyRefusal::AppId);
    }
    if (pem.size() > max_pem) {
        return std::unexpected(KeyRefusal::TooLong);
    }
    auto block = first_key_block(pem);
    if (!block || (block->name != "RSA PRIVATE KEY" && block->name != "PRIVATE KEY")) {
        if (block) {
            wipe(block->der);
        }
        return std::unexpected(KeyRefusal::NotRsaPem);
    }
    const unsigned char* p = block->der.data();
    const long len = static_cast<long>(block->der.size());
    EVP_PKEY* raw = nullptr;
    ERR_clear_error();
    // "RSA PRIVATE KEY" holds a bare RSA key, so the type is given to the decoder. "PRIVATE KEY"
    // (PKCS#8) names its own algorithm and may decode to another type, hence the RSA check below.
    if (block->name == "RSA PRIVATE KEY") {
        raw = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
    } else {
        raw = d2i_AutoPrivateKey(nullptr, &p, len);
    }
    ERR_clear_error();
    // Wiped before the result is checked, so the refusals below cannot leave the DER behind.
    wipe(block->der);
    std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) {
        return std::unexpected(KeyRefusal::NotRsaPem);
    }
    // The size is in bytes: 256 * 8 = 2048 bits.
    if (EVP_PKEY_get_size(key.get()) < 256) {
        return std::unexpected(KeyRefusal::TooShort);
    }
    return AppSigner(app_id, std::move(key));
}

std::expected<Secret, AppSigner::SignFailed> AppSigner::token(clock::Instant now) const {
    // Rounded down to whole seconds, as the claims are integers. At 1000.7 seconds this is 1000,
    // giving iat 940 and exp 1540, a span of 600 seconds.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    constexpr std::string_view header = R"({"alg":"RS256","typ":"JWT"})";
    const std::string claims =
        fmt::format(R"({{"iat":{},"exp":{},"iss":{}}})", seconds - 60, seconds + 540, app_id_);
    auto bytes = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()),
                                             s.size());
    };
    std::string input;
    // Reserved up front so that appending within this size does not reallocate and leave an
    // unwiped copy of the text behind.
    input.reserve(2048);
    input += base64url::encode(bytes(header));
    input += '.';
    input += base64url::encode(bytes(claims));

    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    std::vector<unsigned char> signature;
    std::size_t size = 0;
    // EVP_DigestSign runs twice: with a null buffer it only reports the largest signature size,
    // and after the resize it signs. The comma expression fits the resize into the chain, which
    // stops at the first failure.
    const bool signed_ok =
        ctx &&
        EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(),
                              nullptr) == 1 &&
        EVP_DigestSign(ctx.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1 &&
        (signature.resize(size), true) &&
        EVP_DigestSign(ctx.get(), signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    ERR_clear_error();
    if (!signed_ok) {
        fleet::credentials::secret::wipe_buffer(input);
        return std::unexpected(SignFailed::SignFailed);
    }
    // The second call stores the length actually written, so the buffer is cut to it.
    signature.resize(size);
    input += '.';
    input += base64url::encode(std::span<const std::uint8_t>(signature.data(), signature.size()));
    Secret token(input);
    fleet::credentials::secret::wipe_buffer(input);
    return token;
}

namespace {

// Twenty is the digit count of UINT64_MAX; a 20-digit number can still overflow, which
// AppKey::read checks for the App ID.
bool all_digits(std::string_view s) {
    if (s.empty() || s.size() > 20) {
        return false;
    }
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::expected<AppKey, KeyRefusal> AppKey::read(std::string_view app_id,
                                               std::string_view installation_id,
                                               std::string_view pem) {
    if (!all_digits(app_id)) {
        return std::unexpected(KeyRefusal::AppId);
    }
    std::uint64_t id = 0;
    for (const char c : app_id) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With id 1844674407370955161, a next digit 5 gives
        // exactly UINT64_MAX and passes, while 6 lowers the bound to 1844674407370955160 and is
        // refused.
        if (id > (UINT64_MAX - d) / 10) {
            return std::unexpected(KeyRefusal::AppId);
        }
        id = id * 10 + d;
    }
    if (id == 0) {
        return std::unexpected(KeyRefusal::AppId);
    }
    if (!all_digits(installation_id)) {
        return std::unexpected(KeyRefusal::InstallationId);
    }
    // "007" and "7" name one installation.
    auto first = installation_id.find_first_not_of('0');
    // An ID of zeros only, such as "000", becomes "0" rather than an empty string.
    std::string installation(first == std::string_view::npos ? std::string_view("0")
                                                             : installation_id.substr(first));
    auto signer = AppSigner::read(id, pem);
    if (!signer) {
        return std::unexpected(signer.error());
    }
    return AppKey(std::move(installation), std::move(*signer));
}

// Both parts are already free of leading zeros, so "012" with "007" gives "12/7", the same as "12"
// with "7".
std::string AppKey::instance_key() const {
    return fmt::format("{}/{}", signer_.app_id(), installation_id_);
}

}  // namespace hub::engine::sources::acquisition
