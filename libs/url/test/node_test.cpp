// The parser against node's URL (tools/peers' node) over one table of
// addresses: every getter the hub reads must give node's text, and a text
// node refuses must be refused.

#include "testing/node.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "url/url.hpp"

namespace {

struct Case {
    std::string input;
    const char* base = nullptr;
};

// Absolute addresses, grouped by what they exercise. Labels that break the
// bidi rule ("a" then an Arabic letter, a digit before Hebrew) are not here:
// node lets them through, browsers refuse them, and so do we (url_test).
const std::vector<Case>& absolute_cases() {
    static const std::vector<Case> cases = {
        // case, scheme and default ports
        {"HTTPS://Example.COM:443/a"},
        {"HTTP://EXAMPLE.com\a"},
        {"hTtP://ExAmPlE.cOm/PaTh?QuErY#FrAgMeNt"},
        {"http://example.com:80/"},
        {"http://example.com:0080/"},
        {"http://example.com:443/"},
        {"https://example.com:80/"},
        {"ws://example.com:80/chat"},
        {"wss://example.com:443/chat"},
        {"wss://example.com:8443/chat"},
        {"ftp://example.com:21/file"},
        {"ftp://example.com:2121/file"},
        {"http://example.com:/"},
        {"http://example.com:65535/"},
        {"http://example.com:65536/"},
        {"http://example.com:99999999999999999999/"},
        {"http://example.com:8a/"},
        {"http://example.com:-1/"},
        {"http://example.com: 80/"},
        {"http://example.com:0/"},
        {"http://example.com:00000000000000000000080/"},
        {"https://example.com:443"},
        {"https://example.com"},
        {"https://example.com?"},
        {"https://example.com#"},
        {"http://example.com.:80/"},
        {"http://[::1]:80/"},
        {"http://[::1]:8080/"},
        {"http://1.2.3.4:0x50/"},
        // IPv4 number forms
        {"http://0x7f.1/"},
        {"http://127.1/"},
        {"http://0300.0250.0.1/"},
        {"http://127.0.0.1/"},
        {"http://2130706433/"},
        {"http://0x7f000001/"},
        {"http://017700000001/"},
        {"http://0x7F.0.0.1/"},
        {"http://0X7F.0.0.1/"},
        {"http://127.0.0.1./"},
        {"http://127.0.0.1../"},
        {"http://127.0.0.0x1/"},
        {"http://1.2.3/"},
        {"http://1.2/"},
        {"http://1.65536/"},
        {"http://1.16777216/"},
        {"http://1.2.65536/"},
        {"http://1.2.3.256/"},
        {"http://256.1.1.1/"},
        {"http://4294967295/"},
        {"http://4294967296/"},
        {"http://1.2.3.4.5/"},
        {"http://1.2.3.4.5.example/"},
        {"http://0x/"},
        {"http://0x.0x.0/"},
        {"http://00/"},
        {"http://08/"},
        {"http://09.1.1.1/"},
        {"http://0xg/"},
        {"http://1.2.3.08/"},
        {"http://1.2.3.0x1g/"},
        {"http://example.0x1/"},
        {"http://example.123/"},
        {"http://123.example/"},
        {"http://1.example.2/"},
        {"http://%30%78%37%66.1/"},
        {"http://%31%32%37.0.0.1/"},
        {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/"},  // fullwidth digits
        {"http://1\xe3\x80\x82"
         "2\xe3\x80\x82"
         "3\xe3\x80\x82"
         "4/"},  // ideographic full stops
        {"http://0.0.0.0/"},
        {"http://999999999999999999999/"},
        {"http://0xffffffff/"},
        {"http://0x100000000/"},
        {"http://.1.2.3.4/"},
        {"http://1..2.3/"},
        {"foo://0x7f.1/"},
        // IPv6
        {"http://[::ffff:1.2.3.4]/"},
        {"http://[::FFFF:1.2.3.4]/"},
        {"http://[::1]/"},
        {"http://[::]/"},
        {"http://[0:0:0:0:0:0:0:1]/"},
        {"http://[2001:DB8::1]/"},
        {"http://[2001:db8:0:0:1:0:0:1]/"},
        {"http://[2001:0db8:0000:0000:0000:0000:0000:0001]/"},
        {"http://[1:0:0:2:0:0:0:3]/"},
        {"http://[1:2:3:4:5:6:7:8]/"},
        {"http://[1:2:3:4:5:6:7:8:9]/"},
        {"http://[1:2:3:4:5:6:7::]/"},
        {"http://[::1:2:3:4:5:6:7]/"},
        {"http://[1::2::3]/"},
        {"http://[1:2:3:4:5:6:1.2.3.4]/"},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]/"},
        {"http://[::1.2.3]/"},
        {"http://[::1.2.3.4.5]/"},
        {"http://[::1.2.3.256]/"},
        {"http://[::01.2.3.4]/"},
        {"http://[::1.2.3.4x]/"},
        {"http://[::ffff:127.0.0.1]/"},
        {"http://[0::ffff:0:0]/"},
        {"http://[12345::]/"},
        {"http://[g::]/"},
        {"http://[:1]/"},
        {"http://[1:]/"},
        {"http://[::1/"},
        {"http://::1]/"},
        {"http://[]/"},
        {"http://[::1]x/"},
        {"http://[::1]:/"},
        {"http://[%3A%3A1]/"},
        {"http://[::1%25eth0]/"},
        {"http://[fe80::1]/"},
        {"http://[FE80:0:0:0:200:5EFF:FE00:5301]/"},
        {"foo://[::1]/"},
        {"foo://[::1/"},
        // percent-encoding of paths, queries, fragments and user info
        {"http://example.com/a b"},
        {"http://example.com/a%20b"},
        {"http://example.com/a%2fb"},
        {"http://example.com/%zz"},
        {"http://example.com/%"},
        {"http://example.com/\"<>`{}|^"},
        {"http://example.com/\xc3\xa9"},
        {"http://example.com/\xe2\x98\x95?\xe2\x98\x95#\xe2\x98\x95"},
        {"http://example.com/?a b\"<>'#"},
        {"foo://example.com/?a b\"<>'"},
        {"http://example.com/#a b\"<>`{}"},
        {"http://example.com/?q=%41&r=%zz"},
        {"http://example.com/?#"},
        {"http://example.com/??"},
        {"http://example.com/##"},
        {"http://example.com/a?b#c?d#e"},
        {"http://example.com/[]"},
        {"http://example.com/'"},
        {"http://example.com/\x7f"},
        {"http://example.com/\x01"},
        {"http://us er:pa ss@example.com/"},
        {"http://user:pass@example.com/"},
        {"http://user@example.com/"},
        {"http://:pass@example.com/"},
        {"http://user:@example.com/"},
        {"http://@example.com/"},
        {"http://:@example.com/"},
        {"http://a@b@example.com/"},
        {"http://a:b:c@example.com/"},
        {"http://a%40b@example.com/"},
        {"http://\xc3\xa9:\xc3\xa9@example.com/"},
        {"http://user@/"},
        {"http://user:pass@/"},
        {"http://a;b=c@example.com/"},
        {"http://example.com:80@evil.example/"},
        {"http://example.com#@evil.example/"},
        {"https://host#a@b"},
        // IDN
        {"http://\xe2\x98\x95.example/"},  // ☕.example
        {"http://\xc3\x96"
         "BB.at/"},                     // ÖBB.at
        {"http://M\xc3\xbcnchen.de/"},  // München
        {"http://xn--mnchen-3ya.de/"},
        {"http://XN--MNCHEN-3YA.de/"},
        {"http://fa\xc3\x9f.de/"},             // faß: non-transitional keeps ß
        {"http://\xce\xb5\xce\xbb.example/"},  // ελ
        {"http://\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88/"},  // 例え.テスト
        {"http://"
         "\xef\xbd\x85\xef\xbd\x98\xef\xbd\x81\xef\xbd\x8d\xef\xbd\x90\xef\xbd\x8c\xef\xbd\x85."
         "com/"},
        {"http://ex\xc2\xad"
         "ample.com/"},  // soft hyphen is mapped away
        {"http://example\xe3\x80\x82"
         "com/"},  // ideographic full stop
        {"http://xn--/"},
        {"http://xn--a/"},
        {"http://xn--zz-zzz/"},
        {"http://a.xn--p1ai/"},
        {"http://\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84/"},  // пример.рф
        {"http://\xd8\xa7\xd8\xae\xd8\xaa\xd8\xa8\xd8\xa7\xd8\xb1.example/"},           // Arabic
        {"http://\xd7\x90"
         "1.example/"},  // Hebrew then a digit
        {"http://a\xe2\x80\x8d"
         "b.example/"},  // ZWJ outside a joining context
        {"http://a\xe2\x80\x8c"
         "b.example/"},                                            // ZWNJ outside a joining context
        {"http://\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d.example/"},  // ZWJ after a virama
        {"http://-example-.com/"},
        {"http://ab--cd.com/"},
        {"http://a..b/"},
        {"http://.example.com/"},
        {"http://example.com../"},
        {"http://" + std::string(70, 'a') + ".com/"},
        {"http://" + std::string(260, 'a') + "/"},
        {"http://ex_ample.com/"},
        {"http://ex*ample.com/"},
        {"http://ex!ample.com/"},
        {"http://ex$ample.com/"},
        {"http://ex&ample.com/"},
        {"http://ex'ample.com/"},
        {"http://ex(ample.com/"},
        {"http://ex+ample.com/"},
        {"http://ex,ample.com/"},
        {"http://ex;ample.com/"},
        {"http://ex=ample.com/"},
        {"http://ex~ample.com/"},
        {"http://ex%ample.com/"},
        {"http://ex%25ample.com/"},
        {"http://ex%2example.com/"},
        {"http://ex%41mple.com/"},
        {"http://ex%00ample.com/"},
        {"http://ex%ffample.com/"},
        {"http://ex%c3%a9ample.com/"},
        {"http://ex%e2%98%95.com/"},
        {"http://ex%2Fample.com/"},
        {"http://ex ample.com/"},
        {"http://ex<ample.com/"},
        {"http://ex>ample.com/"},
        {"http://ex^ample.com/"},
        {"http://ex|ample.com/"},
        {"http://ex\x7f"
         "ample.com/"},
        {"http://ex\x01"
         "ample.com/"},
        {"http://ex\xef\xbf\xbd"
         "ample.com/"},
        {"http://\xf0\x9f\x98\x80.example/"},
        {"http://\xe2\x80\x8b.example/"},       // zero-width space
        {"http://\xe2\x84\xa1.example/"},       // ℡ maps to "tel"
        {"http://\xe2\x91\xa0.example/"},       // ① maps to "1"
        {"http://\xe2\x91\xa0.\xe2\x91\xa1/"},  // ①.②: maps to a number
        {"foo://\xe2\x98\x95.example/"},
        {"foo://ex%41mple/"},
        {"foo://EXAMPLE/"},
        {"foo://ex ample/"},
        {"foo://ex%ample/"},
        // tabs, newlines, spaces and controls
        {" http://example.com"},
        {"http://example.com "},
        {"\t\n http://example.com/ \r\n"},
        {"ht\ttp://exa\nmple.com/pa\rth"},
        {"http://example.com/a\tb\nc"},
        {"http://exa mple.com/"},
        {"\x01http://example.com/\x1f"},
        {std::string("http://example.com/\0", 20)},
        {std::string("http://exa\0mple.com/", 20)},
        {"\xc2\xa0http://example.com/"},
        {"http://example.com/\xc2\xa0"},
        {"http://\texample.com/"},
        {"http://example.com:8\t0/"},
        // backslashes and slashes
        {"http:\\\\example.com\\a\\b"},
        {"http:/\\example.com/"},
        {"http:\\/example.com/"},
        {"https://host/a\\b"},
        {"foo://host/a\\b"},
        {"http:/example.com"},
        {"http:example.com"},
        {"http:///example.com"},
        {"http:////example.com"},
        {"http://"},
        {"http:"},
        {"http:/"},
        {"http://?"},
        {"http://#"},
        {"http://:80/"},
        {"http://example.com\\\\@evil/"},
        {"https:/\\/\\/example.com"},
        // paths and dot segments
        {"http://example.com/a/./b/../c"},
        {"http://example.com/a/b/.."},
        {"http://example.com/a/b/."},
        {"http://example.com/.."},
        {"http://example.com/../../a"},
        {"http://example.com/%2e/a/%2E%2e/b"},
        {"http://example.com/.%2E/a"},
        {"http://example.com/a/%2e%2"},
        {"http://example.com/a/...b"},
        {"http://example.com//a//b"},
        {"http://example.com/a/.?q"},
        {"http://example.com/a/..#f"},
        {"http://example.com"},
        {"http://example.com/"},
        {"http://example.com?q"},
        {"http://example.com#f"},
        // other schemes, up to their scheme and beyond
        {"ftp://host/"},
        {"data:,text"},
        {"data:text/plain;base64,SGVsbG8="},
        {"mailto:someone@example.com"},
        {"mailto:Some One <someone@example.com>"},
        {"javascript:alert(1)"},
        {"urn:isbn:0451450523"},
        {"tel:+1-555-0100"},
        {"foo:"},
        {"foo:/"},
        {"foo://"},
        {"foo:///"},
        {"foo://host"},
        {"foo://host:123/path?q#f"},
        {"foo://user:pass@host:123/"},
        {"foo://host:99999/"},
        {"foo://host:x/"},
        {"foo:/a/../b"},
        {"foo:a b?c d#e f"},
        {"foo:\xc3\xa9"},
        {"foo:/.//p"},
        {"web+demo:/.//not-a-host/"},
        {"foo://host/a b"},
        {"FOO://HOST/PATH"},
        {"a+b-c.d://host/"},
        {"1http://example.com/"},
        {"+http://example.com/"},
        {"ht%74p://example.com/"},
        {"h\xc3\xa9://example.com/"},
        {"file:///etc/passwd"},
        {"file://localhost/etc/passwd"},
        {"file://LOCALHOST/etc"},
        {"file://host/share/file"},
        {"file:///C:/Windows"},
        {"file:///C|/Windows"},
        {"file:C:/Windows"},
        {"file://C:/Windows"},
        {"file:/a/b/../../.."},
        {"file:"},
        {"file://host:80/x"},
        {"file://[::1]/x"},
        {"file://1.2.3.4/x"},
        {"file://0x7f.1/x"},
        {"file:///a?b#c"},
        {"blob:https://example.com/uuid"},
        // no scheme at all
        {""},
        {" "},
        {"example.com"},
        {"//example.com/"},
        {"/path"},
        {"?q"},
        {"#f"},
        {"localhost:8080"},
        {"127.0.0.1:8080"},
        {"[::1]:8080"},
        {"://example.com"},
        {":"},
        {"http"},
        {"\xe2\x98\x95"},
    };
    return cases;
}

// References against bases, as a redirect's Location is followed.
const std::vector<Case>& relative_cases() {
    static const std::vector<Case> cases = {
        {"/next", "https://example.com/a/b?q#f"},
        {"next", "https://example.com/a/b?q#f"},
        {"./next", "https://example.com/a/b"},
        {"../next", "https://example.com/a/b/c"},
        {"../../../../next", "https://example.com/a/b"},
        {"..", "https://example.com/a/b/c"},
        {".", "https://example.com/a/b/c"},
        {"", "https://example.com/a/b?q#f"},
        {"?x=1", "https://example.com/a/b?q#f"},
        {"#g", "https://example.com/a/b?q#f"},
        {"//other.example/p", "https://example.com/a"},
        {"//other.example:8443/p", "https://example.com/a"},
        {"///other.example/p", "https://example.com/a"},
        {"\\\\other.example\\p", "https://example.com/a"},
        {"\\p", "https://example.com/a/b"},
        {"/\\other.example/p", "https://example.com/a"},
        {"http://other.example/p", "https://example.com/a"},
        {"https:/p", "https://example.com/a/b"},
        {"https:p", "https://example.com/a/b"},
        {"http:p", "https://example.com/a/b"},
        {"http:/p", "https://example.com/a/b"},
        {"HTTPS://Other.Example", "https://example.com/a"},
        {" /next ", "https://example.com/a"},
        {"/ne\txt", "https://example.com/a"},
        {"/a b?c d#e f", "https://example.com/"},
        {"/\xe2\x98\x95", "https://example.com/"},
        {"//\xe2\x98\x95.example/", "https://example.com/"},
        {"//[::1]:8080/", "https://example.com/"},
        {"//0x7f.1/", "http://example.com/"},
        {"//user:pass@other.example/", "https://example.com/"},
        {"//", "https://example.com/a"},
        {"//:80/", "https://example.com/a"},
        {"/..", "https://example.com/a/b"},
        {"/%2e%2e/x", "https://example.com/a/b"},
        {"a/./b/../c", "https://example.com/d/e"},
        {"?", "https://example.com/a?q"},
        {"#", "https://example.com/a#f"},
        {"mailto:x@example.com", "https://example.com/"},
        {"data:,x", "https://example.com/"},
        {"foo:bar", "https://example.com/"},
        {"next", "foo://host/a/b"},
        {"/next", "foo://host/a/b"},
        {"//h2/next", "foo://host/a/b"},
        {"next", "foo:/a/b"},
        {"next", "mailto:a@example.com"},
        {"#frag", "mailto:a@example.com"},
        {"?q", "mailto:a@example.com"},
        {"next", "file:///a/b"},
        {"/next", "file:///C:/a/b"},
        {"..", "file:///C:/a"},
        {"../..", "file:///C:/a"},
        {"//host/x", "file:///a"},
        {"D:/x", "file:///C:/a"},
        {"?q", "file:///a/b"},
        {"/rdap/", "https://rdap.example/"},
        {"domain/example.com", "https://rdap.example/rdap/"},
        {"domain/example.com", "https://rdap.example/rdap"},
        {"https://example.com:443/x", "http://example.com/"},
        {"//example.com:80/x", "http://example.com/"},
    };
    return cases;
}

struct Field {
    const char* name;
    std::string (*get)(const url::Url&);
};

const Field fields[] = {
    {"href", [](const url::Url& u) { return u.href(); }},
    {"protocol", [](const url::Url& u) { return u.protocol(); }},
    {"username", [](const url::Url& u) { return u.username; }},
    {"password", [](const url::Url& u) { return u.password; }},
    {"host", [](const url::Url& u) { return u.host_text(); }},
    {"hostname", [](const url::Url& u) { return u.hostname(); }},
    {"port", [](const url::Url& u) { return u.port_text(); }},
    {"pathname", [](const url::Url& u) { return u.pathname(); }},
    {"search", [](const url::Url& u) { return u.search(); }},
    {"hash", [](const url::Url& u) { return u.hash(); }},
    {"origin", [](const url::Url& u) { return u.browser_origin(); }},
};

// node's verdict on every case: null for a refusal, else its getters.
json::Array ask_node(const std::vector<Case>& cases) {
    json::Array request;
    for (const auto& c : cases) {
        json::Object o;
        o.insert("input", c.input);
        o.insert("base", c.base ? json::Value(c.base) : json::Value(nullptr));
        request.emplace_back(std::move(o));
    }
    auto output =
        pelko::testing::run_node_file(std::string(PELKO_SOURCE_DIR) + "/libs/url/test/node_url.cjs",
                                      json::write(json::Value(std::move(request))));
    if (!output) {
        ADD_FAILURE() << "node did not run";
        return {};
    }
    auto parsed = json::parse(*output);
    if (!parsed || !parsed->if_array() || parsed->if_array()->size() != cases.size()) {
        ADD_FAILURE() << "node gave no answer for every case";
        return {};
    }
    return std::move(*parsed->if_array());
}

void compare_with_node(const std::vector<Case>& cases) {
    const json::Array verdicts = ask_node(cases);
    if (verdicts.size() != cases.size()) {
        return;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string label = "input \"" + c.input + "\"";
        if (c.base) {
            label += std::string(" against \"") + c.base + "\"";
        }
        url::Result<url::Url> ours = std::unexpected(url::Error{});
        if (c.base) {
            auto base = url::parse(c.base);
            ASSERT_TRUE(base) << c.base;
            ours = url::resolve(c.input, *base);
        } else {
            ours = url::parse(c.input);
        }
        const json::Object* theirs = verdicts[i].if_object();
        if (!theirs) {
            EXPECT_FALSE(ours) << label << ": node refuses it, we read " << ours->href();
            continue;
        }
        if (!ours) {
            ADD_FAILURE() << label << ": node reads " << *theirs->find("href")->if_string()
                          << ", we refuse: " << url::describe(ours.error());
            continue;
        }
        for (const auto& f : fields) {
            EXPECT_EQ(f.get(*ours), *theirs->find(f.name)->if_string())
                << label << ", field " << f.name;
        }
    }
}

TEST(UrlAgainstNode, ParsesAbsoluteAddressesAsNodeDoes) {
    compare_with_node(absolute_cases());
}

TEST(UrlAgainstNode, ResolvesReferencesAsNodeDoes) {
    compare_with_node(relative_cases());
}

}  // namespace
