// The channel input's parse: the declared defaults, lone values read as
// lists, and one masked failure, holding none of the input, for any shape
// fault however deep.

#include "fleet/notifications/graphql/input.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fleet/notifications/graphql/form.hpp"

namespace hub::fleet::notifications::graphql::input {
namespace {

namespace bj = boost::json;
using namespace channels;

// Malformed JSON throws in bj::parse, so only faults of shape reach the channel input's own parse.
std::expected<Opaque<ChannelShape>, Failure> parse(std::string_view text) {
    bj::value v = bj::parse(text);
    return Opaque<ChannelShape>::parse(&v);
}

// Wraps the settings in a complete channel input. The text in "more" goes in front of the settings
// and must end with a comma: "onByDefault":null, gives
// {"name":"n","onByDefault":null,"settings":...}. A failed parse is recorded and an empty shape
// drafted instead, since a function that returns a value cannot use ASSERT.
Draft drafted(std::string_view settings, std::string_view more = "") {
    auto parsed = parse(R"({"name":"n",)" + std::string(more) + R"("settings":)" +
                        std::string(settings) + "}");
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
    return form::draft(parsed ? std::move(parsed->value) : ChannelShape{});
}

TEST(ChannelInputTest, LeftOutFieldsTakeTheirDefaultsAndNullOnesTheSame) {
    {
        Draft d = drafted(R"({"ntfy":{"topic":"t"}})");
        const auto& n = std::get<NtfyDraft>(d.settings);
        EXPECT_EQ(n.server, "https://ntfy.sh");
        EXPECT_EQ(n.priority, 3);
        EXPECT_FALSE(n.token);
        EXPECT_EQ(n.topic->text(), "t");
        EXPECT_FALSE(d.on_by_default);
        EXPECT_FALSE(d.templ);
    }
    {
        // GraphQL tells a null from a field left out, and a declared default normally covers only
        // the latter. Here null has to give the default as well.
        Draft d = drafted(R"({"ntfy":{"server":null,"priority":null}})", R"("onByDefault":null,)");
        const auto& n = std::get<NtfyDraft>(d.settings);
        EXPECT_EQ(n.server, "https://ntfy.sh");
        EXPECT_EQ(n.priority, 3);
        EXPECT_FALSE(d.on_by_default);
    }
    {
        // A lone address is read as a list of one, and a null port becomes 587.
        Draft d = drafted(R"({"email":{"host":"h","from":"f","to":"one@example.com","port":null}})",
                          R"("onByDefault":true,"template":null,)");
        const auto& e = std::get<EmailDraft>(d.settings);
        EXPECT_EQ(e.port, 587);
        EXPECT_EQ(e.security, SmtpSecurity::Starttls);
        EXPECT_EQ(e.to, std::vector<std::string>{"one@example.com"});
        EXPECT_FALSE(e.username);
        EXPECT_FALSE(e.password);
        EXPECT_TRUE(d.on_by_default);
    }
    {
        // An empty key stays present and empty, apart from a key that was left out. The lone url
        // becomes a list of one.
        Draft d = drafted(R"({"apprise":{"server":"s","urls":"discord://a/b","key":""}})");
        const auto& a = std::get<AppriseDraft>(d.settings);
        EXPECT_EQ(a.mode, AppriseMode::StatelessUrls);
        EXPECT_TRUE(a.tags.empty());
        ASSERT_TRUE(a.urls);
        EXPECT_EQ(a.urls->size(), 1u);
        ASSERT_TRUE(a.key);
        EXPECT_TRUE(a.key->empty());
    }
    {
        Draft d = drafted(R"({"webhook":{"url":"u"}})");
        const auto& w = std::get<WebhookDraft>(d.settings);
        EXPECT_EQ(w.method, WebhookMethod::Post);
        EXPECT_FALSE(w.headers);
        // Reading a lone value as a list also works for an object, here a single header.
        Draft listed =
            drafted(R"({"webhook":{"method":"PUT","headers":{"name":"A","value":"v"}}})");
        const auto& h = std::get<WebhookDraft>(listed.settings);
        EXPECT_EQ(h.method, WebhookMethod::Put);
        ASSERT_TRUE(h.headers);
        EXPECT_EQ(h.headers->at(0).value.text(), "v");
        // An empty header list counts as given, while headers left out above are absent; the two
        // must not be merged.
        Draft empty = drafted(R"({"webhook":{"headers":[]}})");
        EXPECT_TRUE(std::get<WebhookDraft>(empty.settings).headers);
    }
}

TEST(ChannelInputTest, AnyShapeFaultIsOneMaskedFailureThatRepeatsNothing) {
    // Each text is valid JSON with a fault at some depth: a number where a text belongs, two kinds
    // of settings or none, a missing recipient list, an enum value in lower case, a list in place
    // of the object. 4711 marks the wrong values, so it would show up if a message repeated its
    // input.
    for (std::string_view input : {
             R"({"name":"n","settings":{"webhook":{"headers":[{"name":"A","value":4711}]}}})",
             R"({"name":"n","settings":{"email":{"host":"h","from":"f","to":[],"password":4711}}})",
             R"({"name":"n","settings":{"apprise":{"server":"s","urls":["a",4711]}}})",
             R"({"name":"n","settings":{"ntfy":{"token":4711}}})",
             R"({"name":"n","settings":{"webhook":{},"ntfy":{}}})",
             R"({"name":"n","settings":{"email":null}})",
             R"({"name":"n","settings":{}})",
             R"({"name":"n","settings":{"email":{"host":"h","from":"f"}}})",
             R"({"name":"n","settings":{"webhook":{"method":"post"}}})",
             R"({"name":4711,"settings":{"ntfy":{}}})",
             R"({"name":"n","onByDefault":"4711","settings":{"ntfy":{}}})",
             R"([4711])",
         }) {
        SCOPED_TRACE(input);
        auto parsed = parse(input);
        ASSERT_FALSE(parsed);
        // The whole text is compared, so neither the place of the fault nor its value can slip in.
        EXPECT_EQ(parsed.error().message,
                  "Failed to parse \"NotificationChannelInput\": the channel input is not in the "
                  "shape the API describes");
        // The field is "input" for a fault at any depth.
        EXPECT_EQ(bj::serialize(parsed.error().extensions),
                  R"({"code":"VALIDATION","fields":[{"field":"input","message":)"
                  R"("Check the shape of the channel input against the API reference."}]})");
    }
}

// Parsed on its own, without the Opaque wrapper, the template keeps the detailed message: the
// inner type first, then the type around it. It says "a number" and not which one.
TEST(ChannelInputTest, ATemplateParseFailureNamesEveryEnclosingType) {
    bj::value v = bj::parse(R"({"title":5,"body":"b"})");
    auto parsed = TemplateShape::parse(&v);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message,
              "Expected input type \"String\", found a number. (occurred while parsing "
              "\"NotificationTemplateInput\")");
}

}  // namespace
}  // namespace hub::fleet::notifications::graphql::input
