/*
 * Makes the connect flow's tokens and checks presented ones against stored digests.
 * `Minted::fresh` draws a random token, and `Minted::state` derives a `state` text from a binding
 * token, so that text can be made again instead of being stored. Both digest the encoded text, not
 * the raw bytes, because `Hash::matches` hashes a presented text just as it arrives.
 */
#include "engine/sources/registration/binding.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "encoding/base64url.hpp"
#include "fleet/credentials/secret.hpp"

namespace hub::engine::sources::registration::binding {

namespace {

// Fixed for every installation: 30 bytes of ASCII each.
constexpr std::string_view creation_label = "pelko github app creation st.1";
// Differs from the creation label so that one binding token gives two different states, and one
// cannot stand in for the other.
constexpr std::string_view installation_label = "pelko github app install sta.1";
static_assert(creation_label.size() == 30 && installation_label.size() == 30);

}  // namespace

Hash Hash::of(std::string_view text) {
    Hash h;
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), h.bytes.data());
    return h;
}

bool Hash::matches(std::string_view text) const {
    // The tokens made here have 43 characters, well inside the limit, so it just bounds the
    // hashing done for foreign input.
    if (text.size() > 64) {
        return false;
    }
    auto presented = of(text);
    unsigned char same = 1;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Accumulates with `&=` and has no early exit, so the time taken does not tell how many
        // leading bytes agreed.
        same &= static_cast<unsigned char>(presented.bytes[i] == bytes[i]);
    }
    return same == 1;
}

std::string_view display(RandomFailed) {
    return "the random source failed";
}

std::expected<Minted, RandomFailed> Minted::fresh() {
    std::array<std::uint8_t, 32> raw{};
    // RAND_bytes returns 1 on success; with any other result the buffer must not become a token.
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        OPENSSL_cleanse(raw.data(), raw.size());
        return std::unexpected(RandomFailed{});
    }
    auto text = encoding::base64url::encode(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    auto hash = Hash::of(text);
    return Minted(std::move(text), hash);
}

Minted Minted::state(std::string_view binding_token, Purpose purpose) {
    auto label = purpose == Purpose::Creation ? creation_label : installation_label;
    // 32 bytes is the full output of HMAC-SHA-256, which is written straight into this buffer.
    std::array<std::uint8_t, 32> tag{};
    unsigned int length = 0;
    // An empty key is passed as a one-byte buffer of length zero: HMAC
    // refuses a null key pointer.
    static const unsigned char empty_key = 0;
    const auto* key = binding_token.empty()
                          ? &empty_key
                          : reinterpret_cast<const unsigned char*>(binding_token.data());
    HMAC(EVP_sha256(), key, static_cast<int>(binding_token.size()),
         reinterpret_cast<const unsigned char*>(label.data()), label.size(), tag.data(), &length);
    auto text = encoding::base64url::encode(tag);
    OPENSSL_cleanse(tag.data(), tag.size());
    auto hash = Hash::of(text);
    return Minted(std::move(text), hash);
}

// A moved-from string has unspecified contents and may still hold the token, so the source is
// wiped too.
Minted::Minted(Minted&& other) noexcept : text_(std::move(other.text_)), hash_(other.hash_) {
    fleet::credentials::secret::wipe_buffer(other.text_);
}

Minted& Minted::operator=(Minted&& other) noexcept {
    if (this != &other) {
        // Wiped before the assignment, which may free or overwrite the old buffer. The self check
        // above keeps a token from wiping itself.
        fleet::credentials::secret::wipe_buffer(text_);
        text_ = std::move(other.text_);
        hash_ = other.hash_;
        fleet::credentials::secret::wipe_buffer(other.text_);
    }
    return *this;
}

Minted::~Minted() {
    fleet::credentials::secret::wipe_buffer(text_);
}

}  // namespace hub::engine::sources::registration::binding
