/*
 * Signs in over an open connection through libssh, by the method the type of the stored secret
 * picks. `authenticate` passes a password to `sign_in_with_password`, which may go on to
 * `answer_prompts`, and a key to `with_key`. Calls on the session are wrapped and handed to the
 * connection: sign-in requests through `drive`, with SSH_AUTH_AGAIN as the code for "not
 * finished", the others through `once`. The last code becomes success or an SshError.
 */
#include "fleet/ssh/sign_in.hpp"

#include <libssh/libssh.h>

#include <memory>
#include <vector>

#include "fleet/credentials/secret.hpp"

namespace hub::fleet::ssh::sign_in {

namespace {

using credentials::secret::Secret;

// RSA last and SHA-1 last of all: libssh signs with the first hash the
// server announces in its extension information.
constexpr const char* kKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256,ssh-rsa";

// A secret's text with a zero after it, in memory that is wiped, for the
// C calls that take a string.
Secret terminated(std::string_view text) {
    // Room for the zero first: growing the vector would leave the text in
    // the memory it moved out of.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() + 1);
    bytes.assign(text.begin(), text.end());
    bytes.push_back(0);
    return Secret::adopt(std::move(bytes));
}

// Only for a Secret made by `terminated`, whose last byte is the zero a C string needs. The
// pointer is good only while `s` lives.
const char* c_text(const Secret& s) {
    return reinterpret_cast<const char*>(s.bytes().data());
}

struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};

// Refuses to ask for a passphrase: without it OpenSSL would prompt on the
// terminal and block the thread.
int no_prompt(const char*, char*, size_t, int, int, void*) {
    return -1;
}

// Only SSH_AUTH_ERROR counts as a broken connection. Any other code, partial success included, is
// a refusal, as no second method family is tried to complete it.
SshError failed_as(int rc) {
    return rc == SSH_AUTH_ERROR ? SshError::Lost : SshError::CredentialRefused;
}

asio::awaitable<Signed> with_key(Connection& connection, std::string user,
                                 const credentials::ssh::Key& secret) {
    // Checked before any import, so a key or passphrase that is not UTF-8 is reported as
    // unreadable without a request to the server.
    if (!is_utf8(secret.private_key.text()) ||
        (secret.passphrase && !is_utf8(secret.passphrase->text()))) {
        co_return std::unexpected(SshError::UnreadableKey);
    }
    const Secret text = terminated(secret.private_key.text());
    std::optional<Secret> passphrase;
    if (secret.passphrase) {
        passphrase = terminated(secret.passphrase->text());
    }
    ssh_key raw = nullptr;
    const int imported = ssh_pki_import_privkey_base64(
        c_text(text), passphrase ? c_text(*passphrase) : nullptr, no_prompt, nullptr, &raw);
    if (imported != SSH_OK || raw == nullptr) {
        co_return std::unexpected(SshError::UnreadableKey);
    }
    // Shared with the call below, so the key lives as long as that call does and is freed with its
    // last holder.
    std::shared_ptr<ssh_key_struct> key(raw, KeyFree{});
    ssh_session s = connection.native();
    Connection::Call accept = [s] {
        return ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kKeyTypes);
    };
    // Set before the key is offered, because libssh consults this list when it chooses the
    // signature algorithm for the offer.
    if (co_await connection.once(std::move(accept)) != SSH_OK) {
        co_return std::unexpected(SshError::Lost);
    }
    Connection::Call offer = [s, name = std::make_shared<const std::string>(std::move(user)), key] {
        return ssh_userauth_publickey(s, name->c_str(), key.get());
    };
    const int rc = co_await connection.drive(std::move(offer), SSH_AUTH_AGAIN);
    if (rc == SSH_AUTH_SUCCESS) {
        co_return Signed{};
    }
    co_return std::unexpected(failed_as(rc));
}

}  // namespace

// Decodes one sequence at a time: the first byte gives the length and the top bits, and each
// further byte adds six. Empty text is well-formed.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t c = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            length = 2, c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3, c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4, c = b & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before the loop reads past it.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto n = static_cast<unsigned char>(text[i + k]);
            if ((n & 0xC0) != 0x80) {
                return false;
            }
            // For example C3 A9: the first byte leaves 3, the second adds 29 hex, and 3 << 6 |
            // 0x29 is E9 hex.
            c = c << 6 | (n & 0x3F);
        }
        // The smallest value that needs this length. C0 80 decodes to 0, below 0x80, and is
        // refused as overlong; surrogates and values above 10FFFF are refused too.
        const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// `password` is a view that is read again for the prompts, so the caller's secret must outlive the
// whole await.
asio::awaitable<Signed> sign_in_with_password(Connection& connection, std::string user,
                                              std::string_view password) {
    if (!is_utf8(password)) {
        co_return std::unexpected(SshError::CredentialRefused);
    }
    auto text = std::make_shared<const Secret>(terminated(password));
    // Copied, not moved: `user` is still needed if the prompts follow.
    auto name = std::make_shared<const std::string>(user);
    ssh_session s = connection.native();
    Connection::Call send = [s, name, text] {
        return ssh_userauth_password(s, name->c_str(), c_text(*text));
    };
    const int rc = co_await connection.drive(std::move(send), SSH_AUTH_AGAIN);
    if (rc == SSH_AUTH_SUCCESS) {
        co_return Signed{};
    }
    // Only a plain denial may lead on to the prompts; a partial success or a broken connection
    // ends here.
    if (rc != SSH_AUTH_DENIED) {
        co_return std::unexpected(failed_as(rc));
    }
    // Reads the methods the server named in its denial, so it must come after the password
    // request.
    Connection::Call list = [s] { return ssh_userauth_list(s, nullptr); };
    const int methods = co_await connection.once(std::move(list));
    // If the server still lists the password method, the password itself was wrong, and repeating
    // it at the prompts would only spend another attempt.
    if (methods < 0 || (methods & SSH_AUTH_METHOD_INTERACTIVE) == 0 ||
        (methods & SSH_AUTH_METHOD_PASSWORD) != 0) {
        co_return std::unexpected(SshError::CredentialRefused);
    }
    co_return co_await answer_prompts(connection, std::move(user), password);
}

asio::awaitable<Signed> answer_prompts(Connection& connection, std::string user,
                                       std::string_view password) {
    auto text = std::make_shared<const Secret>(terminated(password));
    auto name = std::make_shared<const std::string>(std::move(user));
    ssh_session s = connection.native();
    // The first call names the user; the calls after an answered round
    // carry neither user nor submethods.
    Connection::Call start = [s, name] { return ssh_userauth_kbdint(s, name->c_str(), ""); };
    int rc = co_await connection.drive(std::move(start), SSH_AUTH_AGAIN);
    // `round` counts the rounds already answered: 0 to 3 may be answered, and a fifth request for
    // answers meets `round` 4 and is refused.
    for (int round = 0;; ++round) {
        if (rc == SSH_AUTH_SUCCESS) {
            co_return Signed{};
        }
        if (rc != SSH_AUTH_INFO) {
            co_return std::unexpected(failed_as(rc));
        }
        Connection::Call count = [s] { return ssh_userauth_kbdint_getnprompts(s); };
        const int prompts = co_await connection.once(std::move(count));
        // Zero prompts pass: the loop below then sets nothing, and the next call sends an empty
        // response. Such a round still counts.
        if (round >= kMaxRounds || prompts > kMaxPrompts || prompts < 0) {
            co_return std::unexpected(SshError::CredentialRefused);
        }
        Connection::Call answer = [s, text, prompts] {
            for (int i = 0; i < prompts; ++i) {
                if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), c_text(*text)) < 0) {
                    return SSH_ERROR;
                }
            }
            return SSH_OK;
        };
        if (co_await connection.once(std::move(answer)) != SSH_OK) {
            co_return std::unexpected(SshError::Lost);
        }
        Connection::Call more = [s] { return ssh_userauth_kbdint(s, nullptr, nullptr); };
        rc = co_await connection.drive(std::move(more), SSH_AUTH_AGAIN);
    }
}

asio::awaitable<Signed> authenticate(Connection& connection, std::string user,
                                     const credentials::ssh::SshSecret& secret) {
    // A default Signed already means success, so both branches must assign it before it is read.
    Signed done;
    if (const auto* password = std::get_if<credentials::ssh::Password>(&secret.value())) {
        done =
            co_await sign_in_with_password(connection, std::move(user), password->password.text());
    } else {
        // Anything but a password must be a Key here; `std::get` throws otherwise.
        const auto& key = std::get<credentials::ssh::Key>(secret.value());
        done = co_await with_key(connection, std::move(user), key);
    }
    // Only after a successful sign-in; a failed one leaves the connection as it was.
    if (done) {
        connection.keep_alive();
    }
    co_return done;
}

}  // namespace hub::fleet::ssh::sign_in
