// Argument reading of the builder commands and their place in the router.

#include "builder_commands.hpp"

#include <fmt/format.h>

#include "builder/commands.hpp"
#include "paths.hpp"
#include "process_log.hpp"

namespace pelko_desktop::builder_commands {
namespace {

using commands::Call;
using commands::Context;
using commands::Outcome;

// Turns calls of the builder commands into jobs and their results into outcomes. add_commands
// registers a handler for each command; handlers with arguments read them first, so a malformed
// call is refused before a host is built, then the builder function's result goes through answer,
// which logs and converts it. Hosts are made per call but point to one Running and one Bundled per
// application, which lets builder_cancel share state with the job another call started. Errors
// with the code Caller go back without a log line.
Outcome answer(const std::expected<json::Value, builder::BuilderError>& r, std::string_view name) {
    if (r) {
        // The steps and uploads change this computer or the bucket; the
        // reads and the cancel are not logged.
        if (name != "builder_tools_check" && name != "builder_release_files" &&
            name != "builder_cancel") {
            process_log::info("pelko_desktop::builder", fmt::format("{}: done", name));
        }
        return Outcome::of(*r);
    }
    if (r.error() != builder::BuilderError::Caller) {
        process_log::warn("pelko_desktop::builder",
                          fmt::format("{}: {}", name, builder::code(r.error())));
    }
    return Outcome::error(builder::code(r.error()), builder::message(r.error()));
}

// Uses Outcome::shell, not the coded Outcome::error of builder failures. A builder_bundle call
// without a job names the key job, the command builder_bundle and the reason "missing required key
// job".
Outcome argument_error(const Call& call, std::string_view key, std::string_view why) {
    return Outcome::shell(
        fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, why));
}

// A string member of a record argument.
std::optional<std::string> member(const json::Object& o, std::string_view key) {
    // A missing member and one of another type look the same to the caller; an empty string is
    // present and passes.
    const auto* v = o.find(key);
    if (v == nullptr || !v->if_string()) {
        return std::nullopt;
    }
    return *v->if_string();
}

// Accepts the job as an object with named fields or as an array of exactly three strings in the
// order commit, target, version. A job of another type ends in the same error as a missing field,
// because o is then null.
std::expected<builder::BundleJob, Outcome> bundle_job(const Call& call) {
    const auto* v = call.args.find("job");
    if (v == nullptr) {
        return std::unexpected(argument_error(call, "job", "missing required key job"));
    }
    builder::BundleJob job;
    if (const auto* a = v->if_array()) {
        // A record may come as its fields in order.
        if (a->size() != 3 || !(*a)[0].if_string() || !(*a)[1].if_string() ||
            !(*a)[2].if_string()) {
            return std::unexpected(argument_error(call, "job", "expected a BundleJob"));
        }
        return builder::BundleJob{*(*a)[0].if_string(), *(*a)[1].if_string(), *(*a)[2].if_string()};
    }
    const auto* o = v->if_object();
    auto commit = o ? member(*o, "commit") : std::nullopt;
    auto target = o ? member(*o, "target") : std::nullopt;
    auto version = o ? member(*o, "version") : std::nullopt;
    if (!commit || !target || !version) {
        return std::unexpected(argument_error(call, "job", "expected a BundleJob"));
    }
    return builder::BundleJob{*commit, *target, *version};
}

// Unlike bundle_job this takes the object form only, and every failure gives the same message, a
// missing job included.
std::expected<builder::UploadJob, Outcome> upload_job(const Call& call) {
    const auto bad = std::unexpected(argument_error(call, "job", "expected an UploadJob"));
    const auto* v = call.args.find("job");
    const auto* o = v ? v->if_object() : nullptr;
    if (o == nullptr) {
        return bad;
    }
    auto target = member(*o, "target");
    auto version = member(*o, "version");
    const auto* u = o->find("upload");
    const auto* uo = u ? u->if_object() : nullptr;
    if (!target || !version || uo == nullptr) {
        return bad;
    }
    auto name = member(*uo, "name");
    auto address = member(*uo, "url");
    const auto* h = uo->find("headers");
    // The headers member must be present, though an empty array is accepted and gives an upload
    // with no headers.
    const auto* list = h ? h->if_array() : nullptr;
    if (!name || !address || list == nullptr) {
        return bad;
    }
    builder::UploadJob job{*target, *version, {*name, *address, {}}};
    for (const auto& item : *list) {
        const auto* ho = item.if_object();
        auto hn = ho ? member(*ho, "name") : std::nullopt;
        auto hv = ho ? member(*ho, "value") : std::nullopt;
        // One malformed header refuses the whole job; none is skipped. Order and repeated names
        // are kept as sent.
        if (!hn || !hv) {
            return bad;
        }
        job.upload.headers.push_back({*hn, *hv});
    }
    return job;
}

struct Shared {
    std::shared_ptr<builder::Running> running = std::make_shared<builder::Running>();
    std::shared_ptr<builder::Bundled> bundled = std::make_shared<builder::Bundled>();
};

std::shared_ptr<Shared> shared_of(Context& context) {
    // One of each per application, kept with the other shared states.
    static std::mutex lock;
    // Without the lock two calls could both find the state empty and make one each, and a cancel
    // could then act on another Running than the job's.
    std::lock_guard guard(lock);
    if (!context.states->builder) {
        auto s = std::make_shared<Shared>();
        context.states->builder = s;
    }
    // The cast is unchecked, so states->builder may hold nothing but a Shared.
    return std::static_pointer_cast<Shared>(context.states->builder);
}

builder::Host host_of(Context& context, const TestSetup& setup) {
    auto s = shared_of(context);
    builder::Host host;
    host.running = s->running;
    host.bundled = s->bundled;
    // Copied so that the callback does not depend on context staying alive; an empty emit drops
    // the line.
    auto emit = context.emit;
    host.emit_line = [emit](json::Value payload) {
        if (emit) {
            emit("builder-line", std::move(payload));
        }
    };
    host.data_folder = [] { return paths::data(); };
    // Without a remote in the setup the host keeps its default; the key below is assigned in
    // either case.
    if (setup.remote) {
        host.remote = *setup.remote;
    }
    host.updater_public_key = setup.updater_public_key;
    return host;
}

using Setup = TestSetup;
using Awaited = boost::asio::awaitable<Outcome>;

// call and setup come by value, so they live in the coroutine's frame across suspensions; c is a
// reference, and the Context must outlive the command. The same holds for the other bodies.
Awaited checkout_body(Context& c, Call call, Setup setup) {
    std::string commit;
    if (auto bad = commands::string_arg(call, "commit", commit)) {
        co_return std::move(*bad);
    }
    auto host = host_of(c, setup);
    auto r = co_await builder::checkout(std::move(host), call.view, commit);
    co_return answer(r, call.name);
}

Awaited gates_body(Context& c, Call call, Setup setup) {
    std::string commit;
    if (auto bad = commands::string_arg(call, "commit", commit)) {
        co_return std::move(*bad);
    }
    auto host = host_of(c, setup);
    auto r = co_await builder::gates_run(std::move(host), call.view, commit);
    co_return answer(r, call.name);
}

Awaited bundle_body(Context& c, Call call, Setup setup) {
    auto job = bundle_job(call);
    if (!job) {
        co_return std::move(job.error());
    }
    auto host = host_of(c, setup);
    auto r = co_await builder::bundle(std::move(host), call.view, std::move(*job));
    co_return answer(r, call.name);
}

Awaited tools_body(Context& c, Call call, Setup setup) {
    auto host = host_of(c, setup);
    auto r = co_await builder::tools_check(std::move(host), call.view);
    co_return answer(r, call.name);
}

Awaited files_body(Context& c, Call call, Setup setup) {
    std::string target, version;
    // target is read before version, so a call lacking both is told about target.
    if (auto bad = commands::string_arg(call, "target", target)) {
        co_return std::move(*bad);
    }
    if (auto bad = commands::string_arg(call, "version", version)) {
        co_return std::move(*bad);
    }
    auto host = host_of(c, setup);
    auto r = co_await builder::release_files(std::move(host), call.view, target, version);
    co_return answer(r, call.name);
}

Awaited upload_body(Context& c, Call call, Setup setup) {
    auto job = upload_job(call);
    if (!job) {
        co_return std::move(job.error());
    }
    auto host = host_of(c, setup);
    auto r = co_await builder::upload_file(std::move(host), call.view, std::move(*job));
    co_return answer(r, call.name);
}

}  // namespace

void add_commands(commands::Router& router, TestSetup setup) {
    // Makes the shared state at registration, before a command can arrive.
    shared_of(router.context());
    router.add("builder_checkout",
               [setup](Context& c, Call call) { return checkout_body(c, std::move(call), setup); });
    router.add("builder_gates_run",
               [setup](Context& c, Call call) { return gates_body(c, std::move(call), setup); });
    router.add("builder_bundle",
               [setup](Context& c, Call call) { return bundle_body(c, std::move(call), setup); });
    // Cancel is a plain function and not a coroutine: it awaits nothing and answers with what
    // builder::cancel returns.
    router.add_inline("builder_cancel", [setup](Context& c, const Call& call) {
        auto host = host_of(c, setup);
        return answer(builder::cancel(host, call.view), call.name);
    });
    router.add("builder_tools_check",
               [setup](Context& c, Call call) { return tools_body(c, std::move(call), setup); });
    router.add("builder_release_files",
               [setup](Context& c, Call call) { return files_body(c, std::move(call), setup); });
    router.add("builder_upload",
               [setup](Context& c, Call call) { return upload_body(c, std::move(call), setup); });
}

void cancel_at_exit(commands::Context& context) {
    // Tested first because shared_of would create a state if there were none, and a new state has
    // no job to cancel.
    if (context.states->builder) {
        shared_of(context)->running->cancel();
    }
}

}  // namespace pelko_desktop::builder_commands
