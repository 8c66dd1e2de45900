// TXT look-ups on a c-ares channel of their own, driven by the caller's
// executor: the channel's sockets are watched with asio and handed back to
// c-ares when they are ready, until the answer or the limit.

#include "devicelink/txt.hpp"

#include <ares.h>
#include <arpa/nameser.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

namespace pelko::link::devicelink {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct Channel {
    ares_channel channel = nullptr;
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        if (channel != nullptr) {
            ares_destroy(channel);
        }
    }
};

// What the query's callback leaves behind.
struct Query {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::string> texts;
};

void on_answer(void* arg, int status, int, unsigned char* abuf, int alen) {
    auto* q = static_cast<Query*>(arg);
    q->done = true;
    q->status = status;
    if (status != ARES_SUCCESS || abuf == nullptr || alen <= 0) {
        return;
    }
    ares_txt_ext* first = nullptr;
    q->status = ares_parse_txt_reply_ext(abuf, alen, &first);
    if (q->status != ARES_SUCCESS) {
        return;
    }
    // A record longer than 255 bytes comes as several strings; the first of
    // each record is marked.
    for (const ares_txt_ext* t = first; t != nullptr; t = t->next) {
        if (t->record_start != 0 || q->texts.empty()) {
            q->texts.emplace_back();
        }
        q->texts.back().append(reinterpret_cast<const char*>(t->txt), t->length);
    }
    ares_free_data(first);
}

// The sockets c-ares asked to be watched, given back to it (never closed by
// asio) however the wait ends.
struct Watched {
    std::vector<std::unique_ptr<asio::posix::stream_descriptor>> descriptors;
    Watched() = default;
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    ~Watched() {
        for (auto& d : descriptors) {
            d->release();
        }
    }
};

struct Ready {
    ares_socket_t socket = ARES_SOCKET_BAD;
    bool write = false;
};

asio::awaitable<Ready> wait_socket(asio::posix::stream_descriptor* d, ares_socket_t s, bool write) {
    co_await d->async_wait(write ? asio::posix::stream_descriptor::wait_write
                                 : asio::posix::stream_descriptor::wait_read,
                           asio::use_awaitable);
    co_return Ready{s, write};
}

asio::awaitable<Ready> wait_timer(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Ready{};
}

// Runs the channel until the query's callback has run or the deadline.
asio::awaitable<void> drive(ares_channel channel, Query* q, Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    while (!q->done) {
        const auto now = Clock::now();
        if (now >= deadline) {
            co_return;
        }
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        timeval most{};
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        most.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
        most.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
        timeval tv{};
        const timeval* next = ares_timeout(channel, &most, &tv);
        const Clock::duration wait =
            std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec);

        Watched watched;
        using Op =
            decltype(asio::co_spawn(ex, std::declval<asio::awaitable<Ready>>(), asio::deferred));
        std::vector<Op> ops;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const bool read = ARES_GETSOCK_READABLE(bits, i);
            const bool write = ARES_GETSOCK_WRITABLE(bits, i);
            if (!read && !write) {
                continue;
            }
            watched.descriptors.push_back(
                std::make_unique<asio::posix::stream_descriptor>(ex, sockets[i]));
            auto* d = watched.descriptors.back().get();
            if (read) {
                ops.push_back(
                    asio::co_spawn(ex, wait_socket(d, sockets[i], false), asio::deferred));
            }
            if (write) {
                ops.push_back(asio::co_spawn(ex, wait_socket(d, sockets[i], true), asio::deferred));
            }
        }
        ops.push_back(asio::co_spawn(ex, wait_timer(wait), asio::deferred));
        auto [order, errors, results] =
            co_await asio::experimental::make_parallel_group(std::move(ops))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        auto cancel = co_await asio::this_coro::cancellation_state;
        if (cancel.cancelled() != asio::cancellation_type::none) {
            co_return;
        }
        const std::size_t first = order.front();
        const Ready ready = errors[first] ? Ready{} : results[first];
        ares_process_fd(channel, ready.write ? ARES_SOCKET_BAD : ready.socket,
                        ready.write ? ready.socket : ARES_SOCKET_BAD);
    }
}

}  // namespace

asio::awaitable<std::expected<std::vector<std::string>, Error>> lookup_txt(
    std::string name, Clock::duration limit, std::string resolv_conf) {
    const auto deadline = Clock::now() + limit;
    init_library();
    ares_options options{};
    const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_FLAGS |
                     ARES_OPT_RESOLVCONF;
    options.timeout = static_cast<int>(
        std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    options.tries = 1;
    char dns_only[] = "b";  // never the hosts file
    options.lookups = dns_only;
    // The name is whole: no search domains are tried after it.
    options.flags = ARES_FLAG_NOSEARCH;
    options.resolvconf_path = resolv_conf.data();
    Channel channel;
    if (ares_init_options(&channel.channel, &options, mask) != ARES_SUCCESS) {
        co_return std::unexpected(Error::of(Error::Kind::Lookup));
    }
    while (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    name += '.';
    Query q;
    ares_query(channel.channel, name.c_str(), ns_c_in, ns_t_txt, &on_answer, &q);
    co_await drive(channel.channel, &q, deadline);
    if (!q.done) {
        // Nothing of the query may reach `q` once it is gone.
        ares_cancel(channel.channel);
        co_return std::unexpected(Error::of(Error::Kind::Lookup));
    }
    if (q.status != ARES_SUCCESS || q.texts.empty()) {
        co_return std::unexpected(Error::of(Error::Kind::Lookup));
    }
    co_return std::move(q.texts);
}

}  // namespace pelko::link::devicelink
