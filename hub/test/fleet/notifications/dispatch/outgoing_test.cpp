/*
 * Checks how channel settings, opened secrets and a notice become a request ready to send. The
 * webhook, ntfy and Apprise tests call outgoing and unpack the HTTP request it holds; the mail
 * test calls email directly. Unusable input comes back as a Failure, compared whole so that its
 * reason, status code and flag are all pinned. URL building has its own test through under, whose
 * escaping rules show again in the ntfy and Apprise addresses.
 */
#include "fleet/notifications/dispatch/outgoing.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace hub::fleet::notifications::dispatch::outgoing {
namespace {

using namespace channels;

Secret secret(std::string_view text) {
    return Secret(text);
}

// The body holds a CRLF so that the tests can see it come out as a single LF. The values'
// previous, message and at are left unset, so the webhook JSON shows them as null even though the
// notice's own time is set.
Notice notice() {
    Notice n;
    n.values.device = "nas";
    n.values.check = "web";
    n.values.status = "down";
    n.values.days = 14;
    n.rendered = {"nas: web is down", "web on nas\r\nis down"};
    n.kind = NotificationKind::Down;
    n.at = Instant(std::chrono::sys_days(std::chrono::year(2031) / 3 / 4));
    return n;
}

// The reference points into the given result, so callers keep that result in a variable for as
// long as they use the request.
const HttpRequest& http(const std::expected<Outgoing, Failure>& o) {
    EXPECT_TRUE(o.has_value());
    return std::get<HttpRequest>(*o);
}

// No status code and a false flag: the form expected of every refusal made before anything is
// sent.
Failure final(DeliveryReason r) {
    return Failure{r, std::nullopt, false};
}

TEST(Under, AppendsEachSegmentAsOnePathSegment) {
    const struct {
        const char* base;
        std::vector<std::string_view> segments;
        // Nullopt means the base is refused as BadAddress.
        std::optional<std::string> href;
    } cases[] = {
        {"https://ntfy.example", {"alerts"}, "https://ntfy.example/alerts"},
        {"https://ntfy.example/", {"alerts"}, "https://ntfy.example/alerts"},
        {"https://ntfy.example/base/", {"a"}, "https://ntfy.example/base/a"},
        {"https://ntfy.example", {"a/b?c#d"}, "https://ntfy.example/a%2Fb%3Fc%23d"},
        {"https://ntfy.example", {"50%"}, "https://ntfy.example/50%25"},
        {"https://ntfy.example", {".."}, "https://ntfy.example/%2E%2E"},
        {"https://ntfy.example", {"ünï"}, "https://ntfy.example/%C3%BCn%C3%AF"},
        {"https://apprise.example/x?q=1",
         {"notify", "key"},
         "https://apprise.example/x/notify/key?q=1"},
        {"mailto:ops@example.com", {"a"}, std::nullopt},
        {"not a url", {"a"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto u = under(c.base, c.segments);
        if (c.href) {
            ASSERT_TRUE(u) << c.base;
            EXPECT_EQ(u->href(), *c.href) << c.base;
        } else {
            ASSERT_FALSE(u) << c.base;
            EXPECT_EQ(u.error(), final(DeliveryReason::BadAddress)) << c.base;
        }
    }
}

TEST(Outgoing, BuildsTheWebhookRequest) {
    WebhookSettings settings{
        "https://hooks.example", WebhookMethod::Put, {"X-One", "content-type", "X-Three"}};
    WebhookSecrets secrets;
    // The request goes to this full URL from the secrets; the settings hold only the host part of
    // it.
    secrets.url = secret("https://hooks.example/in/abc?k=1");
    secrets.headers.push_back(secret("one"));
    // Values pair with names by position, so this one belongs to "content-type" and "X-Three" is
    // left without a value.
    secrets.headers.push_back(secret("text/x-replaced"));
    auto o = outgoing(settings, Secrets(std::move(secrets)), notice());
    const auto& r = http(o);
    EXPECT_EQ(r.method, WebhookMethod::Put);
    EXPECT_EQ(r.url.href(), "https://hooks.example/in/abc?k=1");
    // Three names and two values: two headers; the second replaces the
    // JSON content type rather than adding a second one.
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].name, "content-type");
    EXPECT_EQ(r.headers[0].value, "text/x-replaced");
    EXPECT_EQ(r.headers[1].name, "X-One");
    EXPECT_EQ(r.headers[1].value, "one");
    // Comparing the whole text fixes the key order as well as the values.
    EXPECT_EQ(r.body,
              R"({"at":null,"body":"web on nas\nis down","check":"web","days":14,"device":"nas",)"
              R"("kind":"down","message":null,"previous":null,"status":"down",)"
              R"("title":"nas: web is down"})");
}

TEST(Outgoing, BuildsTheNtfyRequest) {
    for (const bool token : {true, false}) {
        // A priority of 9 is above the range and comes out as 5. The token flag and the token
        // secret change together here, as the settings and secrets have to agree.
        NtfySettings settings{"https://ntfy.example/", 9, token};
        NtfySecrets secrets;
        secrets.topic = secret("ops/alerts?x");
        if (token) {
            secrets.token = secret("tk_123");
        }
        auto o = outgoing(settings, Secrets(std::move(secrets)), notice());
        const auto& r = http(o);
        EXPECT_EQ(r.method, WebhookMethod::Post);
        // The slash and question mark in the topic are escaped, or they would change the path and
        // start a query.
        EXPECT_EQ(r.url.href(), "https://ntfy.example/ops%2Falerts%3Fx");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("title"), "nas: web is down");
        EXPECT_EQ(r.header("priority"), "5");
        if (token) {
            EXPECT_EQ(r.header("Authorization"), "Bearer tk_123");
        } else {
            EXPECT_FALSE(r.header("Authorization"));
        }
        EXPECT_EQ(r.body, "web on nas\nis down");
    }
}

TEST(Outgoing, BuildsTheAppriseRequest) {
    {
        AppriseSettings settings{"https://apprise.example", AppriseMode::StatelessUrls, {"ops"}};
        AppriseSecrets secrets;
        std::vector<Secret> urls;
        urls.push_back(secret("discord://1/2"));
        urls.push_back(secret("slack://a/b"));
        // The secret value holds either a list of URLs or a single key, and the mode in the
        // settings decides which of the two is accepted.
        secrets.value = std::move(urls);
        auto o = outgoing(settings, Secrets(std::move(secrets)), notice());
        const auto& r = http(o);
        EXPECT_EQ(r.url.href(), "https://apprise.example/notify");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        auto doc = boost::json::parse(r.body).as_object();
        // In stateless mode the target URLs travel in the body, joined by commas, and the path is
        // just /notify.
        EXPECT_EQ(doc.at("urls").as_string(), "discord://1/2,slack://a/b");
        EXPECT_EQ(doc.at("type").as_string(), "failure");
        // Searching backwards from position 0 can only match at the start, so this checks that
        // "body" is the first key.
        EXPECT_EQ(r.body.rfind(R"({"body":)", 0), 0u);
    }
    {
        AppriseSettings settings{"https://apprise.example/", AppriseMode::ConfigKey, {}};
        AppriseSecrets secrets;
        // In keyed mode the key becomes the last path segment, with its space escaped as %20.
        secrets.value = secret("my key");
        auto o = outgoing(settings, Secrets(std::move(secrets)), notice());
        EXPECT_EQ(http(o).url.href(), "https://apprise.example/notify/my%20key");
    }
}

TEST(Outgoing, RefusesSecretsThatDoNotFit) {
    WebhookSettings webhook{"https://hooks.example", WebhookMethod::Post, {}};
    AppriseSettings stateless{"https://apprise.example", AppriseMode::StatelessUrls, {}};
    AppriseSettings keyed{"https://apprise.example", AppriseMode::ConfigKey, {}};
    EmailSettings mail{"smtp.example",     587, SmtpSecurity::Starttls, "ops", "ops@example.com",
                       {"me@example.com"}, true};
    EmailSettings no_password = mail;
    // The copy differs only in this flag, so its case below fails for the mismatch with the opened
    // password and nothing else.
    no_password.password_stored = false;

    const auto webhook_with = [](std::string_view url) {
        WebhookSecrets s;
        s.url = secret(url);
        return Secrets(std::move(s));
    };
    const auto apprise_urls = [](std::vector<std::string_view> texts) {
        std::vector<Secret> urls;
        for (auto t : texts) {
            urls.push_back(secret(t));
        }
        return Secrets(AppriseSecrets{std::move(urls)});
    };
    const auto password = [] { return Secrets(EmailSecrets{secret("pw")}); };
    const auto header_with = [](std::string_view value) {
        WebhookSecrets s;
        s.url = secret("https://hooks.example/x");
        s.headers.push_back(secret(value));
        return Secrets(std::move(s));
    };
    WebhookSettings one_header{"https://hooks.example", WebhookMethod::Post, {"X-Key"}};
    WebhookSettings bad_name{"https://hooks.example", WebhookMethod::Post, {"X Key"}};

    struct Case {
        const char* label;
        Settings settings;
        std::optional<Secrets> secrets;
        DeliveryReason reason;
    };
    // Filled with push_back because an initializer list would have to copy its elements. The loop
    // below takes each case by non-const reference, since it moves the secrets out.
    std::vector<Case> cases;
    cases.push_back(
        {"webhook without secrets", webhook, std::nullopt, DeliveryReason::SecretUnreadable});
    cases.push_back(
        {"webhook with e-mail secrets", webhook, password(), DeliveryReason::SecretUnreadable});
    // The byte 0xFF never occurs in UTF-8, so the secret counts as unreadable before its address
    // is looked at; readable text that is no URL gives BadAddress in the next case.
    cases.push_back({"URL not UTF-8", webhook, webhook_with("https://hooks.example/\xff"),
                     DeliveryReason::SecretUnreadable});
    cases.push_back(
        {"URL unparsable", webhook, webhook_with("hooks example"), DeliveryReason::BadAddress});
    // A value with a line break could start a second header, so it is refused rather than cut
    // short.
    cases.push_back({"header value with a line break", one_header, header_with("a\r\nX-Evil: 1"),
                     DeliveryReason::SetupFailed});
    cases.push_back(
        {"header name with a space", bad_name, header_with("v"), DeliveryReason::SetupFailed});
    // An empty list is treated like a missing secret instead of producing a request with no
    // targets.
    cases.push_back(
        {"stateless without URLs", stateless, apprise_urls({}), DeliveryReason::SecretUnreadable});
    cases.push_back({"stateless with a key", stateless, Secrets(AppriseSecrets{secret("k")}),
                     DeliveryReason::SecretUnreadable});
    cases.push_back({"keyed with URLs", keyed, apprise_urls({"discord://1/2"}),
                     DeliveryReason::SecretUnreadable});
    // The first URL is acceptable, so the second alone is enough to refuse the whole request.
    cases.push_back({"an Apprise URL no longer permitted", stateless,
                     apprise_urls({"discord://1/2", "json://10.0.0.1/x"}),
                     DeliveryReason::TargetNotPermitted});
    // The flag for a stored password and the opened password have to agree in both directions:
    // either one without the other is refused.
    cases.push_back(
        {"password stored and none opened", mail, std::nullopt, DeliveryReason::SecretUnreadable});
    cases.push_back({"password opened and none stored", no_password, password(),
                     DeliveryReason::SecretUnreadable});
    for (auto& c : cases) {
        auto o = outgoing(c.settings, std::move(c.secrets), notice());
        ASSERT_FALSE(o) << c.label;
        EXPECT_EQ(o.error(), final(c.reason)) << c.label;
    }
}

TEST(Email, BuildsTheMailRequest) {
    EmailSettings settings{"smtp.example",
                           465,
                           SmtpSecurity::Tls,
                           "ops",
                           "Hub <hub@example.com>",
                           {"a@example.com", "B <b@example.com>"},
                           true};
    // The display names stay out of the envelope: sender and recipients are reduced to bare
    // addresses below.
    auto r = email(settings, secret("pw"), notice().rendered, notice().at);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->host, "smtp.example");
    EXPECT_EQ(r->port, 465);
    EXPECT_EQ(r->security, SmtpSecurity::Tls);
    ASSERT_TRUE(r->credentials);
    EXPECT_EQ(r->credentials->username, "ops");
    EXPECT_EQ(r->credentials->password.text(), "pw");
    EXPECT_EQ(r->message.sender, "hub@example.com");
    EXPECT_EQ(r->message.recipients, (std::vector<std::string>{"a@example.com", "b@example.com"}));
    EXPECT_NE(r->message.data.find("Subject: nas: web is down\r\n"), std::string::npos);

    // A user name without a password sends without signing in.
    settings.password_stored = false;
    auto anonymous = email(settings, std::nullopt, notice().rendered, notice().at);
    ASSERT_TRUE(anonymous);
    EXPECT_FALSE(anonymous->credentials);

    settings.username.reset();
    // A password with no user name to go with it is a setup error, unlike the opposite case above,
    // which sends without signing in.
    auto no_user = email(settings, secret("pw"), notice().rendered, notice().at);
    ASSERT_FALSE(no_user);
    EXPECT_EQ(no_user.error(), final(DeliveryReason::SetupFailed));

    // The user name is still unset, but no password is passed this time, so the bad recipient is
    // the only cause left. The valid address beside it does not rescue the request.
    settings.to = {"a@example.com", "not an address"};
    auto bad_to = email(settings, std::nullopt, notice().rendered, notice().at);
    ASSERT_FALSE(bad_to);
    EXPECT_EQ(bad_to.error(), final(DeliveryReason::BadAddress));
}

}  // namespace
}  // namespace hub::fleet::notifications::dispatch::outgoing
