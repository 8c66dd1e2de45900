#pragma once

// A running entrance for the listener's tests: the real listener, accept
// loops and serving on loopback, a small router, and blocking clients.

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fleet/access/listen/listen.hpp"
#include "fleet/access/listen/serve.hpp"
#include "http/stream.hpp"
#include "runtime/runtime.hpp"

namespace listen_test {

namespace asio = boost::asio;
namespace listen = hub::fleet::access::listen;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes; no fixed sleeps.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) {
            return true;
        }
        std::this_thread::yield();
        std::this_thread::sleep_for(1ms);  // a poll interval, not a wait for an event
    }
    return done();
}

// How many /slow requests have reached the router.
inline std::atomic<int> slow_started{0};
// How many requests the router keeps their connection's slot for: /signed-in
// told the listener that its caller is signed in, /take took the stream.
inline std::atomic<int> kept_started{0};

// A stream a route took over, as a WebSocket's: it answers the first bytes
// that come with "ok", then closes.
inline asio::awaitable<void> answer_once_taken(std::shared_ptr<hub::http::AnyStream> stream) {
    char got[64];
    auto [ec, n] =
        co_await stream->async_read_some(asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    if (!ec) {
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        co_await asio::async_write(*stream, asio::buffer(reply),
                                   asio::as_tuple(asio::use_awaitable));
    }
    stream->close();
}

// A small route table: /health "ok", /peer the peer as text, /slow?<ms>,
// /big (64 MiB), /echo (the body back), /signed-in ("in" and the body
// back, once the listener was told that the caller is signed in), /take
// (the stream taken over; see answer_once_taken).
inline hub::http::Respond test_router() {
    return [](hub::http::Exchange& ex) -> asio::awaitable<hub::http::Response> {
        hub::http::Response res{boost::beast::http::status::ok, 11};
        const std::string target(ex.head.target());
        if (target == "/health") {
            res.body() = "ok";
        } else if (target == "/peer") {
            res.body() = ex.peer.client.to_string() + " " + std::to_string(ex.peer.port) +
                         (ex.peer.via_link ? " link" : "") + (ex.peer.tls ? " tls" : "");
        } else if (target.starts_with("/slow?")) {
            ++slow_started;
            asio::steady_timer t(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(std::stoi(target.substr(6))));
            co_await t.async_wait(asio::use_awaitable);
            res.body() = "slow";
        } else if (target == "/big") {
            res.body() = std::string(64 * 1024 * 1024, 'x');
        } else if (target.starts_with("/signed-in")) {
            // /signed-in?N signs in with credential N (0 unless given), and
            // /signed-in?N-limited with one of fewer rights.
            hub::http::Credential credential;
            if (const auto q = target.find('?'); q != std::string::npos) {
                credential.id[0] = static_cast<std::uint8_t>(std::stoi(target.substr(q + 1)));
                credential.limited = target.ends_with("-limited");
            }
            if (ex.signed_in && ex.signed_in(credential) == hub::http::Keeping::Crowded) {
                res.result(boost::beast::http::status::service_unavailable);
                res.body() = "crowded";
                res.keep_alive(false);
                co_return res;
            }
            ++kept_started;
            auto body = co_await ex.read_body(1024);
            if (!body) {
                res.result(400);
            } else {
                res.body() = "in" + *body;
            }
        } else if (target == "/take") {
            if (auto taken = ex.take_stream ? ex.take_stream() : nullptr) {
                ++kept_started;
                std::shared_ptr<hub::http::AnyStream> stream(std::move(taken));
                const auto on = stream->get_executor();
                asio::co_spawn(on, answer_once_taken(std::move(stream)), asio::detached);
            }
        } else if (target == "/echo") {
            auto body = co_await ex.read_body(1024);
            if (!body) {
                res.result(body.error() == hub::http::BodyError::TooLarge ? 413 : 400);
            } else {
                res.body() = *body;
            }
        } else {
            res.result(boost::beast::http::status::not_found);
        }
        co_return res;
    };
}

class Hub {
  public:
    struct Options {
        std::optional<listen::TlsFiles> tls;
        std::string link_path;
        listen::Gate gate;
        listen::ServingLimits limits = listen::serving_limits;
        std::chrono::milliseconds drain = 10000ms;
        hub::http::Respond router = test_router();
        std::function<std::chrono::system_clock::time_point()> now = [] {
            return std::chrono::system_clock::now();
        };
        // Single-threaded lanes to place connections on, a thread each;
        // none: a strand of the listener's context each.
        std::size_t lanes = 0;
    };

    explicit Hub(Options options, std::string address = "127.0.0.1")
        : stop_(stopping_, std::chrono::steady_clock::time_point::max()) {
        auto setup = listen::ListenSetup{options.now, workers_.get_executor(),
                                         [this](const listen::LogLine& l) { record(l); }};
        auto listening = asio::co_spawn(
            io_,
            listen::listen(tcp::endpoint(asio::ip::make_address(address), 0), options.tls, setup),
            asio::use_future);
        for (int i = 0; i < 4; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
        std::vector<asio::any_io_executor> lanes;
        for (std::size_t i = 0; i < options.lanes; ++i) {
            auto& lane = *lanes_.emplace_back(std::make_unique<runtime::Context>(1));
            lane_guards_.emplace_back(lane.get_executor());
            lanes.push_back(lane.get_executor());
            lane_threads_.emplace_back([&lane] { lane.run(); });
        }
        auto result = listening.get();
        if (!result) {
            error = listen::to_string(result.error());
            return;
        }
        endpoint = *result->local_addr();
        current = result->tls ? result->tls->current : nullptr;
        listen::Entrance entrance{std::move(*result), nullptr, std::move(options.gate)};
        if (!options.link_path.empty()) {
            auto link = listen::link::link_socket(io_.get_executor(), options.link_path);
            if (!link) {
                error = listen::to_string(link.error());
                return;
            }
            entrance = listen::Entrance::with_link(std::move(entrance), std::move(*link));
        }
        // What Entrance::serve_until does, with the serving kept here so
        // that a test can see its slot pool.
        serving_ = listen::serve::Serving::make(
            options.router, std::move(entrance.gate), entrance.listening.tls, options.limits,
            [this](const listen::LogLine& l) { record(l); }, std::move(lanes));
        auto holder = std::make_shared<listen::Entrance>(std::move(entrance));
        served_ =
            asio::co_spawn(io_, serve(holder, serving_, this, options.drain), asio::use_future);
    }

    ~Hub() {
        stop();
        if (served_.valid()) {
            served_.wait_for(20s);
        }
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
        lane_guards_.clear();
        for (auto& lane : lanes_) {
            lane->stop();
        }
        for (auto& t : lane_threads_) {
            t.join();
        }
        // A kept TLS connection moved to another lane still holds timers of
        // the lane it came in on: every context is shut down before any goes.
        for (auto& lane : lanes_) {
            lane->shut_down();
        }
        io_.shut_down();
    }

    // The first stop signal; returns when serving has ended.
    void stop() {
        if (stopped_) {
            return;
        }
        stopped_ = true;
        // The timer set to have passed rather than cancelled: a stop asked
        // before the serving began its wait still ends that wait.
        asio::post(stopping_,
                   [this] { stop_.expires_at(std::chrono::steady_clock::time_point::min()); });
        if (served_.valid()) {
            served_.wait_for(20s);
        }
    }

    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            out.push_back(l.message);
        }
        return out;
    }
    std::vector<listen::LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // The connections' slots offered as `standing` (see listen::slots).
    std::size_t offered(listen::slots::Standing standing) const {
        return serving_->tcp_pool->offered(standing);
    }
    // The connections' slots counted as held.
    std::size_t in_use() const { return serving_->tcp_pool->in_use(); }
    // The connections `from` holds (an IPv6 address's by its /64).
    std::size_t held_by(const std::string& from) const {
        return serving_->tcp_pool->held_by(asio::ip::make_address(from));
    }

    asio::io_context& io() { return io_; }
    asio::thread_pool& workers() { return workers_; }

    std::string error;
    tcp::endpoint endpoint;
    std::shared_ptr<listen::certificate::Current> current;

  private:
    static asio::awaitable<void> serve(std::shared_ptr<listen::Entrance> entrance,
                                       std::shared_ptr<listen::serve::Serving> serving, Hub* hub,
                                       std::chrono::milliseconds drain) {
        listen::serve::Ways ways{entrance->listening.acceptor, entrance->link};
        std::function<asio::awaitable<void>()> stop = [hub]() -> asio::awaitable<void> {
            co_await asio::co_spawn(hub->stopping_, stop_asked(hub), asio::use_awaitable);
        };
        co_await listen::serve::run(std::move(serving), ways, std::move(stop), drain);
    }

    // On the stop timer's strand, where the stop sets it.
    static asio::awaitable<void> stop_asked(Hub* hub) {
        co_await hub->stop_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    void record(const listen::LogLine& l) {
        std::lock_guard lock(mutex_);
        lines_.push_back(l);
    }

    runtime::Context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    asio::thread_pool workers_{2};
    asio::strand<asio::io_context::executor_type> stopping_{io_.get_executor()};
    asio::steady_timer stop_;
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<runtime::Context>> lanes_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> lane_guards_;
    std::vector<std::thread> lane_threads_;
    std::shared_ptr<listen::serve::Serving> serving_;
    std::future<void> served_;
    bool stopped_ = false;
    std::mutex mutex_;
    std::vector<listen::LogLine> lines_;
};

// A blocking client socket whose reads give up after `patience`.
class Client {
  public:
    explicit Client(const tcp::endpoint& to, const std::string& from = "",
                    std::chrono::milliseconds patience = 5000ms)
        : socket_(io_) {
        socket_.open(to.protocol());
        if (!from.empty()) {
            socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
        }
        timeval tv{static_cast<time_t>(patience.count() / 1000),
                   static_cast<suseconds_t>((patience.count() % 1000) * 1000)};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        socket_.connect(to, ec);
    }

    boost::system::error_code ec;

    bool send(const std::string& bytes) {
        boost::system::error_code e;
        asio::write(socket_, asio::buffer(bytes), e);
        return !e;
    }

    // Reads until the peer closes (or the patience runs out); what arrived.
    std::string read_all(boost::system::error_code* end = nullptr) {
        std::string out = std::exchange(pending_, {});
        char buf[65536];
        for (;;) {
            boost::system::error_code e;
            const auto n = read_some(buf, sizeof buf, e);
            out.append(buf, n);
            if (e) {
                if (end) {
                    *end = e;
                }
                return out;
            }
        }
    }

    // Reads one response with a Content-Length body; bytes of the next one
    // that came in the same read are kept for it.
    std::string read_response() {
        std::string out = std::exchange(pending_, {});
        char buf[4096];
        for (;;) {
            const auto head_end = out.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const auto cl = out.find("Content-Length: ");
                const std::size_t length =
                    cl == std::string::npos || cl > head_end ? 0 : std::stoul(out.substr(cl + 16));
                if (out.size() >= head_end + 4 + length) {
                    pending_ = out.substr(head_end + 4 + length);
                    out.resize(head_end + 4 + length);
                    return out;
                }
            }
            boost::system::error_code e;
            const auto n = read_some(buf, sizeof buf, e);
            out.append(buf, n);
            if (e) {
                return out;
            }
        }
    }

    // True when the peer closed without sending a byte.
    bool closed_silently() {
        boost::system::error_code e;
        const auto got = read_all(&e);
        return got.empty() && (e == asio::error::eof || e == asio::error::connection_reset);
    }

    tcp::socket& socket() { return socket_; }

  private:
    // A plain recv, so that the receive time-out applies.
    std::size_t read_some(char* buf, std::size_t size, boost::system::error_code& e) {
        const auto n = ::recv(socket_.native_handle(), buf, size, 0);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            e = asio::error::eof;
        } else {
            e = boost::system::error_code(errno, boost::system::system_category());
        }
        return 0;
    }

    asio::io_context io_;
    tcp::socket socket_;
    std::string pending_;
};

inline std::string get(const std::string& path, bool keep_alive = false) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
}

// Runs a shell command; its standard output and exit status.
inline std::pair<std::string, int> shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        return {"", -1};
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    const int status = ::pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A fresh private folder under the temporary directory.
inline std::filesystem::path temp_folder(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() /
               (name + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return dir;
}

// A self-signed certificate and key made by the openssl command.
inline listen::TlsFiles make_certificate(const std::filesystem::path& dir, const std::string& name,
                                         const std::string& algorithm = "ec") {
    const auto cert = (dir / (name + ".crt")).string();
    const auto key = (dir / (name + ".key")).string();
    const std::string newkey =
        algorithm == "ec" ? "-newkey ec -pkeyopt ec_paramgen_curve:P-256" : "-newkey " + algorithm;
    shell("openssl req -x509 " + newkey + " -nodes -days 2 -subj /CN=" + name + " -keyout " + key +
          " -out " + cert + " 2>/dev/null");
    return {cert, key};
}

}  // namespace listen_test
