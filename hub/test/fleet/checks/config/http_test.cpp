/*
 * Checks the validation of an HTTP check's configuration with one table of cases. For each case a
 * valid configuration is built, one change is applied, and validate() must either pass or report
 * exactly the expected reason and field. Cases with two faults pin down which one is reported
 * first, and limits are mostly tried on both sides.
 */
#include "fleet/checks/config/http.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace hub::fleet::checks::config::http {
namespace {

using rules::Problem;
using rules::Reason;

// Sets the URL and leaves the rest at its defaults. The "defaults" case proves that this passes,
// which the other cases rely on.
HttpConfig base() {
    HttpConfig c;
    c.url = "https://status.example/health";
    return c;
}

// The names are distinct and the values plain, so the number of headers is the only thing that can
// be refused.
std::vector<HttpHeader> plain_headers(std::size_t n) {
    std::vector<HttpHeader> hs;
    for (std::size_t i = 0; i < n; ++i) {
        hs.push_back({"X-N" + std::to_string(i), "v"});
    }
    return hs;
}

TEST(HttpConfigTest, ValidationGivesTheFirstProblemAtItsField) {
    // An empty problem, which in the table means that the configuration must pass.
    const std::optional<Problem> ok;
    const std::string prefix = "https://status.example/";
    // Length is checked before form: 2049 spaces are reported as too long, not as an invalid URL.
    // In a JSON pointer "~" may only begin the escapes ~0 and ~1, so "/a~1b" passes while "/a~2"
    // and a final "~" do not; the empty pointer is valid and means the whole document.
    const struct {
        std::string_view what;
        std::function<void(HttpConfig&)> change;
        std::optional<Problem> problem;
    } cases[] = {
        {"defaults", [](HttpConfig&) {}, ok},
        {"timeout 100", [](HttpConfig& c) { c.timeoutMs = 100; }, ok},
        {"timeout 60000", [](HttpConfig& c) { c.timeoutMs = 60000; }, ok},
        {"timeout 99 before the url",
         [](HttpConfig& c) {
             // Both fields are wrong here, and the expected problem shows that the timeout is
             // checked first.
             c.timeoutMs = 99;
             c.url = "nope";
         },
         Problem{Reason::between(100, 60000), "timeoutMs"}},
        {"timeout 60001", [](HttpConfig& c) { c.timeoutMs = 60001; },
         Problem{Reason::between(100, 60000), "timeoutMs"}},
        {"url of 2048 bytes",
         [&](HttpConfig& c) { c.url = prefix + std::string(2048 - prefix.size(), 'a'); }, ok},
        {"url of 2049 bytes that would not parse",
         [](HttpConfig& c) { c.url = std::string(2049, ' '); },
         Problem{Reason::too_long(2048), "url"}},
        {"relative url", [](HttpConfig& c) { c.url = "/health"; }, Problem{Reason::Invalid, "url"}},
        {"upper-case scheme", [](HttpConfig& c) { c.url = "HTTPS://status.example/"; }, ok},
        {"ftp", [](HttpConfig& c) { c.url = "ftp://status.example/"; },
         Problem{Reason::NotWeb, "url"}},
        {"user name", [](HttpConfig& c) { c.url = "https://ann@status.example/"; },
         Problem{Reason::HasCredentials, "url"}},
        {"password only", [](HttpConfig& c) { c.url = "https://:pw@status.example/"; },
         Problem{Reason::HasCredentials, "url"}},
        {"20 headers", [](HttpConfig& c) { c.headers = plain_headers(20); }, ok},
        {"21 headers", [](HttpConfig& c) { c.headers = plain_headers(21); },
         Problem{Reason::too_many(20), "headers"}},
        {"Host header",
         [](HttpConfig& c) {
             c.headers = {{"Host", "x"}};
         },
         Problem{Reason::NamesDestination, "headers"}},
        {"X-Forwarded-Host header",
         [](HttpConfig& c) {
             c.headers = {{"X-Forwarded-Host", "x"}};
         },
         Problem{Reason::NamesDestination, "headers"}},
        {"X-Forwarded-For header",
         [](HttpConfig& c) {
             // This header names the client a request came from, not the host it goes to, so it is
             // allowed where the two above are not.
             c.headers = {{"X-Forwarded-For", "x"}};
         },
         ok},
        {"Authorization with a value",
         [](HttpConfig& c) {
             // Authorization may be listed only without its value; the next case shows that form
             // passing. For X-Api-Key the missing value is itself the problem.
             c.headers = {{"Authorization", "x"}};
         },
         Problem{Reason::Invalid, "headers"}},
        {"Authorization without a value",
         [](HttpConfig& c) {
             c.headers = {{"Authorization", std::nullopt}};
         },
         ok},
        {"X-Api-Key without a value",
         [](HttpConfig& c) {
             c.headers = {{"X-Api-Key", std::nullopt}};
         },
         Problem{Reason::Missing, "headers"}},
        {"tab in a value",
         [](HttpConfig& c) {
             // Tab is the one control character that HTTP allows inside a header value.
             c.headers = {{"X-A", "a\tb"}};
         },
         ok},
        {"line feed in a value",
         [](HttpConfig& c) {
             // A line feed would end the header's line, and the rest of the value could be read as
             // another header.
             c.headers = {{"X-A", "a\nb"}};
         },
         Problem{Reason::ControlCharacters, "headers"}},
        {"escape in a value",
         [](HttpConfig& c) {
             c.headers = {{"X-A", "a\x1b[0m"}};
         },
         Problem{Reason::ControlCharacters, "headers"}},
        {"DEL in a value",
         [](HttpConfig& c) {
             // DEL is 0x7f, above the printable characters, so a test for bytes below 0x20 would
             // not catch it.
             c.headers = {{"X-A", "a\x7f"}};
         },
         Problem{Reason::ControlCharacters, "headers"}},
        {"NUL in a value",
         [](HttpConfig& c) {
             // The length is given because a string built from the literal alone would stop at the
             // NUL and hold just "a".
             c.headers = {{"X-A", std::string("a\0b", 3)}};
         },
         Problem{Reason::ControlCharacters, "headers"}},
        {"body of 65536", [](HttpConfig& c) { c.body = std::string(65536, 'b'); }, ok},
        {"body of 65537", [](HttpConfig& c) { c.body = std::string(65537, 'b'); },
         Problem{Reason::too_long(65536), "body"}},
        {"11 redirects", [](HttpConfig& c) { c.maxRedirects = 11; },
         Problem{Reason::between(0, 10), "maxRedirects"}},
        {"no ranges", [](HttpConfig& c) { c.acceptedStatus.clear(); },
         Problem{Reason::Empty, "acceptedStatus"}},
        {"21 ranges",
         [](HttpConfig& c) {
             // Each range is valid by itself and repeats are no problem of their own, so the count
             // decides.
             c.acceptedStatus.assign(21, StatusRange{200, 200});
         },
         Problem{Reason::too_many(20), "acceptedStatus"}},
        {"range 200 to 199",
         [](HttpConfig& c) {
             // Both ends lie within 100 to 599; the order is wrong, and that is reported with the
             // same reason as an end out of bounds.
             c.acceptedStatus = {{200, 199}};
         },
         Problem{Reason::between(100, 599), "acceptedStatus"}},
        {"range 100 to 599",
         [](HttpConfig& c) {
             c.acceptedStatus = {{100, 599}};
         },
         ok},
        {"range 99 to 200",
         [](HttpConfig& c) {
             // The bad range stands second, so a check that looked only at the first would pass
             // it.
             c.acceptedStatus = {{200, 299}, {99, 200}};
         },
         Problem{Reason::between(100, 599), "acceptedStatus"}},
        {"range 500 to 600",
         [](HttpConfig& c) {
             c.acceptedStatus = {{500, 600}};
         },
         Problem{Reason::between(100, 599), "acceptedStatus"}},
        {"keyword of 1025", [](HttpConfig& c) { c.keyword = std::string(1025, 'k'); },
         Problem{Reason::too_long(1024), "keyword"}},
        {"empty keyword and body",
         [](HttpConfig& c) {
             // A keyword or body that is set but empty is accepted, just like one that is not set.
             c.keyword = "";
             c.body = "";
         },
         ok},
        {"empty pointer", [](HttpConfig& c) { c.jsonQuery = ""; }, ok},
        {"pointer a/b", [](HttpConfig& c) { c.jsonQuery = "a/b"; },
         Problem{Reason::Invalid, "jsonQuery"}},
        {"pointer /a~1b", [](HttpConfig& c) { c.jsonQuery = "/a~1b"; }, ok},
        {"pointer /a~2", [](HttpConfig& c) { c.jsonQuery = "/a~2"; },
         Problem{Reason::Invalid, "jsonQuery"}},
        {"pointer /a~", [](HttpConfig& c) { c.jsonQuery = "/a~"; },
         Problem{Reason::Invalid, "jsonQuery"}},
        {"pointer of 513", [](HttpConfig& c) { c.jsonQuery = "/" + std::string(512, 'p'); },
         Problem{Reason::too_long(512), "jsonQuery"}},
        {"expected of 1025",
         [](HttpConfig& c) {
             // The query is set so that only the length can be refused; an expected value without
             // one is a problem of its own, as the next case shows.
             c.jsonQuery = "/a";
             c.jsonExpected = std::string(1025, 'e');
         },
         Problem{Reason::too_long(1024), "jsonExpected"}},
        {"expected without a query", [](HttpConfig& c) { c.jsonExpected = "1"; },
         Problem{Reason::Missing, "jsonExpected"}},
        {"basic user of 256",
         [](HttpConfig& c) {
             c.auth = {AuthKind::Basic, std::string(256, 'u')};
         },
         ok},
        {"basic user of 257",
         [](HttpConfig& c) {
             // A user name that is too long is reported as Invalid, not with the too_long reason
             // used for other fields.
             c.auth = {AuthKind::Basic, std::string(257, 'u')};
         },
         Problem{Reason::Invalid, "auth"}},
        {"basic user with a colon",
         [](HttpConfig& c) {
             // Basic authentication joins user name and password with a colon, so a colon in the
             // name would move the split.
             c.auth = {AuthKind::Basic, "a:b"};
         },
         Problem{Reason::Invalid, "auth"}},
        {"empty basic user",
         [](HttpConfig& c) {
             c.auth = {AuthKind::Basic, ""};
         },
         Problem{Reason::Invalid, "auth"}},
    };
    for (const auto& c : cases) {
        // Adds the case's name to a failure message, since all cases fail at the same few lines.
        SCOPED_TRACE(c.what);
        // A fresh configuration each time keeps one case's change out of the next.
        HttpConfig config = base();
        c.change(config);
        const auto verdict = config.validate();
        if (c.problem) {
            ASSERT_FALSE(verdict);
            EXPECT_EQ(verdict.error(), *c.problem);
        } else {
            // GoogleTest evaluates the streamed part only when the expectation fails, so the error
            // is read only when there is one.
            EXPECT_TRUE(verdict) << verdict.error().field;
        }
    }
}

}  // namespace
}  // namespace hub::fleet::checks::config::http
