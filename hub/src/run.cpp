/*
 * Turns the words after the program name into one mode of the hub and carries it out. run
 * classifies the words once to answer help before any setting is read, then builds the shared
 * Config, classifies the same words again and passes the result to carry_out, which waits for the
 * chosen mode. classify depends on nothing but the words, so both passes agree. Failures come back
 * as StartError values, and run adds the path or address and its setting to those it can name
 * before it returns them.
 */
#include "run.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdio>

#include "migrations/embedded.hpp"
#include "migrations/runner.hpp"
#include "operator_commands.hpp"
#include "serve/database.hpp"
#include "serve/health.hpp"
#include "serve/serve.hpp"

namespace hub {

// A const at namespace scope is local to its source file unless an earlier declaration says
// extern. The declarations in run.hpp, included above, are what make this text and the ones below
// visible to other files.
const std::string_view help_text =
    "usage: pelko-hub [COMMAND]\n"
    "  (none)      serve the API and the operator front end\n"
    "  migrate     apply the database migrations (with the owner's database URL)\n"
    "  health      ask the hub serving on PELKO_LISTEN whether it is healthy\n"
    "  operator    create or change the operator account: pelko-hub operator --help\n"
    "  --help      print this help\n"
    "Settings come from PELKO_ environment variables; PELKO_DATABASE_URL_FILE names the file\n"
    "holding the database URL (default /run/secrets/database_url) and PELKO_KEY_FILE the\n"
    "credential key (default /run/secrets/pelko_key).\n";

// Shown for operator --help, and also when help is asked after an operator command that does not
// exist.
const std::string_view operator_help_text =
    "usage: pelko-hub operator COMMAND\n"
    "  totp <username> --new      print a new TOTP secret and otpauth:// URI for an authenticator "
    "app\n"
    "  create <username>          create the operator from 3 piped lines: password, secret, code\n"
    "  set <username>             set the operator's password, asked on the terminal\n"
    "  totp <username>            enrol a new authenticator and print its otpauth:// URI\n"
    "  totp <username> --disable  turn the one-time codes off\n"
    "  show                       print the operator's name and whether TOTP is on, or null\n"
    "All but totp --new need PELKO_DATABASE_URL_FILE; create and totp also PELKO_KEY_FILE.\n"
    "A first account: totp <username> --new, then create <username> with its secret.\n";

// Each command's own help, as `pelko-hub COMMAND --help` prints it.
const std::string_view migrate_help_text =
    "usage: pelko-hub migrate\n"
    "Applies the database migrations this hub carries that the database has not had yet, with\n"
    "the login of the URL file (the owner's, who may change the schema), and ends.\n"
    "PELKO_DATABASE_URL_FILE names the file holding the database URL (default\n"
    "/run/secrets/database_url).\n";

const std::string_view health_help_text =
    "usage: pelko-hub health\n"
    "Asks the hub serving on PELKO_LISTEN for /health (over TLS when PELKO_TLS_CERT_FILE and\n"
    "PELKO_TLS_KEY_FILE are set) and ends with status 0 when it answers healthy, 1 otherwise.\n";

const std::string_view operator_show_help_text =
    "usage: pelko-hub operator show\n"
    "Prints the operator account as JSON, its name and whether TOTP is on, or null when there\n"
    "is none yet. It needs PELKO_DATABASE_URL_FILE.\n";

const std::string_view operator_create_help_text =
    "usage: pelko-hub operator create <username>\n"
    "Creates the operator account from three lines piped in: the password, the TOTP secret\n"
    "that operator totp <username> --new printed, and the code the authenticator app shows\n"
    "now. It needs PELKO_DATABASE_URL_FILE and PELKO_KEY_FILE.\n";

const std::string_view operator_set_help_text =
    "usage: pelko-hub operator set <username>\n"
    "Sets the operator's password, asked on the terminal (or one line piped in). It needs\n"
    "PELKO_DATABASE_URL_FILE.\n";

const std::string_view operator_totp_help_text =
    "usage: pelko-hub operator totp <username> [--new | --disable]\n"
    "  totp <username> --new      print a new TOTP secret and otpauth:// URI, for operator create\n"
    "  totp <username>            enrol a new authenticator and print its otpauth:// URI (on a\n"
    "                             terminal only)\n"
    "  totp <username> --disable  turn the one-time codes off\n"
    "totp <username> needs PELKO_DATABASE_URL_FILE and PELKO_KEY_FILE, --disable only the\n"
    "first, --new neither.\n";

namespace {

bool asks_help(const std::string& word) {
    return word == "--help" || word == "-h";
}

// The help of the command the first words name, when any later word asks
// for it: a command answers --help wherever it stands after its name. Only
// the whole command line "--help" asks for the list of commands.
std::optional<std::string_view> help_asked(const std::vector<std::string>& words) {
    // Here -h counts as much as --help, but only as the single word.
    if (words.size() == 1 && asks_help(words[0])) {
        return help_text;
    }
    // The search starts at the second word, so a help flag in first place counts only when it
    // stands alone. For "--help migrate" nothing is found here, and classify ends in the usage
    // error "unknown option --help".
    if (words.size() < 2 || std::none_of(words.begin() + 1, words.end(), asks_help)) {
        return std::nullopt;
    }
    if (words[0] == "migrate") {
        return migrate_help_text;
    }
    if (words[0] == "health") {
        return health_help_text;
    }
    // An unknown command has no help of its own: "serve --help" gives nothing here and becomes the
    // usage error "unknown command serve".
    if (words[0] != "operator") {
        return std::nullopt;
    }
    // The operator commands are spelled out again in operator_help_text, in not_read and in the
    // switch of classify. A new one has to be added in each of these places, or its help, its
    // errors and its reading disagree.
    const std::pair<std::string_view, std::string_view> commands[] = {
        {"show", operator_show_help_text},
        {"create", operator_create_help_text},
        {"set", operator_set_help_text},
        {"totp", operator_totp_help_text},
    };
    for (const auto& [name, text] : commands) {
        if (words[1] == name) {
            return text;
        }
    }
    // Reached by "operator --help", where the second word is the flag itself, and by a misspelt
    // command such as "operator sett --help".
    return operator_help_text;
}

// The flags of operator totp. classify and not_read also try this on the place of the username, so
// that a flag standing there is reported as a missing name and not taken for one.
bool is_flag(const std::string& word) {
    return word == "--new" || word == "--disable";
}

// What in a command line that names no command is wrong, said before the
// usage line: the word that was not read, or what is missing.
std::string not_read(const std::vector<std::string>& words) {
    // From here on the words are indexed without asking for their number, which holds only because
    // classify calls this after finding no command. No words at all mean serving, so classify does
    // not come here with an empty list.
    if (words.empty()) {
        return {};
    }
    const std::string& first = words[0];
    if (first == "migrate" || first == "health") {
        // The second word exists: "migrate" or "health" alone is a command and would not have come
        // here.
        return fmt::format("{} takes nothing after it: {}", first, words[1]);
    }
    if (first != "operator") {
        if (first.empty()) {
            return "an empty word is no command";
        }
        return fmt::format("unknown {} {}", first.starts_with("-") ? "option" : "command", first);
    }
    if (words.size() == 1) {
        return "operator needs one of its commands: show, create, set or totp";
    }
    const std::string& command = words[1];
    if (command != "show" && command != "create" && command != "set" && command != "totp") {
        return fmt::format("unknown command operator {}", command);
    }
    // "operator show" with nothing after it is a command, so a third word is there to be named.
    if (command == "show") {
        return fmt::format("operator show takes nothing after it: {}", words[2]);
    }
    if (words.size() == 2 || is_flag(words[2])) {
        return fmt::format("operator {} needs a username", command);
    }
    // With three words and a name that is no flag, set and create are commands; what is left has
    // at least a fourth word. The same holds for totp below.
    if (command != "totp") {
        return fmt::format("operator {} takes nothing after the username: {}", command, words[3]);
    }
    if (!is_flag(words[3])) {
        return fmt::format("operator totp takes --new or --disable after the username, not {}",
                           words[3]);
    }
    // The fourth word is a flag by now, and four such words would be a command, so a fifth exists:
    // "operator totp ann --new now" is answered with "operator totp takes nothing after --new:
    // now".
    return fmt::format("operator totp takes nothing after {}: {}", words[3], words[4]);
}

}  // namespace

std::expected<Command, StartError> classify(const std::vector<std::string>& words) {
    using M = Command::Mode;
    // Read only where the words name no command, which they then do not.
    const auto usage = [&words] {
        return std::unexpected(
            StartError{.kind = StartError::Kind::Usage, .shown = not_read(words)});
    };
    // Words are text; an argument that is not is no command word or name,
    // and is not shown.
    for (const auto& w : words) {
        // This comes before the other checks because their errors carry words to be shown, and
        // those must be text.
        if (!config::is_utf8(w)) {
            return std::unexpected(StartError{.kind = StartError::Kind::Usage,
                                              .shown = "an argument is not UTF-8 text"});
        }
    }
    // Help goes before the check of the name. In "operator set --help" the flag stands where the
    // name goes and would otherwise be refused as a name that looks like an option.
    if (const auto help = help_asked(words)) {
        // The view points at one of the string literals above, which last as long as the program,
        // so a Command may be copied and kept freely.
        return Command{M::Help, {}, *help};
    }
    // A name never begins with "-", so that an option mistyped or put where
    // the name goes is not taken for one.
    if (words.size() >= 3 && words[0] == "operator" && !is_flag(words[2]) &&
        words[2].starts_with("-")) {
        // --new and --disable do not end here: "operator totp --new" goes on to the usage error
        // that a username is needed, while "operator set -x" is refused here with -x shown.
        return std::unexpected(
            StartError{.kind = StartError::Kind::NameLikeOption, .shown = words[2]});
    }
    // The number of words selects which commands are possible, so each case can index its words
    // directly. A word too many or too few lands in a case that does not know the command and
    // becomes a usage error.
    switch (words.size()) {
        case 0:
            return Command{M::Serve};
        case 1:
            if (words[0] == "migrate") {
                return Command{M::Migrate};
            }
            if (words[0] == "health") {
                return Command{M::Health};
            }
            return usage();
        case 2:
            if (words[0] == "operator" && words[1] == "show") {
                return Command{M::OperatorShow};
            }
            return usage();
        case 3:
            if (words[0] != "operator" || is_flag(words[2])) {
                return usage();
            }
            if (words[1] == "set") {
                return Command{M::OperatorSet, words[2]};
            }
            if (words[1] == "create") {
                return Command{M::OperatorCreate, words[2]};
            }
            if (words[1] == "totp") {
                return Command{M::OperatorTotp, words[2]};
            }
            return usage();
        case 4:
            if (words[0] != "operator" || words[1] != "totp" || is_flag(words[2])) {
                return usage();
            }
            if (words[3] == "--new") {
                return Command{M::OperatorTotpNew, words[2]};
            }
            if (words[3] == "--disable") {
                return Command{M::OperatorTotpDisable, words[2]};
            }
            return usage();
        default:
            return usage();
    }
}

// Takes one connection from a pool made for this run and applies the migrations on it. Each step
// has its own failure: an error of connect is passed on as it is, a failed acquire becomes
// DatabaseUnavailable and a failed migration Migrations, the last two with their cause as text.
// The connection is declared after the pool and so is destroyed before it; keep that order.
asio::awaitable<std::expected<void, StartError>> migrate(
    std::shared_ptr<const config::Config> config) {
    auto ex = co_await asio::this_coro::executor;
    auto pool = co_await serve::connect(ex, config->database_url_file);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto conn = co_await pool->acquire();
    if (!conn) {
        co_return std::unexpected(StartError{.kind = StartError::Kind::DatabaseUnavailable,
                                             .cause = pg::describe(conn.error())});
    }
    auto applied = co_await migrations::run(*conn, migrations::embedded());
    if (!applied) {
        co_return std::unexpected(StartError{.kind = StartError::Kind::Migrations,
                                             .cause = migrations::to_string(applied.error())});
    }
    co_return std::expected<void, StartError>{};
}

namespace {

std::string address_text(const asio::ip::tcp::endpoint& at) {
    const asio::ip::address a = at.address();
    return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(at.port())
                     : a.to_string() + ":" + std::to_string(at.port());
}

// Whether the file of a failed read is there but not this user's to read
// (another user's run of the hub made it, say), and whose it is.
void mark_denied(StartError& e) {
    // errno is looked at only when access has just failed, since the || stops at a success. A
    // missing file gives ENOENT and leaves the error unmarked; an error without a path is left
    // alone too.
    if (e.path.empty() || ::access(e.path.c_str(), R_OK) == 0 || errno != EACCES) {
        return;
    }
    e.denied = true;
    struct stat file {};
    // EACCES can also come from a directory on the way that may not be searched. Then stat fails
    // as well, and the error stays marked as denied without an owner.
    if (::stat(e.path.c_str(), &file) != 0) {
        return;
    }
    passwd entry{};
    passwd* user = nullptr;
    std::vector<char> room(16384);
    // A user id without an account returns 0 and leaves user null, hence both tests. The strings
    // of the entry lie in room, so pw_name is good only as long as room is.
    if (::getpwuid_r(file.st_uid, &entry, room.data(), room.size(), &user) == 0 && user) {
        e.owner = user->pw_name;
    }
}

// The parameters are taken by value so that they live in this coroutine's frame until the mode has
// ended. Only serving uses the lanes.
asio::awaitable<std::expected<void, StartError>> carry_out(
    std::shared_ptr<const config::Config> config, Command command,
    std::vector<asio::any_io_executor> lanes) {
    switch (command.mode) {
        case Command::Mode::Serve:
            co_return co_await serve::serve(std::move(config), std::move(lanes));
        case Command::Mode::Migrate:
            co_return co_await migrate(std::move(config));
        case Command::Mode::Health:
            co_return co_await serve::health(std::move(config));
        // The operator modes share this branch. Help does not get here because run has answered it
        // before, but any mode added to the enum without a case of its own would.
        default:
            co_return co_await operator_commands::run(std::move(config), command);
    }
}

}  // namespace

asio::awaitable<std::expected<void, StartError>> run(std::vector<std::string> words,
                                                     config::RawEnv environment,
                                                     std::vector<asio::any_io_executor> lanes) {
    // Help needs no settings: it is what one reads before having any.
    if (const auto asked = classify(words); asked && asked->mode == Command::Mode::Help) {
        std::fwrite(asked->help.data(), 1, asked->help.size(), stdout);
        std::fflush(stdout);
        co_return std::expected<void, StartError>{};
    }
    auto env = config::collect_env(environment);
    if (!env) {
        // A failure to collect the environment carries no text to show, unlike a setting that
        // from_env refuses below.
        co_return std::unexpected(StartError{.kind = StartError::Kind::Configuration});
    }
    auto read = config::from_env(*env);
    if (!read) {
        co_return std::unexpected(StartError{.kind = StartError::Kind::Configuration,
                                             .shown = config::shown(read.error()).value_or("")});
    }
    auto config = std::make_shared<const config::Config>(std::move(*read));
    // env stays in this coroutine's frame until the chosen mode ends, which for serving is as long
    // as the hub runs. It is cleared only now because from_env reads it.
    env->clear();

    // An error of the first pass was dropped there and is returned only here, after the settings
    // have been read. With a bad setting and a mistyped command together, the configuration error
    // is the one reported.
    const auto command = classify(words);
    if (!command) {
        co_return std::unexpected(command.error());
    }
    // Each file or address a mode read from a setting, or from its default,
    // is named with that setting when the mode fails on it.
    const bool url_file_given = config->database_url_file_given;
    // What the errors below need is copied before carry_out takes config. Moving a shared_ptr
    // leaves it null, so reading config->listen after that call would dereference nothing.
    const std::string url_file = config->database_url_file.string();
    const bool key_file_given = config->key_file_given;
    const bool listen_given = config->listen_given;
    const std::string listen = address_text(config->listen);
    auto done = co_await carry_out(std::move(config), *command, std::move(lanes));
    if (!done) {
        StartError& e = done.error();
        // Kinds without a case go back as the mode returned them.
        switch (e.kind) {
            case StartError::Kind::DatabaseUrlFile:
                // The path has to be set before mark_denied, which examines the file that e.path
                // names.
                e.path = url_file;
                e.given = url_file_given;
                mark_denied(e);
                break;
            case StartError::Kind::CredentialKey:
                // Unlike the URL file, the path is not filled in here: mark_denied works with the
                // one the error brought, and does nothing when it is empty.
                e.given = key_file_given;
                mark_denied(e);
                break;
            case StartError::Kind::Unhealthy:
                e.path = listen;
                e.given = listen_given;
                break;
            default:
                break;
        }
    }
    co_return done;
}

}  // namespace hub
