// The installation's notification settings and a check's notification
// choices through the API, against the fixture hub and its database: what
// is stored and answered, every refusal, and the audit entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fleet/notifications/graphql/fixture.hpp"
#include "support/inventory.hpp"

namespace hub::fleet::notifications::graphql {
namespace {

namespace inv = test_support::inventory;
using test::asio::awaitable;
using test::json::value;
namespace json = boost::json;

// The input travels as a variable, so one text serves all cases. It selects the same fields in the
// same order as kRead, which lets a test compare the two answers as serialized text.
constexpr std::string_view kSet =
    "mutation($i: NotificationSettingsInput!) { setNotificationSettings(input: $i) { "
    "certificateDays template { title body } placeholders } }";
constexpr std::string_view kRead =
    "{ notificationSettings { certificateDays template { title body } placeholders } }";
// This title and the body below are what a hub answers before anything was set.
constexpr std::string_view kDefaultTitle = "{device}: {check} is {status}";
constexpr std::string_view kDefaultBody =
    "{check} on {device} was {previous} and is now {status} at {at}. {message}";
constexpr std::string_view kPlaceholders =
    R"(["{device}","{check}","{status}","{previous}","{message}","{at}","{days}"])";

class SettingsApi : public test::NotificationsApi {
  protected:
    // Takes the days as any JSON value, so a test can also send an empty list or numbers out of
    // range. As variables, the title and body need no escaping.
    awaitable<value> set(json::value days, std::string title, std::string body) {
        json::object templ;
        templ["title"] = std::move(title);
        templ["body"] = std::move(body);
        json::object input;
        input["certificateDays"] = std::move(days);
        input["template"] = std::move(templ);
        json::object variables;
        variables["i"] = std::move(input);
        co_return co_await send(std::string(kSet), std::move(variables));
    }
};

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

TEST_F(SettingsApi, StoresTheDaysLargestFirstOnceEachAndAnswersWhatItStored) {
    with_hub([&]() -> awaitable<void> {
        // Nothing has been set yet, so this answer comes from what the database starts with.
        auto fresh = co_await send(std::string(kRead));
        EXPECT_EQ(json::serialize(data(fresh, "notificationSettings")),
                  R"({"certificateDays":[21,14,7],"template":{"title":")" +
                      std::string(kDefaultTitle) + R"(","body":")" + std::string(kDefaultBody) +
                      R"("},"placeholders":)" + std::string(kPlaceholders) + "}");
        struct Case {
            std::string_view days;
            std::string_view stored;
        };
        // The second case sends seven numbers but only five different ones, so the limit of five
        // applies after duplicates are dropped. The third uses both ends of the range, 1 and 365.
        for (const Case& c :
             {Case{"[7, 21, 14]", "{21,14,7}"}, Case{"[30, 30, 20, 10, 5, 1, 1]", "{30,20,10,5,1}"},
              Case{"[365, 1]", "{365,1}"}}) {
            SCOPED_TRACE(c.days);
            auto answer = co_await set(json::parse(c.days), "{check}", "{days} days");
            const value& got = data(answer, "setNotificationSettings");
            // Reads the column itself, in PostgreSQL's array notation, so a list sorted only for
            // the answer would not pass.
            EXPECT_EQ(sql("select certificate_days::text from notifications.settings"), c.stored);
            auto read = co_await send(std::string(kRead));
            // A later read must give exactly what the change answered.
            EXPECT_EQ(json::serialize(data(read, "notificationSettings")), json::serialize(got));
        }
        // Characters are counted, not bytes.
        const std::string title = repeated("é", 500);
        // Both texts have the greatest allowed length. In UTF-8 each of these letters takes two
        // bytes, so the title has 1000 bytes and the body 8000, and a limit on bytes would refuse
        // them.
        const std::string body = repeated("ü", 4000);
        auto longest = co_await set(json::parse("[1]"), title, body);
        EXPECT_EQ(data(longest, "setNotificationSettings").at("template").at("title"),
                  json::value(title));
        // Three cases and the longest template make four changes, with one audit entry each.
        EXPECT_EQ(sql("select count(*) from events.audit_log where target_type = 'setting' and "
                      "target_id = 'notifications.settings' and action = 'update'"),
                  "4");
        // The oldest entry belongs to the first case. It holds the days as stored, 21, 14, 7, not
        // as sent, 7, 21, 14.
        EXPECT_EQ(sql("select change::text from events.audit_log order by at, id limit 1"),
                  R"({"template": {"body": "{days} days", "title": "{check}"}, )"
                  R"("certificateDays": [21, 14, 7]})");
        EXPECT_EQ(sql("select count(*) from events.event_log where source = 'notification' and "
                      "message = 'The notification settings were changed.'"),
                  "4");
    });
}

TEST_F(SettingsApi, RefusesEveryProblemOfTheInputTogether) {
    with_hub([&]() -> awaitable<void> {
        const std::string count = "certificateDays: Give 1 to 5 different days.";
        const std::string range = "certificateDays: Use whole days from 1 to 365.";
        struct Case {
            std::string_view days;
            std::string title;
            std::string body;
            std::vector<std::string> fields;
        };
        // Several faults of one field can share a message: 400 and 0 are both out of range but
        // give one line, followed by the title's own. 0 and 366 lie just outside the range, and
        // 501 and 4001 characters are one too many.
        const std::vector<Case> cases = {
            {"[]", "t", "b", {count}},
            {"[1, 2, 3, 4, 5, 6]", "t", "b", {count}},
            {"[0]", "t", "b", {range}},
            {"[366]", "t", "b", {range}},
            {"[-1]", "t", "b", {range}},
            {"[400, 0]",
             repeated("x", 501),
             "b",
             {range, "template.title: Use at most 500 characters."}},
            {"[7]", "t", repeated("x", 4001), {"template.body: Use at most 4000 characters."}},
            {"[7]",
             "t",
             "{host}",
             {"template.body: {host} is not a placeholder. Use {device}, {check}, {status}, "
              "{previous}, {message}, {at}, {days}. Write {{ for a { and }} for a }."}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.days);
            auto answer = co_await set(json::parse(c.days), c.title, c.body);
            EXPECT_EQ(refusal(answer), invalid(c.fields));
        }
        // A template of the wrong shape is an argument refusal like any
        // other, which does not repeat the value sent.
        auto shape =
            co_await send(R"(mutation { setNotificationSettings(input: {certificateDays: [7], )"
                          R"(template: {title: 48151, body: "b"}}) { certificateDays } })");
        // Only the first line is compared here; the search below covers the whole answer, field
        // messages included.
        EXPECT_EQ(refusal(shape).at(0), "VALIDATION: An argument has the wrong type or shape.");
        EXPECT_EQ(json::serialize(shape).find("48151"), std::string::npos);
        // After all these refusals the row still holds the starting days and no audit entry was
        // written.
        EXPECT_EQ(sql("select certificate_days::text from notifications.settings"), "{21,14,7}");
        EXPECT_EQ(sql("select count(*) from events.audit_log"), "0");
    });
}

TEST_F(SettingsApi, AMissingSettingsRowIsAnInternalFault) {
    // The settings are one row that the hub expects to find. Without it a read does not fall back
    // to the defaults but fails, with a message that does not tell the cause.
    sql("delete from notifications.settings");
    with_hub([&]() -> awaitable<void> {
        auto answer = co_await send(std::string(kRead));
        EXPECT_EQ(refusal(answer),
                  std::vector<std::string>{"INTERNAL: Something went wrong on the hub."});
    });
}

TEST_F(SettingsApi, ABuilderTokenMayNeitherReadNorChangeThem) {
    with_hub([&]() -> awaitable<void> {
        auto builder = co_await hub_.issue(
            test_support::TokenRequest(access::AccessKind::Builder, access::AccessScope::Builder));
        // send() reads bearer_ at each call, so from here on the requests carry the builder's
        // token.
        bearer_ = builder.bearer();
        const std::vector<std::string> refused = {
            "FORBIDDEN: A builder token may only claim and report build jobs."};
        auto read = co_await send(std::string(kRead));
        EXPECT_EQ(refusal(read), refused);
        // Zero days would be refused as out of range. Getting FORBIDDEN instead shows that the
        // permission is judged before the input; the check id "x" and the page size 0 below do the
        // same for their fields.
        auto changed = co_await set(json::parse("[0]"), "t", "b");
        EXPECT_EQ(refusal(changed), refused);
        auto choices = co_await send(
            R"(mutation { setCheckNotifications(checkId: "x", input: {channelIds: []}) { )"
            R"(resendEveryBeats } })");
        EXPECT_EQ(refusal(choices), refused);
        auto log = co_await send("{ deliveries(first: 0) { edges { cursor } } }");
        EXPECT_EQ(refusal(log), refused);
    });
}

// Adds one check on one device and three channels. The rows go straight into the tables, so the
// audit log holds only what the calls under test write.
class ChoicesApi : public test::NotificationsApi {
  protected:
    void SetUp() override {
        NotificationsApi::SetUp();
        const auto site = inv::add_site(db(), "home", "10.0.0.0/24");
        const auto nas = inv::add_device(db(), site, "nas");
        check_ = ids::CheckId::make().to_string();
        sql("insert into checks.checks (id, device_id, type, name) values (" + inv::quoted(check_) +
            ", " + inv::quoted(nas.to_string()) + ", 'icmp', 'ping')");
        // The channels are created in the order b, c, a, so an answer sorted by name cannot be
        // mistaken for one in order of creation.
        for (std::string_view name : {"b", "c", "a"}) {
            const std::string id = ids::ChannelId::make().to_string();
            sql("insert into notifications.channels (id, name, kind, settings) values (" +
                inv::quoted(id) + ", " + inv::quoted(name) +
                R"(, 'ntfy', '{"server":"https://ntfy.sh","priority":3,"tokenStored":false}'))");
            channel_[std::string(name)] = id;
        }
    }

    // The check id is passed on as it is, so a test may send one that is malformed or unknown.
    awaitable<value> choose(std::string check, json::value input) {
        json::object variables;
        variables["c"] = std::move(check);
        variables["i"] = std::move(input);
        co_return co_await send(
            "mutation($c: ID!, $i: CheckNotificationsInput!) { setCheckNotifications(checkId: $c, "
            "input: $i) { channels { name } resendEveryBeats } }",
            std::move(variables));
    }

    // The ids of the channels named, comma-separated; a text that names
    // no channel stands for itself.
    json::value input(std::string_view names, json::value every, bool left_out = false) {
        json::array ids;
        // Cuts off one name at a time. For "b,c" it takes "b" and removes two characters, then
        // takes "c", where the minimum keeps the removal from going past the end. An empty text
        // gives an empty list.
        while (!names.empty()) {
            const std::string n(names.substr(0, names.find(',')));
            names.remove_prefix(std::min(names.size(), n.size() + 1));
            // The count comes first because operator[] on a map would add an empty entry for an
            // unknown name.
            ids.emplace_back(channel_.count(n) ? channel_[n] : n);
        }
        json::object o;
        o["channelIds"] = std::move(ids);
        // A field left out and a field set to null are different inputs, and both need testing.
        // When left_out is set, the value of "every" is ignored.
        if (!left_out) {
            o["resendEveryBeats"] = std::move(every);
        }
        return o;
    }

    // Gives the channel names, a space and the resend setting, such as "a,c 1000". No channels
    // leave nothing before the space, and a missing settings row reads "none", which differs from
    // a stored 0. Neither part filters by check, so this relies on the fixture having a single
    // one.
    std::string stored() {
        return sql(
            "select coalesce((select string_agg(c.name, ',' order by c.name) from "
            "notifications.check_channels cc join notifications.channels c on c.id = "
            "cc.channel_id), '') || ' ' || coalesce((select resend_every_beats::text from "
            "notifications.check_settings), 'none')");
    }

    std::string check_;
    // Channel ids by name, since the ids are made anew for each test.
    std::map<std::string, std::string> channel_;
};

TEST_F(ChoicesApi, ReplacesTheChannelsAndTheResendSettingAndAnswersThemByName) {
    with_hub([&]() -> awaitable<void> {
        // Sends c twice and 1000, the largest resend value. The channel is stored once and the
        // answer is sorted by name.
        auto chosen = co_await choose(check_, input("c,a,c", json::value(1000)));
        EXPECT_EQ(json::serialize(data(chosen, "setCheckNotifications")),
                  R"({"channels":[{"name":"a"},{"name":"c"}],"resendEveryBeats":1000})");
        EXPECT_EQ(stored(), "a,c 1000");
        // Left out, the resend setting goes back to never; null likewise.
        auto fewer = co_await choose(check_, input("b", nullptr, true));
        // The new list replaces the old one: a and c are gone, not joined by b.
        EXPECT_EQ(json::serialize(data(fewer, "setCheckNotifications")),
                  R"({"channels":[{"name":"b"}],"resendEveryBeats":0})");
        // Sets the resend value to 5 first, so the null in the next call has something to reset.
        auto again = co_await choose(check_, input("b", json::value(5)));
        data(again, "setCheckNotifications");
        auto none = co_await choose(check_, input("", nullptr));
        EXPECT_EQ(json::serialize(data(none, "setCheckNotifications")),
                  R"({"channels":[],"resendEveryBeats":0})");
        // Nothing before the space means no channels are linked, and the 0 shows that the settings
        // row is kept, not deleted.
        EXPECT_EQ(stored(), " 0");
        // The check shows the same choices.
        auto shown =
            co_await send("{ check(id: \"" + check_ +
                          "\") { notifications { channels { name } resendEveryBeats } } }");
        EXPECT_EQ(json::serialize(data(shown, "check")),
                  R"({"notifications":{"channels":[],"resendEveryBeats":0}})");
        const std::string first = sql(
            "select change::text || ' ' || target_type || ' ' || target_id from events.audit_log "
            "order by at, id limit 1");
        // The audit entry lists the ids in the order they were sent with the repeat dropped, c
        // before a, unlike the answer, which goes by name.
        EXPECT_EQ(first, R"({"channelIds": [")" + channel_["c"] + R"(", ")" + channel_["a"] +
                             R"("], "resendEveryBeats": 1000} check )" + check_);
        EXPECT_EQ(messages(),
                  "The notifications of a check were changed. | The notifications of a check were "
                  "changed. | The notifications of a check were changed. | The notifications of a "
                  "check were changed.");
    });
}

TEST_F(ChoicesApi, RefusesBadInputUnknownChannelsAndUnknownChecksKeepingTheFormerChoices) {
    with_hub([&]() -> awaitable<void> {
        // Stores a known choice first. Without it, a refused call that wiped or half replaced the
        // choices could go unnoticed.
        auto first = co_await choose(check_, input("a", json::value(3)));
        data(first, "setCheckNotifications");
        const std::string ids_bad = "channelIds: One of those channel ids is not valid.";
        const std::string resend_bad = "resendEveryBeats: Use 0 (never) or a number up to 1000.";
        // This id and the next are well formed but belong to no row, so they pass the parse and
        // fail only at the lookup.
        const std::string unknown_check = ids::CheckId::make().to_string();
        const std::string unknown_channel = ids::ChannelId::make().to_string();
        struct Case {
            std::string check;
            json::value input;
            std::vector<std::string> answer;
        };
        // Two malformed channel ids give one message, and a bad resend value is reported beside
        // them. A malformed check id is reported alone, even with both other fields bad. One
        // unknown channel refuses the whole list, including the b that exists, and an unknown
        // check is refused even when there is no channel to link.
        const std::vector<Case> cases = {
            {check_, input("x,b,y", json::value(1)), invalid({ids_bad})},
            {check_, input("a", json::value(1001)), invalid({resend_bad})},
            {check_, input("a", json::value(-1)), invalid({resend_bad})},
            {check_, input("x", json::value(-1)), invalid({ids_bad, resend_bad})},
            {"x", input("x", json::value(-1)), invalid({"checkId: That check id is not valid."})},
            {check_, input("b," + unknown_channel, json::value(1)),
             invalid({"channelIds: Choose channels that exist."})},
            {unknown_check, input("b", json::value(1)), {"NOT_FOUND: No such check."}},
            {unknown_check, input("", json::value(1)), {"NOT_FOUND: No such check."}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(json::serialize(c.input));
            auto answer = co_await choose(c.check, c.input);
            EXPECT_EQ(refusal(answer), c.answer);
        }
        // None of the refused calls left a trace: the choice is the one made at the start, and the
        // only audit entry is its own.
        EXPECT_EQ(stored(), "a 3");
        EXPECT_EQ(sql("select count(*) from events.audit_log"), "1");
    });
}

}  // namespace
}  // namespace hub::fleet::notifications::graphql
