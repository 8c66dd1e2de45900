// The delivery log through the API: the page arguments and the strict
// cursor on their own, and paging newest first over the fixture hub's
// database, of all channels and of one.

#include "fleet/notifications/graphql/deliveries.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "fleet/notifications/graphql/fixture.hpp"

namespace hub::fleet::notifications::graphql {
namespace {

namespace json = boost::json;
using deliveries::decode_cursor;
using deliveries::deliveries_args;
using deliveries::encode_cursor;

// The 32 hex digits without dashes are the form a cursor carries. DeliveryId::parse reads this
// form too.
constexpr std::string_view kId = "0190d5a4000070008000000000000001";

// Builds one cursor that decodes and encodes back to the same text, then tries near misses of it.
// A cursor is thus accepted only in the spelling encode_cursor writes: a leading zero, a plus sign
// or "-0" is refused although it would still name a number.
TEST(DeliveryCursor, RefusesEveryTextItDoesNotWriteItself) {
    const std::string good = "d1.1700000000000000." + std::string(kId);
    ASSERT_TRUE(decode_cursor(good));
    EXPECT_EQ(encode_cursor(decode_cursor(good)->at, decode_cursor(good)->id), good);
    // 9223372036854775808 is 2^63, one more than a signed 64-bit count can hold, so an overflowing
    // time has to be refused and not wrapped.
    for (std::string_view bad : {
             "d1.1700000000000000.0190D5A4000070008000000000000001",   // upper-case hex
             "d1.01700000000000000.0190d5a4000070008000000000000001",  // leading zero
             "d1.-0.0190d5a4000070008000000000000001",
             "d1.+1700000000000000.0190d5a4000070008000000000000001",
             "d1.1700000000000000.0190d5a400007000800000000000001",    // 31 digits
             "d1.1700000000000000.0190d5a40000700080000000000000001",  // 33 digits
             "d1.1700000000000000.0190d5a4-0000-7000-8000-000000000001",
             "d1.17000000000000000190d5a4000070008000000000000001",  // no dot
             "d2.1700000000000000.0190d5a4000070008000000000000001",
             "d1.9223372036854775808.0190d5a4000070008000000000000001",
             "d1.-.0190d5a4000070008000000000000001",
             "d1..0190d5a4000070008000000000000001",
             "d1.",
             "d1",
             "",
         }) {
        EXPECT_FALSE(decode_cursor(bad)) << bad;
    }
}

TEST(DeliveryCursor, ATimeBefore1970RoundTrips) {
    // One day and one microsecond before the epoch. The odd microsecond would be lost if the time
    // passed through whole seconds, and the minus sign must survive both directions.
    const Instant at = Instant(std::chrono::microseconds(-86'400'000'001));
    const DeliveryId id = *DeliveryId::parse(kId);
    const std::string cursor = encode_cursor(at, id);
    EXPECT_EQ(cursor, "d1.-86400000001." + std::string(kId));
    auto back = decode_cursor(cursor);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at, at);
    EXPECT_EQ(back->id, id);
}

TEST(DeliveryArguments, JudgesEachArgumentAndReportsThemInOrder) {
    // All three arguments are bad at once, so the result shows that judging goes on after the
    // first fault and keeps the order channelId, first, after.
    auto all = deliveries_args("x", 0, "y");
    ASSERT_FALSE(all);
    std::vector<std::string> fields;
    for (const auto& e : all.error()) {
        fields.push_back(e.field + ": " + e.message);
    }
    EXPECT_EQ(fields,
              (std::vector<std::string>{
                  "channelId: That channel id is not valid.",
                  "first: Ask for between 1 and 200 entries per page.",
                  "after: That page cursor is not valid. Start again from the first page."}));
    // 0 and 201 lie just outside the allowed range; both ends, 1 and 200, are accepted below.
    for (std::int32_t first : {0, 201, -5}) {
        EXPECT_FALSE(deliveries_args(std::nullopt, first, std::nullopt)) << first;
    }
    for (std::int32_t first : {1, 200}) {
        EXPECT_EQ(deliveries_args(std::nullopt, first, std::nullopt)->first, first);
    }
    // A page size left out becomes 50.
    EXPECT_EQ(deliveries_args(std::nullopt, std::nullopt, std::nullopt)->first, 50);
    // Unlike the cursor, a channel id may come in braces, with the urn prefix, in upper case or
    // without dashes. Each spelling ends up as the same dashed lower-case id.
    for (std::string_view id :
         {"{0190D5A4-0000-7000-8000-000000000001}", "urn:uuid:0190d5a4-0000-7000-8000-000000000001",
          "0190D5A4000070008000000000000001"}) {
        auto args = deliveries_args(id, std::nullopt, std::nullopt);
        ASSERT_TRUE(args) << id;
        EXPECT_EQ(args->channel->to_string(), "0190d5a4-0000-7000-8000-000000000001");
    }
}

class DeliveriesApi : public test::NotificationsApi {
  protected:
    void SetUp() override {
        NotificationsApi::SetUp();
        // PostgreSQL refuses a row that fits no partition. The default partition takes the seeded
        // rows whatever their time.
        sql("create table notifications.deliveries_all partition of notifications.deliveries "
            "default");
    }

    // Entries e1..eN: channel A for odd n, B for even n, one without a
    // channel; every three share one time.
    void seed(int n) {
        // The division is between integers, so n = 3, 4 and 5 all fall on second 1, and within one
        // second only the id tells entries apart. For n = 4 the row has channel B, second 1, ok
        // false, reason http_status and code 503; n = 1 has no channel and is ok.
        sql("insert into notifications.deliveries select ('0190d5a4-0000-7000-8000-' || "
            "lpad(to_hex(n), 12, '0'))::uuid, case when n = 1 then null when n % 2 = 1 then "
            "'0190d5a4-0000-7000-8000-0000000000aa'::uuid else "
            "'0190d5a4-0000-7000-8000-0000000000bb'::uuid end, 'e' || n, 'down', "
            "'2026-01-01T00:00:00Z'::timestamptz + make_interval(secs => n / 3), n % 4 <> 0, "
            "case when n % 4 = 0 then 'http_status' end, case when n % 4 = 0 then 503 end from "
            "generate_series(1, " +
            std::to_string(n) + ") n");
    }

    // The names of every page's entries, "|" between pages.
    test::asio::awaitable<std::string> walk(std::string arguments) {
        // Asks for the first page without a cursor, then passes each endCursor back as "after"
        // until hasNextPage is false. Each name is followed by a space, hence the trailing space
        // in the expected texts.
        std::string out;
        std::optional<std::string> after;
        // The bound ends the walk if the cursor never moves forward; running into it fails the
        // test.
        for (int page = 0; page < 100; ++page) {
            std::string args = arguments;
            if (after) {
                args += " after: \"" + *after + "\"";
            }
            // GraphQL does not allow empty parentheses, so they are added only when there is an
            // argument.
            if (!args.empty()) {
                args = "(" + args + ")";
            }
            auto answer = co_await send("{ deliveries" + args +
                                        " { edges { cursor node { channelName } } pageInfo { "
                                        "hasNextPage endCursor } } }");
            const auto& got = data(answer, "deliveries");
            for (const auto& e : got.at("edges").as_array()) {
                out += std::string(e.at("node").at("channelName").as_string()) + " ";
            }
            const auto& info = got.at("pageInfo");
            if (!info.at("hasNextPage").as_bool()) {
                co_return out;
            }
            // The cursor is copied because the answer it sits in is gone by the next round.
            after = std::string(info.at("endCursor").as_string());
            out += "| ";
        }
        ADD_FAILURE() << "no last page";
        co_return out;
    }
};

TEST_F(DeliveriesApi, PagesNewestFirstVisitingEachEntryOnceAlsoWhenTimesAreShared) {
    seed(10);
    with_hub([&]() -> test::asio::awaitable<void> {
        // Each page of three ends in the middle of a shared time: e8 is followed by e7 and e6 of
        // the same second, e5 by e4 and e3, e2 by e1. Comparing times alone would skip or repeat
        // entries here.
        EXPECT_EQ(co_await walk("first: 3"), "e10 e9 e8 | e7 e6 e5 | e4 e3 e2 | e1 ");
        // Four entries fill exactly two pages. If the full last page claimed a next one, the text
        // would end in another "| ".
        EXPECT_EQ(co_await walk("first: 2 channelId: \"0190d5a4-0000-7000-8000-0000000000aa\""),
                  "e9 e7 | e5 e3 ");
        EXPECT_EQ(co_await walk(""), "e10 e9 e8 e7 e6 e5 e4 e3 e2 e1 ");
        // A well-formed id that no entry carries gives an empty list, not an error.
        EXPECT_EQ(co_await walk("channelId: \"0190d5a4-0000-7000-8000-0000000000cc\""), "");
        auto whole = co_await send(
            "{ deliveries(first: null) { edges { node { id channelId channelName kind at ok "
            "reason code } } } }");
        const auto& edges = data(whole, "deliveries").at("edges").as_array();
        EXPECT_EQ(edges.size(), 10u);
        // The ASSERT macros use a plain return, which a coroutine may not contain. The explicit
        // co_return keeps the indexing below within bounds.
        if (edges.size() != 10u) {
            co_return;
        }
        // Newest first, index 6 of ten is e4, the failed entry with a reason and a code.
        EXPECT_EQ(
            json::serialize(edges[6].at("node")),
            R"({"id":"0190d5a4-0000-7000-8000-000000000004","channelId":)"
            R"("0190d5a4-0000-7000-8000-0000000000bb","channelName":"e4","kind":"DOWN",)"
            R"("at":"2026-01-01T00:00:01+00:00","ok":false,"reason":"HTTP_STATUS","code":503})");
        // An entry without a channel still answers the channel name stored with it.
        EXPECT_EQ(json::serialize(edges[9].at("node")),
                  R"({"id":"0190d5a4-0000-7000-8000-000000000001","channelId":null,)"
                  R"("channelName":"e1","kind":"DOWN","at":"2026-01-01T00:00:00+00:00","ok":true,)"
                  R"("reason":null,"code":null})");
        // A cursor of the whole log continues one channel's list.
        auto page = co_await send(
            "{ deliveries(first: 1 channelId: \"0190d5a4-0000-7000-8000-0000000000bb\" after: \"" +
            encode_cursor(Instant(std::chrono::seconds(1767225602)),
                          *DeliveryId::parse("0190d5a4-0000-7000-8000-000000000007")) +
            "\") { edges { node { channelName } } pageInfo { hasNextPage endCursor } } }");
        // The cursor stands at e7, an entry of channel A at second 2. The next older entry of
        // channel B is e6, of the same second with a smaller id; e4 and e2 remain, so there is a
        // next page.
        EXPECT_EQ(json::serialize(data(page, "deliveries")),
                  R"({"edges":[{"node":{"channelName":"e6"}}],"pageInfo":{"hasNextPage":true,)"
                  R"("endCursor":"d1.1767225602000000.0190d5a4000070008000000000000006"}})");
        auto last =
            co_await send("{ deliveries(first: 10) { pageInfo { hasNextPage endCursor } } }");
        // Ten entries asked for and ten present: there is no next page, yet endCursor still names
        // the last entry, e1.
        EXPECT_EQ(json::serialize(data(last, "deliveries").at("pageInfo")),
                  R"({"hasNextPage":false,"endCursor":"d1.1767225600000000.)"
                  R"(0190d5a4000070008000000000000001"})");
    });
}

TEST_F(DeliveriesApi, AnEmptyLogHasNoEndAndBadArgumentsReadNothing) {
    with_hub([&]() -> test::asio::awaitable<void> {
        auto empty = co_await send(
            "{ deliveries { edges { cursor } pageInfo { hasNextPage "
            "endCursor } } }");
        EXPECT_EQ(json::serialize(data(empty, "deliveries")),
                  R"({"edges":[],"pageInfo":{"hasNextPage":false,"endCursor":null}})");
        auto bad = co_await send(
            "{ deliveries(channelId: \"x\", first: 0, after: \"y\") { edges { cursor } } }");
        // The same three faults as in the argument test, now below the VALIDATION line that
        // invalid() puts first.
        EXPECT_EQ(refusal(bad),
                  invalid({"channelId: That channel id is not valid.",
                           "first: Ask for between 1 and 200 entries per page.",
                           "after: That page cursor is not valid. Start again from the first "
                           "page."}));
    });
}

}  // namespace
}  // namespace hub::fleet::notifications::graphql
