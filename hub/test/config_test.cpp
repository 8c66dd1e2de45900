#include "config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hub::config {
namespace {

using K = Error::Kind;

Result<Config> read(const Env& env) {
    return from_env(env);
}

TEST(Config, EmptyEnvironmentGivesTheDefaults) {
    auto c = read({});
    ASSERT_TRUE(c.has_value()) << to_string(c.error());
    EXPECT_EQ(c->listen, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8443));
    EXPECT_FALSE(c->tls_cert_file);
    EXPECT_FALSE(c->tls_key_file);
    EXPECT_EQ(c->database_url_file, "/run/secrets/database_url");
    EXPECT_EQ(c->key_file, "/run/secrets/pelko_key");
    EXPECT_EQ(c->gateway, "gateway:4822");
    EXPECT_EQ(c->gateway_drive_root, "/var/lib/pelko-gateway/drives");
    ASSERT_EQ(c->permitted_networks.size(), 1u);
    EXPECT_EQ(to_string(c->permitted_networks[0]), "100.64.0.0/10");
    EXPECT_TRUE(c->probe_deny.empty());
    EXPECT_EQ(c->log, "info");
    EXPECT_EQ(c->public_origin, default_public_origin);
    EXPECT_FALSE(c->web_root);
    EXPECT_FALSE(c->releases);
    EXPECT_FALSE(c->link_socket);
    EXPECT_EQ(c->github_api_origin, "https://api.github.com");
    EXPECT_EQ(c->github_web_origin, "https://github.com");
}

TEST(Config, SourceOriginsAreHttpsWithADomain) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://api.github.test:8443", ""},
        {"http://localhost:8080", "the scheme must be https"},
        {"https://10.0.0.1", "the host must be a domain name"},
        {"https://[::1]", "the host must be a domain name"},
        {"https://api.github.com/",
         "it must have no userinfo, path, query, fragment or trailing slash"},
    };
    for (const auto& [value, reason] : cases) {
        auto c = read({{"PELKO_GITHUB_API_ORIGIN", value}});
        if (reason.empty()) {
            ASSERT_TRUE(c.has_value()) << value;
            EXPECT_EQ(c->github_api_origin, value);
        } else {
            ASSERT_FALSE(c.has_value()) << value;
            EXPECT_EQ(c.error().kind, K::Origin) << value;
            EXPECT_EQ(c.error().reason, reason) << value;
            EXPECT_EQ(c.error().variable, "PELKO_GITHUB_API_ORIGIN") << value;
        }
    }
    auto web = read({{"PELKO_GITHUB_WEB_ORIGIN", "https://10.1.1.1"}});
    ASSERT_FALSE(web.has_value());
    EXPECT_EQ(web.error().variable, "PELKO_GITHUB_WEB_ORIGIN");
}

// One environment and the first problem reading it must find (or none).
struct Case {
    const char* name;
    Env env;
    std::optional<K> fails;
    std::string_view variable = {};
    std::string value = {};
};

class ConfigCase : public ::testing::TestWithParam<Case> {};

TEST_P(ConfigCase, FindsTheFirstProblemInReadingOrder) {
    const auto& c = GetParam();
    auto got = read(c.env);
    if (!c.fails) {
        EXPECT_TRUE(got.has_value()) << to_string(got.error());
        return;
    }
    ASSERT_FALSE(got.has_value()) << "accepted";
    EXPECT_EQ(got.error().kind, *c.fails) << to_string(got.error());
    if (!c.variable.empty()) {
        EXPECT_EQ(got.error().variable, c.variable);
    }
    if (!c.value.empty()) {
        EXPECT_EQ(got.error().value, c.value);
    }
}

const std::string kSock = "/run/pelko/link.sock";

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigCase,
    ::testing::Values(
        Case{"EmptyListen", {{"PELKO_LISTEN", ""}}, K::Empty, "PELKO_LISTEN"},
        Case{"EmptyListenBeatsHalfTlsPair",
             {{"PELKO_LISTEN", ""}, {"PELKO_TLS_CERT_FILE", "/c"}},
             K::Empty},
        Case{"EmptyCertCountsAsUnset", {{"PELKO_TLS_CERT_FILE", ""}}, std::nullopt},
        Case{"OnlyKey", {{"PELKO_TLS_KEY_FILE", "/k"}}, K::TlsPair, "PELKO_TLS_KEY_FILE"},
        Case{"HalfPairBeatsBadListen",
             {{"PELKO_LISTEN", "nope"}, {"PELKO_TLS_CERT_FILE", "/c"}},
             K::TlsPair},
        Case{"ListenHostName", {{"PELKO_LISTEN", "localhost:8443"}}, K::Listen},
        Case{"ListenNoPort", {{"PELKO_LISTEN", "127.0.0.1"}}, K::Listen},
        Case{"ListenPortTooLarge", {{"PELKO_LISTEN", "127.0.0.1:65536"}}, K::Listen},
        Case{"ListenV6Unbracketed", {{"PELKO_LISTEN", "::1:8443"}}, K::Listen},
        Case{"ListenV6LoopbackPortZero", {{"PELKO_LISTEN", "[::1]:0"}}, std::nullopt},
        Case{"ListenUnspecifiedPassesHere", {{"PELKO_LISTEN", "0.0.0.0:8443"}}, std::nullopt},
        Case{"LinkNeedsLoopback",
             {{"PELKO_LISTEN", "10.0.0.2:8443"}, {"PELKO_LINK_SOCKET", kSock}},
             K::LinkNeedsLoopback,
             {},
             "10.0.0.2:8443"},
        Case{"LinkMappedLoopback",
             {{"PELKO_LISTEN", "[::ffff:127.0.0.1]:8443"},
              {"PELKO_LINK_SOCKET", kSock},
              {"PELKO_PERMITTED_NETWORKS", ""}},
             std::nullopt},
        Case{"LinkWithNetworks",
             {{"PELKO_LINK_SOCKET", kSock}, {"PELKO_PERMITTED_NETWORKS", "10.0.0.0/8"}},
             K::LinkWithPermittedNetworks},
        Case{"LinkRelative",
             {{"PELKO_LINK_SOCKET", "link.sock"}},
             K::NotAbsolute,
             "PELKO_LINK_SOCKET"},
        Case{"ControlWithoutSocket",
             {{"PELKO_LINK_CONTROL", "/run/ctl.sock"}},
             K::ControlWithoutSocket},
        Case{"ControlRelative",
             {{"PELKO_LINK_SOCKET", kSock}, {"PELKO_LINK_CONTROL", "ctl.sock"}},
             K::NotAbsolute,
             "PELKO_LINK_CONTROL"},
        Case{"StartedByUnknown",
             {{"PELKO_STARTED_BY", "systemd"}},
             K::StartedBy,
             "PELKO_STARTED_BY",
             "systemd"},
        Case{"StartedByUpperCase", {{"PELKO_STARTED_BY", "MAKE-RUN"}}, K::StartedBy},
        Case{"StartedByEmptyIsNone", {{"PELKO_STARTED_BY", ""}}, std::nullopt},
        Case{"EmptyUrlFile", {{"PELKO_DATABASE_URL_FILE", ""}}, K::Empty},
        Case{"RelativeKeyFileIsTakenAsGiven", {{"PELKO_KEY_FILE", "key"}}, std::nullopt},
        Case{"GatewayPlusPort", {{"PELKO_GATEWAY", "gw:+4822"}}, std::nullopt},
        Case{"GatewayLeadingZero", {{"PELKO_GATEWAY", "gw:04822"}}, std::nullopt},
        Case{"GatewayPortZero", {{"PELKO_GATEWAY", "gw:0"}}, std::nullopt},
        Case{"GatewayBracketedV6", {{"PELKO_GATEWAY", "[fd00::1]:4822"}}, std::nullopt},
        Case{"GatewayPortTooLarge", {{"PELKO_GATEWAY", "gw:65536"}}, K::HostPort},
        Case{"GatewayEmptyPort", {{"PELKO_GATEWAY", "gw:"}}, K::HostPort},
        Case{"GatewayLonePlus", {{"PELKO_GATEWAY", "gw:+"}}, K::HostPort},
        Case{"GatewayEmptyHost", {{"PELKO_GATEWAY", ":4822"}}, K::HostPort},
        Case{"GatewayUnbracketedV6", {{"PELKO_GATEWAY", "fd00::1:4822"}}, K::HostPort},
        Case{"GatewayNoColon", {{"PELKO_GATEWAY", "gateway"}}, K::HostPort},
        Case{"DriveRootRelative", {{"PELKO_GATEWAY_DRIVE_ROOT", "drives"}}, K::NotAbsolute},
        Case{"GatewaySecretRelative",
             {{"PELKO_GATEWAY_SECRET_FILE", "gateway_secret"}},
             K::NotAbsolute,
             "PELKO_GATEWAY_SECRET_FILE"},
        Case{"GatewaySecretAbsolute", {{"PELKO_GATEWAY_SECRET_FILE", "/run/gw"}}, std::nullopt},
        Case{"TailscaleBad",
             {{"PELKO_TAILSCALE_LOCALAPI", "proxy"}},
             K::HostPort,
             "PELKO_TAILSCALE_LOCALAPI"},
        Case{"BrokerRelative", {{"PELKO_VPN_BROKER", "broker.sock"}}, K::NotAbsolute},
        Case{"EmptyPermitted", {{"PELKO_PERMITTED_NETWORKS", ""}}, K::Empty},
        Case{"PermittedTwoWithSpaces",
             {{"PELKO_PERMITTED_NETWORKS", "10.0.0.0/8 , \t192.168.0.0/16"}},
             std::nullopt},
        Case{
            "DenyTwoCommas", {{"PELKO_PROBE_DENY", "10.0.0.0/8,,192.168.0.0/16"}}, K::EmptyNetwork},
        Case{"DenyTrailingComma", {{"PELKO_PROBE_DENY", "10.0.0.0/8,"}}, K::EmptyNetwork},
        Case{"DenyOneSpace", {{"PELKO_PROBE_DENY", " "}}, K::EmptyNetwork},
        Case{"DenyUnicodeSpaceOnly", {{"PELKO_PROBE_DENY", "\u3000"}}, K::EmptyNetwork},
        Case{"DenyWithoutPrefix", {{"PELKO_PROBE_DENY", "10.0.0.1"}}, K::Network, {}, "10.0.0.1"},
        Case{"DenyPrefixTooLong", {{"PELKO_PROBE_DENY", "10.0.0.0/33"}}, K::Network},
        Case{"DenyHostBitsKept", {{"PELKO_PROBE_DENY", "10.0.0.1/8"}}, std::nullopt},
        Case{"EmptyLog", {{"PELKO_LOG", ""}}, K::Empty, "PELKO_LOG"},
        Case{"EmptyOrigin", {{"PELKO_PUBLIC_ORIGIN", ""}}, K::Empty},
        Case{"WebRootIsRoot", {{"PELKO_WEB_ROOT", "/"}}, K::WebRootIsRoot},
        Case{"WebRootDoubleSlash", {{"PELKO_WEB_ROOT", "//"}}, K::WebRootIsRoot},
        Case{"WebRootDot", {{"PELKO_WEB_ROOT", "/."}}, K::WebRootIsRoot},
        Case{"WebRootParent", {{"PELKO_WEB_ROOT", "/srv/../etc"}}, K::WebRootParent},
        Case{"WebRootRelative", {{"PELKO_WEB_ROOT", "web"}}, K::NotAbsolute},
        Case{"WebRootTrailingSlash", {{"PELKO_WEB_ROOT", "/srv/web/"}}, std::nullopt},
        Case{"BucketUncheckedWithoutEndpoint", {{"PELKO_RELEASES_BUCKET", "X"}}, std::nullopt},
        Case{"BucketTwoLetters",
             {{"PELKO_RELEASES_ENDPOINT", "https://s3.example.com"},
              {"PELKO_RELEASES_BUCKET", "ab"}},
             K::Bucket},
        Case{"BucketLeadingHyphen",
             {{"PELKO_RELEASES_ENDPOINT", "https://s3.example.com"},
              {"PELKO_RELEASES_BUCKET", "-abc"}},
             K::Bucket},
        Case{"BucketUpperCase",
             {{"PELKO_RELEASES_ENDPOINT", "https://s3.example.com"},
              {"PELKO_RELEASES_BUCKET", "Pelko"}},
             K::Bucket},
        Case{"BucketBeforeEndpoint",
             {{"PELKO_RELEASES_ENDPOINT", "ftp://x"}, {"PELKO_RELEASES_BUCKET", "ab"}},
             K::Bucket},
        Case{"EndpointNotCanonical",
             {{"PELKO_RELEASES_ENDPOINT", "https://S3.example.com"}},
             K::Origin,
             "PELKO_RELEASES_ENDPOINT"},
        Case{
            "EmptyReleaseKeyFile",
            {{"PELKO_RELEASES_ENDPOINT", "https://s3.example.com"}, {"PELKO_UPDATER_KEY_FILE", ""}},
            K::Empty,
            "PELKO_UPDATER_KEY_FILE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Config, LinkModeFixesThePermittedNetworks) {
    auto c = read({{"PELKO_LISTEN", "[::ffff:127.0.0.1]:8443"},
                   {"PELKO_LINK_SOCKET", "/run/link.sock"},
                   {"PELKO_PERMITTED_NETWORKS", ""}});
    ASSERT_TRUE(c.has_value()) << to_string(c.error());
    std::vector<std::string> got;
    for (const auto& n : c->permitted_networks) {
        got.push_back(to_string(n));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.0/8", "::1/128", "fd50:454c:4b4f::/48"}));
}

TEST(Config, ReadsWhatStartedTheHub) {
    const std::pair<Env, std::optional<StartedBy>> cases[] = {
        {{}, std::nullopt},
        {{{"PELKO_STARTED_BY", ""}}, std::nullopt},
        {{{"PELKO_STARTED_BY", "local-hub"}}, StartedBy::LocalHub},
        {{{"PELKO_STARTED_BY", "make-run"}}, StartedBy::MakeRun},
    };
    for (const auto& [env, started_by] : cases) {
        auto c = read(env);
        ASSERT_TRUE(c.has_value()) << to_string(c.error());
        EXPECT_EQ(c->started_by, started_by);
    }
    EXPECT_EQ(to_string(read({{"PELKO_STARTED_BY", "cron"}}).error()),
              "PELKO_STARTED_BY must be local-hub or make-run, not cron");
}

// The command shown for another relay: one line, taken as it is.
TEST(Config, ReadsTheCommandForAnotherRelay) {
    const std::pair<Env, std::optional<std::string>> cases[] = {
        {{}, std::nullopt},
        {{{"PELKO_RELAY_COMMAND", ""}}, std::nullopt},
        {{{"PELKO_RELAY_COMMAND",
           "PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run PORT=9443"}},
         "PELKO_RUN_LINK=1 PELKO_LINK_RELAY=HOST:PORT make run PORT=9443"},
        {{{"PELKO_RELAY_COMMAND", std::string(1024, 'x')}}, std::string(1024, 'x')},
    };
    for (const auto& [env, command] : cases) {
        auto c = read(env);
        ASSERT_TRUE(c.has_value()) << to_string(c.error());
        EXPECT_EQ(c->relay_command, command);
    }
    for (const std::string& bad : {std::string(1025, 'x'), std::string("make run\nrm -rf ~"),
                                   std::string("a\tb"), std::string("a\x7f")}) {
        auto c = read({{"PELKO_RELAY_COMMAND", bad}});
        ASSERT_FALSE(c.has_value()) << bad;
        EXPECT_EQ(to_string(c.error()),
                  "PELKO_RELAY_COMMAND must be one line of at most 1024 bytes without control "
                  "characters");
    }
}

TEST(Config, NetworkListsKeepOrderDuplicatesAndHostBits) {
    auto n = networks("PELKO_PROBE_DENY", "10.0.0.1/8, fd00::1/64,10.0.0.1/8");
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(n->size(), 3u);
    EXPECT_EQ(to_string((*n)[0]), "10.0.0.1/8");
    EXPECT_EQ(to_string((*n)[1]), "fd00::1/64");
    EXPECT_EQ((*n)[0], (*n)[2]);
}

TEST(Config, KeepsValuesAsWritten) {
    auto c = read({{"PELKO_GATEWAY", "GW.example:+04822"},
                   {"PELKO_UPDATER_PUBLIC_KEY", " key "},
                   {"PELKO_RELEASES_ENDPOINT", "https://s3.example.com:8443"},
                   {"PELKO_WEB_ROOT", "/srv//web/"}});
    ASSERT_TRUE(c.has_value()) << to_string(c.error());
    EXPECT_EQ(c->gateway, "GW.example:+04822");
    EXPECT_EQ(c->web_root, std::filesystem::path("/srv//web/"));
    ASSERT_TRUE(c->releases);
    EXPECT_EQ(c->releases->endpoint, "https://s3.example.com:8443");
    EXPECT_EQ(c->releases->bucket, "pelko-releases");
    EXPECT_EQ(c->releases->public_base, default_releases_public_base);
    EXPECT_EQ(c->releases->updater_public_key, " key ");
}

TEST(Config, UpdaterKeyOfSpacesIsNone) {
    auto c = read({{"PELKO_RELEASES_ENDPOINT", "https://s3.example.com"},
                   {"PELKO_UPDATER_PUBLIC_KEY", "  \t "}});
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->releases);
    EXPECT_FALSE(c->releases->updater_public_key);
}

struct OriginCase {
    const char* value;
    std::string_view reason;  // empty: accepted
    // What the hub shows for the refusal in place of "invalid
    // configuration"; none for most.
    std::optional<std::string> shown = std::nullopt;
};

TEST(Config, AcceptsOnlyCanonicalOrigins) {
    const std::string long_host = std::string(250, 'a') + ".com";
    const OriginCase cases[] = {
        {"https://hub.example.com", ""},
        {"https://hub.example.com:8443", ""},
        {"https://192.0.2.10", ""},
        {"https://[2001:db8::5]:8443", ""},
        {"http://localhost:8080", ""},
        {"http://127.0.0.1:8443", ""},
        {"http://[::1]:8443", ""},
        {"ftp://hub.example.com", "the scheme must be https"},
        {"HTTPS://hub.example.com", "the scheme must be https"},
        {"https://hub.example.com/",
         "it must have no userinfo, path, query, fragment or trailing slash",
         "PELKO_PUBLIC_ORIGIN must be an origin without a trailing slash: "
         "https://hub.example.com"},
        {"https://[2001:db8::5]:8443/",
         "it must have no userinfo, path, query, fragment or trailing slash",
         "PELKO_PUBLIC_ORIGIN must be an origin without a trailing slash: "
         "https://[2001:db8::5]:8443"},
        // Only an origin that passes but for its slash is shown.
        {"https://hub.example.com//",
         "it must have no userinfo, path, query, fragment or trailing slash"},
        {"https://hub.example.com/a/",
         "it must have no userinfo, path, query, fragment or trailing slash"},
        {"https://user:pw@hub.example.com/",
         "it must have no userinfo, path, query, fragment or trailing slash"},
        {"https://Hub.example.com/",
         "it must have no userinfo, path, query, fragment or trailing slash"},
        {"https://hub.example.com:\x1b[2J/",
         "it must have no userinfo, path, query, fragment or trailing slash"},
        {"https://user:pw@hub.example.com",
         "it must have no userinfo, path, query, fragment or trailing slash"},
        {"https://hub example.com",
         "it must have no userinfo, path, query, fragment or trailing slash"},
        {"https://[2001:db8::5", "the IPv6 host is not closed"},
        {"https://[2001:db8::5]x", "junk after the IPv6 host"},
        {"https://[::ffff:1.2.3.4]", "an IPv4-mapped or IPv4-compatible IPv6 host is not accepted"},
        {"https://[::ffff:102:304]", "an IPv4-mapped or IPv4-compatible IPv6 host is not accepted"},
        {"https://[zz::1]", "the IPv6 host is invalid"},
        {"https://[0:0::5]", "the IPv6 host must be in its shortest lowercase form"},
        {"https://[2001:DB8::5]", "the IPv6 host must be in its shortest lowercase form"},
        {"https://Hub.example.com", "the host must be lowercase letters, digits, hyphens and dots"},
        {"https://hub.example.com.",
         "the host must be lowercase letters, digits, hyphens and dots"},
        {"https://hub_1.example.com",
         "the host must be lowercase letters, digits, hyphens and dots"},
        {"https://", "the host must be lowercase letters, digits, hyphens and dots"},
        {"https://a:b:8443", "the host must be lowercase letters, digits, hyphens and dots"},
        {"https://1.2.3.256", "a numeric host must be a dotted-quad IPv4 address"},
        {"https://hub.0x10", "a numeric host must be a dotted-quad IPv4 address"},
        {"http://hub.example.com", "http is allowed only for a loopback host",
         "PELKO_PUBLIC_ORIGIN must be an https:// origin for hub.example.com; plain HTTP is "
         "only for loopback"},
        {"http://10.0.0.1:8080", "http is allowed only for a loopback host",
         "PELKO_PUBLIC_ORIGIN must be an https:// origin for 10.0.0.1; plain HTTP is only for "
         "loopback"},
        {"http://[fd45::1]:8443", "http is allowed only for a loopback host",
         "PELKO_PUBLIC_ORIGIN must be an https:// origin for [fd45::1]; plain HTTP is only for "
         "loopback"},
        {"http://[::2]", "http is allowed only for a loopback host",
         "PELKO_PUBLIC_ORIGIN must be an https:// origin for [::2]; plain HTTP is only for "
         "loopback"},
        // The port is not checked before the scheme's refusal: it is not shown.
        {"http://hub.example.com:\x1b[2J", "http is allowed only for a loopback host",
         "PELKO_PUBLIC_ORIGIN must be an https:// origin for hub.example.com; plain HTTP is "
         "only for loopback"},
        {"http://admin:s3cret@10.0.0.1",
         "it must have no userinfo, path, query, fragment or trailing slash"},
        {"http://[FD45::1]:8443", "the IPv6 host must be in its shortest lowercase form"},
        {"http://Hub.example.com", "the host must be lowercase letters, digits, hyphens and dots"},
        {"https://hub.example.com:443", "the port is the scheme default and must be left out"},
        {"http://localhost:80", "the port is the scheme default and must be left out"},
        {"https://hub.example.com:08443",
         "the port must be a number from 1 to 65535 without leading zeros"},
        {"https://hub.example.com:",
         "the port must be a number from 1 to 65535 without leading zeros"},
        {"https://hub.example.com:65536",
         "the port must be a number from 1 to 65535 without leading zeros"},
    };
    for (const auto& c : cases) {
        auto got = origin::canonical("PELKO_PUBLIC_ORIGIN", c.value);
        if (c.reason.empty()) {
            ASSERT_TRUE(got.has_value()) << c.value << ": " << to_string(got.error());
            EXPECT_EQ(*got, c.value);
        } else {
            ASSERT_FALSE(got.has_value()) << c.value;
            EXPECT_EQ(got.error().kind, K::Origin);
            EXPECT_EQ(got.error().reason, c.reason) << c.value;
            EXPECT_EQ(shown(got.error()), c.shown) << c.value;
        }
    }
    auto too_long = origin::canonical("PELKO_PUBLIC_ORIGIN", "https://" + long_host);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().reason, "the host is longer than 253 bytes");
}

TEST(Config, OriginErrorHidesUserinfo) {
    auto got = origin::canonical("PELKO_PUBLIC_ORIGIN", "https://admin:s3cret@hub.example.com");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().value, "***@hub.example.com");
    EXPECT_EQ(to_string(got.error()).find("s3cret"), std::string::npos);
}

TEST(Config, CollectingRefusesOnlyPelkoVariablesThatAreNotUtf8) {
    auto skipped = collect_env({{"HOME", "/root\xff"}, {"PELKO_LOG", "debug"}});
    ASSERT_TRUE(skipped.has_value());
    EXPECT_FALSE(skipped->contains("HOME"));
    EXPECT_EQ(skipped->at("PELKO_LOG"), "debug");

    auto bad_value = collect_env({{"PELKO_LOG", "de\xffug"}});
    ASSERT_FALSE(bad_value.has_value());
    EXPECT_EQ(bad_value.error().kind, K::NotUtf8);
    EXPECT_EQ(bad_value.error().value, "PELKO_LOG");

    auto bad_name = collect_env({{"PELKO_\xc3X", "1"}});
    ASSERT_FALSE(bad_name.has_value());
    EXPECT_EQ(bad_name.error().value, "PELKO_\uFFFDX");

    auto later_wins = collect_env({{"PELKO_LOG", "a"}, {"PELKO_LOG", "b"}});
    ASSERT_TRUE(later_wins.has_value());
    EXPECT_EQ(later_wins->at("PELKO_LOG"), "b");
}

TEST(Config, MisspeltAndLowerCaseNamesAreIgnored) {
    auto c = read({{"PELKO_LISTN", "bad"}, {"pelko_listen", "bad"}});
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->listen.port(), 8443);
}

}  // namespace
}  // namespace hub::config
