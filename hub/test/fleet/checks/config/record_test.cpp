/*
 * Pins how a check configuration moves between stored JSON and a CheckConfig, and which values it
 * accepts once read. Reading and validating are separate gates: deserialize refuses documents with
 * wrong keys, types or spellings, while validate judges a config that has already been read and
 * reports one Problem, made of a reason and a field. The tests feed JSON text through read_text,
 * and the larger ones run a table of cases through one loop. A value such as port 0 therefore
 * passes the first gate and fails the second.
 */
#include "fleet/checks/config/record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/json.hpp"

namespace hub::fleet::checks::config {
namespace {

using rules::Problem;
using rules::Reason;

// The text must be valid JSON, because the parsed document is dereferenced and handed to
// deserialize. The refusal cases further down are therefore well-formed JSON with a wrong shape or
// value; a syntax error would test the parser and not CheckConfig.
Read<CheckConfig> read_text(std::string_view text) {
    auto doc = json::parse(text);
    EXPECT_TRUE(doc) << text;
    return CheckConfig::deserialize(*doc);
}

// Stored documents read with their defaults, and written back in full.
TEST(CheckConfigTest, ReadsStoredDocumentsWithDefaultsAndWritesThemBackWhole) {
    // The rows show more than filled-in defaults. Keys come out in a fixed order, so a tcp
    // document stored with port first is written with type first. A null serverName and a username
    // under BEARER are dropped, and the resolver 2001:0db8::1 is written in its shorter form
    // 2001:db8::1. An Authorization header stored as a name alone is written with a null value,
    // while X-A keeps its own.
    const struct {
        std::string_view stored;
        // Compared as exact text, so a change of key order or spacing fails the row even if the
        // JSON still means the same.
        std::string_view written;
        // What timeout() must answer, which the document does not always show: dns, push and group
        // write no timeoutMs, yet answer 5000 ms.
        std::chrono::milliseconds timeout;
    } cases[] = {
        {R"({"type":"icmp"})", R"({"type":"icmp","timeoutMs":2000,"ipVersion":"V4"})",
         std::chrono::milliseconds(2000)},
        {R"({"port":22,"type":"tcp"})", R"({"type":"tcp","port":22,"timeoutMs":5000})",
         std::chrono::milliseconds(5000)},
        {R"({"type":"tls","port":8443})", R"({"type":"tls","port":8443,"timeoutMs":5000})",
         std::chrono::milliseconds(5000)},
        {R"({"type":"tls","serverName":null})", R"({"type":"tls","port":443,"timeoutMs":5000})",
         std::chrono::milliseconds(5000)},
        {R"({"type":"tls","serverName":"a.example","timeoutMs":700})",
         R"({"type":"tls","port":443,"serverName":"a.example","timeoutMs":700})",
         std::chrono::milliseconds(700)},
        {R"({"type":"dns","name":"example.net"})",
         R"({"type":"dns","name":"example.net","recordType":"A"})",
         std::chrono::milliseconds(5000)},
        {R"({"type":"dns","name":"x","recordType":"AAAA","resolver":"2001:0db8::1","expected":"y"})",
         R"({"type":"dns","name":"x","recordType":"AAAA","resolver":"2001:db8::1","expected":"y"})",
         std::chrono::milliseconds(5000)},
        {R"({"type":"push"})", R"({"type":"push"})", std::chrono::milliseconds(5000)},
        {R"({"type":"group"})", R"({"type":"group"})", std::chrono::milliseconds(5000)},
        {R"({"type":"docker","container":"web"})",
         R"({"type":"docker","container":"web","timeoutMs":10000})",
         std::chrono::milliseconds(10000)},
        {R"({"type":"systemd","unit":"nginx.service"})",
         R"({"type":"systemd","unit":"nginx.service","timeoutMs":10000})",
         std::chrono::milliseconds(10000)},
        {R"({"type":"snmp","oid":"1.3.6.1.2.1.1.3.0"})",
         R"({"type":"snmp","port":161,"version":"V2C","oid":"1.3.6.1.2.1.1.3.0","timeoutMs":5000})",
         std::chrono::milliseconds(5000)},
        {R"({"type":"snmp","oid":"1.3","version":"V3","username":"ops","timeoutMs":900})",
         R"({"type":"snmp","port":161,"version":"V3","oid":"1.3","username":"ops","timeoutMs":900})",
         std::chrono::milliseconds(900)},
        {R"({"type":"tailscale_ping"})", R"({"type":"tailscale_ping","timeoutMs":5000})",
         std::chrono::milliseconds(5000)},
        {R"({"type":"domain_expiry","domain":"example.net"})",
         R"({"type":"domain_expiry","domain":"example.net","warnDays":30,"timeoutMs":10000})",
         std::chrono::milliseconds(10000)},
        {R"({"type":"http","url":"https://example.net/"})",
         R"({"type":"http","url":"https://example.net/","method":"GET","headers":[],"maxRedirects":10,)"
         R"("acceptedStatus":[{"from":200,"to":299}],"auth":{"kind":"NONE"},"verifyTls":true,"timeoutMs":10000})",
         std::chrono::milliseconds(10000)},
        {R"({"type":"http","url":"u","method":"POST","body":"b","headers":[{"name":"Authorization"},)"
         R"({"name":"X-A","value":"1"}],"auth":{"kind":"BASIC","username":"ann"},"jsonQuery":"/a",)"
         R"("jsonExpected":"1","keyword":"k","verifyTls":false,"maxRedirects":0,"acceptedStatus":[]})",
         R"({"type":"http","url":"u","method":"POST","headers":[{"name":"Authorization","value":null},)"
         R"({"name":"X-A","value":"1"}],"body":"b","maxRedirects":0,"acceptedStatus":[],"keyword":"k",)"
         R"("jsonQuery":"/a","jsonExpected":"1","auth":{"kind":"BASIC","username":"ann"},"verifyTls":false,)"
         R"("timeoutMs":10000})",
         std::chrono::milliseconds(10000)},
        {R"({"type":"http","url":"u","auth":{"kind":"BEARER","username":"ignored"}})",
         R"({"type":"http","url":"u","method":"GET","headers":[],"maxRedirects":10,)"
         R"("acceptedStatus":[{"from":200,"to":299}],"auth":{"kind":"BEARER"},"verifyTls":true,"timeoutMs":10000})",
         std::chrono::milliseconds(10000)},
    };
    for (const auto& c : cases) {
        // Adds the stored text to failures inside the loop, which would otherwise all point at the
        // same source lines.
        SCOPED_TRACE(c.stored);
        auto config = read_text(c.stored);
        // Has to be an ASSERT, as the lines below dereference config. The streamed detail is
        // evaluated only when the assertion fails, so error() is not asked of a successful read.
        ASSERT_TRUE(config) << config.error().detail;
        EXPECT_EQ(json::write(config->serialize()), c.written);
        EXPECT_EQ(config->timeout(), c.timeout);
        // The written form must itself be readable and give an equal config, so saving a document
        // that was just read loses nothing. This also covers input that the stored column lacks,
        // such as a header with an explicit null value.
        auto again = CheckConfig::deserialize(config->serialize());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *config);
    }
}

// Strictness here keeps a misspelt or misplaced setting from being silently ignored: timeout
// instead of timeoutMs, or urll beside url, refuses the whole document. Keys are tied to the type
// as well, so timeoutMs is refused for dns although icmp takes it.
TEST(CheckConfigTest, RefusesDocumentsItCannotReadWhole) {
    // Numbers are refused here when they do not fit their field, not when they are merely out of
    // policy. Ports 65536 and -1, maxRedirects 300 and timeoutMs 4294967296 (2 to the power 32)
    // cannot be read, whereas port 0 and timeoutMs 1 can, and are left to validate. Nothing is
    // coerced either: 22.0 and "22" are not ports, and "true" is not a boolean. Enumerated words
    // match in exact case, so "get", "v4" and "basic" fail.
    for (const std::string_view text : {
             R"(null)",
             R"("icmp")",
             R"(0)",
             R"([{"type":"icmp"}])",
             R"({})",
             R"({"type":0})",
             R"({"type":"ICMP"})",
             R"({"type":"Icmp"})",
             R"({"type":" icmp"})",
             R"({"type":"tailscale-ping"})",
             R"({"type":"tcp"})",
             R"({"type":"tcp","port":65536})",
             R"({"type":"tcp","port":-1})",
             R"({"type":"tcp","port":22.0})",
             R"({"type":"tcp","port":"22"})",
             R"({"type":"tcp","port":22,"timeout":5000})",
             R"({"type":"icmp","timeoutMs":null})",
             R"({"type":"icmp","timeoutMs":4294967296})",
             R"({"type":"icmp","ipVersion":"v4"})",
             R"({"type":"dns","name":"x","timeoutMs":5000})",
             R"({"type":"dns","name":"x","recordType":"aaaa"})",
             R"({"type":"dns","name":"x","resolver":"example.net"})",
             R"({"type":"dns","name":"x","resolver":"192.0.2.1/24"})",
             R"({"type":"dns"})",
             R"({"type":"docker"})",
             R"({"type":"systemd","unit":5})",
             R"({"type":"domain_expiry"})",
             R"({"type":"push","token":"t"})",
             R"({"type":"snmp"})",
             R"({"type":"snmp","oid":"1.3","community":"public"})",
             R"({"type":"snmp","oid":"1.3","version":"v3"})",
             R"({"type":"snmp","oid":"1.3","username":7})",
             R"({"type":"http"})",
             R"({"type":"http","url":"u","urll":"v"})",
             R"({"type":"http","url":"u","method":"get"})",
             R"({"type":"http","url":"u","headers":[{"name":"a","value":"b","x":1}]})",
             R"({"type":"http","url":"u","headers":[{"value":"b"}]})",
             R"({"type":"http","url":"u","headers":{}})",
             R"({"type":"http","url":"u","acceptedStatus":[{"from":200}]})",
             R"({"type":"http","url":"u","acceptedStatus":[{"from":200,"to":299,"x":1}]})",
             R"({"type":"http","url":"u","maxRedirects":300})",
             R"({"type":"http","url":"u","timeoutMs":-1})",
             R"({"type":"http","url":"u","verifyTls":"true"})",
             R"({"type":"http","url":"u","auth":{"kind":"BASIC"}})",
             R"({"type":"http","url":"u","auth":{"kind":"BASIC","username":"a","password":"p"}})",
             R"({"type":"http","url":"u","auth":{"kind":"basic","username":"a"}})",
             R"({"type":"http","url":"u","auth":{}})",
         }) {
        // Only the refusal is asserted, not its detail, so the reader's messages can change
        // without touching this list.
        EXPECT_FALSE(read_text(text)) << text;
    }
}

TEST(CheckTypeTest, ReadsOnlyTheTwelveStoredIdentifiers) {
    // The cast from index to Value relies on the enumerators running from 0 to count - 1 without
    // gaps. A new type is then covered by this round trip as soon as count includes it.
    for (std::size_t i = 0; i < CheckType::count; ++i) {
        const CheckType type(static_cast<CheckType::Value>(i));
        EXPECT_EQ(CheckType::from_sql(type.sql()), type);
    }
    // The round trip above would still pass if sql() and from_sql() shared a wrong spelling, so
    // literal names are pinned too: underscores in the stored form, upper case in the API form.
    EXPECT_EQ(CheckType::from_sql("tailscale_ping"), CheckType::TailscalePing);
    EXPECT_EQ(CheckType(CheckType::DomainExpiry).api(), "DOMAIN_EXPIRY");
    // Near misses give an empty result: no hyphen for underscore, no case folding, no trimming of
    // the trailing space.
    for (const auto* text : {"tailscale-ping", "", "HTTP", "http "}) {
        EXPECT_EQ(CheckType::from_sql(text), std::nullopt) << text;
    }
}

// The sentence an operator reads, as preparation words it.
std::string message(const rules::Verdict& v) {
    // display() gives a fragment with no capital and no full stop, so both are supplied here. A
    // passing verdict gives an empty string, and error() is not touched in that case.
    return v ? std::string() : "This value " + rules::display(v.error().reason) + ".";
}

// Several rows hold two faults to fix the order of the checks. For tls, port 0 with timeoutMs 1
// reports port, and timeoutMs 1 with serverName "_x" reports timeoutMs, so the order is port,
// timeoutMs, serverName. Reordering the checks in validate changes which field is reported and
// fails these rows.
TEST(CheckConfigTest, ValidationGivesTheFirstProblemAtItsField) {
    // One byte over the 255 allowed for a container name.
    const std::string long_container(256, 'c');
    // Exactly at the limit, so it passes by itself; the failing rows add one more "e" to reach
    // 1025 bytes.
    const std::string expected_1024(1024, 'e');
    const std::optional<Problem> ok;
    const struct {
        // Owns its text, unlike the string_view tables above, because some rows are joined at run
        // time and a view would outlive the temporary. Escapes inside the raw strings are left to
        // the JSON parser: the unit row reaches validation with a single backslash, and the
        // username rows with a real tab and the control character U+0085.
        std::string document;
        // Empty means the document must validate. For snmp the verdict on username depends on the
        // version: under the default V2C a username gives OtherVersion, while under V3 a missing
        // or empty one gives Empty.
        std::optional<Problem> problem;
    } cases[] = {
        {R"({"type":"icmp","timeoutMs":100})", ok},
        {R"({"type":"icmp","timeoutMs":60000})", ok},
        {R"({"type":"icmp","timeoutMs":99})", Problem{Reason::between(100, 60000), "timeoutMs"}},
        {R"({"type":"icmp","timeoutMs":60001})", Problem{Reason::between(100, 60000), "timeoutMs"}},
        {R"({"type":"tcp","port":0,"timeoutMs":1})", Problem{Reason::between(1, 65535), "port"}},
        {R"({"type":"tls","port":0,"timeoutMs":1})", Problem{Reason::between(1, 65535), "port"}},
        {R"({"type":"tls","timeoutMs":1,"serverName":"_x"})",
         Problem{Reason::between(100, 60000), "timeoutMs"}},
        {R"({"type":"tls","serverName":"_x.example"})", Problem{Reason::Invalid, "serverName"}},
        {R"({"type":"tls","serverName":"a.example."})", ok},
        {R"({"type":"dns","name":"."})", Problem{Reason::Empty, "name"}},
        {R"({"type":"dns","name":"_dmarc.example.net"})", ok},
        {R"({"type":"dns","name":"x","expected":")" + expected_1024 + R"("})", ok},
        {R"({"type":"dns","name":"x","expected":")" + expected_1024 + R"(e"})",
         Problem{Reason::too_long(1024), "expected"}},
        {R"({"type":"push"})", ok},
        {R"({"type":"group"})", ok},
        {R"({"type":"docker","container":"web-1.a_b"})", ok},
        {R"({"type":"docker","container":"_web"})", Problem{Reason::Invalid, "container"}},
        {R"({"type":"docker","container":"a/b"})", Problem{Reason::Invalid, "container"}},
        {R"({"type":"docker","container":""})", Problem{Reason::Empty, "container"}},
        {R"({"type":"docker","container":")" + long_container + R"("})",
         Problem{Reason::too_long(255), "container"}},
        {R"({"type":"docker","container":"web","timeoutMs":5})",
         Problem{Reason::between(100, 60000), "timeoutMs"}},
        {R"({"type":"systemd","unit":"getty@tty1.service"})", ok},
        {R"({"type":"systemd","unit":"\\x2d.mount"})", ok},
        {R"({"type":"systemd","unit":"-x.service"})", Problem{Reason::Invalid, "unit"}},
        {R"({"type":"systemd","unit":""})", Problem{Reason::Empty, "unit"}},
        {R"({"type":"tailscale_ping","target":"[fd7a:115c:a1e0::1]"})", ok},
        {R"({"type":"tailscale_ping","target":"100.64.0.1"})", ok},
        {R"({"type":"tailscale_ping","target":"[node]"})", Problem{Reason::Invalid, "target"}},
        {R"({"type":"tailscale_ping","target":"node_1"})", Problem{Reason::Invalid, "target"}},
        {R"({"type":"domain_expiry","domain":"Example.Net"})", ok},
        {R"({"type":"domain_expiry","domain":"example"})", Problem{Reason::NotDomain, "domain"}},
        {R"({"type":"domain_expiry","domain":"example.net","warnDays":0})",
         Problem{Reason::between(1, 365), "warnDays"}},
        {R"({"type":"domain_expiry","domain":"example.net","warnDays":366})",
         Problem{Reason::between(1, 365), "warnDays"}},
        {R"({"type":"domain_expiry","domain":"example.net","warnDays":365,"timeoutMs":99})",
         Problem{Reason::between(100, 60000), "timeoutMs"}},
        {R"({"type":"snmp","oid":"1.3.6","port":0})", Problem{Reason::between(1, 65535), "port"}},
        {R"({"type":"snmp","oid":""})", Problem{Reason::Empty, "oid"}},
        {R"({"type":"snmp","oid":"1"})", Problem{Reason::Invalid, "oid"}},
        {R"({"type":"snmp","oid":"1.3","expected":")" + expected_1024 + R"(e"})",
         Problem{Reason::too_long(1024), "expected"}},
        {R"({"type":"snmp","oid":"1.3","username":"ops"})",
         Problem{Reason::OtherVersion, "username"}},
        {R"({"type":"snmp","oid":"1.3","version":"V3"})", Problem{Reason::Empty, "username"}},
        {R"({"type":"snmp","oid":"1.3","version":"V3","username":""})",
         Problem{Reason::Empty, "username"}},
        {R"({"type":"snmp","oid":"1.3","version":"V3","username":")" + std::string(32, 'u') +
             R"("})",
         ok},
        {R"({"type":"snmp","oid":"1.3","version":"V3","username":")" + std::string(33, 'u') +
             R"("})",
         Problem{Reason::too_long(32), "username"}},
        {R"({"type":"snmp","oid":"1.3","version":"V3","username":"a\tb"})",
         Problem{Reason::ControlCharacters, "username"}},
        {R"({"type":"snmp","oid":"1.3","version":"V3","username":"a\u0085b"})",
         Problem{Reason::ControlCharacters, "username"}},
        {R"({"type":"snmp","oid":"1.3","timeoutMs":60001})",
         Problem{Reason::between(100, 60000), "timeoutMs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        auto config = read_text(c.document);
        // Rows with bad values must still be readable, or they would belong in the refusal list
        // and never reach validate.
        ASSERT_TRUE(config) << config.error().detail;
        const auto verdict = config->validate();
        if (c.problem) {
            // Stops before error() is read from a verdict that holds no error.
            ASSERT_FALSE(verdict);
            // Compares the field and the reason with its numbers, so a changed limit such as 60000
            // fails here even if the kind of problem stays the same.
            EXPECT_EQ(verdict.error(), *c.problem);
        } else {
            // The streamed field is evaluated only if the expectation fails, which is the one case
            // where the verdict has an error to read.
            EXPECT_TRUE(verdict) << verdict.error().field;
        }
    }
}

// The table above compares Problem values; this checks the whole path from document to finished
// sentence for a reason with numbers and two without.
TEST(CheckConfigTest, OperatorsReadTheSentenceOfTheProblem) {
    EXPECT_EQ(message(read_text(R"({"type":"tcp","port":22,"timeoutMs":50})")->validate()),
              "This value must be between 100 and 60000.");
    // "example" is a single label, and a registered domain needs at least a dot, hence the wording
    // with a sample name.
    EXPECT_EQ(
        message(read_text(R"({"type":"domain_expiry","domain":"example"})")->validate()),
        "This value must be a domain name such as example.net, with no scheme, path or port.");
    // The Host header passes reading, since any string can be a header name there, and is turned
    // down by validation.
    EXPECT_EQ(
        message(
            read_text(
                R"({"type":"http","url":"https://a.example/","headers":[{"name":"Host","value":"b"}]})")
                ->validate()),
        "This value must not name the destination; the URL sets it.");
}

}  // namespace
}  // namespace hub::fleet::checks::config
