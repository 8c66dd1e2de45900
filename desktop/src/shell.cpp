// Start sequence, set-up step and exit sequence of the desktop application.

#include "shell.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "app.hpp"
#include "assets.hpp"
#include "builder_commands.hpp"
#include "command_line/command_line.hpp"
#include "command_line/dispatch.hpp"
#include "keystore.hpp"
#include "link/link.hpp"
#include "local_hub/local_hub.hpp"
#include "mcp_commands.hpp"
#include "paths.hpp"
#include "process_log.hpp"
#include "runners.hpp"
#include "stay_awake/stay_awake.hpp"
#include "updater/updater.hpp"
#include "web_view/web_view.hpp"

#ifdef PELKO_DESKTOP_TEST_BRIDGE
#include "test_bridge.hpp"
#endif

namespace pelko_desktop::shell {
namespace {

// Carries the application from its arguments to its exit status. The command-line modes are
// settled first, before a display is needed; then the shared states, the runtime and the command
// router are made, and the command groups are added before the window opens on that router. The
// start steps all receive the router's one context, GTK's loop holds the thread until the
// application ends, and the exit steps then stop the background work, with the relaunch last.
// States is declared ahead of the runtime and the router, which are given its address, so it is
// destroyed after them.
constexpr std::size_t context_stack = 8 * 1024 * 1024;
constexpr auto installation_grace = std::chrono::seconds(2);
constexpr auto installation_poll = std::chrono::milliseconds(10);

// Runs detached, so nobody receives its outcome: a failed result and an exception are both turned
// into an error value and logged here. Without the catch, an exception would be dropped by the
// detached completion.
boost::asio::awaitable<void> forget_retired_updater_key() {
    std::optional<keystore::Error> error;
    try {
        auto job = [] { return keystore::forget_updater_key(); };
        auto result = co_await runtime::blocking(std::move(job));
        if (!result) {
            error = result.error();
        }
    } catch (...) {
        error = keystore::Error::Failed;
    }
    if (error) {
        process_log::warn("pelko_desktop::keystore",
                          fmt::format("the retired updater key entries were not deleted: {}",
                                      keystore::code(*error)));
    }
}

// The compiled context: the start page must be there and decode.
void* check_context(void* ok) {
    *static_cast<bool*>(ok) = assets::exact("/index.html").has_value();
    return nullptr;
}

constexpr const char* usage =
    "usage: pelko-desktop\n"
    "       pelko-desktop --pelko-cli [ARGS...]\n"
    "\n"
    "Opens the Pelko window on the display in DISPLAY or WAYLAND_DISPLAY, showing\n"
    "the operator front end; hub tokens are kept in the Secret Service.\n"
    "--pelko-cli runs the pelko command-line program carried beside the app with\n"
    "ARGS in place of the window.\n"
    "The app's log is pelko/logs/Pelko.log in $XDG_DATA_HOME (else ~/.local/share).\n";

}  // namespace

void stop_installation(std::atomic<bool>& busy, std::atomic<bool>& stop) {
    // The flag is raised before the wait so that the running work can see it and finish early. The
    // wait gives up after the grace time, so busy may still be set on return.
    stop.store(true);
    const auto until = std::chrono::steady_clock::now() + installation_grace;
    while (busy.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(installation_poll);
    }
}

int run(int argc, char** argv, Steps steps) {
    // Comes first because it must see the arguments as given, before gtk_parse_args takes out
    // those it recognises.
    command_line::dispatch::run_if_asked(argc, argv);
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(usage, stdout);
        return 0;
    }
    // A restart starts the app again with these, before GTK takes its own.
    const std::vector<std::string> arguments(argv, argv + argc);
    // GTK's own options (--display, --class, ...) are its to take, without
    // a display yet; any other word is none of the app's.
    if (gtk_parse_args(&argc, &argv) && argc > 1) {
        std::fprintf(stderr, "pelko-desktop: unknown argument %s\n%s", argv[1], usage);
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "pelko-desktop: no display to open the window on\n");
        return 1;
    }
    if (auto folder = process_log::folder()) {
        process_log::open(*folder);
    }

    States states;
    runtime::Runtime rt(runtime::RuntimeOptions{.workers = 2});
    commands::Router router(commands::Context{&rt, &states, {}});
    commands::add_shell_commands(router);
    command_line::add_commands(router);
    mcp_commands::add_commands(router);
    local_hub::add_commands(router);
    stay_awake::add_commands(router);
    link::add_commands(router);
    web_view::add_commands(router);
    builder_commands::add_commands(router);
    agent::add_commands(router);
#ifndef PELKO_DESKTOP_TEST_BRIDGE
    updater::add_commands(router);
#else
    // The test program plays a release of the version, key and host it is given.
    test_bridge::take_version();
    updater::add_commands(router, test_bridge::updater_settings());
    // The test program may run the hub's programs from the build folders.
    if (const char* programs = std::getenv("PELKO_DESKTOP_DEV_PROGRAMS")) {
        if (const char* tree = std::getenv("PELKO_DESKTOP_DEV_TREE")) {
            local_hub::set_dev_folders({programs, tree});
        }
    }
#endif

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack);
    pthread_t thread;
    bool context_ok = false;
    // pthread_create returns the error number rather than setting errno, so rc itself goes to
    // strerror.
    if (int rc = pthread_create(&thread, &attributes, check_context, &context_ok); rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        return 101;
    }
    // The join must come before context_ok is read: it makes the thread's write visible, and no
    // other lock guards the flag.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    if (!context_ok) {
        std::fprintf(stderr,
                     "pelko-desktop: the generated application context failed during creation\n");
        return 101;
    }

    const auto window = app::open_main(router);
    web_view::attach(window.window, window.overlay, paths::data().value_or("/nonexistent"),
                     router.context().emit);
#ifdef PELKO_DESKTOP_TEST_BRIDGE
    test_bridge::start(router, window);
#else
    (void)window;
#endif

    // The set-up step: the retired key entries first, not awaited.
    boost::asio::co_spawn(rt.executor(), forget_retired_updater_key(), boost::asio::detached);
    stay_awake::start(router.context());
    link::start_at_launch(*states.device_link);
    local_hub::update_at_start(router.context());
    for (auto& step : steps.setup) {
        step(router.context());
    }

    // Blocks until the GTK loop is told to quit; everything below is the exit sequence.
    gtk_main();

    web_view::end_at_exit();

    builder_commands::cancel_at_exit(router.context());
    // Can hold the exit for about two seconds while an installation is still busy.
    stop_installation(*states.installing_busy, *states.installing_stop);
    link::stop(*states.device_link);
    stay_awake::stop(router.context());
    for (auto& step : steps.exit) {
        step(router.context());
    }
    // Kept last so that the new process starts after this one has stopped its link and let go of
    // its stay-awake holds. It gets the arguments copied before GTK changed them.
    updater::relaunch_if_asked(states, arguments);
    return 0;
}

}  // namespace pelko_desktop::shell
