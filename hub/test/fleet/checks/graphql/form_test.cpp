/*
 * Checks the step from parsed GraphQL shapes to typed drafts. The tests parse JSON text into an
 * input shape, hand it to create(), update() or config(), and look at the draft or at the errors.
 * create() and update() gather problems from the IDs, the configuration and the settings into one
 * ordered list, while config() gives a single error. The first two also take a token source,
 * passed in as a function so that a test can fix the token, count the draws or make a draw fail.
 */
#include "fleet/checks/graphql/form.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

namespace hub::fleet::checks::graphql::form {
namespace {

namespace bj = boost::json;
namespace cfg = config;

constexpr const char* device = "0190b6a0-0000-7000-8000-000000000001";

std::optional<std::string> fixed_token() {
    return std::string(43, 'T');
}

// Turns JSON text into an input shape. The JSON tree is local and gone on return, so the shape
// must own the strings it holds.
template <class Shape>
Shape parsed(std::string_view text) {
    bj::value v = bj::parse(text);
    auto shape = Shape::parse(&v);
    EXPECT_TRUE(shape) << text << ": " << (shape ? "" : shape.error().message);
    return std::move(*shape);
}

// The second text is pasted straight after the configuration, so it has to start with a comma, as
// in ,"retries":2. The doubled braces are fmt's way to write one literal brace.
std::string with_config(std::string_view config, std::string_view more = "") {
    return fmt::format(R"({{"deviceId":"{}","name":"n","config":{}{}}})", device, config, more);
}

// A list of `n` distinct check IDs, the first repeated at its end.
std::string children(std::size_t n, bool repeat_first = false) {
    std::string out = "[";
    // The last group is i + 10 padded to 12 digits, so i = 0 gives 000000000010 and i = 2 gives
    // 000000000012.
    for (std::size_t i = 0; i < n; ++i)
        out += fmt::format(R"({}"0190b6a0-0000-7000-8000-{:012}")", i ? "," : "", i + 10);
    // This must stay the ID written for i = 0, or the list would hold no duplicate.
    if (repeat_first)
        out += R"(,"0190b6a0-0000-7000-8000-000000000010")";
    return out + "]";
}

std::string fields_of(const std::vector<FieldError>& errors) {
    std::string out;
    for (const auto& e : errors)
        out += e.field + ": " + e.message + "; ";
    return out;
}

TEST(CheckFormTest, EveryProblemOfACreateIsReportedInOrder) {
    // Four faults in three places: two IDs, the configuration and a setting. The later ones are
    // still checked after the device fails.
    auto form = create(
        parsed<input::CreateShape>(
            R"({"deviceId":"not-an-id","parentId":"x","name":"n","config":{"tcp":{"port":-1}},"retries":300})"),
        fixed_token);
    ASSERT_FALSE(form);
    // token_failed marks a failed draw, not a fault in what the client sent, so it stays false
    // beside field errors.
    EXPECT_FALSE(form.error().token_failed);
    EXPECT_EQ(fields_of(form.error().fields),
              "deviceId: That id is not valid.; parentId: That id is not valid.; "
              "port: This number is out of range.; retries: This number is out of range.; ");

    auto settings = create(
        parsed<input::CreateShape>(with_config(
            R"({"push":true})",
            R"(,"intervalSeconds":-1,"retries":-1,"retryIntervalSeconds":-1,"degradedThresholdMs":-1)")),
        fixed_token);
    ASSERT_FALSE(settings);
    EXPECT_EQ(fields_of(settings.error().fields),
              "intervalSeconds: This number is out of range.; retries: This number is out of "
              "range.; retryIntervalSeconds: This number is out of range.; degradedThresholdMs: "
              "This number is out of range.; ");
}

TEST(CheckFormTest, EachTypeFillsItsDefaultsAndRefusesWhatItCannotHold) {
    struct Case {
        std::string config;
        std::optional<cfg::Variant> made;             // a plain record
        std::pair<std::string, std::string> refused;  // else the field error
    };
    const auto out_of_range = [](std::string field) {
        return std::pair{std::move(field), std::string("This number is out of range.")};
    };
    // In the icmp rows a field left out and one sent as null give the same default. The form asks
    // whether a number fits its type and leaves a timeout of 0 alone: port 65535 passes, 65536 and
    // -1 do not. With two bad fields the first one checked is named, so port 65536 beside
    // timeoutMs -1 gives port, and a status range up to 70000 wins over maxRedirects -1. Domain
    // names are lowered, ExAmple.NET to example.net. A group may hold 100 children, and 101 are
    // refused.
    const std::vector<Case> cases = {
        {R"({"icmp":{}})", cfg::Icmp{2000, cfg::IpVersion::V4}, {}},
        {R"({"icmp":{"timeoutMs":null,"ipVersion":null}})",
         cfg::Icmp{2000, cfg::IpVersion::V4},
         {}},
        {R"({"icmp":{"timeoutMs":0,"ipVersion":"V6"}})", cfg::Icmp{0, cfg::IpVersion::V6}, {}},
        {R"({"icmp":{"timeoutMs":-5}})", std::nullopt, out_of_range("timeoutMs")},
        {R"({"tcp":{"port":65535}})", cfg::Tcp{65535, 5000}, {}},
        {R"({"tcp":{"port":65536,"timeoutMs":-1}})", std::nullopt, out_of_range("port")},
        {R"({"tcp":{"port":-1}})", std::nullopt, out_of_range("port")},
        {R"({"tcp":{"port":80,"timeoutMs":-1}})", std::nullopt, out_of_range("timeoutMs")},
        {R"({"tls":{}})", cfg::Tls{443, std::nullopt, 5000}, {}},
        {R"({"tls":{"port":null,"serverName":"h"}})", cfg::Tls{443, "h", 5000}, {}},
        {R"({"dns":{"name":"n"}})",
         cfg::Dns{"n", cfg::DnsRecordType::A, std::nullopt, std::nullopt},
         {}},
        {R"({"dns":{"name":"n","recordType":null,"expected":"e"}})",
         cfg::Dns{"n", cfg::DnsRecordType::A, std::nullopt, "e"},
         {}},
        {R"({"docker":{"container":"c"}})", cfg::Docker{"c", 10000}, {}},
        {R"({"systemd":{"unit":"u","timeoutMs":-1}})", std::nullopt, out_of_range("timeoutMs")},
        {R"({"systemd":{"unit":"u"}})", cfg::Systemd{"u", 10000}, {}},
        {R"({"tailscalePing":{}})", cfg::TailscalePing{std::nullopt, 5000}, {}},
        {R"({"domainExpiry":{"domain":"ExAmple.NET"}})",
         cfg::DomainExpiry{"example.net", 30, 10000},
         {}},
        {R"({"domainExpiry":{"domain":"e.net","warnDays":-1,"timeoutMs":-1}})", std::nullopt,
         out_of_range("warnDays")},
        {R"({"push":false})", std::nullopt, {"config", "Send push: true."}},
        {R"({"group":{"childIds":)" + children(100) + "}}", cfg::Group{}, {}},
        {R"({"group":{"childIds":)" + children(101) + "}}",
         std::nullopt,
         {"childIds", "A group takes at most 100 children."}},
        {R"({"group":{"childIds":["0190b6a0-0000-7000-8000-000000000010","12"]}})",
         std::nullopt,
         {"childIds", "That id is not valid."}},
        {R"({"http":{"url":"u","maxRedirects":256}})", std::nullopt, out_of_range("maxRedirects")},
        {R"({"http":{"url":"u","maxRedirects":-1,"acceptedStatus":{"from":200,"to":70000}}})",
         std::nullopt, out_of_range("acceptedStatus")},
        {R"({"http":{"url":"u","timeoutMs":-1}})", std::nullopt, out_of_range("timeoutMs")},
        {R"({"snmp":{"oid":"1.3","port":65536}})", std::nullopt, out_of_range("port")},
    };
    for (const auto& c : cases) {
        auto draft = config(parsed<input::ConfigShape>(c.config));
        if (!c.made) {
            ASSERT_FALSE(draft) << c.config;
            EXPECT_EQ(draft.error().field, c.refused.first) << c.config;
            EXPECT_EQ(draft.error().message, c.refused.second) << c.config;
            continue;
        }
        ASSERT_TRUE(draft) << c.config << ": " << draft.error().message;
        // Two variants are unwrapped: the draft's value must hold a Definition, and that must hold
        // a CheckConfig. HTTP and SNMP input arrives as other alternatives, so their rows here are
        // refusals.
        const auto* definition = std::get_if<model::Definition>(&draft->value);
        ASSERT_TRUE(definition) << c.config;
        const auto* plain = std::get_if<cfg::CheckConfig>(definition);
        ASSERT_TRUE(plain) << c.config;
        // A group's IDs are kept in draft->children, so the group of 100 compares equal to an
        // empty cfg::Group.
        EXPECT_EQ(plain->value, *c.made) << c.config;
    }
}

TEST(CheckFormTest, AGroupListsEachChildOnceInTheOrderSent) {
    // Four IDs are sent, ending in 10, 11, 12 and 10 again. The repeat is dropped and the first
    // place kept, so index 0 ends in 10 and index 2 in 12.
    auto draft =
        config(parsed<input::ConfigShape>(R"({"group":{"childIds":)" + children(3, true) + "}}"));
    ASSERT_TRUE(draft);
    ASSERT_EQ(draft->children.size(), 3u);
    EXPECT_EQ(draft->children[0].to_string(), "0190b6a0-0000-7000-8000-000000000010");
    EXPECT_EQ(draft->children[2].to_string(), "0190b6a0-0000-7000-8000-000000000012");
}

TEST(CheckFormTest, HttpAndSnmpInputsKeepTheirSecretsAndTakeTheirDefaults) {
    auto draft = config(parsed<input::ConfigShape>(
        R"({"http":{"url":"https://h/","maxRedirects":255,"acceptedStatus":null,
            "headers":[{"name":"Authorization","value":"A"},{"name":"X-Trace","value":"B"}],
            "auth":{"basic":{"username":"u","password":"p"}}}})"));
    ASSERT_TRUE(draft);
    // HTTP input keeps its secrets beside the settings, not in them, so the draft holds an
    // HttpInput instead of a CheckConfig.
    auto& http = std::get<cfg::secrets::HttpInput>(std::get<model::Definition>(draft->value));
    EXPECT_EQ(http.settings.url, "https://h/");
    EXPECT_EQ(http.settings.method, cfg::http::HttpMethod::Get);
    EXPECT_EQ(http.settings.maxRedirects, 255);
    EXPECT_TRUE(http.settings.acceptedStatus.empty());  // the rules refuse it later
    EXPECT_TRUE(http.settings.verifyTls);
    EXPECT_EQ(http.settings.timeoutMs, 10000u);
    ASSERT_EQ(http.headers.size(), 2u);
    EXPECT_EQ(http.headers[0].name, "Authorization");
    EXPECT_EQ(http.headers[0].value.text(), "A");
    EXPECT_EQ(http.headers[1].value.text(), "B");
    auto& basic = std::get<cfg::secrets::credentials_kind::Basic>(http.credentials);
    EXPECT_EQ(basic.username, "u");
    EXPECT_EQ(basic.password.text(), "p");

    auto defaults = config(parsed<input::ConfigShape>(R"({"http":{"url":"u"}})"));
    ASSERT_TRUE(defaults);
    auto& plain = std::get<cfg::secrets::HttpInput>(std::get<model::Definition>(defaults->value));
    // Left out, the accepted range is 200 to 299. The null sent above gave an empty list instead,
    // so for this field the two must be kept apart.
    EXPECT_EQ(plain.settings.acceptedStatus, (std::vector{cfg::http::StatusRange{200, 299}}));
    EXPECT_TRUE(std::holds_alternative<cfg::secrets::credentials_kind::None>(plain.credentials));

    auto snmp = config(parsed<input::ConfigShape>(
        R"({"snmp":{"oid":"1.3.6","port":null,"version":null,"community":"public","timeoutMs":null}})"));
    ASSERT_TRUE(snmp);
    auto& in = std::get<cfg::snmp::SnmpInput>(std::get<model::Definition>(snmp->value));
    EXPECT_EQ(in.config.port, 161);
    EXPECT_EQ(in.config.version, cfg::snmp::SnmpVersion::V2C);
    EXPECT_EQ(in.config.timeoutMs, 5000u);
    ASSERT_TRUE(in.community);
    EXPECT_EQ(in.community->text(), "public");
    EXPECT_FALSE(in.authPassword || in.privacyPassword);
}

TEST(CheckFormTest, ACreateFillsTheSettingsAndRetriesByType) {
    struct Case {
        std::string config;
        std::string more;
        unsigned retries;
    };
    // A domain expiry check starts with 0 retries and an ICMP check with 3. A sent number wins, so
    // 2 stays 2 for domain expiry, and a null counts as not sent.
    const std::vector<Case> cases = {
        {R"({"domainExpiry":{"domain":"example.net"}})", "", 0},
        {R"({"icmp":{}})", "", 3},
        {R"({"domainExpiry":{"domain":"example.net"}})", R"(,"retries":2)", 2},
        {R"({"icmp":{}})", R"(,"retries":null)", 3},
    };
    for (const auto& c : cases) {
        auto made = create(parsed<input::CreateShape>(with_config(c.config, c.more)), fixed_token);
        ASSERT_TRUE(made) << c.config;
        EXPECT_EQ(made->retries, c.retries) << c.config << c.more;
        // The store refuses a domain expiry check's interval of 60.
        EXPECT_EQ(made->intervalSeconds, 60u);
        EXPECT_EQ(made->retryIntervalSeconds, 20u);
        EXPECT_EQ(made->degradedThresholdMs, 1000u);
        EXPECT_FALSE(made->invert);
        EXPECT_EQ(made->device.to_string(), device);
        EXPECT_FALSE(made->parent);
    }
}

TEST(CheckFormTest, APushCheckDrawsItsTokenOnlyOnceTheFormIsSound) {
    // The alphabet is that of URL-safe Base64, so a token can stand in a URL without escaping.
    auto token = fresh_push_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 43u);
    EXPECT_EQ(token->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(*fresh_push_token(), *token);

    auto made =
        create(parsed<input::CreateShape>(with_config(R"({"push":true})")), fresh_push_token);
    ASSERT_TRUE(made);
    EXPECT_EQ(std::get<model::PushDefinition>(made->definition).token.size(), 43u);

    int drawn = 0;
    // Counts its calls and fails at each, so it shows both whether a token was drawn and how a
    // failed draw is reported.
    TokenSource counting = [&]() -> std::optional<std::string> {
        ++drawn;
        return std::nullopt;
    };
    // The bad retries refuse the form before the source is asked, so drawn stays 0.
    auto refused = create(
        parsed<input::CreateShape>(with_config(R"({"push":true})", R"(,"retries":-1)")), counting);
    ASSERT_FALSE(refused);
    EXPECT_EQ(drawn, 0);
    // Now the form is sound and the source is asked. Its nullopt comes back as token_failed with
    // no field errors, which lets a caller tell the hub's own failure from bad input.
    auto failed = create(parsed<input::CreateShape>(with_config(R"({"push":true})")), counting);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().token_failed);
    EXPECT_TRUE(failed.error().fields.empty());

    auto renewed = update(parsed<input::UpdateShape>(R"({"config":{"push":true}})"), fixed_token);
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(renewed->new_token);
    EXPECT_EQ(std::get<model::PushDefinition>(*renewed->definition).token, std::string(43, 'T'));
}

TEST(CheckFormTest, AnUpdateChangesOnlyWhatIsSent) {
    auto empty = update(parsed<input::UpdateShape>("{}"), fixed_token);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->is_empty());
    // The parent has three states: Keep when the field is absent, Remove when it is null and a
    // CheckId when an ID is sent.
    EXPECT_TRUE(std::holds_alternative<Keep>(empty->parent));

    auto leave = update(parsed<input::UpdateShape>(R"({"parentId":null})"), fixed_token);
    ASSERT_TRUE(leave);
    EXPECT_TRUE(std::holds_alternative<Remove>(leave->parent));
    // Leaving the group is a change in itself, so Remove must count against is_empty().
    EXPECT_FALSE(leave->is_empty());

    auto move =
        update(parsed<input::UpdateShape>(R"({"parentId":"0190b6a0-0000-7000-8000-000000000005"})"),
               fixed_token);
    ASSERT_TRUE(move);
    EXPECT_EQ(std::get<CheckId>(move->parent).to_string(), "0190b6a0-0000-7000-8000-000000000005");

    // A configuration sent is a whole new one: what it leaves out is the
    // type's default, not the stored value.
    auto icmp =
        update(parsed<input::UpdateShape>(R"({"config":{"icmp":{}},"invert":true})"), fixed_token);
    ASSERT_TRUE(icmp);
    EXPECT_EQ(std::get<cfg::CheckConfig>(*icmp->definition).value,
              cfg::Variant(cfg::Icmp{2000, cfg::IpVersion::V4}));
    EXPECT_EQ(icmp->invert, true);
    // A setting that was not sent stays unset and is not filled with the default a create would
    // use.
    EXPECT_FALSE(icmp->settings.retries);
    EXPECT_FALSE(icmp->new_token);

    auto bad = update(parsed<input::UpdateShape>(
                          R"({"parentId":"x","config":{"tcp":{"port":-1}},"retries":256})"),
                      fixed_token);
    ASSERT_FALSE(bad);
    EXPECT_EQ(fields_of(bad.error().fields),
              "parentId: That id is not valid.; port: This number is out of range.; retries: This "
              "number is out of range.; ");
}

}  // namespace
}  // namespace hub::fleet::checks::graphql::form
