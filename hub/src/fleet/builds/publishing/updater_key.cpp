/*
 * Loads the key that signs updater files and refuses it unless it belongs to the configured public
 * key. UpdaterKey::open checks the setting, reads the key file and the password file through
 * read_secret, and hands the bytes to from_parts, which does the parsing and comparing without
 * touching the disk. Each step stops at the first failure with an UpdaterKeyError, which display
 * turns into a sentence for the operator.
 */
#include "fleet/builds/publishing/updater_key.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "updater_signature/bytes.hpp"

namespace hub::fleet::builds::publishing {

namespace {

using credentials::secret::Secret;

// Used both for a file over its size limit and for a password that isn't UTF-8.
constexpr std::string_view kInvalidData = "invalid data";

std::string kind_of(int error) {
    switch (error) {
        case ENOENT:
            return "entity not found";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EISDIR:
            return "is a directory";
        case ENOTDIR:
            return "not a directory";
        case EINTR:
            return "operation interrupted";
        default:
            return "other error";
    }
}

// Closes the file on each way out of read_secret. A failed open leaves -1 here, which is not
// closed.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

UpdaterKeyError error_of(UpdaterKeyError::Kind kind) {
    return UpdaterKeyError{.kind = kind};
}

}  // namespace

// io_kind is filled only for the two unreadable-file kinds and signature only for KeyFileInvalid,
// so each is read just in its own case.
std::string display(const UpdaterKeyError& e) {
    using enum UpdaterKeyError::Kind;
    switch (e.kind) {
        case PublicKeyUnset:
            return "PELKO_UPDATER_PUBLIC_KEY is unset";
        case PublicKeyInvalid:
            return "PELKO_UPDATER_PUBLIC_KEY is not a minisign public key";
        case KeyFileUnreadable:
            return fmt::format("the updater key file cannot be read ({})", e.io_kind);
        case PasswordFileUnreadable:
            return fmt::format("the updater key password file cannot be read ({})", e.io_kind);
        case KeyFileInvalid:
            return fmt::format("the updater key file does not open: {}",
                               updater_signature::display(e.signature));
        case KeyMismatch:
            return "the updater key is not the key of PELKO_UPDATER_PUBLIC_KEY";
    }
    return "the updater key cannot be used";
}

namespace updater_key {

std::expected<Secret, ReadError> read_secret(const std::filesystem::path& path, std::size_t limit) {
    // O_CLOEXEC keeps the descriptor of a secret file from passing to a program the process
    // starts. Opening a directory for reading succeeds on Linux, so that mistake shows up at the
    // first read, as "is a directory".
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        return std::unexpected(ReadError{kind_of(errno)});
    }
    // One byte past the limit tells a file that is too long.
    std::vector<std::uint8_t> buffer(limit + 1);
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until the file ends or the
    // buffer is full. With a limit of 4 the buffer holds 5: a 4-byte file ends with got at 4 and
    // passes, while a longer one stops at 5 and is refused.
    while (got < buffer.size()) {
        const ssize_t n = ::read(file.fd, buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first, because the wipe that follows could change errno. The buffer may
            // already hold part of the secret, so it is wiped before the return.
            const int error = errno;
            credentials::secret::wipe_buffer(buffer);
            return std::unexpected(ReadError{kind_of(error)});
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    Secret held = Secret::adopt(std::move(buffer));
    if (got > limit) {
        return std::unexpected(ReadError{std::string(kInvalidData)});
    }
    // Keeps just the bytes that were read. The unused rest of the buffer is zeros, which would
    // otherwise count as part of the key or password.
    return Secret(held.bytes().subspan(0, got));
}

}  // namespace updater_key

std::expected<UpdaterKey, UpdaterKeyError> UpdaterKey::open(
    const config::ReleaseSettings& settings) {
    using enum UpdaterKeyError::Kind;
    // An empty or blank setting counts as unset, and this is settled before either secret file is
    // opened.
    if (!settings.updater_public_key ||
        settings.updater_public_key->find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
        return std::unexpected(error_of(PublicKeyUnset));
    }
    auto key = updater_key::read_secret(settings.updater_key_file, kUpdaterKeyFileBytes);
    if (!key) {
        return std::unexpected(
            UpdaterKeyError{.kind = KeyFileUnreadable, .io_kind = std::move(key.error().kind)});
    }
    auto password =
        updater_key::read_secret(settings.updater_key_password_file, kUpdaterPasswordFileBytes);
    if (!password) {
        return std::unexpected(UpdaterKeyError{.kind = PasswordFileUnreadable,
                                               .io_kind = std::move(password.error().kind)});
    }
    // from_parts gets views into the two secrets, which stay alive here until it returns.
    return from_parts(key->bytes(), password->bytes(), *settings.updater_public_key);
}

std::expected<UpdaterKey, UpdaterKeyError> UpdaterKey::from_parts(
    std::span<const std::uint8_t> key_file, std::span<const std::uint8_t> password_file,
    std::string_view public_key) {
    using enum UpdaterKeyError::Kind;
    const auto pub = updater_signature::key_file::PublicKey::from_setting(public_key);
    if (!pub) {
        return std::unexpected(error_of(PublicKeyInvalid));
    }
    std::string_view password(reinterpret_cast<const char*>(password_file.data()),
                              password_file.size());
    // Reported as an unreadable password file, not as a bad key, so the operator looks at the
    // right file.
    if (!updater_signature::is_utf8(password)) {
        return std::unexpected(
            UpdaterKeyError{.kind = PasswordFileUnreadable, .io_kind = std::string(kInvalidData)});
    }
    // Drops one line ending, as editors add it: "abc\r\n" and "abc\n" both give "abc". Anything
    // more is part of the password, so "abc\n\n" keeps one newline and a lone trailing "\r" stays.
    if (password.ends_with('\n')) {
        password.remove_suffix(1);
        if (password.ends_with('\r')) {
            password.remove_suffix(1);
        }
    }
    // An empty file, or one with just a line ending, means no password is given at all, which is
    // passed on as none and not as an empty text.
    std::optional<std::string_view> given;
    if (!password.empty()) {
        given = password;
    }
    auto secret = updater_signature::key_file::SecretKey::from_key_file(key_file, given);
    if (!secret) {
        return std::unexpected(
            UpdaterKeyError{.kind = KeyFileInvalid, .signature = secret.error()});
    }
    // Both the id and the key bytes must match. Otherwise the hub would sign files that updaters
    // holding the configured public key reject.
    if (secret->key_id() != pub->key_id || secret->public_key() != pub->key) {
        return std::unexpected(error_of(KeyMismatch));
    }
    return UpdaterKey(std::move(*secret), *pub);
}

}  // namespace hub::fleet::builds::publishing
