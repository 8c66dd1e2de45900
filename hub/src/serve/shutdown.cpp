#include "serve/shutdown.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fleet/events/process_log.hpp"
#include "fleet/events/process_log/line_writer.hpp"
#include "fleet/sessions/end.hpp"
#include "runtime/task.hpp"

namespace hub::serve::shutdown {

namespace {

namespace process_log = fleet::events::process_log;

constexpr process_log::Logger logger{"pelko_hub"};

asio::awaitable<void> second_signal(StopSignals w) {
    co_await stop_signal(w);
    logger.warn("second stop signal; exiting now");
    process_log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

// The live-session registry's part of the stop: it closes to new tickets,
// pending tickets end with "hub_shutdown" and open tunnels get their wait.
asio::awaitable<void> end_pending_sessions(const Shutdown& shutdown) {
    const auto now = shutdown.now();
    auto ended = co_await fleet::sessions::end::shut_down(shutdown.pool, shutdown.live, now);
    if (!ended) {
        const std::string error = fleet::sessions::display(ended.error());
        logger.error("sessions did not all end at shutdown", {{"error", error}});
    }
}

}  // namespace

StopSignals watch_stop_signals(const asio::any_io_executor& ex) {
    StopSignals w{std::make_shared<asio::signal_set>(ex)};
    boost::system::error_code ec;
    w.set->add(SIGINT, ec);
    if (ec) {
        logger.warn("cannot watch Ctrl-C", {{"error", ec.message()}});
    } else {
        w.any = true;
    }
    ec.clear();
    w.set->add(SIGTERM, ec);
    if (ec) {
        logger.warn("cannot watch SIGTERM", {{"error", ec.message()}});
    } else {
        w.any = true;
    }
    return w;
}

asio::awaitable<void> stop_signal(StopSignals w) {
    if (!w.any) {
        // Nothing can stop the hub but being killed; serve until then.
        asio::steady_timer forever(co_await asio::this_coro::executor,
                                   std::chrono::steady_clock::time_point::max());
        co_await forever.async_wait(asio::use_awaitable);
        co_return;
    }
    co_await w.set->async_wait(asio::use_awaitable);
}

asio::awaitable<void> first_stop_signal(StopSignals watchers) {
    auto ex = co_await asio::this_coro::executor;
    co_await stop_signal(watchers);
    // The same watchers wait for the second signal. They keep a signal that
    // comes before that wait begins; a second set made now would miss one
    // that the runtime's other threads hand out in between, and the hub
    // would drain on as if it had never come.
    runtime::spawn(ex, second_signal(watchers));
    logger.info("hub stopping");
}

asio::awaitable<void> stop_sequence(Shutdown shutdown, StopSignals watchers) {
    co_await first_stop_signal(std::move(watchers));
    co_await end_pending_sessions(shutdown);
}

}  // namespace hub::serve::shutdown
