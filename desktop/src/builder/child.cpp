// Step processes: spawn in a group of their own, stream, wait, kill.

#include "builder/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <map>
#include <optional>

#include "builder/lines.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"

namespace pelko_desktop::builder {
namespace asio = boost::asio;
namespace {

// Shared by every Running in the process, so it is atomic rather than guarded by any one slot's
// lock. With the process id it makes the marker: in process 4242 the first claim is "4242-0" and
// the next "4242-1".
std::atomic<std::uint64_t> claims{0};

// A started child nobody has reaped yet: killed and reaped when the task
// that waits for it is abandoned.
struct Child {
    // Minus one means there is nothing to kill or reap. finish sets it back once the wait has
    // succeeded, because the system may then give the number to another process.
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            // This wait blocks, but it follows a SIGKILL that the child can neither catch nor
            // ignore. Without it the child would stay a zombie as long as this process runs.
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

// Owns one descriptor, so an early return in finish closes what is already open, such as the first
// pipe when the second cannot be made.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Gives up ownership: the destructor then closes nothing, and the caller must close the number
    // or hand it to another owner.
    int take() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Turns the list into NAME=value entries with one entry per name. The last value wins but keeps
// the first one's position: LANG=C, CI=true, LANG=de becomes LANG=de, CI=true. Later additions to
// a list therefore override earlier ones.
std::vector<std::string> applied(const Variables& environment) {
    std::vector<std::string> out;
    std::map<std::string, std::size_t> at;
    for (const auto& [name, value] : environment) {
        auto entry = name + "=" + value;
        if (auto it = at.find(name); it != at.end()) {
            out[it->second] = std::move(entry);
        } else {
            at.emplace(name, out.size());
            out.push_back(std::move(entry));
        }
    }
    return out;
}

// Runs detached from finish and reports through the oneshot, so finish can stop waiting for a
// stream that some process still holds open.
asio::awaitable<void> reader(asio::readable_pipe pipe, Sink sink, bool collect,
                             runtime::OneshotSender<std::vector<std::string>> done) {
    std::optional<asio::readable_pipe> stream(std::move(pipe));
    auto lines = co_await read_lines(std::move(stream), std::move(sink), collect);
    done.send(std::move(lines));
}

// Waits for the process to end; the raw status, or nothing when the wait
// failed. A readable pidfd is taken as a hint: the reactor can report a
// readiness that was not this pidfd's, so each wake-up looks without
// blocking and waits again while the process runs.
asio::awaitable<std::optional<int>> wait_for(pid_t pid) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<asio::posix::stream_descriptor> ended;
    // On failure this gives -1 and the loop below polls instead. On success the stream descriptor
    // owns the pidfd and closes it.
    if (const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0) {
        ended.emplace(ex, pidfd);
    }
    for (;;) {
        int status = 0;
        // Looking comes before waiting, so a child that has already ended is noticed at once.
        // WNOHANG returns 0 while the child still runs.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            co_return status;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            co_return std::nullopt;
        }
        if (ended) {
            boost::system::error_code ec;
            co_await ended->async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
            // An interrupted wait is simply tried again; any other error gives up the pidfd, and
            // later rounds poll.
            if (ec && ec != asio::error::interrupted) {
                ended.reset();
            }
        } else {
            // No pidfd on this kernel, or it failed: look every 20 ms.
            co_await runtime::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

}  // namespace

// A real function rather than a null pointer, because read_lines calls the sink without testing
// it.
Sink quiet() {
    return std::make_shared<const std::function<void(std::string)>>([](std::string) {});
}

// Takes the slot or answers Busy at once; nothing is queued. The claim keeps a plain pointer to
// this object, which must therefore outlive it.
std::expected<Claim, BuilderError> Running::claim(Sink sink) {
    std::lock_guard guard(lock_);
    if (slot_.active) {
        return std::unexpected(BuilderError::Busy);
    }
    const auto n = claims.fetch_add(1);
    slot_ = Slot{std::nullopt, true, false};
    return Claim(std::to_string(::getpid()) + "-" + std::to_string(n), this, std::move(sink));
}

// The mark stays until the claim is released, so it also refuses the job's later steps. Without an
// active job nothing is marked, and the next job starts unaffected.
void Running::cancel() {
    std::lock_guard guard(lock_);
    if (!slot_.active) {
        return;
    }
    slot_.cancelled = true;
    // The negative number addresses the whole group. finish sets and clears the group under this
    // same lock, so a group it has already given up is not signalled here.
    if (slot_.group) {
        ::kill(-*slot_.group, SIGKILL);
    }
}

void Running::release() {
    std::lock_guard guard(lock_);
    slot_ = Slot{};
}

// The source is left with a null pointer, so only the final holder frees the slot.
Claim::Claim(Claim&& other) noexcept
    : marker_(std::move(other.marker_)),
      running_(std::exchange(other.running_, nullptr)),
      sink_(std::move(other.sink_)) {}

Claim::~Claim() {
    if (running_ != nullptr) {
        running_->release();
    }
}

// Prepares the environment, arguments and pipes, spawns under the slot's lock, and lets two
// detached readers stream the output. It waits for the process first and the readers second, then
// leaves the verdict to outcome.
asio::awaitable<std::expected<Answer, BuilderError>> Claim::finish(plan::Command command,
                                                                   std::filesystem::path program,
                                                                   Variables environment) {
    // Added last, so applied lets the marker win over an entry of the same name.
    environment.emplace_back("PELKO_BUILD_STEP", marker_);
    const auto env_text = applied(environment);
    // These pointers reach into env_text, which must stay unchanged until the spawn is done.
    std::vector<char*> envp;
    for (const auto& e : env_text) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    const std::string program_text = program.string();
    std::vector<char*> argv = {const_cast<char*>(program_text.c_str())};
    for (auto& a : command.args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the step program; the dup2 copies at 1 and
    // 2 do not carry the flag and survive.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        co_return std::unexpected(BuilderError::Failed);
    }
    Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        co_return std::unexpected(BuilderError::Failed);
    }
    Fd err_read{err_pipe[0]}, err_write{err_pipe[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A step that reads its input gets end of file at once instead of waiting for someone to type.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
    const std::string cwd = command.cwd.string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals and the blocked mask pass through exec. Resetting both lets the step react
    // to these signals in the default way, whatever this process has set.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
        sigaddset(&defaults, s);
    }
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Zero makes the child's own pid the group id, which is why the pid can be stored as the
    // group.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    Child child;
    std::optional<BuilderError> refused;
    {
        // The cancel test, the spawn and the recording of the group form one locked step. A cancel
        // comes either before it, and nothing starts, or after it, and finds a group to kill.
        std::lock_guard guard(running_->lock_);
        if (running_->slot_.cancelled) {
            refused = BuilderError::Cancelled;
        } else {
            pid_t pid = -1;
            if (::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(),
                              envp.data()) != 0) {
                refused = BuilderError::Failed;
            } else {
                child.pid = pid;
                running_->slot_.group = pid;
            }
        }
    }
    // Reached on success and refusal alike. The parent's write ends must close as well, since a
    // reader sees end of file only when no write end is left.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_write.take());
    ::close(err_write.take());
    if (refused) {
        co_return std::unexpected(*refused);
    }

    auto ex = co_await asio::this_coro::executor;
    auto out_done = runtime::oneshot<std::vector<std::string>>();
    auto err_done = runtime::oneshot<std::vector<std::string>>();
    {
        asio::readable_pipe out_stream(ex, out_read.take());
        asio::readable_pipe err_stream(ex, err_read.take());
        // Both streams go to the sink, but only the one that carries the answer is collected.
        asio::co_spawn(ex,
                       reader(std::move(out_stream), sink_, !command.answer_on_stderr,
                              std::move(out_done.sender)),
                       asio::detached);
        asio::co_spawn(ex,
                       reader(std::move(err_stream), sink_, command.answer_on_stderr,
                              std::move(err_done.sender)),
                       asio::detached);
    }

    const auto status = co_await wait_for(child.pid);
    if (status) {
        child.pid = -1;
    }
    bool cancelled = false;
    {
        std::lock_guard guard(running_->lock_);
        // Clearing the group stops a later cancel from signalling an old number. The kill ends
        // helpers the step left in its group, which could otherwise hold the pipes open.
        if (auto group = std::exchange(running_->slot_.group, std::nullopt)) {
            ::kill(-*group, SIGKILL);
        }
        cancelled = running_->slot_.cancelled;
    }
    if (child.pid > 0) {
        // The wait failed: make sure nothing of the step is left.
        ::kill(child.pid, SIGKILL);
    }

    // One deadline serves both readers: if the first takes 4 of the 5 seconds, the second has 1
    // left.
    const auto until = std::chrono::steady_clock::now() + readers_grace;
    auto out_wait = out_done.receiver.recv();
    const auto out_left = until - std::chrono::steady_clock::now();
    auto out_lines = co_await runtime::timeout(out_left, std::move(out_wait));
    auto err_wait = err_done.receiver.recv();
    const auto err_left = until - std::chrono::steady_clock::now();
    auto err_lines = co_await runtime::timeout(err_left, std::move(err_wait));
    auto& answer_lines = command.answer_on_stderr ? err_lines : out_lines;
    Answer lines;
    // Either layer may be empty, for a timeout or for a missing result. The answer then stays
    // empty, yet a step with status 0 still counts as successful.
    if (answer_lines && *answer_lines) {
        lines = std::move(**answer_lines);
    }
    co_return outcome(cancelled, status.has_value(), status.value_or(-1), std::move(lines));
}

asio::awaitable<std::expected<void, BuilderError>> Claim::run(plan::Command command,
                                                              std::filesystem::path program,
                                                              Variables environment) {
    auto r = co_await finish(std::move(command), std::move(program), std::move(environment));
    if (!r) {
        co_return std::unexpected(r.error());
    }
    co_return std::expected<void, BuilderError>{};
}

asio::awaitable<std::vector<std::string>> read_lines(std::optional<asio::readable_pipe> stream,
                                                     Sink sink, bool collect) {
    std::vector<std::string> collected;
    if (!stream) {
        co_return collected;
    }
    Lines lines;
    std::string buffer(read_size, '\0');
    auto hand = [&](std::vector<std::string> done) {
        for (auto& line : done) {
            // Past the limit of 2000 lines are no longer kept, but they still reach the sink.
            if (collect && collected.size() < collected_limit) {
                collected.push_back(line);
            }
            (*sink)(std::move(line));
        }
    };
    while (true) {
        boost::system::error_code ec;
        const std::size_t n = co_await stream->async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        // Bytes are handled before the error is looked at, so data that arrives together with one
        // is not lost. End of file is also reported as an error and ends the loop.
        if (n > 0) {
            hand(lines.push(std::string_view(buffer.data(), n)));
        }
        if (ec) {
            break;
        }
    }
    hand(lines.end());
    co_return collected;
}

// Cancellation is tested first, since a killed step would otherwise count as StepFailed. The
// status is the raw wait value: 0 is a normal exit with code 0, exit code 1 gives 256, and death
// by SIGKILL gives 9.
std::expected<Answer, BuilderError> outcome(bool cancelled, bool waited, int status, Answer lines) {
    if (cancelled) {
        return std::unexpected(BuilderError::Cancelled);
    }
    if (waited && status == 0) {
        return lines;
    }
    return std::unexpected(BuilderError::StepFailed);
}

}  // namespace pelko_desktop::builder
