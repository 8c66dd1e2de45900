// The builder commands: caller and argument checks, the job slot, the work.

#include "builder/commands.hpp"

#include "builder/artifact.hpp"
#include "builder/carried.hpp"
#include "builder/workshop.hpp"
#include "runtime/blocking.hpp"

namespace pelko_desktop::builder {
namespace {

// The one view whose calls are accepted; each command compares against it before doing anything
// else.
constexpr std::string_view main_label = "main";

std::unexpected<BuilderError> fail(BuilderError e) {
    return std::unexpected(e);
}

// Claims the slot first and gathers the rest afterwards. If a later part fails, the local claim is
// destroyed on return and the slot is free again.
std::expected<Workshop, BuilderError> workshop(const Host& host, Step step) {
    // The sink captures copies, not the host, because detached stream readers share it and may
    // still be running when the command has returned.
    auto emit = host.emit_line;
    const std::string step_word(word(step));
    auto sink = std::make_shared<const std::function<void(std::string)>>(
        [emit, step_word](std::string text) {
            json::Object o;
            o.insert("step", json::Value(step_word));
            o.insert("text", json::Value(std::move(text)));
            // The sink is called from inside read_lines, where an exception would end the reading
            // of that stream.
            try {
                emit(json::Value(std::move(o)));
            } catch (...) {
                // A line that cannot be sent is dropped.
            }
        });
    auto claim = host.running->claim(std::move(sink));
    if (!claim) {
        return fail(claim.error());
    }
    auto environment = Environment::from_parent(Environment::of_process());
    auto folder = clone_folder(host);
    if (!folder) {
        return fail(folder.error());
    }
    auto settings = tools::compiled_settings();
    if (host.updater_public_key) {
        settings.updater_public_key = *host.updater_public_key;
    }
    // The claim moves into the workshop, so the slot stays taken for as long as the workshop
    // lives.
    return Workshop{std::move(*claim), std::move(environment), host.remote, std::move(*folder),
                    std::move(settings)};
}

// The work of a blocking worker, "failed" when it ends without a result.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> on_worker(Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    // Stays empty when the worker throws; the exception goes no further and the caller gets
    // Failed. The worker's return type must therefore be an expected with a BuilderError.
    std::optional<R> result;
    try {
        result.emplace(co_await runtime::blocking(std::move(fn)));
    } catch (...) {
    }
    if (!result) {
        co_return R(std::unexpected(BuilderError::Failed));
    }
    co_return std::move(*result);
}

}  // namespace

std::expected<std::filesystem::path, BuilderError> clone_folder(const Host& host) {
    // Calling an empty std::function throws, so an unset callback is treated like a missing data
    // folder.
    auto data = host.data_folder ? host.data_folder() : std::nullopt;
    if (!data) {
        return fail(BuilderError::Failed);
    }
    return *data / "builds" / "pelko";
}

// Caller and commit are checked before the slot is claimed, so a refused call cannot make another
// job answer Busy. Success is a JSON null.
Answered checkout(Host host, std::string view, std::string commit) {
    if (view != main_label) {
        co_return fail(BuilderError::Caller);
    }
    if (!valid_commit(commit)) {
        co_return fail(BuilderError::Commit);
    }
    host.bundled->forget();
    auto shop = workshop(host, Step::Checkout);
    if (!shop) {
        co_return fail(shop.error());
    }
    auto r = co_await shop->checkout(commit);
    if (!r) {
        co_return fail(r.error());
    }
    co_return json::Value(nullptr);
}

// Goes the same way as checkout, but its output lines carry the gates step's word and the recorded
// bundle is left alone.
Answered gates_run(Host host, std::string view, std::string commit) {
    if (view != main_label) {
        co_return fail(BuilderError::Caller);
    }
    if (!valid_commit(commit)) {
        co_return fail(BuilderError::Commit);
    }
    auto shop = workshop(host, Step::Gates);
    if (!shop) {
        co_return fail(shop.error());
    }
    auto r = co_await shop->gates(commit);
    if (!r) {
        co_return fail(r.error());
    }
    co_return json::Value(nullptr);
}

// Works in two stages: the workshop builds the updater file while holding the slot, then a worker
// hashes that file and stores the record that release_files and upload_file look up.
Answered bundle(Host host, std::string view, BundleJob job) {
    if (view != main_label) {
        co_return fail(BuilderError::Caller);
    }
    if (!valid_commit(job.commit)) {
        co_return fail(BuilderError::Commit);
    }
    auto version = Version::parse(job.version);
    if (!version) {
        co_return fail(version.error());
    }
    // The test below is for an error only; the value inside is passed on to the build and into the
    // record.
    auto mac = target_here(job.target);
    if (!mac) {
        co_return fail(mac.error());
    }
    // Declared outside the block because the path is needed after the workshop has gone.
    std::filesystem::path updater;
    {
        auto shop = workshop(host, Step::Bundle);
        if (!shop) {
            co_return fail(shop.error());
        }
        auto built = co_await shop->bundle(job.commit, version->text, *mac);
        if (!built) {
            co_return fail(built.error());
        }
        updater = std::move(*built);
        // The workshop goes here, and the slot with it.
    }
    const auto file_name = upload::file_name(updater);
    if (!file_name) {
        co_return fail(BuilderError::Bundle);
    }
    const std::string name = *file_name;
    auto folder = clone_folder(host);
    if (!folder) {
        co_return fail(folder.error());
    }
    auto bundled = host.bundled;
    // The digest starts empty and is filled in by the worker before the record is stored.
    Bundle record{job.commit, version->text, updater, {}, *mac};
    // The worker owns everything it uses and refers to nothing in this coroutine. It is mutable so
    // that the record can be changed and moved out.
    auto work = [bundled, record = std::move(record),
                 folder = *folder]() mutable -> std::expected<void, BuilderError> {
        auto file = artifact::open_own(folder, record.updater);
        if (!file) {
            return fail(file.error());
        }
        // Hashes the file that was just opened and checked, instead of opening the path a second
        // time.
        auto digest = upload::sha256_of(std::move(*file));
        if (!digest) {
            return fail(digest.error());
        }
        record.updater_sha256 = *digest;
        // Locked only for the assignment, not during the hashing. A failed open or digest returns
        // earlier and stores nothing.
        std::lock_guard guard(bundled->lock);
        bundled->bundle = std::move(record);
        return {};
    };
    auto recorded_now = co_await on_worker(std::move(work));
    if (!recorded_now) {
        co_return fail(recorded_now.error());
    }
    // The front end gets just the file name, not the path on disk.
    co_return json::Value(name);
}

// Takes no claim, since that would answer Busy exactly when there is a job to cancel. With no job
// active it still succeeds.
std::expected<json::Value, BuilderError> cancel(Host& host, std::string_view view) {
    if (view != main_label) {
        return fail(BuilderError::Caller);
    }
    host.running->cancel();
    return json::Value(nullptr);
}

Answered tools_check(Host host, std::string view) {
    if (view != main_label) {
        co_return fail(BuilderError::Caller);
    }
    // Only success or failure matters here; whatever the error was, the answer is Platform.
    auto mac = target_here("LINUX_X86_64");
    if (!mac) {
        co_return fail(BuilderError::Platform);
    }
    // The key can be moved out because the host is this coroutine's own copy.
    auto work =
        [key = std::move(host.updater_public_key)]() -> std::expected<json::Value, BuilderError> {
        // Built by the same function as the environment of the build steps, so the check searches
        // the folders that a build started from the same variables would use.
        const auto environment = Environment::from_parent(Environment::of_process());
        auto machine = tools::this_machine(environment);
        if (key) {
            machine.updater_public_key = *key;
        }
        json::Array missing;
        for (auto tool : tools::missing(machine)) {
            missing.push_back(json::Value(std::string(tools::id(tool))));
        }
        json::Object o;
        o.insert("os", json::Value("LINUX"));
        o.insert("arch", json::Value("X86_64"));
        o.insert("missing", json::Value(std::move(missing)));
        return json::Value(std::move(o));
    };
    co_return co_await on_worker(std::move(work));
}

// Looks up the record before claiming, so an unknown target or version is reported even while
// another job runs.
Answered release_files(Host host, std::string view, std::string target, std::string version) {
    if (view != main_label) {
        co_return fail(BuilderError::Caller);
    }
    auto b = recorded(*host.bundled, target, version);
    if (!b) {
        co_return fail(b.error());
    }
    // No step runs here, so the sink has nothing to show. The claim lasts until the coroutine ends
    // and keeps other jobs out while the worker runs.
    auto claim = host.running->claim(quiet());
    if (!claim) {
        co_return fail(claim.error());
    }
    auto folder = clone_folder(host);
    if (!folder) {
        co_return fail(folder.error());
    }
    auto work = [folder = *folder, b = std::move(*b)] { return upload::release_files(folder, b); };
    co_return co_await on_worker(std::move(work));
}

// The worker opens the recorded file's body first, the request is then checked against it, and
// sending comes last. The slot stays claimed through all three.
Answered upload_file(Host host, std::string view, UploadJob job) {
    if (view != main_label) {
        co_return fail(BuilderError::Caller);
    }
    auto b = recorded(*host.bundled, job.target, job.version);
    if (!b) {
        co_return fail(b.error());
    }
    auto claim = host.running->claim(quiet());
    if (!claim) {
        co_return fail(claim.error());
    }
    auto folder = clone_folder(host);
    if (!folder) {
        co_return fail(folder.error());
    }
    const auto key = upload::key_of(*b, job.upload.name);
    auto work = [folder = *folder, b = *b, name = job.upload.name] {
        return upload::file_body(folder, b, name);
    };
    auto body = co_await on_worker(std::move(work));
    if (!body) {
        co_return fail(body.error());
    }
    // Uses the size found by the worker and the key derived from the record; if the check fails,
    // nothing is sent.
    auto put = upload::checked(job.upload, body->size, key);
    if (!put) {
        co_return fail(put.error());
    }
    auto sending = upload::send(std::move(*put), std::move(*body));
    auto sent = co_await std::move(sending);
    if (!sent) {
        co_return fail(sent.error());
    }
    co_return json::Value(nullptr);
}

}  // namespace pelko_desktop::builder
