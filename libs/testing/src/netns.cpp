#include "testing/netns.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace pelko::testing {

namespace {

[[noreturn]] void fail(const std::string& message) {
    ADD_FAILURE() << message;
    throw std::runtime_error(message);
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out += "'";
    return out;
}

}  // namespace

Aftercare::Aftercare(const std::string& command) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        fail("pipe failed");
    }
    // Everything is made ready before the fork: the child of a threaded
    // process runs only what is safe there up to the exec. A line on the
    // pipe is the destructor's word that nothing is left to do; its end
    // without one, that this process went without it.
    const std::string script = "if read -r _; then exit 0; fi; " + command + "; exit 0";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        fail("fork failed");
    }
    if (pid == 0) {
        // A session of its own, and no longer a descendant of this process
        // once the middle one ends: a kill of the test's process group, or
        // of its whole tree (ctest's at its time limit), spares the watcher.
        ::setsid();
        if (::fork() != 0) {
            ::_exit(0);
        }
        ::dup2(ends[0], 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close_range(3, ~0U, 0);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
    // The read end is the watcher's alone: it sees end of file once this
    // process has gone.
    ::close(ends[0]);
    watched_ = ends[1];
}

Aftercare::~Aftercare() {
    // A watcher that is gone already leaves no reader: the SIGPIPE of that
    // write is this thread's to take, not the process's to die of.
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const char done[] = "done\n";
    if (::write(watched_, done, sizeof done - 1) < 0) {
        const timespec now{0, 0};
        ::sigtimedwait(&pipe_signal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(watched_);
}

bool running_as_root() {
    return ::geteuid() == 0;
}

CommandResult run_command(const std::string& command) {
    CommandResult result;
    const std::string full = "{ " + command + "\n} 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (p == nullptr) {
        return result;
    }
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
        result.output.append(buf.data(), n);
    }
    const int status = ::pclose(p);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

// Held while a free slot is chosen and taken.
class SlotLock {
  public:
    SlotLock() : fd_(::open("/tmp/pelko-netns.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_EX);
        }
    }
    ~SlotLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;

  private:
    int fd_;
};

// Ends what runs in each namespace and removes it, then the links.
std::string removal(const std::string& name, const std::string& link) {
    return fmt::format(
        "ip netns pids {0} 2>/dev/null | xargs -r kill -9; ip netns del {0} 2>/dev/null; ip link "
        "del {1} 2>/dev/null",
        name, link);
}

int free_slot() {
    const auto used = run_command("ip -o -4 addr show").output;
    for (int n = 0; n <= 62; ++n) {
        if (used.find(fmt::format(" 198.51.100.{}/", 4 * n + 1)) == std::string::npos) {
            return n;
        }
    }
    fail("no free test host address is left in 198.51.100.0/24");
}

}  // namespace

NetnsHost::NetnsHost() {
    SlotLock lock;
    create(free_slot());
}

NetnsHost::NetnsHost(int n) {
    create(n);
}

void NetnsHost::create(int n) {
    if (n < 0 || n > 62) {
        fail(fmt::format("network namespace host number {} is outside 0..62", n));
    }
    const auto pid = ::getpid();
    name_ = fmt::format("pelko-{}-{}", pid, n);
    link_ = fmt::format("pk{}h{}", pid, n);
    const std::string inner = fmt::format("pk{}i{}", pid, n);
    peer_ = fmt::format("198.51.100.{}", 4 * n + 1);
    address_ = fmt::format("198.51.100.{}", 4 * n + 2);
    const std::string steps[] = {
        fmt::format("ip netns add {}", name_),
        fmt::format("ip link add {} type veth peer name {}", link_, inner),
        fmt::format("ip link set {} netns {}", inner, name_),
        fmt::format("ip addr add {}/30 dev {}", peer_, link_),
        fmt::format("ip link set {} up", link_),
        fmt::format("ip -n {} addr add {}/30 dev {}", name_, address_, inner),
        fmt::format("ip -n {} link set {} up", name_, inner),
        fmt::format("ip -n {} link set lo up", name_),
    };
    aftercare_.emplace(removal(name_, link_));
    for (const auto& step : steps) {
        auto r = run_command(step);
        if (r.status != 0) {
            const std::string message =
                fmt::format("making test host {} failed at `{}`: {}", name_, step, r.output);
            remove();
            fail(message);
        }
    }
}

void NetnsHost::remove() {
    for (pid_t pid : children_) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    children_.clear();
    // Deleting the namespace removes the veth pair with it; the link is
    // deleted as well in case the namespace went first.
    run_command(fmt::format("ip netns del {} 2>/dev/null", name_));
    run_command(fmt::format("ip link del {} 2>/dev/null", link_));
    // Done in order: nothing is left for after a crash.
    aftercare_.reset();
}

NetnsHost::~NetnsHost() {
    remove();
}

CommandResult NetnsHost::run(const std::string& command) const {
    return run_command(fmt::format("ip netns exec {} sh -c {}", name_, quoted(command)));
}

pid_t NetnsHost::spawn(const std::string& command) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork failed");
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::execlp("ip", "ip", "netns", "exec", name_.c_str(), "sh", "-c", command.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    children_.push_back(pid);
    return pid;
}

void NetnsHost::stop(pid_t pid) {
    std::erase(children_, pid);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace pelko::testing
