#pragma once

// What the long-running forms share around their serving: the stop on
// SIGINT or SIGTERM, and the stop at the end of standard input for a parent
// that wants the agent to end with it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "control/control.hpp"

namespace pelko::link::program {

namespace asio = boost::asio;

// Catches SIGINT and SIGTERM from the first thing a long-running form
// does, before its stop exists: a signal then is kept for the form's
// SignalStop instead of ending the process unasked.
void catch_stop_signals();

// Requests the stop at the first SIGINT or SIGTERM, or at once for one
// caught before it was made; later signals change nothing, also once it is
// gone.
class SignalStop {
  public:
    SignalStop(asio::any_io_executor executor, std::shared_ptr<control::Stop> stop);
    ~SignalStop();

  private:
    std::optional<asio::signal_set> signals_;
};

// Reads the descriptor to its end on a thread of its own, discarding what
// it reads, then requests the stop on the executor. A read error counts as
// the end.
class StopWithInput {
  public:
    StopWithInput(int fd, asio::any_io_executor executor, std::shared_ptr<control::Stop> stop);
    // Whatever the reader does afterwards touches nothing of the form.
    ~StopWithInput();

  private:
    struct Shared {
        std::mutex mu;
        // Posts the stop; dropped when the form ends, so that the reader
        // holds nothing of the form's executor afterwards.
        std::function<void()> fire;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace pelko::link::program
