// The web interface address rule and the suggestion filter built on it.

#include "fleet/web_interfaces/rules.hpp"

#include <gtest/gtest.h>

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
