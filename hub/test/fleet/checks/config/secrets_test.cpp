/*
 * Checks how HTTP check input is divided into settings that can be stored openly and secrets that
 * are encoded apart, and how those secrets are read back. HttpInput::split takes the whole input
 * and returns a config and an HttpSecrets, or the Problem that stopped it. HttpSecrets::encode and
 * decode then carry the secret half through a JSON text. The two halves are linked by header
 * order, which the first test fixes.
 */
#include "fleet/checks/config/secrets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub::fleet::checks::config::secrets {
namespace {

using rules::Problem;
using rules::Reason;

// Supplies a valid URL so that a refusal comes from what the test passes in. With no credentials
// given, the split config has AuthKind::None.
HttpInput input_with(std::vector<std::pair<std::string, std::string>> headers,
                     HttpCredentials credentials = {}) {
    HttpInput in;
    in.settings.url = "https://status.example/";
    for (auto& [name, value] : headers) {
        in.headers.push_back({name, Secret(std::string_view(value))});
    }
    in.credentials = std::move(credentials);
    return in;
}

std::string text(const Secret& s) {
    return std::string(s.text());
}

std::string encoded(const HttpSecrets& s) {
    return text(s.encode());
}

// A secret header keeps its name and place in the config with an empty value, while its value
// joins the secrets list. That list skips plain headers, so its index counts secret headers only:
// "C" is entry 1 although Cookie is header 2. Reordering either side would pair values with the
// wrong names.
TEST(HttpSplitTest, SecretHeaderValuesLeaveTheSettingsInTheirOrder) {
    auto split =
        HttpInput::split(input_with({{"Authorization", "A"}, {"X-Trace", "B"}, {"Cookie", "C"}}));
    ASSERT_TRUE(split);
    const std::vector<http::HttpHeader> expected = {
        {"Authorization", std::nullopt}, {"X-Trace", "B"}, {"Cookie", std::nullopt}};
    EXPECT_EQ(split->config.headers, expected);
    // Stops before the indexing below if an entry is missing.
    ASSERT_EQ(split->secrets.headers.size(), 2u);
    EXPECT_EQ(text(split->secrets.headers[0]), "A");
    EXPECT_EQ(text(split->secrets.headers[1]), "C");
    EXPECT_EQ(split->config.auth.kind, http::AuthKind::None);
    EXPECT_EQ(encoded(split->secrets),
              R"({"password":null,"bearer_token":null,"headers":["A","C"]})");
}

TEST(HttpSplitTest, SignInsKeepOnlyTheirKindAndUserName) {
    // The password holds a quote and a backslash, which the encoder must escape for the text to
    // remain valid JSON.
    auto basic = HttpInput::split(
        input_with({}, credentials_kind::Basic{"ann", Secret(std::string_view("pw\"\\"))}));
    ASSERT_TRUE(basic);
    EXPECT_EQ(basic->config.auth, (http::HttpAuth{http::AuthKind::Basic, "ann"}));
    EXPECT_EQ(encoded(basic->secrets), R"({"password":"pw\"\\","bearer_token":null,"headers":[]})");

    auto bearer =
        HttpInput::split(input_with({}, credentials_kind::Bearer{Secret(std::string_view("t0k"))}));
    ASSERT_TRUE(bearer);
    // Bearer sign-in has no user name, so the config holds an empty one and the token appears only
    // in the secrets.
    EXPECT_EQ(bearer->config.auth, (http::HttpAuth{http::AuthKind::Bearer, ""}));
    EXPECT_EQ(encoded(bearer->secrets), R"({"password":null,"bearer_token":"t0k","headers":[]})");
}

// Secret and plain values meet the same checks and report the same field, "headers". An empty
// secret value is allowed. In the UTF-8 rows, byte C3 opens a two-byte sequence that "(" cannot
// complete.
TEST(HttpSplitTest, RefusesValuesBeforeTheSettingsAreValidated) {
    const struct {
        std::string_view what;
        std::string name, value;
        std::optional<Problem> problem;
    } cases[] = {
        {"line feed in a secret value", "Cookie", "a\nb",
         Problem{Reason::ControlCharacters, "headers"}},
        {"escape in a secret value", "Authorization", "a\x1b",
         Problem{Reason::ControlCharacters, "headers"}},
        {"line feed in a plain value", "X-A", "a\nb",
         Problem{Reason::ControlCharacters, "headers"}},
        {"secret value not UTF-8", "Cookie", "\xc3(", Problem{Reason::Invalid, "headers"}},
        {"plain value not UTF-8", "X-A", "\xc3(", Problem{Reason::Invalid, "headers"}},
        {"plain header naming the destination", "Host", "h",
         Problem{Reason::NamesDestination, "headers"}},
        {"empty secret value", "Cookie", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto split = HttpInput::split(input_with({{c.name, c.value}}));
        if (c.problem) {
            ASSERT_FALSE(split);
            EXPECT_EQ(split.error(), *c.problem);
        } else {
            EXPECT_TRUE(split);
        }
    }
    // FF never occurs in UTF-8; a bad password is reported under "auth" and not "headers".
    auto bad_password = HttpInput::split(
        input_with({}, credentials_kind::Basic{"ann", Secret(std::string_view("\xff"))}));
    ASSERT_FALSE(bad_password);
    EXPECT_EQ(bad_password.error(), (Problem{Reason::Invalid, "auth"}));
    // The headers are fine here, so the error shows that split also applies the range rule for
    // timeoutMs.
    auto timeout = input_with({{"Cookie", "c"}});
    timeout.settings.timeoutMs = 50;
    auto late = HttpInput::split(std::move(timeout));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), (Problem{Reason::between(100, 60000), "timeoutMs"}));
}

std::expected<HttpSecrets, Problem> decode(std::string_view text) {
    return HttpSecrets::decode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(HttpSecretsTest, EncodesNothingAsNullsAndAnEmptyList) {
    EXPECT_EQ(encoded(HttpSecrets{}), R"({"password":null,"bearer_token":null,"headers":[]})");
}

TEST(HttpSecretsTest, DecodesWhatItEncodes) {
    HttpSecrets s;
    s.password = Secret(std::string_view("p\x01\xe2\x82\xac"));
    // The string is a temporary that ends with this statement, so the test needs Secret to hold
    // its own copy. Each of the 300 quotes doubles when escaped, giving 600 bytes of encoded text.
    s.headers.emplace_back(std::string_view(std::string(300, '"')));
    // An empty value must come back as an entry; losing it would shift later values to the wrong
    // headers.
    s.headers.emplace_back(std::string_view(""));
    const Secret bytes = s.encode();
    auto back = HttpSecrets::decode(bytes.bytes());
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->password);
    EXPECT_EQ(text(*back->password), "p\x01\xe2\x82\xac");
    EXPECT_FALSE(back->bearer_token);
    ASSERT_EQ(back->headers.size(), 2u);
    EXPECT_EQ(text(back->headers[0]), std::string(300, '"'));
    EXPECT_EQ(text(back->headers[1]), "");
}

// The headers list is required, a repeated key is refused, and so is text after the closing brace.
// These failures share one Problem, so the caller learns nothing about which part was unreadable.
TEST(HttpSecretsTest, RefusesUnreadableTextsWhole) {
    for (const std::string_view t : {
             R"({"password":null,"bearer_token":null})",
             R"({"password":"a","password":"b","headers":[]})",
             R"({"headers":[1]})",
             R"({"headers":"x"})",
             R"({"password":5,"headers":[]})",
             R"({"headers":[]} x)",
             R"([])",
             R"()",
         }) {
        auto r = decode(t);
        ASSERT_FALSE(r) << t;
        EXPECT_EQ(r.error(), (Problem{Reason::Invalid, "secrets"}));
    }
    // Unlike CheckConfig, this reader passes over unknown keys such as version, and password may
    // be absent.
    auto extra = decode(R"({"headers":["h"],"version":2,"bearer_token":"t"})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(text(*extra->bearer_token), "t");
}

}  // namespace
}  // namespace hub::fleet::checks::config::secrets
