/*
 * Turns random bytes into tokens, and presented texts back into the digests that tokens are looked
 * up by. A new token is encoded once, handed out as plain text or as a key, and hashed through the
 * same hash_of that read_presented uses, so both ways give the same digest. The token text is held
 * in SecretText, and the decoded bytes are overwritten after hashing. The kinds and scopes are
 * also mapped to and from their stored texts here.
 */
#include "fleet/access/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <utility>

#include "base64url.hpp"
#include "text.hpp"

namespace hub::fleet::access {

std::string_view stored(AccessKind kind) {
    switch (kind) {
        case AccessKind::Login:
            return "login";
        case AccessKind::Browser:
            return "browser";
        case AccessKind::ApiKey:
            return "api_key";
        case AccessKind::Builder:
            return "builder";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn when a new enumerator is left out.
    return "login";
}

std::string_view stored(AccessScope scope) {
    switch (scope) {
        case AccessScope::Read:
            return "read";
        case AccessScope::Write:
            return "write";
        case AccessScope::Builder:
            return "builder";
    }
    return "read";
}

// Goes through stored(), so the texts are spelled in one place. A new enumerator must join this
// list, or its own stored text reads back as nothing.
std::optional<AccessKind> access_kind_from_stored(std::string_view text) {
    for (AccessKind k :
         {AccessKind::Login, AccessKind::Browser, AccessKind::ApiKey, AccessKind::Builder}) {
        if (stored(k) == text) {
            return k;
        }
    }
    return std::nullopt;
}

std::optional<AccessScope> access_scope_from_stored(std::string_view text) {
    for (AccessScope s : {AccessScope::Read, AccessScope::Write, AccessScope::Builder}) {
        if (stored(s) == text) {
            return s;
        }
    }
    return std::nullopt;
}

namespace tokens {

namespace {

bool url_safe(std::string_view text) {
    for (char c : text) {
        if (base64url::value_of(c) < 0) {
            return false;
        }
    }
    return true;
}

// Strict: every character of the alphabet, no padding, unused low bits of
// the last character zero. Writes exactly token_bytes bytes.
bool decode_token(std::string_view text, std::array<std::uint8_t, token_bytes>& out) {
    // 43 characters carry 258 bits: 32 bytes and 2 bits over. This check is also what keeps the
    // writes below inside `out`.
    if (text.size() != token_length) {
        return false;
    }
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    for (char c : text) {
        int v = base64url::value_of(c);
        if (v < 0) {
            OPENSSL_cleanse(out.data(), out.size());
            return false;
        }
        // Old bits fall off the top of the unsigned value; at most the lowest 12 still matter.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<std::uint8_t>((acc >> bits) & 0xff);
        }
    }
    // The 2 bits left over must be zero, or four different last characters would decode to the
    // same bytes. A final "A" (0) passes, a final "B" (1) does not.
    bool clean = (acc & ((1u << bits) - 1)) == 0 && n == token_bytes;
    OPENSSL_cleanse(&acc, sizeof acc);
    if (!clean) {
        OPENSSL_cleanse(out.data(), out.size());
    }
    return clean;
}

// The code point that starts at `i` and its length; length 0 when the bytes
// there are no UTF-8 sequence.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xxxxxxx one, 110xxxxx two, 1110xxxx three, 11110xxx four. A
    // continuation byte gets 0.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        return {0, 0};
    }
    // Keeps the payload bits of the lead byte; each further byte adds six. The bytes e3 80 80 give
    // 3, then 0xc0, then 0x3000, the ideographic space.
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        auto t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xc0) != 0x80) {
            return {0, 0};
        }
        c = (c << 6) | (t & 0x3f);
    }
    return {c, n};
}

// The start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
    // Steps back over at most three continuation bytes, as a sequence has no more than four bytes.
    // `end` must be above 0, which the caller's loop ensures.
    std::size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) {
        --i;
    }
    return i;
}

// SHA-256 looked up once: OpenSSL's one-shot SHA256() looks the algorithm up
// among its providers on every call, which costs twice the hashing itself,
// once per signed-in request.
const EVP_MD* sha256() {
    // Initialised once even when threads race for it, and kept for the life of the process. A
    // failed fetch is remembered too, and EVP_sha256() then serves instead.
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
}

// The digest of `in`, on a context of this thread's, reused: EVP_Digest
// makes and frees a context of its own on every call, besides the
// algorithm's state, which is all a reused context makes afresh.
void sha256_into(std::span<const std::uint8_t> in, Digest& out) {
    struct Context {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(ctx); }
    };
    // One context per thread needs no lock, and its destructor frees it when the thread ends.
    thread_local Context local;
    unsigned int length = 0;
    if (local.ctx != nullptr && EVP_DigestInit_ex2(local.ctx, sha256(), nullptr) == 1 &&
        EVP_DigestUpdate(local.ctx, in.data(), in.size()) == 1 &&
        EVP_DigestFinal_ex(local.ctx, out.data(), &length) == 1) {
        return;
    }
    // Taken when the context could not be made or one of its steps failed; it hashes the whole
    // input from the start.
    EVP_Digest(in.data(), in.size(), out.data(), &length, sha256(), nullptr);
}

}  // namespace

// Returns a view into `text`, which must outlive it. Bytes that are no UTF-8 end the trimming on
// their side and stay in the result.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, n] = code_point_at(text, begin);
        if (n == 0 || !text::is_white_space(c)) {
            break;
        }
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = previous_start(text, end);
        auto [c, n] = code_point_at(text, start);
        // The sequence must end exactly at `end`. For the bytes 20 80, the step back finds the
        // space at 0 with length 1, not 2, so the stray 80 is kept and not dropped along with the
        // space.
        if (n == 0 || start + n != end || !text::is_white_space(c)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
    other.wipe();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    // Without this test, assigning an object to itself would erase its text.
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}

SecretText::~SecretText() {
    wipe();
}

void SecretText::wipe() {
    // A plain memset before the release could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
}

Token Token::from_random(std::span<std::uint8_t, token_bytes> bytes) {
    Token token{SecretText(base64url::encode(bytes))};
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

SecretText Token::key_secret() const {
    std::string text;
    // Room for all 49 characters up front: growing during the appends could free a buffer that
    // still holds part of the token without overwriting it.
    text.reserve(key_length);
    text.append(key_prefix);
    text.append(text_.view());
    return SecretText(std::move(text));
}

std::string Token::key_display_prefix() const {
    // The full key exists only for this call and is overwritten on return; the copy keeps "pelko_"
    // and the first six token characters.
    SecretText key = key_secret();
    return std::string(key.view().substr(0, display_prefix_length));
}

Digest Token::hash() const {
    // Only this module makes tokens, and their text always decodes.
    return *hash_of(text_.view());
}

std::optional<Digest> hash_of(std::string_view text) {
    std::array<std::uint8_t, token_bytes> bytes{};
    if (!decode_token(text, bytes)) {
        return std::nullopt;
    }
    Digest digest{};
    sha256_into(bytes, digest);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return digest;
}

std::optional<PresentedToken> read_presented(std::string_view text) {
    constexpr std::string_view agent_prefix = "pelko_agent_";
    constexpr std::string_view enrol_prefix = "pelko_enrol_";
    if (text.size() == agent_prefix.size() + 43 && text.starts_with(agent_prefix) &&
        url_safe(text.substr(agent_prefix.size()))) {
        return std::nullopt;
    }
    if (text.size() == enrol_prefix.size() + 22 && text.starts_with(enrol_prefix) &&
        url_safe(text.substr(enrol_prefix.size()))) {
        return std::nullopt;
    }
    // The length decides along with the prefix, because "pelko_" consists of base64 characters and
    // a bare token may begin with it too. Such a token has 43 characters, not 49, and is read as
    // plain below.
    if (text.size() == key_length && text.starts_with(key_prefix)) {
        auto digest = hash_of(text.substr(key_prefix.size()));
        if (!digest) {
            return std::nullopt;
        }
        return PresentedToken{*digest, true};
    }
    // White space is not removed here: a token with a trailing space has 44 characters and is
    // refused.
    auto digest = hash_of(text);
    if (!digest) {
        return std::nullopt;
    }
    return PresentedToken{*digest, false};
}

}  // namespace tokens
}  // namespace hub::fleet::access
