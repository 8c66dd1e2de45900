#include "fleet/ssh/connection.hpp"

#include <libssh/callbacks.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/detail/wait_list.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::ssh {

namespace {

// Never read: the hub keeps no SSH configuration, keys or known hosts of
// its own, so nothing on the machine changes what a connection offers.
constexpr const char* kUser = "pelko";
constexpr const char* kSshDir = "/nonexistent/pelko-ssh";
constexpr const char* kNoKnownHosts = "/dev/null";

// Rounds of reading the socket in one turn of the actor before it looks at
// its calls and timers again.
constexpr int kReadsPerTurn = 32;
// The most bytes taken out of libssh's buffer of a held-back channel at once.
constexpr std::uint32_t kDrainChunk = 32'768;

// libssh's own cipher list, AES-GCM first. On a processor with AES
// instructions AES-GCM costs the hub a fraction of what ChaCha20-Poly1305
// does per byte, and that cost bounds a file transfer through the hub;
// without them libssh's own order, ChaCha20 first, stays.
constexpr const char* kCiphersAesFirst =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
    "aes256-ctr,aes192-ctr,aes128-ctr";

bool has_aes_instructions() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__) && defined(HWCAP_AES) && defined(HWCAP_PMULL)
    const unsigned long caps = getauxval(AT_HWCAP);
    return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#else
    return false;
#endif
}

bool prefer_aes() {
    static const bool aes = has_aes_instructions();
    return aes;
}

void initialise_once() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

bool is_certificate(enum ssh_keytypes_e type) {
    switch (type) {
        case SSH_KEYTYPE_DSS_CERT01:
        case SSH_KEYTYPE_RSA_CERT01:
        case SSH_KEYTYPE_ECDSA_P256_CERT01:
        case SSH_KEYTYPE_ECDSA_P384_CERT01:
        case SSH_KEYTYPE_ECDSA_P521_CERT01:
        case SSH_KEYTYPE_ED25519_CERT01:
        case SSH_KEYTYPE_SK_ECDSA_CERT01:
        case SSH_KEYTYPE_SK_ED25519_CERT01:
            return true;
        default:
            return false;
    }
}

struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};

// The server's host key as the hub reads keys; none when it is no plain
// key the hub accepts.
observer::Presented presented_key(ssh_session session) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr) {
        return std::nullopt;
    }
    std::unique_ptr<ssh_key_struct, KeyFree> key(raw);
    if (ssh_key_is_public(key.get()) != 1 || is_certificate(ssh_key_type(key.get()))) {
        return std::nullopt;
    }
    char* text = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &text) != SSH_OK || text == nullptr) {
        return std::nullopt;
    }
    auto read = trust::public_key::PublicKey::from_base64(text);
    ssh_string_free_char(text);
    if (!read) {
        return std::nullopt;
    }
    return std::move(*read);
}

// Every message the server starts (a channel it opens towards the hub, a
// global request) gets libssh's default answer, a refusal: left unanswered,
// libssh would queue them without bound.
int refuse_message(ssh_session, ssh_message, void*) {
    return 1;
}

}  // namespace

namespace detail {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// A call waiting to be made on the actor's strand; true when it is done
// (it has sent its own result). Calls of one lane (a channel, or the
// session) are made one after the other.
struct Op {
    const void* lane;
    std::move_only_function<bool()> step;
};

struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    // Shared with the handle, under `mu`.
    std::mutex mu;
    std::deque<ChannelMessage> queue;
    bool ended = false;
    runtime::detail::WaitList readers;

    // The actor's alone.
    const std::size_t capacity;
    Core* core = nullptr;
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    // Data was left in libssh's buffers for want of room here; what came
    // after it waits in `held`, so the messages keep their order.
    bool stalled = false;
    std::vector<ChannelMessage> held;
    bool eof = false;
    bool closed = false;
    bool status = false;
    bool signal = false;
    // The handle has gone: the channel is closed and freed.
    bool released = false;
};

void end_messages(ChannelState& st) {
    runtime::detail::Woken woken;
    std::lock_guard lock(st.mu);
    st.ended = true;
    st.readers.wake_all(woken);
}

void push(ChannelState& st, ChannelMessage m) {
    runtime::detail::Woken woken;
    std::lock_guard lock(st.mu);
    if (m.kind == ChannelMessage::Kind::Close) {
        st.ended = true;
    }
    st.queue.push_back(std::move(m));
    st.readers.wake_all(woken);
}

// Messages other than data are few (one of each kind is kept), so they are
// never held back for room.
void deliver(ChannelState& st, ChannelMessage m) {
    if (st.released) {
        return;
    }
    if (st.stalled) {
        st.held.push_back(std::move(m));
        return;
    }
    push(st, std::move(m));
}

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
    auto& st = *static_cast<ChannelState*>(user);
    if (st.released) {
        return static_cast<int>(len);
    }
    runtime::detail::Woken woken;
    std::lock_guard lock(st.mu);
    if (st.queue.size() >= st.capacity) {
        // Left in libssh's buffer, which keeps the window from growing:
        // the device waits until the reader has caught up.
        st.stalled = true;
        return 0;
    }
    ChannelMessage m;
    m.kind = is_stderr != 0 ? ChannelMessage::Kind::ErrorData : ChannelMessage::Kind::Data;
    m.bytes.assign(static_cast<const char*>(data), len);
    st.queue.push_back(std::move(m));
    st.readers.wake_all(woken);
    return static_cast<int>(len);
}

void on_eof(ssh_session, ssh_channel, void* user) {
    auto& st = *static_cast<ChannelState*>(user);
    if (!st.eof) {
        st.eof = true;
        deliver(st, ChannelMessage{ChannelMessage::Kind::Eof, {}, 0});
    }
}

void on_close(ssh_session, ssh_channel, void* user) {
    auto& st = *static_cast<ChannelState*>(user);
    if (!st.closed) {
        st.closed = true;
        deliver(st, ChannelMessage{ChannelMessage::Kind::Close, {}, 0});
    }
}

void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    auto& st = *static_cast<ChannelState*>(user);
    if (!st.status) {
        st.status = true;
        deliver(st, ChannelMessage{
                        ChannelMessage::Kind::ExitStatus, {}, static_cast<std::uint32_t>(status)});
    }
}

void on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                    void* user) {
    auto& st = *static_cast<ChannelState*>(user);
    if (!st.signal) {
        st.signal = true;
        deliver(st, ChannelMessage{ChannelMessage::Kind::ExitSignal, signal ? signal : "", 0});
    }
}

struct Core : std::enable_shared_from_this<Core> {
    Core(const asio::any_io_executor& ex, Socket s, ClientConfig c)
        : strand(asio::make_strand(runtime::detail::TaskCore::unwrap(ex))),
          socket(std::move(s)),
          bell(strand),
          config(c) {}
    ~Core() { finish(); }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    asio::strand<asio::any_io_executor> strand;
    Socket socket;
    asio::steady_timer bell;
    ClientConfig config;
    ssh_session session = nullptr;
    // The descriptor handed to libssh, -1 once closed.
    int duplicate = -1;
    ssh_event event = nullptr;
    ssh_counter_struct packets{};
    std::deque<Op> ops;
    std::vector<std::shared_ptr<ChannelState>> channels;
    std::vector<runtime::OneshotSender<bool>> stop_waiters;
    bool rung = false;
    bool started = false;
    bool stopping = false;
    bool ended = false;
    bool finished = false;

    runtime::LaneHold lane_hold;

    Clock::time_point idle_until;
    Clock::time_point next_keepalive;
    std::uint64_t seen_in = 0;
    bool keeping_alive = false;
    bool keepalive_sent = false;
    bool answered = false;
    unsigned unanswered = 0;

    bool prepare() {
        session = ssh_new();
        if (session == nullptr) {
            return false;
        }
        // libssh gets a duplicate of the socket, and the Asio socket stays
        // the one that waits and is closed last. libssh does not close its
        // descriptor on every end (a disconnect leaves it open): `finish`
        // closes what it left.
        socket_t fd = ::dup(socket.native_handle());
        if (fd < 0) {
            return false;
        }
        duplicate = fd;
        int no = 0;
        const std::string algorithms(config.host_key_algorithms);
        ssh_session s = session;
        const bool set =
            ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_FD, &fd) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_USER, kUser) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_SSH_DIR, kSshDir) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, kNoKnownHosts) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kNoKnownHosts) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) == SSH_OK &&
            (!prefer_aes() ||
             (ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphersAesFirst) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphersAesFirst) == SSH_OK));
        if (!set) {
            ::close(fd);
            duplicate = -1;
            return false;
        }
        ssh_set_blocking(s, 0);
        ssh_set_message_callback(s, refuse_message, nullptr);
        ssh_set_counters(s, nullptr, &packets);
        return true;
    }

    // From any thread: the call joins the queue on the strand, or is
    // dropped (its result sender with it) once the connection has ended.
    void submit(const void* lane, std::move_only_function<bool()> step) {
        asio::post(strand, [self = shared_from_this(), op = Op{lane, std::move(step)}]() mutable {
            if (self->ended) {
                return;
            }
            self->ops.push_back(std::move(op));
            self->ring();
        });
    }

    void start_keepalives() {
        asio::post(strand, [self = shared_from_this()] {
            if (self->keeping_alive || !self->config.keepalive_interval) {
                return;
            }
            self->keeping_alive = true;
            self->next_keepalive = Clock::now() + *self->config.keepalive_interval;
            self->ring();
        });
    }

    void poke() {
        asio::post(strand, [self = shared_from_this()] { self->ring(); });
    }

    void stop(std::optional<runtime::OneshotSender<bool>> waiter) {
        asio::post(strand, [self = shared_from_this(), w = std::move(waiter)]() mutable {
            if (self->ended) {
                return;
            }
            self->stopping = true;
            if (w) {
                self->stop_waiters.push_back(std::move(*w));
            }
            self->ring();
        });
    }

    // What came is acknowledged at once instead of after the kernel's
    // delay of 40 ms or more, when this turn sends nothing the
    // acknowledgement could ride on. OpenSSH's sshd sends its host keys
    // after the sign-in and holds its answer to the next request (the
    // channel's opening) until that packet is acknowledged: every files
    // and terminal opening waited out the delay there.
    void acknowledge_now() {
        const int on = 1;
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }

    // On the strand.
    void ring() {
        rung = true;
        bell.cancel();
    }

    Clock::time_point idle_after(Clock::time_point now) const {
        return config.inactivity ? now + *config.inactivity : Clock::time_point::max();
    }

    bool alive() const {
        if (!started) {
            return true;
        }
        return ssh_is_connected(session) != 0 &&
               (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
    }

    asio::awaitable<void> loop() {
        idle_until = idle_after(Clock::now());
        for (;;) {
            turn();
            if (ended) {
                co_return;
            }
            if (rung) {
                rung = false;
                continue;
            }
            co_await wait();
        }
    }

    void turn() {
        const auto in_before = packets.in_packets;
        const auto out_before = packets.out_packets;
        if (event != nullptr) {
            for (int i = 0; i < kReadsPerTurn && ssh_event_dopoll(event, 0) == SSH_OK; ++i) {
            }
        }
        step_ops();
        if (packets.in_packets != in_before && packets.out_packets == out_before) {
            acknowledge_now();
        }
        for (const auto& st : channels) {
            drain(*st);
        }
        reap();
        if (stopping) {
            if (started && alive()) {
                ssh_disconnect(session);
            }
            ended = true;
            return;
        }
        if (!alive()) {
            ended = true;
            return;
        }
        timers(Clock::now());
    }

    void step_ops() {
        std::vector<const void*> busy;
        for (auto it = ops.begin(); it != ops.end() && !ended;) {
            if (std::find(busy.begin(), busy.end(), it->lane) != busy.end()) {
                ++it;
                continue;
            }
            if (it->step()) {
                it = ops.erase(it);
                // The next call of its lane may go at once.
                rung = true;
            } else {
                busy.push_back(it->lane);
                ++it;
            }
        }
    }

    void drain(ChannelState& st) {
        if (!st.stalled || st.released || st.channel == nullptr) {
            return;
        }
        std::vector<char> chunk(kDrainChunk);
        for (;;) {
            {
                std::lock_guard lock(st.mu);
                if (st.queue.size() >= st.capacity) {
                    return;
                }
            }
            bool read = false;
            for (int is_stderr = 0; is_stderr < 2 && !read; ++is_stderr) {
                const int n =
                    ssh_channel_read_nonblocking(st.channel, chunk.data(), kDrainChunk, is_stderr);
                if (n > 0) {
                    ChannelMessage m;
                    m.kind = is_stderr != 0 ? ChannelMessage::Kind::ErrorData
                                            : ChannelMessage::Kind::Data;
                    m.bytes.assign(chunk.data(), static_cast<std::size_t>(n));
                    push(st, std::move(m));
                    read = true;
                }
            }
            if (!read) {
                break;
            }
        }
        st.stalled = false;
        auto held = std::move(st.held);
        st.held.clear();
        for (auto& m : held) {
            push(st, std::move(m));
        }
    }

    void free_channel(ChannelState& st) {
        if (st.channel != nullptr) {
            ssh_remove_channel_callbacks(st.channel, &st.callbacks);
            ssh_channel_free(st.channel);
            st.channel = nullptr;
        }
    }

    void reap() {
        std::erase_if(channels, [this](const std::shared_ptr<ChannelState>& st) {
            if (!st->released) {
                return false;
            }
            free_channel(*st);
            end_messages(*st);
            return true;
        });
    }

    void timers(Clock::time_point now) {
        if (packets.in_packets != seen_in) {
            seen_in = packets.in_packets;
            idle_until = idle_after(now);
            answered = true;
        }
        if (now >= idle_until) {
            ended = true;
            return;
        }
        if (!config.keepalive_interval || !keeping_alive || now < next_keepalive) {
            return;
        }
        next_keepalive = now + *config.keepalive_interval;
        if (keepalive_sent && !answered) {
            if (++unanswered >= config.keepalive_count) {
                ended = true;
                return;
            }
        } else {
            unanswered = 0;
        }
        answered = false;
        keepalive_sent = true;
        // libssh takes the answer to the last keep-alive on the next call
        // and sends nothing then: call once more when nothing went out.
        const auto before = packets.out_packets;
        ssh_send_keepalive(session);
        if (packets.out_packets == before) {
            ssh_send_keepalive(session);
        }
    }

    // Until the socket is readable (or writable, when libssh has bytes to
    // send), the bell rings or its time comes. The waits are plain handlers
    // on the strand: the first to end cancels the others, and the loop goes
    // on once every one has ended, so that none completes into a later
    // wait. A race of coroutines would start two each time round.
    asio::awaitable<void> wait() {
        auto due = idle_until;
        if (config.keepalive_interval && keeping_alive) {
            due = std::min(due, next_keepalive);
        }
        bell.expires_at(due);
        const int flags = started ? ssh_get_poll_flags(session) : 0;
        const bool writes = (flags & SSH_WRITE_PENDING) != 0;
        auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this, writes](auto handler) {
                struct Waits {
                    decltype(handler) resume;
                    int left;
                    bool ended_one = false;
                };
                auto waits = std::make_shared<Waits>(Waits{std::move(handler), writes ? 3 : 2});
                auto ended_one = [this, waits](error_code) {
                    if (!waits->ended_one) {
                        waits->ended_one = true;
                        error_code ignored;
                        socket.cancel(ignored);
                        bell.cancel();
                    }
                    if (--waits->left == 0) {
                        auto resume = std::move(waits->resume);
                        std::move(resume)();
                    }
                };
                socket.async_wait(Socket::wait_read, asio::bind_executor(strand, ended_one));
                if (writes) {
                    socket.async_wait(Socket::wait_write, asio::bind_executor(strand, ended_one));
                }
                bell.async_wait(asio::bind_executor(strand, ended_one));
            },
            asio::use_awaitable);
        co_await std::move(waiting);
    }

    void finish() {
        if (finished) {
            return;
        }
        finished = true;
        ended = true;
        for (const auto& st : channels) {
            free_channel(*st);
            end_messages(*st);
        }
        channels.clear();
        ops.clear();
        stop_waiters.clear();
        if (event != nullptr) {
            ssh_event_free(event);
            event = nullptr;
        }
        if (session != nullptr) {
            ssh_free(session);
            session = nullptr;
        }
        close_duplicate();
        error_code ignored;
        socket.close(ignored);
    }

    // Closes the duplicate unless libssh did: its number is closed only
    // while it still names this connection's socket, as a number libssh
    // closed may already be another thread's descriptor.
    void close_duplicate() {
        if (duplicate < 0) {
            return;
        }
        const int fd = std::exchange(duplicate, -1);
        struct stat ours {};
        struct stat theirs {};
        if (::fstat(socket.native_handle(), &ours) == 0 && ::fstat(fd, &theirs) == 0 &&
            ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino) {
            ::close(fd);
        }
    }
};

asio::awaitable<void> actor(std::shared_ptr<Core> core) {
    try {
        co_await core->loop();
    } catch (...) {
        // Ends the connection below, as a failure would.
    }
    core->finish();
}

}  // namespace detail

namespace {

using detail::ChannelState;
using detail::Core;

std::expected<void, ChannelError> answered(ssh_session session, int rc) {
    if (rc == SSH_OK) {
        return {};
    }
    if (ssh_get_error_code(session) == SSH_REQUEST_DENIED) {
        return std::unexpected(ChannelError::Refused);
    }
    return std::unexpected(ChannelError::Lost);
}

// The same socket on another executor's context; left where it was when
// it cannot be moved.
Socket moved_to(Socket socket, const asio::any_io_executor& ex) {
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) {
        return socket;
    }
    const auto fd = socket.release(ec);
    if (ec) {
        return socket;
    }
    Socket moved(ex);
    moved.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
    }
    return moved;
}

// Stops a connection whose opening was abandoned or failed.
struct StopUnlessKept {
    std::shared_ptr<Core> core;
    ~StopUnlessKept() {
        if (core) {
            core->stop(std::nullopt);
        }
    }
};

}  // namespace

// --- Channel ---

Channel& Channel::operator=(Channel&& o) noexcept {
    if (this != &o) {
        release();
        core_ = std::move(o.core_);
        state_ = std::move(o.state_);
    }
    return *this;
}

Channel::~Channel() {
    release();
}

void Channel::release() {
    if (!core_ || !state_) {
        return;
    }
    asio::post(core_->strand, [core = core_, st = state_] {
        st->released = true;
        {
            std::lock_guard lock(st->mu);
            st->queue.clear();
        }
        core->ring();
    });
    core_.reset();
    state_.reset();
}

asio::awaitable<std::expected<void, ChannelError>> Channel::request(Request call) {
    if (!core_) {
        co_return std::unexpected(ChannelError::Lost);
    }
    auto pair = runtime::oneshot<std::expected<void, ChannelError>>();
    auto st = state_;
    core_->submit(st.get(), [st, call = std::move(call), tx = std::move(pair.sender)]() mutable {
        if (st->channel == nullptr) {
            tx.send(std::unexpected(ChannelError::Lost));
            return true;
        }
        const int rc = call(st->channel);
        if (rc == SSH_AGAIN) {
            // An answer never comes on a channel the device has ended.
            if (st->closed || st->eof) {
                tx.send(std::unexpected(ChannelError::Closed));
                return true;
            }
            return false;
        }
        tx.send(answered(st->core->session, rc));
        return true;
    });
    auto got = co_await pair.receiver.recv();
    if (!got) {
        co_return std::unexpected(ChannelError::Lost);
    }
    co_return std::move(*got);
}

asio::awaitable<std::expected<void, ChannelError>> Channel::exec(std::string command) {
    Request call = [command = std::make_shared<const std::string>(std::move(command))](
                       ssh_channel c) { return ssh_channel_request_exec(c, command->c_str()); };
    co_return co_await request(std::move(call));
}

asio::awaitable<std::expected<void, ChannelError>> Channel::subsystem(std::string name) {
    Request call = [name = std::make_shared<const std::string>(std::move(name))](ssh_channel c) {
        return ssh_channel_request_subsystem(c, name->c_str());
    };
    co_return co_await request(std::move(call));
}

asio::awaitable<std::expected<void, ChannelError>> Channel::pty(std::string term,
                                                                std::uint16_t cols,
                                                                std::uint16_t rows) {
    // Pixel sizes 0 and no terminal modes: libssh sends only the end mark.
    Request call = [term = std::make_shared<const std::string>(std::move(term)), cols,
                    rows](ssh_channel c) {
        return ssh_channel_request_pty_size(c, term->c_str(), cols, rows);
    };
    co_return co_await request(std::move(call));
}

asio::awaitable<std::expected<void, ChannelError>> Channel::shell() {
    Request call = [](ssh_channel c) { return ssh_channel_request_shell(c); };
    co_return co_await request(std::move(call));
}

asio::awaitable<std::expected<void, ChannelError>> Channel::window_change(std::uint16_t cols,
                                                                          std::uint16_t rows) {
    Request call = [cols, rows](ssh_channel c) {
        return ssh_channel_change_pty_size(c, cols, rows);
    };
    co_return co_await request(std::move(call));
}

asio::awaitable<std::optional<ChannelMessage>> Channel::next() {
    if (!state_) {
        co_return std::nullopt;
    }
    auto st = state_;
    auto ready = [&] { return !st->queue.empty() || st->ended; };
    co_await st->readers.wait(st->mu, ready);
    std::optional<ChannelMessage> out;
    bool was_full = false;
    {
        std::lock_guard lock(st->mu);
        if (st->queue.empty()) {
            co_return std::nullopt;
        }
        was_full = st->queue.size() >= st->capacity;
        out = std::move(st->queue.front());
        st->queue.pop_front();
    }
    if (was_full) {
        core_->poke();
    }
    co_return out;
}

asio::awaitable<std::expected<void, ChannelError>> Channel::write(std::string bytes) {
    if (!core_) {
        co_return std::unexpected(ChannelError::Lost);
    }
    auto pair = runtime::oneshot<std::expected<void, ChannelError>>();
    auto st = state_;
    core_->submit(st.get(), [st, bytes = std::make_shared<const std::string>(std::move(bytes)),
                             sent = std::size_t{0}, tx = std::move(pair.sender)]() mutable {
        while (sent < bytes->size()) {
            if (st->channel == nullptr) {
                tx.send(std::unexpected(ChannelError::Lost));
                return true;
            }
            const std::size_t left =
                std::min<std::size_t>(bytes->size() - sent, std::numeric_limits<uint32_t>::max());
            const int n =
                ssh_channel_write(st->channel, bytes->data() + sent, static_cast<uint32_t>(left));
            if (n < 0) {
                tx.send(std::unexpected(ChannelError::Lost));
                return true;
            }
            if (n == 0) {
                // The device's window is full: again when it grows.
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        tx.send({});
        return true;
    });
    auto got = co_await pair.receiver.recv();
    if (!got) {
        co_return std::unexpected(ChannelError::Lost);
    }
    co_return std::move(*got);
}

void Channel::queue_write(std::string bytes, std::size_t from) {
    if (!core_) {
        return;
    }
    auto st = state_;
    core_->submit(st.get(), [st, bytes = std::make_shared<const std::string>(std::move(bytes)),
                             sent = from]() mutable {
        while (sent < bytes->size()) {
            if (st->channel == nullptr) {
                return true;
            }
            const std::size_t left =
                std::min<std::size_t>(bytes->size() - sent, std::numeric_limits<uint32_t>::max());
            const int n =
                ssh_channel_write(st->channel, bytes->data() + sent, static_cast<uint32_t>(left));
            if (n < 0) {
                detail::end_messages(*st);
                return true;
            }
            if (n == 0) {
                // The device's window is full: again when it grows.
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    });
}

asio::awaitable<std::expected<void, ChannelError>> Channel::send_eof() {
    // Sent once the call returns, whether or not the socket took it yet.
    Request call = [](ssh_channel c) {
        const int rc = ssh_channel_send_eof(c);
        return rc == SSH_AGAIN ? SSH_OK : rc;
    };
    co_return co_await request(std::move(call));
}

asio::awaitable<void> Channel::close(std::chrono::milliseconds wait) {
    if (!state_) {
        co_return;
    }
    Request call = [](ssh_channel c) {
        const int rc = ssh_channel_close(c);
        return rc == SSH_AGAIN ? SSH_OK : rc;
    };
    auto asked = co_await request(std::move(call));
    if (asked) {
        auto closing = until_closed();
        co_await runtime::timeout(wait, std::move(closing));
    }
    release();
}

asio::awaitable<void> Channel::until_closed() {
    while (auto m = co_await next()) {
        if (m->kind == ChannelMessage::Kind::Close) {
            co_return;
        }
    }
}

// --- Connection ---

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        release();
        core_ = std::move(o.core_);
    }
    return *this;
}

Connection::~Connection() {
    release();
}

void Connection::release() {
    if (core_) {
        core_->stop(std::nullopt);
        core_.reset();
    }
}

void Connection::keep_alive() {
    if (core_) {
        core_->start_keepalives();
    }
}

ssh_session Connection::native() const {
    return core_ ? core_->session : nullptr;
}

asio::awaitable<std::expected<Connection, Handshake>> Connection::open(
    Socket socket, ClientConfig config, observer::Observer observer) {
    initialise_once();
    auto ex = co_await asio::this_coro::executor;
    // The connection's steps (libssh's reads and writes, the ciphers) run
    // on a lane beside the caller's when there is one, its socket moved
    // there: a relay moving bytes through the connection and the
    // connection itself then take a thread each.
    if (auto beside = runtime::lane_beside(ex)) {
        socket = moved_to(std::move(socket), *beside);
        ex = *beside;
    }
    auto core = std::make_shared<Core>(ex, std::move(socket), config);
    // Counted on its lane while it lives, so that the next connection, and
    // a session's WebSocket, is placed beside it rather than on it.
    core->lane_hold = runtime::hold_lane(ex);
    if (!core->prepare()) {
        co_return std::unexpected(Handshake::NoKeyExchange);
    }
    asio::co_spawn(core->strand, detail::actor(core), asio::detached);
    StopUnlessKept guard{core};

    auto pair = runtime::oneshot<std::expected<void, Handshake>>();
    Core* c = core.get();
    core->submit(
        nullptr, [c, observer = std::move(observer), tx = std::move(pair.sender)]() mutable {
            c->started = true;
            const int rc = ssh_connect(c->session);
            if (rc == SSH_AGAIN) {
                return false;
            }
            if (rc != SSH_OK) {
                c->ended = true;
                const bool spoke = ssh_get_serverbanner(c->session) != nullptr;
                tx.send(std::unexpected(spoke ? Handshake::NoKeyExchange : Handshake::Dropped));
                return true;
            }
            if (!observer.check(presented_key(c->session))) {
                c->stopping = true;
                tx.send(std::unexpected(Handshake::KeyRefused));
                return true;
            }
            c->event = ssh_event_new();
            if (c->event == nullptr || ssh_event_add_session(c->event, c->session) != SSH_OK) {
                c->ended = true;
                tx.send(std::unexpected(Handshake::NoKeyExchange));
                return true;
            }
            tx.send({});
            return true;
        });
    auto got = co_await pair.receiver.recv();
    if (!got) {
        co_return std::unexpected(Handshake::NoKeyExchange);
    }
    if (!*got) {
        co_return std::unexpected(got->error());
    }
    guard.core.reset();
    co_return Connection(std::move(core));
}

asio::awaitable<void> Connection::disconnect() {
    if (!core_) {
        co_return;
    }
    auto pair = runtime::oneshot<bool>();
    core_->stop(std::move(pair.sender));
    core_.reset();
    co_await pair.receiver.recv();
}

asio::awaitable<std::expected<Channel, ChannelError>> Connection::open_session() {
    if (!core_) {
        co_return std::unexpected(ChannelError::Lost);
    }
    auto pair = runtime::oneshot<std::expected<Channel, ChannelError>>();
    std::shared_ptr<Core> core = core_;
    std::shared_ptr<ChannelState> st;
    core->submit(nullptr, [core, st, tx = std::move(pair.sender)]() mutable {
        if (!st) {
            ssh_channel channel = ssh_channel_new(core->session);
            if (channel == nullptr) {
                tx.send(std::unexpected(ChannelError::Lost));
                return true;
            }
            st = std::make_shared<ChannelState>(
                std::max<std::size_t>(core->config.channel_buffer, 1));
            st->core = core.get();
            st->channel = channel;
            ssh_callbacks_init(&st->callbacks);
            st->callbacks.userdata = st.get();
            st->callbacks.channel_data_function = detail::on_data;
            st->callbacks.channel_eof_function = detail::on_eof;
            st->callbacks.channel_close_function = detail::on_close;
            st->callbacks.channel_exit_status_function = detail::on_exit_status;
            st->callbacks.channel_exit_signal_function = detail::on_exit_signal;
            ssh_set_channel_callbacks(channel, &st->callbacks);
            core->channels.push_back(st);
        }
        const int rc = ssh_channel_open_session(st->channel);
        if (rc == SSH_AGAIN) {
            return false;
        }
        auto result = answered(core->session, rc);
        if (!result) {
            st->released = true;
            tx.send(std::unexpected(result.error()));
            return true;
        }
        // A caller that has gone drops the handle, which frees the channel.
        tx.send(Channel(core, st));
        return true;
    });
    auto got = co_await pair.receiver.recv();
    if (!got) {
        co_return std::unexpected(ChannelError::Lost);
    }
    co_return std::move(*got);
}

asio::awaitable<int> Connection::drive(Call call, int again) {
    if (!core_) {
        co_return SSH_ERROR;
    }
    auto pair = runtime::oneshot<int>();
    core_->submit(nullptr, [call = std::move(call), again, tx = std::move(pair.sender)]() mutable {
        const int rc = call();
        if (rc == again) {
            return false;
        }
        tx.send(rc);
        return true;
    });
    auto got = co_await pair.receiver.recv();
    co_return got ? *got : SSH_ERROR;
}

asio::awaitable<int> Connection::once(Call call) {
    // No libssh call answers this.
    constexpr int kNever = std::numeric_limits<int>::min();
    co_return co_await drive(std::move(call), kNever);
}

}  // namespace hub::fleet::ssh
