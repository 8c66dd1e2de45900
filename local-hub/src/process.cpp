// Starting child programs and running short ones to their end.

#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelko::local_hub {

namespace {

// Starts child programs by fork and execve in two ways: spawn hands back a running child with its
// pipe ends, while capture feeds a child its input, collects both outputs and waits for its end
// under one deadline. Both build the argument and environment arrays before the fork, because
// allocating memory in the child is not safe there. After spawn the caller owns the process id and
// the descriptors, and has to reap the child.
constexpr std::size_t capture_limit = 65536;

Failure system(std::string what) {
    return Failure{what + ": " + std::strerror(errno)};
}

// Sets the descriptor to -1 once closed, so closing twice does nothing and a negative value can
// serve as "not open" in the loops below.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

// Nothing adds these by itself: spawn and capture give execve just program.env, so a caller that
// wants them must put them there.
Environment clean_environment() {
    return {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}, {"TZ", "UTC"}};
}

Result<Spawned> spawn(const Program& program, const SpawnOptions& options) {
    std::vector<std::string> words{program.path};
    words.insert(words.end(), program.args.begin(), program.args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must be complete before this loop and
    // stay unchanged until execve.
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> pairs;
    for (const auto& [name, value] : program.env) {
        pairs.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& p : pairs) {
        envp.push_back(p.data());
    }
    envp.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, report[2] = {-1, -1};
    if (options.pipe_input && ::pipe2(in, O_CLOEXEC) != 0) {
        return std::unexpected(system("make a pipe"));
    }
    if (options.pipe_output && ::pipe2(out, O_CLOEXEC) != 0) {
        close_fd(in[0]);
        close_fd(in[1]);
        return std::unexpected(system("make a pipe"));
    }
    // Tells a failed execve from one that worked. Both ends close on exec, so success gives the
    // parent an end of file (0 bytes), while failure sends the child's errno. The child's earlier
    // exits with 127 send nothing, so they show up only when the caller reaps the child.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) {
            close_fd(*fd);
        }
        return std::unexpected(system("make a pipe"));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &report[0], &report[1]}) {
            close_fd(*fd);
        }
        return std::unexpected(system("start " + program.path));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        int stdin_fd = options.pipe_input ? in[0] : null;
        int stdout_fd = options.pipe_output ? out[1] : null;
        // The copies made by dup2 do not close on exec, unlike the pipe ends they come from.
        // Descriptors 1 and 2 share one target, which merges output and errors.
        if (::dup2(stdin_fd, 0) < 0 || ::dup2(stdout_fd, 1) < 0 || ::dup2(stdout_fd, 2) < 0) {
            _exit(127);
        }
        if (options.death_signal != 0) {
            ::prctl(PR_SET_PDEATHSIG, options.death_signal);
            // The launcher may have ended between fork and prctl, and then the death signal would
            // never come. A changed parent id reveals that.
            if (::getppid() != parent) {
                _exit(127);
            }
        }
        if (options.new_session) {
            ::setsid();
        }
        // A blocked signal mask and ignored signals survive execve, so both are reset here;
        // otherwise the program could miss a SIGTERM.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD}) {
            ::signal(s, SIG_DFL);
        }
        // From here a relative program path would be looked up from "/", and execve does not
        // search PATH.
        if (::chdir("/") != 0) {
            _exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        int cause = errno;
        [[maybe_unused]] auto n = ::write(report[1], &cause, sizeof cause);
        _exit(127);
    }
    close_fd(in[0]);
    close_fd(out[1]);
    // The parent's own write end must be closed before the read, or the end of file would never
    // arrive.
    close_fd(report[1]);
    int cause = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &cause, sizeof cause);
    } while (n < 0 && errno == EINTR);
    close_fd(report[0]);
    if (n == sizeof cause) {
        ::waitpid(pid, nullptr, 0);
        close_fd(in[1]);
        close_fd(out[0]);
        // system() reads errno, so the child's cause is put there last, after the calls that could
        // change it.
        errno = cause;
        return std::unexpected(system("start " + program.path));
    }
    return Spawned{pid, in[1], out[0]};
}

// Serves input and both outputs in one poll loop, since writing all the input first could deadlock
// with a child stuck on a full output pipe. A program that cannot be executed is no error here: it
// shows as exit code 127.
Result<Captured> capture(const Program& program, const std::string& input,
                         std::chrono::milliseconds limit) {
    // Standard output and standard error apart: a program's answer is its
    // output alone.
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
        return std::unexpected(system("make a pipe"));
    }
    std::vector<std::string> words{program.path};
    words.insert(words.end(), program.args.begin(), program.args.end());
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> pairs;
    for (const auto& [name, value] : program.env) {
        pairs.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& p : pairs) {
        envp.push_back(p.data());
    }
    envp.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        return std::unexpected(system("make a pipe"));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::unexpected(system("start " + program.path));
    }
    if (pid == 0) {
        if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) {
            _exit(127);
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            _exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (::chdir("/") != 0) {
            _exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Non-blocking, so a write takes what the pipe has room for and returns to the loop instead of
    // blocking past the deadline.
    int to = in[1];
    ::fcntl(to, F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    if (input.empty()) {
        close_fd(to);
    }
    Captured result;
    int fds[2] = {out[0], err[0]};
    std::string* sinks[2] = {&result.output, &result.errors};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    while (fds[0] >= 0 || fds[1] >= 0) {
        // Cut to whole milliseconds: with 0.7 ms left the count is 0 and the run counts as timed
        // out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd polled[3];
        int count = 0;
        // Maps a poll slot to its stream (0 output, 1 errors, 2 input), as closed streams get no
        // slot. With output closed, which holds {1, 2}.
        int which[3];
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0) {
                polled[count] = {fds[i], POLLIN, 0};
                which[count++] = i;
            }
        }
        if (to >= 0) {
            polled[count] = {to, POLLOUT, 0};
            which[count++] = 2;
        }
        const int ready = ::poll(polled, count, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int k = 0; k < count && ready > 0; ++k) {
            if (polled[k].revents == 0) {
                continue;
            }
            if (which[k] == 2) {
                const ssize_t n = ::write(to, input.data() + written, input.size() - written);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                }
                // A program that stops reading gets the end of its input.
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                    close_fd(to);
                }
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[which[k]], buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                    continue;
                }
                close_fd(fds[which[k]]);
                continue;
            }
            auto& sink = *sinks[which[k]];
            // Bytes past the limit are read but dropped, so the child does not block on a full
            // pipe: with 65000 bytes held, a read of 4096 adds 536.
            sink.append(buffer, std::min(static_cast<std::size_t>(n),
                                         capture_limit - std::min(capture_limit, sink.size())));
            // Writing through volatile keeps the compiler from leaving out the zeroing of a buffer
            // that is not read again.
            volatile char* p = buffer;
            for (ssize_t i = 0; i < n; ++i) {
                p[i] = 0;
            }
        }
    }
    close_fd(to);
    close_fd(fds[0]);
    close_fd(fds[1]);
    if (timed_out) {
        ::kill(pid, SIGKILL);
    }
    // A program that closed its outputs may still run: it has what is left
    // of its limit to end.
    int status = 0;
    // Checks every 10 ms without blocking, so that the deadline still applies to a child that has
    // closed its outputs.
    while (!timed_out) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        ::usleep(10000);
    }
    if (timed_out) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    result.exit.timed_out = timed_out;
    // After a signal or a timeout, code stays 0 with exited false, so exited has to be looked at
    // first.
    if (!timed_out && WIFEXITED(status)) {
        result.exit.exited = true;
        result.exit.code = WEXITSTATUS(status);
    }
    return result;
}

// Without a line feed the whole text is the line; "a\r\nb" gives "a".
std::string first_line(std::string_view text) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return std::string(line);
}

}  // namespace pelko::local_hub
