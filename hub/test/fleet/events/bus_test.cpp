/*
 * Checks how signals travel from a Bus to its subscribers, directly and through next_event, and
 * how AfterCommit holds them back until it is told to publish. Subscribers have to exist before a
 * publish to hear it, and each reads from its own position. Destroying the bus closes the channel,
 * which lets the reading loops of the stream tests end.
 */
#include "fleet/events/bus.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "testing/async.hpp"

namespace hub::fleet::events {
namespace {

using pelko::testing::run_async;

Signal event(Severity severity, std::string message) {
    EventSummary e;
    e.severity = severity;
    e.message = std::move(message);
    return Signal{Signal::Event{std::move(e)}};
}

TEST(Bus, DropsWhatNobodyHearsAndTellsEachSubscriberTheRestOnce) {
    Bus bus;
    bus.publish(event(Severity::Info, "unheard"));
    auto a = bus.subscribe();
    auto b = bus.subscribe();
    bus.publish(event(Severity::Info, "one"));
    bus.publish(Signal{Signal::DeviceStatus{DeviceId::make(), Status::Down, {}}});
    bus.publish(event(Severity::Info, "two"));
    for (auto* rx : {&a, &b}) {
        std::vector<std::string> heard;
        // try_recv does not wait: an empty result means that nothing is queued now. A result that
        // is present can still carry an error, hence the second check. The device status is
        // received as well but is no event, so it stays out of `heard`.
        while (auto got = rx->try_recv()) {
            ASSERT_TRUE(got->has_value());
            if (auto* e = std::get_if<Signal::Event>(&(*got)->kind)) {
                heard.push_back(e->event.message);
            }
        }
        EXPECT_EQ(heard, (std::vector<std::string>{"one", "two"}));
    }
}

TEST(Bus, EventStreamKeepsSeveritiesFromItsMinimum) {
    struct Case {
        Severity min;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {Severity::Info, {"i", "w", "e"}},
        {Severity::Warning, {"w", "e"}},
        {Severity::Error, {"e"}},
    };
    for (const auto& c : cases) {
        // Held in an optional so that it can be destroyed in the middle of the test. With the bus
        // still open, next_event would wait for more after the last signal.
        std::optional<Bus> bus(std::in_place);
        auto rx = bus->subscribe();
        bus->publish(event(Severity::Info, "i"));
        bus->publish(Signal{Signal::Heartbeat{}});
        bus->publish(event(Severity::Warning, "w"));
        bus->publish(event(Severity::Error, "e"));
        bus.reset();  // closes the channel: the stream ends after the last signal
        auto heard =
            run_async([&](asio::any_io_executor) -> asio::awaitable<std::vector<std::string>> {
                std::vector<std::string> out;
                while (auto e = co_await next_event(rx, c.min)) {
                    out.push_back(e->message);
                }
                co_return out;
            });
        EXPECT_EQ(heard, c.expected);
    }
}

TEST(Bus, ASlowSubscriberGetsTheNewestSignalsInOrderWithoutAnError) {
    Bus bus;
    auto rx = bus.subscribe();
    for (int i = 0; i < 1100; ++i) {
        bus.publish(event(Severity::Info, std::to_string(i)));
    }
    // Moving the bus into the optional leaves no open handle in `bus`, so the reset closes the
    // channel.
    std::optional<Bus> closing(std::move(bus));
    closing.reset();
    auto heard = run_async([&](asio::any_io_executor) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        while (auto e = co_await next_event(rx, Severity::Info)) {
            out.push_back(e->message);
        }
        co_return out;
    });
    // The default capacity is 1024, so of 1100 signals the first 1100 - 1024 = 76 are lost,
    // numbers 0 to 75. Reading resumes at 76 and the gap itself is not reported.
    ASSERT_EQ(heard.size(), 1024u);
    EXPECT_EQ(heard.front(), "76");
    EXPECT_EQ(heard.back(), "1099");
}

TEST(Bus, AfterCommitPublishesOnlyWhenToldAndForgetsWhenDropped) {
    Bus bus;
    auto rx = bus.subscribe();
    {
        // Goes out of scope without publish, as after a rollback, and its signal must not reach
        // `rx`.
        AfterCommit dropped(bus);
        dropped.add(event(Severity::Info, "rolled back"));
    }
    AfterCommit first(bus);
    first.add(event(Severity::Info, "a"));
    AfterCommit second(bus);
    second.add(event(Severity::Info, "b"));
    // Appends the signals of `second` after those of `first`, which the expected order "a", "b"
    // depends on.
    first.merge(std::move(second));
    EXPECT_FALSE(rx.try_recv().has_value());
    first.publish();
    first.publish();  // once only
    std::vector<std::string> heard;
    while (auto got = rx.try_recv()) {
        heard.push_back(std::get<Signal::Event>((*got)->kind).event.message);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace hub::fleet::events
