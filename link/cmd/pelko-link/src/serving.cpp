// The stops of the long-running forms.

#include "serving.hpp"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <csignal>
#include <thread>

namespace pelko::link::program {

namespace {

// Set by a signal caught while no SignalStop listens.
volatile std::sig_atomic_t caught = 0;

void catch_signal(int) {
    caught = 1;
}

}  // namespace

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = catch_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

SignalStop::SignalStop(asio::any_io_executor executor, std::shared_ptr<control::Stop> stop) {
    signals_.emplace(executor, SIGINT, SIGTERM);
    // The set stays armed after the first signal: the ones after it are
    // taken and ignored instead of ending the process.
    signals_->async_wait([stop](const boost::system::error_code& ec, int) {
        if (!ec) {
            stop->request();
        }
    });
    // Looked at once the set listens, so that no signal falls between.
    if (caught != 0) {
        caught = 0;
        stop->request();
    }
}

SignalStop::~SignalStop() {
    boost::system::error_code ignored;
    signals_->cancel(ignored);
    // The set gives the signals back to their default, which ends the
    // process; what is left of the stop must not be cut short.
    signals_.reset();
    catch_stop_signals();
}

StopWithInput::StopWithInput(int fd, asio::any_io_executor executor,
                             std::shared_ptr<control::Stop> stop)
    : shared_(std::make_shared<Shared>()) {
    shared_->fire = [executor, stop] { asio::post(executor, [stop] { stop->request(); }); };
    std::thread([fd, shared = shared_] {
        char discard[4096];
        for (;;) {
            ssize_t n = ::read(fd, discard, sizeof discard);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
        }
        std::lock_guard lock(shared->mu);
        if (shared->fire) {
            shared->fire();
        }
    }).detach();
}

StopWithInput::~StopWithInput() {
    std::lock_guard lock(shared_->mu);
    shared_->fire = nullptr;
}

}  // namespace pelko::link::program
