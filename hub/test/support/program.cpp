/*
 * Starts a child process with its output on two pipes and collects both from a single thread.
 * pump() is the only reader: it fills the buffers and splits standard output into lines, while
 * wait_for_line() and wait() decide how long to call it. A set status_ means the child has been
 * reaped, after which its pid must not be waited for or killed again.
 */
#include "support/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "testing/egress.hpp"

namespace hub::test_support {

namespace {

// The pointers borrow from texts, which must outlive the result and stay unchanged. The closing
// null is the end mark posix_spawn needs.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

// A hub the test starts probes, delivers to and opens sessions with the
// test hosts only, unless the test names a deny list of its own.
std::vector<std::string> environment_of(const std::string& path,
                                        const std::vector<std::string>& env) {
    constexpr std::string_view deny = "PELKO_PROBE_DENY=";
    std::vector<std::string> out = env;
    // Judged by the last part of the path started here, so a hub that a shell starts in turn gets
    // nothing added.
    if (std::filesystem::path(path).filename() != "pelko-hub") {
        return out;
    }
    for (const auto& e : env) {
        if (e.starts_with(deny)) {
            return out;
        }
    }
    out.push_back(std::string(deny) + std::string(pelko::testing::probe_deny()));
    return out;
}

// Follows the shell's convention: exit 3 gives 3, and death by SIGKILL (9) gives 137.
int status_of(int raw) {
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    if (WIFSIGNALED(raw)) {
        return 128 + WTERMSIG(raw);
    }
    return -1;
}

}  // namespace

Running::Running(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipe ends out of other children, where a stray write end would hold
    // back end of file. The dup2 actions below make descriptors 1 and 2 without that flag, so this
    // child keeps just those.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child starts with default signal handling whatever the test
    // runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argv_texts{path};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = environment_of(path, env);
    auto argv = c_strings(argv_texts);
    auto envp = c_strings(env_texts);
    // posix_spawn returns the error number instead of setting errno, hence rc in the exception
    // below.
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) {
        ::close(out_fd_);
        ::close(err_fd_);
        throw std::system_error(rc, std::generic_category(), "posix_spawn " + path);
    }
}

Running::~Running() {
    // Without a status the child is still unreaped, so pid_ cannot have passed to another process.
    // The waitpid after the kill leaves no zombie.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
    }
    if (out_fd_ >= 0) {
        ::close(out_fd_);
    }
    if (err_fd_ >= 0) {
        ::close(err_fd_);
    }
}

// Reads both pipes together, since a child blocked on a full pipe nobody reads would never go on.
// Returns at the deadline, when both streams have closed, or, unless to_end is set, once a line
// not yet offered to a matcher is there.
void Running::pump(std::chrono::steady_clock::time_point until, bool to_end) {
    while (!(out_closed_ && err_closed_)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        // poll ignores a negative descriptor, so a closed stream no longer wakes it.
        pollfd fds[2] = {{out_closed_ ? -1 : out_fd_, POLLIN, 0},
                         {err_closed_ ? -1 : err_fd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return;
        }
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: a hang-up may come alone, and the read that
            // then returns 0 marks the stream closed.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const auto n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                (i == 0 ? out_closed_ : err_closed_) = true;
                continue;
            }
            if (i == 1) {
                err_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            out_.append(buffer, static_cast<std::size_t>(n));
            partial_.append(buffer, static_cast<std::size_t>(n));
            std::size_t nl;
            // One read may hold several lines or part of one. With "a\nb\nc", a and b become lines
            // and c waits in partial_ for its newline.
            while ((nl = partial_.find('\n')) != std::string::npos) {
                lines_.push_back(partial_.substr(0, nl));
                partial_.erase(0, nl + 1);
            }
        }
        if (!to_end && matched_ < lines_.size()) {
            return;
        }
    }
}

std::optional<std::string> Running::wait_for_line(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        for (; matched_ < lines_.size(); ++matched_) {
            if (match(lines_[matched_])) {
                // The increment uses up the returned line, so the next call starts after it. Lines
                // that were passed over are not offered again either.
                return lines_[matched_++];
            }
        }
        // Checked after the lines are offered, so one that arrived just before the deadline still
        // counts. Final text without a newline is never offered.
        if ((out_closed_ && err_closed_) || std::chrono::steady_clock::now() >= until) {
            return std::nullopt;
        }
        pump(until, false);
    }
}

void Running::signal(int number) const {
    ::kill(pid_, number);
}

Finished Running::wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Both streams are drained before the child is reaped, as it may be unable to exit until its
    // output is read.
    pump(until, true);
    Finished f;
    int raw = 0;
    while (!status_) {
        // Asked before the deadline is looked at: a child that has exited while a descendant still
        // holds a pipe open reports its own status, not a timeout.
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = status_of(raw);
            break;
        }
        if (std::chrono::steady_clock::now() >= until) {
            f.timed_out = true;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &raw, 0);
            status_ = status_of(raw);
            break;
        }
        // The streams are closed but the process has not been reaped yet.
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    f.status = *status_;
    f.out = out_;
    f.err = err_;
    return f;
}

Finished run_program(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, std::chrono::milliseconds limit) {
    Running running(path, args, env);
    return running.wait(limit);
}

}  // namespace hub::test_support
