// The web interface rules (address, label, fingerprint, address
// comparisons) and the suggestion filter built on the address rule.

#include "fleet/web_interfaces/rules.hpp"

#include <gtest/gtest.h>

#include "fleet/web_interfaces/suggestion.hpp"
#include "fleet/web_interfaces/web_interfaces.hpp"

namespace hub::fleet::web_interfaces {
namespace {

constexpr const char* kScheme = "The URL must start with http:// or https://.";
constexpr const char* kFull = "Enter a full web address.";
constexpr const char* kSpaces = "The URL cannot contain spaces, control or invisible characters.";
constexpr const char* kFragment = "The URL cannot contain a fragment.";
constexpr const char* kLong = "The URL is longer than 2048 bytes.";

TEST(UrlRule, RefusesWithTheFirstFailingStepsSentence) {
    struct Case {
        std::string text;
        const char* message;
    };
    const std::string long_path = "https://host.example/" + std::string(2048, 'a');
    const std::vector<Case> cases = {
        {"ftp://host/", kScheme},
        {"data:,text", kScheme},
        {"http:/host", kScheme},
        {"http:///host", kScheme},
        {"https://host/a\\b", kScheme},
        {"https://user@host/", kScheme},
        {"https://user:secret@host/", kScheme},
        {"https://host#a@b", kScheme},
        {"host.example", kFull},
        {"http://", kFull},
        {"https://host:70000/", kFull},
        {"https://host/#", kFragment},
        {"https://host/a#b", kFragment},
        {"https://host/a b", kSpaces},
        {"https://host/\xE2\x80\x8F", kSpaces},  // a right-to-left mark
        {"https://host/\xC2\xA0x", kSpaces},
        {long_path + " with space", kLong},
    };
    for (const Case& c : cases) {
        auto r = rules::parse_url(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().field, "url") << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(UrlRule, KeepsTheTrimmedTextAsTyped) {
    auto r = rules::parse_url(" \t HTTPS://Host.Example:443/Path \xE3\x80\x80");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "HTTPS://Host.Example:443/Path");
    EXPECT_EQ(rules::host_label(r->url), "host.example");

    const std::string exact = "https://h.example/" + std::string(2048 - 18, 'a');
    ASSERT_EQ(exact.size(), 2048U);
    EXPECT_TRUE(rules::parse_url(exact).has_value());
    EXPECT_FALSE(rules::parse_url(exact + "a").has_value());

    auto v6 = rules::parse_url("http://[2001:db8::1]:8080/");
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(rules::host_label(v6->url), "[2001:db8::1]");
}

constexpr const char* kHidden =
    "The label cannot contain control characters or text-direction marks.";
constexpr const char* kLabelLong = "The label must be at most 100 characters.";

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// "label" for an accepted input, else each problem as "field: message".
std::string judged(std::string url, std::optional<std::string> label) {
    WebInterfaceInput input;
    input.url = std::move(url);
    input.label = std::move(label);
    auto r = rules::validate(input);
    if (r) {
        return r->label;
    }
    std::string out;
    for (const auto& p : r.error()) {
        out += (out.empty() ? "" : " | ") + p.field + ": " + p.message;
    }
    return out;
}

TEST(LabelRule, TrimsCountsCharactersAndFallsBackToTheHost) {
    struct Case {
        std::string url;
        std::optional<std::string> label;
        std::string expected;
    };
    const std::string hundred = repeat("\xC3\xA4", 60) + std::string(40, 'a');  // 100 characters
    const std::string ok = "https://nas.example/";
    const std::vector<Case> cases = {
        {ok, hundred, hundred},
        {ok, "  " + hundred + " \t", hundred},
        {ok, hundred + "b", std::string("label: ") + kLabelLong},
        {ok,
         "a\xE2\x80\x8F"
         "b",
         std::string("label: ") + kHidden},                         // right-to-left mark
        {ok, "\xEF\xBB\xBFnas", std::string("label: ") + kHidden},  // U+FEFF
        {ok, "na\ts", std::string("label: ") + kHidden},
        {ok, "\xE2\x80\x8F" + hundred + "b", std::string("label: ") + kHidden},  // first found wins
        {ok,
         "my nas\xC2\xA0"
         "box",
         "my nas\xC2\xA0"
         "box"},
        {"https://Router.Example:8443/admin", "   ", "router.example"},
        {"https://Router.Example:8443/admin", std::nullopt, "router.example"},
        {"http://[2001:db8::1]/", std::nullopt, "[2001:db8::1]"},
        {"https://" + std::string(120, 'h') + "/", std::nullopt, std::string(100, 'h')},
        {"ftp://host/", "a\tb", std::string("url: ") + kScheme + " | label: " + kHidden},
        {"ftp://host/", std::nullopt, std::string("url: ") + kScheme},
        {"host.example", "", std::string("url: ") + kFull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(judged(c.url, c.label), c.expected) << c.url << " / " << c.label.value_or("-");
    }
}

TEST(LabelRule, KeepsTheTrimmedAddressAndThePlaceToOpen) {
    WebInterfaceInput input;
    input.url = "  HTTPS://Host.Example/Path  ";
    input.open_in = OpenIn::SystemBrowser;
    auto r = rules::validate(input);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->url, "HTTPS://Host.Example/Path");
    EXPECT_EQ(r->label, "host.example");
    EXPECT_EQ(r->open_in, OpenIn::SystemBrowser);
}

TEST(FingerprintRule, ReadsBareOrColonPairsAndRefusesTheRest) {
    const std::string upper = repeat("AB", 16) + repeat("0F", 16);
    std::string pairs;
    for (std::size_t i = 0; i < upper.size(); i += 2) {
        pairs += (i == 0 ? "" : ":") + upper.substr(i, 2);
    }
    auto bare = rules::fingerprint(upper);
    auto colons = rules::fingerprint(pairs);
    ASSERT_TRUE(bare.has_value());
    ASSERT_TRUE(colons.has_value());
    EXPECT_EQ(*bare, *colons);
    EXPECT_EQ(bare->rendered(std::nullopt), repeat("ab", 16) + repeat("0f", 16));

    for (const std::string& bad :
         {upper.substr(1), upper + "A", " " + upper, "ABCD:" + pairs.substr(6), ":" + pairs,
          pairs + ":", std::string()}) {
        auto r = rules::fingerprint(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().field, "fingerprintSha256");
        EXPECT_EQ(r.error().message,
                  "Enter 64 hexadecimal digits, with or without colons between byte pairs.");
    }
}

TEST(AddressComparison, OriginsSchemesAndSameUrls) {
    struct Case {
        std::string a, b;
        bool origin, url;
    };
    const std::vector<Case> cases = {
        {"https://host", "https://HOST:443/x?y", true, false},
        {"https://Host.example/a", "https://host.example:443/b?c", true, false},
        {"https://nas.lan:5001/a", "https://nas.lan:5001/b", true, false},
        {"https://host", "http://host", false, false},
        {"https://host", "https://host:8443", false, false},
        {"http://NAS.lan:80/", "http://nas.lan", true, true},
        {"http://10.0.0.2/", "http://10.0.0.2", true, true},
        {"https://host/a/", "https://host/a", true, false},
        {"https://host/a", "https://host/A", true, false},
        {"not a url", "not a url", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rules::same_origin(c.a, c.b), c.origin) << c.a << " ~ " << c.b;
        EXPECT_EQ(suggestion::same_url(c.a, c.b), c.url) << c.a << " = " << c.b;
    }
    EXPECT_TRUE(rules::is_https("HTTPS://host"));
    EXPECT_FALSE(rules::is_https("http://host"));
    EXPECT_FALSE(rules::is_https("not a url"));
}

WebInterface kept(std::string url) {
    WebInterface i;
    i.id = WebInterfaceId::make();
    i.url = std::move(url);
    return i;
}

TEST(Suggestions, OfferEachValidUnkeptUndismissedCheckInOrder) {
    const CheckId a = CheckId::make(), b = CheckId::make(), c = CheckId::make(),
                  d = CheckId::make(), e = CheckId::make(), f = CheckId::make(),
                  g = CheckId::make(), h = CheckId::make(), i = CheckId::make();
    const std::string host120(120, 'x');
    const std::vector<std::pair<CheckId, std::string>> candidates = {
        {a, "  https://nas.example/ui  "},        // trimmed
        {b, "https://Router.Example/"},           // kept with another host case
        {c, "https://router.example/other"},      // a path differs: offered
        {d, "https://printer.example:443"},       // kept without the port
        {e, "https://fragment.example/#x"},       // refused
        {f, "https://" + host120 + ".example/"},  // label cut
        {g, "https://dismissed.example/"},
        {h, "https://nas.example/ui"},  // same URL, second check
        {i, "not a url at all"},
    };
    const std::vector<WebInterface> interfaces = {
        kept("https://router.example"), kept("https://PRINTER.example/"), kept("::unparsable::")};
    auto out = suggestion::filter(candidates, interfaces, {g});
    std::vector<std::string> got;
    for (const Suggestion& s : out) {
        got.push_back(s.url + " | " + s.label);
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "https://nas.example/ui | nas.example",
                       "https://router.example/other | router.example",
                       "https://" + host120 + ".example/ | " + std::string(100, 'x'),
                       "https://nas.example/ui | nas.example",
                   }));
    EXPECT_EQ(out[0].check, a);
    EXPECT_EQ(out[3].check, h);
}

}  // namespace
}  // namespace hub::fleet::web_interfaces
