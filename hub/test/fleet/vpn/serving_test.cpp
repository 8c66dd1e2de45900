// The VPN reader as the built hub runs it: with the LocalAPI setting the
// first read comes at once, writes its warnings and logs the broker's
// state; the picture is what `vpn` answers.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/migrated_database.hpp"
#include "support/program.hpp"

namespace hub::fleet::vpn {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test_support::Login;

constexpr std::chrono::seconds start_limit{40};
constexpr std::chrono::seconds stop_limit{20};

// Builds the predicate that wait_for_line and the scan further down both use. A line counts when
// it is a JSON object whose fields.message is exactly this text. Lines that are not JSON, or lack
// that string, give false instead of throwing, so other output is passed over. The text is moved
// into the lambda because the parameter is gone once the function returns.
auto message_is(std::string text) {
    return [text = std::move(text)](const std::string& line) {
        boost::system::error_code ec;
        auto v = json::parse(line, ec);
        if (ec || !v.is_object()) {
            return false;
        }
        const auto* fields = v.as_object().if_contains("fields");
        const auto* m =
            fields && fields->is_object() ? fields->as_object().if_contains("message") : nullptr;
        return m != nullptr && m->is_string() && m->as_string() == text;
    };
}

TEST(VpnWhileServing, TheFirstReadWritesItsWarningsAndLogsTheMissingBroker) {
    test_support::MigratedDatabase db;
    std::string tmpl = "/tmp/vpn-serving-XXXXXX";
    // mkdtemp replaces the XXXXXX inside tmpl itself, so the path is read from tmpl after this
    // call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path folder = tmpl;
    std::ofstream(folder / "url") << db.runtime_url() << "\n";
    std::ofstream(folder / "key") << "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n";
    std::ofstream(folder / "body")
        << R"({"Self":{"PublicKey":"nodekey:hub","HostName":"hub","DNSName":"hub.mesh.","OS":"linux",)"
           R"("Tags":["tag:hub"],"TailscaleIPs":["100.64.0.1"],"Online":true},"Peer":{"p":)"
           R"({"PublicKey":"nodekey:phone","HostName":"phone","DNSName":"phone.mesh.","OS":"ios",)"
           R"("TailscaleIPs":["100.64.0.9"],"Online":true}}})";
    // The proxy is handed the path of the body rather than the body itself. The body has a tagged
    // hub and one untagged peer, the phone, which is the node the test expects a warning about.
    std::ofstream(folder / "proxy.json")
        << R"({"code":200,"body_file":")" << (folder / "body").native() << "\"}";
    test_support::Running proxy(
        "/usr/bin/python3",
        {std::string(PELKO_SOURCE_DIR) + "/libs/testing/scripts/localapi_proxy.py",
         (folder / "proxy.json").native()},
        {});
    // The line carries the port after its six-character prefix: "ready 4321" makes substr(6) give
    // "4321". The hub's environment below needs that number, so the proxy has to be up first.
    auto ready =
        proxy.wait_for_line([](const std::string& l) { return l.starts_with("ready "); }, 10s);
    ASSERT_TRUE(ready);

    // Nothing creates broker.sock in the folder, which is what makes the broker read fail.
    // Listening on port 0 lets the system pick a free port.
    test_support::Running hub(
        test_support::hub_binary, {},
        {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + (folder / "url").native(),
         "PELKO_PERMITTED_NETWORKS=127.0.0.0/8", "PELKO_KEY_FILE=" + (folder / "key").native(),
         "PELKO_TAILSCALE_LOCALAPI=127.0.0.1:" + ready->substr(6),
         "PELKO_VPN_BROKER=" + (folder / "broker.sock").native()});
    ASSERT_TRUE(hub.wait_for_line(message_is("VPN broker read failed"), start_limit))
        << hub.wait(stop_limit).err;
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    std::string events;
    // The log line above does not tell whether the events are stored yet, so the table is polled.
    // After a timeout events stays empty and the comparison below reports it.
    while (std::chrono::steady_clock::now() < deadline) {
        events = db.query_text(Login::Owner,
                               "select string_agg(message, ' | ') from events.event_log where "
                               "source = 'vpn'");
        if (!events.empty()) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(events, "VPN node phone (100.64.0.9) is not in Pelko");
    bool fault = false;
    // message_is looks at the message alone, so the fault is searched for in the raw text of the
    // same line; both have to match on one line.
    for (const auto& l : hub.out_lines()) {
        fault = fault || (message_is("VPN broker read failed")(l) &&
                          l.find("\"fault\":\"broker_not_installed\"") != std::string::npos);
    }
    EXPECT_TRUE(fault);

    hub.signal(SIGTERM);
    // The folder holds the files whose paths the hub was given, so it is removed after the hub has
    // ended. The error_code overload keeps a failed removal from throwing.
    EXPECT_EQ(hub.wait(stop_limit).status, 0);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace hub::fleet::vpn
