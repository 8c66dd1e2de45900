/*
 * Tests what a browser's request has to pass at the hub: the session cookie, the Origin header
 * against the public origin, and the Host against loopback or listener names. Table rows hold
 * headers or a host with the expected verdict. Pure checks are called directly, while the loopback
 * layer is put on a small router and judged by status, body and log. Where the log counts, each
 * row opens its own capture before the call, so no row sees another's lines.
 */
#include "fleet/access/browser.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fleet/access/rebinding.hpp"
#include "fleet/events/process_log.hpp"
#include "http/call.hpp"
#include "http/html.hpp"

namespace hub::fleet::access {
namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

// insert adds a further field where set would replace the earlier one. The rows with two cookies
// or two origins depend on this.
http::RequestHead head_with(const Headers& headers) {
    http::RequestHead head;
    for (const auto& [name, value] : headers) {
        head.insert(name, value);
    }
    return head;
}

TEST(SessionCookie, FindsTheOneWellFormedCookie) {
    struct Case {
        const char* name;
        Headers headers;
        std::optional<std::string> expected;
    };
    // A pair is split at its first =, so V== keeps its tail, and spaces around name and value are
    // trimmed. A second cookie of the name yields nothing, even with an equal value in another
    // header, because neither can be preferred. A control or non-ASCII byte in any cookie header
    // voids the good cookie too.
    const Case cases[] = {
        {"among others", {{"cookie", "a=1; __Host-pelko=V; b=2"}}, "V"},
        {"quoted", {{"cookie", "__Host-pelko=\"V\""}}, "V"},
        {"spaces around", {{"cookie", "a=1;  __Host-pelko  =  V  ; b=2"}}, "V"},
        {"pair without = skipped", {{"cookie", "junk; __Host-pelko=V"}}, "V"},
        {"value keeps later =", {{"cookie", "__Host-pelko=V=="}}, "V=="},
        {"twice in one header", {{"cookie", "__Host-pelko=V; __Host-pelko=W"}}, std::nullopt},
        {"twice across headers",
         {{"cookie", "__Host-pelko=V"}, {"cookie", "__Host-pelko=V"}},
         std::nullopt},
        {"empty", {{"cookie", "__Host-pelko="}}, std::nullopt},
        {"two quotes only", {{"cookie", "__Host-pelko=\"\""}}, std::nullopt},
        {"other case", {{"cookie", "__host-pelko=V"}}, std::nullopt},
        {"bad byte elsewhere", {{"cookie", "__Host-pelko=V"}, {"cookie", "a=\x01"}}, std::nullopt},
        {"non-ascii", {{"cookie", "__Host-pelko=V; a=\xc3\xa9"}}, std::nullopt},
        {"none", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto head = head_with(c.headers);
        auto found = browser::cookie::single(head, browser::cookie_name);
        // The value found is copied into an owning string so that both sides of the comparison
        // have the same type.
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.expected);
    }
}

TEST(SameOriginVerdict, IsTheExactPublicOrigin) {
    const origin::PublicOrigin hub{"https://hub.example:8443"};
    struct Case {
        Headers headers;
        bool expected;
    };
    // The comparison is of exact text: a capital in the host, a closing slash or a missing port
    // each fail. A repeated header fails even when both values are right, and so does an absent
    // one.
    const Case cases[] = {
        {{{"origin", "https://hub.example:8443"}}, true},
        {{{"origin", "https://HUB.example:8443"}}, false},
        {{{"origin", "https://hub.example:8443/"}}, false},
        {{{"origin", "https://hub.example"}}, false},
        {{{"origin", "https://hub.example:8443"}, {"origin", "https://hub.example:8443"}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(browser::SameOrigin::of(head_with(c.headers), hub), c.expected);
    }
    EXPECT_FALSE(browser::SameOrigin::of(head_with({{"origin", "https://"}}),
                                         origin::PublicOrigin{"https://"}));
}

TEST(SessionCookie, SetAndClearValues) {
    auto set = browser::signed_in("T0k3n");
    // 604800 seconds are 7 * 24 * 60 * 60, seven days. Browsers take a __Host- cookie only with
    // Secure, Path=/ and no Domain, so these attributes can't be changed freely. Max-Age=0 in the
    // clearing value makes the browser drop the cookie.
    EXPECT_EQ(set.value,
              "__Host-pelko=T0k3n; Max-Age=604800; Path=/; Secure; HttpOnly; SameSite=Strict");
    EXPECT_TRUE(set.sensitive);
    auto cleared = browser::signed_out();
    EXPECT_EQ(cleared.value, "__Host-pelko=; Max-Age=0; Path=/; Secure; HttpOnly; SameSite=Strict");
    // Only the value that carries a token is marked sensitive; the clearing one holds nothing to
    // hide.
    EXPECT_FALSE(cleared.sensitive);
    // The scheme alone changes, https to wss and http to ws, while host and port are kept. Any
    // other scheme gives an empty text, so callers have to expect one.
    EXPECT_EQ(origin::PublicOrigin{"https://hub.example:8443"}.websocket(),
              "wss://hub.example:8443");
    EXPECT_EQ(origin::PublicOrigin{"http://127.0.0.1:8080"}.websocket(), "ws://127.0.0.1:8080");
    EXPECT_EQ(origin::PublicOrigin{"ftp://x"}.websocket(), "");
}

TEST(LoopbackNames, AcceptsOnlyLoopbackHosts) {
    const std::pair<const char*, bool> cases[] = {
        {"LOCALHOST:8443", true},
        {"localhost.", false},
        {"[::1]:8443", true},
        {"[::1]", true},
        {"[0:0:0:0:0:0:0:1]", false},
        {"127.0.0.1:99999", true},
        {"127.0.0.1:", false},
        {"127.0.0.1:123456", false},
        {"127.0.0.1:8a", false},
        {"127.0.0.2", false},
        {"::1", false},
        {"", false},
        {"127.0.0.1", true},
        {"[::1]x", false},
    };
    for (const auto& [host, expected] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(rebinding::is_loopback_host(host), expected);
    }
}

TEST(LoopbackNames, LayerRefusesForeignHostsAndOrigins) {
    http::Router router;
    router.get("/health", [](http::Request&) -> http::asio::awaitable<http::Response> {
        co_return http::text(bh::status::ok, "ok");
    });
    // Only the two desktop origins are permitted in this test, which is why the row with the hub's
    // own loopback origin expects 403. The layer gets that origin only when it is listed, as in
    // the logging test below.
    router.layer(rebinding::loopback_names_layer({"pelko://app", "http://pelko.app"}));
    auto service = router.service();
    struct Case {
        const char* name;
        std::string target;
        Headers headers;
        unsigned status;
    };
    // Every Origin header has to be a permitted one, so two permitted origins pass and a single
    // foreign one beside them fails. Without a Host header the host is taken from an absolute
    // target; with neither, the request is refused.
    const Case cases[] = {
        {"plain", "/health", {{"host", "127.0.0.1"}}, 200},
        {"web view", "/health", {{"host", "localhost:8443"}, {"origin", "pelko://app"}}, 200},
        {"own loopback origin",
         "/health",
         {{"host", "127.0.0.1:8443"}, {"origin", "https://127.0.0.1:8443"}},
         403},
        {"two permitted origins",
         "/health",
         {{"host", "[::1]"}, {"origin", "pelko://app"}, {"origin", "http://pelko.app"}},
         200},
        {"one foreign origin",
         "/health",
         {{"host", "[::1]"}, {"origin", "pelko://app"}, {"origin", "http://evil"}},
         403},
        {"rebinding name", "/health", {{"host", "evil.example"}}, 403},
        {"no host", "/health", {}, 403},
        {"absolute target", "http://127.0.0.1:8443/health", {}, 200},
        {"bad host byte", "/health", {{"host", "127.0.0.1\x7f"}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = http::testing::call(service, {bh::verb::get, c.target, c.headers});
        EXPECT_EQ(response.result_int(), c.status);
        // A refusal carries no body, so the caller learns nothing from it beyond the status.
        if (c.status == 403) {
            EXPECT_EQ(response.body(), "");
        }
    }
}

TEST(LoopbackNames, OnlyTheListeningAddressItselfIsTheHubsOwnOrigin) {
    const auto at = [](const char* address, unsigned short port) {
        return asio::ip::tcp::endpoint(asio::ip::make_address(address), port);
    };
    struct Case {
        std::string origin;
        asio::ip::tcp::endpoint listening;
        bool own;
    };
    const auto v4 = at("127.0.0.1", 8443);
    const Case cases[] = {
        {"http://127.0.0.1:8443", v4, true},
        {"https://127.0.0.1:8443", v4, true},
        {"http://127.0.0.1:8444", v4, false},
        {"http://127.0.0.1", v4, false},
        {"http://localhost:8443", v4, false},
        {"http://[::1]:8443", v4, false},
        {"http://127.0.0.2:8443", v4, false},
        {"https://hub.pelko.app", v4, false},
        {"http://127.0.0.1:8443.rebind.example", v4, false},
        {"http://127.0.0.1", at("127.0.0.1", 80), true},
        {"https://127.0.0.1", at("127.0.0.1", 443), true},
        {"http://127.0.0.1:443", at("127.0.0.1", 443), true},
        {"https://127.0.0.1", at("127.0.0.1", 80), false},
        {"http://[::1]:9000", at("::1", 9000), true},
        {"http://127.0.0.1:9000", at("::1", 9000), false},
        {"http://localhost:9000", at("::1", 9000), false},
        {"http://[::ffff:127.0.0.1]:9000", at("::ffff:127.0.0.1", 9000), false},
        {"http://10.0.0.1:8443", at("10.0.0.1", 8443), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin + " at " + c.listening.address().to_string() + ":" +
                     std::to_string(c.listening.port()));
        EXPECT_EQ(rebinding::is_own_loopback_origin(origin::PublicOrigin{c.origin}, c.listening),
                  c.own);
    }
}

// A refusal is a blank page in a browser, so the log says what was refused:
// the Host and the Origin, and which of them failed.
TEST(LoopbackNames, EachRefusalIsLoggedWithItsHostAndOrigin) {
    // The wildcard route answers every path, so a status other than 200 can come only from the
    // layer.
    http::Router router;
    router.get("/{*rest}", [](http::Request&) -> http::asio::awaitable<http::Response> {
        co_return http::text(bh::status::ok, "script");
    });
    const std::string own = "http://127.0.0.1:8443";
    // The hub's own origin is in the list this time, and only in this exact form: the rows with
    // https, with localhost or with [::1] on the same port are still refused.
    router.layer(rebinding::loopback_names_layer({"pelko://app", "http://pelko.app", own}));
    auto service = router.service();
    struct Case {
        const char* name;
        Headers headers;
        unsigned status;
        const char* refused;  // empty: nothing logged
        const char* host;
        const char* origin;
    };
    const char* script = "/_app/immutable/entry/start.js";
    // The host is judged before the origin: a row where both are foreign is logged as refused for
    // its host. Of two origins the log names the one that failed, not the first one sent. A
    // missing header is logged as empty text, and a host with a control byte is replaced by a
    // fixed phrase, so that no escape sequence reaches a terminal.
    const Case cases[] = {
        {"the hub's own page", {{"host", "127.0.0.1:8443"}, {"origin", own}}, 200, "", "", ""},
        {"no origin", {{"host", "127.0.0.1:8443"}}, 200, "", "", ""},
        {"the web view", {{"host", "localhost:8443"}, {"origin", "pelko://app"}}, 200, "", "", ""},
        {"another port",
         {{"host", "127.0.0.1:8443"}, {"origin", "http://127.0.0.1:8444"}},
         403,
         "origin",
         "127.0.0.1:8443",
         "http://127.0.0.1:8444"},
        {"localhost for 127.0.0.1",
         {{"host", "localhost:8443"}, {"origin", "http://localhost:8443"}},
         403,
         "origin",
         "localhost:8443",
         "http://localhost:8443"},
        {"the other loopback family",
         {{"host", "[::1]:8443"}, {"origin", "http://[::1]:8443"}},
         403,
         "origin",
         "[::1]:8443",
         "http://[::1]:8443"},
        {"another scheme",
         {{"host", "127.0.0.1:8443"}, {"origin", "https://127.0.0.1:8443"}},
         403,
         "origin",
         "127.0.0.1:8443",
         "https://127.0.0.1:8443"},
        {"a rebinding name",
         {{"host", "rebind.attacker.example:8443"},
          {"origin", "http://rebind.attacker.example:8443"}},
         403,
         "host",
         "rebind.attacker.example:8443",
         "http://rebind.attacker.example:8443"},
        {"a rebinding name with the hub's origin",
         {{"host", "rebind.attacker.example:8443"}, {"origin", own}},
         403,
         "host",
         "rebind.attacker.example:8443",
         "http://127.0.0.1:8443"},
        {"a null origin",
         {{"host", "127.0.0.1:8443"}, {"origin", "null"}},
         403,
         "origin",
         "127.0.0.1:8443",
         "null"},
        {"the own origin, then another",
         {{"host", "127.0.0.1:8443"}, {"origin", own}, {"origin", "http://evil.example"}},
         403,
         "origin",
         "127.0.0.1:8443",
         "http://evil.example"},
        {"no host", {}, 403, "host", "", ""},
        {"a host a terminal would act on",
         {{"host", "127.0.0.1\x1b[2J"}, {"origin", own}},
         403,
         "host",
         "(not visible ASCII)",
         "http://127.0.0.1:8443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row starts the count at zero. Its level is info, below the WARN
        // of a refusal, so a passing row also proves that nothing was written at info.
        events::process_log::Capture capture("info");
        auto response = http::testing::call(service, {bh::verb::get, script, c.headers});
        EXPECT_EQ(response.result_int(), c.status);
        const auto lines = capture.lines();
        if (std::string_view(c.refused).empty()) {
            EXPECT_TRUE(lines.empty()) << (lines.empty() ? "" : lines.front());
            continue;
        }
        EXPECT_EQ(response.body(), "");
        // Asserted before front() is read, which would be undefined on an empty list. More than
        // one line would mean that a refusal is logged twice.
        ASSERT_EQ(lines.size(), 1u);
        auto line = boost::json::parse(lines.front()).as_object();
        EXPECT_EQ(line["level"], "WARN");
        EXPECT_EQ(line["target"], "pelko_hub::fleet::access::rebinding");
        auto& fields = line["fields"].as_object();
        EXPECT_EQ(fields["message"],
                  "request refused: a hub with a link answers only a loopback host, without an "
                  "origin or with the desktop's or its own");
        EXPECT_EQ(fields["refused"], c.refused);
        EXPECT_EQ(fields["host"], c.host);
        EXPECT_EQ(fields["origin"], c.origin);
        // The path asked for stays out of the log line; only host and origin are told.
        EXPECT_EQ(lines.front().find("start.js"), std::string::npos) << lines.front();
    }
}

// A browser that loads a page by another loopback name would show it blank,
// every script of it refused: it is shown where the page opens instead. A
// page's own requests, and callers that are no browser, pass as before.
TEST(LoopbackNames, APageLoadedByAnotherLoopbackNameNamesTheHubsOwnAddress) {
    const std::string own = "http://127.0.0.1:8443";
    // Both services permit the same origins and differ only in the named address. With nullopt the
    // layer has no address to point to, so it must let the page through instead of refusing it.
    const auto service_with = [&](std::optional<std::string> named) {
        http::Router router;
        router.get("/{*rest}", [](http::Request&) -> http::asio::awaitable<http::Response> {
            co_return http::text(bh::status::ok, "page");
        });
        router.layer(rebinding::loopback_names_layer({"pelko://app", own}, std::move(named)));
        return router.service();
    };
    const auto with_own = service_with(own);
    const auto without_own = service_with(std::nullopt);
    // Browsers send sec-fetch-dest: document when the user loads a page, which is how the layer
    // tells a page from its scripts and from other clients.
    const Headers page_at_localhost = {{"host", "localhost:8443"}, {"sec-fetch-dest", "document"}};
    struct Case {
        const char* name;
        Headers headers;
        bool own_known;
        unsigned status;
        bool told;  // the page that names the hub's own address
    };
    // The page is shown only when all conditions meet: exactly one sec-fetch-dest that reads
    // document in any case, a loopback host on the hub's own port but under another name, and a
    // known own address. The script row is refused as well, but for its origin, so it gets no
    // page. A frame, a client without the header and a doubled header fall through to the route.
    const Case cases[] = {
        {"a page at localhost", page_at_localhost, true, 403, true},
        {"a page at [::1]",
         {{"host", "[::1]:8443"}, {"sec-fetch-dest", "document"}},
         true,
         403,
         true},
        {"a page at LOCALHOST, said in capitals",
         {{"host", "LOCALHOST:8443"}, {"sec-fetch-dest", "Document"}},
         true,
         403,
         true},
        // Another port is a link agent's on another computer, where the
        // hub's address is not this one.
        {"a page at another port",
         {{"host", "localhost:9000"}, {"sec-fetch-dest", "document"}},
         true,
         200,
         false},
        {"the hub's own page",
         {{"host", "127.0.0.1:8443"}, {"sec-fetch-dest", "document"}},
         true,
         200,
         false},
        {"a script of the page at localhost",
         {{"host", "localhost:8443"},
          {"sec-fetch-dest", "script"},
          {"origin", "http://localhost:8443"}},
         true,
         403,
         false},
        {"a frame", {{"host", "localhost:8443"}, {"sec-fetch-dest", "iframe"}}, true, 200, false},
        {"a client that is no browser", {{"host", "localhost:8443"}}, true, 200, false},
        {"two destinations",
         {{"host", "localhost:8443"},
          {"sec-fetch-dest", "document"},
          {"sec-fetch-dest", "document"}},
         true,
         200,
         false},
        {"a hub whose own address is not its listener's", page_at_localhost, false, 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events::process_log::Capture capture("info");
        auto response = http::testing::call(c.own_known ? with_own : without_own,
                                            {bh::verb::get, "/devices", c.headers});
        EXPECT_EQ(response.result_int(), c.status);
        const std::string body = response.body();
        // Compared with told instead of asserted true, so a row that expects no page also fails if
        // the link turns up.
        EXPECT_EQ(body.find("<a href=\"http://127.0.0.1:8443\">http://127.0.0.1:8443</a>") !=
                      std::string::npos,
                  c.told)
            << body;
        // The sentence is escaped before the search because the page holds it as HTML; the raw
        // text would not be found if it has a character that needs escaping.
        EXPECT_EQ(body.find(http::html_escaped(rebinding::elsewhere_sentence)) != std::string::npos,
                  c.told)
            << body;
        if (c.told) {
            // The policy forbids loading anything, so the page has to work as plain markup,
            // without scripts or outside styles.
            EXPECT_EQ(http::testing::header(response, "content-security-policy"),
                      "default-src 'none'");
            EXPECT_EQ(body.find("<script"), std::string::npos);
            const auto lines = capture.lines();
            ASSERT_EQ(lines.size(), 1u);
            // auto copies the fields out of the parsed value, which is a temporary here; a
            // reference would be left dangling after this line.
            auto fields = boost::json::parse(lines.front()).as_object()["fields"].as_object();
            EXPECT_EQ(fields["refused"], "page");
            // The host is logged as it was sent, so LOCALHOST:8443 keeps its capitals. This reads
            // the first header of the row, so host must stay first in every row with told set.
            EXPECT_EQ(fields["host"], c.headers.front().second.c_str());
        }
    }
}

TEST(ListenerNames, OnlyTheListenersOwnNamesAndThePublicHostPass) {
    const auto at = [](const char* address, unsigned short port) {
        return asio::ip::tcp::endpoint(asio::ip::make_address(address), port);
    };
    struct Case {
        std::string host;
        asio::ip::tcp::endpoint listening;
        std::string origin;
        bool served;
    };
    const auto v4 = at("127.0.0.1", 8443);
    const auto v6 = at("::1", 9000);
    const std::string hosted = "https://hub.pelko.app";
    const Case cases[] = {
        {"127.0.0.1:8443", v4, hosted, true},
        {"localhost:8443", v4, hosted, true},
        {"LocalHost:8443", v4, hosted, true},
        {"hub.pelko.app", v4, hosted, true},
        {"HUB.Pelko.App", v4, hosted, true},
        {"rebind.attacker.example:8443", v4, hosted, false},
        {"127.0.0.1", v4, hosted, true},
        {"localhost", v4, hosted, true},
        {"localhost:8444", v4, hosted, false},
        {"127.0.0.2:8443", v4, hosted, false},
        {"localhost.:8443", v4, hosted, false},
        {"[::1]:8443", v4, hosted, false},
        {"hub.pelko.app:8443", v4, hosted, false},
        {"hub.pelko.app.attacker.example", v4, hosted, false},
        {"", v4, hosted, false},
        {"[::1]:9000", v6, "http://localhost:9000", true},
        {"localhost:9000", v6, "http://localhost:9000", true},
        {"127.0.0.1:9000", v6, "http://localhost:9000", false},
        {"127.0.0.2:8443", at("127.0.0.2", 8443), "http://127.0.0.2:8443", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " at " + c.listening.address().to_string() + " for " + c.origin);
        EXPECT_EQ(rebinding::names_listener(c.host, c.listening, origin::PublicOrigin{c.origin}),
                  c.served);
    }
}

}  // namespace
}  // namespace hub::fleet::access
