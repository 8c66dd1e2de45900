// The connection argument values the hub gives the gateway, by protocol and
// device settings, and the time zone of the handshake.

#include "fleet/sessions/tunnel/arguments.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <map>
#include <string>

namespace hub::fleet::sessions::tunnel::arguments {
namespace {

using credentials::secret::Secret;

// ArgValues is looked up by name here, so held() can report only the names in this list. An
// argument the hub starts sending must be added, or the exact map comparisons below will not
// notice it. The RDP test expects 17 of these 18 names; the one left out is "password", because it
// passes no secret.
const char* kNames[] = {
    "hostname",      "port",          "password",           "disable-copy",     "disable-paste",
    "username",      "domain",        "security",           "ignore-cert",      "cert-fingerprints",
    "resize-method", "disable-audio", "enable-audio-input", "disable-download", "disable-upload",
    "enable-drive",  "drive-path",    "create-drive-path"};

// Turns the values into an ordinary map so that a test can compare the whole set at once, which
// catches an unexpected extra as well as a missing value.
std::map<std::string, std::string> held(const guac_protocol::ArgValues& values) {
    std::map<std::string, std::string> out;
    for (const char* name : kNames) {
        // An absent name is skipped, while a name set to an empty string is kept. That is how the
        // RDP test tells {"username", ""} from no user name at all.
        if (const auto* v = values.find(name)) {
            out[name] = *v;
        }
    }
    return out;
}

// The two ports differ, so the expected "5901" or "3390" shows which protocol's settings were
// read. The host is a name, yet the tests expect the numeric target address as "hostname".
devices::Device device() {
    devices::Device d;
    d.id = *ids::DeviceId::parse("0190a000-0000-7000-8000-000000000001");
    d.host = "desk.example";
    d.remote.rdp.port = 3390;
    d.remote.vnc.port = 5901;
    return d;
}

// The first argument selects VNC, as the expected port 5901 shows. The security value passed along
// must leave no trace in the VNC result.
TEST(TunnelArguments, VncSendsAddressPortAndTheSwitchesThatAreOff) {
    devices::Device d = device();
    d.remote.transfer.paste = false;
    const auto target = boost::asio::ip::make_address("198.51.100.2");
    auto values =
        connect_values(true, d, "/srv", nullptr, nullptr, target, devices::RdpSecurity::Nla);
    ASSERT_TRUE(values.has_value());
    // Only paste was switched off, so only "disable-paste" may appear. A switch that is on adds
    // nothing, and with no user name or password set neither key is sent.
    EXPECT_EQ(held(*values), (std::map<std::string, std::string>{
                                 {"hostname", "198.51.100.2"},
                                 {"port", "5901"},
                                 {"disable-paste", "true"},
                             }));
    d.remote.vnc.username = "vncuser";
    const Secret password("s3cret");
    auto with =
        connect_values(true, d, "/srv", &password, nullptr,
                       boost::asio::ip::make_address("2001:db8::5"), devices::RdpSecurity::Nla);
    ASSERT_TRUE(with.has_value());
    EXPECT_EQ(*with->find("username"), "vncuser");
    EXPECT_EQ(*with->find("password"), "s3cret");
    // An IPv6 target is handed over as bare text, without the square brackets a URL would need.
    EXPECT_EQ(*with->find("hostname"), "2001:db8::5");
}

// Every switch is moved to the side that yields an argument, so the comparison covers the full RDP
// set in one go.
TEST(TunnelArguments, RdpSendsEverySettingAndTheDrivePath) {
    devices::Device d = device();
    d.remote.rdp.username = "";
    d.remote.rdp.domain = "CORP";
    d.remote.rdp.ignore_certificate = true;
    d.remote.rdp.resize_method = devices::ResizeMethod::Reconnect;
    d.remote.rdp.audio_out = false;
    d.remote.rdp.microphone = true;
    d.remote.rdp.shared_drive = true;
    d.remote.transfer = {false, false, false, false};
    trust::ServerCertificate accepted;
    // A SHA-256 digest has 32 bytes: 32 pairs of hex digits and 31 colons make 95 characters. The
    // loop puts the colons at 2, 5 and so on up to 92.
    accepted.fingerprint_sha256 = std::string(95, 'a');
    for (int i = 2; i < 95; i += 3) {
        accepted.fingerprint_sha256[i] = ':';
    }
    auto values =
        connect_values(false, d, "/srv/drives//", nullptr, &accepted,
                       boost::asio::ip::make_address("198.51.100.6"), devices::RdpSecurity::NlaExt);
    ASSERT_TRUE(values.has_value());
    // The root was given as "/srv/drives//". Its trailing slashes collapse into one before the
    // device id is appended.
    const std::string drive = "/srv/drives/0190a000-0000-7000-8000-000000000001";
    EXPECT_EQ(held(*values), (std::map<std::string, std::string>{
                                 {"hostname", "198.51.100.6"},
                                 {"port", "3390"},
                                 {"disable-copy", "true"},
                                 {"disable-paste", "true"},
                                 {"username", ""},
                                 {"domain", "CORP"},
                                 {"security", "nla-ext"},
                                 {"ignore-cert", "true"},
                                 {"cert-fingerprints", "sha256:" + accepted.fingerprint_sha256},
                                 {"resize-method", "reconnect"},
                                 {"disable-audio", "true"},
                                 {"enable-audio-input", "true"},
                                 {"disable-download", "true"},
                                 {"disable-upload", "true"},
                                 {"enable-drive", "true"},
                                 {"drive-path", drive},
                                 {"create-drive-path", "true"},
                             }));
    auto root =
        connect_values(false, d, "/", nullptr, nullptr,
                       boost::asio::ip::make_address("198.51.100.6"), devices::RdpSecurity::Tls);
    ASSERT_TRUE(root.has_value());
    // With "/" as the root, exactly one slash must remain in front of the id.
    EXPECT_EQ(*root->find("drive-path"), "/0190a000-0000-7000-8000-000000000001");
    EXPECT_EQ(*root->find("security"), "tls");
    // Without an accepted certificate the name is absent altogether, not present with an empty
    // value.
    EXPECT_EQ(root->find("cert-fingerprints"), nullptr);
}

TEST(TunnelArguments, SecurityWordsAndPasswordText) {
    const std::pair<devices::RdpSecurity, const char*> words[] = {
        {devices::RdpSecurity::Any, "any"},
        {devices::RdpSecurity::Nla, "nla"},
        {devices::RdpSecurity::NlaExt, "nla-ext"},
        {devices::RdpSecurity::Tls, "tls"},
        {devices::RdpSecurity::Vmconnect, "vmconnect"},
        {devices::RdpSecurity::Rdp, "rdp"},
    };
    for (const auto& [security, word] : words) {
        EXPECT_EQ(security_word(security), word);
    }
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and no continuation byte, so
    // the text is not valid UTF-8. The call fails, and its error names the argument at fault.
    const Secret broken(std::string_view("\xC3\x28"));
    auto refused =
        connect_values(true, device(), "/", &broken, nullptr,
                       boost::asio::ip::make_address("198.51.100.2"), devices::RdpSecurity::Nla);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "password");
}

TEST(TunnelArguments, TimeZoneKeepsAWellFormedNameElseUtc) {
    // The form of the name is checked, not whether such a zone exists: this one passes, while the
    // empty part in "Europe//Berlin" falls back to UTC.
    EXPECT_EQ(time_zone(std::string("Mars/Olympus_Mons")), "Mars/Olympus_Mons");
    EXPECT_EQ(time_zone(std::string("Europe//Berlin")), "UTC");
    EXPECT_EQ(time_zone(std::nullopt), "UTC");
}

}  // namespace
}  // namespace hub::fleet::sessions::tunnel::arguments
