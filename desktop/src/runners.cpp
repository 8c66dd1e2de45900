// Starting programs without a shell: posix_spawn with pipes, a polling wait
// with a deadline, and reader threads for the carried programs' streams.

#include "runners.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <thread>

#include "spawn_attributes.hpp"

namespace pelko_desktop {
namespace {

// Starts child processes and turns the way they end into output or an error. os_program::run,
// carried::run and carried::exchange share spawn(), which wires the child's three standard
// streams, and then poll waitpid against a deadline, as waitpid takes no timeout. os_program::run
// reads output inside its waiting loop, while the carried pair start a Reader per stream before
// waiting. Once a wait has returned the child's status, its pid is reaped and must not be
// signalled or waited for again.
constexpr auto poll_step = std::chrono::milliseconds(20);

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            close();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { close(); }
    // Resetting to -1 makes a second close, or the destructor after an explicit one, do nothing
    // instead of closing a number that may have been reused.
    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

struct Pipe {
    Fd read, write;
};

std::optional<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec keeps the pipe ends out of every started program. A child that inherited the
    // write end of its own input would never see that input end.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct Spawned {
    pid_t pid = -1;
    Fd in, out, err;
};

enum class Stream { Null, Pipe };

// Starts the program; on failure gives the errno of the start.
std::expected<Spawned, int> spawn(const std::string& program,
                                  const std::vector<std::string>& arguments, Stream in, Stream out,
                                  Stream err, const char* folder,
                                  const std::vector<std::string>* environment) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Destroys the file actions on every way out, including the early return when a pipe cannot be
    // made.
    std::unique_ptr<posix_spawn_file_actions_t, void (*)(posix_spawn_file_actions_t*)> guard(
        &actions, [](posix_spawn_file_actions_t* a) { posix_spawn_file_actions_destroy(a); });
    Spawned spawned;
    std::optional<Pipe> pipes[3];
    const Stream kinds[3] = {in, out, err};
    for (int i = 0; i < 3; ++i) {
        if (kinds[i] == Stream::Pipe) {
            pipes[i] = make_pipe();
            if (!pipes[i]) {
                return std::unexpected(errno);
            }
            const int child_end = i == 0 ? pipes[i]->read.fd : pipes[i]->write.fd;
            // The child reads from pipe 0 and writes to pipes 1 and 2. The copy made at 0, 1 or 2
            // lacks close-on-exec, so it survives the exec while the original end does not.
            posix_spawn_file_actions_adddup2(&actions, child_end, i);
        } else {
            posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY,
                                             0);
        }
    }
    if (folder != nullptr) {
        posix_spawn_file_actions_addchdir_np(&actions, folder);
    }
    // The pointers borrow from program and arguments, which outlive the call. The program's path
    // serves as argv[0], and the closing null marks the end of the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // No environment given means the child inherits the desktop's; an empty list means it starts
    // with no variables at all.
    if (environment != nullptr) {
        for (const auto& e : *environment) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
    }
    const SpawnAttributes attributes(SpawnAttributes::Group::Ours);
    // The path is used as it is, with no search through PATH. The error comes back as the return
    // value, not through errno.
    const int rc = ::posix_spawn(&spawned.pid, program.c_str(), &actions, attributes.get(),
                                 argv.data(), environment != nullptr ? envp.data() : environ);
    if (rc != 0) {
        return std::unexpected(rc);
    }
    // Only the parent's ends are moved out. The child's ends close with pipes on return, and they
    // must: a write end left open here would keep the reader from ever reaching the end of the
    // stream.
    if (pipes[0]) {
        spawned.in = std::move(pipes[0]->write);
    }
    if (pipes[1]) {
        spawned.out = std::move(pipes[1]->read);
    }
    if (pipes[2]) {
        spawned.err = std::move(pipes[2]->read);
    }
    return spawned;
}

enum class Waited { Ended, TimedOut, QueryFailed };

struct WaitResult {
    Waited how;
    int status = 0;
};

// On Ended the child is already reaped; on TimedOut it still runs, and the caller has to dispose
// of it. The status is asked for before the clock is checked, so a child that ends during the last
// sleep still counts as ended.
WaitResult wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return {Waited::Ended, status};
        }
        if (r < 0 && errno != EINTR) {
            return {Waited::QueryFailed};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return {Waited::TimedOut};
        }
        std::this_thread::sleep_for(poll_step);
    }
}

// The blocking wait after the kill collects the child, which would otherwise stay a zombie. An
// interrupted wait is repeated.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Reads one stream to its end or the cap on a thread of its own; the result
// is shared so that a run that answers without it leaves the thread to
// finish and wipe on its own.
class Reader {
  public:
    explicit Reader(Fd fd) : state_(std::make_shared<State>()) {
        // The thread holds its own reference to the state and captures no `this`, because it may
        // outlive the Reader.
        auto state = state_;
        thread_ = std::thread([state, fd = std::move(fd)]() mutable {
            char chunk[4096];
            while (state->bytes.size() < carried::stream_cap) {
                // Never asks for more than the cap leaves: with 65000 bytes held, at most 536 are
                // read. At the cap the loop ends and the descriptor closes, so a program still
                // writing gets SIGPIPE or EPIPE instead of blocking on a full pipe.
                const std::size_t want =
                    std::min(sizeof chunk, carried::stream_cap - state->bytes.size());
                const ssize_t n = ::read(fd.fd, chunk, want);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    break;
                }
                state->bytes.append(chunk, static_cast<std::size_t>(n));
            }
            // A plain memset of a buffer about to go out of scope could be optimised away; this
            // call is not.
            explicit_bzero(chunk, sizeof chunk);
            fd.close();
        });
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        // Destroying a thread that is still joinable would end the whole process, so one whose
        // result nobody took is detached.
        if (thread_.joinable()) {
            thread_.detach();
        }
    }
    // Call at most once, as a second join would throw. The join waits for the stream's end or the
    // cap, and after it the bytes can be moved out without a lock.
    Wiped take() {
        thread_.join();
        return std::move(state_->bytes);
    }

  private:
    struct State {
        Wiped bytes;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

std::vector<std::string> environment_of(const carried::Description& d) {
    std::vector<std::string> out;
    for (const auto& [name, value] : d.environment) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        bool ok = len > 0 && i + len <= bytes.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        }
        if (ok && len > 1) {
            std::uint32_t cp = c & (0xFF >> (len + 1));
            for (std::size_t k = 1; k < len; ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            }
            // The smallest code point that needs each length, indexed by length. C0 AF decodes to
            // 0x2F, below 0x80, so it is overlong and refused; surrogates and values past 0x10FFFF
            // are refused too.
            const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Advancing a single byte gives one replacement per bad byte, so C0 AF becomes two.
            ++i;
        }
    }
    return out;
}

}  // namespace

namespace os_program {

std::string_view code(Failure failure) {
    switch (failure) {
        case Failure::Missing:
            return "missing";
        case Failure::NotStarted:
            return "not-started";
        case Failure::FailedStatus:
            return "failed-status";
        case Failure::TimedOut:
            return "timed-out";
        case Failure::Unreadable:
            break;
    }
    return "unreadable";
}

void leave(int pid, AtLimit at_limit) {
    if (at_limit == AtLimit::Kill) {
        kill_and_reap(pid);
        return;
    }
    // The detached thread blocks until the program ends by itself and reaps it, so the caller
    // returns at once and no zombie remains.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Captures standard output only, and only when asked; input and error stream are /dev/null. Output
// is returned just for exit status 0: a signal or another status gives FailedStatus, whatever was
// printed.
std::expected<std::string, Failure> run(const Run& r) {
    auto spawned = spawn(r.program, r.arguments, Stream::Null,
                         r.capture ? Stream::Pipe : Stream::Null, Stream::Null, nullptr, nullptr);
    if (!spawned) {
        return std::unexpected(spawned.error() == ENOENT ? Failure::Missing : Failure::NotStarted);
    }
    // The output is read while the program runs, so that one filling its
    // pipe does not run into the limit; what passes the cap is not read.
    std::string captured;
    const auto deadline = std::chrono::steady_clock::now() + r.limit;
    bool read_failed = false;
    bool out_open = r.capture;
    for (;;) {
        int status = 0;
        const pid_t w = ::waitpid(spawned->pid, &status, WNOHANG);
        if (w == spawned->pid) {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                return std::unexpected(Failure::FailedStatus);
            }
            if (!r.capture) {
                return std::string();
            }
            // The program has ended, but its last output may still sit in the pipe; this fetches
            // it up to the cap. With a cap of 0 nothing is kept and the result is empty.
            while (out_open && captured.size() < r.cap) {
                char chunk[4096];
                const ssize_t n =
                    ::read(spawned->out.fd, chunk, std::min(sizeof chunk, r.cap - captured.size()));
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0) {
                    read_failed = true;
                }
                if (n <= 0) {
                    break;
                }
                captured.append(chunk, static_cast<std::size_t>(n));
            }
            if (read_failed) {
                return std::unexpected(Failure::Unreadable);
            }
            return captured;
        }
        if (w < 0 && errno != EINTR) {
            leave(spawned->pid, r.at_limit);
            return std::unexpected(Failure::Unreadable);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            leave(spawned->pid, r.at_limit);
            return std::unexpected(Failure::TimedOut);
        }
        // The cast rounds down, so with 0.4 ms left the step would be 0 and the loop would spin;
        // the added millisecond prevents that. With 5.4 ms left the step is 6 ms, and with 100 ms
        // left it is 20.
        const auto step = std::min<std::chrono::milliseconds>(
            poll_step, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                           std::chrono::milliseconds(1));
        if (out_open) {
            // poll doubles as the pause between status checks and returns early when output
            // arrives or the pipe is closed.
            pollfd p{spawned->out.fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(step.count())) > 0) {
                // Past the cap the rest is read and dropped, so that the
                // program is not held up on a full pipe.
                char chunk[4096];
                const ssize_t n = ::read(spawned->out.fd, chunk, sizeof chunk);
                if (n > 0) {
                    // With a cap of 10 and 8 bytes held there is room for 2, so a chunk of 5 adds
                    // only its first 2.
                    const auto room = r.cap - std::min(r.cap, captured.size());
                    captured.append(chunk, std::min(room, static_cast<std::size_t>(n)));
                } else if (n == 0 || errno != EINTR) {
                    // A read error is only noted here; the loop goes on waiting for the program
                    // and reports it once the program has exited with 0.
                    read_failed = n < 0;
                    // At the end of the stream poll would return immediately each time, so later
                    // rounds sleep instead.
                    out_open = false;
                }
            }
        } else {
            std::this_thread::sleep_for(step);
        }
    }
}

}  // namespace os_program

namespace carried {

std::optional<std::filesystem::path> program(std::string_view name) {
    std::error_code ec;
    // The link names the running executable itself, so the lookup does not depend on the working
    // directory or on argv[0].
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !self.has_parent_path()) {
        return std::nullopt;
    }
    // Joining an absolute path would replace the folder altogether. Without its root, "/bin/x" is
    // looked up as "bin/x" below it.
    auto path = self.parent_path() / std::filesystem::path(name).relative_path();
    if (!std::filesystem::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    return path;
}

std::string display(const ProgramError& error) {
    switch (error.kind) {
        case ProgramError::Kind::NotStarted:
            return "the program could not start";
        case ProgramError::Kind::Failed:
            return error.text;
        case ProgramError::Kind::TimedOut:
            return "the program ran past its limit";
        case ProgramError::Kind::StatusUnreadable:
            break;
    }
    return "the program's exit status could not be read";
}

std::string_view display(const ExchangeError& error) {
    switch (error.kind) {
        case ExchangeError::Kind::NotStarted:
            return "the program could not start";
        case ExchangeError::Kind::InputRefused:
            return "the program could not be given its input";
        case ExchangeError::Kind::TimedOut:
            return "the program ran past its limit";
        case ExchangeError::Kind::StatusUnreadable:
            return "the program's exit status could not be read";
        case ExchangeError::Kind::Failed:
            break;
    }
    return "the program exited with a failure";
}

// Runs in "/" with only the described variables and no input. Success returns the output; a
// failing program returns the first line of its error stream. The stream that is not taken is left
// to its detached reader.
std::expected<std::string, ProgramError> run(const Description& d) {
    const auto environment = environment_of(d);
    auto spawned = spawn(d.path.string(), d.arguments, Stream::Null, Stream::Pipe, Stream::Pipe,
                         "/", &environment);
    if (!spawned) {
        return std::unexpected(ProgramError{ProgramError::Kind::NotStarted, {}});
    }
    Reader out(std::move(spawned->out));
    Reader err(std::move(spawned->err));
    const auto waited = wait_for(spawned->pid, d.limit);
    if (waited.how == Waited::TimedOut) {
        kill_and_reap(spawned->pid);
        return std::unexpected(ProgramError{ProgramError::Kind::TimedOut, {}});
    }
    if (waited.how == Waited::QueryFailed) {
        return std::unexpected(ProgramError{ProgramError::Kind::StatusUnreadable, {}});
    }
    if (WIFEXITED(waited.status) && WEXITSTATUS(waited.status) == 0) {
        auto bytes = out.take();
        return std::string(bytes.view());
    }
    auto bytes = err.take();
    if (bytes.empty()) {
        return std::unexpected(ProgramError{ProgramError::Kind::Failed, "it gave no cause"});
    }
    auto text = lossy_utf8(bytes.view());
    const auto nl = text.find('\n');
    // Cuts at the first newline and drops a carriage return before it: "bad input\r\nmore" becomes
    // "bad input".
    if (nl != std::string::npos) {
        text.resize(nl);
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
    }
    return std::unexpected(ProgramError{ProgramError::Kind::Failed, std::move(text)});
}

// Without an input the program reads /dev/null; an empty one gives it a pipe that is closed at
// once. Unlike run(), the output stays in a wiped buffer, and a failure carries the whole captured
// error stream with the exit code.
std::expected<Wiped, ExchangeError> exchange(const Description& d,
                                             std::optional<std::string_view> input) {
    const auto environment = environment_of(d);
    auto spawned = spawn(d.path.string(), d.arguments, input ? Stream::Pipe : Stream::Null,
                         Stream::Pipe, Stream::Pipe, "/", &environment);
    if (!spawned) {
        return std::unexpected(ExchangeError{ExchangeError::Kind::NotStarted, {}, {}});
    }
    // The readers start before the input is written: otherwise a program that answers while still
    // reading could fill its output pipe, and both sides would wait for each other.
    Reader out(std::move(spawned->out));
    Reader err(std::move(spawned->err));
    if (input) {
        // A program that stops reading is not an error: SIGPIPE must not end
        // the desktop, so the write goes through MSG_NOSIGNAL's equivalent.
        sigset_t pipe_set, old;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        // The mask changes for this thread only, which is the one a failed write signals. With
        // SIGPIPE blocked, the write returns EPIPE instead.
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
        std::size_t written = 0;
        bool refused = false;
        while (written < input->size()) {
            const ssize_t n =
                ::write(spawned->in.fd, input->data() + written, input->size() - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                // A program may close its input early and still succeed, so EPIPE only ends the
                // writing and the exit status decides. Other errors count as refused.
                refused = errno != EPIPE;
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        // Take a SIGPIPE raised meanwhile out of the pending set.
        timespec zero{0, 0};
        // This has to come before the old mask returns, since a SIGPIPE still pending would be
        // delivered on unblocking. The zero timeout makes it a check that does not wait.
        while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        // Closing the pipe is how the program learns that its input is complete; one that reads to
        // the end would otherwise wait until its limit.
        spawned->in.close();
        if (refused) {
            kill_and_reap(spawned->pid);
            return std::unexpected(ExchangeError{ExchangeError::Kind::InputRefused, {}, {}});
        }
    }
    const auto waited = wait_for(spawned->pid, d.limit);
    if (waited.how == Waited::TimedOut) {
        kill_and_reap(spawned->pid);
        return std::unexpected(ExchangeError{ExchangeError::Kind::TimedOut, {}, {}});
    }
    if (waited.how == Waited::QueryFailed) {
        return std::unexpected(ExchangeError{ExchangeError::Kind::StatusUnreadable, {}, {}});
    }
    if (WIFEXITED(waited.status) && WEXITSTATUS(waited.status) == 0) {
        return out.take();
    }
    std::optional<int> exit_code;
    if (WIFEXITED(waited.status)) {
        exit_code = WEXITSTATUS(waited.status);
    }
    return std::unexpected(ExchangeError{ExchangeError::Kind::Failed, err.take(), exit_code});
}

}  // namespace carried
}  // namespace pelko_desktop
