// The sessionChanged feed as real graphql-ws clients see it on the built
// hub's listener: every subscriber gets each start and end, in one order,
// and a builder token is refused.

#include <gtest/gtest.h>
#include <signal.h>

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

namespace hub::fleet::sessions {
namespace {

namespace json = boost::json;
using test_support::Login;

// Runs the built hub on a migrated database and lets a Node client watch the session feed through
// it. The operator, two tokens, the device and its accepted host key are written straight into the
// tables before the hub starts, and the database URL and the key reach it through files. The port
// the hub chose is read from its log and passed to the client with the tokens and the device, as
// one JSON object. The client's JSON answer is then checked, and the hub must end with status 0 on
// SIGTERM.
constexpr std::chrono::seconds kStartLimit{40};
constexpr std::chrono::seconds kStopLimit{20};
constexpr std::string_view kOperator = "01900000-0000-7000-8000-0000000000a1";
constexpr std::string_view kKey =
    "AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

std::string file_with(const std::string& name, const std::string& text) {
    // The process id keeps test runs at the same time from sharing a file. The stream is a
    // temporary, so the text is flushed and closed before the path is returned; the caller removes
    // the file.
    const std::string path = ::testing::TempDir() + name + std::to_string(::getpid());
    std::ofstream(path) << text << "\n";
    return path;
}

// The token of 32 bytes of `fill`, written into the token table.
std::string add_token(const test_support::MigratedDatabase& db, std::uint8_t fill,
                      std::string_view kind, std::string_view scope) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    // The text is made from the same 32 bytes that the SQL below rebuilds from `fill` and hashes:
    // 7 becomes '07' repeated 32 times. Change one side alone and the stored hash no longer
    // belongs to the token. Two tokens need different fills.
    const std::string token(access::tokens::Token::from_random(bytes).text());
    db.run_sql(Login::Owner,
               fmt::format("insert into access.api_tokens (id, operator_id, token_hash, kind, "
                           "scope, expires_at, created_at) values (gen_random_uuid(), '{}', "
                           "sha256(decode(repeat('{:02x}', 32), 'hex')), '{}', '{}', now() + "
                           "interval '1 day', now())",
                           kOperator, fill, kind, scope));
    return token;
}

// The text at fields.message of a JSON log line. A line that is not JSON, or lacks that text,
// gives an empty string, so a search through the log passes over it instead of throwing.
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

TEST(SessionFeed, TwoSubscribersGetEveryStartThenEndInOneOrder) {
    test_support::MigratedDatabase db;
    // The operator's id is fixed because the token rows and the host key's accepted_by name it
    // too.
    db.run_sql(Login::Owner, fmt::format("insert into access.operators (id, username, "
                                         "password_hash, created_at) values ('{}', 'alice', "
                                         "'x', now())",
                                         kOperator));
    const std::string token = add_token(db, 7, "login", "write");
    const std::string builder = add_token(db, 9, "builder", "builder");
    // An address of the test hosts' network, which the hub's deny list leaves
    // it, that no test host holds: the session stays a ticket.
    const auto site = test_support::inventory::add_site(db.database(), "home", "198.51.100.0/24");
    test_support::inventory::DeviceSeed seed;
    seed.host = "198.51.100.3";
    const std::string device =
        test_support::inventory::add_device(db.database(), site, "web-1", seed).to_string();
    // The fingerprint is computed in SQL from the same key text that is stored, so the two cannot
    // disagree. The rtrim takes off the base64 padding, which OpenSSH's SHA256 form leaves out.
    db.run_sql(Login::Owner,
               fmt::format("insert into trust.host_keys (device_id, algorithm, "
                           "fingerprint_sha256, public_key, first_seen_at, accepted_at, "
                           "accepted_by) values ('{0}', 'ssh-ed25519', 'SHA256:' || "
                           "rtrim(encode(sha256(decode('{1}', 'base64')), 'base64'), '='), "
                           "'{1}', now(), now(), '{2}')",
                           device, kKey, kOperator));

    const std::string url = file_with("pelko-feed-url-", db.runtime_url());
    const std::string key =
        file_with("pelko-feed-key-", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    // Port 0 lets the system pick a free port, so the real one is known only from the "hub
    // started" line.
    test_support::Running hub(test_support::hub_binary, {},
                              {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + url,
                               "PELKO_PERMITTED_NETWORKS=127.0.0.0/8", "PELKO_KEY_FILE=" + key});
    auto started = hub.wait_for_line(
        [](const std::string& line) { return message_of(line) == "hub started"; }, kStartLimit);
    // The message is evaluated only on failure; it then waits for the hub and shows its error
    // output.
    ASSERT_TRUE(started) << hub.wait(kStopLimit).err;
    const auto fields = json::parse(*started).at("fields");
    const std::string listen(fields.at("listen").as_string());
    const int port = std::stoi(listen.substr(listen.rfind(':') + 1));

    const json::object request{
        {"port", port}, {"token", token}, {"builder", builder}, {"device", device}};
    auto out = pelko::testing::run_node_file(
        std::string(PELKO_SOURCE_DIR) + "/hub/test/fleet/sessions/changes_client.mjs",
        json::serialize(request));
    ASSERT_TRUE(out.has_value());
    auto got = json::parse(*out);
    ASSERT_TRUE(got.as_object().contains("live")) << *out;
    EXPECT_EQ(got.at("live"), true) << *out;
    // The same changes in the same order, the last session's start before
    // its end.
    EXPECT_EQ(got.at("first"), got.at("second")) << *out;
    const std::string last(got.at("last").as_string());
    // A change is a pair of session id and end, with null for the end of a session that has just
    // started. Collecting the second halves for one id gives [null,"OPERATOR"], which proves one
    // start, one end and their order at once.
    json::array of_last;
    for (const auto& change : got.at("first").as_array()) {
        if (change.at(0) == json::value(last)) {
            of_last.push_back(change.at(1));
        }
    }
    EXPECT_EQ(json::serialize(of_last), "[null,\"OPERATOR\"]") << *out;
    EXPECT_EQ(got.at("errors").as_array().size(), 0u) << *out;
    // The builder's subscription: one refusal.
    EXPECT_NE(json::serialize(got.at("builder"))
                  .find("A builder token may only claim and report "
                        "build jobs."),
              std::string::npos)
        << *out;

    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(kStopLimit).status, 0);
    std::remove(url.c_str());
    std::remove(key.c_str());
}

}  // namespace
}  // namespace hub::fleet::sessions
