// Reading minisign key files and signing with the secret key.

#include "updater_signature/key_file.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace updater_signature::key_file {

namespace {

// Reads minisign public and secret key files, plain or wrapped whole in base64, and signs digests
// with the secret key. A secret key passes through a fixed order: parse the payload, bound the
// scrypt cost, decrypt in place, check the sum, then derive the public key from the seed and
// compare it with the stored one. Signing builds a minisign signature text with two signatures,
// one over the digest and one over the first signature plus the trusted comment.
constexpr std::string_view kComment = "untrusted comment: ";
// Neither signature covers this line, so nothing may be concluded from it when a signature is
// read.
constexpr std::string_view kSignatureComment = "untrusted comment: signed by the pelko updater key";
static_assert(kSignatureComment.size() == 50);

// The cost bound: log2 N at most 20, r = 8, p = 1 (1 GiB).
constexpr unsigned kMaxLog2N = 20;

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// The trailing space belongs to the prefix. A trimmed line with an empty comment has lost it and
// is refused.
bool starts_with_comment(std::string_view s) {
    return s.size() >= kComment.size() && s.starts_with(kComment);
}

// Needs at least 8 bytes. The bytes 00 80 followed by six zeros read as 32768.
std::uint64_t little_endian(std::span<const std::uint8_t> b) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | b[i];
    return v;
}

// The smallest n of at least 1 for which 2^n exceeds `bound`.
unsigned log2_above(std::uint64_t bound) {
    unsigned n = 1;
    // Stopping at 63 keeps the shift within 64 bits. A bound of 512 gives 10, since 2^9 equals it
    // and 2^10 is the first power above.
    while (n < 63 && (std::uint64_t{1} << n) <= bound)
        ++n;
    return n;
}

// scrypt's log2 N for the stored limits, or nothing when they are out of
// bounds (parallelism other than 1, or more memory than the bound).
std::optional<unsigned> scrypt_cost(std::uint64_t ops, std::uint64_t mem) {
    ops = std::max<std::uint64_t>(ops, 32768);
    unsigned n = 0;
    // Few operations for the memory: they alone set N, and parallelism is 1. Otherwise memory sets
    // N and the spare operations set the parallelism. Ops 32768 with 1 MiB takes the second way:
    // the bound is 512, n is 10, rp is 8192 >> 10 = 8, and 8 / 8 = 1 is accepted.
    if (ops < mem / 32) {
        n = log2_above((ops / 32) / 2);
    } else {
        n = log2_above((mem / 1024) / 2);
        std::uint64_t rp = (ops / 4) >> n;
        rp = std::min<std::uint64_t>(rp, 0x3fffffff);
        if (rp / 8 != 1)
            return std::nullopt;
    }
    if (n > kMaxLog2N)
        return std::nullopt;
    return n;
}

// The key line of a .pub file: the base64 of "Ed", the key id and the key.
std::expected<PublicKey, SignatureError> key_of_line(std::string_view line) {
    const auto payload = base64::decode(line);
    // The size is tested first, so the indexing after it stays in range: 2 tag bytes, 8 of key id
    // and 32 of key make 42.
    if (!payload || payload->size() != 42 || (*payload)[0] != 'E' || (*payload)[1] != 'd')
        return std::unexpected(SignatureError::NotAKey);
    PublicKey key;
    std::memcpy(key.key_id.data(), payload->data() + 2, 8);
    std::memcpy(key.key.data(), payload->data() + 10, 32);
    return key;
}

}  // namespace

// Takes exactly two non-blank lines, the comment and the key; blank lines between or around them
// are dropped.
std::expected<PublicKey, SignatureError> PublicKey::from_key_file(std::string_view text) {
    text = trim(text);
    // Declared outside the block because text, and later lines, are views into it.
    std::optional<Wiped> decoded;
    if (!starts_with_comment(text)) {
        decoded = base64::decode(text);
        if (!decoded || !is_utf8(decoded->text()))
            return std::unexpected(SignatureError::NotAKey);
        text = decoded->text();
    }
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = trim(text.substr(0, end));
        if (!line.empty())
            lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    if (lines.size() != 2 || !starts_with_comment(lines[0]))
        return std::unexpected(SignatureError::NotAKey);
    return key_of_line(lines[1]);
}

// The file form is tried first. A bare key line is valid base64 too, but its bytes begin with "Ed"
// and not with the comment, so that attempt fails and the line is read directly.
std::expected<PublicKey, SignatureError> PublicKey::from_setting(std::string_view text) {
    if (auto file = from_key_file(text))
        return file;
    return key_of_line(trim(text));
}

// The inverse of key_of_line: the same 42 bytes in the same places.
std::array<std::uint8_t, 42> PublicKey::payload() const {
    std::array<std::uint8_t, 42> out{'E', 'd'};
    std::memcpy(out.data() + 2, key_id.data(), 8);
    std::memcpy(out.data() + 10, key.data(), 32);
    return out;
}

// Payload layout by offset: "Ed" at 0, the derivation tag at 2, "B2" at 4, salt at 6, ops at 38,
// mem at 46, key id at 54, seed at 62, public key at 94 and checksum at 126, which ends at 158.
std::expected<SecretKey, SignatureError> SecretKey::from_key_file(
    std::span<const std::uint8_t> bytes, std::optional<std::string_view> password) {
    using enum SignatureError;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!is_utf8(text))
        return std::unexpected(NotAKey);
    text = trim(text);
    std::optional<Wiped> decoded;
    if (!starts_with_comment(text)) {
        decoded = base64::decode(text);
        if (!decoded || !is_utf8(decoded->text()))
            return std::unexpected(NotAKey);
        text = decoded->text();
    }
    const auto first_end = text.find('\n');
    if (first_end == std::string_view::npos)
        return std::unexpected(NotAKey);
    auto first = text.substr(0, first_end);
    if (first.ends_with('\r'))
        first.remove_suffix(1);
    if (!starts_with_comment(first))
        return std::unexpected(NotAKey);
    auto rest = text.substr(first_end + 1);
    // Only the second line is read; whatever follows it is ignored.
    const auto second = trim(rest.substr(0, rest.find('\n')));

    auto payload = base64::decode(second);
    if (!payload || payload->size() != sealed::kSecretPayloadBytes || (*payload)[0] != 'E' ||
        (*payload)[1] != 'd' || (*payload)[4] != 'B' || (*payload)[5] != '2')
        return std::unexpected(NotAKey);
    auto& p = *payload;

    if (p[2] == 'S' && p[3] == 'c') {
        // No password counts as an empty one, so a key encrypted with an empty password opens
        // without being given any.
        const std::string_view pass = password.value_or(std::string_view{});
        if (pass.size() > kPasswordBytes)
            return std::unexpected(WrongPassword);
        // The limits come from the file before its checksum can be tested, so they are bounded
        // before scrypt spends memory and time on them.
        const auto log2n = scrypt_cost(little_endian(p.bytes().subspan(38, 8)),
                                       little_endian(p.bytes().subspan(46, 8)));
        if (!log2n)
            return std::unexpected(NotAKey);
        Wiped stream(104);
        // An empty password still needs a valid pointer.
        static const std::uint8_t kNothing = 0;
        const std::uint8_t* pass_bytes =
            pass.empty() ? &kNothing : reinterpret_cast<const std::uint8_t*>(pass.data());
        // A failure here, such as too little memory for scrypt, is reported as NotAKey, not as a
        // wrong password.
        if (crypto_pwhash_scryptsalsa208sha256_ll(pass_bytes, pass.size(), p.data() + 6, 32,
                                                  std::uint64_t{1} << *log2n, 8, 1, stream.data(),
                                                  stream.size()) != 0)
            return std::unexpected(NotAKey);
        // The 104 encrypted bytes are the key id, seed, public key and checksum (8 + 32 + 32 +
        // 32). Decrypting in place keeps the plain seed within the payload's Wiped buffer.
        for (std::size_t i = 0; i < 104; ++i)
            p[54 + i] ^= stream[i];
        // scrypt gives a stream for any password, so a wrong one shows only as a failed checksum.
        // A damaged encrypted payload looks the same.
        if (!sealed::checksum_holds(p.bytes()))
            return std::unexpected(password && !password->empty() ? WrongPassword : NeedsPassword);
    } else if (p[2] == 0 && p[3] == 0) {
        if (!sealed::checksum_holds(p.bytes()))
            return std::unexpected(NotAKey);
    } else {
        return std::unexpected(NotAKey);
    }

    SecretKey key;
    std::memcpy(key.seed_.data(), p.data() + 62, 32);
    Wiped full(crypto_sign_SECRETKEYBYTES);
    if (crypto_sign_seed_keypair(key.public_key_.data(), full.data(), key.seed_.data()) != 0)
        return std::unexpected(NotAKey);
    // The checksum does not prove that the two halves belong together, so the stored public key
    // must equal the one derived from the seed.
    if (sodium_memcmp(key.public_key_.data(), p.data() + 94, 32) != 0)
        return std::unexpected(NotAKey);
    std::memcpy(key.key_id_.data(), p.data() + 54, 8);
    return key;
}

std::expected<std::string, SignatureError> SecretKey::sign(
    const signature::Digest& digest, const signature::CommentFields& fields) const {
    // Built first, so a file name or version that cannot be written is refused before the secret
    // key is expanded.
    auto comment = signature::trusted_comment(fields);
    if (!comment)
        return std::unexpected(comment.error());

    Wiped full(crypto_sign_SECRETKEYBYTES);
    Ed25519Key public_key{};
    if (crypto_sign_seed_keypair(public_key.data(), full.data(), seed_.data()) != 0)
        return std::unexpected(SignatureError::NotVerified);

    // "ED" marks a signature over the digest, while "Ed" in the key files names the key type. The
    // tag, 8 bytes of id and 64 of signature make 74.
    std::array<std::uint8_t, 74> payload{'E', 'D'};
    std::memcpy(payload.data() + 2, key_id_.data(), 8);
    crypto_sign_detached(payload.data() + 10, nullptr, digest.data(), digest.size(), full.data());

    // Starts at byte 10, past the tag and key id, because the second signature covers only the
    // first signature and the comment.
    std::vector<std::uint8_t> global_message(payload.begin() + 10, payload.end());
    global_message.insert(global_message.end(), comment->begin(), comment->end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(),
                         full.data());

    std::string text;
    text += kSignatureComment;
    text += '\n';
    text += base64::encode(payload);
    text += "\ntrusted comment: ";
    text += *comment;
    text += '\n';
    text += base64::encode(global);
    text += '\n';
    // The whole four-line text is encoded once more, the form SignatureCheck::make expects.
    return base64::encode(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace updater_signature::key_file

namespace updater_signature::sealed {

// Hashes the key id, seed and public key as one 72-byte run after "Ed", so an encrypted payload
// must be decrypted first. The tag is written as a constant: the payload's own first bytes are not
// covered here.
bool checksum_holds(std::span<const std::uint8_t> payload) {
    if (payload.size() != kSecretPayloadBytes)
        return false;
    std::array<std::uint8_t, 74> message{'E', 'd'};
    std::memcpy(message.data() + 2, payload.data() + 54, 72);
    std::array<std::uint8_t, 32> sum{};
    crypto_generichash(sum.data(), sum.size(), message.data(), message.size(), nullptr, 0);
    const bool holds = sodium_memcmp(sum.data(), payload.data() + 126, 32) == 0;
    // The message holds a copy of the seed.
    wipe(message.data(), message.size());
    return holds;
}

}  // namespace updater_signature::sealed
