#include "run.hpp"

#include <boost/asio/this_coro.hpp>

#include "migrations/embedded.hpp"
#include "migrations/runner.hpp"
#include "operator_commands.hpp"
#include "serve/database.hpp"
#include "serve/health.hpp"
#include "serve/serve.hpp"

namespace hub {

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
        default:
            co_return co_await operator_commands::run(std::move(config), *command);
    }
}

}  // namespace hub
