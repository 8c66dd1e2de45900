// The updater's commands and the relaunch.

#include "updater/updater.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app.hpp"
#include "builder/carried.hpp"
#include "process_log.hpp"
#include "updater/install.hpp"

namespace pelko_desktop::updater {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using commands::Call;
using commands::Context;
using commands::Outcome;

namespace {

// Serves the front end's check, install and restart commands to the main view alone, and replaces
// the process after the app has ended. A check stores the release it found in Shared, and an
// install takes only that stored release, so a check has to come first. Shared's lock covers
// checked, installing and installed, and is not held across a download. A restart only sets a flag
// and quits the GTK loop; relaunch_if_asked reads the flag after the exit steps.
constexpr std::string_view main_label = "main";
constexpr std::string_view log_target = "pelko_desktop::updater";

// The AppImage this process runs from: the file its runtime names.
std::optional<fs::path> running_appimage() {
    const char* named = std::getenv("APPIMAGE");
    if (named == nullptr || *named != '/') {
        return std::nullopt;
    }
    // lstat does not follow links, so a path that is itself a symbolic link fails the regular-file
    // test and counts as no AppImage.
    struct stat st {};
    if (::lstat(named, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return fs::path(named);
}

// What a restart starts: the AppImage (by now the new one), or this program
// when it does not run from one.
std::optional<fs::path> relaunch_target() {
    if (auto appimage = running_appimage()) {
        return appimage;
    }
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return self;
}

Version running_version() {
    return parse_version(commands::version()).value_or(Version{});
}

Outcome refused(std::string_view step, Error e) {
    process_log::warn(log_target, fmt::format("{}: {}", step, code(e)));
    return Outcome::shell(std::string(message(e)));
}

asio::awaitable<std::expected<std::optional<Release>, Error>> look(Settings settings) {
    // A copy that does not run from its AppImage never updates, whatever
    // else the build names: that is what the front end is told.
    if (!running_appimage()) {
        co_return std::unexpected(Error::NotAppImage);
    }
    auto address = feed_address(settings.release_host);
    if (!address) {
        co_return std::unexpected(address.error());
    }
    auto fetching = fetch_feed(std::move(*address));
    auto feed = co_await std::move(fetching);
    if (!feed) {
        co_return std::unexpected(feed.error());
    }
    co_return offered(*feed, running_version());
}

asio::awaitable<Outcome> check(Context& context, Call call) {
    if (call.view != main_label) {
        co_return Outcome::shell(commands::not_allowed(call.name));
    }
    // This copy of the shared pointer keeps the state alive while the coroutine is suspended.
    auto shared = context.states->updater;
    auto looking = look(shared->settings);
    auto found = co_await std::move(looking);
    if (!found) {
        // exchange returns the old value: the first refusal reads false and goes on to refused,
        // which logs it; a second reads true and answers with the same message but no log line.
        if (found.error() == Error::NotAppImage && shared->said_not_appimage.exchange(true)) {
            co_return Outcome::shell(std::string(message(found.error())));
        }
        co_return refused("the update check failed", found.error());
    }
    std::lock_guard guard(shared->lock);
    // An empty result is stored too, so a release found by an earlier check can no longer be
    // installed once a later check finds nothing.
    shared->checked = *found;
    if (!*found) {
        co_return Outcome::of(nullptr);
    }
    json::Object o;
    o.insert("version", (*found)->version);
    o.insert("currentVersion", std::string(commands::version()));
    co_return Outcome::of(json::Value(std::move(o)));
}

asio::awaitable<Outcome> download_and_install(Context& context, Call call) {
    if (call.view != main_label) {
        co_return Outcome::shell(commands::not_allowed(call.name));
    }
    std::string version;
    if (auto bad = commands::string_arg(call, "version", version)) {
        co_return std::move(*bad);
    }
    auto shared = context.states->updater;
    std::optional<Release> release;
    {
        // The tests and the claim share one hold of the lock, so of two calls at once just one
        // sets installing and the other gets Busy.
        std::lock_guard guard(shared->lock);
        if (shared->installing || shared->installed) {
            co_return refused("the update was not installed",
                              shared->installing ? Error::Busy : Error::Installed);
        }
        // After a check that found 1.3.0, a request for 1.2.0 leaves release empty and ends as
        // NotChecked. The copy keeps this install on its own release if another check replaces
        // checked meanwhile.
        if (shared->checked && shared->checked->version == version) {
            release = shared->checked;
            shared->installing = true;
        }
    }
    if (!release) {
        co_return refused("the update was not installed", Error::NotChecked);
    }
    auto appimage = running_appimage();
    // Starting from NotAppImage lets a missing AppImage pass through the block below that clears
    // installing; returning early here would leave later calls Busy.
    std::expected<void, Error> done = std::unexpected(Error::NotAppImage);
    if (appimage) {
        auto progress = [](std::uint64_t received, std::uint64_t length) {
            process_log::info(log_target, fmt::format("downloading the update: {} of {} bytes",
                                                      received, length));
        };
        auto installing = install(*release, shared->settings.public_key, *appimage, progress);
        done = co_await std::move(installing);
    }
    {
        std::lock_guard guard(shared->lock);
        shared->installing = false;
        // A failed install leaves both flags false, so it may be tried again; after a success,
        // further installs in this run are refused as Installed.
        shared->installed = done.has_value();
    }
    if (!done) {
        co_return refused("the update was not installed", done.error());
    }
    process_log::info(log_target, fmt::format("Pelko {} is installed", release->version));
    co_return Outcome::of(nullptr);
}

Outcome restart(Context& context, const Call& call) {
    if (call.view != main_label) {
        return Outcome::shell(commands::not_allowed(call.name));
    }
    const auto target = relaunch_target();
    if (!target || ::access(target->c_str(), X_OK) != 0) {
        process_log::warn(log_target, "the app was not restarted: not-executable");
        return Outcome::shell("the app's program cannot be started again");
    }
    // Set before the quit is posted, so that the flag is in place when the loop has ended and
    // relaunch_if_asked looks.
    context.states->updater->restart = true;
    // The exit steps run once the loop ends, then the relaunch.
    app::on_gtk_thread([] { gtk_main_quit(); });
    return Outcome::of(nullptr);
}

}  // namespace

Settings compiled() {
    // The same the release builder builds with.
    auto built = builder::tools::compiled_settings();
    return {std::move(built.updater_public_key), std::move(built.release_host)};
}

void add_commands(commands::Router& router, Settings settings) {
    auto shared = std::make_shared<Shared>();
    shared->settings = std::move(settings);
    // The command handlers dereference this pointer without a test, so it is set before they are
    // registered.
    router.context().states->updater = std::move(shared);
    router.add("plugin:updater|check", check);
    router.add("plugin:updater|download_and_install", download_and_install);
    router.add_inline("plugin:process|restart", restart);
}

void relaunch_if_asked(const States& states, const std::vector<std::string>& arguments) {
    if (!states.updater || !states.updater->restart) {
        return;
    }
    const auto target = relaunch_target();
    if (!target) {
        std::fprintf(stderr, "pelko-desktop: the app could not start again\n");
        return;
    }
    std::vector<std::string> words = arguments;
    // The first word is the program's name and is overwritten with the target's path, so an empty
    // list needs one entry to write to.
    if (words.empty()) {
        words.emplace_back();
    }
    words.front() = target->string();
    // These pointers reach into the strings of words, which must not change from here until execv.
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    // Nothing this run opened goes on to the next one.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(target->c_str(), argv.data());
    std::fprintf(stderr, "pelko-desktop: the app could not start again: %s\n",
                 std::strerror(errno));
}

}  // namespace pelko_desktop::updater
