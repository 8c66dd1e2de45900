// The hub's stop as the operator's terminal sees it: the built hub serves
// /terminal to an OpenSSH host, and SIGTERM while the shell runs sends the
// end message with HUB_SHUTDOWN and a close with 1001 before the process
// ends, with the session's row ended "hub_shutdown".

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "fleet/access/tokens.hpp"
#include "fleet/credentials/credentials.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/trust/store.hpp"
#include "pg/pool.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "support/program.hpp"
#include "testing/async.hpp"
#include "testing/node.hpp"
#include "testing/sshd.hpp"

namespace hub::fleet::sessions::terminal {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using credentials::secret::Secret;
using credentials::ssh::SshSecret;
using pelko::testing::SshdHost;
using pelko::testing::SshdOptions;
using test_support::Login;
using trust::public_key::PublicKey;

// Generous upper bounds, not delays: a wait ends as soon as its line or exit arrives.
constexpr std::chrono::seconds kStartLimit{40};
constexpr std::chrono::seconds kStopLimit{20};
constexpr std::string_view kOperator = "01900000-0000-7000-8000-0000000000a1";
// Seals the password in the test process, while the hub opens it with the base64 text below, so
// the two constants must change together.
constexpr std::array<std::uint8_t, 32> kVaultKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                    12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                    23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// The same 32 bytes in base64, as the hub reads its key file.
constexpr std::string_view kVaultKeyText = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// The process id keeps test processes running side by side from sharing a file. The stream is a
// temporary, so the file is flushed and closed before the path is returned; the caller removes it.
std::string file_with(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name + std::to_string(::getpid());
    std::ofstream(path) << text << "\n";
    return path;
}

// Gives an empty string for a line that is not JSON, has no fields object or has no string
// message, so a search through mixed output passes over such lines.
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

// Takes the second space-separated word: "host AAAA" and "host AAAA note" both give "AAAA",
// because a missing second space makes the length run to the end. The word must decode to a key,
// since the result is dereferenced directly.
PublicKey key_in(const std::string& line) {
    const auto first = line.find(' ') + 1;
    return *PublicKey::from_base64(line.substr(first, line.find(' ', first) - first));
}

TEST(TerminalStop, SigtermEndsARunningShellWithHubShutdownAnd1001) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(SshdOptions{.users = {{.name = "alice", .password = "correct horse"}}});
    test_support::MigratedDatabase db;
    db.run_sql(Login::Owner, fmt::format("insert into access.operators (id, username, "
                                         "password_hash, created_at) values ('{}', 'alice', "
                                         "'x', now())",
                                         kOperator));
    // These 32 bytes of 7 are the ones the SQL below builds with repeat('07', 32). The row holds
    // the hash of the raw bytes, not of the token's text, so both places must name the same bytes.
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(7);
    const std::string token(access::tokens::Token::from_random(bytes).text());
    db.run_sql(Login::Owner,
               fmt::format("insert into access.api_tokens (id, operator_id, token_hash, kind, "
                           "scope, expires_at, created_at) values (gen_random_uuid(), '{}', "
                           "sha256(decode(repeat('07', 32), 'hex')), 'login', 'write', now() + "
                           "interval '1 day', now())",
                           kOperator));
    const auto site = test_support::inventory::add_site(db.database(), "lab", "198.51.100.0/24");
    test_support::inventory::DeviceSeed seed;
    seed.host = sshd.address();
    seed.ssh_username = "alice";
    const auto device = test_support::inventory::add_device(db.database(), site, "shell-1", seed);

    // The accepted key and the password sealed with the hub's key.
    const auto vault = credentials::vault::Vault::from_key(kVaultKey);
    // Prepares the trust and the credential before the hub process exists, through a pool of its
    // own that ends with this block.
    pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        auto tx = co_await pool->begin();
        PELKO_CO_ASSERT(tx.has_value());
        const trust::StoredTime seen{std::chrono::seconds(1'700'000'000)};
        trust::HostKey accepted{key_in(sshd.host_key_line("ecdsa")), seen};
        const auto who = *ids::OperatorId::parse(kOperator);
        auto put = co_await trust::put_host_key(*tx, std::move(accepted), device, who, seen);
        EXPECT_TRUE(put.has_value());
        EXPECT_TRUE((co_await tx->commit()).has_value());
        auto conn = co_await pool->acquire();
        PELKO_CO_ASSERT(conn.has_value());
        // The binding must name the address the device was added with: a password sealed for
        // another host is not used and the session ends as AUTH_FAILED, as terminal_test.cpp
        // shows.
        credentials::DeviceBinding binding(device, sshd.address());
        SshSecret secret(credentials::ssh::Password{Secret("correct horse")});
        auto stored = co_await credentials::store_ssh(*conn, *vault, binding, std::move(secret));
        EXPECT_TRUE(stored.has_value());
    });

    const std::string url = file_with("pelko-stop-url-", db.runtime_url());
    const std::string key = file_with("pelko-stop-key-", std::string(kVaultKeyText));
    // Port 0 lets the system choose a free port, so the real one has to be read from the hub's
    // start line. The database URL and the key are handed over as paths of files, not as values.
    test_support::Running hub(test_support::hub_binary, {},
                              {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + url,
                               "PELKO_PERMITTED_NETWORKS=127.0.0.0/8", "PELKO_KEY_FILE=" + key});
    auto started = hub.wait_for_line(
        [](const std::string& line) { return message_of(line) == "hub started"; }, kStartLimit);
    // If the line never came, the hub's error output is the only clue, so it is collected for the
    // message.
    ASSERT_TRUE(started) << hub.wait(kStopLimit).err;
    const auto fields = json::parse(*started).at("fields");
    const std::string listen(fields.at("listen").as_string());
    const std::string port = listen.substr(listen.rfind(':') + 1);

    // The terminal echoes the typed $((6*7)) unchanged, so "ready-42" can only come from a shell
    // that ran the command. The last step waits for text that does not come, which keeps the
    // client connected until the hub closes.
    const json::object script{
        {"start", json::object{{"http", "http://127.0.0.1:" + port + "/graphql"},
                               {"bearer", token},
                               {"device", device.to_string()}}},
        {"url", "ws://127.0.0.1:" + port + "/terminal"},
        {"protocols", json::array{"pelko-terminal"}},
        {"steps", json::array{json::object{{"text", R"({"type":"resize","cols":80,"rows":24})"}},
                              json::object{{"binary", "echo ready-$((6*7))\n"}},
                              json::object{{"until", "never-printed"}}}}};
    // The client blocks until its script is over, so it runs on another thread and leaves this one
    // free to signal the hub in the meantime.
    auto client = std::async(std::launch::async, [input = json::serialize(script)] {
        return pelko::testing::run_node_file(
            std::string(PELKO_SOURCE_DIR) + "/hub/test/fleet/sessions/upgrade/ws_client.mjs",
            input);
    });
    // The shell has started and its first output is out.
    ASSERT_TRUE(sshd.wait_for_log("Starting session: shell", std::chrono::seconds(15)))
        << sshd.log();
    // The log line tells only that the shell was started; the pause gives the echoed result time
    // to travel back before the stop.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    hub.signal(SIGTERM);
    // Joined before the hub's exit is awaited: the close the hub sends is what ends the client's
    // script.
    const auto out = client.get();
    const auto stopped = hub.wait(kStopLimit);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    ASSERT_TRUE(out.has_value());
    auto seen = json::parse(*out).as_object();
    EXPECT_NE(seen["output"].as_string().find("ready-42"), std::string::npos) << *out;
    const auto& texts = seen["texts"].as_array();
    ASSERT_FALSE(texts.empty()) << *out;
    // Only the last text is compared, since the hub may have sent pings before it.
    EXPECT_EQ(texts.back(), R"({"type":"end","reason":"HUB_SHUTDOWN"})");
    EXPECT_EQ(seen["close"], 1001) << *out;
    // No session id is needed in the query, as this database has seen a single session.
    EXPECT_EQ(db.query_text(Login::Owner, "select end_reason from sessions.sessions"),
              "hub_shutdown");
    std::remove(url.c_str());
    std::remove(key.c_str());
}

}  // namespace
}  // namespace hub::fleet::sessions::terminal
