// The notification channel API against the fixture hub and its database:
// the three channel mutations with their refusals and audit entries, and
// the channel list with the newest deliveries.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "fleet/events/process_log.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"

namespace hub::fleet::notifications::graphql {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using pelko::testing::Login;

// Shared by create and update, so both answers have the same shape. Fields come back in the order
// asked for here, which the comparisons of serialized settings rely on. Secrets show up just as
// facts, such as tokenStored, or by name, such as the header names.
constexpr std::string_view kSelection =
    "{ id name kind onByDefault template { title body } createdAt updatedAt "
    "lastDelivery { id } settings { __typename "
    "... on WebhookSettings { origin method headerNames } "
    "... on NtfySettings { server priority tokenStored } "
    "... on EmailSettings { host port security username from to passwordStored } "
    "... on AppriseSettings { server mode tags } } }";

// Posts queries to the hub with a bearer token and looks into the database beside it. create,
// update and remove build a mutation and go through send; data and refusal take the answer apart
// for success and failure; audits, messages and dump show what the calls left behind.
class ChannelsApi : public test_support::SignedInApi {
  protected:
    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    // Runs as the owner login and returns the result as text, so a boolean arrives as t and a
    // count as a string of digits.
    std::string sql(std::string_view query) { return db().query_text(Login::Owner, query); }

    // Checks just that the answer is JSON. A refused mutation is JSON as well, so errors are left
    // for data or refusal to judge.
    asio::awaitable<json::value> send(std::string query, json::object variables) {
        auto answer = co_await hub_.post(std::move(query), std::move(variables),
                                         test_support::Headers(bearer_));
        EXPECT_FALSE(answer.json.is_null()) << answer.body;
        co_return answer.json;
    }

    asio::awaitable<json::value> send(std::string query) {
        json::object none;
        co_return co_await send(std::move(query), std::move(none));
    }

    // The input goes in as a variable and not as query text, so its strings need no GraphQL
    // escaping.
    asio::awaitable<json::value> create(json::value input) {
        json::object variables;
        variables["i"] = std::move(input);
        std::string query =
            "mutation($i: NotificationChannelInput!) { "
            "createNotificationChannel(input: $i) " +
            std::string(kSelection) + " }";
        co_return co_await send(std::move(query), std::move(variables));
    }

    // An update takes the same input type as a create. The id is passed on unchecked, so a test
    // can send a malformed one.
    asio::awaitable<json::value> update(std::string id, json::value input) {
        json::object variables;
        variables["id"] = std::move(id);
        variables["i"] = std::move(input);
        std::string query =
            "mutation($id: ID!, $i: NotificationChannelInput!) { "
            "updateNotificationChannel(id: $id, input: $i) " +
            std::string(kSelection) + " }";
        co_return co_await send(std::move(query), std::move(variables));
    }

    asio::awaitable<json::value> remove(std::string id) {
        json::object variables;
        variables["id"] = std::move(id);
        std::string query = "mutation($id: ID!) { deleteNotificationChannel(id: $id) }";
        co_return co_await send(std::move(query), std::move(variables));
    }

    // Returns a reference into answer, so the caller must keep the answer in a named variable for
    // as long as it uses the result. The EXPECT does not stop the test; where the data or the
    // field is missing, at throws.
    static const json::value& data(const json::value& answer, std::string_view field) {
        EXPECT_FALSE(answer.as_object().contains("errors")) << json::serialize(answer);
        return answer.at("data").at(field);
    }

    // "CODE: message" and each "field: message" of the first error.
    static std::vector<std::string> refusal(const json::value& answer) {
        // Reads the first error only. An unexpected success is recorded as a failure and gives an
        // empty list, which then fails the caller's comparison too.
        std::vector<std::string> out;
        if (!answer.as_object().contains("errors")) {
            ADD_FAILURE() << json::serialize(answer);
            return out;
        }
        const auto& error = answer.at("errors").at(0);
        out.push_back(std::string(error.at("extensions").at("code").as_string()) + ": " +
                      std::string(error.at("message").as_string()));
        // Field messages are optional: a validation error brings them, while NOT_FOUND leaves a
        // list of one entry.
        if (const auto* fields = error.at("extensions").as_object().if_contains("fields")) {
            for (const auto& f : fields->as_array()) {
                out.push_back(std::string(f.at("field").as_string()) + ": " +
                              std::string(f.at("message").as_string()));
            }
        }
        return out;
    }

    // Joins the entries into one string, so a comparison covers number, order and content at once.
    // The id breaks ties between equal times, and coalesce gives an empty string where string_agg
    // finds no rows and returns null.
    std::string audits() {
        return sql(
            "select coalesce(string_agg(action || ' ' || target_type || ' ' || change::text, ' | ' "
            "order by at, id), '') from events.audit_log");
    }
    // Keeps to the notification source, so that other events of the hub do not disturb the
    // comparison.
    std::string messages() {
        return sql(
            "select coalesce(string_agg(message, ' | ' order by at, id), '') from "
            "events.event_log where source = 'notification'");
    }

    // Dumps the data as the superuser, so a search for secrets covers more than the tables the
    // tests query by name. The redirection folds the errors of pg_dump into the returned text.
    std::string dump() {
        const std::string command = "pg_dump --data-only '" + db().url(Login::Superuser) + "' 2>&1";
        std::string out;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t n = 0;
            // The length from fread is what append needs, since the buffer has no terminating NUL.
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
                out.append(buffer, n);
            }
            pclose(pipe);
        }
        return out;
    }
};

// The url path and the header value both contain s3cr3t, so one search of a dump finds either. The
// host is in mixed case to show that it is normalized. The name is pasted in as it is and must
// need no JSON escaping.
json::value webhook_input(std::string name) {
    return json::parse(R"({"name":")" + name + R"(","settings":{"webhook":{
        "url":"https://Hooks.Example/t/s3cr3t-path?k=v","headers":[
        {"name":"X-Token","value":"header-s3cr3t"}]}}})");
}

// One story with two channels, Ops and Phone. The refused calls in between matter as much as the
// accepted ones: the audit and event checks near the end list just the four calls that succeeded.
TEST_F(ChannelsApi, CreatesChangesAndDeletesChannelsWithTheirAuditTrail) {
    with_hub([&]() -> asio::awaitable<void> {
        auto made = co_await create(webhook_input("Ops"));
        const auto& hook = data(made, "createNotificationChannel");
        EXPECT_EQ(hook.at("kind"), "WEBHOOK");
        EXPECT_EQ(hook.at("onByDefault"), false);
        EXPECT_TRUE(hook.at("template").is_null());
        EXPECT_TRUE(hook.at("lastDelivery").is_null());
        EXPECT_EQ(hook.at("createdAt"), hook.at("updatedAt"));
        // Of the url just scheme and host come back, the host in lower case; path and query stay
        // hidden, as does the header's value. No method was given, so POST is the default.
        EXPECT_EQ(json::serialize(hook.at("settings")),
                  R"({"__typename":"WebhookSettings","origin":"https://hooks.example",)"
                  R"("method":"POST","headerNames":["X-Token"]})");
        const std::string hook_id(hook.at("id").as_string());
        EXPECT_EQ(sql("select created_at = updated_at and extract(microseconds from created_at) "
                      "= extract(microseconds from created_at)::int from notifications.channels"),
                  "t");

        // Same name, same input: the clash is reported on the name field and not as a failure of
        // the database.
        auto taken = co_await create(webhook_input("Ops"));
        EXPECT_EQ(refusal(taken),
                  (std::vector<std::string>{"VALIDATION: Some input is not valid.",
                                            "name: Another channel has this name."}));

        // Neither server nor priority is given, so the answer below shows the defaults: the public
        // ntfy server and priority 3.
        auto ntfy = co_await create(json::parse(
            R"({"name":"Phone","onByDefault":true,"template":{"title":"{device}","body":"{check}"},)"
            R"("settings":{"ntfy":{"topic":"alerts-s3cr3t","token":"tk_s3cr3t"}}})"));
        const auto& phone = data(ntfy, "createNotificationChannel");
        EXPECT_EQ(json::serialize(phone.at("settings")),
                  R"({"__typename":"NtfySettings","server":"https://ntfy.sh","priority":3,)"
                  R"("tokenStored":true})");
        EXPECT_EQ(json::serialize(phone.at("template")),
                  R"({"title":"{device}","body":"{check}"})");
        const std::string phone_id(phone.at("id").as_string());

        // Only the priority: the topic and token stay sealed and are sealed again.
        auto changed = co_await update(
            phone_id,
            json::parse(R"({"name":"Phone","onByDefault":true,"template":{"title":"{device}",)"
                        R"("body":"{check}"},"settings":{"ntfy":{"priority":4}}})"));
        const auto& after = data(changed, "updateNotificationChannel");
        EXPECT_EQ(after.at("settings").at("priority"), 4);
        // The update named no topic and no token, so a missing secret means that the stored one is
        // kept, not cleared.
        EXPECT_EQ(after.at("settings").at("tokenStored"), true);
        EXPECT_EQ(after.at("createdAt"), phone.at("createdAt"));

        // The empty name goes unreported: the refusal over the kind comes before any complaint
        // about the name.
        auto other_kind =
            co_await update(hook_id, json::parse(R"({"name":"","settings":{"ntfy":{}}})"));
        EXPECT_EQ(refusal(other_kind),
                  (std::vector<std::string>{
                      "VALIDATION: Some input is not valid.",
                      "settings: A channel's kind cannot change. Create a new channel."}));
        auto bad_id = co_await update("x", webhook_input("Ops"));
        EXPECT_EQ(refusal(bad_id), (std::vector<std::string>{"VALIDATION: Some input is not valid.",
                                                             "id: That channel id is not valid."}));
        // A well-formed id that no channel has. The empty name is not reported here either, so an
        // unknown channel is answered before the input is judged.
        auto unknown = co_await update("0190d5a4-0000-7000-8000-000000000001",
                                       json::parse(R"({"name":"","settings":{"ntfy":{}}})"));
        EXPECT_EQ(refusal(unknown), std::vector<std::string>{"NOT_FOUND: No such channel."});

        std::string upper = hook_id;
        // The cast to unsigned char is needed because toupper is undefined for negative char
        // values.
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto gone = co_await remove(upper);
        // The id is accepted in capitals, but the answer gives it in the lower-case form that
        // create returned.
        EXPECT_EQ(data(gone, "deleteNotificationChannel"), json::value(hook_id));
        auto again = co_await remove(hook_id);
        EXPECT_EQ(refusal(again), std::vector<std::string>{"NOT_FOUND: No such channel."});

        // The keys stand in jsonb order, shorter ones first, and not in the order they were
        // written. A create lists its secrets by name in sealedSet, an update holds just what
        // changed, here the priority, and a delete keeps kind and name, which the removed row can
        // no longer tell.
        EXPECT_EQ(
            audits(),
            R"(create channel {"kind": "webhook", "name": "Ops", "settings": {"method": "post", )"
            R"("origin": "https://hooks.example", "headerNames": ["X-Token"]}, "template": null, )"
            R"("sealedSet": ["url", "headers"], "onByDefault": false} | )"
            R"(create channel {"kind": "ntfy", "name": "Phone", "settings": {"server": )"
            R"("https://ntfy.sh", "priority": 3, "tokenStored": true}, "template": {"body": )"
            R"("{check}", "title": "{device}"}, "sealedSet": ["topic", "token"], "onByDefault": true} | )"
            R"(update channel {"settings": {"priority": 4}} | )"
            R"(delete channel {"kind": "webhook", "name": "Ops"})");
        EXPECT_EQ(messages(),
                  "Notification channel Ops added. | Notification channel Phone added. | "
                  "Notification channel Phone updated. | Notification channel Ops deleted.");
        const std::string all = dump();
        // This search shows that the dump worked and holds channel data. Without it, an empty dump
        // or an error text would pass the next check for the wrong reason.
        EXPECT_NE(all.find("https://ntfy.sh"), std::string::npos);
        EXPECT_EQ(all.find("s3cr3t"), std::string::npos);
        // Phone is the one channel left, and its secrets column must still be filled after the
        // update that sent no secret.
        EXPECT_EQ(sql("select count(*) from notifications.channels where secrets is null"), "0");
    });
}

// Each input in the loop puts the number 74321 where a secret string belongs: a header value, a
// password, a service url. The answer must be the same fixed text for all three, and the digits
// must be nowhere in it.
TEST_F(ChannelsApi, ABadlyShapedInputIsRefusedWithoutRepeatingIt) {
    with_hub([&]() -> asio::awaitable<void> {
        // The argument reads itself, so its own masked error is the answer,
        // as for every input that holds secrets.
        const std::vector<std::string> shape = {
            "VALIDATION: Failed to parse \"NotificationChannelInput\": the channel input is not "
            "in the shape the API describes",
            "input: Check the shape of the channel input against the API reference."};
        for (std::string_view settings :
             {R"({"webhook":{"url":"https://h.example/","headers":[{"name":"A","value":74321}]}})",
              R"({"email":{"host":"m.example","from":"a@b.c","to":"d@e.f","password":74321}})",
              R"({"apprise":{"server":"https://a.example","urls":["discord://a/b",74321]}})"}) {
            SCOPED_TRACE(settings);
            auto answer = co_await create(
                json::parse(R"({"name":"N","settings":)" + std::string(settings) + "}"));
            EXPECT_EQ(refusal(answer), shape);
            EXPECT_EQ(json::serialize(answer).find("74321"), std::string::npos);
        }
        // Two kinds at once, written into the query itself and not sent as a variable. This is
        // refused as an argument of the wrong shape, so the message differs from the one above.
        auto both = co_await send(
            R"(mutation { createNotificationChannel(input: {name: "N", settings: )"
            R"({webhook: {url: "https://h.example/"}, ntfy: {topic: "t"}}}) { id } })");
        EXPECT_EQ(refusal(both).at(0), "VALIDATION: An argument has the wrong type or shape.");
        // None of the four refused calls may leave a channel or an audit entry.
        EXPECT_EQ(sql("select count(*) from notifications.channels"), "0");
        EXPECT_EQ(sql("select count(*) from events.audit_log"), "0");
        // A lone address is a list of one; a null port is no port, so 587.
        auto lone = co_await create(
            json::parse(R"({"name":"Mail","settings":{"email":{"host":"m.example","port":null,)"
                        R"("from":"Ops <ops@example.com>","to":"a@example.com"}}})"));
        const auto& mail = data(lone, "createNotificationChannel");
        // Fields left out get their defaults: STARTTLS for security and null for the username.
        EXPECT_EQ(json::serialize(mail.at("settings")),
                  R"({"__typename":"EmailSettings","host":"m.example","port":587,)"
                  R"("security":"STARTTLS","username":null,"from":"Ops <ops@example.com>",)"
                  R"("to":["a@example.com"],"passwordStored":false})");
        // Without a password there is nothing to seal, so the column stays null instead of holding
        // an empty secret.
        EXPECT_EQ(sql("select secrets is null from notifications.channels"), "t");
    });
}

TEST_F(ChannelsApi, ListsReadableChannelsByNameWithTheirNewestDelivery) {
    // The deliveries table is partitioned, and a row needs a partition to go to. The default one
    // takes rows of any time, so the fixed times below need no partitions of their own.
    sql("create table notifications.deliveries_all partition of notifications.deliveries default");
    with_hub([&]() -> asio::awaitable<void> {
        // Made out of order, so the sorted answer cannot come from the order of insertion.
        for (std::string_view name : {"b", "a", "c"}) {
            auto made = co_await create(json::parse(
                R"({"name":")" + std::string(name) +
                R"(","settings":{"apprise":{"server":"https://a.example","mode":"CONFIG_KEY","key":"k"}}})"));
            data(made, "createNotificationChannel");
        }
        // Written past the API: a number as server makes the settings of c unreadable. The channel
        // must drop out of the list without making the whole query fail.
        sql("update notifications.channels set settings = '{\"server\":1}' where name = 'c'");
        // Two deliveries for a at the same time: n = 1 timed out and n = 2 went well. The answer
        // must show n = 2, so with equal times the higher id counts as the newer.
        sql("insert into notifications.deliveries select "
            "('0190d5a4-0000-7000-8000-00000000000' || n)::uuid, id, name, 'test', "
            "'2026-01-01T00:00:00Z', n = 2, case when n = 2 then null else 'timed_out' end, null "
            "from notifications.channels, generate_series(1, 2) n where name = 'a'");
        // A delivery without a channel, later than the other two. It would win if the lookup did
        // not go by channel, but it belongs to none and must not appear.
        sql("insert into notifications.deliveries values ('0190d5a4-0000-7000-8000-0000000000ff', "
            "null, 'gone', 'test', '2030-01-01T00:00:00Z', true, null, null)");
        // Set up before the query, or the warning that the query causes would be missed.
        events::process_log::Capture log("warn");
        auto listed = co_await send(
            "{ notificationChannels { name lastDelivery { id channelId kind ok reason code } } }");
        EXPECT_EQ(json::serialize(data(listed, "notificationChannels")),
                  R"([{"name":"a","lastDelivery":{"id":"0190d5a4-0000-7000-8000-000000000002",)"
                  R"("channelId":)" +
                      json::serialize(json::value(
                          sql("select id::text from notifications.channels where name = 'a'"))) +
                      R"(,"kind":"TEST","ok":true,"reason":null,"code":null}},)"
                      R"({"name":"b","lastDelivery":null}])");
        int warnings = 0;
        const std::string c_id =
            sql("select id::text from notifications.channels where name = 'c'");
        for (const std::string& line : log.lines()) {
            // The three parts must stand on the same line, which ties the warning to channel c.
            // The count below then demands one such line, neither silence nor a repeat.
            if (line.find("a notification channel's stored settings cannot be read; it is left "
                          "out of the list") != std::string::npos &&
                line.find(c_id) != std::string::npos &&
                line.find("\"fault\":\"unreadable\"") != std::string::npos) {
                ++warnings;
            }
        }
        EXPECT_EQ(warnings, 1);
    });
}

// 1500 channels with one delivery each, all at the same time. The code is the channel's number, so
// a delivery given to the wrong channel, or a list cut short by a limit, shows up.
TEST_F(ChannelsApi, EveryChannelOfALongListGetsItsOwnNewestDelivery) {
    sql("create table notifications.deliveries_all partition of notifications.deliveries default");
    // The zeros in the names make sorting by name the same as sorting by number; without them ch10
    // would come before ch2. Padding to 12 digits fills the last group of the id.
    sql("insert into notifications.channels (id, name, kind, settings) select "
        "('0190d5a4-0000-7000-8000-' || lpad(n::text, 12, '0'))::uuid, 'ch' || lpad(n::text, 4, "
        "'0'), 'ntfy', '{\"server\":\"https://ntfy.sh\",\"priority\":3,\"tokenStored\":false}' "
        "from generate_series(1, 1500) n");
    // The code is cut from the name: ch0042 from its third character on is 0042, which casts to
    // 42.
    sql("insert into notifications.deliveries select gen_random_uuid(), id, name, 'test', "
        "'2026-01-01T00:00:00Z', false, 'http_status', (substr(name, 3))::int from "
        "notifications.channels");
    with_hub([&]() -> asio::awaitable<void> {
        auto listed =
            co_await send("{ notificationChannels { name lastDelivery { channelId code } } }");
        const auto& all = data(listed, "notificationChannels").as_array();
        EXPECT_EQ(all.size(), 1500u);
        for (std::size_t i = 0; i < all.size(); ++i) {
            // Index 0 is ch0001 with code 1, and index 1499 is ch1500 with code 1500.
            EXPECT_EQ(all[i].at("lastDelivery").at("code"), static_cast<std::int64_t>(i + 1));
        }
    });
}

}  // namespace
}  // namespace hub::fleet::notifications::graphql
