/*
 * Carries out the operator subcommands of the command line: setting, creating and showing the
 * operator, and managing TOTP. run picks one function by mode. Those that change the operator in
 * the database share one order: check or read the local input, connect, list the builders, make
 * the change, audit the builders that went with it, then print the result. Listing has to come
 * before the change, because afterwards the removed builders could no longer be found. The first
 * failure ends the command as a StartError, and passwords and TOTP secrets are kept out of
 * ordinary strings where possible, or wiped from them.
 */
#include "operator_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fleet/access/accounts.hpp"
#include "fleet/builds/builders.hpp"
#include "fleet/builds/store/builders.hpp"
#include "fleet/credentials/vault.hpp"
#include "serve/database.hpp"

namespace hub::operator_commands {

namespace {

namespace access = fleet::access;
using Secret = fleet::credentials::secret::Secret;
using fleet::credentials::secret::wipe_buffer;

// `operator create` reads at most this many bytes for its three lines.
constexpr std::size_t new_operator_limit = 2048;

// For failures whose kind says it all; the other fields keep their defaults.
StartError fail(StartError::Kind kind) {
    return StartError{.kind = kind};
}

// Keeps two texts of the same error: the message in `shown` and the debug form in `cause`.
StartError access_failed(const access::error::Error& e) {
    return StartError{.kind = StartError::Kind::Access,
                      .shown = access::error::message(e),
                      .cause = access::error::debug(e)};
}

// Walks the text one character at a time, with n as the number of continuation bytes the lead byte
// announces. For C3 A9, n is 1, A9 passes the continuation test and i moves on by 2. Empty text is
// valid.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        if (c < 0x80) {
            // C0 and C1 are refused as lead bytes because they could only begin overlong forms of
            // ASCII characters.
            n = 0;
        } else if ((c & 0xe0) == 0xc0 && c >= 0xc2) {
            n = 1;
        } else if ((c & 0xf0) == 0xe0) {
            // No lead byte above F4 is accepted, as it would encode a value beyond U+10FFFF.
            n = 2;
        } else if ((c & 0xf8) == 0xf0 && c <= 0xf4) {
            n = 3;
        } else {
            return false;
        }
        // The sequence is cut off by the end of the text: a lone C3 has i = 0, n = 1 and size 1.
        // Testing this first keeps the loop below within bounds.
        if (i + n >= text.size() && n > 0) {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
                return false;
            }
        }
        i += n + 1;
    }
    return true;
}

// Reads from a descriptor, never more than `budget` bytes in all.
struct LimitedReader {
    int fd;
    std::size_t budget;
};

// One line (without its trailing carriage returns and line feeds) in an
// exactly sized secret buffer; none on a read error or text that is not UTF-8.
std::optional<Secret> read_secret_line(LimitedReader& reader) {
    std::string buffer;
    // Reserved up front so that the string does not reallocate while it grows to this size, which
    // would leave pieces of the secret behind in freed memory.
    buffer.reserve(new_operator_limit);
    while (reader.budget > 0) {
        char c = 0;
        // One byte per call, because anything read beyond the line feed would be lost to the next
        // call, which starts with a new buffer.
        const ssize_t got = ::read(reader.fd, &c, 1);
        if (got < 0) {
            // A signal interrupted the read before any byte arrived, so it is tried again and the
            // budget is untouched.
            if (errno == EINTR) {
                continue;
            }
            wipe_buffer(buffer);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        --reader.budget;
        buffer.push_back(c);
        if (c == '\n') {
            break;
        }
    }
    // Handles both line endings: "abc\r\n" and "abc\n" give "abc". Spaces stay, as they may be
    // part of a password.
    while (!buffer.empty() && (buffer.back() == '\n' || buffer.back() == '\r')) {
        buffer.pop_back();
    }
    if (!valid_utf8(buffer)) {
        wipe_buffer(buffer);
        return std::nullopt;
    }
    // The view points into `buffer`, so the wipe has to wait until the Secret has been built.
    Secret line{std::string_view(buffer)};
    wipe_buffer(buffer);
    return line;
}

// From the controlling terminal with echo off when standard input is one,
// else one line of standard input.
std::optional<Secret> read_password() {
    // Input from a pipe or file has no echo to switch off. The budget of -1 converts to the
    // largest size_t, so the length is in effect unlimited.
    if (::isatty(STDIN_FILENO) == 0) {
        LimitedReader reader{STDIN_FILENO, static_cast<std::size_t>(-1)};
        return read_secret_line(reader);
    }
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        return std::nullopt;
    }
    termios before{};
    if (::tcgetattr(tty, &before) != 0) {
        ::close(tty);
        return std::nullopt;
    }
    // Works on a copy, so that `before` still holds the settings to put back.
    termios quiet = before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Still echoes the line feed when Enter is pressed, so that later output starts on a line of
    // its own.
    quiet.c_lflag |= ECHONL;
    constexpr std::string_view prompt = "Password: ";
    // A prompt that could not be written does not stop the password from being read.
    [[maybe_unused]] auto written = ::write(tty, prompt.data(), prompt.size());
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
    LimitedReader reader{tty, static_cast<std::size_t>(-1)};
    // The result is kept and not tested yet, so that the terminal settings are restored and the
    // descriptor closed on failure as well.
    auto line = read_secret_line(reader);
    ::tcsetattr(tty, TCSAFLUSH, &before);
    ::close(tty);
    return line;
}

// Expects the password, the TOTP secret and the current code on standard input, in that order. One
// reader serves all three, so the limit covers them together, line endings included. Missing lines
// arrive as empty secrets, while a read error or text that fails the UTF-8 check gives nothing.
std::optional<access::NewOperator> read_new_operator(std::string username) {
    LimitedReader reader{STDIN_FILENO, new_operator_limit};
    auto password = read_secret_line(reader);
    if (!password) {
        return std::nullopt;
    }
    auto secret = read_secret_line(reader);
    if (!secret) {
        return std::nullopt;
    }
    auto code = read_secret_line(reader);
    if (!code) {
        return std::nullopt;
    }
    return access::NewOperator{std::move(username), std::move(*password), std::move(*secret),
                               std::move(*code)};
}

// Writes by length, since a string_view need not end in a null byte, and flushes so that the line
// has left the buffer before the caller goes on.
void print_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Used both when listing the builders before a change and when auditing after it, so this kind
// alone does not tell whether the operator was already changed.
StartError not_audited(const fleet::builds::Error& e) {
    return StartError{.kind = StartError::Kind::BuildersNotAudited,
                      .shown = fleet::builds::display(e),
                      .cause = fleet::builds::source(e).value_or(std::string())};
}

// The builders as they are before a command deletes the operator's tokens,
// which takes builder tokens and their builders with them.
asio::awaitable<std::expected<std::vector<fleet::builds::Builder>, StartError>> builders_before(
    pg::Pool pool) {
    auto listed = co_await fleet::builds::store::builders::builders(pool);
    if (!listed) {
        co_return std::unexpected(not_audited(listed.error()));
    }
    co_return std::move(*listed);
}

// Audits the builders of `before` that went with the operator's tokens.
asio::awaitable<std::expected<void, StartError>> audit_gone(
    pg::Pool pool, std::vector<fleet::builds::Builder> before) {
    // PostgreSQL timestamps hold microseconds, so the finer digits of the clock are cut off here.
    // Flooring never gives a time later than the clock's.
    const fleet::builds::Instant at =
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto audited =
        co_await fleet::builds::builders::audit_removed(pool, std::move(before), at, false);
    if (!audited) {
        co_return std::unexpected(not_audited(audited.error()));
    }
    co_return std::expected<void, StartError>{};
}

// The path goes into the error as well, so that the message can name the key file concerned.
std::expected<std::shared_ptr<const fleet::credentials::vault::Vault>, StartError> load_vault(
    const config::Config& config) {
    auto vault = fleet::credentials::vault::Vault::from_key_file(config.key_file);
    if (!vault) {
        return std::unexpected(StartError{.kind = StartError::Kind::CredentialKey,
                                          .shown = fleet::credentials::display(vault.error()),
                                          .path = config.key_file.string()});
    }
    return std::move(*vault);
}

// Replaces the operator's password. It is read before connecting, so no connection waits while
// someone types and an unreadable password leaves the database alone.
asio::awaitable<std::expected<void, StartError>> set(std::shared_ptr<const config::Config> config,
                                                     std::string username) {
    auto password = read_password();
    if (!password) {
        co_return std::unexpected(fail(StartError::Kind::PasswordUnreadable));
    }
    auto pool =
        co_await serve::connect(co_await asio::this_coro::executor, config->database_url_file);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    // Must stay ahead of set_operator; a list taken afterwards would lack the very builders that
    // need auditing.
    auto before = co_await builders_before(*pool);
    if (!before) {
        co_return std::unexpected(std::move(before.error()));
    }
    const auto now = std::chrono::system_clock::now();
    // The username is passed without a move because the closing message still needs it.
    auto done = co_await access::set_operator(*pool, now, username, std::move(*password));
    if (!done) {
        co_return std::unexpected(access_failed(done.error()));
    }
    if (auto audited = co_await audit_gone(*pool, std::move(*before)); !audited) {
        co_return std::unexpected(std::move(audited.error()));
    }
    print_line(fmt::format("Operator {} is set.", username));
    co_return std::expected<void, StartError>{};
}

asio::awaitable<std::expected<void, StartError>> create(
    std::shared_ptr<const config::Config> config, std::string username) {
    // read_new_operator leaves the terminal settings as they are, so secrets typed at a terminal
    // would appear on the screen.
    if (::isatty(STDIN_FILENO) != 0) {
        co_return std::unexpected(fail(StartError::Kind::NewOperatorFromTerminal));
    }
    // Hands over a copy of the username, as `input` is moved away below and the closing message
    // uses the name again.
    auto input = read_new_operator(username);
    if (!input) {
        co_return std::unexpected(fail(StartError::Kind::NewOperatorUnreadable));
    }
    // Loaded before connecting, so that a bad key file ends the command with nothing changed.
    auto vault = load_vault(*config);
    if (!vault) {
        co_return std::unexpected(std::move(vault.error()));
    }
    auto pool =
        co_await serve::connect(co_await asio::this_coro::executor, config->database_url_file);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto before = co_await builders_before(*pool);
    if (!before) {
        co_return std::unexpected(std::move(before.error()));
    }
    const auto now = std::chrono::system_clock::now();
    auto done = co_await access::create_operator(*pool, *vault, now, std::move(*input));
    if (!done) {
        co_return std::unexpected(access_failed(done.error()));
    }
    if (auto audited = co_await audit_gone(*pool, std::move(*before)); !audited) {
        co_return std::unexpected(std::move(audited.error()));
    }
    print_line(fmt::format("Operator {} is set, with TOTP.", username));
    co_return std::expected<void, StartError>{};
}

// Prints one line of JSON for other programs to read, for example {"name":"ana","totp":true}. It
// changes nothing, so it needs no builder list and no audit.
asio::awaitable<std::expected<void, StartError>> show(
    std::shared_ptr<const config::Config> config) {
    auto pool =
        co_await serve::connect(co_await asio::this_coro::executor, config->database_url_file);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto status = co_await access::operator_status(*pool);
    if (!status) {
        co_return std::unexpected(access_failed(status.error()));
    }
    // Two levels are told apart: the test above catches a failed query, this one a successful
    // query that found no operator, which is printed as a JSON null.
    if (!*status) {
        print_line("null");
    } else {
        // The username rule leaves nothing to escape.
        print_line(fmt::format(R"({{"name":"{}","totp":{}}})", (*status)->username,
                               (*status)->totp ? "true" : "false"));
    }
    co_return std::expected<void, StartError>{};
}

// Needs neither the configuration nor a database connection, which is why it is a plain function
// and not a coroutine. Its output may go to a pipe, unlike that of enrol_totp.
std::expected<void, StartError> new_totp(const std::string& username) {
    auto made = access::new_totp(username);
    if (!made) {
        return std::unexpected(access_failed(made.error()));
    }
    // The doubled braces are fmt's way of writing literal ones. The finished line holds the secret
    // in plain text, hence the wipe after printing.
    std::string line =
        fmt::format(R"({{"secret":"{}","uri":"{}"}})", made->secret.text(), made->uri.text());
    print_line(line);
    wipe_buffer(line);
    return {};
}

asio::awaitable<std::expected<void, StartError>> enrol_totp(
    std::shared_ptr<const config::Config> config, std::string username) {
    // The URI printed at the end carries the secret and would otherwise land in a file or pipe.
    // The test comes first, so that a refusal leaves the current enrolment as it was.
    if (::isatty(STDOUT_FILENO) == 0) {
        co_return std::unexpected(fail(StartError::Kind::TotpNeedsTerminal));
    }
    auto vault = load_vault(*config);
    if (!vault) {
        co_return std::unexpected(std::move(vault.error()));
    }
    auto pool =
        co_await serve::connect(co_await asio::this_coro::executor, config->database_url_file);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto before = co_await builders_before(*pool);
    if (!before) {
        co_return std::unexpected(std::move(before.error()));
    }
    auto uri = co_await access::enrol_totp(*pool, *vault, username);
    if (!uri) {
        co_return std::unexpected(access_failed(uri.error()));
    }
    if (auto audited = co_await audit_gone(*pool, std::move(*before)); !audited) {
        co_return std::unexpected(std::move(audited.error()));
    }
    print_line("Add this to an authenticator app, then sign in again with its code:");
    print_line(uri->text());
    co_return std::expected<void, StartError>{};
}

// Unlike enrolment, this loads no vault, so it also works without a readable key file.
asio::awaitable<std::expected<void, StartError>> disable_totp(
    std::shared_ptr<const config::Config> config, std::string username) {
    auto pool =
        co_await serve::connect(co_await asio::this_coro::executor, config->database_url_file);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto before = co_await builders_before(*pool);
    if (!before) {
        co_return std::unexpected(std::move(before.error()));
    }
    const auto now = std::chrono::system_clock::now();
    auto done = co_await access::disable_totp(*pool, now, username);
    if (!done) {
        co_return std::unexpected(access_failed(done.error()));
    }
    if (auto audited = co_await audit_gone(*pool, std::move(*before)); !audited) {
        co_return std::unexpected(std::move(audited.error()));
    }
    // TOTP has been switched off by now in either mode; the setting changes only the wording, to
    // warn about the effect on sign-in.
    if (config->link_socket) {
        print_line(fmt::format(
            "TOTP is off for operator {}. In the link mode the hub then refuses sign-in until a "
            "new TOTP is set (pelko-hub operator create).",
            username));
    } else {
        print_line(fmt::format("TOTP is off for operator {}.", username));
    }
    co_return std::expected<void, StartError>{};
}

}  // namespace

// Takes its arguments by value, so that they live in the coroutine frame for as long as the
// command runs.
asio::awaitable<std::expected<void, StartError>> run(std::shared_ptr<const config::Config> config,
                                                     Command command) {
    using M = Command::Mode;
    switch (command.mode) {
        case M::OperatorSet:
            co_return co_await set(std::move(config), std::move(command.username));
        case M::OperatorCreate:
            co_return co_await create(std::move(config), std::move(command.username));
        case M::OperatorShow:
            co_return co_await show(std::move(config));
        case M::OperatorTotp:
            co_return co_await enrol_totp(std::move(config), std::move(command.username));
        case M::OperatorTotpNew:
            // Returned without co_await because new_totp finishes synchronously.
            co_return new_totp(command.username);
        case M::OperatorTotpDisable:
            co_return co_await disable_totp(std::move(config), std::move(command.username));
        // A mode with no case above ends as a usage error and touches nothing.
        default:
            co_return std::unexpected(fail(StartError::Kind::Usage));
    }
}

}  // namespace hub::operator_commands
