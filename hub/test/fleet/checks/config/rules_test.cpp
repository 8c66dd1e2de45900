/*
 * Checks the rules that judge single values, and the sentences their reasons turn into. A rule
 * takes a field name and a text and returns a Verdict, which reason_of reduces to an optional
 * Reason so that tables can compare it directly. The name table runs each text through four calls
 * side by side, which shows where callers differ on the same input. The header tests cover which
 * names are allowed and which carry secret values.
 */
#include "fleet/checks/config/rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hub::fleet::checks::config::rules {
namespace {

TEST(ReasonTest, DisplaysItsSentenceWithTheNumbers) {
    struct Case {
        Reason reason;
        std::string_view sentence;
    } cases[] = {
        {Reason::between(100, 60000), "must be between 100 and 60000"},
        {Reason::too_long(1024), "is longer than 1024 bytes"},
        {Reason::too_many(20), "has more than 20 entries"},
        {Reason::too_short(8), "is shorter than 8 characters"},
        {Reason::NamesDestination, "must not name the destination; the URL sets it"},
        {Reason::NotAscii, "must be ASCII: write an internationalised domain in its xn-- form"},
        {Reason::NotDomain,
         "must be a domain name such as example.net, with no scheme, path or port"},
        {Reason::OtherVersion, "belongs to the other SNMP version"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display(c.reason), c.sentence);
    }
    // Walks the kinds by number, so it covers those declared from Between to TooShort; a kind
    // added outside that span is not checked until the bounds move. Both numbers, 1 and 2, are
    // passed to each kind, including those whose sentence uses none.
    for (int k = Reason::Between; k <= Reason::TooShort; ++k) {
        const std::string s = display(Reason(static_cast<Reason::Kind>(k), 1, 2));
        // front() and back() on an empty string are undefined, so an empty sentence has to end the
        // test here.
        ASSERT_FALSE(s.empty());
        // Sentences are placed after words such as "This value" and closed by the caller, so a
        // capital or a final full stop would read wrongly.
        EXPECT_TRUE(s.front() >= 'a' && s.front() <= 'z') << s;
        EXPECT_NE(s.back(), '.') << s;
    }
}

struct NameCase {
    std::string text;
    std::optional<Reason> dns;          // underscores allowed
    std::optional<Reason> server_name;  // underscores not allowed
    // Takes names without underscores and also IPv6 addresses, with or without brackets; brackets
    // around a plain name, as in "[printer]", are invalid.
    std::optional<Reason> host;
    // The strictest column: it needs a dotted name and refuses a trailing dot, IP addresses and a
    // last label like "n3t", though it takes "xn--tckwe".
    std::optional<Reason> domain;
};

// Folds a verdict into the form the tables hold, with empty for a pass. The field is checked on
// the way, so a rule that reports under another name fails even when its reason is right.
std::optional<Reason> reason_of(const Verdict& v, std::string_view field) {
    if (v) {
        return std::nullopt;
    }
    EXPECT_EQ(v.error().field, field);
    return v.error().reason;
}

TEST(NameRulesTest, JudgeNamesAsTheirCallersNeed) {
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 bytes, the
    // longest name allowed. Adding "c" gives 254 with a last label of 62, still a legal label, so
    // only the total length is at fault. Adding a dot also gives 254 but passes the DNS and host
    // rules, as the root dot does not count.
    const std::string long_name =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(long_name.size(), 253u);
    const std::optional<Reason> ok;
    const NameCase cases[] = {
        {"example.net", ok, ok, ok, ok},
        {"Example.NET", ok, ok, ok, ok},
        {".", Reason::Empty, Reason::Empty, Reason::Empty, Reason::Empty},
        {"", Reason::Empty, Reason::Empty, Reason::Empty, Reason::Empty},
        {long_name + ".", ok, ok, ok, Reason::NotDomain},
        {long_name + "c", Reason::too_long(253), Reason::too_long(253), Reason::too_long(253),
         Reason::too_long(253)},
        {std::string(64, 'a') + ".net", Reason::Invalid, Reason::Invalid, Reason::Invalid,
         Reason::NotDomain},
        {"_sip._tcp.example.net", ok, Reason::Invalid, Reason::Invalid, Reason::NotDomain},
        {"a..b", Reason::Invalid, Reason::Invalid, Reason::Invalid, Reason::NotDomain},
        {"-a.net", Reason::Invalid, Reason::Invalid, Reason::Invalid, Reason::NotDomain},
        {"a-.net", Reason::Invalid, Reason::Invalid, Reason::Invalid, Reason::NotDomain},
        {"xn--bcher-kva.xn--tckwe", ok, ok, ok, ok},
        {"xn--bcher-kva.XN--tckwe.", ok, ok, ok, Reason::NotDomain},
        {"example", ok, ok, ok, Reason::NotDomain},
        {"example.n3t", ok, ok, ok, Reason::NotDomain},
        {"bücher.de", Reason::Invalid, Reason::Invalid, Reason::Invalid, Reason::NotAscii},
        {"my_host.example.net", ok, Reason::Invalid, Reason::Invalid, Reason::NotDomain},
        {"https://example.net", Reason::Invalid, Reason::Invalid, Reason::Invalid,
         Reason::NotDomain},
        {"example.net:443", Reason::Invalid, Reason::Invalid, Reason::Invalid, Reason::NotDomain},
        {"192.0.2.1", ok, ok, ok, Reason::NotDomain},
        {"[2001:db8::1]", Reason::Invalid, Reason::Invalid, ok, Reason::NotDomain},
        {"2001:db8::1", Reason::Invalid, Reason::Invalid, ok, Reason::NotDomain},
        {"[printer]", Reason::Invalid, Reason::Invalid, Reason::Invalid, Reason::NotDomain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The flag is the only difference between this call and the next: true admits underscores,
        // as in "_sip._tcp.example.net".
        EXPECT_EQ(reason_of(dns_name("name", c.text, true), "name"), c.dns);
        EXPECT_EQ(reason_of(dns_name("serverName", c.text, false), "serverName"), c.server_name);
        EXPECT_EQ(reason_of(host("target", c.text), "target"), c.host);
        EXPECT_EQ(reason_of(registered_domain("domain", c.text), "domain"), c.domain);
    }
}

TEST(HeaderRulesTest, NamesAreTokensThatDoNotNameTheDestination) {
    const std::optional<Reason> ok;
    // The long punctuation row holds the symbols HTTP permits in a token. Names that steer the
    // destination are matched in any case, yet X-Forwarded-For passes because it describes the
    // client.
    const struct {
        std::string name;
        std::optional<Reason> reason;
    } cases[] = {
        {"X-Trace", ok},
        {"X-Forwarded-For", ok},
        {"a!#$%&'*+-.^_|~`9", ok},
        {"", Reason::Empty},
        {std::string(128, 'x'), ok},
        {std::string(129, 'x'), Reason::too_long(128)},
        {"X Trace", Reason::Invalid},
        {"X-Trace:", Reason::Invalid},
        {"a/b", Reason::Invalid},
        {"\"q\"", Reason::Invalid},
        {"Caf\xc3\xa9", Reason::Invalid},
        {"Host", Reason::NamesDestination},
        {"X-FORWARDED-HOST", Reason::NamesDestination},
        {"x-host", Reason::NamesDestination},
        {"Forwarded", Reason::NamesDestination},
        {"X-Forwarded-Server", Reason::NamesDestination},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reason_of(header_name("headers", c.name), "headers"), c.reason);
    }
}

TEST(HeaderRulesTest, SecretHeadersAreTheThreeNamesIgnoringCaseOnly) {
    for (const auto* name : {"Authorization", "COOKIE", "proxy-authorization"}) {
        EXPECT_TRUE(is_secret_header(name)) << name;
    }
    // Surrounding spaces are not trimmed and similar names do not count, so set-cookie and
    // X-Api-Key are treated as plain headers.
    for (const auto* name : {" cookie", "cookie ", "set-cookie", "X-Api-Key", "authorisation"}) {
        EXPECT_FALSE(is_secret_header(name)) << name;
    }
}

}  // namespace
}  // namespace hub::fleet::checks::config::rules
