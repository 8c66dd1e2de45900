// Random crowds against the listener's slot pools and the sign-ins' line,
// on a clock of the test's own: whatever a crowd sends and however it
// spreads over addresses, the operator's page load, a first sign-in, pairs
// of sign-ins from one network, marked sign-ins and sign-ins of the
// operator's that come at random moments are served (a sign-in has its
// turn, is never told to try again, and no crowd's sign-in that came after
// it has its turn first), and the pools never hold more than their table
// nor count a slot twice. Only a crowd whose every sign-in comes from a
// network never seen may keep a first sign-in out; a marked one it may not,
// nor a crowd from the operator's own address a marked sign-in from there.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fleet/access/listen/serve.hpp"
#include "fleet/access/listen/slots.hpp"
#include "fleet/access/sign_ins.hpp"

namespace {

namespace asio = boost::asio;
namespace slots = hub::fleet::access::listen::slots;
namespace sign_ins = hub::fleet::access::sign_ins;
using slots::Offer;
using slots::Slot;
using slots::Slots;
using slots::Standing;

// The pools' clock: the simulated millisecond.
std::chrono::steady_clock::time_point test_now{};
std::chrono::steady_clock::time_point now_for_test() {
    return test_now;
}

// What a crowd's connection gives the hub.
enum class Shape {
    Silent,
    HalfHead,
    KeepAlive,
    SlowBody,
    UnreadSocket,
    HalfHello,
    Login,
    Count,
    // Wrong-password sign-ins each on a new connection from an address
    // never seen, consecutive ones from different networks of a pool;
    // the same reset 0 to 50 ms after it was sent.
    FreshLogin = Count,
    ResetLogin,
};
const char* const shape_names[] = {"silent",    "half head",     "keep-alive",
                                   "slow body", "unread socket", "half hello",
                                   "login",     "fresh login",   "reset login"};

// One connection as the pools see it. Given up, it closes its socket
// `close_lag` later and lets its slots go later still, as a connection
// whose work goes on does.
struct Connection {
    std::string from;
    Shape shape = Shape::Silent;
    std::optional<Slot> slot;
    std::optional<Slot> handshake;
    Offer offer;
    Offer handshake_offer;
    std::shared_ptr<bool> told = std::make_shared<bool>(false);        // its slot gave way
    std::shared_ptr<bool> hello_told = std::make_shared<bool>(false);  // its handshake's did
    // A sign-in's place in line, then its turn, and its verification.
    std::optional<sign_ins::Ticket> ticket;
    std::shared_ptr<struct Verification> verification;
    int asked_at = 0;        // when its sign-in came, 0 for none in hand
    int verified_at = 0;     // when its verification ended, 0 for not yet
    bool changes = false;    // comes back from a new address each time
    std::uint64_t came = 0;  // its sign-in's place in the order of entering
    int reset_at = 0;        // when it resets its connection, 0 for never
    int next = 0;            // the time of its next request, 0 for none
    int answered_at = 0;     // when the request in hand is answered, 0 for none
    int closed_at = -1;      // when its socket was closed, once given up
    // A person's, its whole hello in, waiting for a handshake's place.
    bool wants_handshake = false;
};

// One password verification: waits for one of the two permits, then
// computes. One whose sign-in went away before it began is dropped; once
// begun it goes on to its end whatever comes.
struct Verification {
    bool abandoned = false;
    int done_at = 0;  // 0 until it began
};

// Sign-ins that take turns, at random moments: the operator's (a caller
// with the operator's rights) and those of addresses signed in lately.
enum class Signer {
    FirstTime,
    Lately,
    Operator,
    Marked,
    PairNetwork,
    PairAddress,
    OwnMarked,
    Count
};
const char* const signer_names[] = {"a first sign-in",
                                    "a sign-in from an address signed in lately",
                                    "the operator's sign-in",
                                    "a marked sign-in from an address never seen",
                                    "a pair's sign-in from one /24 (/48)",
                                    "a pair's sign-in from one address",
                                    "a marked sign-in from the operator's own address"};

struct Drawn {
    std::size_t table = 0;
    int per_ms = 0;  // reconnections a millisecond, at most
    std::vector<std::pair<Shape, std::string>> crowd;
    // How many times each of the crowd's sign-in clients failed before
    // (the crowd began a while ago); 0 for one that comes fresh.
    std::vector<std::pair<std::string, int>> failed_before;
    std::size_t changing = 0;  // sign-ins that come back from a new address each time
    std::string told;          // the crowd, as a failure prints it
    bool ipv6 = false;
    // A crowd of fresh or reset sign-ins: its pool of networks, and whether
    // they failed before the test's time (the crowd began a while ago).
    std::size_t pool = 0;
    bool pool_failed = false;
    // Whether first sign-ins from never-seen addresses are to be served:
    // not beside fresh crowds from networks never seen that fill the line.
    bool firsts = true;
    // Whether pairs from one network are to be served as first sign-ins
    // are: not beside a crowd from networks never seen that keeps the line
    // full, whose newcomers each rank before a network that holds two
    // places (a pair's gives way, to wait for a place again).
    bool pairs = true;
    // How many of the crowd send those sign-ins, when only a few do (the
    // rest then send nothing): a crowd that leaves the line room.
    std::size_t few = 0;
    // Wrong-password sign-ins from the operator's own address (in IPv6,
    // other addresses of its /64), beside the rest: who shares their NAT.
    // The address then has no standing for having signed in lately.
    std::size_t own = 0;
    // Half TLS ClientHellos at the operator's own address, beside the crowd.
    std::size_t stalls_beside = 0;
    // Connections at the operator's own address (in IPv6, its /64) past
    // what one address may hold, each opened again as it gives way.
    std::size_t fills_own = 0;
};

// Where the operator signed in from lately, and the k-th address of a
// crowd that shares it.
std::string operator_address(bool ipv6) {
    return ipv6 ? "2001:db8:ffff:1::1" : "192.0.2.1";
}
std::string own_address(bool ipv6, std::size_t k) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:ffff:1::%zx", k + 2);
    return ipv6 ? std::string(text) : operator_address(false);
}

std::string v4(std::size_t client) {
    return "10." + std::to_string(client / 65536 % 256) + "." + std::to_string(client / 256 % 256) +
           "." + std::to_string(client % 256);
}
// An address of the client's own /64, the k-th of it.
std::string v6(std::size_t client, std::size_t k) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:%zx:%zx::%zx", client / 65536, client % 65536,
                  k + 1);
    return text;
}

// The k-th address of the pool's n-th network (a /24, a /48; each address
// of a /64 of its own).
std::string pooled(bool ipv6, std::size_t n, std::size_t k) {
    char text[64];
    if (ipv6) {
        std::snprintf(text, sizeof text, "2001:db8:%zx:%zx::1", 0x8000 + n, k % 65536);
    } else {
        std::snprintf(text, sizeof text, "100.%zu.%zu.%zu", 64 + n / 256, n % 256, 1 + k % 250);
    }
    return text;
}

Drawn draw(std::mt19937& random) {
    Drawn d;
    d.table = std::uniform_int_distribution<std::size_t>(2, 4)(random) * 64;
    // Up to twice as fast as the fastest crowds seen against a table of
    // 1,024 (about 19,000 new connections a second), for this table.
    d.per_ms = std::uniform_int_distribution<int>(1, static_cast<int>(d.table * 40 / 1024))(random);
    const auto total = d.table + std::uniform_int_distribution<std::size_t>(1, d.table)(random);
    std::vector<Shape> mix;
    for (int i = std::uniform_int_distribution<int>(1, 3)(random); i > 0; --i) {
        mix.push_back(static_cast<Shape>(random() % static_cast<unsigned>(Shape::Count)));
    }
    // Half the crowds are sign-ins with a wrong password alone.
    if (random() % 2 == 0) {
        mix.assign(1, Shape::Login);
    }
    const bool ipv6 = random() % 2 == 0;
    d.ipv6 = ipv6;
    // A third of the sign-in crowds come from networks never seen.
    if (mix.size() == 1 && mix.front() == Shape::Login && random() % 3 == 0) {
        mix.assign(1, random() % 2 == 0 ? Shape::FreshLogin : Shape::ResetLogin);
        d.pool = std::uniform_int_distribution<std::size_t>(8, 512)(random);
        d.pool_failed = random() % 2 == 0;
        const auto places = sign_ins::waiting_at_most * d.table / 1024;
        const auto for_a_place = sign_ins::waiting_for_a_place * d.table / 1024;
        if (!d.pool_failed && random() % 2 == 0) {
            d.few = std::uniform_int_distribution<std::size_t>(1, places / 2)(random);
        } else if (!d.pool_failed && mix.front() == Shape::ResetLogin) {
            // A resetting crowd from networks it has not failed from yet,
            // of thousands, that keeps the line full and some of itself
            // waiting for a place: a first sign-in that stays has a place
            // before those of it that came after.
            d.pool = std::uniform_int_distribution<std::size_t>(4096, 10240)(random);
            d.few = std::uniform_int_distribution<std::size_t>(places + 1,
                                                               places + for_a_place - 1)(random);
            d.pairs = false;
        }
        d.firsts = d.pool_failed || d.few != 0;
    }
    d.told = "table " + std::to_string(d.table) + ", " + std::to_string(d.per_ms) +
             " reconnections a ms, " + (ipv6 ? "IPv6" : "IPv4") + ", clients:";
    // Spread as thinly as a browser's burst, or gathered up to 64 a client.
    const std::size_t most = random() % 2 == 0 ? slots::browser_burst : 64;
    // A few of its clients are new to the hub (they never failed), up to
    // as many as the verifications of a few hundred milliseconds.
    std::size_t fresh = std::uniform_int_distribution<std::size_t>(0, 16)(random);
    for (std::size_t client = 0; d.crowd.size() < total; ++client) {
        const auto each = std::uniform_int_distribution<std::size_t>(1, most)(random);
        const auto shape = mix[random() % mix.size()];
        for (std::size_t k = 0; k < each && d.crowd.size() < total; ++k) {
            d.crowd.emplace_back(shape, ipv6 ? v6(client, k) : v4(client));
        }
        d.told += " " + std::to_string(each) + " " + shape_names[static_cast<int>(shape)];
        if (shape == Shape::FreshLogin || shape == Shape::ResetLogin) {
            continue;
        }
        if (shape == Shape::Login) {
            const int failures = fresh > 0 && random() % 4 == 0
                                     ? 0
                                     : std::uniform_int_distribution<int>(1, 8)(random);
            fresh -= failures == 0 ? 1 : 0;
            d.failed_before.emplace_back(ipv6 ? v6(client, 0) : v4(client), failures);
            d.told += failures == 0 ? " (fresh)" : " (failed " + std::to_string(failures) + ")";
        }
    }
    if (d.pool != 0) {
        d.told += (d.few != 0 ? ", " + std::to_string(d.few) + " of them sending" : "") +
                  ", from a pool of " + std::to_string(d.pool) + " networks" +
                  (d.pool_failed ? " that failed before" : " never seen") +
                  (d.firsts ? "" : " (first sign-ins may be kept out)") +
                  (d.firsts && !d.pairs ? " (pairs may give way)" : "");
    }
    // Half hellos at the operator's address (in IPv6, other addresses of
    // its /64), as anyone behind the same NAT may send them; with those
    // below and the page load, no more than the address's 64 connections.
    if (random() % 2 == 0) {
        d.stalls_beside = std::uniform_int_distribution<std::size_t>(1, 32)(random);
        for (std::size_t k = 0; k < d.stalls_beside; ++k) {
            d.crowd.emplace_back(Shape::HalfHello, own_address(ipv6, 100 + k));
        }
        d.told += ", " + std::to_string(d.stalls_beside) + " half hellos at the operator's address";
    }
    // A crowd at the operator's own address (in IPv6, anywhere in its /64)
    // larger than one address may hold, as anyone behind its NAT may make
    // it: of one or two shapes that send nothing whole, idle between
    // requests or read nothing of their answers. (Not beside sign-ins from
    // a pool of networks: the line's classes are another matter.)
    if (d.pool == 0 && random() % 3 == 0) {
        const Shape own_shapes[] = {Shape::Silent,   Shape::HalfHead,     Shape::KeepAlive,
                                    Shape::SlowBody, Shape::UnreadSocket, Shape::HalfHello};
        const Shape first = own_shapes[random() % std::size(own_shapes)];
        const Shape second = own_shapes[random() % std::size(own_shapes)];
        d.fills_own = std::uniform_int_distribution<std::size_t>(64, 160)(random);
        // First in the crowd: they come back before the rest each turn.
        std::vector<std::pair<Shape, std::string>> own;
        for (std::size_t k = 0; k < d.fills_own; ++k) {
            own.emplace_back(k % 2 == 0 ? first : second, own_address(ipv6, 300 + k));
        }
        d.crowd.insert(d.crowd.begin(), own.begin(), own.end());
        d.told += ", " + std::to_string(d.fills_own) + " " + shape_names[static_cast<int>(first)] +
                  " and " + shape_names[static_cast<int>(second)] +
                  " filling the operator's own address";
    }
    // And a few sign-ins come back from a new address each time, and a
    // third of these crowds have a few at the operator's own address.
    if (mix.front() == Shape::Login) {
        d.changing = std::uniform_int_distribution<std::size_t>(0, 4)(random);
        d.told += ", " + std::to_string(d.changing) + " changing address each time";
        if (random() % 3 == 0) {
            d.own = std::uniform_int_distribution<std::size_t>(1, 24)(random);
            for (std::size_t k = 0; k < d.own; ++k) {
                d.crowd.emplace_back(Shape::Login, own_address(ipv6, k));
            }
            d.told += ", " + std::to_string(d.own) + " at the operator's own address";
        }
    }
    return d;
}

hub::http::Credential operator_credential() {
    hub::http::Credential c;
    c.id[0] = 0xee;
    return c;
}

class Simulation {
  public:
    Simulation(const Drawn& drawn, std::mt19937& random)
        : drawn_(drawn),
          random_(random),
          tcp_(Slots::make(
              drawn.table, 64,
              {.counting = slots::Counting::Network, .displaces = true, .now = &now_for_test})),
          handshakes_(Slots::make(drawn.table, 8,
                                  {.counting = slots::Counting::Network,
                                   .signers = tcp_,
                                   .stalled = hub::fleet::access::listen::serve::handshake_stall,
                                   .now = &now_for_test})),
          // The line's bound on waiters in the proportion of the hub's to
          // its table.
          line_(sign_ins::Line::make(
              {.waiting = sign_ins::waiting_at_most * drawn.table / 1024,
               .for_a_place = sign_ins::waiting_for_a_place * drawn.table / 1024,
               .now = &now_for_test})) {
        crowd_.resize(drawn.crowd.size());
        for (std::size_t i = 0; i < crowd_.size(); ++i) {
            crowd_[i].shape = drawn.crowd[i].first;
            crowd_[i].from = drawn.crowd[i].second;
            crowd_[i].changes = crowd_[i].shape == Shape::Login && i < drawn.changing;
            if (drawn.few != 0 && i >= drawn.few && crowd_[i].shape != Shape::HalfHello) {
                crowd_[i].shape = Shape::Silent;
            }
        }
    }

    // The time in simulated milliseconds; the failures, empty for none.
    std::string run(int until) {
        // The operator signed in lately from an address of their own, and
        // keeps a socket open.
        const auto operator_at = operator_address(drawn_.ipv6);
        auto kept = tcp_->take(asio::ip::make_address(operator_at));
        if (!kept || kept->keep(operator_credential()) != hub::http::Keeping::Kept) {
            return "the operator's socket was not kept";
        }
        // What the crowd's sign-ins failed before the test's time began,
        // each failure once the wait after the one before was over.
        const auto began = std::chrono::steady_clock::time_point{} + std::chrono::hours(24);
        test_now = began - std::chrono::minutes(1);
        for (int round = 0; round < 8; ++round) {
            for (const auto& [from, failures] : drawn_.failed_before) {
                if (failures <= round) {
                    continue;
                }
                auto t = line_->enter({.client = asio::ip::make_address(from)});
                if (!t || t->state() != sign_ins::State::Turned) {
                    return "a crowd's client had no turn before the test's time: " + from;
                }
                t->finish(sign_ins::Outcome::Failed);
            }
            test_now += sign_ins::longest_delay;
        }
        if (drawn_.pool_failed) {
            for (std::size_t n = 0; n < drawn_.pool; ++n) {
                auto t =
                    line_->enter({.client = asio::ip::make_address(pooled(drawn_.ipv6, n, 0))});
                if (!t || t->state() != sign_ins::State::Turned) {
                    return "a crowd's network had no turn before the test's time";
                }
                t->finish(sign_ins::Outcome::Failed);
            }
        }
        test_now = began - std::chrono::seconds(10);
        if (auto t = line_->enter({.client = asio::ip::make_address(operator_at)})) {
            t->finish(sign_ins::Outcome::SignedIn);
        }
        const int page_at = std::uniform_int_distribution<int>(200, until - 300)(random_);
        const int login_at = std::uniform_int_distribution<int>(200, until - 300)(random_);
        const bool browser = random_() % 2 == 0;
        // Sign-ins that take their turn in line, beside the first sign-in
        // above that also goes through the listener.
        std::vector<std::pair<int, Signer>> signers;
        for (int i = std::uniform_int_distribution<int>(1, 4)(random_); i > 0; --i) {
            auto who = static_cast<Signer>(random_() % static_cast<unsigned>(Signer::Count));
            if (!drawn_.firsts && (who == Signer::FirstTime || who == Signer::PairNetwork ||
                                   who == Signer::PairAddress)) {
                who = Signer::Marked;
            }
            if (!drawn_.pairs && (who == Signer::PairNetwork || who == Signer::PairAddress)) {
                who = Signer::FirstTime;
            }
            // Beside a crowd at their own address, only a marked sign-in
            // of theirs from there outlasts it.
            if (drawn_.own != 0 && who == Signer::Lately) {
                who = Signer::OwnMarked;
            }
            const int at = std::uniform_int_distribution<int>(100, until)(random_);
            signers.emplace_back(at, who);
            if (who == Signer::PairNetwork || who == Signer::PairAddress) {
                signers.emplace_back(at, who);  // the pair's other, at once
            }
        }
        std::string failed;
        // Past `until` the crowd goes on while a sign-in still waits.
        for (now_ = 1; failed.empty() && (now_ <= until || (now_ <= until + 10000 && waiting()));
             ++now_) {
            test_now = began + std::chrono::milliseconds(now_);
            line_->poke();
            step_hashing();
            step_crowd();
            if (now_ == page_at) {
                start_person(false, operator_at, false);
            }
            if (now_ == login_at && drawn_.firsts) {
                start_person(true, "198.51.100.7", browser);
            }
            for (const auto& [at, who] : signers) {
                if (now_ == at) {
                    start_signer(who);
                }
            }
            failed = step_people();
            if (failed.empty()) {
                failed = step_signers();
            }
            if (failed.empty()) {
                failed = check();
            }
        }
        for (auto& c : crowd_) {
            c = Connection{};
        }
        people_.clear();
        if (failed.empty() && served_ < (drawn_.firsts ? 2 : 1)) {
            failed = "only " + std::to_string(served_) + " of the page load and the sign-in came";
        }
        if (failed.empty() && signed_ != signers.size()) {
            failed = "only " + std::to_string(signed_) + " of " + std::to_string(signers.size()) +
                     " sign-ins had their turn";
        }
        signers_.clear();
        hashing_.clear();
        verifying_.clear();
        if (failed.empty() &&
            (line_->turned() != 0 || line_->waiting() != 0 || line_->waiting_for_place() != 0)) {
            failed = "the line still counts " + std::to_string(line_->turned()) + " turns, " +
                     std::to_string(line_->waiting()) + " waiting, " +
                     std::to_string(line_->waiting_for_place()) + " for a place";
        }
        if (failed.empty() && (tcp_->in_use() != 1 || handshakes_->in_use() != 0)) {
            failed = "slots left counted: " + std::to_string(tcp_->in_use());
        }
        return failed;
    }

  private:
    // A newcomer's slot, offered as signed out; false when refused. A
    // person's whole ClientHello (`whole`) takes a stalled handshake's
    // place past its address's bound, or waits for one.
    bool open(Connection& c, bool hello, bool whole = false) {
        if (c.changes) {
            c.from = "203.0." + std::to_string(changed_ / 250 % 250) + "." +
                     std::to_string(1 + changed_ % 250);
            ++changed_;
        }
        if (c.shape == Shape::FreshLogin || c.shape == Shape::ResetLogin) {
            c.from = pooled(drawn_.ipv6, fresh_ % drawn_.pool, 1 + fresh_ / drawn_.pool);
            ++fresh_;
        }
        auto taken = tcp_->take(asio::ip::make_address(c.from));
        if (!taken) {
            return false;
        }
        c.slot.emplace(std::move(*taken));
        c.told = std::make_shared<bool>(false);
        c.hello_told = std::make_shared<bool>(false);
        // A person's client sends its request (or its whole hello) as it
        // connects, and the hub reads it there: its connection gave more
        // than nothing from its start.
        c.offer = c.slot->offer([told = c.told] { *told = true; },
                                whole ? Standing::Heard : Standing::SignedOut);
        if (hello) {
            c.wants_handshake = whole;
            take_handshake(c);
        }
        return true;
    }

    void take_handshake(Connection& c) {
        const auto from = asio::ip::make_address(c.from);
        auto h = c.wants_handshake ? handshakes_->take_from_stalled(from) : handshakes_->take(from);
        if (h) {
            c.handshake.emplace(std::move(*h));
            c.handshake_offer =
                c.handshake->offer([told = c.hello_told] { *told = true; },
                                   c.wants_handshake ? Standing::Heard : Standing::SignedOut);
            c.wants_handshake = false;
        }
    }

    // Its whole request is in: offered above those that gave less until
    // it is answered after `answer` ms.
    void heard(Connection& c, int answer) {
        c.offer = c.slot->offer({}, Standing::Heard);
        c.answered_at = now_ + answer;
    }

    void step_crowd() {
        int reconnections = 0;
        for (auto& c : crowd_) {
            if (c.slot && (*c.told || *c.hello_told)) {
                // Given up: its socket closes a little later, and its work
                // ends later still.
                if (c.closed_at < 0) {
                    c.closed_at = now_ + static_cast<int>(random_() % 3);
                    c.offer.forget();
                    // The route's work is dropped: its place in line, or
                    // its verification unless it began.
                    give_up_sign_in(c);
                }
                if (now_ == c.closed_at) {
                    c.slot->closed();
                }
                if (now_ >= c.closed_at + 2) {
                    c.handshake_offer = Offer();
                    c.handshake.reset();
                    c.slot.reset();
                    c.closed_at = -1;
                }
                continue;
            }
            if (!c.slot) {
                if (reconnections >= drawn_.per_ms) {
                    continue;
                }
                ++reconnections;
                if (!open(c, c.shape == Shape::HalfHello)) {
                    continue;
                }
                begin(c);
                continue;
            }
            if (c.reset_at != 0 && now_ >= c.reset_at) {
                // It resets (or, fresh, closes once answered): its place in
                // line goes with it, and it comes again from elsewhere.
                c.reset_at = 0;
                c.offer.forget();
                give_up_sign_in(c);
                c.slot->closed();
                c.handshake_offer = Offer();
                c.handshake.reset();
                c.slot.reset();
                continue;
            }
            if (c.asked_at != 0) {
                step_sign_in(c);
            }
            if (c.answered_at != 0 && now_ >= c.answered_at) {
                c.answered_at = 0;
                c.offer = c.slot->offer({}, Standing::SignedOut);
                if (c.shape == Shape::UnreadSocket) {
                    c.next = 0;  // taken over by the socket, which waits
                }
            }
            if (c.next != 0 && now_ >= c.next && c.answered_at == 0) {
                request(c);
            }
        }
    }

    // What a crowd's connection does once open.
    void begin(Connection& c) {
        c.next = 0;
        switch (c.shape) {
            case Shape::KeepAlive:
            case Shape::Login:
            case Shape::FreshLogin:
            case Shape::ResetLogin:
            case Shape::UnreadSocket:
                request(c);
                break;
            default:
                break;  // nothing more, half of something, or a body that never ends
        }
    }

    void request(Connection& c) {
        const int answer = 1 + static_cast<int>(random_() % 3);
        const bool login =
            c.shape == Shape::Login || c.shape == Shape::FreshLogin || c.shape == Shape::ResetLogin;
        if (c.shape == Shape::ResetLogin) {
            c.reset_at = now_ + static_cast<int>(random_() % 51);
            if (c.reset_at == now_) {
                ++c.reset_at;
            }
        }
        if (login) {
            // In line for its turn, unless told at once to try again.
            c.ticket = line_->enter({.client = asio::ip::make_address(c.from)});
            c.came = ++entered_;
            if (c.ticket) {
                c.offer = c.slot->offer({}, Standing::Heard);
                c.asked_at = now_;
                c.verified_at = 0;
                c.next = 0;
                return;
            }
        }
        heard(c, answer);
        c.next = c.shape == Shape::UnreadSocket
                     ? 0
                     : now_ + answer + 5 + static_cast<int>(random_() % 50);
        if (c.shape == Shape::FreshLogin) {
            c.reset_at = now_ + answer;
        }
    }

    // A sign-in in hand: once it has its turn, its database work (1 to 3
    // ms) and then its verification, then its answer (the failure
    // recorded); told to try again once its turn did not come in time.
    void step_sign_in(Connection& c) {
        const auto state = c.ticket ? c.ticket->state() : sign_ins::State::Refused;
        bool answered = false;
        if (state == sign_ins::State::Turned) {
            if (!c.verification) {
                passed_ = passed_.empty() ? passed_by(c.came) : passed_;
                c.verification = std::make_shared<Verification>();
                hashing_.push_back(c.verification);
            } else if (c.verification->done_at != 0 && now_ >= c.verification->done_at) {
                c.ticket->finish(sign_ins::Outcome::Failed);
                answered = true;
            }
        } else if (state == sign_ins::State::Refused ||
                   now_ - c.asked_at >= static_cast<int>(sign_ins::turn_wait.count() * 1000)) {
            answered = true;
        }
        if (answered) {
            c.ticket.reset();
            c.verification.reset();
            c.asked_at = 0;
            heard(c, 1);
            c.next = now_ + 1 + 5 + static_cast<int>(random_() % 50);
            if (c.shape == Shape::FreshLogin) {
                c.reset_at = now_ + 1;
            }
        }
    }

    void give_up_sign_in(Connection& c) {
        c.ticket.reset();
        if (c.verification && c.verification->done_at == 0) {
            c.verification->abandoned = true;
        }
        c.verification.reset();
        c.asked_at = 0;
    }

    // The two verification permits, taken in the order asked for; a
    // verification takes 25 to 40 ms.
    void step_hashing() {
        std::erase_if(verifying_, [this](const auto& v) { return now_ >= v->done_at; });
        while (verifying_.size() < 2 && !hashing_.empty()) {
            auto v = std::move(hashing_.front());
            hashing_.pop_front();
            if (v->abandoned) {
                continue;
            }
            v->done_at = now_ + 25 + static_cast<int>(random_() % 16);
            verifying_.push_back(std::move(v));
        }
    }

    bool waiting() const {
        for (const auto& s : signers_) {
            if (!s.done) {
                return true;
            }
        }
        for (const auto& p : people_) {
            if (!p.done) {
                return true;
            }
        }
        return false;
    }

    // A sign-in beside the listener's: the operator's, one from the
    // address the operator signed in from lately, or a first one.
    // A first one from a network of its own, a pair from one network (or
    // one address) of its own, and a marked one from a never-seen address
    // of the crowd's own pool when it has one.
    void start_signer(Signer who) {
        Signing s;
        s.who = who;
        s.started = now_;
        const auto n = signers_.size();
        std::string from;
        switch (who) {
            case Signer::Lately:
            case Signer::OwnMarked:
                from = operator_address(drawn_.ipv6);
                break;
            case Signer::Marked:
                from = drawn_.pool != 0 ? pooled(drawn_.ipv6, n % drawn_.pool, 60000 + n)
                                        : "198.51.102." + std::to_string(1 + n);
                break;
            case Signer::PairNetwork:
                from = "198.51.103." + std::to_string(1 + n);
                break;
            case Signer::PairAddress:
                from = "198.51.104." + std::to_string(1 + n / 2);
                break;
            default:
                from = "198.51.101." + std::to_string(1 + n);
        }
        sign_ins::Asking asking{.client = asio::ip::make_address(from),
                                .exempt = who == Signer::Operator};
        if (who == Signer::Marked || who == Signer::OwnMarked) {
            asking.mark = sign_ins::Mark{0x5a, static_cast<std::uint8_t>(n)};
        }
        s.ticket = line_->enter(asking);
        s.came = ++entered_;
        signers_.push_back(std::move(s));
    }

    // Whether a crowd's sign-in that came `came`-th and has its turn now
    // passed a sign-in of the test's own that waits in a class no lower
    // than any crowd's: a first one, a pair's, a marked one.
    std::string passed_by(std::uint64_t came) const {
        for (const auto& s : signers_) {
            if (!s.done && s.ticket && s.ticket->state() == sign_ins::State::Waiting &&
                s.came < came &&
                (s.who == Signer::FirstTime || s.who == Signer::Marked ||
                 s.who == Signer::OwnMarked || s.who == Signer::PairNetwork ||
                 s.who == Signer::PairAddress)) {
                return std::string(signer_names[static_cast<int>(s.who)]) +
                       " was passed by a crowd's sign-in that came after it, " +
                       std::to_string(now_ - s.started) + " ms in";
            }
        }
        for (const auto& p : people_) {
            if (!p.done && p.ticket && p.ticket->state() == sign_ins::State::Waiting &&
                p.came < came) {
                return p.what + " was passed by a crowd's sign-in that came after it";
            }
        }
        return {};
    }

    std::string step_signers() {
        if (!passed_.empty()) {
            return passed_;
        }
        for (auto& s : signers_) {
            if (s.done) {
                continue;
            }
            const auto state = s.ticket ? s.ticket->state() : sign_ins::State::Refused;
            const bool late =
                now_ - s.started >= static_cast<int>(sign_ins::turn_wait.count() * 1000);
            if (state == sign_ins::State::Refused ||
                (state == sign_ins::State::Waiting && late && s.who != Signer::Operator)) {
                return std::string(signer_names[static_cast<int>(s.who)]) +
                       " was told to try again, " + std::to_string(now_ - s.started) + " ms in";
            }
            if (state != sign_ins::State::Turned) {
                continue;
            }
            if (!s.verification) {
                s.verification = std::make_shared<Verification>();
                hashing_.push_back(s.verification);
            } else if (s.verification->done_at != 0 && now_ >= s.verification->done_at) {
                s.ticket->finish(sign_ins::Outcome::SignedIn);
                s.ticket.reset();
                s.done = true;
                ++signed_;
            }
        }
        return {};
    }

    // A page load (six connections from the operator's address, each a
    // page file, then a signed-in request), or a first sign-in from an
    // address nobody signed in from: as the command line makes it (one
    // connection), or as a browser (six page files, then the sign-in on the
    // first).
    void start_person(bool login, const std::string& from, bool browser) {
        Person p;
        p.login = login;
        p.what = login ? (browser ? "a browser's first sign-in" : "a command line's first sign-in")
                       : "the operator's page load";
        const int lines = login && !browser ? 1 : 6;
        for (int i = 0; i < lines; ++i) {
            Connection c;
            c.from = from;
            if (!open(c, random_() % 2 == 0, true)) {
                failed_ = p.what + ": a connection was refused";
                return;
            }
            p.lines.push_back(std::move(c));
        }
        p.stage_at = now_ + 1;
        p.started = now_;
        people_.push_back(std::move(p));
    }

    std::string step_people() {
        if (!failed_.empty()) {
            return failed_;
        }
        for (auto& p : people_) {
            if (p.done) {
                continue;
            }
            for (const auto& c : p.lines) {
                if (*c.told || *c.hello_told) {
                    return p.what + ": a connection gave way at stage " + std::to_string(p.stage) +
                           ", " + std::to_string(now_ - p.started) + " ms in";
                }
            }
            if (now_ < p.stage_at) {
                continue;
            }
            if (p.stage == 0) {
                // A handshake waits for a place within its time.
                bool placed = true;
                for (auto& c : p.lines) {
                    if (c.wants_handshake) {
                        take_handshake(c);
                        placed = placed && !c.wants_handshake;
                    }
                }
                if (!placed) {
                    if (now_ - p.started >= 5000) {
                        return p.what + ": a handshake had no place within its time";
                    }
                    p.stage_at = now_ + 1;
                    continue;
                }
                // The handshakes are done; every connection asks for a page
                // file (the command line's, for its sign-in).
                for (auto& c : p.lines) {
                    c.handshake_offer = Offer();
                    c.handshake.reset();
                    heard(c, 2);
                }
                p.stage = 1;
                p.stage_at = now_ + 2;
                if (p.login && p.lines.size() == 1) {
                    p.stage = 2;
                    p.ticket = line_->enter({.client = asio::ip::make_address(p.lines[0].from)});
                    p.came = ++entered_;
                    p.asked_at = now_;
                }
            } else if (p.stage == 1 && p.login && p.lines.size() > 1) {
                // Its page files served, the browser signs in on the first.
                p.lines.resize(1);
                heard(p.lines.front(), 0);
                p.stage = 2;
                p.ticket = line_->enter({.client = asio::ip::make_address(p.lines[0].from)});
                p.came = ++entered_;
                p.asked_at = now_;
            } else if (p.stage == 2 && !p.verified(*this)) {
                if (!p.ticket || p.ticket->state() == sign_ins::State::Refused ||
                    (p.ticket->state() == sign_ins::State::Waiting &&
                     now_ - p.asked_at >= static_cast<int>(sign_ins::turn_wait.count() * 1000))) {
                    return p.what + ": told to try again, " + std::to_string(now_ - p.asked_at) +
                           " ms after it was sent";
                }
            } else {
                if (p.ticket) {
                    p.ticket->finish(sign_ins::Outcome::SignedIn);
                    p.ticket.reset();
                }
                // The sign-in's answer (or the page's signed-in request):
                // kept for the operator's credential.
                for (auto& c : p.lines) {
                    c.offer.forget();
                    if (c.slot->keep(operator_credential()) != hub::http::Keeping::Kept) {
                        return p.what + ": a signed-in request was not kept";
                    }
                }
                p.done = true;
                p.lines.clear();
                ++served_;
            }
        }
        return {};
    }

    // The pools hold no more than their table, and count every slot once:
    // what they count is what the connections hold that was not given up,
    // and what was given up is counted until its socket closed.
    std::string check() {
        std::size_t counted = 1;  // the operator's socket
        std::size_t given_up_open = 0;
        std::size_t handshakes = 0;
        for (const auto& c : crowd_) {
            if (c.slot && !*c.told) {
                ++counted;
            }
            if (c.slot && *c.told && (c.closed_at < 0 || now_ < c.closed_at)) {
                ++given_up_open;
            }
            handshakes += c.handshake && !*c.told ? 1 : 0;
        }
        for (const auto& p : people_) {
            for (const auto& c : p.lines) {
                counted += c.slot && !*c.told ? 1 : 0;
                handshakes += c.handshake ? 1 : 0;
            }
        }
        if (tcp_->in_use() > drawn_.table || tcp_->in_use() != counted) {
            return "the pool counts " + std::to_string(tcp_->in_use()) + " slots, held " +
                   std::to_string(counted) + ", table " + std::to_string(drawn_.table);
        }
        if (tcp_->given_up() != given_up_open) {
            return "the pool counts " + std::to_string(tcp_->given_up()) + " given up and open, " +
                   std::to_string(given_up_open) + " are";
        }
        if (handshakes_->in_use() > drawn_.table) {
            return "the handshake pool holds more than its table";
        }
        return {};
    }

    struct Person {
        std::vector<Connection> lines;
        bool login = false;
        bool done = false;
        int stage = 0;
        int stage_at = 0;
        int started = 0;
        std::string what;
        std::optional<sign_ins::Ticket> ticket;
        std::shared_ptr<Verification> verification;
        int asked_at = 0;
        std::uint64_t came = 0;
        // Its sign-in's verification ended (begun once it had its turn).
        bool verified(Simulation& s) {
            if (!ticket || ticket->state() != sign_ins::State::Turned) {
                return false;
            }
            if (!verification) {
                verification = std::make_shared<Verification>();
                s.hashing_.push_back(verification);
                return false;
            }
            return verification->done_at != 0 && s.now_ >= verification->done_at;
        }
    };
    struct Signing {
        Signer who = Signer::FirstTime;
        int started = 0;
        std::uint64_t came = 0;
        bool done = false;
        std::optional<sign_ins::Ticket> ticket;
        std::shared_ptr<Verification> verification;
    };

    const Drawn& drawn_;
    std::mt19937& random_;
    std::shared_ptr<Slots> tcp_;
    std::shared_ptr<Slots> handshakes_;
    std::vector<Connection> crowd_;
    std::vector<Person> people_;
    std::shared_ptr<sign_ins::Line> line_;
    std::deque<std::shared_ptr<Verification>> hashing_;
    std::vector<std::shared_ptr<Verification>> verifying_;
    std::vector<Signing> signers_;
    std::size_t signed_ = 0;
    std::size_t changed_ = 0;
    std::size_t fresh_ = 0;
    std::uint64_t entered_ = 0;
    std::string passed_;
    int now_ = 0;
    int served_ = 0;
    std::string failed_;
};

// Crowds drawn at random: of silent connections, half heads, whole
// keep-alive requests, slow bodies, unread sockets, half TLS ClientHellos
// and sign-ins with a wrong password, 1 to 64 from each client, over IPv4
// or IPv6 /64s, each given-up one opened again at once as fast as the draw
// says. A failure prints its seed and its crowd.
TEST(Crowds, ServeTheOperatorAndAFirstSignInWhateverTheyAre) {
    // PELKO_CROWD_SEED=N draws the failing crowd again, alone.
    const char* given = std::getenv("PELKO_CROWD_SEED");
    const bool again = given != nullptr && *given != '\0';
    const auto first = again ? static_cast<unsigned>(std::stoul(given))
                             : static_cast<unsigned>(std::random_device()());
    const unsigned runs = again ? 1 : 24;
    for (unsigned k = 0; k < runs; ++k) {
        const unsigned seed = first + k;
        std::mt19937 random(seed);
        const Drawn drawn = draw(random);
        Simulation simulation(drawn, random);
        const auto failed = simulation.run(1500);
        ASSERT_TRUE(failed.empty()) << failed << "\nseed " << seed << ", " << drawn.told;
    }
}

}  // namespace
