#pragma once

// Every worker of a blocking pool held in an open that does not return, as
// a file on a mount that hangs holds it: each opens a FIFO to read, which
// waits for a writer. Released (a writer opens it) when this goes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "runtime/blocking.hpp"

namespace hub::test_support {

class StalledWorkers {
  public:
    explicit StalledWorkers(runtime::BlockingPool& pool)
        : fifo_(std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                "/pelko-stall-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter_.fetch_add(1))),
          threads_(pool.threads()) {
        ::unlink(fifo_.c_str());
        ::mkfifo(fifo_.c_str(), 0600);
        for (std::size_t i = 0; i < threads_; ++i) {
            boost::asio::post(pool.executor(), [state = state_, fifo = fifo_] {
                state->entered.fetch_add(1);
                const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    ::close(fd);
                }
                state->left.fetch_add(1);
            });
        }
    }
    StalledWorkers(const StalledWorkers&) = delete;
    StalledWorkers& operator=(const StalledWorkers&) = delete;

    // Whether every worker has come to its open (within `limit`).
    bool all_held(std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (state_->entered.load() < threads_) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

    ~StalledWorkers() {
        // Held open until every reader has come through, so none that
        // reached its open late waits again.
        const int writer = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        while (state_->left.load() < state_->entered.load() || state_->left.load() < threads_) {
            std::this_thread::yield();
        }
        if (writer >= 0) {
            ::close(writer);
        }
        ::unlink(fifo_.c_str());
    }

  private:
    struct State {
        std::atomic<std::size_t> entered{0};
        std::atomic<std::size_t> left{0};
    };
    static inline std::atomic<int> counter_{0};
    std::string fifo_;
    std::size_t threads_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace hub::test_support
