// The prehashed minisign signature: digest, trusted comment and checking.

#include "updater_signature/signature.hpp"

#include <cstring>
#include <vector>

#include "updater_signature/bytes.hpp"
#include "updater_signature/key_file.hpp"

namespace updater_signature::signature {

namespace {

// Hashes a file in pieces, writes the trusted comment, and checks a signature text against a
// public key. SignatureCheck::make only parses and copies out the parts; stream() then settles the
// algorithm and key id, and the caller feeds the file's bytes to the SignatureStream. finish()
// verifies the file's signature, then the one over the comment, and only then reads the version
// and file name from it.
constexpr std::string_view kTrusted = "trusted comment: ";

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

// A tab would start another field and a newline would end the comment line. A carriage return at
// the end would be stripped by make, and the signed bytes would no longer match.
bool breaks_comment(std::string_view s) {
    return s.find_first_of("\t\n\r") != std::string_view::npos;
}

// Exactly one of the comment's tab-separated fields begins with `name`, and
// what follows it is `value` byte for byte.
bool holds_once(std::string_view comment, std::string_view name, std::string_view value) {
    int found = 0;
    bool equal = false;
    while (true) {
        const auto end = comment.find('\t');
        const auto field = comment.substr(0, end);
        if (field.starts_with(name)) {
            ++found;
            // Holds the result for the latest match, which counts only if it was the sole one:
            // "file:g", "file:f" is refused for "f" because found is 2.
            equal = field.substr(name.size()) == value;
        }
        if (end == std::string_view::npos)
            break;
        comment.remove_prefix(end + 1);
    }
    return found == 1 && equal;
}

}  // namespace

// For timestamp 7, file "f" and version "1.0.0" the fields are "timestamp:7", "file:f" and
// "version:1.0.0", joined by tabs. These exact bytes are signed, and holds_once looks for the same
// names.
std::expected<std::string, SignatureError> trusted_comment(const CommentFields& fields) {
    if (breaks_comment(fields.file) || breaks_comment(fields.version))
        return std::unexpected(SignatureError::NotVerified);
    return "timestamp:" + std::to_string(fields.timestamp) + "\tfile:" + fields.file +
           "\tversion:" + fields.version;
}

Prehash::Prehash() {
    // Unkeyed BLAKE2b. The length 64 goes into the hash itself, so it has to agree with the size
    // passed in finish.
    crypto_generichash_init(&state_, nullptr, 0, 64);
}

void Prehash::update(std::span<const std::uint8_t> bytes) {
    crypto_generichash_update(&state_, bytes.data(), bytes.size());
}

void Prehash::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Ends the hash state: call it once, with no update after it.
Digest Prehash::finish() {
    Digest out{};
    crypto_generichash_final(&state_, out.data(), out.size());
    return out;
}

// Success means the text has the right shape, not that any signature holds.
std::expected<SignatureCheck, SignatureError> SignatureCheck::make(const key_file::PublicKey& key,
                                                                   std::string_view signature) {
    using enum SignatureError;
    signature = trim(signature);
    if (signature.size() > kSignatureBytes)
        return std::unexpected(NotVerified);
    const auto decoded = base64::decode(signature);
    if (!decoded || !is_utf8(decoded->text()))
        return std::unexpected(NotVerified);
    std::string_view text = decoded->text();
    std::vector<std::string_view> lines;
    // A fifth line is gathered only to see that it is blank; the newline ending the fourth line
    // does not start one.
    while (!text.empty() && lines.size() < 5) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        // Only the line ending goes. Trimming spaces here would change the comment's signed bytes,
        // whereas the two base64 lines are trimmed when decoded.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    if (lines.size() < 4)
        return std::unexpected(NotVerified);
    if (lines.size() == 5 && !trim(lines[4]).empty())
        return std::unexpected(NotVerified);
    const auto payload = base64::decode(trim(lines[1]));
    // Both algorithms parse; stream() is where the unhashed "Ed" is turned down.
    if (!payload || payload->size() != 74 || (*payload)[0] != 'E' ||
        ((*payload)[1] != 'd' && (*payload)[1] != 'D'))
        return std::unexpected(NotVerified);
    if (!lines[2].starts_with(kTrusted))
        return std::unexpected(NotVerified);
    const auto global = base64::decode(trim(lines[3]));
    if (!global || global->size() != 64)
        return std::unexpected(NotVerified);

    SignatureCheck check;
    std::memcpy(check.algorithm_.data(), payload->data(), 2);
    std::memcpy(check.key_id_.data(), payload->data() + 2, 8);
    std::memcpy(check.signature_.data(), payload->data() + 10, 64);
    check.trusted_comment_ = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(check.global_signature_.data(), global->data(), 64);
    check.public_key_id_ = key.key_id;
    check.public_key_ = key.key;
    return check;
}

std::expected<SignatureStream, SignatureError> SignatureCheck::stream() const {
    // Feeding in pieces works only for "ED", where the signature is over the digest. The key id is
    // not signed and merely tells early that another key was used.
    if (algorithm_[1] != 'D' || key_id_ != public_key_id_)
        return std::unexpected(SignatureError::NotVerified);
    return SignatureStream(*this);
}

std::expected<void, SignatureError> SignatureStream::finish(std::string_view version) {
    const auto digest = digest_.finish();
    const auto& c = *check_;
    if (crypto_sign_verify_detached(c.signature_.data(), digest.data(), digest.size(),
                                    c.public_key_.data()) != 0)
        return std::unexpected(SignatureError::NotVerified);
    // The same bytes sign() put under the second signature: the first signature, then the comment
    // without its prefix.
    std::vector<std::uint8_t> global(c.signature_.begin(), c.signature_.end());
    global.insert(global.end(), c.trusted_comment_.begin(), c.trusted_comment_.end());
    if (crypto_sign_verify_detached(c.global_signature_.data(), global.data(), global.size(),
                                    c.public_key_.data()) != 0)
        return std::unexpected(SignatureError::NotVerified);
    // Read only now that the comment is verified, so OtherVersion means a genuine signature for
    // something else.
    if (!holds_once(c.trusted_comment_, "version:", version))
        return std::unexpected(SignatureError::OtherVersion);
    return {};
}

std::expected<void, SignatureError> SignatureStream::finish(std::string_view version,
                                                            std::string_view file) {
    // Runs everything else first, so a signature wrong in both version and file reports
    // OtherVersion.
    auto verified = finish(version);
    if (!verified)
        return verified;
    if (!holds_once(check_->trusted_comment_, "file:", file))
        return std::unexpected(SignatureError::OtherFile);
    return {};
}

}  // namespace updater_signature::signature
