// Supervision of the device link: the agent's device form started from the
// device folder, restarted 10 seconds after it ends, its error stream read
// for the ready and port lines, stopped by closing its input and killed 3
// seconds later when it does not end.

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "link/link.hpp"
#include "paths.hpp"
#include "process_log.hpp"
#include "runners.hpp"
#include "spawn_attributes.hpp"

namespace pelko_desktop::link {
namespace {

constexpr std::string_view target = "pelko_desktop::link";
constexpr auto poll_every = std::chrono::milliseconds(50);
constexpr auto stop_grace = std::chrono::seconds(3);
constexpr auto restart_delay = std::chrono::seconds(10);
constexpr std::size_t read_buffer = 8192;
constexpr std::size_t line_most = 4096;

std::mutex agent_lock;
std::optional<fs::path> agent_for_tests;

// Whether a listener can be bound on 127.0.0.1 at the port, asked as the
// agent binds it: the connections of an agent that just ended, which still
// linger there, do not keep the next one from starting.
bool port_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        ::close(fd);
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::listen(fd, 1) == 0;
    ::close(fd);
    return bound;
}

struct Agent {
    pid_t pid = -1;
    int in = -1;   // the agent's standard input, ours to close
    int err = -1;  // its standard error, handed to the reader
};

std::optional<Agent> spawn_agent(const Launch& launch) {
    int in[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    const std::string program = launch.program.string();
    std::vector<std::string> arguments = {
        program,           "device",
        "-state",          launch.folder.string(),
        "-listen",         fmt::format("127.0.0.1:{}", launch.port),
        "-stop-with-stdin"};
    std::vector<char*> argv;
    for (auto& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> pairs;
    for (const auto& [name, value] : launch.environment) {
        pairs.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& p : pairs) {
        envp.push_back(p.data());
    }
    envp.push_back(nullptr);
    const SpawnAttributes attributes(SpawnAttributes::Group::Ours);
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &actions, attributes.get(), argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(err[0]);
        return std::nullopt;
    }
    return Agent{pid, in[1], err[0]};
}

// Lines of at most 4096 bytes from the agent's error stream.
void read_lines(int fd, std::shared_ptr<LinkStatusCell> cell) {
    std::string buffer;
    buffer.reserve(read_buffer);
    char chunk[read_buffer];
    auto take = [&](std::string_view line) {
        if (auto seen = device_line(line)) {
            if (const auto* ready = std::get_if<ReadyLine>(&*seen)) {
                record(*cell, Event::Ready, ready->port);
            } else {
                record(*cell, Event::PortTaken);
            }
        }
    };
    for (;;) {
        // Whole lines first, and pieces of 4096 bytes of a longer one.
        for (;;) {
            const auto lf = buffer.find('\n');
            if (lf != std::string::npos && lf < line_most) {
                take(buffer.substr(0, lf + 1));
                buffer.erase(0, lf + 1);
            } else if (buffer.size() >= line_most) {
                take(buffer.substr(0, line_most));
                buffer.erase(0, line_most);
            } else {
                break;
            }
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (!buffer.empty()) {
        take(buffer);
    }
    ::close(fd);
}

// Waits the delay in steps, leaving early once the stop flag is set.
void pause(const std::atomic<bool>& stop, std::chrono::milliseconds delay) {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(poll_every);
    }
}

void supervise(Launch launch, std::shared_ptr<std::atomic<bool>> stop,
               std::shared_ptr<LinkStatusCell> cell) {
    while (!stop->load()) {
        record(*cell, Event::Starting, launch.port);
        if (!port_free(launch.port)) {
            record(*cell, Event::PortTaken);
            pause(*stop, launch.delay);
            continue;
        }
        auto agent = spawn_agent(launch);
        if (!agent) {
            record(*cell, Event::Ended);
            pause(*stop, launch.delay);
            continue;
        }
        std::thread reader(read_lines, agent->err, cell);
        std::optional<std::chrono::steady_clock::time_point> stop_seen;
        bool reaped = false;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(agent->pid, &status, WNOHANG);
            if (done == agent->pid) {
                reaped = true;
                break;
            }
            if (done < 0 && errno != EINTR) {
                break;
            }
            if (stop->load()) {
                if (!stop_seen) {
                    ::close(agent->in);
                    agent->in = -1;
                    stop_seen = std::chrono::steady_clock::now();
                } else if (std::chrono::steady_clock::now() - *stop_seen > stop_grace) {
                    break;
                }
            }
            std::this_thread::sleep_for(poll_every);
        }
        if (!reaped) {
            ::kill(agent->pid, SIGKILL);
            int status = 0;
            while (::waitpid(agent->pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        reader.join();
        record(*cell, Event::Ended);
        if (agent->in >= 0) {
            ::close(agent->in);
        }
        pause(*stop, launch.delay);
    }
    record(*cell, Event::Stopped);
}

}  // namespace

void record(LinkStatusCell& cell, Event event, std::optional<std::uint16_t> port,
            std::optional<LinkReason> reason) {
    std::lock_guard guard(cell.lock);
    auto& s = cell.status;
    switch (event) {
        case Event::Starting:
            s.started_port = port;
            s.listening_port.reset();
            s.phase = LinkPhase::Starting;
            s.reason.reset();
            break;
        case Event::Ready:
            if (s.phase == LinkPhase::Starting) {
                s.phase = LinkPhase::Up;
                s.listening_port = port;
            }
            break;
        case Event::PortTaken:
            s.listening_port.reset();
            s.phase = LinkPhase::Down;
            s.reason = LinkReason::PortTaken;
            break;
        case Event::Ended:
            s.listening_port.reset();
            if (s.reason != LinkReason::PortTaken) {
                s.phase = LinkPhase::Down;
                s.reason = LinkReason::Ended;
            }
            break;
        case Event::Down:
            s.listening_port.reset();
            s.phase = LinkPhase::Down;
            s.reason = reason;
            break;
        case Event::Stopped:
            s.listening_port.reset();
            s.phase = LinkPhase::Stopped;
            s.reason.reset();
            break;
    }
}

DeviceLinkStatus snapshot(LinkStatusCell& cell) {
    std::lock_guard guard(cell.lock);
    return cell.status;
}

Environment environment() {
    Environment pairs;
    for (const char* name : {"HOME", "TMPDIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            pairs.emplace_back(name, value);
        }
    }
    return pairs;
}

Launch launch(fs::path program, fs::path folder, std::uint16_t port) {
    return Launch{std::move(program), std::move(folder), environment(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(restart_delay), port};
}

namespace {

void end(LinkRunning& running) {
    running.stop->store(true);
    if (running.thread.joinable()) {
        running.thread.join();
    }
}

}  // namespace

void start(DeviceLink& link, Launch launch) {
    std::lock_guard guard(link.running_lock);
    if (link.running) {
        end(*link.running);
        link.running.reset();
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread(supervise, std::move(launch), stop, link.status);
    link.running.emplace(LinkRunning{std::move(stop), std::move(thread)});
}

void stop(DeviceLink& link) {
    std::optional<LinkRunning> running;
    {
        std::lock_guard guard(link.running_lock);
        running.swap(link.running);
    }
    if (running) {
        end(*running);
    }
    record(*link.status, Event::Stopped);
}

void resume(DeviceLink& link, const std::optional<fs::path>& program, const fs::path& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return;
    }
    const auto port = read_port(device);
    if (!port) {
        record(*link.status, Event::Down, std::nullopt, LinkReason::NoPort);
        return;
    }
    if (!program) {
        record(*link.status, Event::Down, std::nullopt, LinkReason::NotCarried);
        return;
    }
    start(link, launch(*program, device, *port));
}

std::optional<fs::path> carried_agent() {
    {
        std::lock_guard guard(agent_lock);
        if (agent_for_tests) {
            return agent_for_tests;
        }
    }
    return carried::program("pelko-link");
}

void set_agent_for_tests(std::optional<fs::path> program) {
    std::lock_guard guard(agent_lock);
    agent_for_tests = std::move(program);
}

void start_at_launch(DeviceLink& link) {
    const auto data = paths::data();
    if (!data) {
        return;
    }
    const auto folders = LinkFolders::below(*data);
    if (folders.recover()) {
        process_log::warn(target, "the device link's folder before a join could not be put back");
    }
    resume(link, carried_agent(), folders.device);
}

}  // namespace pelko_desktop::link
