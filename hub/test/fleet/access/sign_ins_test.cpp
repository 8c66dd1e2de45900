#include "fleet/access/sign_ins.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace sign_ins = hub::fleet::access::sign_ins;
using sign_ins::Asking;
using sign_ins::Counting;
using sign_ins::Outcome;
using sign_ins::State;
using sign_ins::Ticket;

// The line's clock, moved by the tests.
sign_ins::Clock::time_point test_now = sign_ins::Clock::time_point{} + std::chrono::hours(24);
sign_ins::Clock::time_point now_for_test() {
    return test_now;
}

std::shared_ptr<sign_ins::Line> line_of(std::size_t at_once) {
    return sign_ins::Line::make({.at_once = at_once, .now = &now_for_test});
}

Asking from(const std::string& address, Counting counting = Counting::Network) {
    return Asking{.client = asio::ip::make_address(address), .counting = counting};
}

// What tells a ticket's line that its client ended what it sends: the
// test calls `end`.
struct Ending {
    std::function<void()> told;
    sign_ins::Ends ends() {
        return [this](std::function<void()> ended) { told = std::move(ended); };
    }
    void end() {
        if (auto t = std::exchange(told, nullptr)) {
            t();
        }
    }
};

// Ends every turned ticket with `outcome`, in order, and tells whose they
// were (the index of `tickets` each had).
std::vector<std::size_t> serve(std::vector<std::optional<Ticket>>& tickets, Outcome outcome) {
    std::vector<std::size_t> served;
    for (bool any = true; any;) {
        any = false;
        for (std::size_t i = 0; i < tickets.size(); ++i) {
            if (tickets[i] && tickets[i]->state() == State::Turned) {
                tickets[i]->finish(outcome);
                tickets[i].reset();
                served.push_back(i);
                any = true;
                break;
            }
        }
    }
    return served;
}

// Within a class the line serves its waiters in the order they came,
// however many each client sends: of eight waiting from one client and one
// from another, the other's comes last. A client is an IPv4 address, an
// IPv6 address's /64 (behind the link socket, a device's whole address).
TEST(SignIns, ServeAClassInTheOrderItCame) {
    struct Case {
        const char* what;
        std::vector<std::string> many;  // the busy client's addresses, used in turn
        std::string one;
        Counting counting;
    };
    const Case cases[] = {
        {"IPv4 addresses", {"10.0.0.1"}, "10.0.0.2", Counting::Network},
        {"a mapped address is its IPv4 one",
         {"10.0.0.1", "::ffff:10.0.0.1"},
         "10.0.0.2",
         Counting::Network},
        {"an IPv6 /64 spread over its addresses",
         {"2001:db8:5:6::1", "2001:db8:5:6::2", "2001:db8:5:6:ffff::3"},
         "2001:db8:5:7::1",
         Counting::Network},
        {"devices behind the link",
         {"fd50:454c:4b4f:1::2", "fd50:454c:4b4f:1::3", "fd50:454c:4b4f:1::4",
          "fd50:454c:4b4f:1::5", "fd50:454c:4b4f:1::6", "fd50:454c:4b4f:1::7",
          "fd50:454c:4b4f:1::8", "fd50:454c:4b4f:1::9"},
         "fd50:454c:4b4f:1::a",
         Counting::Address},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto line = line_of(1);
        std::vector<std::optional<Ticket>> tickets;
        for (std::size_t i = 0; i < 8; ++i) {
            tickets.push_back(line->enter(from(c.many[i % c.many.size()], c.counting)));
            ASSERT_TRUE(tickets.back());
        }
        tickets.push_back(line->enter(from(c.one, c.counting)));
        ASSERT_TRUE(tickets.back());
        const auto served = serve(tickets, Outcome::Other);
        ASSERT_EQ(served.size(), 9u);
        for (std::size_t i = 0; i < served.size(); ++i) {
            EXPECT_EQ(served[i], i);
        }
        EXPECT_EQ(line->waiting(), 0u);
        EXPECT_EQ(line->turned(), 0u);
        EXPECT_EQ(line->clients(), 0u);
    }
}

// Two sign-ins at once from one network, or from one address, beside a
// crowd whose every sign-in comes from an address never seen (each holding
// one place, the crowd sending again at once): neither is passed by a
// crowd's sign-in that came after it, however long the crowd goes on.
TEST(SignIns, ServeAPairFromOneNetworkBeforeTheNewcomersOfACrowd) {
    struct Case {
        const char* what;
        std::string first, second;
        std::string crowd;  // the crowd's networks: this and a number
    };
    const Case cases[] = {
        {"one /24", "198.51.100.7", "198.51.100.8", "10.%d.%d.1"},
        {"one address", "198.51.100.7", "198.51.100.7", "10.%d.%d.1"},
        {"one /48", "2001:db9:7:1::1", "2001:db9:7:2::1", "2001:db8:%x%02x::1"},
        {"one /64", "2001:db9:7:1::1", "2001:db9:7:1::2", "2001:db8:%x%02x::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto line = line_of(2);
        int k = 0;
        std::deque<std::optional<Ticket>> crowd;
        const auto more = [&] {
            char text[64];
            ++k;
            std::snprintf(text, sizeof text, c.crowd.c_str(), k / 200, k % 200);
            crowd.push_back(line->enter(from(text)));
            ASSERT_TRUE(crowd.back());
        };
        for (int i = 0; i < 20; ++i) {
            more();
        }
        auto first = line->enter(from(c.first));
        auto second = line->enter(from(c.second));
        ASSERT_TRUE(first && second);
        const int came = k;
        for (int served = 0; served < 100 && second->state() != State::Turned; ++served) {
            // The oldest turned crowd sign-in fails, and the crowd sends
            // another from a new address.
            for (auto& t : crowd) {
                if (t && t->state() == State::Turned) {
                    t->finish(Outcome::Failed);
                    t.reset();
                    more();
                    break;
                }
            }
            if (first->state() == State::Turned) {
                first->finish(Outcome::SignedIn);
            }
        }
        ASSERT_EQ(second->state(), State::Turned);
        for (std::size_t i = came; i < crowd.size(); ++i) {
            EXPECT_TRUE(crowd[i] && crowd[i]->state() == State::Waiting)
                << "a crowd's sign-in that came after the pair had its turn first";
        }
    }
}

// A client whose sign-ins failed waits behind every client whose did not,
// whenever each came, and after its n-th failure in a row it has no turn
// before min(first_delay * 2^(n-1), longest_delay) has passed, though
// turns are free.
TEST(SignIns, PutAClientThatFailedBehindTheOthersAndLongerWithEachFailure) {
    auto line = line_of(1);
    const std::string failing = "10.0.0.1";
    {
        auto t = line->enter(from(failing));
        ASSERT_EQ(t->state(), State::Turned);
        t->finish(Outcome::Failed);
    }
    for (std::size_t failures = 1; failures <= 8; ++failures) {
        SCOPED_TRACE(failures);
        EXPECT_EQ(line->failures_of(asio::ip::make_address(failing), Counting::Network), failures);
        const auto expected_wait = std::min<sign_ins::Clock::duration>(
            sign_ins::first_delay * (1 << (failures - 1)), sign_ins::longest_delay);
        // A client without failures that came after it is served first,
        // and the failed one not a moment before its wait is over.
        std::vector<std::optional<Ticket>> tickets;
        tickets.push_back(line->enter(from(failing)));
        const auto held = line->eligible_at(*tickets.back());
        ASSERT_TRUE(held);
        EXPECT_EQ(*held - test_now, expected_wait);
        tickets.push_back(line->enter(from("10.0.0." + std::to_string(10 + failures))));
        EXPECT_EQ(tickets[0]->state(), State::Waiting);
        EXPECT_EQ(tickets[1]->state(), State::Turned);
        tickets[1]->finish(Outcome::Other);
        EXPECT_EQ(tickets[0]->state(), State::Waiting) << "before its wait is over";
        test_now = *held - std::chrono::milliseconds(1);
        line->poke();
        EXPECT_EQ(tickets[0]->state(), State::Waiting);
        test_now = *held;
        line->poke();
        ASSERT_EQ(tickets[0]->state(), State::Turned);
        tickets[0]->finish(Outcome::Failed);
    }
    test_now += sign_ins::longest_delay;
    // A sign-in that succeeds forgets its client's failures.
    auto t = line->enter(from(failing));
    ASSERT_TRUE(t);
    ASSERT_EQ(t->state(), State::Turned);
    t->finish(Outcome::SignedIn);
    EXPECT_EQ(line->failures_of(asio::ip::make_address(failing), Counting::Network), 0u);
}

// What the line remembers of failures is bounded and forgotten in time:
// failures_forgotten after a client's last, it is a stranger again; past
// failures_kept clients, the one that failed longest ago is forgotten
// first.
TEST(SignIns, ForgetFailuresInTimeAndPastTheirBound) {
    auto line = line_of(sign_ins::at_once);
    const auto fail = [&](const std::string& address) {
        auto t = line->enter(from(address));
        ASSERT_TRUE(t);
        ASSERT_EQ(t->state(), State::Turned);
        t->finish(Outcome::Failed);
    };
    fail("10.0.0.1");
    test_now += sign_ins::failures_forgotten - std::chrono::seconds(1);
    fail("10.0.0.2");
    EXPECT_EQ(line->failures_of(asio::ip::make_address("10.0.0.1"), Counting::Network), 1u);
    test_now += std::chrono::seconds(1);
    EXPECT_EQ(line->failures_of(asio::ip::make_address("10.0.0.1"), Counting::Network), 0u);
    EXPECT_EQ(line->failures_of(asio::ip::make_address("10.0.0.2"), Counting::Network), 1u);

    // Each of as many /64s as are kept, and more, fails once.
    test_now += sign_ins::failures_forgotten;
    for (std::size_t i = 0; i < sign_ins::failures_kept + 10; ++i) {
        test_now += std::chrono::microseconds(1);
        char text[64];
        std::snprintf(text, sizeof text, "2001:db8:%zx:%zx::1", i / 65536, i % 65536);
        fail(text);
        ASSERT_LE(line->failures_remembered(), sign_ins::failures_kept);
    }
    EXPECT_EQ(line->failures_remembered(), sign_ins::failures_kept);
    EXPECT_EQ(line->failures_of(asio::ip::make_address("2001:db8::1"), Counting::Network), 0u)
        << "the first to fail went first";
    EXPECT_EQ(line->failures_of(asio::ip::make_address("2001:db8:1:9::1"), Counting::Network), 1u);
}

// An address signed in from lately goes before strangers that came
// before it, though no more than lately_run turns in a row while a
// stranger waits; a caller with the operator's rights goes before both and
// is never refused.
TEST(SignIns, ServeTheOperatorThenAddressesSignedInLately) {
    auto line = line_of(1);
    std::vector<std::string> lately;
    for (int i = 0; i < 5; ++i) {
        lately.push_back("10.1.0." + std::to_string(i + 1));
        auto t = line->enter(from(lately.back()));
        ASSERT_EQ(t->state(), State::Turned);
        t->finish(Outcome::SignedIn);
    }
    std::vector<std::optional<Ticket>> tickets;
    tickets.push_back(line->enter(from("10.2.0.1")));  // holds the one turn
    ASSERT_EQ(tickets[0]->state(), State::Turned);
    tickets.push_back(line->enter(from("10.2.0.2")));  // a stranger, waiting first
    for (const auto& a : lately) {
        tickets.push_back(line->enter(from(a)));
    }
    // The operator, from an address that holds as many waiting as one may.
    for (std::size_t i = 0; i < sign_ins::waiting_per_client; ++i) {
        tickets.push_back(line->enter(from("10.3.0.1")));
    }
    EXPECT_FALSE(line->enter(from("10.3.0.1"))) << "past its client's bound";
    auto exempt = from("10.3.0.1");
    exempt.exempt = true;
    tickets.push_back(line->enter(exempt));
    ASSERT_TRUE(tickets.back());
    const auto served = serve(tickets, Outcome::Other);
    const auto operators = tickets.size() - 1;
    ASSERT_EQ(served.size(), tickets.size());
    EXPECT_EQ(served[0], 0u);
    EXPECT_EQ(served[1], operators) << "the operator first";
    EXPECT_EQ(served[2], 2u);
    EXPECT_EQ(served[3], 3u);
    EXPECT_EQ(served[4], 4u);
    EXPECT_EQ(served[5], 1u) << "the stranger after " << sign_ins::lately_run;
    EXPECT_EQ(served[6], 5u);
}

// A sign-in that fails from an address signed in from lately (or from its
// /64) ends that standing: whoever shares the address (a crowd behind the
// person's NAT, or in their /64) then waits as a client that failed, one
// sign-in at a time and after its wait, behind a stranger, where a
// sign-in that came as signed in lately before the failure waits too. A
// marked sign-in from there is served first still, and once a sign-in
// succeeds there the address is signed in from lately again.
TEST(SignIns, ServeAnAddressThatSignedInLatelyAsOneThatFailedOnceASignInFailsFromIt) {
    struct Case {
        const char* what;
        std::string person;
        std::string crowd;  // the address the failure comes from
        std::string stranger;
    };
    const Case cases[] = {
        {"IPv4, one address", "10.1.0.1", "10.1.0.1", "10.2.0.1"},
        {"IPv6, one /64", "2001:db8:1:1::1", "2001:db8:1:1::2", "2001:db8:2:1::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto line = line_of(1);
        auto signed_in = line->enter(from(c.person));
        ASSERT_EQ(signed_in->state(), State::Turned);
        signed_in->finish(Outcome::SignedIn);

        auto failing = line->enter(from(c.crowd));
        ASSERT_EQ(failing->state(), State::Turned);
        std::vector<std::optional<Ticket>> tickets;
        tickets.push_back(line->enter(from(c.person)));  // came as signed in lately
        tickets.push_back(line->enter(from(c.stranger)));
        auto marked = from(c.person);
        marked.mark = sign_ins::Mark{0x6d};
        tickets.push_back(line->enter(marked));
        failing->finish(Outcome::Failed);
        EXPECT_FALSE(line->enter(from(c.crowd))) << "one sign-in waiting after a failure";
        const auto served = serve(tickets, Outcome::Other);
        EXPECT_EQ(served, (std::vector<std::size_t>{2, 1})) << "the mark, then the stranger";
        ASSERT_EQ(tickets[0]->state(), State::Waiting) << "waits after its address's failure";
        test_now += sign_ins::first_delay;
        line->poke();
        ASSERT_EQ(tickets[0]->state(), State::Turned);
        tickets[0]->finish(Outcome::SignedIn);

        auto holder = line->enter(from("10.9.0.1"));
        ASSERT_EQ(holder->state(), State::Turned);
        std::vector<std::optional<Ticket>> again;
        again.push_back(line->enter(from(c.stranger)));
        again.push_back(line->enter(from(c.crowd)));
        holder->finish(Outcome::Other);
        EXPECT_EQ(serve(again, Outcome::Other), (std::vector<std::size_t>{1, 0}))
            << "signed in from lately again";
    }
}

// Addresses signed in from lately hold at most their share of the places
// in line (lately_run of lately_run + 1), so that a crowd that holds the
// password and signs in from many addresses leaves places, and turns, to
// everyone else.
TEST(SignIns, LeavePlacesToOthersBesideAddressesSignedInLately) {
    // The line's own places alone: nobody waits for one.
    auto line =
        sign_ins::Line::make({.at_once = 1, .waiting = 8, .for_a_place = 0, .now = &now_for_test});
    for (int i = 1; i <= 8; ++i) {
        auto t = line->enter(from("10.1." + std::to_string(i) + ".1"));
        ASSERT_EQ(t->state(), State::Turned);
        t->finish(Outcome::SignedIn);
    }
    std::vector<std::optional<Ticket>> tickets;
    tickets.push_back(line->enter(from("10.9.0.1")));  // holds the turn
    for (int i = 1; i <= 6; ++i) {
        tickets.push_back(line->enter(from("10.1." + std::to_string(i) + ".1")));
        ASSERT_TRUE(tickets.back());
    }
    EXPECT_FALSE(line->enter(from("10.1.7.1"))) << "past their share";
    tickets.push_back(line->enter(from("10.2.0.1")));
    ASSERT_TRUE(tickets.back());
    const auto served = serve(tickets, Outcome::Other);
    ASSERT_EQ(served.size(), tickets.size());
    EXPECT_EQ(served[4], tickets.size() - 1) << "the stranger after " << sign_ins::lately_run;
}

// The line holds at most waiting_at_most waiters: past it, a newcomer
// takes the place of the waiter that would be served last when it would
// be served before it (that one is refused), and is refused otherwise. A
// client that failed lately has one waiting at most.
TEST(SignIns, BoundTheWaitersAndRefuseTheLastServed) {
    // The line's own places alone: nobody waits for one.
    auto line =
        sign_ins::Line::make({.at_once = 1, .waiting = 6, .for_a_place = 0, .now = &now_for_test});
    for (const auto* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
        auto t = line->enter(from(a));
        ASSERT_EQ(t->state(), State::Turned);
        t->finish(Outcome::Failed);
    }
    std::vector<std::optional<Ticket>> tickets;
    tickets.push_back(line->enter(from("10.0.0.9")));  // holds the turn
    {
        auto first = line->enter(from("10.0.0.1"));
        ASSERT_TRUE(first);
        EXPECT_FALSE(line->enter(from("10.0.0.1"))) << "a failed client's second, with room";
    }
    for (int i = 0; i < 3; ++i) {
        tickets.push_back(line->enter(from("10.0.0." + std::to_string(1 + i))));
        tickets.push_back(line->enter(from("10.0.0." + std::to_string(20 + i))));
    }
    for (const auto& t : tickets) {
        ASSERT_TRUE(t);
    }
    ASSERT_EQ(line->waiting(), 6u);
    EXPECT_FALSE(line->enter(from("10.0.0.1"))) << "a failed client's second";
    EXPECT_FALSE(line->enter(from("10.0.0.4"))) << "a failed client, served last";
    auto stranger = line->enter(from("10.0.0.30"));
    ASSERT_TRUE(stranger);
    EXPECT_EQ(tickets[5]->state(), State::Refused) << "the last failed client's";
    EXPECT_EQ(line->waiting(), 6u);
    ASSERT_TRUE(line->enter(from("10.0.0.40")));
    EXPECT_EQ(tickets[3]->state(), State::Refused);
    EXPECT_EQ(tickets[1]->state(), State::Waiting);
    EXPECT_EQ(tickets[2]->state(), State::Waiting);
}

// Clients of one network (an IPv4 /24, an IPv6 /48) that each send one
// sign-in hold the places of a full line as one: a newcomer from another
// network takes the place of one of them, where a newcomer of theirs is
// refused, and is served in the order it came. A crowd that changes its
// address within its networks keeps nobody else out so.
TEST(SignIns, ShareTheLineBetweenNetworks) {
    struct Case {
        const char* what;
        std::string crowd;  // the crowd's addresses: this and a number
        std::string newcomer;
        std::string crowds_newcomer;
    };
    const Case cases[] = {
        {"IPv4 /24", "10.0.0.", "10.0.1.1", "10.0.0.200"},
        {"IPv6 /48", "2001:db8:5:", "2001:db8:6::1", "2001:db8:5:ffff::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The line's own places alone: nobody waits for one.
        auto line = sign_ins::Line::make(
            {.at_once = 1, .waiting = 20, .for_a_place = 0, .now = &now_for_test});
        std::vector<std::optional<Ticket>> tickets;
        tickets.push_back(line->enter(from("10.9.0.1")));  // holds the turn
        const bool v6 = c.crowd.find(':') != std::string::npos;
        for (int i = 1; i <= 20; ++i) {
            tickets.push_back(line->enter(from(c.crowd + std::to_string(i) + (v6 ? "::1" : ""))));
            ASSERT_TRUE(tickets.back());
        }
        EXPECT_FALSE(line->enter(from(c.crowds_newcomer))) << "the line is full of its own";
        tickets.push_back(line->enter(from(c.newcomer)));
        ASSERT_TRUE(tickets.back());
        EXPECT_EQ(tickets[20]->state(), State::Refused) << "the crowd's last gave way";
        const auto served = serve(tickets, Outcome::Other);
        ASSERT_EQ(served.size(), 21u);
        EXPECT_EQ(served.back(), tickets.size() - 1) << "the newcomer in the order it came";
    }
}

// Through its waiting coroutine: a sign-in whose turn comes goes on; one
// cancelled while it waits gives up its place.
TEST(SignIns, AWaitCancelledGivesUpItsPlace) {
    asio::io_context io;
    auto line = sign_ins::Line::make({.at_once = 1});
    auto first = line->enter(from("10.0.0.1"));
    ASSERT_EQ(first->state(), State::Turned);
    asio::cancellation_signal stop;
    // safe unowned: `stop` outlives io.run(), and the test's one thread emits it.
    auto waiting = asio::co_spawn(io, sign_ins::take_turn(line, from("10.0.0.2")),
                                  asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    io.poll();
    EXPECT_EQ(line->waiting(), 1u);
    stop.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_THROW(waiting.get(), boost::system::system_error);
    EXPECT_EQ(line->waiting(), 0u);

    // One whose turn does not come within its wait is told none, and
    // leaves the line; an exempt one waits on.
    io.restart();
    auto exempt = from("10.0.0.4");
    exempt.exempt = true;
    auto patient = asio::co_spawn(
        io, sign_ins::take_turn(line, exempt, std::chrono::milliseconds(1)), asio::use_future);
    auto late = asio::co_spawn(
        io, sign_ins::take_turn(line, from("10.0.0.5"), std::chrono::milliseconds(20)),
        asio::use_future);
    io.run_for(std::chrono::milliseconds(200));
    ASSERT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(late.get());
    EXPECT_EQ(line->waiting(), 1u) << "the exempt one waits on";
    EXPECT_NE(patient.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    io.restart();
    auto second = asio::co_spawn(io, sign_ins::take_turn(line, from("10.0.0.3")), asio::use_future);
    io.poll();
    EXPECT_EQ(line->waiting(), 2u);
    first->finish(Outcome::Failed);
    io.run_for(std::chrono::milliseconds(200));
    auto operators = patient.get();
    ASSERT_TRUE(operators);
    EXPECT_EQ(operators->state(), State::Turned) << "the exempt one first";
    operators->finish(Outcome::SignedIn);
    io.run_for(std::chrono::milliseconds(200));
    auto got = second.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->state(), State::Turned);
}

// A client that failed has one turn at a time, though turns are free and
// it has more sign-ins waiting from before its failure.
TEST(SignIns, GiveAClientThatFailedOneTurnAtATime) {
    auto line = line_of(2);
    auto holder = line->enter(from("10.0.0.9"));
    auto first = line->enter(from("10.0.0.1"));
    auto second = line->enter(from("10.0.0.1"));
    auto third = line->enter(from("10.0.0.1"));
    ASSERT_EQ(first->state(), State::Turned);
    ASSERT_EQ(second->state(), State::Waiting);
    first->finish(Outcome::Failed);
    holder->finish(Outcome::Other);
    test_now += sign_ins::first_delay;
    line->poke();
    EXPECT_EQ(second->state(), State::Turned);
    EXPECT_EQ(third->state(), State::Waiting) << "a turn is free, but its client has one";
    EXPECT_EQ(line->turned(), 1u);
}

// A sign-in waiting for its turn whose client fails meanwhile looks again
// when it may be served: once the wait after the failure is over, its turn
// comes though nothing else happens in line.
TEST(SignIns, AWaiterWhoseClientFailedHasItsTurnOnceItsWaitIsOver) {
    asio::io_context io;
    auto line = sign_ins::Line::make({.at_once = 1});
    auto first = line->enter(from("10.0.0.1"));
    ASSERT_EQ(first->state(), State::Turned);
    auto waiting =
        asio::co_spawn(io, sign_ins::take_turn(line, from("10.0.0.1"), std::chrono::seconds(30)),
                       asio::use_future);
    io.poll();
    first->finish(Outcome::Failed);
    for (int i = 0;
         i < 100 && waiting.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
        io.run_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "its turn did not come within 10 s";
    auto got = waiting.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->state(), State::Turned);
}

// A sign-in whose connection went away counts as a failure of its client,
// and of its network, whether its turn had come or not: a crowd whose
// connections the hub displaces spent the verifications all the same, and
// one that leaves before its turn would else keep its addresses clean. One
// whose turn did not come in time, and the hub's own failure, count for
// nothing.
TEST(SignIns, CountASignInGoneAsAFailureWhetherItsTurnCameOrNot) {
    auto line = line_of(1);
    {
        auto turned = line->enter(from("10.0.0.1"));
        ASSERT_EQ(turned->state(), State::Turned);
        auto waiting = line->enter(from("10.0.1.2"));
        ASSERT_EQ(waiting->state(), State::Waiting);
        auto late = line->enter(from("10.0.2.3"));
        ASSERT_EQ(late->state(), State::Waiting);
        late->finish(Outcome::Late);
    }
    EXPECT_EQ(line->failures_of(asio::ip::make_address("10.0.0.1"), Counting::Network), 1u);
    EXPECT_EQ(line->network_failures_of(asio::ip::make_address("10.0.0.99"), Counting::Network), 0u)
        << "gone after its turn: its client's failure, not its network's";
    EXPECT_EQ(line->failures_of(asio::ip::make_address("10.0.1.2"), Counting::Network), 1u);
    EXPECT_EQ(line->network_failures_of(asio::ip::make_address("10.0.1.99"), Counting::Network),
              1u);
    EXPECT_EQ(line->failures_of(asio::ip::make_address("10.0.2.3"), Counting::Network), 0u)
        << "its turn did not come in time";
    EXPECT_EQ(line->network_failures_of(asio::ip::make_address("10.0.2.3"), Counting::Network), 0u);
    auto other = line->enter(from("10.0.3.3"));
    ASSERT_EQ(other->state(), State::Turned);
    other->finish(Outcome::Other);
    EXPECT_EQ(line->failures_of(asio::ip::make_address("10.0.3.3"), Counting::Network), 0u)
        << "the hub's own failure is not the client's";
    // A sign-in that succeeds from a network forgets the network's failures.
    auto signs = line->enter(from("10.0.1.77"));
    ASSERT_EQ(signs->state(), State::Turned);
    signs->finish(Outcome::SignedIn);
    EXPECT_EQ(line->network_failures_of(asio::ip::make_address("10.0.1.2"), Counting::Network), 0u);
    EXPECT_EQ(line->failures_of(asio::ip::make_address("10.0.1.2"), Counting::Network), 1u);
}

// A client without failures of its own from a network (a /24, a /48)
// whose sign-ins failed lately waits behind every client of a network
// without, and before clients that failed; in a full line it gives way to
// them. So a crowd that resets its sign-ins from ever new addresses of the
// networks it used before keeps no first sign-in from elsewhere out.
TEST(SignIns, PutAClientOfANetworkThatFailedBehindTheCleanOnes) {
    struct Case {
        const char* what;
        std::string failed, neighbour, clean;
    };
    const Case cases[] = {
        {"IPv4 /24", "10.0.0.1", "10.0.0.2", "10.0.1.2"},
        {"IPv6 /48", "2001:db8:1:1::1", "2001:db8:1:2::1", "2001:db8:2:1::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The line's own places alone: nobody waits for one.
        auto line = sign_ins::Line::make(
            {.at_once = 1, .waiting = 3, .for_a_place = 0, .now = &now_for_test});
        {
            auto holder = line->enter(from("10.9.0.1"));
            {
                auto gone = line->enter(from(c.failed));
                ASSERT_EQ(gone->state(), State::Waiting);
            }  // reset while it waited
            holder->finish(Outcome::Other);
        }
        EXPECT_EQ(line->failures_of(asio::ip::make_address(c.neighbour), Counting::Network), 0u);
        std::vector<std::optional<Ticket>> tickets;
        tickets.push_back(line->enter(from("10.9.0.1")));  // holds the turn
        tickets.push_back(line->enter(from(c.failed)));
        tickets.push_back(line->enter(from(c.neighbour)));
        tickets.push_back(line->enter(from(c.clean)));
        for (const auto& t : tickets) {
            ASSERT_TRUE(t);
        }
        test_now += sign_ins::longest_delay;
        auto served = serve(tickets, Outcome::Other);
        ASSERT_EQ(served.size(), 4u);
        EXPECT_EQ(served[1], 3u) << "the clean one first";
        EXPECT_EQ(served[2], 2u) << "then the neighbour";
        EXPECT_EQ(served[3], 1u) << "then the client that failed";

        // A full line of the failed network's clients gives way.
        tickets.clear();
        tickets.push_back(line->enter(from("10.9.0.1")));
        tickets.push_back(line->enter(from(c.neighbour)));
        tickets.push_back(line->enter(from(c.neighbour)));
        tickets.push_back(line->enter(from(c.failed == c.neighbour ? "10.0.0.3" : c.failed)));
        tickets.push_back(line->enter(from(c.clean)));
        ASSERT_TRUE(tickets.back());
        EXPECT_EQ(tickets[3]->state(), State::Refused) << "the one that failed gave way";
        tickets.push_back(line->enter(from(c.clean)));
        ASSERT_TRUE(tickets.back());
        EXPECT_EQ(tickets[2]->state(), State::Refused) << "then the neighbour's newest";
        served = serve(tickets, Outcome::Other);
        ASSERT_EQ(served.size(), 4u);
        EXPECT_EQ(served[1], 4u);
        EXPECT_EQ(served[2], 5u);
        EXPECT_EQ(served[3], 1u);
    }
}

// A sign-in that carries a device mark waits in a line of its own, ahead
// of everyone but the operator, and finds room in a full line. One sign-in
// of a mark at a time counts so; and once a mark's sign-ins failed
// mark_failures times in a row it counts for nothing until one succeeds.
TEST(SignIns, ServeAMarkedSignInAheadOfEveryoneWithoutAMark) {
    // The line's own places alone: nobody waits for one.
    auto line =
        sign_ins::Line::make({.at_once = 1, .waiting = 4, .for_a_place = 0, .now = &now_for_test});
    const sign_ins::Mark mark{1, 2, 3};
    const auto marked = [&](const std::string& address) {
        auto a = from(address);
        a.mark = mark;
        return a;
    };
    // Addresses signed in from lately, and one that failed.
    for (const auto* a : {"10.1.0.1", "10.1.0.2"}) {
        auto t = line->enter(from(a));
        ASSERT_EQ(t->state(), State::Turned);
        t->finish(Outcome::SignedIn);
    }
    std::vector<std::optional<Ticket>> tickets;
    tickets.push_back(line->enter(from("10.9.0.1")));  // holds the turn
    tickets.push_back(line->enter(from("10.1.0.1")));
    tickets.push_back(line->enter(from("10.1.0.2")));
    tickets.push_back(line->enter(from("10.2.0.1")));
    tickets.push_back(line->enter(from("10.2.0.2")));
    ASSERT_EQ(line->waiting(), 4u);
    EXPECT_FALSE(line->enter(from("10.2.0.3"))) << "the line is full";
    // A never-seen address of the crowd's network, with the mark.
    tickets.push_back(line->enter(marked("10.2.0.9")));
    ASSERT_TRUE(tickets.back()) << "a marked sign-in finds room";
    EXPECT_EQ(tickets[4]->state(), State::Refused) << "the last served gave way";
    // Another of the same mark at once waits as its client would.
    tickets.push_back(line->enter(marked("10.3.0.1")));
    ASSERT_TRUE(tickets.back());
    const auto served = serve(tickets, Outcome::Other);
    ASSERT_EQ(served.size(), 6u);
    EXPECT_EQ(served[1], 5u) << "the marked one first";
    EXPECT_EQ(served[2], 1u);
    EXPECT_EQ(served[3], 2u);
    EXPECT_EQ(served[4], 3u);
    EXPECT_EQ(served[5], 6u) << "the mark's second, as a stranger";

    // Failures in a row: the mark then counts for nothing, until a sign-in
    // of it succeeds.
    for (std::size_t i = 0; i < sign_ins::mark_failures; ++i) {
        auto t = line->enter(marked("10.4.0." + std::to_string(i + 1)));
        ASSERT_EQ(t->state(), State::Turned);
        t->finish(i % 2 == 0 ? Outcome::Failed : Outcome::Gone);
    }
    EXPECT_EQ(line->mark_failures_of(mark), sign_ins::mark_failures);
    auto holder = line->enter(from("10.9.0.1"));
    auto stranger = line->enter(from("10.5.0.1"));
    auto spent = line->enter(marked("10.6.0.1"));
    holder->finish(Outcome::Other);
    EXPECT_EQ(stranger->state(), State::Turned) << "the spent mark waits as a stranger";
    stranger->finish(Outcome::Other);
    ASSERT_EQ(spent->state(), State::Turned);
    spent->finish(Outcome::SignedIn);
    EXPECT_EQ(line->mark_failures_of(mark), 0u);
    holder = line->enter(from("10.9.0.1"));
    stranger = line->enter(from("10.5.0.2"));
    auto again = line->enter(marked("10.7.0.1"));
    holder->finish(Outcome::Other);
    EXPECT_EQ(again->state(), State::Turned) << "the mark counts again";
    EXPECT_EQ(stranger->state(), State::Waiting);
}

// Beside a crowd whose every sign-in comes from a network never seen (so
// each ranks with a first sign-in) and leaves 1 to 50 ms after it came,
// coming again at once from elsewhere, so that the line stays full and
// some wait for a place: a first sign-in that stays waits for a place,
// has one before every crowd's sign-in that came after it, and its turn
// before them, over IPv4 and IPv6, the crowd's turns failing or held for
// long.
TEST(SignIns, GiveAPlaceToAFirstSignInThatStaysBesideACrowdThatLeaves) {
    struct Case {
        const char* what;
        const char* crowd;  // the k-th network's address
        std::string first;
        bool turns;  // the crowd's sign-ins that have their turn fail, else it holds them
    };
    const Case cases[] = {
        {"IPv4, turns held", "10.%d.%d.1", "198.51.100.7", false},
        {"IPv4, turns failed", "10.%d.%d.1", "198.51.100.7", true},
        {"IPv6, turns held", "2001:db8:%x%02x::1", "2001:db9:7:1::1", false},
        {"IPv6, turns failed", "2001:db8:%x%02x::1", "2001:db9:7:1::1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        constexpr std::size_t places = 8;
        auto line = sign_ins::Line::make(
            {.at_once = 1, .waiting = places, .for_a_place = places, .now = &now_for_test});
        auto holder = line->enter(from("192.0.2.1"));  // holds the one turn
        ASSERT_EQ(holder->state(), State::Turned);
        if (c.turns) {
            holder->finish(Outcome::Other);
        }
        struct Crowd {
            std::optional<Ticket> ticket;
            std::uint64_t came = 0;
            int leaves_at = 0;
        };
        std::deque<Crowd> crowd;
        std::uint64_t came = 0;
        int k = 0;
        int ms = 0;
        std::mt19937 random(7);
        const std::size_t crowd_size = places + places / 2;
        const auto more = [&] {
            char text[64];
            ++k;
            std::snprintf(text, sizeof text, c.crowd, k / 200, k % 200);
            auto ticket = line->enter(from(text));
            ASSERT_TRUE(ticket) << "the crowd's own, " << ms << " ms in";
            crowd.push_back({std::move(ticket), ++came, ms + 1 + static_cast<int>(random() % 50)});
        };
        for (std::size_t i = 0; i < crowd_size; ++i) {
            more();
        }
        ASSERT_EQ(line->waiting(), places);
        auto first = line->enter(from(c.first));
        ASSERT_TRUE(first) << "a first sign-in refused beside a crowd that leaves";
        const auto first_came = ++came;
        for (ms = 1; ms < 5000 && first->state() == State::Waiting; ++ms) {
            if (ms == 200 && !c.turns) {
                holder->finish(Outcome::Other);  // its turn, at last
            }
            for (auto& m : crowd) {
                if (m.ticket && m.ticket->state() == State::Turned) {
                    ASSERT_LT(m.came, first_came)
                        << "a crowd's sign-in that came after it had its turn first, " << ms
                        << " ms in";
                    if (c.turns) {
                        m.ticket->finish(Outcome::Failed);
                        m.ticket.reset();
                    }
                }
                if (m.ticket && ms >= m.leaves_at) {
                    m.ticket.reset();  // it resets: gone from its place
                }
            }
            std::erase_if(crowd, [](const Crowd& m) { return !m.ticket; });
            while (crowd.size() < crowd_size) {
                more();
            }
        }
        ASSERT_EQ(first->state(), State::Turned) << ms << " ms in";
        first->finish(Outcome::SignedIn);
    }
}

// Those waiting for a place are bounded (past for_a_place a newcomer is
// refused at once) and the per-client bounds count them; each place that
// comes free goes to the first of them that came. One that leaves while
// it waits for a place counts as one that failed, as in line, and one
// whose turn did not come in time counts for nothing. A placed waiter that
// gives way to a marked sign-in waits for a place again while there is
// room, in the order it came.
TEST(SignIns, BoundThoseWaitingForAPlaceAndPlaceThemInTheOrderTheyCame) {
    auto line = sign_ins::Line::make(
        {.at_once = 1, .per_client = 2, .waiting = 2, .for_a_place = 3, .now = &now_for_test});
    {
        auto t = line->enter(from("10.0.5.1"));
        ASSERT_EQ(t->state(), State::Turned);
        t->finish(Outcome::Failed);
    }
    std::vector<std::optional<Ticket>> tickets;
    tickets.push_back(line->enter(from("10.9.0.1")));  // holds the turn
    tickets.push_back(line->enter(from("10.0.1.1")));
    tickets.push_back(line->enter(from("10.0.3.1")));
    ASSERT_EQ(line->waiting(), 2u);
    tickets.push_back(line->enter(from("10.0.2.1")));
    tickets.push_back(line->enter(from("10.0.2.1")));
    ASSERT_TRUE(tickets[3] && tickets[4]) << "the line is full: they wait for a place";
    EXPECT_FALSE(line->enter(from("10.0.2.1"))) << "its client's third, past its bound";
    tickets.push_back(line->enter(from("10.0.5.1")));
    ASSERT_TRUE(tickets.back()) << "a client that failed, waiting for a place";
    EXPECT_FALSE(line->enter(from("10.0.5.1"))) << "its second";
    ASSERT_EQ(line->waiting_for_place(), 3u);
    EXPECT_FALSE(line->enter(from("10.0.6.1"))) << "as many wait for a place as may";
    EXPECT_EQ(line->waiting(), 2u);

    // Late while it waits for a place: nobody's failure. Gone: its
    // client's and its network's.
    tickets[5]->finish(Outcome::Late);
    EXPECT_EQ(line->failures_of(asio::ip::make_address("10.0.5.1"), Counting::Network), 1u)
        << "only its failure of before";
    EXPECT_EQ(line->waiting_for_place(), 2u);
    tickets[4].reset();
    EXPECT_EQ(line->failures_of(asio::ip::make_address("10.0.2.1"), Counting::Network), 1u);
    EXPECT_EQ(line->network_failures_of(asio::ip::make_address("10.0.2.9"), Counting::Network), 1u);
    EXPECT_EQ(line->waiting_for_place(), 1u);

    // A marked one finds room in the full line, beside the places of those
    // without a mark: the one that gave way to it waits for a place again,
    // and, the first that came of those waiting, has one again at once.
    auto marked = from("10.0.4.1");
    marked.mark = sign_ins::Mark{9};
    tickets.push_back(line->enter(marked));
    ASSERT_TRUE(tickets.back());
    EXPECT_EQ(tickets[2]->state(), State::Waiting);
    EXPECT_EQ(line->waiting(), 3u);
    EXPECT_EQ(line->waiting_for_place(), 1u);

    // The turns end: the marked one has the next, and the place that comes
    // free goes to the one waiting for it.
    tickets[0]->finish(Outcome::Other);
    ASSERT_EQ(tickets.back()->state(), State::Turned);
    EXPECT_EQ(line->waiting_for_place(), 1u) << "the marked one held no place of theirs";
    tickets.back()->finish(Outcome::Other);
    EXPECT_EQ(line->waiting_for_place(), 0u);
    test_now += sign_ins::longest_delay;
    line->poke();
    const auto served = serve(tickets, Outcome::Other);
    ASSERT_EQ(served.size(), 3u);
    EXPECT_EQ(served[0], 1u);
    EXPECT_EQ(served[1], 2u);
    EXPECT_EQ(served[2], 3u) << "its client failed meanwhile";
    EXPECT_EQ(line->waiting(), 0u);
    EXPECT_EQ(line->waiting_for_place(), 0u);
    EXPECT_EQ(line->clients(), 0u);
}

// A waiter whose client ended what it sends (a FIN after its request) is
// served after those of its class whose clients still send, and gives way
// first: a newcomer takes its place, and it is refused at once, counting
// as a failure of its client. Its network counts it as one that left from
// the moment its client ended. Placed while others wait for a place, or
// waiting for one itself, it is let go when its client ends; with nobody
// waiting for a place it keeps its own. A marked sign-in whose client
// ended keeps its place, and its network counts nothing.
TEST(SignIns, ServeThoseWhoseClientsEndedLastAndLetThemGoFirst) {
    const auto failures = [](std::shared_ptr<sign_ins::Line>& line, const char* a) {
        const auto address = asio::ip::make_address(a);
        return std::pair(line->failures_of(address, Counting::Network),
                         line->network_failures_of(address, Counting::Network));
    };
    {
        auto line = sign_ins::Line::make(
            {.at_once = 1, .waiting = 3, .for_a_place = 1, .now = &now_for_test});
        std::vector<std::optional<Ticket>> tickets;
        std::vector<Ending> ending(4);
        tickets.push_back(line->enter(from("10.9.0.1")));  // holds the turn
        for (std::size_t i = 1; i <= 3; ++i) {
            tickets.push_back(line->enter(from("10.0." + std::to_string(i) + ".1")));
            line->watch_end(*tickets.back(), ending[i].ends());
        }
        ending[1].end();
        EXPECT_EQ(tickets[1]->state(), State::Waiting) << "nobody needs its place";
        const auto served = serve(tickets, Outcome::Other);
        EXPECT_EQ(served, (std::vector<std::size_t>{0, 2, 3, 1}));
        EXPECT_EQ(failures(line, "10.0.1.1"), std::pair(std::size_t{0}, std::size_t{1}))
            << "served, it failed nothing, but its network counts it as one that left";
    }
    {
        // Before a class served after its own: an address signed in from
        // lately whose client ended gives way to a newcomer without that
        // standing, and is served after the one that still sends.
        auto line = sign_ins::Line::make(
            {.at_once = 1, .waiting = 2, .for_a_place = 0, .now = &now_for_test});
        {
            auto t = line->enter(from("10.1.0.1"));
            ASSERT_EQ(t->state(), State::Turned);
            t->finish(Outcome::SignedIn);
        }
        std::vector<std::optional<Ticket>> tickets;
        Ending ending;
        tickets.push_back(line->enter(from("10.9.0.1")));  // holds the turn
        tickets.push_back(line->enter(from("10.1.0.1")));
        line->watch_end(*tickets.back(), ending.ends());
        tickets.push_back(line->enter(from("10.0.2.1")));
        ending.end();
        ASSERT_EQ(tickets[1]->state(), State::Waiting);
        tickets.push_back(line->enter(from("10.0.3.1")));
        EXPECT_EQ(tickets[1]->state(), State::Refused) << "it gave way";
        EXPECT_EQ(tickets[2]->state(), State::Waiting);
    }
    auto line =
        sign_ins::Line::make({.at_once = 1, .waiting = 3, .for_a_place = 1, .now = &now_for_test});
    std::vector<std::optional<Ticket>> tickets;
    std::vector<Ending> ending(9);
    const auto enter = [&](std::size_t i, sign_ins::Asking asking) {
        tickets.push_back(line->enter(asking));
        if (tickets.back()) {
            line->watch_end(*tickets.back(), ending[i].ends());
        }
    };
    enter(0, from("10.9.0.1"));  // holds the turn
    enter(1, from("10.0.1.1"));
    enter(2, from("10.0.2.1"));
    enter(3, from("10.0.3.1"));
    ending[1].end();
    enter(4, from("10.0.4.1"));
    ASSERT_TRUE(tickets[4]);
    EXPECT_EQ(tickets[1]->state(), State::Refused) << "it gave way to a newcomer";
    EXPECT_EQ(failures(line, "10.0.1.1"), std::pair(std::size_t{1}, std::size_t{1}));
    EXPECT_EQ(line->waiting(), 3u);
    EXPECT_EQ(line->waiting_for_place(), 0u);
    // The line full of clients that still send: a newcomer waits for a
    // place, and the next whose client ends gives its own to it.
    enter(5, from("10.0.5.1"));
    ASSERT_TRUE(tickets[5]);
    EXPECT_EQ(line->waiting_for_place(), 1u);
    ending[2].end();
    EXPECT_EQ(tickets[2]->state(), State::Refused);
    EXPECT_EQ(failures(line, "10.0.2.1"), std::pair(std::size_t{1}, std::size_t{1}));
    EXPECT_EQ(line->waiting_for_place(), 0u);
    EXPECT_EQ(line->waiting(), 3u);
    // One waiting for a place whose client ends goes at once.
    enter(6, from("10.0.6.1"));
    ASSERT_EQ(line->waiting_for_place(), 1u);
    ending[6].end();
    EXPECT_EQ(tickets[6]->state(), State::Refused);
    EXPECT_EQ(line->waiting_for_place(), 0u);
    EXPECT_EQ(failures(line, "10.0.6.1"), std::pair(std::size_t{1}, std::size_t{1}));
    // A marked one whose client ended keeps its place beside them.
    auto marked = from("10.0.7.1");
    marked.mark = sign_ins::Mark{7};
    enter(7, marked);
    ASSERT_TRUE(tickets[7]);
    ending[7].end();
    enter(8, from("10.0.8.1"));
    EXPECT_EQ(tickets[7]->state(), State::Waiting);
    const auto served = serve(tickets, Outcome::Other);
    EXPECT_EQ(served, (std::vector<std::size_t>{0, 7, 3, 4, 5, 8}));
    EXPECT_EQ(failures(line, "10.0.7.1"), std::pair(std::size_t{0}, std::size_t{0}));
    tickets.clear();
    EXPECT_EQ(line->clients(), 0u);
}

// Beside a crowd of 7 sign-ins a millisecond, each from an address never
// used, of 10,240 networks in turn (a network comes again every 1.5 s),
// that ends what it sends 0-50 ms after its sign-in came and stays in line
// until it is answered (what a connection closed whole looks like, or one
// closed on its side): first sign-ins that stay, one every 0.5 s from 10 s
// on from a network of their own, have their turns, each before every
// crowd's sign-in that came after it, within a second, over IPv4 and IPv6.
// The line's bounds are the hub's; two turns at once, each 30 ms.
TEST(SignIns, ServeFirstSignInsThatStayBesideACrowdThatClosesAsFastAsItComes) {
    struct Case {
        const char* what;
        const char* crowd;  // the k-th network's address, and an address in it
        const char* first;  // the k-th first sign-in's address
    };
    const Case cases[] = {
        {"IPv4", "127.%d.%d.%d", "198.51.100.%d"},
        {"IPv6", "2001:db8:%x:%x:%x::1", "2001:db9:7:%x::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto line = sign_ins::Line::make({.at_once = 2, .now = &now_for_test});
        struct Waiter {
            std::optional<Ticket> ticket;
            std::unique_ptr<Ending> ending;
            std::uint64_t came = 0;
            int came_at = 0;
            int ends_at = 0;
            int done_at = 0;  // its turn ends then, once turned
        };
        std::vector<Waiter> crowd;
        std::mt19937 random(11);
        std::uint64_t came = 0;
        int k = 0;
        std::optional<Waiter> first;
        int firsts = 0;
        int firsts_served = 0;
        constexpr int crowd_per_ms = 7;
        constexpr int networks = 10240;
        const auto make = [&](const std::string& address, int ms) {
            Waiter w;
            w.ending = std::make_unique<Ending>();
            w.ticket = line->enter(from(address));
            if (w.ticket) {
                line->watch_end(*w.ticket, w.ending->ends());
            }
            w.came = ++came;
            w.came_at = ms;
            w.ends_at = ms + static_cast<int>(random() % 51);
            return w;
        };
        for (int ms = 0; ms < 16000; ++ms) {
            test_now += std::chrono::milliseconds(1);
            for (int i = 0; i < crowd_per_ms; ++i, ++k) {
                const int net = k % networks;
                const int host = 1 + k / networks % 250;
                char text[64];
                std::snprintf(text, sizeof text, c.crowd, 1 + net / 256, net % 256, host);
                crowd.push_back(make(text, ms));
            }
            if (ms >= 10000 && ms % 500 == 0 && !first) {
                char text[64];
                std::snprintf(text, sizeof text, c.first, 1 + firsts);
                first = make(text, ms);
                first->ends_at = std::numeric_limits<int>::max();
                ++firsts;
                ASSERT_TRUE(first->ticket) << "a first sign-in refused at once, " << ms << " ms in";
            }
            for (auto& m : crowd) {
                if (!m.ticket) {
                    continue;
                }
                if (ms >= m.ends_at) {
                    m.ending->end();
                }
                const auto state = m.ticket->state();
                if (state == State::Refused) {
                    m.ticket.reset();
                } else if (state == State::Turned) {
                    if (m.done_at == 0) {
                        m.done_at = ms + 30;
                        ASSERT_FALSE(first && first->ticket->state() == State::Waiting &&
                                     m.came > first->came)
                            << "a crowd's sign-in that came after the first had its turn first, "
                            << ms << " ms in";
                    } else if (ms >= m.done_at) {
                        m.ticket->finish(Outcome::Failed);
                        m.ticket.reset();
                    }
                }
            }
            std::erase_if(crowd, [](const Waiter& m) { return !m.ticket; });
            if (first && first->ticket->state() == State::Turned) {
                if (first->done_at == 0) {
                    first->done_at = ms + 30;
                } else if (ms >= first->done_at) {
                    first->ticket->finish(Outcome::SignedIn);
                    first.reset();
                    ++firsts_served;
                }
            } else if (first) {
                ASSERT_EQ(first->ticket->state(), State::Waiting) << ms << " ms in";
                // Well within the 5 s a sign-in waits for its turn.
                ASSERT_LT(ms - first->came_at, 1000) << "the first sign-in still waits";
            }
        }
        EXPECT_EQ(firsts_served, firsts);
        EXPECT_GE(firsts, 10);
    }
}

// A caller signed in with the operator's rights carries its device mark as
// anyone does: its sign-in counts with the mark (so the address's
// throttle leaves it alone) while it goes first as before, and a failure
// of it counts against the mark, not its address.
TEST(SignIns, CountTheMarkOfACallerSignedInWithTheOperatorsRights) {
    auto line = line_of(1);
    const sign_ins::Mark mark{4, 4};
    auto exempt = from("10.0.0.1");
    exempt.exempt = true;
    {
        auto plain = line->enter(exempt);
        ASSERT_EQ(plain->state(), State::Turned);
        EXPECT_FALSE(plain->marked()) << "no mark carried";
        plain->finish(Outcome::Other);
    }
    exempt.mark = mark;
    auto holder = line->enter(from("10.9.0.1"));
    auto stranger = line->enter(from("10.5.0.1"));
    auto with_mark = line->enter(exempt);
    holder->finish(Outcome::Other);
    ASSERT_EQ(with_mark->state(), State::Turned) << "the operator first, as before";
    EXPECT_TRUE(with_mark->marked());
    with_mark->finish(Outcome::Failed);
    EXPECT_EQ(line->mark_failures_of(mark), 1u);
    EXPECT_EQ(line->failures_of(asio::ip::make_address("10.0.0.1"), Counting::Network), 0u);
    for (std::size_t i = 1; i < sign_ins::mark_failures; ++i) {
        stranger->finish(Outcome::Other);
        auto again = line->enter(exempt);
        ASSERT_EQ(again->state(), State::Turned);
        again->finish(Outcome::Failed);
        stranger = line->enter(from("10.5.0.1"));
    }
    auto spent = line->enter(exempt);
    stranger->finish(Outcome::Other);
    ASSERT_EQ(spent->state(), State::Turned);
    EXPECT_FALSE(spent->marked()) << "a mark spent by its failures in a row";
    spent->finish(Outcome::SignedIn);
    EXPECT_EQ(line->mark_failures_of(mark), 0u);
}
}  // namespace
