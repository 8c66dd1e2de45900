/*
 * Tests the rules a check definition passes before it is stored. The prepare overloads merge newly
 * entered settings with the stored ones: an empty secret means that the stored value is kept,
 * which is allowed only while the destination and the sign-in stay the same. Helpers build one
 * stored HTTP check and the same check entered again, and each row changes a single thing in the
 * second. The remaining tests cover names and the origin of an address.
 */
#include "fleet/checks/rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub::fleet::checks::rules {
namespace {

using config::secrets::HttpInput;
using config::snmp::SnmpInput;
using config::snmp::SnmpVersion;
using credentials::secret::Secret;
namespace kinds = config::secrets::credentials_kind;

// Shared by all the rows in which an empty secret may no longer be filled from the stored one.
constexpr std::string_view changed =
    "Enter every secret again: the address, the authentication or the secret headers changed.";

Secret secret(std::string_view s) {
    return Secret(s);
}

// The stored check: https://status.example/ with two Authorization headers
// (values A1, A2), a plain X-Trace and a Cookie (C), basic sign-in as ann.
StoredHttp stored_http() {
    StoredHttp s;
    s.config.url = "https://status.example/health";
    // A header without a value is a secret one. Its value is found in secrets.headers, which
    // follows the order of these entries: the first Authorization takes A1, the Cookie C and the
    // second Authorization A2. X-Trace has its value here and takes no place in that list.
    s.config.headers = {{"authorization", std::nullopt},
                        {"X-Trace", "t"},
                        {"Cookie", std::nullopt},
                        {"Authorization", std::nullopt}};
    s.config.auth = {config::http::AuthKind::Basic, "ann"};
    s.secrets.password = secret("pw");
    s.secrets.headers.push_back(secret("A1"));
    s.secrets.headers.push_back(secret("C"));
    s.secrets.headers.push_back(secret("A2"));
    return s;
}

// The same check as entered again with every secret left empty.
HttpInput entered_again() {
    HttpInput in;
    in.settings.url = "https://status.example/health";
    // The letter case differs from the stored names on purpose, so keeping a secret must match
    // names without regard to case. Only X-Trace is given a value, because it is not a secret.
    for (const auto* name : {"Authorization", "X-Trace", "cookie", "AUTHORIZATION"}) {
        in.headers.push_back({name, secret(std::string_view(name) == "X-Trace" ? "t" : "")});
    }
    in.credentials = kinds::Basic{"ann", secret("")};
    return in;
}

std::string text(const Secret& s) {
    return std::string(s.text());
}

TEST(PrepareHttpTest, KeepsStoredSecretsOnlyForTheSameDestination) {
    const struct {
        std::string_view what;
        std::function<void(HttpInput&)> change;
        std::optional<FieldError> error;
    } cases[] = {
        {"nothing changed", [](HttpInput&) {}, std::nullopt},
        {"another path and query",
         [](HttpInput& in) { in.settings.url = "https://STATUS.example:443/x?y=1"; }, std::nullopt},
        {"another host", [](HttpInput& in) { in.settings.url = "https://other.example/health"; },
         FieldError{"config", std::string(changed)}},
        {"another scheme", [](HttpInput& in) { in.settings.url = "http://status.example/health"; },
         FieldError{"config", std::string(changed)}},
        {"another port",
         [](HttpInput& in) { in.settings.url = "https://status.example:8443/health"; },
         FieldError{"config", std::string(changed)}},
        {"no origin", [](HttpInput& in) { in.settings.url = "status.example/health"; },
         FieldError{"config", std::string(changed)}},
        {"another user",
         [](HttpInput& in) {
             in.credentials = kinds::Basic{"bob", secret("")};
         },
         FieldError{"config", std::string(changed)}},
        {"TLS checking turned off", [](HttpInput& in) { in.settings.verifyTls = false; },
         FieldError{"config", std::string(changed)}},
        {"a new secret header with a value",
         [](HttpInput& in) {
             // The new header brings its own value, but the others are still empty and the list of
             // secret headers no longer matches the stored one.
             in.headers.push_back({"Proxy-Authorization", secret("p")});
         },
         FieldError{"config", std::string(changed)}},
        {"one Authorization fewer", [](HttpInput& in) { in.headers.pop_back(); },
         FieldError{"config", std::string(changed)}},
        {"an invalid setting after keeping", [](HttpInput& in) { in.settings.timeoutMs = 50; },
         FieldError{"timeoutMs", "This value must be between 100 and 60000."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // prepare consumes its input, so each row starts from a new entry and a new stored check.
        HttpInput in = entered_again();
        c.change(in);
        auto prepared = prepare(std::move(in), stored_http());
        if (c.error) {
            ASSERT_FALSE(prepared);
            EXPECT_EQ(prepared.error().field, c.error->field);
            EXPECT_EQ(prepared.error().message, c.error->message);
            continue;
        }
        ASSERT_TRUE(prepared) << prepared.error().message;
        auto& secrets = std::get<HttpSecrets>(*prepared->secrets);
        // Three and not four, because the plain X-Trace is not among the secrets. The order
        // counts: with two headers of the same name, a swap of A1 and A2 would send each value in
        // the wrong place.
        ASSERT_EQ(secrets.headers.size(), 3u);
        EXPECT_EQ(text(secrets.headers[0]), "A1");
        EXPECT_EQ(text(secrets.headers[1]), "C");
        EXPECT_EQ(text(secrets.headers[2]), "A2");
        EXPECT_EQ(text(*secrets.password), "pw");
    }
}

TEST(PrepareHttpTest, TurningTlsCheckingOnKeeps) {
    StoredHttp stored = stored_http();
    // The opposite direction of the row that turns TLS checking off: a stricter setting does not
    // expose the kept secrets, so they stay.
    stored.config.verifyTls = false;
    EXPECT_TRUE(prepare(entered_again(), std::move(stored)));
}

TEST(PrepareHttpTest, EmptySecretsWithNothingStoredAskForTheirValue) {
    HttpInput header = entered_again();
    // Without credentials only the headers lack a value, so the error must name them and not the
    // sign-in.
    header.credentials = kinds::None{};
    auto h = prepare(std::move(header), StoredNothing{});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().field, "headers");
    EXPECT_EQ(h.error().message, "Enter the value of this header.");

    // This input has no headers, so the missing token is the first thing to ask for.
    HttpInput token;
    token.settings.url = "https://status.example/";
    token.credentials = kinds::Bearer{secret("")};
    auto t = prepare(std::move(token), StoredNothing{});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().field, "auth");
    EXPECT_EQ(t.error().message, "Enter the password or token.");
}

TEST(PrepareHttpTest, EveryGivenSecretReplacesTheStoredOnesAndNoSecretSealsNothing) {
    HttpInput in = entered_again();
    // The host changes, which the table above refuses for empty secrets. Here it is allowed,
    // because every secret is entered again and nothing stored has to be sent to the new host.
    in.settings.url = "https://elsewhere.example/";
    for (auto& h : in.headers) {
        // X-Trace already has its value, so only the secret headers are filled in.
        if (h.value.empty()) {
            h.value = secret("new");
        }
    }
    in.credentials = kinds::Basic{"carl", secret("pw2")};
    auto p = prepare(std::move(in), stored_http());
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(text(*std::get<HttpSecrets>(*p->secrets).password), "pw2");

    // Neither headers nor credentials are entered, so the stored secrets are dropped and the
    // result holds none to seal.
    HttpInput plain;
    plain.settings.url = "https://status.example/";
    auto none = prepare(std::move(plain), stored_http());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->secrets);
}

TEST(PrepareTest, PlainDefinitionsAreValidatedWithoutSecrets) {
    // A bare HTTP config has no place for secret values, so it is refused in favour of the input
    // type that carries headers and credentials. The bare push config below is refused likewise,
    // for lack of a token.
    auto http = prepare(CheckConfig{config::http::HttpConfig{}}, StoredNothing{});
    ASSERT_FALSE(http);
    EXPECT_EQ(http.error().message, "Give an HTTP check with its headers and authentication.");
    auto push = prepare(CheckConfig{config::Push{}}, StoredNothing{});
    ASSERT_FALSE(push);
    EXPECT_EQ(push.error().message, "A push check needs a token.");
    // The port is 22 and the timeout 50 ms, which is below the lower bound of 100.
    auto tcp = prepare(CheckConfig{config::Tcp{22, 50}}, StoredNothing{});
    ASSERT_FALSE(tcp);
    EXPECT_EQ(tcp.error().field, "timeoutMs");
    EXPECT_EQ(tcp.error().message, "This value must be between 100 and 60000.");
    // Unlike HTTP, a bare SNMP config is accepted and simply yields no secrets.
    config::snmp::SnmpConfig snmp;
    snmp.oid = "1.3.6.1";
    auto plain_snmp = prepare(CheckConfig{snmp}, StoredNothing{});
    ASSERT_TRUE(plain_snmp);
    EXPECT_FALSE(plain_snmp->secrets);
    auto token = prepare(model::PushDefinition{"tok"}, StoredNothing{});
    ASSERT_TRUE(token);
    // The token comes out as it was entered, beside the config and not inside it.
    EXPECT_EQ(token->push_token, "tok");
    EXPECT_EQ(token->config.type(), config::CheckType::Push);
}

TEST(PrepareSnmpTest, KeepsStoredSecretsForTheSameVersionAndUser) {
    // Both passwords are left unset, so prepare has to take them from the stored check or ask for
    // them.
    const auto v3 = [](std::string user) {
        SnmpInput in;
        in.config.oid = "1.3.6.1";
        in.config.version = SnmpVersion::V3;
        in.config.username = std::move(user);
        return in;
    };
    const auto stored = [] {
        StoredSnmp s;
        s.config.oid = "1.3.6.1";
        s.config.version = SnmpVersion::V3;
        s.config.username = "ops";
        s.secrets.authPassword = secret("auth-pass");
        s.secrets.privacyPassword = secret("priv-pass");
        return s;
    };
    auto same = prepare(v3("ops"), stored());
    ASSERT_TRUE(same) << same.error().message;
    auto& kept = std::get<SnmpSecrets>(*same->secrets);
    EXPECT_EQ(text(*kept.authPassword), "auth-pass");
    EXPECT_EQ(text(*kept.privacyPassword), "priv-pass");

    // Only the user name differs, and that alone stops both passwords from being kept. The error
    // names the authentication password although the privacy password is missing as well.
    auto other = prepare(v3("dev"), stored());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().field, "authPassword");
    EXPECT_EQ(other.error().message,
              "Enter the authentication password: it is kept only for the same device host, "
              "version and user name.");

    // The version is left at its default, for which a community is expected instead of a user and
    // passwords. Nothing is stored, so there is none to keep.
    SnmpInput v2;
    v2.config.oid = "1.3.6.1";
    auto community = prepare(std::move(v2), StoredNothing{});
    ASSERT_FALSE(community);
    EXPECT_EQ(community.error().field, "community");
    EXPECT_EQ(
        community.error().message,
        "Enter the community: it is kept only for the same device host, version and user name.");

    SnmpInput short_password = v3("ops");
    // Seven characters, one below the minimum. The user matches the stored one, so a fallback to
    // the stored password would pass; the refusal shows that an entered value is used and judged.
    short_password.authPassword = secret("1234567");
    auto refused = prepare(std::move(short_password), stored());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().field, "authPassword");
    EXPECT_EQ(refused.error().message, "This value is shorter than 8 characters.");
}

TEST(NameTest, TrimsAndRefusesHiddenCharacters) {
    // The escaped bytes at the end are one UTF-8 character, so trimming covers more than the ASCII
    // space.
    EXPECT_EQ(name("  web \xe2\x80\x83"), "web");
    EXPECT_EQ(name("a b"), "a b");
    // A name made up of blanks alone is empty after trimming and gets the same message as no name
    // at all.
    for (const auto* empty : {"", "   ", "\xe3\x80\x80"}) {
        auto n = name(empty);
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().message, "Enter a name for the check.");
    }
    // The hidden character stands between two letters, where trimming cannot remove it. The z is
    // not a hexadecimal digit and so ends the escape before it.
    for (const auto* hidden : {"a\x01z", "a\xe2\x80\x8bz", "a\xe2\x80\xaez"}) {
        auto n = name(hidden);
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().field, "name");
        EXPECT_EQ(n.error().message,
                  "A name cannot contain control characters or text-direction marks.");
    }
}

TEST(OriginTest, WritesSchemeHostAndPort) {
    const struct {
        std::string_view address;
        std::optional<std::string> origin;
    } cases[] = {
        {"https://Status.Example/a?b", "https://status.example:443"},
        {"https://status.example:443/other", "https://status.example:443"},
        {"http://[2001:DB8::1]:8080/", "http://[2001:db8::1]:8080"},
        {"https://bücher.example/", "https://xn--bcher-kva.example:443"},
        {"foo://h:8/x", "foo://h:8"},
        {"foo://h/x", std::nullopt},
        {"status.example/health", std::nullopt},
        {"mailto:a@b.example", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(origin(c.address), c.origin) << c.address;
    }
}

}  // namespace
}  // namespace hub::fleet::checks::rules
