/*
 * Checks which channel drafts are accepted, what is reported for the others, and what becomes of
 * stored secrets when a channel is edited. Small builders make drafts, and prepare_new or
 * prepare_change turns a draft into settings, secrets and a list of touched secrets, or into
 * problems. prepare_change also needs the stored settings and the stored secrets, opened or not. A
 * secret left out of a draft is kept only while its server stays the same. The rules for URLs,
 * mailboxes and Apprise URLs are also tested directly.
 */
#include "fleet/notifications/channels/validation.hpp"

#include <gtest/gtest.h>

#include "fleet/notifications/channels/apprise_url.hpp"
#include "fleet/notifications/channels/email.hpp"
#include "fleet/notifications/channels/rules.hpp"

namespace hub::fleet::notifications::channels {
namespace {

// The elements of an initializer list are const and cannot be moved out, so the list holds plain
// text and each Secret is built in place.
std::vector<Secret> secrets(std::initializer_list<std::string_view> items) {
    std::vector<Secret> out;
    for (auto i : items)
        out.emplace_back(i);
    return out;
}

// Keeps the given order, which matters because header checks stop at the first bad entry.
std::vector<HeaderDraft> headers(std::initializer_list<std::pair<std::string, std::string>> items) {
    std::vector<HeaderDraft> out;
    for (const auto& [n, v] : items)
        out.push_back({n, Secret(v)});
    return out;
}

// The default name is valid and no template is set, so by default the settings alone can cause a
// problem.
Draft draft(SettingsDraft s, std::string name = "Ops") {
    return Draft{std::move(name), std::nullopt, std::move(s), false};
}

// A missing URL or header list means "not sent", which an edit reads as "keep what is stored". An
// empty header list is different: it asks for the headers to be removed.
WebhookDraft hook(std::optional<std::string> url,
                  std::optional<std::vector<HeaderDraft>> hs = std::nullopt) {
    WebhookDraft d;
    if (url)
        d.url = Secret(*url);
    d.headers = std::move(hs);
    return d;
}

// Without a value the token is not sent at all, whereas an empty string asks for it to be removed.
// The other defaults are valid, so a test sets only what it is about.
NtfyDraft ntfy(std::optional<std::string> topic, std::optional<std::string> token = std::nullopt,
               std::string server = "https://ntfy.sh", std::int32_t priority = 3) {
    NtfyDraft d;
    d.server = std::move(server);
    if (topic)
        d.topic = Secret(*topic);
    if (token)
        d.token = Secret(*token);
    d.priority = priority;
    return d;
}

// The port is left at the draft's default, which matches the 587 of the stored channel in the
// email test. That is why an otherwise unchanged mail() there counts as the same server.
EmailDraft mail(std::optional<std::string> password = std::nullopt,
                std::optional<std::string> username = "ops") {
    EmailDraft d;
    d.host = "mail.example";
    d.from = "Ops <ops@example.com>";
    d.to = {"a@example.com"};
    d.username = std::move(username);
    if (password)
        d.password = Secret(*password);
    return d;
}

// Sets no tags and checks nothing, so a test can combine a mode with the secret of the other mode.
AppriseDraft apprise(AppriseMode mode, std::optional<std::vector<Secret>> urls,
                     std::optional<std::string> key = std::nullopt) {
    AppriseDraft d;
    d.server = "https://apprise.example";
    d.mode = mode;
    d.urls = std::move(urls);
    if (key)
        d.key = Secret(*key);
    return d;
}

// "path: message" of each problem, in order.
std::vector<std::string> problems(const std::expected<Prepared, Problems>& r) {
    // An accepted draft gives an empty list, so comparing with Lines{} also asserts success.
    std::vector<std::string> out;
    if (!r) {
        for (const auto& e : r.error())
            out.push_back(e.field + ": " + e.message);
    }
    return out;
}

using Lines = std::vector<std::string>;

// Problems of the name come first, then those of the template or the settings, so a form can show
// them together. A failing name does not end the checks.
TEST(ChannelValidationTest, ReportsNameTemplateAndKindProblemsTogetherInOrder) {
    // Exactly at the limit, so one more character makes 101. The case with a trailing blank is
    // refused too, so the name is counted as typed and not trimmed first.
    const std::string hundred(100, 'n');
    const struct {
        std::string name;
        std::optional<Template> templ;
        std::optional<std::string> url;
        Lines expected;
    } cases[] = {
        {"   ", std::nullopt, "https://h.example/x", {"name: Enter a name."}},
        {hundred + "n", std::nullopt, "https://h.example/x", {"name: Use at most 100 characters."}},
        {hundred + " ", std::nullopt, "https://h.example/x", {"name: Use at most 100 characters."}},
        {"a\tb",
         std::nullopt,
         "https://h.example/x",
         {"name: Remove line breaks and invisible characters."}},
        {"",
         std::nullopt,
         "http://h.example/",
         {"name: Enter a name.", "settings.webhook.url: Use an https URL."}},
        {"",
         Template{"{host}", "ok"},
         "https://h.example/",
         {"name: Enter a name.",
          "template.title: {host} is not a placeholder. Use {device}, {check}, {status}, "
          "{previous}, {message}, {at}, {days}. Write {{ for a { and }} for a }."}},
        {"  Ops",
         Template{"{device}", "{check"},
         "https://h.example/",
         {"template.body: a { has no closing }. Use {device}, {check}, {status}, {previous}, "
          "{message}, {at}, {days}. Write {{ for a { and }} for a }."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name labels the failure, and the template is set afterwards because the builder
        // leaves it out.
        Draft d = draft(hook(c.url), c.name);
        d.templ = c.templ;
        EXPECT_EQ(problems(prepare_new(std::move(d))), c.expected);
    }
    auto ok = prepare_new(draft(hook("https://h.example/x"), "  Ops"));
    ASSERT_TRUE(ok);
    // Leading blanks are stored as entered. Only a name made up of nothing but blanks counts as
    // missing.
    EXPECT_EQ(ok->name, "  Ops");
}

// The checks run in a fixed order and the first failure decides the message: empty, too long,
// blanks, then the form of the URL.
TEST(ChannelValidationTest, AnHttpsUrlHasAHostAndNoSpacesOrUser) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "Enter a URL."},
        {"https://h.example/" + std::string(2031, 'a'), "Use at most 2048 characters."},
        {"https://h.example/ " + std::string(2031, 'a'), "Use at most 2048 characters."},
        {"https://h.example/a b", "Remove spaces and line breaks."},
        {"https://h.example/\u200b", "Remove spaces and line breaks."},
        {"https://", "Enter a valid https URL."},
        {"http://h.example/", "Use an https URL."},
        {"mailto:a@b.example", "Use an https URL."},
        {"https://u:p@h.example/", "Remove the user name and password from the URL."},
        {"https://h.example/" + std::string(2030, 'a'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        auto r = rules::https_url("f", c.text);
        // An empty message in the table stands for an accepted URL.
        EXPECT_EQ(r ? std::string() : r.error().message, c.message);
    }
    // server_origin lowers the host's case and drops the default port 443 and a lone trailing
    // slash, so different spellings of one server give one string. A path is refused, and so is a
    // bare ? or #, even with nothing after it.
    const struct {
        std::string text;
        std::string origin;  // empty: refused
    } servers[] = {
        {"https://Push.Example/", "https://push.example"},
        {"https://push.example", "https://push.example"},
        {"https://push.example:443", "https://push.example"},
        {"https://push.example:8443/", "https://push.example:8443"},
        {"https://[2001:db8::1]/", "https://[2001:db8::1]"},
        {"https://push.example/x", ""},
        {"https://push.example/?", ""},
        {"https://push.example/#", ""},
    };
    for (const auto& s : servers) {
        SCOPED_TRACE(s.text);
        auto r = rules::server_origin("settings.ntfy.server", s.text);
        if (s.origin.empty()) {
            // The check is fatal because error() may be read only when there is one.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message,
                      "Enter only the server's address, such as https://ntfy.sh.");
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, s.origin);
        }
    }
}

// Header checks end at the first bad entry, so one message is reported however many headers are
// wrong.
TEST(ChannelValidationTest, WebhookHeadersAreCheckedInOrderUpToTheFirstBadOne) {
    // In the case "second of three" the third header holds a line feed, yet only the refused Host
    // is reported. Names are compared without regard to case, so X-Token and x-token are the same
    // header. The last case shows what is still allowed: an underscore in the name, a tab in the
    // value and 4096 bytes.
    const struct {
        std::string what;
        std::vector<HeaderDraft> headers;
        std::string message;
    } cases[] = {
        {"twice", headers({{"X-Token", "1"}, {"x-token", "2"}}), "Send each header once."},
        {"refused", headers({{"X-Forwarded-For", "1"}}),
         "The hub sets this header itself, or a proxy would reroute the request by it."},
        {"long name", headers({{std::string(129, 'a'), "1"}}),
         "Use a header name of letters, digits and hyphens, at most 128 characters."},
        {"spaced name", headers({{"X Token", "1"}}),
         "Use a header name of letters, digits and hyphens, at most 128 characters."},
        {"no name", headers({{"", "1"}}), "Enter a name for each header."},
        {"long value", headers({{"A", std::string(4097, 'v')}}),
         "Use at most 4096 bytes in a header value."},
        {"line feed", headers({{"A", "a\nb"}}),
         "Remove line breaks and control characters from header values."},
        {"second of three", headers({{"A", "1"}, {"Host", "2"}, {"B", "\n"}}),
         "The hub sets this header itself, or a proxy would reroute the request by it."},
        {"underscore, tab, 4096", headers({{"X_Token", "a\tb"}, {"B", std::string(4096, 'v')}}),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<HeaderDraft> hs;
        // The cases are const, so each value is cloned into a list that can be moved into the
        // draft.
        for (const auto& h : c.headers)
            hs.push_back({h.name, h.value.clone()});
        auto r = prepare_new(draft(hook("https://h.example/", std::move(hs))));
        EXPECT_EQ(problems(r),
                  c.message.empty() ? Lines{} : Lines{"settings.webhook.headers: " + c.message});
    }
    // Each of these headers has an empty name and a line feed as its value, yet only the count is
    // reported: the limit is checked before the single headers.
    std::vector<HeaderDraft> twenty_one;
    for (int i = 0; i < 21; ++i)
        twenty_one.push_back({"", Secret("\n")});
    EXPECT_EQ(problems(prepare_new(draft(hook("https://h.example/", std::move(twenty_one))))),
              Lines{"settings.webhook.headers: Send at most 20 headers."});
    // Twenty is the highest number allowed. The names H0 to H19 differ because a repeated name
    // would be refused for another reason.
    std::vector<HeaderDraft> twenty;
    for (int i = 0; i < 20; ++i)
        twenty.push_back({"H" + std::to_string(i), Secret("v")});
    EXPECT_TRUE(prepare_new(draft(hook("https://h.example/", std::move(twenty)))));
    // A new channel has no stored URL to fall back on, so leaving it out is a problem here and not
    // in an edit.
    EXPECT_EQ(problems(prepare_new(draft(hook(std::nullopt)))),
              Lines{"settings.webhook.url: Enter the webhook URL."});
    // The byte 0xff never occurs in UTF-8, so the value is refused as text before the URL rules
    // look at it.
    EXPECT_EQ(problems(prepare_new(draft(hook(std::string("https://h.example/\xff"))))),
              Lines{"settings.webhook.url: Enter text."});
}

// Stored secrets that were opened, ready to be carried over into the changed channel.
Kept kept_open(Secrets s) {
    return Kept{Kept::Kind::Opened, std::move(s)};
}

// Secrets that are stored but could not be opened. An edit still succeeds if it needs none of
// them.
Kept unopened() {
    return Kept{Kept::Kind::Unopened, std::nullopt};
}

// The header values were entered for one origin, so a new origin must not receive them unless they
// are sent again.
TEST(ChannelValidationTest, AWebhookChangeKeepsSecretsOnlyForTheSameOrigin) {
    const Settings stored = WebhookSettings{"https://h.example", WebhookMethod::Put, {"A", "B"}};
    // Makes a new value for each call, because prepare_change takes the secrets over.
    const auto kept = [] {
        return kept_open(WebhookSecrets{Secret("https://h.example/old"), secrets({"1", "2"})});
    };
    {
        // The origin moves from h.example to g.example and the headers are left out, which would
        // otherwise mean keeping A and B.
        auto r = prepare_change(stored, kept(), draft(hook("https://g.example/")));
        EXPECT_EQ(problems(r),
                  Lines{"settings.webhook.headers: The URL's origin changed: send every "
                        "header again, or an empty list to remove them."});
    }
    {
        auto r = prepare_change(stored, kept(), draft(hook("https://g.example/", headers({}))));
        ASSERT_TRUE(r);
        // The new URL counts as set and the headers as cleared. An empty list answers the question
        // that was an error in the block above.
        EXPECT_EQ(r->touched.set, Lines{"url"});
        EXPECT_EQ(r->touched.cleared, Lines{"headers"});
        EXPECT_EQ(std::get<WebhookSettings>(r->settings).origin, "https://g.example");
        EXPECT_TRUE(std::get<WebhookSecrets>(*r->secrets).headers.empty());
    }
    {
        // Same origin, new path: the stored headers stay and must open.
        auto r = prepare_change(stored, kept(), draft(hook("https://h.example/new")));
        ASSERT_TRUE(r);
        EXPECT_EQ(std::get<WebhookSettings>(r->settings).header_names, (Lines{"A", "B"}));
        // Names and values are paired by position: index 1 is the value of B, so both lists have
        // to keep the same order.
        EXPECT_EQ(std::get<WebhookSecrets>(*r->secrets).headers.at(1).text(), "2");
        // The path is not part of the origin, so the headers would be kept, and that is impossible
        // when they cannot be opened.
        EXPECT_EQ(
            problems(prepare_change(stored, unopened(), draft(hook("https://h.example/new")))),
            Lines{"settings: The stored secrets cannot be opened. Enter every secret again."});
    }
    {
        // Only the method: the stored URL and headers stay; a left-out method is POST.
        auto r = prepare_change(stored, kept(), draft(hook(std::nullopt)));
        ASSERT_TRUE(r);
        // The method changes from Put to Post, yet nothing counts as set: touched lists secrets
        // only.
        EXPECT_TRUE(r->touched.set.empty());
        EXPECT_EQ(std::get<WebhookSecrets>(*r->secrets).url.text(), "https://h.example/old");
        EXPECT_EQ(std::get<WebhookSettings>(r->settings).method, WebhookMethod::Post);
    }
    {
        // New headers are sent but the URL is left out, so the stored URL is needed and cannot be
        // opened.
        auto r =
            prepare_change(stored, unopened(), draft(hook(std::nullopt, headers({{"C", "3"}}))));
        EXPECT_EQ(
            problems(r),
            Lines{"settings: The stored secrets cannot be opened. Enter every secret again."});
        // With the URL and the headers both sent, nothing stored is needed, so unopened secrets do
        // not matter.
        auto again = prepare_change(stored, unopened(),
                                    draft(hook("https://h.example/", headers({{"C", "3"}}))));
        EXPECT_TRUE(again);
    }
    {
        // The empty name would be a problem as well, but only the kind is reported: a draft of
        // another kind is refused before its fields are checked.
        auto r = prepare_change(stored, kept(), draft(ntfy("t"), ""));
        EXPECT_EQ(problems(r),
                  Lines{"settings: A channel's kind cannot change. Create a new channel."});
    }
}

TEST(ChannelValidationTest, NtfyNeedsATopicAndTheSameServerToKeepSecrets) {
    // Not const, because the loop moves each draft out of its case. The case "everything" fixes
    // the order of the messages: server, topic, token, priority. A failing server does not stop
    // the checks of the others.
    struct {
        std::string what;
        NtfyDraft draft;
        Lines expected;
    } fresh[] = {
        {"64 letters", ntfy(std::string(64, 't')), {}},
        {"65 letters",
         ntfy(std::string(65, 't')),
         {"settings.ntfy.topic: Use letters, digits, _ and - in the topic, at most 64."}},
        {"dot",
         ntfy("a.b"),
         {"settings.ntfy.topic: Use letters, digits, _ and - in the topic, at most 64."}},
        {"no topic", ntfy(std::nullopt), {"settings.ntfy.topic: Enter the topic."}},
        {"256 token", ntfy("t", std::string(256, '!')), {}},
        {"spaced token",
         ntfy("t", "a b"),
         {"settings.ntfy.token: Use the token as ntfy shows it: at most 256 characters, no "
          "spaces."}},
        {"priority 0 and 6",
         ntfy("t", std::nullopt, "https://ntfy.sh", 0),
         {"settings.ntfy.priority: Use a priority from 1 to 5."}},
        {"everything",
         ntfy(std::nullopt, "a b", "http://x", 6),
         {"settings.ntfy.server: Use an https URL.", "settings.ntfy.topic: Enter the topic.",
          "settings.ntfy.token: Use the token as ntfy shows it: at most 256 characters, no spaces.",
          "settings.ntfy.priority: Use a priority from 1 to 5."}},
    };
    for (auto& c : fresh) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(problems(prepare_new(draft(std::move(c.draft)))), c.expected);
    }
    // On a new channel an empty token has nothing to remove: no token is stored, and only the
    // topic counts as set.
    auto empty_token = prepare_new(draft(ntfy("t", "")));
    ASSERT_TRUE(empty_token);
    EXPECT_FALSE(std::get<NtfySettings>(empty_token->settings).token_stored);
    EXPECT_EQ(empty_token->touched.set, Lines{"topic"});

    const Settings stored = NtfySettings{"https://ntfy.sh", 3, true};
    const auto kept = [] { return kept_open(NtfySecrets{Secret("t"), Secret("tok")}); };
    // Topic and token are both secrets of the old server. Leaving them out would send them to
    // push.example, so each is asked for again.
    EXPECT_EQ(problems(prepare_change(
                  stored, kept(), draft(ntfy(std::nullopt, std::nullopt, "https://push.example")))),
              (Lines{"settings.ntfy.topic: The server changed: enter the topic again.",
                     "settings.ntfy.token: The server changed: enter the token again, or an empty "
                     "one to remove it."}));
    // With an invalid server there is no origin to compare, so only the URL is reported and the
    // left-out secrets are not asked for.
    EXPECT_EQ(problems(prepare_change(stored, kept(),
                                      draft(ntfy(std::nullopt, std::nullopt, "ftp://x")))),
              Lines{"settings.ntfy.server: Use an https URL."});
    // The server is the same, so the left-out topic is kept while the empty token removes the
    // stored one.
    auto cleared = prepare_change(stored, kept(), draft(ntfy(std::nullopt, "")));
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->touched.cleared, Lines{"token"});
    EXPECT_FALSE(std::get<NtfySecrets>(*cleared->secrets).token);
    auto priority = prepare_change(stored, kept(),
                                   draft(ntfy(std::nullopt, std::nullopt, "https://ntfy.sh", 4)));
    ASSERT_TRUE(priority);
    EXPECT_EQ(std::get<NtfySecrets>(*priority->secrets).token->text(), "tok");
    // A default Kept holds no secrets either, so an edit that has to keep the topic fails as it
    // does with unopened ones.
    EXPECT_EQ(problems(prepare_change(stored, Kept{}, draft(ntfy(std::nullopt)))),
              Lines{"settings: The stored secrets cannot be opened. Enter every secret again."});
}

// The rules cover quoted names, comments, address literals and letters outside ASCII, and refuse
// lists and a trailing line feed.
TEST(ChannelValidationTest, MailboxesAreOneAddressWithOrWithoutAName) {
    // The limit is 320 characters for the whole text. "@example.com" has 12, so 308 letters before
    // it fit and 309 do not. With angle brackets two characters fewer are left, so 306 fit and 307
    // do not.
    const struct {
        std::string text;
        bool mailbox;
    } cases[] = {
        {"ops@example.com", true},
        {"Ops Team <ops@example.com>", true},
        {"\"Ops, Team\" <ops@example.com>", true},
        {"J. Smith <j@example.com>", true},
        {"<ops@example.com>", true},
        {"\"a b\"@example.com", true},
        {"ops@[192.0.2.1]", true},
        {"ops (pager) @example.com", true},
        {"jos\u00e9@example.com", true},
        {"ops@example.com, b@example.com", false},
        {"ops", false},
        {"ops@", false},
        {"a..b@example.com", false},
        {"Ops <ops@example.com", false},
        {"ops@example.com\n", false},
        {std::string(309, 'a') + "@example.com", false},
        {std::string(308, 'a') + "@example.com", true},
        // The brackets count towards the bound.
        {"<" + std::string(307, 'a') + "@example.com>", false},
        {"<" + std::string(306, 'a') + "@example.com>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(email::is_mailbox(c.text), c.mailbox);
    }
    // The escaped quotes inside the quoted name come back as plain quotes, and the address is
    // returned without its brackets.
    auto m = email::parse_mailbox("\"Ops \\\"On\\\" Call\" <ops@example.com>");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->display_name, "Ops \"On\" Call");
    EXPECT_EQ(m->address(), "ops@example.com");
}

TEST(ChannelValidationTest, EmailChecksEachFieldAndAsksForThePasswordWhenTheServerMoves) {
    // Starts from a draft that is valid as it is and applies one change, so the problems returned
    // come from that change alone.
    const auto with = [](auto change) {
        EmailDraft d = mail();
        change(d);
        return problems(prepare_new(draft(std::move(d))));
    };
    EXPECT_EQ(with([](EmailDraft& d) { d.host = "mail.example."; }),
              Lines{"settings.email.host: Enter the mail server's host name or IP address, without "
                    "a scheme or port."});
    EXPECT_EQ(with([](EmailDraft& d) { d.host = "mail_x.example"; }).size(), 1u);
    EXPECT_EQ(with([](EmailDraft& d) { d.host = "mail.example:25"; }).size(), 1u);
    // A bare IPv6 address is accepted although it contains colons. "mail.example:25" is refused
    // because a host name may not carry a port.
    EXPECT_EQ(with([](EmailDraft& d) { d.host = "2001:db8::25"; }), Lines{});
    EXPECT_EQ(with([](EmailDraft& d) { d.username = std::string(254, 'u'); }), Lines{});
    EXPECT_EQ(with([](EmailDraft& d) { d.username = std::string(255, 'u'); }),
              Lines{"settings.email.username: Use at most 254 characters and no line breaks."});
    EXPECT_EQ(with([](EmailDraft& d) { d.to.clear(); }),
              Lines{"settings.email.to: Enter 1 to 20 recipients."});
    EXPECT_EQ(with([](EmailDraft& d) { d.to.assign(21, "a@example.com"); }),
              Lines{"settings.email.to: Enter 1 to 20 recipients."});
    // Two bad recipients give one message, since the problem belongs to the field and not to the
    // entry.
    EXPECT_EQ(with([](EmailDraft& d) {
                  d.to = {"x", "y"};
              }),
              Lines{"settings.email.to: Enter one address in each recipient."});
    EXPECT_EQ(
        with([](EmailDraft& d) {
            d.port = 0;
            d.from = "nobody";
        }),
        (Lines{"settings.email.port: Use a port from 1 to 65535.",
               "settings.email.from: Enter one address, such as Ops Team <ops@example.com>."}));
    // A password is of no use without the user it belongs to, so the problem is reported on the
    // user name.
    EXPECT_EQ(with([](EmailDraft& d) {
                  d.password = Secret("p");
                  d.username.reset();
              }),
              Lines{"settings.email.username: Enter the user name the password belongs to."});

    // Matches what mail() builds, so each edit below differs from the stored channel only in what
    // it sets.
    const Settings stored = EmailSettings{
        "mail.example",    587, SmtpSecurity::Starttls, "ops", "Ops <ops@example.com>",
        {"a@example.com"}, true};
    const auto kept = [] { return kept_open(EmailSecrets{Secret("pw")}); };
    // The same host on another port is another server: the target changes from mail.example:587 to
    // mail.example:465, so the password is not carried over.
    EmailDraft port_only = mail();
    port_only.port = 465;
    EXPECT_EQ(problems(prepare_change(stored, kept(), draft(std::move(port_only)))),
              Lines{"settings.email.password: The server changed: enter the password again, or "
                    "an empty one to remove it."});
    // Hosts are compared as written, so a change of case alone already asks for the password
    // again.
    EmailDraft host_case = mail();
    host_case.host = "Mail.example";
    EXPECT_EQ(problems(prepare_change(stored, kept(), draft(std::move(host_case)))).size(), 1u);
    // The empty password answers the question, so the move to port 465 goes through. It was the
    // only secret of the channel, hence no secrets are left at all.
    EmailDraft removed = mail("");
    removed.port = 465;
    auto r = prepare_change(stored, kept(), draft(std::move(removed)));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->secrets);
    EXPECT_EQ(r->touched.cleared, Lines{"password"});
    EXPECT_FALSE(std::get<EmailSettings>(r->settings).password_stored);
    auto same = prepare_change(stored, kept(), draft(mail()));
    ASSERT_TRUE(same);
    EXPECT_EQ(std::get<EmailSecrets>(*same->secrets).password.text(), "pw");
    // The server is unchanged and the password would be kept, but an empty user name counts as
    // none, so the kept password would have no owner.
    EXPECT_EQ(problems(prepare_change(stored, kept(), draft(mail(std::nullopt, "")))),
              Lines{"settings.email.username: Enter the user name the password belongs to."});
}

// A URL is judged by its form, its service and the names of its options. Only listed services and
// options pass.
TEST(ChannelValidationTest, AppriseUrlsArePermittedServicesWithKnownOptions) {
    using apprise_url::Verdict;
    const struct {
        std::string url;
        Verdict verdict;
    } cases[] = {
        {"discord://1/2", Verdict::Permitted},
        {"DISCORD://1/2", Verdict::Permitted},
        {"slack://a/b?format=markdown&&", Verdict::Permitted},
        {"slack://a/b?%66ormat=markdown", Verdict::Permitted},
        {"slack://a/b?", Verdict::Permitted},
        {"slack://a/b?format=x;verify=no", Verdict::RefusedOption},
        {"slack://a/b?template=x", Verdict::RefusedOption},
        {"slack://a/b?attach=x", Verdict::RefusedOption},
        {"slack://a/b?=x", Verdict::RefusedOption},
        {"slack://a/b?%6", Verdict::RefusedOption},
        {"json://h/", Verdict::UnsupportedService},
        {"mailto://a", Verdict::UnsupportedService},
        {"discord://a,b", Verdict::Malformed},
        {"discord://a b", Verdict::Malformed},
        {"discord://a://b", Verdict::Malformed},
        {"discord://a?b?c", Verdict::Malformed},
        {"discord://" + std::string(2039, 'a'), Verdict::Malformed},
        {"discord://" + std::string(2038, 'a'), Verdict::Permitted},
        {"", Verdict::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 40));
        EXPECT_EQ(apprise_url::permitted(c.url), c.verdict);
    }
}

// The stateless mode takes URLs and the other mode takes a key. A secret sent for the wrong mode
// is refused rather than ignored.
TEST(ChannelValidationTest, AppriseTakesTheSecretOfItsModeOnly) {
    using M = AppriseMode;
    // One more than the limit, with each URL valid by itself, so the count is the only thing
    // wrong.
    std::vector<Secret> twenty_one;
    for (int i = 0; i < 21; ++i)
        twenty_one.emplace_back("discord://a/b");
    EXPECT_EQ(problems(prepare_new(draft(apprise(M::StatelessUrls, std::move(twenty_one))))),
              Lines{"settings.apprise.urls: Enter 1 to 20 Apprise URLs."});
    EXPECT_EQ(problems(prepare_new(draft(apprise(M::StatelessUrls, std::vector<Secret>{})))),
              Lines{"settings.apprise.urls: Enter 1 to 20 Apprise URLs."});
    // A new channel has no stored URLs to keep, so a left-out list fails just like an empty one.
    EXPECT_EQ(problems(prepare_new(draft(apprise(M::StatelessUrls, std::nullopt)))),
              Lines{"settings.apprise.urls: Enter 1 to 20 Apprise URLs."});
    EXPECT_EQ(problems(prepare_new(
                  draft(apprise(M::StatelessUrls, secrets({"discord://a/b?verify=no"}))))),
              Lines{"settings.apprise.urls: Remove options the hub does not send (such as "
                    "template, attach or verify)."});
    // Two separate problems: the URLs belong to the other mode, and the key holds a blank.
    EXPECT_EQ(
        problems(prepare_new(draft(apprise(M::ConfigKey, secrets({"discord://a/b"}), "a b")))),
        (Lines{"settings.apprise.urls: Send URLs only in the stateless mode.",
               "settings.apprise.key: Enter the configuration key: letters, digits, _ and -, "
               "at most 128."}));
    // An empty URL list carries no secret, so it is accepted beside a key.
    EXPECT_TRUE(prepare_new(draft(apprise(M::ConfigKey, std::vector<Secret>{}, "key-1"))));
    AppriseDraft tagged = apprise(M::ConfigKey, std::nullopt, "k");
    // The first tag is valid and the second is not because of its slash. One bad tag refuses the
    // whole list with a single message.
    tagged.tags = {"ok.tag", "a/b"};
    EXPECT_EQ(problems(prepare_new(draft(std::move(tagged)))),
              Lines{"settings.apprise.tags: Use at most 20 tags of letters, digits, _, - and ., "
                    "each at most 64."});

    const Settings stored = AppriseSettings{"https://apprise.example", M::StatelessUrls, {"a"}};
    const auto kept = [] { return kept_open(AppriseSecrets{secrets({"discord://a/b"})}); };
    // Switching the mode clears the stored URLs without the draft asking for it, since the new
    // mode has no use for them.
    auto to_key = prepare_change(stored, kept(), draft(apprise(M::ConfigKey, std::nullopt, "k")));
    ASSERT_TRUE(to_key);
    EXPECT_EQ(to_key->touched.set, Lines{"key"});
    EXPECT_EQ(to_key->touched.cleared, Lines{"urls"});
    // Stored URLs cannot take the place of a key, so the new mode needs its own secret in the same
    // edit.
    EXPECT_EQ(problems(prepare_change(stored, kept(), draft(apprise(M::ConfigKey, std::nullopt)))),
              Lines{"settings.apprise.key: The mode changed: enter the configuration key."});
    // The URLs are left out while the server changes, so keeping them would hand them to a server
    // they were not entered for.
    AppriseDraft moved = apprise(M::StatelessUrls, std::nullopt);
    moved.server = "https://other.example";
    EXPECT_EQ(problems(prepare_change(stored, kept(), draft(std::move(moved)))),
              Lines{"settings.apprise.urls: The server changed: enter the Apprise URLs again."});
    // Tags are ordinary settings, so changing them on the same server and in the same mode leaves
    // the stored URLs in place.
    AppriseDraft tags_only = apprise(M::StatelessUrls, std::nullopt);
    tags_only.tags = {"b"};
    auto kept_urls = prepare_change(stored, kept(), draft(std::move(tags_only)));
    ASSERT_TRUE(kept_urls);
    EXPECT_EQ(std::get<AppriseSettings>(kept_urls->settings).tags, Lines{"b"});
    // The value holds either URLs or a key, and std::get throws if it is the other one, so this
    // also checks that the mode's own secret was kept.
    EXPECT_EQ(std::get<std::vector<Secret>>(std::get<AppriseSecrets>(*kept_urls->secrets).value)
                  .at(0)
                  .text(),
              "discord://a/b");
    // Nothing changes the server or the mode, but keeping the URLs still means opening them.
    EXPECT_EQ(problems(prepare_change(stored, unopened(),
                                      draft(apprise(M::StatelessUrls, std::nullopt)))),
              Lines{"settings: The stored secrets cannot be opened. Enter every secret again."});
}

}  // namespace
}  // namespace hub::fleet::notifications::channels
