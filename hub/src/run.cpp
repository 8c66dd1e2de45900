#include "run.hpp"

#include <boost/asio/this_coro.hpp>
#include <cstdio>

#include "migrations/embedded.hpp"
#include "migrations/runner.hpp"
#include "operator_commands.hpp"
#include "serve/database.hpp"
#include "serve/health.hpp"
#include "serve/serve.hpp"

namespace hub {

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

std::optional<Command> classify(const std::vector<std::string>& words) {
    using M = Command::Mode;
    const auto is_flag = [](const std::string& w) { return w == "--new" || w == "--disable"; };
    // Words are text; an argument that is not is no command word or name.
    for (const auto& w : words) {
        if (!config::is_utf8(w)) {
            return std::nullopt;
        }
    }
    switch (words.size()) {
        case 0:
            return Command{M::Serve};
        case 1:
            if (words[0] == "--help" || words[0] == "-h") {
                return Command{M::Help};
            }
            if (words[0] == "migrate") {
                return Command{M::Migrate};
            }
            if (words[0] == "health") {
                return Command{M::Health};
            }
            return std::nullopt;
        case 2:
            if (words[0] == "operator" && words[1] == "show") {
                return Command{M::OperatorShow};
            }
            if (words[0] == "operator" && (words[1] == "--help" || words[1] == "-h")) {
                return Command{M::OperatorHelp};
            }
            return std::nullopt;
        case 3:
            if (words[0] != "operator" || is_flag(words[2])) {
                return std::nullopt;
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
            return std::nullopt;
        case 4:
            if (words[0] != "operator" || words[1] != "totp" || is_flag(words[2])) {
                return std::nullopt;
            }
            if (words[3] == "--new") {
                return Command{M::OperatorTotpNew, words[2]};
            }
            if (words[3] == "--disable") {
                return Command{M::OperatorTotpDisable, words[2]};
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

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

asio::awaitable<std::expected<void, StartError>> run(std::vector<std::string> words,
                                                     config::RawEnv environment,
                                                     std::vector<asio::any_io_executor> lanes) {
    // Help needs no settings: it is what one reads before having any.
    if (const auto asked = classify(words); asked && (asked->mode == Command::Mode::Help ||
                                                      asked->mode == Command::Mode::OperatorHelp)) {
        const auto text = asked->mode == Command::Mode::Help ? help_text : operator_help_text;
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        co_return std::expected<void, StartError>{};
    }
    auto env = config::collect_env(environment);
    if (!env) {
        co_return std::unexpected(StartError{.kind = StartError::Kind::Configuration});
    }
    auto read = config::from_env(*env);
    if (!read) {
        co_return std::unexpected(StartError{.kind = StartError::Kind::Configuration});
    }
    auto config = std::make_shared<const config::Config>(std::move(*read));
    env->clear();

    const auto command = classify(words);
    if (!command) {
        co_return std::unexpected(StartError{.kind = StartError::Kind::Usage});
    }
    switch (command->mode) {
        case Command::Mode::Serve:
            co_return co_await serve::serve(std::move(config), std::move(lanes));
        case Command::Mode::Migrate:
            co_return co_await migrate(std::move(config));
        case Command::Mode::Health:
            co_return co_await serve::health(std::move(config));
        default: {
            const bool url_file_given = config->database_url_file_given;
            const std::string url_file = config->database_url_file.string();
            auto done = co_await operator_commands::run(std::move(config), *command);
            // An operator command run without its settings says which one.
            if (!done && done.error().kind == StartError::Kind::DatabaseUrlFile &&
                !url_file_given) {
                done.error().path = url_file;
            }
            co_return done;
        }
    }
}

}  // namespace hub
