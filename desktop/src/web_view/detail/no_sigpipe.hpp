#pragma once

// A peer that closes while a TLS write is under way must not end the
// desktop: SIGPIPE is held for this thread while the guard lives, and any
// raised meanwhile is taken out of the pending set.

#include <pthread.h>
#include <signal.h>

namespace pelko_desktop::web_view::detail {

class NoSigpipe {
  public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

  private:
    sigset_t pipe_, old_;
};

}  // namespace pelko_desktop::web_view::detail
