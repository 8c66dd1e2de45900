/*
 * Runs the HTTP probe against a Node server in a test host and checks its verdict, message and
 * kept details case by case. The fixture starts the server with a fresh certificate, and each
 * attempt sends one configuration through the probe's general entry on a runtime of its own. The
 * tests are tables of configurations with expected messages, where no message means a pass. What
 * the server received is checked through the probe itself, by a JSON query on the echoed request.
 * The redirect rules are also tested directly, without a network.
 */
#include "fleet/checks/probe/http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>

#include "fleet/checks/probe/pki.hpp"
#include "fleet/checks/probe/probe.hpp"
#include "runtime/runtime.hpp"
#include "scalars.hpp"
#include "testing/listening.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::checks::probe {

// A result's kind reads as its name in a test's report.
void PrintTo(ResultKind kind, std::ostream* os) {
    *os << name(kind);
}

namespace {

using namespace std::chrono;
using config::http::AuthKind;
using config::http::HttpConfig;
using config::http::HttpMethod;
using config::secrets::HttpSecrets;
using credentials::secret::Secret;
using pelko::testing::NetnsHost;

// Unwraps the parsed value at once, so it is meant for text known to be an address, such as the
// test host's.
outcome::IpAddr ip(const std::string& text) {
    return scalars::parse_ip(text).value();
}

// Answers by path: /status/N, /chain/N (N redirects down to 200), /to?url=U&code=C
// (a redirect to U), /echo (method, body and headers as JSON), /big (the
// keyword past the first MiB), /small, /json and /text.
constexpr const char* server_script = R"js(
const http = require('http'), https = require('https'), fs = require('fs');
const [cert, key] = process.argv.slice(2);
const handler = (req, res) => {
  const u = new URL(req.url, 'http://x');
  let body = '';
  req.on('data', d => body += d);
  req.on('end', () => {
    const p = u.pathname;
    if (p.startsWith('/status/')) { res.writeHead(+p.slice(8)); return res.end('status'); }
    if (p.startsWith('/chain/')) {
      const n = +p.slice(7);
      if (n === 0) { res.writeHead(200); return res.end('done'); }
      res.writeHead(302, {Location: '/chain/' + (n - 1)}); return res.end();
    }
    if (p === '/to') {
      res.writeHead(+(u.searchParams.get('code') || 302), {Location: u.searchParams.get('url')});
      return res.end();
    }
    if (p === '/echo') {
      res.writeHead(200, {'content-type': 'application/json'});
      return res.end(JSON.stringify({method: req.method, body, headers: req.headers}));
    }
    if (p === '/big') { res.writeHead(200); res.write('a'.repeat(1048576)); return res.end('needle'); }
    if (p === '/small') { res.writeHead(200); return res.end('hay needle hay'); }
    if (p === '/json') {
      res.writeHead(200);
      return res.end(JSON.stringify({n: 7, s: '7', t: true, z: null, o: {a: 1, b: [1, 2]}}));
    }
    if (p === '/text') { res.writeHead(200); return res.end('not json'); }
    res.writeHead(404); res.end();
  });
};
http.createServer(handler).listen(8080);
http.createServer(handler).listen(8081);
https.createServer({cert: fs.readFileSync(cert), key: fs.readFileSync(key)}, handler).listen(8443);
)js";

// Every test gets a new host, server and certificate, so no state passes from one test to the
// next.
class HttpProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before anything is built, so a skipped test leaves both optionals empty and starts
        // no server.
        PELKO_SKIP_UNLESS_ROOT();
        host_.emplace();
        pki_.emplace();
        // The certificate names the address because the https URLs use it literally. Its last
        // second, 2099-12-31 23:59:59 UTC, is compared again in the test of the certificate date,
        // so the two have to change together.
        pki_->issue("web", "IP:" + host_->address(), "20200101000000Z", "20991231235959Z");
        const auto script = pki_->path("server.js");
        // The temporary stream closes with this statement, so node finds the complete script.
        std::ofstream(script) << server_script;
        // The script skips the first two entries of process.argv, node and its own path, and takes
        // the next two as certificate and key, so their order matters here.
        host_->spawn(fmt::format("exec node {} {} {}", script, pki_->path("web.pem"),
                                 pki_->path("web.key")));
        // The listeners come up some time after the spawn, so each port is awaited. 8080 and 8081
        // serve the same handler and differ only as origins. Port 8082 stays closed for the
        // refused connection. A failed ASSERT in SetUp keeps the test body from running.
        for (std::uint16_t port : {8080, 8081, 8443}) {
            ASSERT_TRUE(pelko::testing::wait_for_listener(*host_, port)) << port;
        }
    }

    // The path follows the port directly, so it has to begin with a slash.
    std::string http(std::uint16_t port, const std::string& path) const {
        return fmt::format("http://{}:{}{}", host_->address(), port, path);
    }
    std::string https(const std::string& path) const {
        return fmt::format("https://{}:8443{}", host_->address(), path);
    }

    // The secrets are passed as a plain pointer. Since block_on returns only when the probe is
    // done, they need to live no longer than this call. A null pointer stands for a check without
    // stored secrets.
    ProbeResult attempt(HttpConfig config, const HttpSecrets* secrets = nullptr,
                        targets::AddressPolicy policy = {}) const {
        runtime::Runtime rt({.workers = 1});
        ProbeEnv env(std::move(policy), system_clock::now());
        // "nowhere.invalid" stands for no address: no name server is asked.
        env.names = {{"web.test", {ip(host_->address())}}, {"nowhere.invalid", {}}};
        // The host argument plays no part for an HTTP check: the URL in the configuration says
        // where to connect.
        return rt.block_on(probe::probe("ignored.test", config::CheckConfig{std::move(config)},
                                        std::move(env), secrets));
    }

    // Optional because SetUp may skip before they are built.
    std::optional<NetnsHost> host_;
    std::optional<testing::TestPki> pki_;
};

// All fields other than the URL and the timeout keep their defaults, and the tests rely on some of
// them: 200 and 204 are accepted, 404 and 503 are not, redirects are followed and certificates are
// verified.
HttpConfig get(std::string url) {
    HttpConfig c;
    c.url = std::move(url);
    c.timeoutMs = 5000;
    return c;
}

TEST_F(HttpProbe, JudgesStatusesAndRedirectLimits) {
    const auto address = ip(host_->address());
    // Replaces the whole list of accepted ranges with this one. Like the other helpers it takes
    // its configuration by value, so cases never share a changed one.
    auto accepting = [](HttpConfig c, std::uint16_t from, std::uint16_t to) {
        c.acceptedStatus = {{from, to}};
        return c;
    };
    auto redirects = [](HttpConfig c, std::uint8_t n) {
        c.maxRedirects = n;
        return c;
    };
    // /chain/3 needs three redirects to reach /chain/0, which answers 200. With a limit of 2 the
    // third one is refused. With a limit of 0 the 302 itself is the final answer and is judged
    // like any other status. The address is kept only with a final response: when a redirect is
    // refused or its target can't be reached, it is missing although the first server did answer.
    const struct {
        const char* label;
        HttpConfig config;
        std::optional<std::string> message;
        bool answered;  // a response arrived: the address is kept
    } cases[] = {
        {"plain 200", get(http(8080, "/status/200")), std::nullopt, true},
        {"a name", get("http://web.test:8080/status/204"), std::nullopt, true},
        {"503", get(http(8080, "/status/503")), "unexpected status 503", true},
        {"503 accepted", accepting(get(http(8080, "/status/503")), 500, 599), std::nullopt, true},
        // A range holds both of its ends and nothing past them.
        {"500 accepted in 500-599", accepting(get(http(8080, "/status/500")), 500, 599),
         std::nullopt, true},
        {"599 accepted in 500-599", accepting(get(http(8080, "/status/599")), 500, 599),
         std::nullopt, true},
        {"600 refused in 500-599", accepting(get(http(8080, "/status/600")), 500, 599),
         "unexpected status 600", true},
        {"299 accepted in 200-299", accepting(get(http(8080, "/status/299")), 200, 299),
         std::nullopt, true},
        // A 1xx is no final answer: the edge below a range is tried one up.
        {"200 refused in 201-299", accepting(get(http(8080, "/status/200")), 201, 299),
         "unexpected status 200", true},
        {"no redirects: 302 judged", redirects(get(http(8080, "/chain/1")), 0),
         "unexpected status 302", true},
        {"no redirects: 302 accepted",
         redirects(accepting(get(http(8080, "/chain/1")), 300, 399), 0), std::nullopt, true},
        {"two of two", redirects(get(http(8080, "/chain/2")), 2), std::nullopt, true},
        {"three of two", redirects(get(http(8080, "/chain/3")), 2), "too many redirects", false},
        {"three of three", redirects(get(http(8080, "/chain/3")), 3), std::nullopt, true},
        {"redirect to loopback", get(http(8080, "/to?url=http://127.0.0.1:8080/status/200")),
         "the address is not permitted", false},
        {"redirect to an unknown name", get(http(8080, "/to?url=http://nowhere.invalid/")),
         "the name did not resolve", false},
        {"not found", get(http(8080, "/missing")), "unexpected status 404", true},
        {"closed port", get(http(8082, "/")), "the connection failed: connection refused", false},
        {"not http", get("ftp://" + host_->address() + "/"), "the configuration is not valid",
         false},
    };
    for (const auto& c : cases) {
        auto r = attempt(c.config);
        EXPECT_EQ(r.ok, !c.message) << c.label << ": " << r.message.value_or("");
        EXPECT_EQ(r.message, c.message) << c.label;
        // A kind other than Plain would mean that something beyond the ordinary verdict was
        // reported, which none of these cases should cause.
        EXPECT_EQ(r.kind, ResultKind::Plain) << c.label;
        EXPECT_EQ(r.address.has_value(), c.answered) << c.label;
        if (c.answered) {
            EXPECT_EQ(r.address, address) << c.label;
        }
        // Tied to the pass and not to the answer: a 503 keeps the address but has no response
        // time.
        EXPECT_EQ(r.response_time.has_value(), !c.message) << c.label;
        EXPECT_FALSE(r.cert_not_after) << c.label;
    }
}

TEST_F(HttpProbe, HttpsKeepsTheCertificateDateAndTheServerOnAFailedStatus) {
    // The same moment as the end date given to the certificate in SetUp.
    const auto not_after = sys_days(year(2099) / 12 / 31) + hours(23) + minutes(59) + seconds(59);
    auto unverified = get(https("/status/500"));
    // Needed to get past the handshake, since the system doesn't know the test authority. The
    // certificate's date is read all the same.
    unverified.verifyTls = false;
    auto r = attempt(unverified);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "unexpected status 500");
    // The date and the address come from the connection, so a failed status must not discard them.
    EXPECT_EQ(r.cert_not_after, not_after);
    EXPECT_EQ(r.address, ip(host_->address()));

    unverified.url = https("/status/200");
    auto pass = attempt(unverified);
    EXPECT_TRUE(pass.ok) << pass.message.value_or("");
    EXPECT_EQ(pass.cert_not_after, not_after);

    // The test authority is no root of this system: with verification the
    // handshake is refused, which is no error of the operating system.
    auto verified = attempt(get(https("/status/200")));
    EXPECT_FALSE(verified.ok);
    // The general message, in contrast to a closed port, where the system's own error is added to
    // "the connection failed".
    EXPECT_EQ(verified.message, "the request failed");
}

// An origin is scheme, host and port together. The two plain listeners share an address, so a
// redirect from 8080 to 8081 already leaves the origin.
TEST_F(HttpProbe, KeepsSecretsToTheChecksOrigin) {
    HttpSecrets bearer;
    bearer.bearer_token = Secret(std::string_view("tok"));
    // The configuration names only the kind of sign-in. The token comes separately with the
    // secrets, which is why a case can have one without the other.
    auto with_bearer = [](HttpConfig c) {
        c.auth.kind = AuthKind::Bearer;
        return c;
    };
    HttpSecrets basic;
    basic.password = Secret(std::string_view("p w d"));
    // The user name is part of the configuration and only the password is secret. The Basic scheme
    // joins them with a colon and encodes the result in Base64.
    auto with_basic = [](HttpConfig c) {
        c.auth.kind = AuthKind::Basic;
        c.auth.username = "user";
        return c;
    };
    HttpSecrets cookie;
    cookie.headers.push_back(Secret(std::string_view("c=1")));
    // A header without a value in the configuration takes it from the headers of the secrets.
    auto with_cookie = [](HttpConfig c) {
        c.headers = {{"Cookie", std::nullopt}};
        return c;
    };
    // These values stand openly in the configuration, yet they are held back from another origin
    // just as the secrets are.
    auto with_api_key = [](HttpConfig c) {
        c.headers = {{"X-Api-Key", "k1"}, {"X-Other", "k2"}};
        return c;
    };
    // The query runs on the echoed request, so it shows which headers really arrived. Node reports
    // header names in lower case, hence the lower-case pointers. With no expected value, any value
    // found would pass, so "the JSON query found no value" proves that the header was absent.
    auto asking = [](HttpConfig c, const char* pointer, std::optional<std::string> expected) {
        c.jsonQuery = pointer;
        c.jsonExpected = std::move(expected);
        return c;
    };
    const auto echo_here = http(8080, "/echo");
    const auto echo_elsewhere = http(8081, "/echo");
    // The way back home goes from 8080 to 8081 and again to 8080, where the token has to be sent
    // once more. Its nested URL needs no escaping, because it contains no ampersand that would end
    // the outer parameter. Going from https to http fails as soon as secrets are attached, even
    // though the new origin would not receive them. Without secrets the same redirect is followed.
    const struct {
        const char* label;
        HttpConfig config;
        const HttpSecrets* secrets;
        std::optional<std::string> message;
    } cases[] = {
        {"sent to its own origin",
         asking(with_bearer(get(echo_here)), "/headers/authorization", "Bearer tok"), &bearer,
         std::nullopt},
        {"sent again after a hop back home",
         asking(with_bearer(get(http(8080, "/to?url=" + http(8081, "/to?url=" + echo_here)))),
                "/headers/authorization", "Bearer tok"),
         &bearer, std::nullopt},
        {"kept back from another origin",
         asking(with_bearer(get(http(8080, "/to?url=" + echo_elsewhere))), "/headers/authorization",
                std::nullopt),
         &bearer, "the JSON query found no value"},
        {"the same origin through a redirect",
         asking(with_bearer(get(http(8080, "/to?url=/echo"))), "/headers/authorization",
                "Bearer tok"),
         &bearer, std::nullopt},
        {"https to http with a token",
         with_bearer(get(https("/to?url=" + http(8080, "/status/200")))), &bearer,
         "a redirect left HTTPS while secrets are attached"},
        {"https to http without secrets", get(https("/to?url=" + http(8080, "/status/200"))),
         nullptr, std::nullopt},
        {"basic sign-in",
         asking(with_basic(get(echo_here)), "/headers/authorization", "Basic dXNlcjpwIHcgZA=="),
         &basic, std::nullopt},
        {"a secret header", asking(with_cookie(get(echo_here)), "/headers/cookie", "c=1"), &cookie,
         std::nullopt},
        {"a secret header kept back from another origin",
         asking(with_cookie(get(http(8080, "/to?url=" + echo_elsewhere))), "/headers/cookie",
                std::nullopt),
         &cookie, "the JSON query found no value"},
        {"a written header on a hop of its own origin",
         asking(with_api_key(get(http(8080, "/to?url=/echo"))), "/headers/x-api-key", "k1"),
         nullptr, std::nullopt},
        {"a written header kept back from another origin",
         asking(with_api_key(get(http(8080, "/to?url=" + echo_elsewhere))), "/headers/x-api-key",
                std::nullopt),
         nullptr, "the JSON query found no value"},
        {"every written header kept back from another origin",
         asking(with_api_key(get(http(8080, "/to?url=" + echo_elsewhere))), "/headers/x-other",
                std::nullopt),
         nullptr, "the JSON query found no value"},
        {"a token that is not there", with_bearer(get(echo_here)), nullptr,
         "a secret of the configuration is missing"},
    };
    for (const auto& c : cases) {
        auto config = c.config;
        // The copy is needed because the table is const. Only the https cases depend on the
        // setting; for the others it changes nothing.
        config.verifyTls = false;
        auto r = attempt(config, c.secrets);
        EXPECT_EQ(r.ok, !c.message) << c.label << ": " << r.message.value_or("");
        EXPECT_EQ(r.message, c.message) << c.label;
    }
}

// Both checks work on the first MiB of the body. The server's /big sends exactly 1048576 letters
// before the keyword, so the keyword starts at the first byte that is no longer read.
TEST_F(HttpProbe, ReadsTheBodyForKeywordAndJson) {
    auto keyword = [](HttpConfig c, const char* k) {
        c.keyword = k;
        return c;
    };
    // The expected value is text. A string is compared by its content and any other value by its
    // compact JSON, so the number 7 and the string "7" both match "7", while an object written
    // with spaces does not match.
    auto json = [](HttpConfig c, const char* pointer, std::optional<std::string> expected) {
        c.jsonQuery = pointer;
        c.jsonExpected = std::move(expected);
        return c;
    };
    const auto doc = http(8080, "/json");
    // A null that is present counts as a found value, unlike a missing member. Array positions
    // count from zero, so /o/b/1 in [1, 2] is 2.
    const struct {
        const char* label;
        HttpConfig config;
        std::optional<std::string> message;
    } cases[] = {
        {"keyword found", keyword(get(http(8080, "/small")), "needle"), std::nullopt},
        {"keyword past the first MiB", keyword(get(http(8080, "/big")), "needle"),
         "the keyword was not found in the first 1 MiB of the body"},
        {"keyword in another case", keyword(get(http(8080, "/small")), "Needle"),
         "the keyword was not found in the first 1 MiB of the body"},
        {"number 7 as \"7\"", json(get(doc), "/n", "7"), std::nullopt},
        {"string \"7\" as \"7\"", json(get(doc), "/s", "7"), std::nullopt},
        {"true", json(get(doc), "/t", "true"), std::nullopt},
        {"null without expectation", json(get(doc), "/z", std::nullopt), std::nullopt},
        {"object as compact JSON", json(get(doc), "/o", R"({"a":1,"b":[1,2]})"), std::nullopt},
        {"object spaced", json(get(doc), "/o", R"({"a": 1, "b": [1, 2]})"),
         "the JSON value is not the expected one"},
        {"array element", json(get(doc), "/o/b/1", "2"), std::nullopt},
        {"missing member", json(get(doc), "/nothing", std::nullopt),
         "the JSON query found no value"},
        {"not JSON", json(get(http(8080, "/text")), "/n", std::nullopt), "the body is not JSON"},
        {"past the first MiB", json(get(http(8080, "/big")), "/n", std::nullopt),
         "the body is not JSON"},
    };
    for (const auto& c : cases) {
        auto r = attempt(c.config);
        EXPECT_EQ(r.ok, !c.message) << c.label << ": " << r.message.value_or("");
        EXPECT_EQ(r.message, c.message) << c.label;
        // Holds for failing cases too: the response did arrive, and only its body was judged
        // unfit.
        EXPECT_EQ(r.address, ip(host_->address())) << c.label;
    }
}

TEST_F(HttpProbe, SendsTheMethodBodyAndHeadersAcrossRedirects) {
    // The body is set for every method, including GET, so each redirect case starts with a body
    // that can be kept or dropped.
    auto echoed = [](HttpConfig c, HttpMethod m, const char* pointer, std::string expected) {
        c.method = m;
        c.body = "payload";
        c.jsonQuery = pointer;
        c.jsonExpected = std::move(expected);
        return c;
    };
    // The relative target is resolved against port 8080, so the origin stays the same and only the
    // status code decides what happens to method and body.
    auto see = [&](int code) {
        return get(http(8080, fmt::format("/to?code={}&url=/echo", code)));
    };
    // Node joins repeated header lines with a comma and a space. The expected "1, 2" therefore
    // shows that both lines were sent, and in their order.
    HttpConfig headed = get(http(8080, "/echo"));
    headed.headers = {{"X-One", "1"}, {"X-One", "2"}, {"X-Two", "b"}};
    headed.jsonQuery = "/headers/x-one";
    headed.jsonExpected = "1, 2";
    // A 303 turns both POST and PUT into a GET without a body. A 302 does so for POST but leaves
    // PUT as it is, while 307 and 308 repeat the request unchanged.
    const struct {
        const char* label;
        HttpConfig config;
        std::optional<std::string> message;
    } cases[] = {
        {"POST with its body",
         echoed(get(http(8080, "/echo")), HttpMethod::Post, "/body", "payload"), std::nullopt},
        {"user agent",
         echoed(get(http(8080, "/echo")), HttpMethod::Get, "/headers/user-agent", "pelko-hub"),
         std::nullopt},
        {"303 turns POST into GET", echoed(see(303), HttpMethod::Post, "/method", "GET"),
         std::nullopt},
        {"303 drops the body", echoed(see(303), HttpMethod::Put, "/body", ""), std::nullopt},
        {"302 turns POST into GET", echoed(see(302), HttpMethod::Post, "/method", "GET"),
         std::nullopt},
        {"302 keeps PUT", echoed(see(302), HttpMethod::Put, "/method", "PUT"), std::nullopt},
        {"307 keeps POST", echoed(see(307), HttpMethod::Post, "/method", "POST"), std::nullopt},
        {"308 keeps the body", echoed(see(308), HttpMethod::Post, "/body", "payload"),
         std::nullopt},
        {"repeated header lines", headed, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = attempt(c.config);
        EXPECT_EQ(r.ok, !c.message) << c.label << ": " << r.message.value_or("");
        EXPECT_EQ(r.message, c.message) << c.label;
    }
}

TEST_F(HttpProbe, RefusesBeforeSending) {
    // A line break in a value would end the header line and let the rest be read as a new one.
    HttpConfig newline = get(http(8080, "/status/200"));
    newline.headers = {{"X-Bad", "a\nb"}};
    // The length of the body is for the client to state. A written Content-Length of 5 on a
    // request without a body would leave the server waiting for five bytes that never come.
    HttpConfig framing = get(http(8080, "/status/200"));
    framing.headers = {{"Content-Length", "5"}};
    HttpConfig denied = get(http(8080, "/status/200"));
    HttpConfig denied_name = get("http://web.test:8080/status/200");
    // A /32 covers just the test host's address. The literal and the name web.test both lead
    // there, so the policy has to be applied to the resolved address as well as to the one in the
    // URL.
    const targets::AddressPolicy deny({{ip(host_->address()), 32}});
    const struct {
        const char* label;
        HttpConfig config;
        targets::AddressPolicy policy;
        std::string message;
    } cases[] = {
        {"a newline in a header", newline, {}, "the configuration is not valid"},
        {"a framing header", framing, {}, "the configuration is not valid"},
        {"a denied literal", denied, deny, "the address is not permitted"},
        {"a name of a denied address", denied_name, deny, "the address is not permitted"},
    };
    for (const auto& c : cases) {
        auto r = attempt(c.config, nullptr, c.policy);
        EXPECT_FALSE(r.ok) << c.label;
        EXPECT_EQ(r.message, c.message) << c.label;
        // The address is not reported, although it was known when the refusal was made.
        EXPECT_FALSE(r.address) << c.label;
    }
}

// The test's side of the device's link is an address of the hub's own host:
// no check reaches it, directly or by a redirect, while the device itself
// is reached.
TEST_F(HttpProbe, RefusesTheHubsOwnAddresses) {
    const auto own = host_->peer_address();
    // The mapped form ::ffff:a.b.c.d reaches the same IPv4 address, so it has to be recognized as
    // one of the hub's own. The redirect case starts at the permitted device, which shows that the
    // rule is applied again on each hop.
    const struct {
        const char* label;
        std::string url;
        std::optional<std::string> message;
    } cases[] = {
        {"the device", http(8080, "/status/200"), std::nullopt},
        {"an own address", fmt::format("http://{}:8080/status/200", own),
         "the address is not permitted"},
        {"an own address mapped to IPv6", fmt::format("http://[::ffff:{}]:8080/status/200", own),
         "the address is not permitted"},
        {"a redirect to an own address",
         http(8080, fmt::format("/to?url=http://{}:8080/status/200", own)),
         "the address is not permitted"},
    };
    for (const auto& c : cases) {
        // Uses the default policy, so the refusals don't depend on a configured list.
        auto r = attempt(get(c.url));
        EXPECT_EQ(r.ok, !c.message) << c.label << ": " << r.message.value_or("");
        EXPECT_EQ(r.message, c.message) << c.label;
    }
}

// Needs neither root nor the server: the function is called with parsed URLs, and the names in
// them are not looked up. Outside the fixture, http means the namespace and not the fixture's URL
// helper.
TEST(HttpRules, RedirectRefusals) {
    auto u = [](const char* text) { return url::parse(text).value(); };
    const targets::AddressPolicy policy;
    const std::vector<url::Url> one{u("https://a.test/")};
    // The https URL stands in the middle on purpose. The last hop is already plain http, so a rule
    // that looked only at the previous URL would miss that the chain had been on https.
    const std::vector<url::Url> three{u("http://a.test/"), u("https://b.test/"),
                                      u("http://c.test/")};
    using enum outcome::Reason;
    // The earlier URLs include the first one, so three entries mean that two redirects were
    // followed and the next would be the third, one more than a limit of 2. With one entry, the
    // next is the first redirect and fits a limit of 1. The spans only refer to the vectors above,
    // which have to outlive the table.
    const struct {
        const char* label;
        url::Url next;
        std::span<const url::Url> earlier;
        unsigned max;
        bool secrets;
        std::optional<outcome::Reason> refusal;
    } cases[] = {
        {"within the limit", u("https://b.test/"), one, 1, false, std::nullopt},
        {"past the limit", u("https://b.test/"), three, 2, false, TooManyRedirects},
        {"the limit comes first", u("http://b.test/"), three, 2, true, TooManyRedirects},
        {"down from https with secrets", u("http://b.test/"), one, 5, true, InsecureRedirect},
        {"down from https earlier in the chain", u("http://d.test/"), three, 5, true,
         InsecureRedirect},
        {"down from https without secrets", u("http://b.test/"), one, 5, false, std::nullopt},
        {"a loopback literal", u("http://127.0.0.1/"), one, 5, false, NotPermitted},
        {"another scheme", u("ftp://b.test/"), one, 5, false, NotPermitted},
    };
    for (const auto& c : cases) {
        auto r = http::redirect_refusal(c.next, c.earlier, c.max, c.secrets, policy);
        EXPECT_EQ(r.has_value(), c.refusal.has_value()) << c.label;
        // Both are dereferenced below. A mismatch in presence has already been reported, and the
        // loop goes on with the next case.
        if (r && c.refusal) {
            EXPECT_EQ(r->reason(), *c.refusal) << c.label;
        }
    }
}

}  // namespace
}  // namespace hub::fleet::checks::probe
