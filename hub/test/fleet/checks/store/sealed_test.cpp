/*
 * Tests the sealing of check secrets for HTTP, SNMP and push. A value opens only with the vault
 * key, check id and kind of secret it was sealed with, and HTTP and SNMP values also need the
 * destination they were entered for. The tests seal a value once and try to open it with something
 * changed, starting for HTTP from the matching pair http and secrets. A value that cannot be used
 * at all and one whose destination has changed give different errors.
 */
#include "fleet/checks/store/sealed.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace hub::fleet::checks::store::sealed {
namespace {

using config::http::AuthKind;
using config::http::HttpHeader;
using config::snmp::SnmpVersion;

// A value sealed with one fill opens only in a vault made from the same fill.
std::shared_ptr<const Vault> vault(std::uint8_t fill) {
    std::array<std::uint8_t, 32> key{};
    key.fill(fill);
    return Vault::from_key(key);
}

// A header with nullopt as its value is a secret one, and its value stands in secrets() by
// position: Authorization takes "Bearer a", Cookie takes "c=1". X-Trace carries its value openly
// and takes no place there.
HttpConfig http() {
    HttpConfig c;
    c.url = "https://192.0.2.10:8443/health?x=1";
    c.headers = {HttpHeader{"X-Trace", "b"}, HttpHeader{"Authorization", std::nullopt},
                 HttpHeader{"Cookie", std::nullopt}};
    c.auth = {AuthKind::Basic, "ops"};
    return c;
}

// The headers must stay in the order of the secret headers in http(), since nothing else links a
// value to its name.
HttpSecrets secrets() {
    HttpSecrets s;
    s.password = Secret(std::string_view("pw"));
    s.headers.emplace_back(std::string_view("Bearer a"));
    s.headers.emplace_back(std::string_view("c=1"));
    return s;
}

// Path, query and the letter case of a header name may change. Scheme, host, port, user name, kind
// of authentication and the number and order of the secret headers may not. Leaving out 8443
// changes the port, because https then means 443. Swapping the two secret headers would send each
// value under the other name.
TEST(SealedSecrets, HttpSecretsOpenWhileTheirDestinationStands) {
    auto v = vault(1);
    const CheckId id = CheckId::make();
    auto stored = seal_http(*v, id, http(), secrets());
    ASSERT_TRUE(stored.has_value());
    struct Case {
        const char* what;
        std::function<void(HttpConfig&)> change;
        bool opens;
    } cases[] = {
        {"unchanged", [](HttpConfig&) {}, true},
        {"another path and query", [](HttpConfig& c) { c.url = "https://192.0.2.10:8443/x"; },
         true},
        {"another host", [](HttpConfig& c) { c.url = "https://192.0.2.11:8443/health"; }, false},
        {"another scheme", [](HttpConfig& c) { c.url = "http://192.0.2.10:8443/health"; }, false},
        {"another port", [](HttpConfig& c) { c.url = "https://192.0.2.10/health"; }, false},
        {"a header name in other case", [](HttpConfig& c) { c.headers[2].name = "COOKIE"; }, true},
        {"secret headers reordered", [](HttpConfig& c) { std::swap(c.headers[1], c.headers[2]); },
         false},
        {"a secret header fewer", [](HttpConfig& c) { c.headers.pop_back(); }, false},
        {"another user name", [](HttpConfig& c) { c.auth.username = "root"; }, false},
        {"bearer instead of basic",
         [](HttpConfig& c) {
             c.auth = {AuthKind::Bearer, ""};
         },
         false},
        {"certificate checks switched off", [](HttpConfig& c) { c.verifyTls = false; }, false},
    };
    for (const Case& c : cases) {
        // Each case starts from a new config, so the changes do not add up.
        HttpConfig now = http();
        c.change(now);
        auto opened = open_http(*v, id, now, *stored);
        EXPECT_EQ(opened.has_value(), c.opens) << c.what;
        if (opened) {
            EXPECT_EQ(opened->password->text(), "pw") << c.what;
            EXPECT_EQ(opened->headers.at(1).text(), "c=1") << c.what;
        } else {
            EXPECT_EQ(describe(opened.error()),
                      "the stored secrets do not match the check's address")
                << c.what;
        }
    }
    // Sealed without certificate checks, kept when they are switched on.
    HttpConfig lax = http();
    // This is the reverse of the last case above: moving to stricter certificate checks keeps the
    // secrets, moving to looser ones does not.
    lax.verifyTls = false;
    auto relaxed = seal_http(*v, id, lax, secrets());
    ASSERT_TRUE(relaxed.has_value());
    EXPECT_TRUE(open_http(*v, id, http(), *relaxed).has_value());
    // The same URL with its default port written out has the same origin.
    HttpConfig plain = http();
    plain.url = "https://example.net/a";
    auto bare = seal_http(*v, id, plain, secrets());
    ASSERT_TRUE(bare.has_value());
    // Only the origin is compared: the letter case of the host, the written-out 443 and the change
    // from /a to /b make no difference.
    plain.url = "https://EXAMPLE.net:443/b";
    EXPECT_TRUE(open_http(*v, id, plain, *bare).has_value());
}

// A wrong key, a wrong check and bytes that were never sealed all end in the same message, so the
// text does not tell these cases apart.
TEST(SealedSecrets, OnlyTheSameKeyCheckAndKindOpenAValue) {
    auto v = vault(1);
    const CheckId id = CheckId::make();
    auto stored = seal_http(*v, id, http(), secrets());
    ASSERT_TRUE(stored.has_value());
    const Bytes garbage{1, 2, 3};
    struct Case {
        const char* what;
        // Kept as a function so that each attempt runs inside the loop, under its own label.
        std::function<std::expected<HttpSecrets, Error>()> open;
    } cases[] = {
        {"another key", [&] { return open_http(*vault(2), id, http(), *stored); }},
        {"another check", [&] { return open_http(*v, CheckId::make(), http(), *stored); }},
        {"not sealed bytes", [&] { return open_http(*v, id, http(), garbage); }},
    };
    for (const Case& c : cases) {
        auto opened = c.open();
        ASSERT_FALSE(opened.has_value()) << c.what;
        EXPECT_EQ(describe(opened.error()), "the check secrets cannot be used") << c.what;
    }
    SnmpConfig snmp;
    EXPECT_FALSE(open_snmp(*v, id, {snmp, "h"}, {*stored, std::nullopt}).has_value())
        << "an HTTP value is not an SNMP one";
    HttpConfig no_origin = http();
    // This URL gives no origin to tie the secrets to, so sealing itself is refused, with the
    // problem on the url field.
    no_origin.url = "gopher://192.0.2.10/";
    auto refused = seal_http(*v, id, no_origin, secrets());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().problems.at(0).field, "url");
}

// SNMP secrets are tied to the version, the user name and the host, the host without regard to
// letter case. A new host has a message of its own.
TEST(SealedSecrets, SnmpSecretsFollowTheirVersionUserAndHost) {
    auto v = vault(1);
    const CheckId id = CheckId::make();
    SnmpConfig v3;
    v3.version = SnmpVersion::V3;
    v3.username = "monitor";
    SnmpSecrets given;
    given.authPassword = Secret(std::string_view("authpass1"));
    given.privacyPassword = Secret(std::string_view("privpass1"));
    auto stored = seal_snmp(*v, id, {v3, "Switch.example"}, given);
    ASSERT_TRUE(stored.has_value());
    auto same = open_snmp(*v, id, {v3, "switch.EXAMPLE"}, {*stored, std::nullopt});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->privacyPassword->text(), "privpass1");
    auto moved = open_snmp(*v, id, {v3, "switch2.example"}, {*stored, std::nullopt});
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(describe(moved.error()),
              "the stored SNMP secrets were entered for another device host");
    SnmpConfig renamed = v3;
    renamed.username = "other";
    // The copy also loses its user name, so this case differs from v3 in two ways.
    SnmpConfig v2 = v3;
    v2.version = SnmpVersion::V2C;
    v2.username.reset();
    for (const SnmpConfig* c : {&renamed, &v2}) {
        // The host is the one used for sealing, so the refusal comes from the config alone.
        auto r = open_snmp(*v, id, {*c, "switch.example"}, {*stored, std::nullopt});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, Error::Kind::SecretsUnbound);
    }
}

TEST(SealedSecrets, PushTokensAreKeptAsTheirDigestAndSealedApart) {
    const std::string token(43, 'A');
    const std::string digest = push_digest(token);
    // A SHA-256 digest has 256 bits. At 6 bits a character, 42 characters hold 252 and a 43rd
    // holds the last 4.
    EXPECT_EQ(digest.size(), 43U);
    EXPECT_EQ(digest.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The digest has no random part. Otherwise a token could not be matched against the digest
    // that was kept.
    EXPECT_EQ(push_digest(token), digest);
    EXPECT_NE(push_digest(std::string(43, 'B')), digest);
    // SHA-256 of "abc", base64url without padding.
    EXPECT_EQ(push_digest("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
    auto v = vault(1);
    const CheckId id = CheckId::make();
    auto stored = seal_push(*v, id, token);
    ASSERT_TRUE(stored.has_value());
    auto opened = open_push(*v, id, *stored);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->text(), token);
    HttpConfig c = http();
    // Key and check id are the right ones here, so only the kind of secret stands in the way.
    EXPECT_FALSE(open_http(*v, id, c, *stored).has_value()) << "another kind of secret";
}

}  // namespace
}  // namespace hub::fleet::checks::store::sealed
