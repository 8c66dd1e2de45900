// agent_install and agent_bundled: the arguments checked, one install
// claimed, the work on a blocking worker, one log record per install.

#include "commands.hpp"

#include <fmt/format.h>
#include <string.h>

#include "agent/agent.hpp"
#include "process_log.hpp"
#include "runtime/blocking.hpp"

namespace pelko_desktop::agent {
namespace asio = boost::asio;
using commands::Call;
using commands::Context;
using commands::Outcome;

namespace {

constexpr std::string_view target = "pelko_desktop::agent";
// Both commands compare this label with the calling view's; a call from another view ends in
// Caller.
constexpr std::string_view main_label = "main";

// Logs the short code and returns it with its message as the command's error, so a failed check
// and a failed worker leave the same kind of record. For Busy the record reads "the agent was not
// installed: busy".
Outcome refused(AgentError e) {
    process_log::warn(target, fmt::format("the agent was not installed: {}", error::code(e)));
    return Outcome::error(error::code(e), error::message(e));
}

// Overwrites the characters inside the call's own arguments and keeps the string's length; an
// absent key or a value that is not a string is left alone. explicit_bzero is used because a
// compiler may drop a plain memset whose result is not read.
void wipe_argument(Call& call, std::string_view key) {
    if (json::Value* v = call.args.find(key)) {
        if (std::string* s = v->if_string()) {
            explicit_bzero(s->data(), s->size());
        }
    }
}

// The install on a blocking worker; the claim goes with the worker's work and
// is let go when it ends, however it ends.
asio::awaitable<std::expected<std::monostate, AgentError>> install(installing::Claim claim,
                                                                   request::EnrolmentCode code,
                                                                   request::HubOrigin origin) {
    // The job owns the claim, the code and the origin, so none of them depends on this coroutine's
    // frame while the worker runs. A Claim cannot be copied, so the job can only be moved.
    auto job = [claim = std::move(claim), code = std::move(code),
                origin = std::move(origin)]() -> std::expected<std::monostate, AgentError> {
        auto found = carried();
        if (!found) {
            return std::unexpected(found.error());
        }
        auto h = here(std::move(*found));
        if (!h) {
            return std::unexpected(h.error());
        }
        // stop() refers to the flag the claim shares, and the claim lives in this job, so the
        // reference holds through both runs of the agent.
        auto placed = install_here(*h, code, origin, Limits{}, claim.stop());
        if (!placed) {
            return std::unexpected(placed.error());
        }
        return std::monostate{};
    };
    try {
        auto result = co_await runtime::blocking(std::move(job));
        co_return result;
    } catch (...) {
        // An exception from the worker or from handing it the job becomes an ordinary refusal,
        // which the command then logs like the others.
        co_return std::unexpected(AgentError::Failed);
    }
}

asio::awaitable<Outcome> install_command(Context& context, Call call) {
    std::string code_text, origin_text;
    if (auto bad = commands::string_arg(call, "code", code_text)) {
        co_return std::move(*bad);
    }
    // This comes after string_arg has read the value, as wiping first would leave only zero bytes
    // to read, and before the remaining checks, so the argument is overwritten even when the
    // install is then refused.
    wipe_argument(call, "code");
    Wiped held(std::move(code_text));
    if (auto bad = commands::string_arg(call, "origin", origin_text)) {
        co_return std::move(*bad);
    }
    if (call.view != main_label) {
        co_return refused(AgentError::Caller);
    }
    auto code = request::EnrolmentCode::parse(held.view());
    if (!code) {
        co_return refused(AgentError::Code);
    }
    auto origin = request::HubOrigin::parse(origin_text);
    if (!origin) {
        co_return refused(AgentError::Origin);
    }
    // Claimed only after every check on the request has passed, so a malformed request cannot hold
    // the busy flag or be told that an install is running.
    auto claim =
        installing::Claim::take(context.states->installing_busy, context.states->installing_stop);
    if (!claim) {
        co_return refused(AgentError::Busy);
    }
    auto work = install(std::move(*claim), std::move(*code), std::move(*origin));
    auto result = co_await std::move(work);
    if (!result) {
        co_return refused(result.error());
    }
    process_log::info(target, "the agent was installed on this computer");
    co_return Outcome::of(nullptr);
}

asio::awaitable<Outcome> bundled_command(Context&, Call call) {
    if (call.view != main_label) {
        co_return Outcome::error(error::code(AgentError::Caller),
                                 error::message(AgentError::Caller));
    }
    bool found = false;
    try {
        auto job = [] { return carried().has_value(); };
        found = co_await runtime::blocking(std::move(job));
    } catch (...) {
        // A lookup that throws is answered as "not bundled", so the main window gets true or false
        // and no error.
        found = false;
    }
    co_return Outcome::of(json::Value(found));
}

}  // namespace

void add_commands(commands::Router& router) {
    router.add("agent_install", install_command);
    router.add("agent_bundled", bundled_command);
}

}  // namespace pelko_desktop::agent
