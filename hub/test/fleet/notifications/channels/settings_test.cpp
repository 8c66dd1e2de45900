/*
 * Checks how channel settings are turned into the JSON kept in a row and read back, and which
 * target and names their secrets are tied to. to_stored writes the document without saying which
 * kind it is, so from_stored has to be given the kind kept beside it. Reading is strict about keys
 * and types but does not apply the rules for user input. The last test covers target and
 * secret_names, which depend on the settings alone.
 */
#include "fleet/notifications/channels/settings.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace hub::fleet::notifications::channels {
namespace {

namespace bj = boost::json;

// Two values for each of four kinds, chosen to differ where the encoding could lose something:
// empty and filled lists, true and false flags, a missing user name, the highest port. The order
// matters, since the round trip test picks the second email entry by its index, 5.
std::vector<Settings> samples() {
    return {
        WebhookSettings{"https://hooks.example", WebhookMethod::Put, {"X-Token", "Cookie"}},
        WebhookSettings{"https://hooks.example:8443", WebhookMethod::Post, {}},
        NtfySettings{"https://ntfy.sh", 5, true},
        NtfySettings{"https://push.example", 0, false},
        EmailSettings{"mail.example",
                      465,
                      SmtpSecurity::Tls,
                      "ops",
                      "Ops <ops@example.com>",
                      {"a@example.com", "b@example.com"},
                      true},
        EmailSettings{
            "2001:db8::1", 65535, SmtpSecurity::Starttls, std::nullopt, "a@b.example", {}, false},
        AppriseSettings{"https://apprise.example", AppriseMode::ConfigKey, {"ops", "a.b"}},
        AppriseSettings{"https://apprise.example", AppriseMode::StatelessUrls, {}},
    };
}

TEST(ChannelSettingsTest, WhatIsWrittenReadsBackForEveryKind) {
    for (const Settings& s : samples()) {
        const pg::Json doc = to_stored(s);
        SCOPED_TRACE(bj::serialize(doc));
        // Through the text, as the jsonb column gives it back.
        auto back = from_stored(kind_of(s), bj::parse(bj::serialize(doc)));
        // The check has to be fatal, because the next line dereferences the result.
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s);
    }
    // Entry 5 is the email without a user name. A missing value is written as an explicit null and
    // not left out, though the reader accepts both forms.
    const pg::Json email = to_stored(samples()[5]);
    ASSERT_TRUE(email.as_object().contains("username"));
    EXPECT_TRUE(email.as_object().at("username").is_null());
}

// Each table row is one document with the kind it is read as. Missing, extra and misspelt keys,
// wrong types and unknown enum words all make a document unreadable, while numbers are bounded
// only by the width of their field.
TEST(ChannelSettingsTest, ReadsOnlyExactDocumentsOfTheRowsKind) {
    // These fragments have no braces and each leaves out one key: method, priority, port or mode.
    // A case adds that key, so what it adds is the sole cause of the outcome.
    const std::string webhook = R"("origin":"https://h.example","headerNames":[])";
    const std::string ntfy = R"("server":"https://ntfy.sh","tokenStored":false)";
    const std::string email =
        R"("host":"m.example","security":"starttls","from":"a@b.c","to":[],"passwordStored":false)";
    const std::string apprise = R"("server":"https://a.example","tags":[])";
    // Priority 200 is readable and 256 is not, port 0 is readable and 65536 is not: the reader
    // asks only whether the number fits 8 or 16 unsigned bits. The range 1 to 5 is a matter for
    // draft validation. An enum is read from its exact word or from an object with that word as
    // the single key and null as its value, so {"put":null} passes and {"put":1} does not.
    const struct {
        ChannelKind kind;
        std::string document;
        bool readable;
    } cases[] = {
        {ChannelKind::Webhook, "{" + webhook + R"(,"method":"post"})", true},
        {ChannelKind::Webhook, "{" + webhook + R"(,"method":{"put":null}})", true},
        {ChannelKind::Webhook, "{" + webhook + R"(,"method":"POST"})", false},
        {ChannelKind::Webhook, "{" + webhook + R"(,"method":{"put":1}})", false},
        {ChannelKind::Webhook, "{" + webhook + R"(,"method":"post","url":"x"})", false},
        {ChannelKind::Webhook, R"({"origin":"","method":"put","headerNames":[1]})", false},
        {ChannelKind::Webhook, R"({"origin":null,"method":"put","headerNames":[]})", false},
        {ChannelKind::Ntfy, "{" + ntfy + R"(,"priority":0})", true},
        {ChannelKind::Ntfy, "{" + ntfy + R"(,"priority":200})", true},
        {ChannelKind::Ntfy, "{" + ntfy + R"(,"priority":256})", false},
        {ChannelKind::Ntfy, "{" + ntfy + R"(,"priority":-1})", false},
        {ChannelKind::Ntfy, "{" + ntfy + R"(,"priority":3.5})", false},
        {ChannelKind::Ntfy, "{" + ntfy + R"(,"priority":"3"})", false},
        {ChannelKind::Ntfy, "{" + ntfy + R"(,"priority":3,"topic":"t"})", false},
        {ChannelKind::Ntfy, R"({"server":"https://ntfy.sh","priority":3})", false},
        {ChannelKind::Email, "{" + email + R"(,"port":587})", true},
        {ChannelKind::Email, "{" + email + R"(,"port":0,"username":null})", true},
        {ChannelKind::Email, "{" + email + R"(,"port":25,"username":""})", true},
        {ChannelKind::Email, "{" + email + R"(,"port":70000})", false},
        {ChannelKind::Email, "{" + email + R"(,"port":65536})", false},
        {ChannelKind::Email, "{" + email + R"(,"port":25.5})", false},
        {ChannelKind::Email, "{" + email + R"(,"port":"25"})", false},
        {ChannelKind::Email, "{" + email + R"(,"port":25,"username":7})", false},
        {ChannelKind::Email, "{" + email + R"(,"port":25,"password":"p"})", false},
        {ChannelKind::Email, "{" + email + R"(,"port":25,"PasswordStored":true})", false},
        {ChannelKind::Email,
         R"({"host":"m","port":25,"security":"TLS","from":"a","to":[],"passwordStored":true})",
         false},
        {ChannelKind::Email,
         R"({"host":"m","port":25,"security":{"starttls":null},"from":"a","to":[],"passwordStored":true})",
         true},
        {ChannelKind::Apprise, "{" + apprise + R"(,"mode":"config_key"})", true},
        {ChannelKind::Apprise, "{" + apprise + R"(,"mode":"CONFIG_KEY"})", false},
        {ChannelKind::Apprise, "{" + apprise + R"(,"mode":"config"})", false},
        {ChannelKind::Apprise, "{" + apprise + R"(,"mode":{"config_key":null,"x":null}})", false},
        {ChannelKind::Apprise, "{" + apprise + R"(,"mode":"config_key","urls":[]})", false},
        {ChannelKind::Apprise, "{" + apprise + R"(,"mode":"config_key","key":"k"})", false},
        // The row's kind picks the record: ntfy settings are no Apprise settings.
        {ChannelKind::Apprise, "{" + ntfy + R"(,"priority":3})", false},
        {ChannelKind::Webhook, "{}", false},
        {ChannelKind::Ntfy, "{}", false},
        {ChannelKind::Email, "{}", false},
        {ChannelKind::Apprise, "{}", false},
        {ChannelKind::Apprise, "[]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        // bj::parse throws on malformed JSON, so the documents are all well-formed and a refusal
        // comes from from_stored.
        auto read = from_stored(c.kind, bj::parse(c.document));
        EXPECT_EQ(read.has_value(), c.readable);
        if (!read) {
            // The refusals share one error kind, so a caller cannot tell a missing key from a
            // wrong type.
            EXPECT_EQ(read.error().kind, Error::Kind::Unreadable);
        } else {
            EXPECT_EQ(kind_of(*read), c.kind);
        }
    }
}

// Secrets are looked up by lower-case header name and belong to one target, the server they may be
// sent to.
TEST(ChannelSettingsTest, BindsSecretsToTheTargetAndLowerCaseHeaderNames) {
    const Settings webhook =
        WebhookSettings{"https://h.example", WebhookMethod::Post, {"X-Token", "COOKIE_1"}};
    // The names keep the order of the headers, and only letters change: the underscore and the
    // digit in COOKIE_1 stay.
    EXPECT_EQ(secret_names(webhook), (std::vector<std::string>{"x-token", "cookie_1"}));
    EXPECT_EQ(target(webhook), "https://h.example");
    const Settings email =
        EmailSettings{"Mail.example", 587, SmtpSecurity::Starttls, {}, "a", {}, false};
    // The target joins host and port and keeps the host's case, so Mail.example and mail.example
    // count as different targets.
    EXPECT_EQ(target(email), "Mail.example:587");
    EXPECT_TRUE(secret_names(email).empty());
}

}  // namespace
}  // namespace hub::fleet::notifications::channels
