// The assistant permission commands on the runtime's blocking pool, with
// their log line.

#include "mcp_commands.hpp"

#include <fmt/format.h>

#include "commands.hpp"
#include "mcp_permissions.hpp"
#include "process_log.hpp"

namespace pelko_desktop::mcp_commands {
namespace {

namespace asio = boost::asio;
namespace permissions = cli::mcp_permissions;
using commands::Call;
using commands::Context;
using commands::Outcome;

// Runs the file work on the blocking pool; a failure, a lost task included,
// is logged once and answered with its code.
asio::awaitable<Outcome> off_thread(std::function<permissions::Answer()> work) {
    // Both the try and the catch fill this, so it always holds an answer afterwards. The optional
    // is needed only because the value is assigned inside the try.
    std::optional<permissions::Answer> answer;
    try {
        answer = co_await runtime::blocking(std::move(work));
    } catch (...) {
        answer = std::unexpected(permissions::PermissionsError::failed);
    }
    // Tests the expected inside the optional, not the optional itself: false here means the file
    // work reported an error.
    if (!*answer) {
        const auto e = answer->error();
        process_log::warn(
            "pelko_desktop::mcp_permissions",
            fmt::format("the MCP permissions were not read or saved: {}", permissions::message(e)));
        co_return Outcome{Outcome::Kind::CommandError, permissions::to_json(e), {}};
    }
    co_return Outcome::of((*answer)->to_json());
}

// A bad "hubOrigin" is answered at once with the outcome string_arg made, without using the pool
// or writing a log line.
asio::awaitable<Outcome> read(Context&, Call call) {
    std::string origin;
    if (auto bad = commands::string_arg(call, "hubOrigin", origin)) {
        co_return std::move(*bad);
    }
    // `origin` is captured by value, so the work on the pool thread has its own copy.
    std::function<permissions::Answer()> work = [origin] { return permissions::read_in(origin); };
    auto task = off_thread(std::move(work));
    Outcome outcome = co_await std::move(task);
    co_return outcome;
}

// Both arguments are checked before any file work starts. A missing or malformed "change" comes
// back as a shell outcome and is not logged, while a failure of the write itself is logged and
// coded by off_thread.
asio::awaitable<Outcome> write(Context&, Call call) {
    std::string origin;
    if (auto bad = commands::string_arg(call, "hubOrigin", origin)) {
        co_return std::move(*bad);
    }
    const auto* value = call.args.find("change");
    if (value == nullptr) {
        co_return Outcome::shell(fmt::format(
            "invalid args `change` for command `{}`: command {} missing required key change",
            call.name, call.name));
    }
    // Parsing happens here and not in the job, so write_in only ever receives a Change that
    // from_json accepted.
    auto change = cli::mcp::Change::from_json(*value);
    if (!change) {
        co_return Outcome::shell(
            fmt::format("invalid args `change` for command `{}`: {}", call.name, change.error()));
    }
    std::function<permissions::Answer()> work = [origin, c = std::move(*change)] {
        return permissions::write_in(origin, c);
    };
    auto task = off_thread(std::move(work));
    Outcome outcome = co_await std::move(task);
    co_return outcome;
}

}  // namespace

void add_commands(commands::Router& router) {
    router.add("mcp_permissions_read", read);
    router.add("mcp_permissions_write", write);
}

}  // namespace pelko_desktop::mcp_commands
