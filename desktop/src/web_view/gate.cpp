// The gate: a SOCKS5 listener (username and password only) on 127.0.0.1,
// one thread per connection. The first byte the engine sends tells a TLS
// connection from a plain one; a TLS one to a judged origin ends at the
// gate, which judges its own connection to the site before it answers the
// engine's hello. Any local user can connect, so
// the connections are counted, a greeting has one deadline however slowly
// its bytes come, and the oldest unfinished greeting makes room for a new
// one: a flood of idle connections never locks the engine out.

#include "web_view/gate.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "process_log.hpp"
#include "web_view/certificate.hpp"
#include "web_view/detail/no_sigpipe.hpp"
#include "web_view/detail/ready_by.hpp"
#include "web_view/engine_tls.hpp"

namespace pelko_desktop::web_view::gate {
namespace {

constexpr std::string_view target = "pelko_desktop::web_view::gate";
// From the connection to the first bytes to relay, however slowly they come.
constexpr auto greeting_limit = std::chrono::seconds(10);
// Connections still greeting (not yet authenticated); one more ends the
// oldest of them.
constexpr std::size_t most_greetings = 64;
// Connections in all, each a thread; one more is refused at once.
constexpr std::size_t most_connections = 512;
// How long the listener rests when the process is out of descriptors.
constexpr auto out_of_descriptors_pause = std::chrono::milliseconds(100);
constexpr auto site_limit = std::chrono::seconds(10);
// From a judged site's answer to the end of the engine's handshake.
constexpr auto engine_handshake_limit = std::chrono::seconds(10);
constexpr std::size_t relay_buffer = 64 * 1024;
// From the gate's stop, which ends every connection's sockets, to the last
// connection's thread gone: above the one wait no ended socket cuts short,
// the gate's own connection to a site.
constexpr auto stop_limit = site_limit + std::chrono::seconds(5);
constexpr unsigned char tls_handshake = 0x16;

struct Credential {
    std::string password;
    std::string session;
};

// A connection from its request on: a new tab or pin of its origin ends it
// at whatever point it has reached.
struct Tunnel {
    std::string session;
    std::string host;
    std::uint16_t port;
    int client;
    int server = -1;  // once connected
    bool ended = false;
};

struct Greeting {
    std::uint64_t id;
    int fd;
};

// A connection's thread, with the connection's socket until it is closed.
struct Worker {
    std::thread thread;
    int fd;
};

struct State {
    std::mutex lock;
    Hooks hooks;
    std::map<std::string, Credential> users;
    std::list<Tunnel> tunnels;
    std::list<Greeting> greetings;  // oldest first
    // The gate's certificate per session, and the hosts each session has
    // been told to accept it for.
    std::map<std::string, std::shared_ptr<const Identity>> identities;
    std::set<std::pair<std::string, std::string>> allowed;
    std::size_t connections = 0;
    std::uint64_t next_connection = 0;
    // The threads of the connections being served, and the last one that
    // was through, which the next one through joins: a thread is over, its
    // OpenSSL state freed, only once joined.
    std::map<std::uint64_t, Worker> workers;
    std::thread finished;
    std::condition_variable gone;  // a worker left
    std::thread acceptor;
    bool stopping = false;
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> listening{false};
};

State& state() {
    static State* s = new State;  // lives as long as the process
    return *s;
}

std::optional<std::string> random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (::getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) {
        return std::nullopt;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : raw) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

using Deadline = std::chrono::steady_clock::time_point;

// Some bytes, at most size, before the deadline; 0 or less when none came.
ssize_t receive_by(int fd, void* out, std::size_t size, Deadline deadline, int flags = 0) {
    for (;;) {
        if (!detail::ready_by(fd, POLLIN, deadline)) {
            return -1;
        }
        const ssize_t n = ::recv(fd, out, size, flags);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        return n;
    }
}

bool read_exact(int fd, void* out, std::size_t size, Deadline deadline) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t n = receive_by(fd, p, size, deadline);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The session the credential belongs to.
std::optional<std::string> authenticate(int fd, Deadline deadline) {
    unsigned char head[2];
    if (!read_exact(fd, head, 2, deadline) || head[0] != 5) {
        return std::nullopt;
    }
    std::vector<unsigned char> methods(head[1]);
    if (!read_exact(fd, methods.data(), methods.size(), deadline)) {
        return std::nullopt;
    }
    bool offered = false;
    for (auto m : methods) {
        offered = offered || m == 2;
    }
    const unsigned char choice[2] = {5, static_cast<unsigned char>(offered ? 2 : 0xFF)};
    if (!write_all(fd, choice, 2) || !offered) {
        return std::nullopt;
    }
    unsigned char version = 0, length = 0;
    if (!read_exact(fd, &version, 1, deadline) || version != 1 ||
        !read_exact(fd, &length, 1, deadline)) {
        return std::nullopt;
    }
    std::string user(length, '\0');
    if (!read_exact(fd, user.data(), user.size(), deadline) ||
        !read_exact(fd, &length, 1, deadline)) {
        return std::nullopt;
    }
    std::string password(length, '\0');
    if (!read_exact(fd, password.data(), password.size(), deadline)) {
        return std::nullopt;
    }
    std::optional<std::string> session;
    {
        auto& s = state();
        std::lock_guard guard(s.lock);
        auto it = s.users.find(user);
        if (it != s.users.end() && it->second.password.size() == password.size() &&
            CRYPTO_memcmp(it->second.password.data(), password.data(), password.size()) == 0) {
            session = it->second.session;
        }
    }
    const unsigned char answer[2] = {1, static_cast<unsigned char>(session ? 0 : 1)};
    if (!write_all(fd, answer, 2)) {
        return std::nullopt;
    }
    return session;
}

struct Request {
    std::string host;  // a name, a dotted IPv4 address or an IPv6 address
    std::uint16_t port = 0;
};

std::optional<Request> read_request(int fd, Deadline deadline) {
    unsigned char head[4];
    if (!read_exact(fd, head, 4, deadline) || head[0] != 5) {
        return std::nullopt;
    }
    auto refuse = [fd](unsigned char why) {
        const unsigned char reply[10] = {5, why, 0, 1, 0, 0, 0, 0, 0, 0};
        write_all(fd, reply, sizeof reply);
        return std::nullopt;
    };
    if (head[1] != 1) {
        return refuse(7);  // only CONNECT
    }
    Request r;
    if (head[3] == 1) {
        unsigned char a[4];
        char text[INET_ADDRSTRLEN];
        if (!read_exact(fd, a, 4, deadline) ||
            ::inet_ntop(AF_INET, a, text, sizeof text) == nullptr) {
            return std::nullopt;
        }
        r.host = text;
    } else if (head[3] == 4) {
        unsigned char a[16];
        char text[INET6_ADDRSTRLEN];
        if (!read_exact(fd, a, 16, deadline) ||
            ::inet_ntop(AF_INET6, a, text, sizeof text) == nullptr) {
            return std::nullopt;
        }
        r.host = text;
    } else if (head[3] == 3) {
        unsigned char length = 0;
        if (!read_exact(fd, &length, 1, deadline)) {
            return std::nullopt;
        }
        r.host.resize(length);
        if (!read_exact(fd, r.host.data(), r.host.size(), deadline)) {
            return std::nullopt;
        }
    } else {
        return refuse(8);
    }
    unsigned char port[2];
    if (!read_exact(fd, port, 2, deadline)) {
        return std::nullopt;
    }
    r.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
    return r;
}

int connect_to(const Request& r) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(r.port);
    if (::getaddrinfo(r.host.c_str(), port.c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

void relay(int a, int b) {
    std::vector<char> buffer(relay_buffer);
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
        fds[0].events = open[0] ? POLLIN : 0;
        fds[1].events = open[1] ? POLLIN : 0;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            const int other = fds[1 - i].fd;
            if (n <= 0) {
                // One side is done sending: pass the end on.
                open[i] = false;
                ::shutdown(other, SHUT_WR);
                if (n < 0) {
                    return;
                }
                continue;
            }
            if (!write_all(other, buffer.data(), static_cast<std::size_t>(n))) {
                return;
            }
        }
    }
}

// Leaves the greetings once authenticated, and the count and the socket at
// the end of the connection, whichever way it ends.
class Held {
  public:
    Held(int fd, std::uint64_t id) : fd_(fd), id_(id) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        greeted();
        {
            auto& s = state();
            std::lock_guard guard(s.lock);
            --s.connections;
            // The gate's stop ends no socket that may have been reused.
            if (auto it = s.workers.find(id_); it != s.workers.end()) {
                it->second.fd = -1;
            }
        }
        ::close(fd_);
    }
    void greeted() {
        if (greeting_) {
            greeting_ = false;
            auto& s = state();
            std::lock_guard guard(s.lock);
            s.greetings.remove_if([this](const Greeting& g) { return g.id == id_; });
        }
    }

  private:
    int fd_;
    std::uint64_t id_;
    bool greeting_ = true;
};

// A socket closed with its holder.
struct Closing {
    int fd = -1;
    Closing() = default;
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;
    ~Closing() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// The connection's place in the tunnels while it lives: taken out before
// either of its sockets is closed, so that no ending reaches a reused one.
class Listed {
  public:
    Listed(const std::string& session, const Request& request, int client) {
        auto& s = state();
        std::lock_guard guard(s.lock);
        entry_ =
            s.tunnels.insert(s.tunnels.end(), Tunnel{session, request.host, request.port, client});
        // A session that ended after this connection authenticated.
        if (std::none_of(s.users.begin(), s.users.end(),
                         [&](const auto& u) { return u.second.session == session; })) {
            entry_->ended = true;
            ::shutdown(client, SHUT_RDWR);
        }
    }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    ~Listed() {
        std::lock_guard guard(state().lock);
        state().tunnels.erase(entry_);
    }
    bool ended() const {
        std::lock_guard guard(state().lock);
        return entry_->ended;
    }
    // The site's socket, ended at once when the tunnel already was.
    void connected(int server) {
        std::lock_guard guard(state().lock);
        entry_->server = server;
        if (entry_->ended) {
            ::shutdown(server, SHUT_RDWR);
        }
    }

  private:
    std::list<Tunnel>::iterator entry_;
};

std::shared_ptr<const Identity> identity_of(const std::string& session) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    auto& identity = s.identities[session];
    if (identity == nullptr) {
        identity = Identity::make();  // tried again next time when it failed
    }
    return identity;
}

// The session told once to accept the gate's certificate for the
// host; the engine keeps that for the run.
bool allowed(const Hooks& hooks, const std::string& session, const std::string& host,
             const Identity& identity) {
    auto& s = state();
    {
        std::lock_guard guard(s.lock);
        if (s.allowed.contains({session, host})) {
            return true;
        }
    }
    if (!hooks.allow || !hooks.allow(session, host, identity.der())) {
        return false;
    }
    std::lock_guard guard(s.lock);
    s.allowed.insert({session, host});
    return true;
}

// A TLS connection to a judged origin: the engine's hello is held while the
// gate connects to the site once and the tabs judge what it presented;
// then the engine is served over the gate's certificate and the two
// sessions relayed. `site` outlives the listing that names its socket.
void judge_and_relay(const std::string& session, const Request& request, int client,
                     Deadline deadline, const Hooks& hooks, Listed& listed,
                     std::optional<SiteConnection>& site) {
    detail::NoSigpipe no_sigpipe;
    const auto identity = identity_of(session);
    auto engine = EngineSession::greet(client, identity, deadline);
    if (!engine) {
        return;
    }
    auto connected = connect_site(PinnedOrigin{Host::read(request.host), request.port},
                                  std::chrono::duration_cast<std::chrono::milliseconds>(site_limit),
                                  engine->offered());
    if (!connected) {
        process_log::warn(
            target, fmt::format("a site's certificate was not read: {}", code(connected.error())));
        return;
    }
    site.emplace(std::move(*connected));
    listed.connected(site->fd());
    const bool trusted = site->site().trusted;
    const Verdict verdict = hooks.decide
                                ? hooks.decide(session, request.host, request.port,
                                               site->site().leaf, [trusted] { return trusted; })
                                : Verdict::Refuse;
    if (verdict == Verdict::Refuse || (verdict == Verdict::Standard && !trusted) ||
        listed.ended() || !allowed(hooks, session, request.host, *identity) ||
        !engine->finish(site->protocol(),
                        std::chrono::steady_clock::now() + engine_handshake_limit)) {
        return;
    }
    engine->relay(*site);
}

void serve(int client, std::uint64_t id) {
    Held held(client, id);
    const Deadline deadline = std::chrono::steady_clock::now() + greeting_limit;
    const auto session = authenticate(client, deadline);
    if (!session) {
        return;
    }
    held.greeted();
    const auto request = read_request(client, deadline);
    if (!request) {
        return;
    }
    // Closed after the listing is gone, in this order of declaration.
    std::optional<SiteConnection> site;
    Closing server;
    Listed listed(*session, *request, client);
    // Connected as far as the engine knows; nothing reaches the site before
    // the first byte is read, and for a judged origin before the answer.
    const unsigned char granted[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    unsigned char first = 0;
    if (!write_all(client, granted, sizeof granted) ||
        receive_by(client, &first, 1, deadline, MSG_PEEK) != 1) {
        return;
    }
    Hooks hooks;
    {
        std::lock_guard guard(state().lock);
        hooks = state().hooks;
    }
    const bool tls = first == tls_handshake;
    const Route route =
        hooks.route ? hooks.route(*session, request->host, request->port, tls) : Route::Refuse;
    if (route == Route::Refuse) {
        return;
    }
    if (tls && route == Route::Judge) {
        judge_and_relay(*session, *request, client, deadline, hooks, listed, site);
        return;
    }
    // Plain http, and TLS to an origin no tab holds: the engine's own.
    server.fd = connect_to(*request);
    if (server.fd < 0) {
        return;
    }
    listed.connected(server.fd);
    relay(client, server.fd);
}

// A connection's thread: serves it, then hands itself to the next thread
// through to join, and joins the one before.
void work(int client, std::uint64_t id) {
    serve(client, id);
    std::thread before;
    {
        auto& s = state();
        std::lock_guard guard(s.lock);
        const auto it = s.workers.find(id);
        before = std::move(s.finished);
        s.finished = std::move(it->second.thread);
        s.workers.erase(it);
        s.gone.notify_all();
    }
    if (before.joinable()) {
        before.join();
    }
}

// The connection's thread, listed before it can look for itself; false
// when there is none (or the gate is stopping).
bool spawn(int client, std::uint64_t id) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    if (s.stopping) {
        return false;
    }
    try {
        s.workers.emplace(id, Worker{std::thread(work, client, id), client});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Counts the new connection in, ending the oldest greeting when too many
// are unfinished; false when the gate holds as many connections as it may.
bool admit(int client, std::uint64_t& id) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    if (s.connections >= most_connections) {
        return false;
    }
    if (s.greetings.size() >= most_greetings) {
        // Its thread sees the end, then closes the socket and leaves the count.
        ::shutdown(s.greetings.front().fd, SHUT_RDWR);
        s.greetings.pop_front();
    }
    id = s.next_connection++;
    s.greetings.push_back(Greeting{id, client});
    ++s.connections;
    return true;
}

// Takes back what admit counted for a connection that got no thread.
void unadmit(std::uint64_t id) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.greetings.remove_if([id](const Greeting& g) { return g.id == id; });
    --s.connections;
}

void accept_loop(int listener) {
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                std::this_thread::sleep_for(out_of_descriptors_pause);
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            {
                std::lock_guard guard(state().lock);
                if (state().stopping) {
                    return;
                }
            }
            process_log::warn(target, "the gate stopped accepting connections");
            state().listening.store(false);
            return;
        }
        std::uint64_t id = 0;
        if (!admit(client, id)) {
            ::close(client);
            continue;
        }
        if (!spawn(client, id)) {
            // No thread for this one: refuse it, and go on with the next.
            unadmit(id);
            ::close(client);
        }
    }
}

}  // namespace

bool start(Hooks hooks) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.hooks = std::move(hooks);
    if (s.listening.load()) {
        return true;
    }
    if (s.stopping) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        process_log::warn(target, "the gate could not listen: https tabs are off");
        return false;
    }
    s.listener = fd;
    s.port = ntohs(address.sin_port);
    try {
        s.acceptor = std::thread(accept_loop, fd);
    } catch (const std::system_error&) {
        ::close(fd);
        process_log::warn(target, "the gate could not listen: https tabs are off");
        return false;
    }
    s.listening.store(true);
    return true;
}

bool listening() {
    return state().listening.load();
}

std::uint16_t port() {
    return state().port;
}

std::optional<std::string> proxy_for(const std::string& session) {
    auto& s = state();
    if (!s.listening.load()) {
        return std::nullopt;
    }
    auto user = random_hex(8);
    auto password = random_hex(16);
    if (!user || !password) {
        return std::nullopt;
    }
    std::lock_guard guard(s.lock);
    s.users[*user] = Credential{*password, session};
    return fmt::format("socks5://{}:{}@127.0.0.1:{}", *user, *password, s.port);
}

std::optional<std::string> certificate_for(const std::string& session) {
    const auto identity = identity_of(session);
    if (identity == nullptr) {
        return std::nullopt;
    }
    return identity->der();
}

namespace {

// Under the state's lock.
void end_tunnel(Tunnel& t) {
    t.ended = true;
    ::shutdown(t.client, SHUT_RDWR);
    if (t.server >= 0) {
        ::shutdown(t.server, SHUT_RDWR);
    }
}

}  // namespace

void close_tunnels(const std::string& session, const PinnedOrigin& origin) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    for (auto& t : s.tunnels) {
        if (t.session == session && origin.holds(t.host, t.port)) {
            end_tunnel(t);
        }
    }
}

void end(const std::string& session) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    std::erase_if(s.users, [&](const auto& u) { return u.second.session == session; });
    s.identities.erase(session);
    std::erase_if(s.allowed, [&](const auto& a) { return a.first == session; });
    for (auto& t : s.tunnels) {
        if (t.session == session) {
            end_tunnel(t);
        }
    }
}

bool stop() {
    auto& s = state();
    std::unique_lock guard(s.lock);
    s.stopping = true;
    s.listening.store(false);
    if (s.listener >= 0) {
        ::shutdown(s.listener, SHUT_RDWR);  // the acceptor's accept ends
    }
    s.users.clear();
    for (auto& t : s.tunnels) {
        end_tunnel(t);
    }
    for (auto& [id, worker] : s.workers) {
        if (worker.fd >= 0) {
            ::shutdown(worker.fd, SHUT_RDWR);
        }
    }
    const bool through = s.gone.wait_until(guard, std::chrono::steady_clock::now() + stop_limit,
                                           [&s] { return s.workers.empty(); });
    std::thread acceptor = std::move(s.acceptor);
    std::thread last = std::move(s.finished);
    guard.unlock();
    if (acceptor.joinable()) {
        acceptor.join();
    }
    // Each thread through joined the one before it.
    if (last.joinable()) {
        last.join();
    }
    if (!through) {
        process_log::warn(target, "a connection of the gate was still open at the program's end");
    }
    return through;
}

}  // namespace pelko_desktop::web_view::gate
