#include "fleet/targets/names.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "dns_channel/channel.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"
#include "runtime/watch.hpp"

namespace hub::fleet::targets::names {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Answer = std::expected<std::vector<IpAddr>, TargetError>;
// Nothing until the look-up has its answer.
using Shared = std::optional<Answer>;

constexpr const char* nsswitch_path = "/etc/nsswitch.conf";
// A name whose flight was given up just as it was joined is asked once more.
constexpr int join_rounds = 2;

std::optional<IpAddr> address_of(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        boost::asio::ip::address_v4::bytes_type b{};
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        return IpAddr(boost::asio::ip::address_v4(b));
    }
    if (sa->sa_family == AF_INET6) {
        boost::asio::ip::address_v6::bytes_type b{};
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        return IpAddr(boost::asio::ip::address_v6(b));
    }
    return std::nullopt;
}

Answer found_or_unresolved(std::vector<IpAddr> found) {
    if (found.empty()) {
        return std::unexpected(TargetError::Unresolved);
    }
    return found;
}

// The system resolver, run on a blocking worker, for the sources beside the
// hosts file and DNS alone. DNS has said already that it does not know the
// name, and asking its servers again would only wait on them: a server that
// says "no such name" once and then never answers (or one that stalls only
// for the system resolver's own queries) held this worker for its time-outs
// long after every asker had gone, and a few such names filled the pool
// that names only another source knows need. So this thread's resolver has
// no server to ask: its DNS step fails at once, and the next source is
// asked, as after any DNS failure. The resolver's state is the thread's
// own, and only look-ups run on these workers.
Answer system_resolve(const std::string& name) {
    if (res_init() != 0) {
        return std::unexpected(TargetError::Unresolved);
    }
    _res.nscount = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), "0", &hints, &res) != 0 || res == nullptr) {
        return std::unexpected(TargetError::Unresolved);
    }
    std::vector<IpAddr> out;
    for (auto* p = res; p != nullptr; p = p->ai_next) {
        if (auto a = address_of(p->ai_addr)) {
            out.push_back(*a);
        }
    }
    freeaddrinfo(res);
    return found_or_unresolved(std::move(out));
}

// Whether nsswitch.conf's hosts line names a source beside the hosts file
// and DNS, which c-ares reads itself.
bool other_sources() {
    std::ifstream in(nsswitch_path);
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        const auto colon = line.find(':');
        std::istringstream head(line.substr(0, colon));
        std::string database;
        if (colon == std::string::npos || !(head >> database) || database != "hosts") {
            continue;
        }
        std::istringstream words(line.substr(colon + 1));
        std::string word;
        bool in_action = false;  // "[NOTFOUND=return]", maybe spaced out
        while (words >> word) {
            if (word.front() == '[') {
                in_action = true;
            }
            if (!in_action && word != "files" && word != "dns") {
                return true;
            }
            if (word.back() == ']') {
                in_action = false;
            }
        }
        return false;
    }
    return false;
}

// What the c-ares query leaves behind.
struct Asked {
    bool done = false;
    int status = ARES_ENOTFOUND;
    std::vector<IpAddr> addresses;
};

void on_addresses(void* arg, int status, int, ares_addrinfo* result) {
    auto* asked = static_cast<Asked*>(arg);
    asked->done = true;
    asked->status = status;
    if (result == nullptr) {
        return;
    }
    for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
        if (auto a = address_of(n->ai_addr)) {
            asked->addresses.push_back(*a);
        }
    }
    ares_freeaddrinfo(result);
}

// One look-up, whoever asked it: c-ares, then for a name it does not know
// the system resolver where nsswitch.conf names more than c-ares reads.
asio::awaitable<Answer> ask(std::string name, Clock::time_point deadline) {
    Asked asked;
    bool answered = false;
    {
        // Destroyed before `asked`, which its query's end still reaches.
        dns_channel::Channel channel;
        dns_channel::init_library();
        if (ares_init(channel.place()) != ARES_SUCCESS) {
            co_return std::unexpected(TargetError::Unresolved);
        }
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        ares_getaddrinfo(channel.get(), name.c_str(), nullptr, &hints, &on_addresses, &asked);
        co_await dns_channel::drive(channel.get(), &asked.done, deadline);
        answered = asked.done;
    }
    if (!answered) {
        co_return std::unexpected(TargetError::NotInTime);
    }
    if (asked.status == ARES_SUCCESS) {
        co_return found_or_unresolved(std::move(asked.addresses));
    }
    if (asked.status == ARES_ETIMEOUT) {
        // The servers never answered (over UDP, or over TCP after a
        // truncated answer) within the resolver's own time-outs: the name
        // did not resolve in time, not "does not exist".
        co_return std::unexpected(TargetError::NotInTime);
    }
    const bool unknown = asked.status == ARES_ENOTFOUND || asked.status == ARES_ENODATA;
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (!unknown || cancel.cancelled() != asio::cancellation_type::none || !other_sources()) {
        co_return std::unexpected(TargetError::Unresolved);
    }
    auto job = [name] { return system_resolve(name); };
    auto got = co_await runtime::blocking_within(runtime::blocking_pool(runtime::Work::Names),
                                                 deadline - Clock::now(), std::move(job));
    if (!got) {
        co_return std::unexpected(TargetError::NotInTime);
    }
    co_return std::move(*got);
}

// One name being looked up, and its answer for every asker.
struct Flight {
    std::string name;
    Clock::time_point deadline;
    runtime::WatchSender<Shared> answer{Shared{}};
};

// The flights under way, by the name as asked. A flight is held by its own
// coroutine alone: one whose executor has gone is gone, and its askers see
// the channel closed.
struct Flights {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<Flight>> by_name;
};

Flights& flights() {
    static Flights all;
    return all;
}

// Takes `flight` out of the flights under way: later askers start anew.
// Its askers are woken after the flights' lock, which what they let go of
// on waking may take.
void land(const std::shared_ptr<Flight>& flight, Shared answer) {
    {
        auto& all = flights();
        std::lock_guard lock(all.mutex);
        if (auto it = all.by_name.find(flight->name);
            it != all.by_name.end() && it->second.lock() == flight) {
            all.by_name.erase(it);
        }
    }
    if (answer) {
        flight->answer.send(std::move(answer));
    }
}

// The flight's look-up. Its frame may be destroyed without ending, when
// the context it runs on is shut down with the look-up under way (the
// hub's end): the flight's askers and its wait for them would then hold each
// other, each waiting on the other's watch, and nothing would wake them
// again. So a look-up destroyed unanswered (not unwound by an exception)
// answers its askers as not resolved in time, which lets them go, and with
// them the flight.
asio::awaitable<Answer> ask_for(std::weak_ptr<Flight> of, std::string name,
                                Clock::time_point deadline) {
    struct Unanswered {
        std::weak_ptr<Flight> flight;
        int unwinding = std::uncaught_exceptions();
        bool ended = false;
        ~Unanswered() {
            if (ended || std::uncaught_exceptions() > unwinding) {
                return;
            }
            if (auto f = flight.lock()) {
                f->answer.send(Shared{std::unexpected(TargetError::NotInTime)});
            }
        }
    };
    Unanswered unanswered{std::move(of)};
    auto asking = ask(std::move(name), deadline);
    auto got = co_await std::move(asking);
    unanswered.ended = true;
    co_return got;
}

// Runs until the look-up has its answer or every asker has gone, whichever
// comes first; a look-up nobody waits for any more is cut short.
asio::awaitable<void> fly(std::shared_ptr<Flight> flight) {
    auto asking = ask_for(flight, flight->name, flight->deadline);
    auto gone = flight->answer.receivers_gone();
    auto raced = co_await runtime::race(std::move(asking), std::move(gone));
    Shared answer;
    if (raced.index() == 0) {
        answer = std::move(std::get<0>(raced));
    }
    land(flight, std::move(answer));
}

// An asker of a flight. Only the asker that starts it holds the flight:
// once it has landed and its coroutine has ended, the sender goes, and an
// asker that joined a flight given up meanwhile sees the channel closed.
struct Joined {
    runtime::WatchReceiver<Shared> receiver;
    std::shared_ptr<Flight> started;
};

Joined join(const std::string& name) {
    auto& all = flights();
    // A flight that ends meanwhile goes after the lock, as this hold on it.
    std::shared_ptr<Flight> under_way;
    std::lock_guard lock(all.mutex);
    auto& slot = all.by_name[name];
    if (under_way = slot.lock(); under_way) {
        return Joined{under_way->answer.subscribe(), nullptr};
    }
    auto flight = std::make_shared<Flight>();
    flight->name = name;
    flight->deadline = Clock::now() + name_limit;
    slot = flight;
    return Joined{flight->answer.subscribe(), flight};
}

}  // namespace

asio::awaitable<Answer> resolve(std::string name) {
    for (int round = 0; round < join_rounds; ++round) {
        auto joined = join(name);
        if (auto flight = std::move(joined.started)) {
            // On a strand of its own: the asker's executor may run several
            // handlers at once, and the channel's waits share descriptors.
            auto own = co_await asio::this_coro::executor;
            auto ex = asio::make_strand(own);
            auto flying = fly(flight);
            asio::co_spawn(ex, std::move(flying),
                           [flight](std::exception_ptr) { land(flight, std::nullopt); });
        }
        auto has = [](const Shared& s) { return s.has_value(); };
        auto got = co_await joined.receiver.wait_for(has);
        if (got) {
            co_return std::move(**got);
        }
    }
    co_return std::unexpected(TargetError::Unresolved);
}

}  // namespace hub::fleet::targets::names
