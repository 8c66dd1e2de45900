// The heartbeat feed as a real graphql-ws client sees it on the built hub's
// listener, with curl pushing to a push check that the client made: each
// push reaches the subscriptions that want it once, an alias is kept, a
// subscription by an id that is none gets one error and completes, and a
// read key's subscription ends when the key is revoked.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <string>

#include "fleet/access/tokens.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "support/program.hpp"
#include "testing/node.hpp"

namespace hub::fleet::checks::graphql {
namespace {

namespace json = boost::json;
using test_support::Login;

constexpr std::chrono::seconds kStartLimit{40};
constexpr std::chrono::seconds kStopLimit{20};
constexpr std::string_view kOperator = "01900000-0000-7000-8000-0000000000b1";

std::string file_with(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name + std::to_string(::getpid());
    std::ofstream(path) << text << "\n";
    return path;
}

// A signed-in operator's token of 32 bytes of `fill`, written into the
// token table.
std::string add_login(const test_support::MigratedDatabase& db, std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    const std::string token(access::tokens::Token::from_random(bytes).text());
    db.run_sql(Login::Owner,
               fmt::format("insert into access.api_tokens (id, operator_id, token_hash, kind, "
                           "scope, expires_at, created_at) values (gen_random_uuid(), '{}', "
                           "sha256(decode(repeat('{:02x}', 32), 'hex')), 'login', 'write', "
                           "now() + interval '1 day', now())",
                           kOperator, fill));
    return token;
}

std::string message_of(const std::string& line) {
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    if (ec || !v.is_object()) {
        return {};
    }
    const auto* fields = v.as_object().if_contains("fields");
    const auto* m =
        fields && fields->is_object() ? fields->as_object().if_contains("message") : nullptr;
    return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

// The messages of the beats a subscription received, in order.
std::vector<std::string> messages(const json::value& items, std::string_view field) {
    std::vector<std::string> out;
    for (const auto& item : items.as_array()) {
        const auto* data = item.as_object().if_contains("data");
        const auto* beat = data ? data->at(field).as_object().if_contains("heartbeat") : nullptr;
        out.push_back(beat ? std::string(beat->at("message").as_string()) : json::serialize(item));
    }
    return out;
}

TEST(HeartbeatFeedOverTheSocket, EachPushReachesTheSubscriptionsThatWantItOnce) {
    test_support::MigratedDatabase db;
    db.run_sql(Login::Owner, fmt::format("insert into access.operators (id, username, "
                                         "password_hash, created_at) values ('{}', 'alice', "
                                         "'x', now())",
                                         kOperator));
    const std::string token = add_login(db, 11);
    const auto site = test_support::inventory::add_site(db.database(), "home", "10.0.0.0/24");
    const std::string device =
        test_support::inventory::add_device(db.database(), site, "nas").to_string();

    const std::string url = file_with("pelko-beats-url-", db.runtime_url());
    const std::string key =
        file_with("pelko-beats-key-", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    test_support::Running hub(test_support::hub_binary, {},
                              {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + url,
                               "PELKO_PERMITTED_NETWORKS=127.0.0.0/8", "PELKO_KEY_FILE=" + key});
    auto started = hub.wait_for_line(
        [](const std::string& line) { return message_of(line) == "hub started"; }, kStartLimit);
    ASSERT_TRUE(started) << hub.wait(kStopLimit).err;
    const auto fields = json::parse(*started).at("fields");
    const std::string listen(fields.at("listen").as_string());
    const int port = std::stoi(listen.substr(listen.rfind(':') + 1));

    const json::object request{{"port", port}, {"token", token}, {"deviceId", device}};
    auto out = pelko::testing::run_node_file(
        std::string(PELKO_SOURCE_DIR) + "/hub/test/fleet/checks/graphql/beats_client.mjs",
        json::serialize(request));
    ASSERT_TRUE(out.has_value());
    auto got = json::parse(*out);
    ASSERT_TRUE(got.as_object().contains("checkId")) << *out;
    EXPECT_EQ(got.at("live"), true) << *out;
    const std::string id(got.at("checkId").as_string());

    // By the check (asked in upper case, answered in lower case): every
    // item whole, and the last two pushes once each, in order.
    const auto by_check = messages(got.at("byCheck"), "heartbeatAdded");
    for (std::size_t i = 0; i < by_check.size(); ++i) {
        EXPECT_EQ(json::serialize(got.at("byCheck").at(i)),
                  R"({"data":{"heartbeatAdded":{"checkId":")" + id + R"(","deviceId":")" + device +
                      R"(","heartbeat":{"status":"UP","message":")" + by_check[i] + R"("}}}})");
    }
    const auto by_device = messages(got.at("byDevice"), "mine");
    for (const auto& list : {by_check, by_device}) {
        ASSERT_GE(list.size(), 2u) << *out;
        EXPECT_EQ(std::count(list.begin(), list.end(), "last"), 1) << *out;
        EXPECT_EQ(std::count(list.begin(), list.end(), "after"), 1) << *out;
        EXPECT_EQ(std::vector<std::string>(list.end() - 2, list.end()),
                  (std::vector<std::string>{"last", "after"}))
            << *out;
    }
    EXPECT_EQ(json::serialize(got.at("other")), "[]");
    // The id that is none: one error, then the end.
    ASSERT_EQ(got.at("refused").as_array().size(), 1u) << *out;
    EXPECT_NE(json::serialize(got.at("refused")).find("That id is not valid."), std::string::npos)
        << *out;
    EXPECT_EQ(got.at("refusedDone"), true) << *out;
    // A read key follows the check until the operator revokes it: then the
    // socket's token watch closes it as forbidden.
    EXPECT_EQ(got.at("reading"), true) << *out;
    EXPECT_FALSE(got.at("revoked").as_object().contains("errors")) << *out;
    EXPECT_EQ(json::serialize(got.at("keyed").at("close")), R"({"code":4403,"reason":"Forbidden"})")
        << *out;

    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(kStopLimit).status, 0);
    std::remove(url.c_str());
    std::remove(key.c_str());
}

}  // namespace
}  // namespace hub::fleet::checks::graphql
