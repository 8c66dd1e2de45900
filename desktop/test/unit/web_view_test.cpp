// Device tabs without a window: addresses, fingerprints, hosts and pinned
// origins, the trust rule, the tab registry, the opening's check, the
// events, the user's acts in a view, the stored site data's folders, and
// the certificate read against TLS servers of the test's own.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "../support/printing.hpp"
#include "../support/reserved_port.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "runners.hpp"
#include "support/tls_site.hpp"
#include "web_view/acts.hpp"
#include "web_view/certificate.hpp"
#include "web_view/gate.hpp"
#include "web_view/store.hpp"
#include "web_view/tabs.hpp"

namespace {

using pelko_desktop::test_printing::failure_of;

using namespace pelko_desktop::web_view;
using namespace std::chrono_literals;

const std::string digits_a(64, 'a');
const std::string digits_b(64, 'b');

Fingerprint fp(const std::string& text) {
    return *Fingerprint::from_str(text);
}

TEST(WebViewAddress, ChecksTabAddresses) {
    struct Case {
        std::string text;
        std::optional<Error> error;
        std::string serialized = {};
    };
    const std::string long_path = "http://a.example/" + std::string(8192 - 17, 'p');
    const Case cases[] = {
        {"HTTPS://Device.EXAMPLE:8443/x", {}, "https://device.example:8443/x"},
        {"http://192.168.1.1:80/", {}, "http://192.168.1.1/"},
        {long_path, {}, long_path},
        {long_path + "p", Error::Url},
        {"not an address", Error::Url},
        {"ftp://device.example/", Error::Scheme},
        {"file:///etc/passwd", Error::Scheme},
        {"https://user@device.example/", Error::Userinfo},
        {"https://:secret@device.example/", Error::Userinfo},
    };
    for (const auto& c : cases) {
        auto u = WebUrl::parse(c.text);
        if (c.error) {
            EXPECT_EQ(failure_of(u), *c.error) << c.text;
        } else {
            ASSERT_TRUE(u) << c.text;
            EXPECT_EQ(u->serialization(), c.serialized);
        }
    }
    EXPECT_TRUE(may_load(*url::parse("http://x/"), false));
    EXPECT_FALSE(may_load(*url::parse("https://x/"), false));
    EXPECT_TRUE(may_load(*url::parse("https://x/"), true));
    for (const char* other :
         {"about:blank", "data:,x", "file:///x", "javascript:1", "mailto:a@b"}) {
        EXPECT_FALSE(may_load(*url::parse(other), true)) << other;
    }
}

TEST(WebViewAddress, ReadsFingerprintsInBothForms) {
    std::string pairs;
    for (int i = 0; i < 32; ++i) {
        pairs += (i ? ":" : "") + std::string(i % 2 ? "Ab" : "cD");
    }
    std::string lower;
    for (int i = 0; i < 32; ++i) {
        lower += i % 2 ? "ab" : "cd";
    }
    EXPECT_EQ(pairs.size(), 95u);
    EXPECT_EQ(fp(pairs).text(), lower);
    EXPECT_EQ(fp("CdAb" + lower.substr(4)).text(), lower);
    const std::string refused[] = {
        "",
        lower.substr(1),
        lower + "a",
        pairs.substr(3),
        pairs + ":",
        pairs + ":ab",
        "a:" + pairs.substr(3),
        "abc:" + pairs.substr(3),
        " " + lower.substr(1),
        "sha256:" + lower,
        std::string(63, 'a') + "g",
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(Fingerprint::from_str(text)) << text;
    }
}

TEST(WebViewAddress, ComparesHostsAndOriginsAsTheUrlStandardReadsThem) {
    auto origin = [](const char* text) {
        return std::get<PinnedOrigin>(PinnedOrigin::parse(text));
    };
    const auto v6 = origin("https://[2001:DB8::1]:8443/a?b");
    EXPECT_EQ(v6.host.kind, Host::Kind::Ip);
    EXPECT_EQ(v6.port, 8443);
    EXPECT_EQ(origin("https://device.example:443/").port, 443);
    EXPECT_EQ(origin("https://device.example/").port, 443);
    EXPECT_EQ(origin("https://Device.Example./").host.name, "device.example");
    EXPECT_EQ(std::get<OriginError>(PinnedOrigin::parse("http://device.example/")),
              OriginError::Scheme);
    EXPECT_EQ(std::get<OriginError>(PinnedOrigin::parse("https://u@device.example/")),
              OriginError::Userinfo);
    EXPECT_EQ(std::get<OriginError>(PinnedOrigin::parse("nothing")), OriginError::Unreadable);

    EXPECT_EQ(Host::of_challenge("2001:db8::1")->kind, Host::Kind::Ip);
    EXPECT_EQ(Host::of_challenge("DEVICE.example.")->name, "device.example");
    EXPECT_EQ(Host::of_challenge("10.0.0.1")->kind, Host::Kind::Ip);
    EXPECT_FALSE(Host::of_challenge("bad host"));
    EXPECT_FALSE(Host::of_challenge("a<b"));

    EXPECT_TRUE(v6.holds("2001:db8:0::1", 8443));
    EXPECT_FALSE(v6.holds("2001:db8::1", 443)) << "another port";
    const auto named = origin("https://device.example/");
    EXPECT_TRUE(named.holds("DEVICE.EXAMPLE.", 443));
    EXPECT_FALSE(named.holds("192.0.2.1", 443)) << "no name is resolved";
    EXPECT_FALSE(origin("https://192.0.2.1/").holds("device.example", 443));
    EXPECT_TRUE(origin("https://0xC0.0.2.1/").holds("192.0.2.1", 443));
}

// A tab keeps to its own origin: its navigations go nowhere else, and its
// connections go to its own host under its own origin alone, however the
// host is written; other hosts are left to the engine.
TEST(WebViewAddress, KeepsATabToItsOwnOriginOnItsOwnHost) {
    struct Navigation {
        const char* tab;
        const char* target;
        bool own;
    };
    const Navigation navigations[] = {
        {"https://dev.example:8443/", "https://dev.example:8443/next?x#y", true},
        {"https://dev.example:8443/", "https://DEV.example:8443/", true},
        {"https://dev.example/", "https://dev.example:443/", true},
        {"http://dev.example/", "http://dev.example:80/a", true},
        {"https://[::1]:8443/", "https://[0:0::1]:8443/", true},
        {"https://dev.example:8443/", "http://dev.example:8443/", false},
        {"https://dev.example:8443/", "https://dev.example:8080/", false},
        {"https://dev.example:8443/", "http://dev.example:8080/", false},
        {"http://dev.example/", "https://dev.example/", false},
        {"https://127.0.0.1:8443/", "https://localhost:8443/", false},
        {"https://[::1]:8443/", "https://[::1]:8444/", false},
        {"https://[::1]:8443/", "https://127.0.0.1:8443/", false},
        {"https://dev.example/", "https://other.example/", false},
        {"https://dev.example/", "about:blank", false},
    };
    for (const auto& n : navigations) {
        SCOPED_TRACE(fmt::format("{} to {}", n.tab, n.target));
        EXPECT_EQ(own_origin(*WebUrl::parse(n.tab), *url::parse(n.target)), n.own);
    }

    struct Connection {
        const char* tab;
        const char* host;  // as the engine names it to the gate
        std::uint16_t port;
        bool tls;
        bool may;
    };
    const Connection connections[] = {
        {"https://dev.example:8443/", "dev.example", 8443, true, true},
        {"https://dev.example:8443/", "DEV.Example.", 8443, true, true},
        {"https://dev.example:8443/", "dev.example", 8443, false, false},
        {"https://dev.example:8443/", "dev.example", 8080, false, false},
        {"https://dev.example:8443/", "dev.example", 8080, true, false},
        {"https://dev.example:8443/", "dev.example", 443, true, false},
        {"https://dev.example:8443/", "other.example", 8080, false, true},
        {"https://dev.example:8443/", "198.51.100.7", 8080, false, true},
        {"http://dev.example/", "dev.example", 80, false, true},
        {"http://dev.example/", "dev.example", 80, true, false},
        {"http://dev.example/", "dev.example", 443, true, false},
        {"https://127.0.0.1:8443/", "127.0.0.1", 8080, false, false},
        {"https://127.0.0.1:8443/", "2130706433", 8080, false, false},
        {"https://127.0.0.1:8443/", "127.1", 8443, true, true},
        {"https://127.0.0.1:8443/", "localhost", 8080, false, true},
        {"https://[::1]:8443/", "::1", 8443, true, true},
        {"https://[::1]:8443/", "[::1]", 8443, true, true},
        {"https://[::1]:8443/", "0:0:0:0:0:0:0:1", 8080, false, false},
        {"https://[::1]:8443/", "[::1]", 8080, true, false},
        {"https://[2001:db8::7]:8443/", "2001:DB8:0::7", 8444, true, false},
        {"https://[::1]:8443/", "127.0.0.1", 8080, false, true},
        {"https://dev.example:8443/", "bad host", 8443, true, false},
    };
    for (const auto& c : connections) {
        SCOPED_TRACE(fmt::format("{} to {}:{} {}", c.tab, c.host, c.port, c.tls ? "tls" : "plain"));
        EXPECT_EQ(may_connect(*WebUrl::parse(c.tab), c.host, c.port, c.tls), c.may);
    }
}

TEST(WebViewAddress, MakesTheTabsTrustSetting) {
    const auto http = *WebUrl::parse("http://device.example/");
    const auto https = *WebUrl::parse("https://device.example:8443/");
    EXPECT_EQ(failure_of(embedding(http, fp(digits_a), true)), Error::PinScheme);
    EXPECT_EQ(embedding(http, std::nullopt, false)->kind, Embedding::Kind::Plain);
    EXPECT_EQ(failure_of(embedding(https, std::nullopt, false)), Error::PinningUnavailable);
    EXPECT_EQ(failure_of(embedding(https, fp(digits_a), false)), Error::PinningUnavailable);
    const auto secure = *embedding(https, std::nullopt, true);
    EXPECT_EQ(secure.kind, Embedding::Kind::Secure);
    EXPECT_EQ(secure.origin->port, 8443);
    EXPECT_FALSE(secure.pin);
    const auto pinned = *embedding(https, fp(digits_a), true);
    EXPECT_EQ(pinned.pin->origin, *pinned.origin);
    EXPECT_EQ(pinned.pin->fingerprint, fp(digits_a));
}

TEST(WebViewTrust, RulesEveryKindOfChallenge) {
    const auto origin = std::get<PinnedOrigin>(PinnedOrigin::parse("https://device.example/"));
    const Pin pin{origin, fp(digits_a)};
    enum Tab { Pinned, Unpinned, Http };
    struct Case {
        Tab tab;
        std::string host;
        long port;
        std::optional<std::string> leaf;
        bool trusted;
        Answer answer;
        int notice;  // 0 none, 1 untrusted, 2 mismatch
        bool asks;   // whether the system's trust is asked
    };
    const Case cases[] = {
        {Pinned, "device.example", 443, digits_a, false, Answer::Accept, 0, false},
        {Pinned, "device.example", 0, digits_a, false, Answer::Accept, 0, false},
        {Pinned, "device.example", 443, digits_b, true, Answer::Refuse, 2, false},
        {Pinned, "other.example", 443, digits_b, false, Answer::Standard, 0, false},
        {Pinned, "device.example", 8443, digits_b, false, Answer::Standard, 0, false},
        {Pinned, "device.example", 65536, digits_a, true, Answer::Refuse, 0, false},
        {Pinned, "device.example", -1, digits_a, true, Answer::Refuse, 0, false},
        {Pinned, "device.example", 443, std::nullopt, true, Answer::Refuse, 0, false},
        {Pinned, "bad host", 443, digits_a, true, Answer::Refuse, 0, false},
        {Unpinned, "device.example", 443, digits_b, true, Answer::Standard, 0, true},
        {Unpinned, "device.example", 443, digits_b, false, Answer::Refuse, 1, true},
        {Unpinned, "other.example", 443, digits_b, false, Answer::Refuse, 0, true},
        {Http, "device.example", 443, digits_b, true, Answer::Standard, 0, true},
        {Http, "device.example", 443, digits_b, false, Answer::Refuse, 0, true},
    };
    for (const auto& c : cases) {
        int asked = 0;
        const auto leaf = c.leaf ? std::optional(fp(*c.leaf)) : std::nullopt;
        const auto r = rule(c.tab == Pinned ? std::optional(pin) : std::nullopt,
                            c.tab == Http ? std::nullopt : std::optional(origin),
                            Presented{c.host, c.port, leaf}, [&] {
                                ++asked;
                                return c.trusted;
                            });
        const std::string where = c.host + ":" + std::to_string(c.port);
        EXPECT_EQ(r.answer, c.answer) << where;
        EXPECT_EQ(asked, c.asks ? 1 : 0) << where;
        if (c.notice == 0) {
            EXPECT_FALSE(r.notice) << where;
        } else if (c.notice == 1) {
            ASSERT_TRUE(r.notice && std::holds_alternative<Untrusted>(*r.notice)) << where;
            EXPECT_EQ(std::get<Untrusted>(*r.notice).presented, *leaf);
        } else {
            ASSERT_TRUE(r.notice && std::holds_alternative<Mismatch>(*r.notice)) << where;
            EXPECT_EQ(std::get<Mismatch>(*r.notice).expected, fp(digits_a));
            EXPECT_EQ(std::get<Mismatch>(*r.notice).presented, *leaf);
        }
    }
}

Tab tab_of(const char* address) {
    auto u = *WebUrl::parse(address);
    auto e = *embedding(u, std::nullopt, true);
    return Tab{std::move(u), std::move(e), false};
}

TEST(WebViewTabs, RegistersAtMost32TabsWithTheirGenerations) {
    Tabs tabs;
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(tabs.reserve("t" + std::to_string(i), tab_of("http://a/")), Generation(i));
    }
    EXPECT_EQ(failure_of(tabs.reserve("t32", tab_of("http://a/"))), Error::TabLimit);
    EXPECT_EQ(failure_of(tabs.reserve("t0", tab_of("http://a/"))), Error::TabOpen)
        << "wins over the limit";
    EXPECT_TRUE(tabs.remove("t0"));
    EXPECT_EQ(tabs.reserve("t0", tab_of("https://a/")), Generation(32))
        << "failures use no generation";

    // The old generation touches nothing of the newer tab.
    EXPECT_FALSE(tabs.holds("t0", 0));
    EXPECT_FALSE(tabs.release("t0", 0));
    ASSERT_EQ(*tabs.pop_out("t0"), std::optional<Generation>(32));
    tabs.undo_pop_out("t0", 0);
    EXPECT_TRUE(tabs.get("t0")->popped_out);
    EXPECT_EQ(*tabs.pop_out("t0"), std::optional<Generation>())
        << "a second pop-out changes nothing";
    tabs.undo_pop_out("t0", 32);
    EXPECT_FALSE(tabs.get("t0")->popped_out);
    EXPECT_TRUE(tabs.holds("t0", 32));

    EXPECT_EQ(failure_of(tabs.set_pin("t1", fp(digits_a))), Error::PinScheme);
    EXPECT_EQ(tabs.set_pin("t0", fp(digits_a))->embedding.pin->fingerprint, fp(digits_a));
    EXPECT_EQ(tabs.set_pin("t0", fp(digits_b))->embedding.pin->fingerprint, fp(digits_b));
    EXPECT_EQ(failure_of(tabs.set_pin("none", fp(digits_a))), Error::UnknownTab);
    EXPECT_EQ(failure_of(tabs.get("none")), Error::UnknownTab);
    EXPECT_EQ(failure_of(tabs.pop_out("none")), Error::UnknownTab);
    EXPECT_TRUE(tabs.release("t0", 32));
    EXPECT_FALSE(tabs.holds("t0", 32));

    EXPECT_TRUE(valid_tab_id(std::string(128, 'a')));
    for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a.b"),
                                   std::string("a b"), std::string("caf\xC3\xA9")}) {
        EXPECT_FALSE(valid_tab_id(bad)) << bad;
    }
    EXPECT_TRUE(valid_tab_id("Tab-1_x"));
}

// A session names the opening of its tab by the generation: with the id
// closed and opened again, and another id opened and closed between, the
// tab under the id now is held for the session of its own opening alone,
// never for one of an earlier generation nor of a later one.
TEST(WebViewTabs, HoldsATabForTheSessionOfItsOwnOpeningAlone) {
    Tabs tabs;
    ASSERT_EQ(tabs.reserve("t", tab_of("https://first/")), Generation(0));
    ASSERT_EQ(tabs.reserve("u", tab_of("https://beside/")), Generation(1));
    ASSERT_TRUE(tabs.remove("t"));
    ASSERT_EQ(tabs.reserve("t", tab_of("https://again/")), Generation(2));
    ASSERT_TRUE(tabs.release("u", 1));
    ASSERT_EQ(tabs.reserve("u", tab_of("https://later/")), Generation(3));
    struct Case {
        const char* what;
        const char* id;
        Generation generation;
        const char* holder;  // the address of the tab held, or nothing
    };
    const Case cases[] = {
        {"the earlier opening of the id", "t", 0, nullptr},
        {"the opening now", "t", 2, "https://again/"},
        {"a later generation, of another id's opening", "t", 3, nullptr},
        {"a generation no opening had yet", "t", 4, nullptr},
        {"the other id's earlier opening", "u", 1, nullptr},
        {"the other id's opening now", "u", 3, "https://later/"},
        {"an earlier generation, of another id's opening", "u", 2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto held = tabs.held(c.id, c.generation);
        ASSERT_EQ(held.has_value(), c.holder != nullptr);
        EXPECT_EQ(tabs.holds(c.id, c.generation), c.holder != nullptr);
        if (held) {
            EXPECT_EQ(held->address.serialization(), c.holder);
        }
    }
    const auto now = tabs.find("t");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->first, Generation(2));
    EXPECT_FALSE(tabs.find("none"));
}

TEST(WebViewTabs, ChecksTheOpeningInItsOrder) {
    const std::string device = "123e4567-E89B-12d3-a456-426614174000";
    auto opening_of = [&](std::string text) -> std::optional<Opening> {
        auto v = json::parse(text);
        return read_opening(*v->if_object());
    };
    const std::string bounds = R"("bounds":{"x":0,"y":10.5,"width":100000,"height":20})";
    auto good = opening_of(R"({"tabId":"t","deviceId":")" + device +
                           R"(","url":"http://device.example/","pin":null,)" + bounds + "}");
    ASSERT_TRUE(good);
    auto valid = check(*good, false);
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->device[0], 0x12);
    EXPECT_EQ(valid->device[15], 0x00);
    EXPECT_DOUBLE_EQ(valid->bounds.y, 10.5);
    EXPECT_TRUE(opening_of(R"({"tabId":"t","deviceId":"d","url":"u","bounds":[1,2,3,4]})"));

    for (
        const char* bad : {
            R"({"tabId":"t","deviceId":"d","url":"u","bounds":[1,2,3,4],"extra":1})",
            R"({"tabId":"t","deviceId":"d","url":"u","bounds":{"x":1,"y":2,"width":3}})",
            R"({"tabId":"t","deviceId":"d","url":"u","bounds":{"x":"1","y":2,"width":3,"height":4}})",
            R"({"tabId":"t","deviceId":"d","url":"u","pin":5,"bounds":[1,2,3,4]})",
            R"({"tabId":"t","deviceId":"d","bounds":[1,2,3,4]})",
        }) {
        EXPECT_FALSE(opening_of(bad)) << bad;
    }

    struct Case {
        Opening o;
        bool pinning;
        Error error;
    };
    const Bounds fine{0, 0, 10, 10};
    const Case cases[] = {
        {{"a.b", device, "http://x/", {}, fine}, true, Error::TabId},
        {{"t", "123e4567e89b12d3a456426614174000", "http://x/", {}, fine}, true, Error::DeviceId},
        {{"t", "{123e4567-e89b-12d3-a456-4266141740}", "http://x/", {}, fine},
         true,
         Error::DeviceId},
        {{"t", "00000000-0000-0000-0000-000000000000", "http://x/", {}, fine},
         true,
         Error::DeviceId},
        {{"t", device, "ftp://x/", "bad", {0, -1, 1, 1}}, true, Error::Scheme},
        {{"t", device, "https://x/", "bad", {0, -1, 1, 1}}, true, Error::Fingerprint},
        {{"t", device, "https://x/", digits_a, {0, -1, 1, 1}}, true, Error::Bounds},
        {{"t", device, "https://x/", {}, {100000.5, 0, 1, 1}}, true, Error::Bounds},
        {{"t", device, "http://x/", digits_a, fine}, true, Error::PinScheme},
        {{"t", device, "https://x/", {}, fine}, false, Error::PinningUnavailable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of(check(c.o, c.pinning)), c.error) << c.o.tab_id << " " << c.o.url;
    }
    auto secure = check({"t", device, "https://x/", {}, fine}, true);
    ASSERT_TRUE(secure);
    EXPECT_EQ(secure->tab.embedding.kind, Embedding::Kind::Secure);
    EXPECT_FALSE(secure->tab.embedding.pin);
}

TEST(WebViewTabs, WritesTheEventsInTheirOrder) {
    EXPECT_EQ(json::write(*page("t", false, "http://a/")),
              R"({"kind":"LOADING","tabId":"t","url":"http://a/"})");
    EXPECT_EQ(json::write(*page("t", true, "https://a/x")),
              R"({"kind":"LOADED","tabId":"t","url":"https://a/x"})");
    EXPECT_FALSE(page("t", true, "about:blank"));
    EXPECT_FALSE(page("t", false, "httpx://a/"));
    EXPECT_EQ(json::write(mismatch("t", fp(digits_a), fp(digits_b))),
              R"({"kind":"MISMATCH","tabId":"t","expected":")" + digits_a + R"(","presented":")" +
                  digits_b + "\"}");
    EXPECT_EQ(json::write(untrusted("t", fp(digits_b))),
              R"({"kind":"UNTRUSTED","tabId":"t","fingerprintSha256":")" + digits_b + "\"}");
    EXPECT_EQ(json::write(failed("t")), R"({"kind":"FAILED","tabId":"t","reason":"navigate"})");
    EXPECT_EQ(json::write(failed("t", went_to_browser)),
              R"({"kind":"FAILED","tabId":"t","reason":"system_browser"})");
    EXPECT_EQ(code(Error::UnknownTab), "unknown_tab");
    EXPECT_EQ(code(Error::PinningUnavailable), "pinning_unavailable");
    EXPECT_EQ(code(Error::Timeout), "timeout");
}

// ---- the certificate read ----

using pelko_test::Certificate;
using pelko_test::digest_of;
using pelko_test::self_signed;

enum class Serve { Tls, PlainHttp, Silent };

// One listener on 127.0.0.1 (or ::1) answering one connection as told.
class Server {
  public:
    Server(Serve how, const Certificate* c, bool v6 = false) : how_(how) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage a{};
        socklen_t size;
        if (v6) {
            auto* s = reinterpret_cast<sockaddr_in6*>(&a);
            s->sin6_family = AF_INET6;
            s->sin6_addr = in6addr_loopback;
            size = sizeof *s;
        } else {
            auto* s = reinterpret_cast<sockaddr_in*>(&a);
            s->sin_family = AF_INET;
            s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof *s;
        }
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), size);
        ::listen(fd_, 4);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        thread_ = std::thread([this, c] { answer(c); });
    }
    ~Server() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::string server_name() const { return sni_; }

  private:
    void answer(const Certificate* c) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) {
            return;
        }
        if (how_ == Serve::PlainHttp) {
            char buffer[512];
            (void)::read(conn, buffer, sizeof buffer);
            const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
            (void)::write(conn, reply, sizeof reply - 1);
        } else if (how_ == Serve::Silent) {
            char buffer[512];
            while (::read(conn, buffer, sizeof buffer) > 0) {
            }
        } else {
            SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate(ctx, c->cert.get());
            SSL_CTX_use_PrivateKey(ctx, c->key.get());
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, conn);
            if (SSL_accept(ssl) == 1) {
                if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
                    sni_ = name;
                }
                char buffer[64];
                (void)SSL_read(ssl, buffer, sizeof buffer);
            }
            SSL_free(ssl);
            SSL_CTX_free(ctx);
        }
        ::close(conn);
    }

    Serve how_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string sni_;
    std::thread thread_;
};

PinnedOrigin at(const std::string& address) {
    return std::get<PinnedOrigin>(PinnedOrigin::parse(address));
}

TEST(WebViewCertificate, ReadsAnyLeafAndReportsWhyAReadFailed) {
    for (const auto& [from, to] : {std::pair{-3600L, 3600L}, std::pair{-7200L, -3600L}}) {
        const auto c = self_signed(from, to);
        Server server(Serve::Tls, &c);
        auto leaf = read_leaf(at(fmt::format("https://127.0.0.1:{}/", server.port())), 5s);
        ASSERT_TRUE(leaf) << code(leaf.error());
        EXPECT_EQ(leaf->text(), digest_of(c.cert.get())) << "valid to " << to;
        EXPECT_EQ(Fingerprint::from_str(leaf->text()), *leaf);
    }
    {
        const auto c = self_signed(-60, 3600);
        Server server(Serve::Tls, &c, true);
        auto leaf = read_leaf(at(fmt::format("https://[::1]:{}/", server.port())), 5s);
        ASSERT_TRUE(leaf) << code(leaf.error());
        EXPECT_EQ(leaf->text(), digest_of(c.cert.get()));
        EXPECT_EQ(server.server_name(), "") << "no server name for an address";
    }
    {
        const auto c = self_signed(-60, 3600);
        Server server(Serve::Tls, &c);
        auto leaf = read_leaf(at(fmt::format("https://localhost:{}/", server.port())), 5s);
        ASSERT_TRUE(leaf) << code(leaf.error());
    }
    {
        Server server(Serve::PlainHttp, nullptr);
        EXPECT_EQ(
            failure_of(read_leaf(at(fmt::format("https://127.0.0.1:{}/", server.port())), 5s)),
            Error::Handshake);
    }
    {
        Server server(Serve::Silent, nullptr);
        EXPECT_EQ(
            failure_of(read_leaf(at(fmt::format("https://127.0.0.1:{}/", server.port())), 300ms)),
            Error::Timeout);
    }
    // A port bound and never listened on refuses the connection.
    const pelko_desktop::test_ports::ReservedPort closed;
    ASSERT_NE(closed.port(), 0);
    EXPECT_EQ(failure_of(read_leaf(at(fmt::format("https://127.0.0.1:{}/", closed.port())), 5s)),
              Error::Unreachable);
    EXPECT_EQ(failure_of(read_leaf(at("https://a*b.example/"), 5s)), Error::Address);
}

// ---- the gate ----

struct Asked {
    std::mutex lock;
    bool admits = true;
    bool judges = true;
    gate::Verdict verdict = gate::Verdict::Refuse;
    std::vector<std::string> decided, allowed;
    std::string allowed_der;
};
Asked asked;

// The gate's threads that met the hooks, each counted until the very end
// of its exit. The thread of the session "dev-lingers" takes its time over
// that end, as any thread may (OpenSSL's clean-up of a thread runs there):
// only a join waits for it.
struct GateThreads {
    std::mutex lock;
    std::condition_variable changed;
    int alive = 0;
    bool lingering = false;
};
GateThreads gate_threads;
constexpr auto linger = 3s;

class CountedThread {
  public:
    explicit CountedThread(bool lingers) : lingers_(lingers) {
        std::lock_guard guard(gate_threads.lock);
        ++gate_threads.alive;
        gate_threads.changed.notify_all();
    }
    CountedThread(const CountedThread&) = delete;
    CountedThread& operator=(const CountedThread&) = delete;
    ~CountedThread() {
        std::unique_lock guard(gate_threads.lock);
        if (lingers_) {
            gate_threads.lingering = true;
            gate_threads.changed.notify_all();
            // Nothing cuts this short: the thread's end takes that long.
            gate_threads.changed.wait_for(guard, linger, [] { return false; });
        }
        --gate_threads.alive;
        gate_threads.changed.notify_all();
    }

  private:
    bool lingers_;
};

// The admission, then for TLS the judgement, as the gate asks them; the
// thread is counted where it asks for the judgement.
gate::Route route_for_test(const std::string& session, const std::string&, std::uint16_t,
                           bool tls) {
    {
        std::lock_guard guard(asked.lock);
        if (!asked.admits) {
            return gate::Route::Refuse;
        }
    }
    if (!tls) {
        return gate::Route::Pass;
    }
    thread_local CountedThread counted(session == "dev-lingers");
    std::lock_guard guard(asked.lock);
    return asked.judges ? gate::Route::Judge : gate::Route::Pass;
}

gate::Verdict decide_for_test(const std::string& device, const std::string& host,
                              std::uint16_t port, const Fingerprint& leaf,
                              const std::function<bool()>& trusted) {
    std::lock_guard guard(asked.lock);
    asked.decided.push_back(fmt::format("{} {}:{} {} {}", device, host, port, leaf.text(),
                                        trusted() ? "trusted" : "untrusted"));
    return asked.verdict;
}

bool allow_for_test(const std::string& device, const std::string& host, const std::string& der) {
    std::lock_guard guard(asked.lock);
    asked.allowed.push_back(
        fmt::format("{} {} {}", device, host, Fingerprint::of_certificate(der).text()));
    asked.allowed_der = der;
    return true;
}

const gate::Hooks test_hooks{route_for_test, decide_for_test, allow_for_test};

// curl through the gate: its output, or nothing when it failed.
std::optional<std::string> curl(const std::string& proxy, const std::string& address,
                                std::vector<std::string> more = {}) {
    std::vector<std::string> args{"-s", "-k", "--max-time", "10", "-x", proxy};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(address);
    pelko_desktop::os_program::Run r{"/usr/bin/curl", args, std::chrono::milliseconds(15000)};
    r.capture = true;
    r.cap = 65536;
    auto out = pelko_desktop::os_program::run(r);
    if (!out) {
        return std::nullopt;
    }
    return *out;
}

// curl's pin of a key: the SHA-256 of its SubjectPublicKeyInfo in base64.
std::string key_pin(X509* certificate) {
    unsigned char* spki = nullptr;
    const int size = i2d_PUBKEY(X509_get0_pubkey(certificate), &spki);
    unsigned char digest[32];
    EVP_Digest(spki, static_cast<std::size_t>(size), digest, nullptr, EVP_sha256(), nullptr);
    OPENSSL_free(spki);
    unsigned char text[64];
    EVP_EncodeBlock(text, digest, sizeof digest);
    return "sha256//" + std::string(reinterpret_cast<char*>(text));
}

std::string key_pin(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, decltype(&X509_free)> c(
        d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    return c ? key_pin(c.get()) : std::string();
}

TEST(WebViewGate, RelaysOnlyForItsCredentialAndJudgesTlsFirst) {
    if (!std::filesystem::exists("/usr/bin/curl")) {
        GTEST_SKIP() << "no curl";
    }
    ASSERT_TRUE(gate::start(test_hooks));
    const auto proxy = gate::proxy_for("dev-1");
    ASSERT_TRUE(proxy);
    const std::string bare = fmt::format("socks5h://127.0.0.1:{}", gate::port());
    EXPECT_TRUE(proxy->starts_with("socks5://")) << *proxy;
    const std::string with_credential = "socks5h://" + proxy->substr(9);

    pelko_test::Site plain;
    const std::string plain_url = fmt::format("http://127.0.0.1:{}/", plain.port());
    EXPECT_FALSE(curl(bare, plain_url)) << "no credential";
    EXPECT_FALSE(curl(fmt::format("socks5h://nobody:wrong@127.0.0.1:{}", gate::port()), plain_url));
    EXPECT_EQ(plain.requests(), 0);
    const auto page = curl(with_credential, plain_url);
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("device"), std::string::npos);
    EXPECT_EQ(plain.requests(), 1);
    EXPECT_TRUE(asked.decided.empty()) << "plain http is not judged";

    // The gate's own reading of the system's trust, from a store of the
    // test's own.
    const auto ca = pelko_test::authority();
    const std::string store = (std::filesystem::temp_directory_path() /
                               ("pelko-web-view-gate-ca-" + std::to_string(::getpid())))
                                  .string();
    ASSERT_TRUE(pelko_test::write_pem(ca, store));
    ::setenv("SSL_CERT_FILE", store.c_str(), 1);
    const auto certificate = pelko_test::self_signed();
    const auto issued = pelko_test::issued_by(ca);
    pelko_test::Site untrusted(&certificate), trusted(&issued);
    struct Case {
        const char* what;
        bool judged;
        gate::Verdict verdict;
        pelko_test::Site* site;
        const pelko_test::Certificate* presented;
        bool loads;
        const char* served_by;  // "gate" or "site" when it loads
        bool allows;            // the context is told to accept the gate's certificate
    };
    const Case cases[] = {
        {"refused", true, gate::Verdict::Refuse, &untrusted, &certificate, false, "", false},
        {"left to the system, which does not trust it", true, gate::Verdict::Standard, &untrusted,
         &certificate, false, "", false},
        {"accepted", true, gate::Verdict::Accept, &untrusted, &certificate, true, "gate", true},
        {"accepted again: allowed already", true, gate::Verdict::Accept, &untrusted, &certificate,
         true, "gate", false},
        {"left to the system, which trusts it", true, gate::Verdict::Standard, &trusted, &issued,
         true, "gate", false},
        {"an origin no tab holds", false, gate::Verdict::Refuse, &untrusted, &certificate, true,
         "site", false},
    };
    int requests[2] = {0, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string gate_der;
        {
            std::lock_guard guard(asked.lock);
            asked.judges = c.judged;
            asked.verdict = c.verdict;
            asked.decided.clear();
            asked.allowed.clear();
            gate_der = asked.allowed_der;
        }
        const std::string address = fmt::format("https://127.0.0.1:{}/", c.site->port());
        // Which key served it, once the gate's is known.
        std::vector<std::string> pinned;
        if (c.loads && std::string_view(c.served_by) == "site") {
            pinned = {"--pinnedpubkey", key_pin(c.presented->cert.get())};
        } else if (c.loads && !gate_der.empty()) {
            pinned = {"--pinnedpubkey", key_pin(gate_der)};
        }
        EXPECT_EQ(curl(with_credential, address, pinned).has_value(), c.loads);
        int& counted = requests[c.site == &trusted ? 1 : 0];
        counted += c.loads ? 1 : 0;
        EXPECT_EQ(c.site->requests(), counted) << "nothing reaches a refusing site";
        std::lock_guard guard(asked.lock);
        const std::string leaf = pelko_test::digest_of(c.presented->cert.get());
        const auto decided = c.judged ? std::vector<std::string>{fmt::format(
                                            "dev-1 127.0.0.1:{} {} {}", c.site->port(), leaf,
                                            c.site == &trusted ? "trusted" : "untrusted")}
                                      : std::vector<std::string>{};
        EXPECT_EQ(asked.decided, decided);
        EXPECT_EQ(asked.allowed.size(), c.allows ? 1u : 0u);
        if (c.allows) {
            EXPECT_TRUE(asked.allowed[0].starts_with("dev-1 127.0.0.1 ")) << asked.allowed[0];
            EXPECT_FALSE(asked.allowed[0].ends_with(leaf))
                << "the gate's certificate, not the site's";
        }
    }
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(store);
}

// A connection the session's tab may not make (to its own host under
// another origin) ends at the gate, plain or TLS, before a byte of it
// reaches the site and before any judgement.
TEST(WebViewGate, ReachesNothingTheTabMayNotReach) {
    if (!std::filesystem::exists("/usr/bin/curl")) {
        GTEST_SKIP() << "no curl";
    }
    ASSERT_TRUE(gate::start(test_hooks));
    const auto proxy = gate::proxy_for("dev-refused");
    ASSERT_TRUE(proxy);
    const std::string with_credential = "socks5h://" + proxy->substr(9);
    const auto certificate = pelko_test::self_signed();
    pelko_test::Site plain, tls(&certificate);
    {
        std::lock_guard guard(asked.lock);
        asked.admits = false;
        asked.judges = true;
        asked.verdict = gate::Verdict::Accept;
        asked.decided.clear();
    }
    EXPECT_FALSE(curl(with_credential, fmt::format("http://127.0.0.1:{}/", plain.port())));
    EXPECT_FALSE(curl(with_credential, fmt::format("https://127.0.0.1:{}/", tls.port())));
    EXPECT_EQ(plain.requests(), 0);
    EXPECT_EQ(tls.connections(), 0) << "the site was connected to";
    {
        std::lock_guard guard(asked.lock);
        EXPECT_TRUE(asked.decided.empty());
        asked.admits = true;
    }
    // The same connections once the tab may make them.
    EXPECT_TRUE(curl(with_credential, fmt::format("http://127.0.0.1:{}/", plain.port())));
    EXPECT_EQ(plain.requests(), 1);
    gate::end("dev-refused");
}

// The gate's credential split from a proxy address.
struct Credential {
    std::string user, password;
};
Credential credential_of(const std::string& proxy) {
    const auto colon = proxy.find(':', 9);
    const auto at = proxy.find('@');
    return {proxy.substr(9, colon - 9), proxy.substr(colon + 1, at - colon - 1)};
}

TEST(WebViewGate, RefusesAPasswordThatIsNotTheWholeOne) {
    if (!std::filesystem::exists("/usr/bin/curl")) {
        GTEST_SKIP() << "no curl";
    }
    ASSERT_TRUE(gate::start(test_hooks));
    const auto proxy = gate::proxy_for("dev-1");
    ASSERT_TRUE(proxy);
    const auto [user, password] = credential_of(*proxy);
    pelko_test::Site plain;
    const std::string plain_url = fmt::format("http://127.0.0.1:{}/", plain.port());
    std::string changed = password;
    changed.back() = changed.back() == '0' ? '1' : '0';
    for (const std::string& wrong : {password.substr(0, password.size() - 1), password.substr(0, 1),
                                     password + "0", changed}) {
        EXPECT_FALSE(
            curl(fmt::format("socks5h://{}:{}@127.0.0.1:{}", user, wrong, gate::port()), plain_url))
            << wrong;
    }
    EXPECT_EQ(plain.requests(), 0);
    EXPECT_TRUE(
        curl(fmt::format("socks5h://{}:{}@127.0.0.1:{}", user, password, gate::port()), plain_url));
    EXPECT_EQ(plain.requests(), 1);
}

int connected_to_gate() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(gate::port());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int threads_of_this_process() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

// Waits until the gate's thread of a closed connection is gone, so that
// the process does not end under it: OpenSSL's clean-up at exit frees
// what a thread still inside OpenSSL uses.
void gate_lets_go(int threads) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (threads_of_this_process() > threads && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(threads_of_this_process(), threads) << "a connection's thread stayed";
}

// A tunnel through the gate to 127.0.0.1:port, opened as the engine opens
// one; the socket, or -1.
int tunnel_through_gate(const Credential& credential, std::uint16_t port) {
    const int fd = connected_to_gate();
    if (fd < 0) {
        return -1;
    }
    // Sends `out`; whether the answer of `size` bytes begins with `head`.
    const auto exchange = [fd](const std::string& out, std::size_t size, const std::string& head) {
        std::string in(size, '\0');
        return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(out.size()) &&
               ::recv(fd, in.data(), in.size(), MSG_WAITALL) == static_cast<ssize_t>(size) &&
               in.starts_with(head);
    };
    const std::string hello{5, 1, 2};
    const std::string login = std::string{1, static_cast<char>(credential.user.size())} +
                              credential.user + static_cast<char>(credential.password.size()) +
                              credential.password;
    const std::string request{
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    if (!exchange(hello, 2, std::string{5, 2}) || !exchange(login, 2, std::string{1, 0}) ||
        !exchange(request, 10, std::string{5, 0})) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on an open tunnel: whether the page came back in time.
bool served(int fd) {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return false;
    }
    std::string in;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (in.find("</html>") == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        char buffer[4096];
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        in.append(buffer, static_cast<std::size_t>(n));
    }
    return in.find("</html>") != std::string::npos;
}

// A greeting that is through gives its place back: tunnels opened one after
// another and kept open, more of them than may be greeting at once, then one
// more, all serve to the end; none is ended as if it were still greeting.
TEST(WebViewGate, AGreetingThatIsThroughGivesItsPlaceBack) {
    ASSERT_TRUE(gate::start(test_hooks));
    const auto proxy = gate::proxy_for("dev-1");
    ASSERT_TRUE(proxy);
    pelko_test::Site plain;
    std::vector<int> tunnels;
    for (int i = 0; i < 66; ++i) {
        const int fd = tunnel_through_gate(credential_of(*proxy), plain.port());
        ASSERT_GE(fd, 0) << i;
        tunnels.push_back(fd);
        EXPECT_TRUE(served(fd)) << i;
    }
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        EXPECT_TRUE(served(tunnels[i])) << "tunnel " << i << " was ended";
    }
    for (int fd : tunnels) {
        ::close(fd);
    }
}

// An ended session: the tunnel it holds open ends and its credential opens
// no other, while another session's tunnel goes on serving.
TEST(WebViewGate, AnEndedSessionKeepsNoTunnelAndOpensNone) {
    ASSERT_TRUE(gate::start(test_hooks));
    const auto ending = gate::proxy_for("tab-ending");
    const auto going = gate::proxy_for("tab-going");
    ASSERT_TRUE(ending && going);
    pelko_test::Site plain;
    const int open = tunnel_through_gate(credential_of(*ending), plain.port());
    const int other = tunnel_through_gate(credential_of(*going), plain.port());
    ASSERT_GE(open, 0);
    ASSERT_GE(other, 0);
    EXPECT_TRUE(served(open));
    EXPECT_TRUE(served(other));
    gate::end("tab-ending");
    EXPECT_FALSE(served(open)) << "the open tunnel of an ended session still serves";
    const int after = tunnel_through_gate(credential_of(*ending), plain.port());
    EXPECT_LT(after, 0) << "an ended session's credential opened a tunnel";
    EXPECT_TRUE(served(other));
    for (int fd : {open, other, after}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// The engine's side of a judged connection agrees on the protocol the site
// chose of what the engine offered (h2 and http/1.1, as the engine offers
// them), or on none when the site chose none; the site is offered the
// engine's list as it was.
TEST(WebViewGate, AgreesWithTheEngineOnTheProtocolTheSiteChose) {
    ASSERT_TRUE(gate::start(test_hooks));
    const auto proxy = gate::proxy_for("dev-alpn");
    ASSERT_TRUE(proxy);
    {
        std::lock_guard guard(asked.lock);
        asked.judges = true;
        asked.verdict = gate::Verdict::Accept;
    }
    const auto certificate = pelko_test::self_signed();
    struct Case {
        const char* what;
        std::vector<std::string> speaks;
        const char* agreed;
    };
    const Case cases[] = {
        {"a site of HTTP/1.1 alone", {"http/1.1"}, "http/1.1"},
        {"a site that picks h2", {"h2", "http/1.1"}, "h2"},
        {"a site that knows no protocol offered", {"spdy/3"}, ""},
    };
    static const unsigned char offer[] = "\x02h2\x08http/1.1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = threads_of_this_process();
        {
            pelko_test::Site site(&certificate);
            site.speaks(c.speaks);
            const int fd = tunnel_through_gate(credential_of(*proxy), site.port());
            ASSERT_GE(fd, 0);
            timeval limit{15, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
                SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
            ASSERT_EQ(SSL_CTX_set_alpn_protos(context.get(), offer, sizeof offer - 1), 0);
            std::unique_ptr<SSL, decltype(&SSL_free)> engine(SSL_new(context.get()), SSL_free);
            SSL_set_fd(engine.get(), fd);
            ASSERT_EQ(SSL_connect(engine.get()), 1)
                << "the gate did not finish the engine's handshake";
            const unsigned char* agreed = nullptr;
            unsigned size = 0;
            SSL_get0_alpn_selected(engine.get(), &agreed, &size);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(agreed), size), c.agreed);
            EXPECT_EQ(site.offered(), std::vector<std::string>{"h2,http/1.1"});
            SSL_shutdown(engine.get());
            ::close(fd);
        }
        gate_lets_go(before);
    }
}

TEST(WebViewGate, KeepsServingThroughAFloodOfIdleAndTricklingConnections) {
    if (!std::filesystem::exists("/usr/bin/curl")) {
        GTEST_SKIP() << "no curl";
    }
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2048) {
        GTEST_SKIP() << "too few descriptors for the flood";
    }
    ASSERT_TRUE(gate::start(test_hooks));
    const auto proxy = gate::proxy_for("dev-1");
    ASSERT_TRUE(proxy);
    const std::string with_credential = "socks5h://" + proxy->substr(9);
    const auto certificate = pelko_test::self_signed();
    pelko_test::Site tls(&certificate);
    {
        std::lock_guard guard(asked.lock);
        asked.verdict = gate::Verdict::Accept;
    }

    // Half of them say nothing, half begin a greeting and stop.
    std::vector<int> flood;
    for (int i = 0; i < 1500; ++i) {
        const int fd = connected_to_gate();
        ASSERT_GE(fd, 0) << i;
        if (i % 2 == 1) {
            const unsigned char start[2] = {5, 255};
            ASSERT_EQ(::send(fd, start, 2, MSG_NOSIGNAL), 2);
        }
        flood.push_back(fd);
    }
    // The unfinished greetings make room, so the gate's threads stay few.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (threads_of_this_process() > 100 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(threads_of_this_process(), 100);
    EXPECT_TRUE(curl(with_credential, fmt::format("https://127.0.0.1:{}/", tls.port())))
        << "a tab's connection goes through the flood";
    EXPECT_EQ(tls.requests(), 1);
    for (int fd : flood) {
        ::close(fd);
    }

    // A greeting that keeps sending a byte at a time still ends at its
    // deadline.
    const int slow = connected_to_gate();
    ASSERT_GE(slow, 0);
    const unsigned char start[2] = {5, 255};
    ASSERT_EQ(::send(slow, start, 2, MSG_NOSIGNAL), 2);
    bool ended = false;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!ended && std::chrono::steady_clock::now() < give_up) {
        const unsigned char method = 0;
        if (::send(slow, &method, 1, MSG_NOSIGNAL) != 1) {
            ended = true;
            break;
        }
        pollfd p{slow, POLLIN, 0};
        if (::poll(&p, 1, 500) > 0) {
            char byte;
            ended = ::recv(slow, &byte, 1, 0) <= 0;
        }
    }
    EXPECT_TRUE(ended) << "a trickling greeting lives on";
    ::close(slow);
}

// The gate's stop at the program's end: every connection ends wherever it
// is (a judged relay, a plain one, a greeting), and the stop is back only
// once each connection's thread and the listener's have been joined, a
// thread of an earlier connection still on its way out among them; no
// credential is given after it and the gate does not start again. Last of
// the gate's tests, as the gate stays stopped.
TEST(WebViewGate, StopsOnceEveryThreadOfItsIsJoined) {
    ASSERT_TRUE(gate::start(test_hooks));
    const auto proxy = gate::proxy_for("dev-stop");
    const auto lingering = gate::proxy_for("dev-lingers");
    ASSERT_TRUE(proxy && lingering);
    {
        std::lock_guard guard(asked.lock);
        asked.judges = true;
        asked.verdict = gate::Verdict::Accept;
    }
    const auto certificate = pelko_test::self_signed();
    pelko_test::Site tls(&certificate), plain;
    tls.idle_for(3600);
    plain.idle_for(3600);

    // A connection through before the stop, whose thread is still ending
    // when the stop comes: the next thread through must wait for it.
    const int earlier = tunnel_through_gate(credential_of(*lingering), plain.port());
    ASSERT_GE(earlier, 0);
    const unsigned char hello = 0x16;
    ASSERT_EQ(::send(earlier, &hello, 1, MSG_NOSIGNAL), 1);
    const auto met = [](auto condition) {
        std::unique_lock guard(gate_threads.lock);
        return gate_threads.changed.wait_for(guard, 15s, condition);
    };
    ASSERT_TRUE(met([] { return gate_threads.alive > 0; })) << "the hooks never met its thread";
    gate::end("dev-lingers");
    ASSERT_TRUE(met([] { return gate_threads.lingering; })) << "its thread did not end";
    ::close(earlier);

    const int judged = tunnel_through_gate(credential_of(*proxy), tls.port());
    ASSERT_GE(judged, 0);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> engine(SSL_new(context.get()), SSL_free);
    SSL_set_fd(engine.get(), judged);
    ASSERT_EQ(SSL_connect(engine.get()), 1) << "the judged connection is not relayed";
    const int relayed = tunnel_through_gate(credential_of(*proxy), plain.port());
    ASSERT_GE(relayed, 0);
    EXPECT_TRUE(served(relayed));
    const int greeting = connected_to_gate();
    ASSERT_GE(greeting, 0);
    const unsigned char start[2] = {5, 255};
    ASSERT_EQ(::send(greeting, start, 2, MSG_NOSIGNAL), 2);

    // Its three connections' threads and the listener's, and the one still
    // ending unless it is through by now.
    const int during = threads_of_this_process();
    EXPECT_TRUE(gate::stop());
    {
        std::lock_guard guard(gate_threads.lock);
        EXPECT_EQ(gate_threads.alive, 0) << "a thread of the gate was still running at its stop";
    }
    EXPECT_LE(threads_of_this_process(), during - 4) << "a thread of the gate outlived its stop";
    EXPECT_FALSE(served(relayed));
    EXPECT_FALSE(gate::listening());
    EXPECT_FALSE(gate::proxy_for("dev-stop"));
    EXPECT_FALSE(gate::start(test_hooks)) << "the gate started again";
    for (int fd : {judged, relayed, greeting}) {
        ::close(fd);
    }
}

// ---- the user's acts ----

// One step of a tab view: an act of the user's, a load's start or end, or
// a navigation the engine asks about with the verdict it gets.
struct Step {
    enum class Kind { Opened, Reloaded, Input, Started, Settled, Asks };
    Kind kind;
    acts::Navigation n = {};
    acts::Verdict verdict = acts::Verdict::Drop;
};

const std::string own = "http://127.0.0.1:8080/";
const std::string away = "http://127.0.0.2:8080/x";

acts::Navigation asks(acts::Navigation::Type type, const std::string& target, bool gesture = false,
                      bool redirect = false, bool main_frame = true) {
    acts::Navigation n;
    n.type = type;
    n.gesture = gesture;
    n.redirect = redirect;
    n.loadable = target.starts_with("http");
    n.own = target.starts_with(own);
    n.main_frame = main_frame;
    n.target = target;
    return n;
}

// What the user started hands on one address to the browser, through the
// redirects of its own origin; what a page started by itself, a frame's
// redirect, and a second address of one act go nowhere.
TEST(WebViewActs, OnlyTheUsersActsReachTheBrowserOnceEach) {
    using K = Step::Kind;
    using T = acts::Navigation::Type;
    using V = acts::Verdict;
    const Step opened{K::Opened};
    const auto start = [](const std::string& address) {
        Step s{K::Started};
        s.n.target = address;
        return s;
    };
    const Step started = start(own), started_r = start(own + "r");
    const Step settled{K::Settled};
    const Step input{K::Input};
    const auto ask = [](acts::Navigation n, V v) { return Step{K::Asks, std::move(n), v}; };
    const Step opening = ask(asks(T::Other, own), V::Load);
    const Step hop = ask(asks(T::Other, own + "hop", false, true), V::Load);
    const Step redirected_away = ask(asks(T::Other, away, false, true), V::BrowserEndsLoad);
    const Step dropped_away = ask(asks(T::Other, away, false, true), V::Drop);
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"the opening redirected away", {opened, opening, started, redirected_away}},
        {"the opening through its origin's redirects",
         {opened, opening, started, hop, hop, redirected_away, dropped_away}},
        {"the opening redirected to a scheme the tab never loads",
         {opened, opening, started, ask(asks(T::Other, "mailto:a@b.test", false, true), V::Drop),
          dropped_away}},
        {"a frame's redirect while the opening is under way",
         {opened, opening, started,
          ask(asks(T::Other, away, false, true, /*main_frame=*/false), V::Drop), redirected_away}},
        {"a script's navigation redirected away",
         {opened, opening, started, settled, ask(asks(T::Other, own + "r"), V::Load), started_r,
          dropped_away}},
        {"a form the page sends redirected away",
         {opened, opening, started, settled, ask(asks(T::Form, own + "r"), V::Load), started_r,
          dropped_away}},
        {"the page's own reload redirected away",
         {opened, opening, started, settled, ask(asks(T::Reload, own), V::Load), started,
          dropped_away}},
        {"the page's navigation in place of the opening",
         {opened, opening, started, ask(asks(T::Other, own + "r"), V::Load), started_r,
          dropped_away}},
        {"the opening's address again, which the page asks for",
         {opened, opening, started, settled, opening, started, dropped_away}},
        {"a redirect away once the opening has settled",
         {opened, opening, started, settled, dropped_away}},
        {"the page's reload after the user's reload found none",
         {opened, opening, started, settled, Step{K::Reloaded},
          ask(asks(T::Other, own + "r"), V::Load), started_r, settled,
          ask(asks(T::Reload, own + "r"), V::Load), started_r, dropped_away}},
        {"a frame's navigations while the user's reload is under way",
         {opened, opening, started, settled, Step{K::Reloaded}, ask(asks(T::Reload, own), V::Load),
          started, ask(asks(T::Other, own + "frame"), V::Load),
          ask(asks(T::Other, away, false, true, /*main_frame=*/false), V::Drop),
          ask(asks(T::Other, own + "frame"), V::Load), redirected_away}},
        {"a click in a frame, then the page's own navigation",
         {opened, opening, started, settled, input,
          ask(asks(T::Link, own + "frame", true), V::Load), ask(asks(T::Other, own + "r"), V::Load),
          started_r, dropped_away}},
        {"the user's reload redirected away",
         {opened, opening, started, settled, Step{K::Reloaded}, ask(asks(T::Reload, own), V::Load),
          started, redirected_away}},
        {"a new window's address without input",
         {opened, opening, started, settled, ask(asks(T::Link, away, true), V::Drop)}},
        {"a click on a link away, and more the page does with it",
         {opened, opening, started, settled, input, ask(asks(T::Link, away, true), V::Browser),
          ask(asks(T::Other, away + "2", true), V::Drop)}},
        {"a click on a link of its own origin redirected away",
         {opened, opening, started, settled, input, ask(asks(T::Link, own + "r", true), V::Load),
          started_r, redirected_away, dropped_away}},
        {"each click once",
         {opened, opening, started, settled, input, input,
          ask(asks(T::Link, away, true), V::Browser), ask(asks(T::Link, away, true), V::Drop),
          input, ask(asks(T::Link, away, true), V::Browser)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        acts::Acts a;
        int at = 0;
        for (const auto& step : c.steps) {
            ++at;
            switch (step.kind) {
                case K::Opened:
                    a.started(acts::Started::Load, own);
                    break;
                case K::Reloaded:
                    a.started(acts::Started::Reload);
                    break;
                case K::Input:
                    a.input();
                    break;
                case K::Started:
                    a.load_started(step.n.target);
                    break;
                case K::Settled:
                    a.load_settled();
                    break;
                case K::Asks:
                    EXPECT_EQ(a.decide(step.n), step.verdict)
                        << "step " << at << ", " << step.n.target;
                    break;
            }
        }
    }
}

// A new window of the tab's own origin makes the tab go there: where the
// user clicked for it, its load is the user's; one a page opens by itself
// is not.
TEST(WebViewActs, ANewWindowOfItsOwnOriginIsTheUsersWhereTheyClicked) {
    for (const bool clicked : {true, false}) {
        SCOPED_TRACE(clicked ? "clicked" : "by itself");
        acts::Acts a;
        a.started(acts::Started::Load, own);
        EXPECT_EQ(a.decide(asks(acts::Navigation::Type::Other, own)), acts::Verdict::Load);
        a.load_started(own);
        a.load_settled();
        if (clicked) {
            a.input();
        }
        auto window = asks(acts::Navigation::Type::Link, own + "w", clicked);
        window.new_window = true;
        EXPECT_EQ(a.decide(window), acts::Verdict::Follow);
        EXPECT_EQ(a.decide(asks(acts::Navigation::Type::Other, own + "w")), acts::Verdict::Load);
        a.load_started(own + "w");
        EXPECT_EQ(a.decide(asks(acts::Navigation::Type::Other, away, false, true)),
                  clicked ? acts::Verdict::BrowserEndsLoad : acts::Verdict::Drop);
    }
}

// Whatever a page does, in any order and with loads starting and ending
// between: never more addresses to the browser than the user's acts so
// far, none without one, none that is not http or https.
TEST(WebViewActs, APageNeverOutnumbersTheUsersActs) {
    const auto seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 draw(seed);
    const std::string targets[] = {own,
                                   own + "r",
                                   away,
                                   "https://127.0.0.2/y",
                                   "mailto:a@b.test",
                                   "file:///etc/passwd",
                                   "pelko-x:y",
                                   "ws://127.0.0.2/z"};
    for (int run = 0; run < 200; ++run) {
        acts::Acts a;
        int user = 0, handed = 0;
        const bool acts_at_all = run % 2 == 0;
        for (int step = 0; step < 200; ++step) {
            const int what = std::uniform_int_distribution<>(0, 9)(draw);
            if (acts_at_all && what == 0) {
                ++user;
                const int act = std::uniform_int_distribution<>(0, 2)(draw);
                act == 0   ? a.started(acts::Started::Load, own)
                : act == 1 ? a.started(acts::Started::Reload)
                           : a.input();
                continue;
            }
            if (what == 1) {
                a.load_started(targets[std::uniform_int_distribution<std::size_t>(0, 2)(draw)]);
                continue;
            }
            if (what == 2) {
                a.load_settled();
                continue;
            }
            const auto& target = targets[std::uniform_int_distribution<std::size_t>(
                0, std::size(targets) - 1)(draw)];
            auto n = asks(
                static_cast<acts::Navigation::Type>(std::uniform_int_distribution<>(0, 5)(draw)),
                target, draw() % 2 == 0, draw() % 2 == 0, draw() % 2 == 0);
            n.new_window = draw() % 4 == 0;
            const auto verdict = a.decide(n);
            if (verdict == acts::Verdict::Browser || verdict == acts::Verdict::BrowserEndsLoad) {
                ++handed;
                EXPECT_TRUE(target.starts_with("http")) << target;
                EXPECT_FALSE(n.own) << target;
            }
            ASSERT_LE(handed, user) << "run " << run << ", step " << step;
        }
    }
}

// ---- the stored site data ----

namespace fs = std::filesystem;

// A web/ folder of the test's own, gone at the end.
struct WebFolder {
    WebFolder() {
        static int made = 0;
        root = fs::temp_directory_path() / fmt::format("pelko-web-store-{}-{}", ::getpid(), made++);
        fs::create_directories(root);
    }
    ~WebFolder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path web() const { return root / "web"; }
    fs::path root;
};

// Every entry under the folder, by its path below it, "/" after a folder's
// and "@" after a link's; a file with what it holds after "=".
std::string tree(const fs::path& folder) {
    std::string out;
    std::error_code ec;
    std::vector<std::string> lines;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string line = it->path().lexically_relative(folder).string();
        if (it->is_symlink()) {
            line += "@";
        } else if (it->is_directory()) {
            line += "/";
        } else {
            std::ifstream in(it->path());
            line += "=" + std::string(std::istreambuf_iterator<char>(in), {});
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) {
        out += l + "\n";
    }
    return out;
}

const std::string store_device = "123e4567-e89b-12d3-a456-426614174000";

// Each origin of one device has a folder of its own, a fixed name of 64
// hexadecimal digits whatever its host, and a record of its own pin: two
// origins of one host, apart only by port or scheme, among them. Recording
// one's pin leaves every other's as it was, and clearing one leaves the
// others' data and records.
TEST(WebViewStore, KeepsEachOriginApartUnderItsOwnPin) {
    WebFolder f;
    const std::string origins[] = {
        "https://127.0.0.1:8443", "https://127.0.0.1:9443", "http://127.0.0.1:8443",
        "https://nas.local:443",  "https://[::1]:8443",     "https://a..b%2F..:443",
    };
    std::set<fs::path> folders;
    for (std::size_t i = 0; i < std::size(origins); ++i) {
        SCOPED_TRACE(origins[i]);
        const auto folder = store::prepare(f.web(), store_device, origins[i]);
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->parent_path(), f.web() / store_device);
        EXPECT_EQ(folder->filename().string(), store::folder_name(origins[i]));
        EXPECT_EQ(folder->filename().string().find_first_not_of("0123456789abcdef"),
                  std::string::npos);
        EXPECT_EQ(folder->filename().string().size(), 64u);
        EXPECT_TRUE(fs::is_directory(*folder / "cache"));
        EXPECT_TRUE(store::pinned_otherwise(*folder, origins[i], "-")) << "a new folder's record";
        ASSERT_TRUE(store::record(*folder, origins[i], fmt::format("{:064x}", i)));
        std::ofstream(*folder / "cookies.sqlite") << origins[i];
        folders.insert(*folder);
    }
    EXPECT_EQ(folders.size(), std::size(origins)) << "two origins share a folder";
    const auto records_hold = [&](std::size_t cleared) {
        for (std::size_t i = 0; i < std::size(origins); ++i) {
            SCOPED_TRACE(origins[i]);
            const fs::path folder = f.web() / store_device / store::folder_name(origins[i]);
            if (i == cleared) {
                EXPECT_FALSE(fs::exists(folder));
                continue;
            }
            EXPECT_FALSE(store::pinned_otherwise(folder, origins[i], fmt::format("{:064x}", i)))
                << "its own pin was lost";
            for (std::size_t other = 0; other < std::size(origins); ++other) {
                EXPECT_EQ(
                    store::pinned_otherwise(folder, origins[other], fmt::format("{:064x}", i)),
                    other != i);
            }
            EXPECT_TRUE(store::pinned_otherwise(folder, origins[i], "-"));
            std::ifstream in(folder / "cookies.sqlite");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), origins[i]);
        }
    };
    records_hold(std::size(origins));
    ASSERT_TRUE(store::clear(f.web(), store_device, origins[1]));
    records_hold(1);
}

// Nothing is made or written outside web/ and the device's own folder: a
// device id that is not one, a link planted in the place of a folder of
// the store (leading out of it), and a data folder that is not the user's
// alone leave the data in memory and the link's target untouched.
TEST(WebViewStore, MakesNoFolderThatIsNotItsOwn) {
    const std::string origin = "https://127.0.0.1:8443";
    for (const char* hostile : {"", ".", "..", "../outside", "/tmp", "a/b",
                                "123e4567-e89b-12d3-a456-4266141740000", "ABCDEF", "forgotten"}) {
        SCOPED_TRACE(hostile);
        WebFolder f;
        EXPECT_FALSE(store::prepare(f.web(), hostile, origin));
        EXPECT_FALSE(store::clear(f.web(), hostile, origin));
        EXPECT_FALSE(store::remove(f.web(), hostile));
        EXPECT_FALSE(store::forget(f.web(), hostile, false));
        EXPECT_EQ(tree(f.root), "") << "made in answer to a device id that is not one";
    }
    struct Plant {
        const char* what;
        fs::path (*at)(const fs::path& web, const std::string& origin);
    };
    const Plant plants[] = {
        {"web/", [](const fs::path& web, const std::string&) { return web; }},
        {"the device's folder",
         [](const fs::path& web, const std::string&) { return web / store_device; }},
        {"the origin's folder",
         [](const fs::path& web, const std::string& o) {
             return web / store_device / store::folder_name(o);
         }},
        {"the cache folder",
         [](const fs::path& web, const std::string& o) {
             return web / store_device / store::folder_name(o) / "cache";
         }},
    };
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.what);
        WebFolder f;
        const fs::path outside = f.root / "outside";
        fs::create_directories(outside);
        const fs::path link = plant.at(f.web(), origin);
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(outside, link);
        EXPECT_FALSE(store::prepare(f.web(), store_device, origin));
        store::mend(f.web());
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(tree(outside), "") << "written through the link";
    }
    // Nor in a data folder others share, or one of another user's (made so
    // by root, where the test runs as root).
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "a shared data folder" : "another user's data folder");
        if (!shared && ::geteuid() != 0) {
            continue;
        }
        WebFolder f;
        ASSERT_EQ(shared ? ::chmod(f.root.c_str(), 01777) : ::chown(f.root.c_str(), 1234, 1234), 0);
        EXPECT_FALSE(store::prepare(f.web(), store_device, origin));
        EXPECT_FALSE(store::forget(f.web(), store_device, false));
        EXPECT_EQ(tree(f.root), "") << "made in a data folder that is not the user's own";
    }
}

// A device's store as an earlier version kept it, one for all its origins
// beside the record of their pins, is settled at start: recorded for one
// origin alone, it becomes that origin's, under its pin; recorded for
// several or none, unreadable, or beside a newer store of its origin, it is
// cleared. A link in it is moved or removed as a link, never followed, and
// a device folder that is itself a link is left alone.
TEST(WebViewStore, SettlesAnEarlierStoreOfADeviceByItsRecord) {
    const std::string one = "https://127.0.0.1:8443";
    const std::string two = "https://127.0.0.1:9443";
    const std::string pin_one(64, '1'), pin_two(64, '2');
    struct Case {
        const char* what;
        std::string pins;          // the earlier record; empty: none
        bool link_record = false;  // the record a link to a file elsewhere
        bool newer = false;        // a newer store of the first origin there already
        std::string left;          // the device's folder after the start
    };
    const Case cases[] = {
        {"recorded for one origin", one + " " + pin_one + "\n", false, false,
         store::folder_name(one) + "/\n"},
        {"recorded for two origins", one + " " + pin_one + "\n" + two + " " + pin_two + "\n", false,
         false, ""},
        {"recorded for none", "", false, false, ""},
        {"a record that is a link", one + " " + pin_one + "\n", true, false, ""},
        {"beside a newer store of its origin", one + " " + pin_one + "\n", false, true,
         store::folder_name(one) + "/\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WebFolder f;
        const fs::path device = f.web() / store_device;
        const fs::path outside = f.root / "outside";
        fs::create_directories(device / "cache");
        fs::create_directories(outside);
        std::ofstream(outside / "file") << one << " " << pin_one << "\n";
        std::ofstream(device / "cookies.sqlite") << "earlier";
        std::ofstream(device / "cache" / "record") << "earlier";
        fs::create_directory_symlink(outside, device / "linked");
        if (c.link_record) {
            fs::create_symlink(outside / "file", device / store::pins_name);
        } else if (!c.pins.empty()) {
            std::ofstream(device / store::pins_name) << c.pins;
        }
        const fs::path newer = device / store::folder_name(one);
        if (c.newer) {
            fs::create_directories(newer);
            std::ofstream(newer / store::pins_name) << one << " " << pin_two << "\n";
            std::ofstream(newer / "cookies.sqlite") << "newer";
        }
        const std::string outside_before = tree(outside);

        store::mend(f.web());

        std::string left;
        for (const auto& entry : fs::directory_iterator(device)) {
            left += entry.path().filename().string() + (entry.is_directory() ? "/\n" : "\n");
        }
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(tree(outside), outside_before) << "the link was followed";
        if (c.newer) {
            EXPECT_EQ(tree(newer),
                      fmt::format("cookies.sqlite=newer\npins={} {}\n\n", one, pin_two));
        } else if (!c.left.empty()) {
            EXPECT_EQ(tree(newer), fmt::format("cache/\ncache/record=earlier\ncookies.sqlite="
                                               "earlier\nlinked@\npins={} {}\n\n",
                                               one, pin_one));
            EXPECT_FALSE(store::pinned_otherwise(newer, one, pin_one));
            EXPECT_TRUE(store::pinned_otherwise(newer, one, pin_two));
        }
    }

    // A device's folder that is a link is not one of the store's.
    WebFolder f;
    const fs::path outside = f.root / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "cookies.sqlite") << "elsewhere";
    std::ofstream(outside / store::pins_name) << one << " " << pin_one << "\n";
    fs::create_directories(f.web());
    fs::create_directory_symlink(outside, f.web() / store_device);
    const std::string before = tree(outside);
    store::mend(f.web());
    EXPECT_TRUE(fs::is_symlink(f.web() / store_device));
    EXPECT_EQ(tree(outside), before);
}

}  // namespace
