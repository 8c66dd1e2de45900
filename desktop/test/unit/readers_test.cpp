// The pure readers of the shell: hub origins for the key store, loopback
// addresses and kernel socket tables for the listener check, addresses for
// the system browser, and the Tailscale client's answers.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "hub_listener.hpp"
#include "keystore.hpp"
#include "system_open.hpp"
#include "this_machine.hpp"

namespace {

using namespace pelko_desktop;

TEST(Readers, KeyStoreOriginTest) {
    struct Case {
        const char* origin;
        bool accepted;
    } cases[] = {
        {"https://", false},
        {"https://hub.example.lan", true},
        {"https://Hub.example.lan", false},
        {"https://hub.example.lan/", false},
        {"https://hub.example.lan/path", false},
        {"https://hub?x", false},
        {"https://hub#f", false},
        {"https://user@hub", false},
        {"https://hub%41", false},
        {"https://hüb", false},
        {"https://[::1]:8443", true},
        {"https://under_score.lan", true},
        {"https://hub:999999", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:8", true},
        {"http://127.0.0.1:65535", true},
        {"http://127.0.0.1:99999", true},
        {"http://127.0.0.1:", false},
        {"http://127.0.0.1:123456", false},
        {"http://localhost:8443", false},
        {"http://10.0.0.1:8443", false},
        {"http://127.0.0.1:8443/", false},
        {"short", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keystore::origin_accepted(c.origin), c.accepted) << c.origin;
    }
}

TEST(Readers, ListenerCheckAddressForm) {
    struct Case {
        const char* origin;
        int port;  // 0: refused
    } cases[] = {
        {"http://127.0.0.1:8443", 8443},   {"http://127.0.0.1:08443", 8443},
        {"http://127.0.0.1:65535", 65535}, {"http://127.0.0.1:65536", 0},
        {"http://127.0.0.1:123456", 0},    {"http://127.0.0.1:0", 0},
        {"http://127.0.0.1:", 0},          {"http://127.0.0.1:8443/", 0},
        {"http://localhost:8443", 0},      {"https://127.0.0.1:8443", 0},
        {"http://[::1]:8443", 0},          {"http://127.0.0.1:+80", 0},
    };
    for (const auto& c : cases) {
        const auto port = hub_listener::origin_port(c.origin);
        EXPECT_EQ(port.value_or(0), c.port) << c.origin;
    }
}

TEST(Readers, KernelSocketTablesAndWhatServesLoopback) {
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:20FB 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
        "0 1 1\n"
        "   1: 00000000:20FC 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
        "0 2 1\n"
        "   2: 0100007F:20FD 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        "
        "0 3 1\n"
        "   3: 0100007F:20FE 0100007F:9999 01 00000000:00000000 00:00000000 00000000  1000        "
        "0 4 1\n"
        "   4: 0200007F:20FF 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
        "0 5 1\n";
    // Three of the five rows remain: row 2 belongs to user 1001 and row 3 is not listening. The
    // indexes below therefore mean rows 0, 1 and 4, and the size is asserted first because they
    // would otherwise run past the end.
    const auto v4 = hub_listener::listeners_of(tcp, false, 1000);
    ASSERT_EQ(v4.size(), 3u);
    EXPECT_TRUE(hub_listener::only_own(v4[0], 8443));   // 127.0.0.1
    EXPECT_TRUE(hub_listener::only_own(v4[1], 8444));   // 0.0.0.0
    EXPECT_FALSE(hub_listener::only_own(v4[0], 8444));  // another port
    EXPECT_FALSE(hub_listener::only_own(v4[2], 8447));  // 127.0.0.2

    // An IPv6 address is four 32-bit groups, each byte-reversed on its own: the final 01000000
    // makes ::1, and FFFF0000 followed by 0100007F makes the mapped form of 127.0.0.1.
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:20FB 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 "
        "00:00000000 00000000  1000        0 1 1\n"
        "   1: 00000000000000000000000001000000:20FB 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 "
        "00:00000000 00000000  1000        0 2 1\n"
        "   2: 0000000000000000FFFF00000100007F:20FB 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 "
        "00:00000000 00000000  1000        0 3 1\n";
    const auto v6 = hub_listener::listeners_of(tcp6, true, 1000);
    ASSERT_EQ(v6.size(), 3u);
    EXPECT_FALSE(hub_listener::only_own(v6[0], 8443));  // ::
    EXPECT_FALSE(hub_listener::only_own(v6[1], 8443));  // ::1
    EXPECT_TRUE(hub_listener::only_own(v6[2], 8443));   // ::ffff:127.0.0.1
}

TEST(Readers, DeviceLinkLeavesOwnToTheListingOnlyWhenUpOnThatPort) {
    using hub_listener::own_allowed;
    // A link whose first port is not the one asked about has no say, as with 9000 against 8443.
    // Once that port matches, the second must match it too and the phase must be Up; either one
    // alone is not enough.
    EXPECT_TRUE(own_allowed({}, 8443));
    EXPECT_TRUE(own_allowed({9000, std::nullopt, LinkPhase::Starting}, 8443));
    EXPECT_FALSE(own_allowed({8443, std::nullopt, LinkPhase::Starting}, 8443));
    EXPECT_FALSE(own_allowed({8443, 8443, LinkPhase::Down}, 8443));
    EXPECT_FALSE(own_allowed({8443, 9000, LinkPhase::Up}, 8443));
    EXPECT_TRUE(own_allowed({8443, 8443, LinkPhase::Up}, 8443));
}

TEST(Readers, BrowserAddresses) {
    struct Case {
        std::string in;
        std::string out;  // the serialised address, or the refusal's code
    } cases[] = {
        {"HTTP://Example.COM", "http://example.com/"},
        {"https://hub.example/a?b#c", "https://hub.example/a?b#c"},
        {"https://hub.example:443/", "https://hub.example/"},
        {"not a url", "url"},
        {"ftp://example.com", "scheme"},
        {"file:///etc/passwd", "scheme"},
        {"mailto:a@b.c", "scheme"},
        {"data:text/plain,x", "scheme"},
        {"https://user@hub.example", "userinfo"},
        {"https://:secret@hub.example", "userinfo"},
        {"https://hub.example/" + std::string(8192 - 20, 'a'),
         "https://hub.example/" + std::string(8192 - 20, 'a')},
        {"https://hub.example/" + std::string(8193 - 20, 'a'), "url"},
    };
    for (const auto& c : cases) {
        // Success and refusal share one expected column, so the error code is turned into a string
        // to be compared like an address.
        auto r = system_open::browser_address(c.in);
        EXPECT_EQ(r ? *r : std::string(r.error()), c.out) << c.in.substr(0, 60);
    }
}

TEST(Readers, TailscaleAnswers) {
    const std::string server = "https://login.example.lan";
    // The trailing slash is deliberate: this control address must still match `server`, which has
    // none.
    const std::string prefs = R"({"ControlURL":"https://login.example.lan/","LoggedOut":false})";
    // The IPv6 address comes first, so the expected result shows that the reader looks past it for
    // the IPv4 one.
    const std::string running =
        R"({"BackendState":"Running","Self":{"TailscaleIPs":["fd7a:115c:a1e0::1","100.101.1.2"]}})";
    struct Case {
        std::string prefs, status, expected;
    } cases[] = {
        {prefs, running, "100.101.1.2"},
        {R"({"ControlURL":"https://login.example.lan:443"})", running, "100.101.1.2"},
        {R"({"ControlURL":"http://login.example.lan"})", running, ""},
        {R"({"ControlURL":"https://login.example.lan:8443"})", running, ""},
        {R"({"ControlURL":"https://login.example.lan","LoggedOut":true})", running, ""},
        {prefs, R"({"BackendState":"Stopped","Self":{"TailscaleIPs":["100.101.1.2"]}})", ""},
        {prefs, R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.128.0.1","10.0.0.1"]}})",
         ""},
        {prefs, R"({"BackendState":"Running"})", ""},
        {R"({"ControlURL":"https://login.example.lan","ControlURL":"x"})", running, ""},
        {"not json", running, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(this_machine::own_address_of(c.prefs, c.status, server).value_or(""), c.expected)
            << c.prefs << " " << c.status;
    }
    // Surrounding white space goes first, then everything from the first dot on; a name that
    // starts with a dot therefore leaves nothing.
    EXPECT_EQ(this_machine::computer_name_of("  workstation.example.lan \n"), "workstation");
    EXPECT_EQ(this_machine::computer_name_of(".hidden"), "");
}

}  // namespace
