// The keep-awake start and exit steps, the background check every minute,
// the status event and the five commands.

#include "commands.hpp"

#include <fmt/format.h>
#include <gdk/gdk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

#include "paths.hpp"
#include "process_log.hpp"
#include "runtime/blocking.hpp"
#include "stay_awake/stay_awake.hpp"
#include "stay_awake/tray.hpp"

namespace pelko_desktop::stay_awake {
namespace asio = boost::asio;
using commands::Call;
using commands::Context;
using commands::Outcome;

namespace {

// Joins the stay-awake control to the window, the tray and a background check. The start step
// loads the saved choice, applies it once and puts the control in the shared states, where the
// commands and the exit step find it. Changes from the window or the tray run as jobs on the
// blocking runner under the control's lock, because a refresh can wait on holder processes; a
// successful one is then published to both the tray and the window. The check thread refreshes
// under the same lock and publishes only when the status differs from the last one it knew.
constexpr std::string_view target = "pelko_desktop::stay_awake";
constexpr std::string_view main_label = "main";
constexpr std::string_view event_name = "stay-awake";
constexpr auto check_every = std::chrono::seconds(60);

using Emit = std::function<void(std::string_view, json::Value)>;

Outcome error_outcome(Error e) {
    return Outcome::error(code(e), message(e));
}

void publish(const Emit& emit, const Status& status) {
    tray::show(status);
    if (emit) {
        emit(event_name, to_json(status));
    } else {
        process_log::warn(target, "a stay-awake state did not reach the window");
    }
}

// The loop has no exit and ends with the process. It compares with its own last status, which the
// commands do not update: after a change from off to awake by command, the next check publishes
// awake once more.
void check_loop(std::shared_ptr<Shared> shared, Emit emit, Status last) {
    for (;;) {
        std::this_thread::sleep_for(check_every);
        Status status;
        {
            // The lock covers the refresh only and is released before publishing, so a slow tray
            // or window does not hold up the commands.
            std::lock_guard guard(shared->lock);
            // With the level off there is nothing to renew and no battery to watch, so the round
            // is skipped.
            if (shared->control.wanted.level == Level::Off) {
                continue;
            }
            status = shared->control.refresh();
        }
        if (status != last) {
            publish(emit, status);
            last = status;
        }
    }
}

using Operation = std::function<std::expected<Status, Error>(Control&)>;

asio::awaitable<std::expected<Status, Error>> change(std::shared_ptr<Shared> shared,
                                                     Operation operation) {
    // Empty when the start step found no configuration folder; the change then fails without
    // running the operation.
    if (!shared) {
        co_return std::unexpected(Error::Failed);
    }
    // The lock is taken inside the job, on the thread that does the work, and so is not held while
    // the coroutine is suspended. The captured pointer keeps the control alive until the job ends.
    auto job = [shared, operation = std::move(operation)] {
        std::lock_guard guard(shared->lock);
        return operation(shared->control);
    };
    std::expected<Status, Error> result = std::unexpected(Error::Failed);
    try {
        result = co_await runtime::blocking(std::move(job));
    } catch (...) {
        co_return std::unexpected(Error::Failed);
    }
    if (!result) {
        process_log::warn(target,
                          fmt::format("a stay-awake change failed: {}", code(result.error())));
    }
    co_return result;
}

asio::awaitable<Outcome> run_change(Context& context, Call call, Operation operation) {
    // Checked before any work, so a call from another view changes nothing and gets the caller
    // error.
    if (call.view != main_label) {
        co_return error_outcome(Error::Caller);
    }
    auto shared = context.states->stay_awake;
    auto work = change(shared, std::move(operation));
    auto result = co_await std::move(work);
    if (!result) {
        co_return error_outcome(result.error());
    }
    publish(context.emit, *result);
    co_return Outcome::of(to_json(*result));
}

asio::awaitable<Outcome> read_command(Context& context, Call call) {
    auto shared = context.states->stay_awake;
    // Reading tests for a missing control before it tests the view and answers with a shell error;
    // the changing commands answer a missing control with the failed code.
    if (!shared) {
        co_return Outcome::shell(
            "state not managed for field `state` on command `stay_awake_read`. You must call "
            "`.manage()` before using this command");
    }
    if (call.view != main_label) {
        co_return error_outcome(Error::Caller);
    }
    // A read is a full refresh, so it can also restart a holder that has died. The status goes to
    // the caller alone and is not published.
    auto job = [shared] {
        std::lock_guard guard(shared->lock);
        return shared->control.refresh();
    };
    Status status;
    try {
        status = co_await runtime::blocking(std::move(job));
    } catch (...) {
        co_return error_outcome(Error::Failed);
    }
    co_return Outcome::of(to_json(status));
}

asio::awaitable<Outcome> choose_command(Context& context, Call call) {
    std::string text;
    if (auto bad = commands::string_arg(call, "level", text)) {
        co_return std::move(*bad);
    }
    const auto level = level_of(text);
    if (!level) {
        co_return Outcome::shell(fmt::format(
            "invalid args `level` for command `stay_awake_choose`: unknown variant `{}`, expected "
            "one of `off`, `awake`, `lid-closed`",
            text));
    }
    // The level is copied into the operation because that runs later on another thread.
    Operation operation = [l = *level](Control& c) { return choose(c, l); };
    auto work = run_change(context, std::move(call), std::move(operation));
    co_return co_await std::move(work);
}

asio::awaitable<Outcome> floor_command(Context& context, Call call) {
    std::optional<std::uint8_t> floor;
    // A missing floor and a null one mean the same: no battery floor.
    if (const auto* v = call.args.find("floor"); v != nullptr && !v->is_null()) {
        const auto* n = v->if_number();
        const auto value =
            n != nullptr && n->kind() == json::NumberKind::Integer ? n->to_int64() : std::nullopt;
        // This range only makes the cast to eight bits exact: 300 and 20.5 are refused here, while
        // an accepted value is still brought between the lowest and highest floor by set_floor.
        if (!value || *value < 0 || *value > 255) {
            co_return Outcome::shell(
                "invalid args `floor` for command `stay_awake_floor`: expected a whole number "
                "from 0 to 255 or null");
        }
        floor = static_cast<std::uint8_t>(*value);
    }
    Operation operation = [floor](Control& c) { return set_floor(c, floor); };
    auto work = run_change(context, std::move(call), std::move(operation));
    co_return co_await std::move(work);
}

asio::awaitable<Outcome> lid_step_command(Context& context, Call call) {
    // Linux has no administrator step: the lid switch is taken by logind's
    // inhibitor alone.
    Operation operation = [](Control&) -> std::expected<Status, Error> {
        // Going through run_change keeps the view check, so another view gets the caller error and
        // the main one the unsupported error, with the control left untouched.
        return std::unexpected(Error::Unsupported);
    };
    auto work = run_change(context, std::move(call), std::move(operation));
    co_return co_await std::move(work);
}

// A level chosen in the tray: published when it is taken, else the menu is
// put back in line with the control.
asio::awaitable<void> choose_from_tray(Context* context, Level level) {
    auto shared = context->states->stay_awake;
    Operation operation = [level](Control& c) { return choose(c, level); };
    auto work = change(shared, std::move(operation));
    auto result = co_await std::move(work);
    if (result) {
        publish(context->emit, *result);
        co_return;
    }
    // A choice that could not be saved leaves the control as it was, but the menu may already show
    // the new level. A fresh status puts it right; the window is not told, as nothing changed for
    // it.
    if (shared) {
        auto job = [shared] {
            std::lock_guard guard(shared->lock);
            return shared->control.refresh();
        };
        auto status = co_await runtime::blocking(std::move(job));
        tray::show(status);
    }
}

}  // namespace

void start(Context& context) {
    auto folder = paths::config();
    // Leaving the shared state empty is what marks stay awake as off; the commands and the exit
    // step each test for it.
    if (!folder) {
        process_log::warn(target, "stay awake is off: the app has no configuration folder");
        return;
    }
    auto shared = std::make_shared<Shared>();
    shared->control.platform = Platform::here();
    shared->control.config_folder = *folder;
    shared->control.wanted = saved::load(*folder);
    Status status;
    {
        std::lock_guard guard(shared->lock);
        status = shared->control.refresh();
    }
    // Stored after the first refresh, so whoever finds the control there finds the saved choice
    // already applied.
    context.states->stay_awake = shared;
    if (gdk_display_get_default() != nullptr) {
        // The tray callback keeps this plain pointer, so the context must outlive the tray item.
        Context* held = &context;
        const bool built = tray::build(status, [held](Level level) {
            asio::co_spawn(held->runtime->executor(), choose_from_tray(held, level),
                           asio::detached);
        });
        if (!built) {
            process_log::warn(target, "the tray item could not be made");
        }
    }
    // The thread owns a share of the control and a copy of the emitter, so being detached does not
    // leave it with dangling references.
    std::thread(check_loop, shared, context.emit, status).detach();
}

void stop(Context& context) {
    if (auto shared = context.states->stay_awake) {
        // Waits for a change or check in progress, so the holders it started are ended too.
        std::lock_guard guard(shared->lock);
        shared->control.drop_all();
    }
}

void add_commands(commands::Router& router) {
    router.add("stay_awake_read", read_command);
    router.add("stay_awake_choose", choose_command);
    router.add("stay_awake_floor", floor_command);
    router.add("stay_awake_lid_set_up", lid_step_command);
    router.add("stay_awake_lid_remove", lid_step_command);
}

}  // namespace pelko_desktop::stay_awake
