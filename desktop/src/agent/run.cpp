// Running the agent: started as the leader of a process group of its own so
// that killing it at its limit, or when the application exits, takes every
// process it started along.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "agent/agent.hpp"
#include "spawn_attributes.hpp"

namespace pelko_desktop::agent::run {
namespace {

constexpr auto poll_step = std::chrono::milliseconds(20);
constexpr auto busy_pause = std::chrono::milliseconds(50);
constexpr int start_attempts = 6;

struct Started {
    pid_t pid = -1;
    int input = -1;  // the write end of the agent's standard input, or -1
};

void close_input(Started& s) {
    if (s.input >= 0) {
        ::close(s.input);
        s.input = -1;
    }
}

// Kills the agent's group and the agent, and collects it.
void reap(Started& s) {
    ::kill(-s.pid, SIGKILL);
    ::kill(s.pid, SIGKILL);
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_input(s);
}

// One start; the errno of a failed one.
std::expected<Started, int> start(const Request& r, const std::vector<char*>& argv,
                                  const std::vector<char*>& envp) {
    int pipe_ends[2] = {-1, -1};
    if (r.input && ::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return std::unexpected(errno);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (r.input) {
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    const SpawnAttributes attributes(SpawnAttributes::Group::Own);
    Started s;
    const int rc = ::posix_spawn(&s.pid, r.program.c_str(), &actions, attributes.get(), argv.data(),
                                 envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (r.input) {
        ::close(pipe_ends[0]);
    }
    if (rc != 0) {
        if (r.input) {
            ::close(pipe_ends[1]);
        }
        return std::unexpected(rc);
    }
    s.input = r.input ? pipe_ends[1] : -1;
    return s;
}

// All of the input, SIGPIPE held off: an agent that closed its input early
// is no failure.
bool write_input(Started& s, std::string_view input) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool ok = true;
    for (std::size_t written = 0; written < input.size();) {
        const ssize_t n = ::write(s.input, input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = errno == EPIPE;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

}  // namespace

Outcome run(const Request& r) {
    if (r.stop != nullptr && r.stop->load()) {
        return Outcome::Stopped;
    }
    std::vector<char*> argv;
    const std::string program = r.program.string();
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : r.arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> pairs;
    for (const auto& [name, value] : r.environment) {
        pairs.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& p : pairs) {
        envp.push_back(p.data());
    }
    envp.push_back(nullptr);

    // A copy just placed may still be open for writing in a process that
    // forked meanwhile: "text file busy" passes in a moment.
    std::expected<Started, int> started = std::unexpected(0);
    for (int attempt = 0; attempt < start_attempts; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(busy_pause);
        }
        started = start(r, argv, envp);
        if (started || started.error() != ETXTBSY) {
            break;
        }
    }
    if (!started) {
        return Outcome::NotStarted;
    }
    Started s = *started;
    if (r.input) {
        if (s.input < 0 || !write_input(s, *r.input)) {
            reap(s);
            return Outcome::InputNotWritten;
        }
        close_input(s);
    }
    const auto deadline = std::chrono::steady_clock::now() + r.limit;
    while (true) {
        int status = 0;
        const pid_t got = ::waitpid(s.pid, &status, WNOHANG);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            reap(s);
            return Outcome::WaitingFailed;
        }
        if (got == s.pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::Succeeded
                                                                 : Outcome::ExitedUnsuccessfully;
        }
        if (r.stop != nullptr && r.stop->load()) {
            reap(s);
            return Outcome::Stopped;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            reap(s);
            return Outcome::TimedOut;
        }
        std::this_thread::sleep_for(poll_step);
    }
}

}  // namespace pelko_desktop::agent::run
