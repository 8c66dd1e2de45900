/*
 * Tests the look-up of a domain's expiry date over RDAP, first in pieces and then as a whole. The
 * pure parts are the choice of a registry from the bootstrap file, the age of the cached file, the
 * reading of dates from a reply and the judgement of the days left. The RdapProbe tests then run a
 * node server in a network namespace that plays both the bootstrap host and the registry. There,
 * observe() fetches or reuses the bootstrap, asks the registry it names, follows redirects and
 * judges the reply, with each request going through the guarded egress client.
 */
#include "fleet/checks/probe/rdap.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fleet/checks/probe/pki.hpp"
#include "fleet/checks/probe/rdap/expiry.hpp"
#include "runtime/runtime.hpp"
#include "scalars.hpp"
#include "testing/listening.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::checks::probe::rdap {
namespace {

using namespace std::chrono;
using outcome::Reason;
using outcome::ResultKind;
using pelko::testing::NetnsHost;

// For addresses known to be well formed: value() throws on one that does not parse.
url::Url u(const std::string& text) {
    return url::parse(text).value();
}

// A domain belongs to the registry with the longest matching suffix, compared label by label,
// whatever the order of the entries in the file.
TEST(RdapBootstrap, PicksTheRegistryOfTheLongestSuffix) {
    // Each entry pairs a list of suffixes with a list of addresses. The odd ones test what is
    // tolerated: a suffix in capitals with a final dot, empty suffixes, a third element, and
    // addresses with a user name, a query or a fragment.
    constexpr const char* file = R"({"version":"1.0","services":[
        [["b"], ["https://a.example/"]],
        [["a.b"], ["https://b.example/rdap"]],
        [["c"], ["https://first.example/"]],
        [["c"], ["https://later.example/"]],
        [["d"], ["http://plain.example/"]],
        [["D.E.", "..", ""], ["http://plain.example/", "https://u:p@x.example/",
                             "https://q.example/?a", "https://f.example/#f", "https://e.example/"]],
        [[["nested"]]],
        [["num", 5], ["https://n.example/"]],
        [["f"], ["https://f.example/"], "ignored"]
    ]})";
    auto b = bootstrap::Bootstrap::parse(file);
    ASSERT_TRUE(b);
    // The array of one array and the one with a number are dropped.
    EXPECT_EQ(b->registries.size(), 7u);
    // x.a.b ends in both "b" and "a.b" and goes to the longer, while xa.b matches "b" alone
    // because "a.b" would start inside a label. For "c", listed twice, the later entry wins. x.d.e
    // skips four addresses until the plain HTTPS one. x.d has a registry but no HTTPS address, and
    // so fails differently from a domain without a registry. A base address gets one slash before
    // "domain" whether or not it ends in one.
    const struct {
        const char* domain;
        std::optional<std::string> address;
        // Compared just in rows without an address; NotProbed merely fills the field in the
        // others.
        Reason failure;
    } cases[] = {
        {"x.a.b", "https://b.example/rdap/domain/x.a.b", Reason::NotProbed},
        {"a.b", "https://b.example/rdap/domain/a.b", Reason::NotProbed},
        {"xa.b", "https://a.example/domain/xa.b", Reason::NotProbed},
        {"y.b", "https://a.example/domain/y.b", Reason::NotProbed},
        {"b", "https://a.example/domain/b", Reason::NotProbed},
        {"x.c", "https://later.example/domain/x.c", Reason::NotProbed},
        {"x.d", std::nullopt, Reason::RdapNotHttps},
        {"x.d.e", "https://e.example/domain/x.d.e", Reason::NotProbed},
        {"x.f", "https://f.example/domain/x.f", Reason::NotProbed},
        {"x.num", std::nullopt, Reason::NoRdapService},
        {"xb", std::nullopt, Reason::NoRdapService},
        {"example.net", std::nullopt, Reason::NoRdapService},
    };
    for (const auto& c : cases) {
        auto q = b->query(c.domain);
        if (c.address) {
            ASSERT_TRUE(q) << c.domain;
            EXPECT_EQ(q->href(), *c.address) << c.domain;
        } else {
            ASSERT_FALSE(q) << c.domain;
            EXPECT_EQ(q.error().reason(), c.failure) << c.domain;
        }
    }
    // The file must be an object with exactly one "services" member, and that must be an array. A
    // repeated member is refused rather than settled by taking one of the two.
    for (const char* bad :
         {"[]", "{}", R"({"services":{}})", R"({"services":[],"services":[]})", "not json"}) {
        EXPECT_FALSE(bootstrap::Bootstrap::parse(bad)) << bad;
    }
}

// The age counts in both directions, so a clock that was set back by a day or more also makes the
// stored file stale.
TEST(RdapCache, IsFreshForADayEitherWay) {
    cache::Cache c;
    const auto at = sys_days(year(2030) / 6 / 1) + hours(12);
    EXPECT_FALSE(c.fresh(at));
    // An empty bootstrap is enough, since freshness depends on the time of the fetch and not on
    // the content.
    c.keep(at, std::make_shared<const bootstrap::Bootstrap>());
    // The limit itself is outside: 23:59:59 after the fetch is fresh and 24 hours is not, and
    // likewise 2 hours before is fresh and 24 hours before is not.
    const struct {
        system_clock::duration from_fetch;
        bool fresh;
    } cases[] = {
        {hours(23) + minutes(59) + seconds(59), true},
        {hours(24), false},
        {-hours(2), true},
        {-hours(24), false},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c.fresh(at + k.from_fetch) != nullptr, k.fresh)
            << duration_cast<seconds>(k.from_fetch).count();
    }
}

// Among several usable expiration events the earliest counts, and unusable ones are passed over
// without spoiling the reply.
TEST(RdapReply, TakesTheEarliestExpiration) {
    // Builds the expected value from a UTC hour, with the fraction of a second kept apart as
    // nanoseconds.
    auto stamp = [](int y, unsigned m, unsigned d, int h, std::uint32_t nanos = 0) {
        return reply::Stamp{sys_days(year(y) / m / d) + hours(h), nanos};
    };
    // There are three outcomes: a date, a readable reply without a usable date (inner none) and an
    // unreadable reply (outer none). Event names match without case. Offsets are applied, so 02:00
    // at +02:00 becomes midnight UTC, and ".25" becomes 250,000,000 nanoseconds. A date without an
    // offset, a number and a missing date are skipped, but "events" that is not an array makes the
    // reply unreadable.
    const struct {
        const char* body;
        std::optional<std::optional<reply::Stamp>> expires;  // outer none: unreadable
    } cases[] = {
        {R"({"events":[{"eventAction":"registration","eventDate":"2001-01-01T00:00:00Z"},
                       {"eventAction":"expiration","eventDate":"2031-02-03T04:00:00Z"}]})",
         stamp(2031, 2, 3, 4)},
        {R"({"events":[{"eventAction":"expiration","eventDate":"2032-01-01T00:00:00Z"},
                       {"eventAction":"EXPIRATION","eventDate":"2031-06-01T02:00:00+02:00"}]})",
         stamp(2031, 6, 1, 0)},
        {R"({"events":[{"eventAction":"expiration","eventDate":"2031-06-01T00:00:00.25z"}]})",
         stamp(2031, 6, 1, 0, 250'000'000)},
        {R"({"events":[{"eventAction":"expiration","eventDate":"2031-06-01T00:00:00"},
                       {"eventAction":"expiration","eventDate":20310601},
                       {"eventAction":"expiration"}, 5]})",
         std::optional<reply::Stamp>()},
        {R"({"objectClassName":"domain"})", std::optional<reply::Stamp>()},
        {R"({"events":{}})", std::nullopt},
        {R"([])", std::nullopt},
        {"<html>", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = reply::expiration(c.body);
        // The outer level is settled first, because *r may be read only when the reply was
        // readable.
        if (!c.expires) {
            EXPECT_FALSE(r) << c.body;
        } else {
            ASSERT_TRUE(r) << c.body;
            EXPECT_EQ(*r, *c.expires) << c.body;
        }
    }
}

// The current time is passed in, so the rows at the very edge of expiry give the same answer on
// each run.
TEST(RdapExpiry, JudgesTheDaysLeft) {
    // The extra 500 nanoseconds make sure that the comparison does not drop the fraction of a
    // second.
    const auto now = sys_days(year(2030) / 6 / 1) + hours(12) + nanoseconds(500);
    // Places an expiry at a distance from now; a negative distance lies in the past.
    const auto at = [&](system_clock::duration d) { return reply::stamp_of(now + d); };
    // An expiry equal to now already counts as expired. With 90 minutes left, a warning limit of 1
    // day warns and a limit of 0 does not, so 0 turns the warning off for a domain that is still
    // registered. A missing date says nothing about the domain and gives Undecided instead of a
    // plain failure.
    const struct {
        const char* label;
        std::optional<reply::Stamp> expires;
        std::uint32_t warn_days;
        bool ok;
        ResultKind kind;
        std::optional<std::string> message;
    } cases[] = {
        {"three weeks, warn 30", at(days(21)), 30, true, ResultKind::Warning,
         "the domain registration expires within its warning days"},
        {"three weeks, warn 7", at(days(21)), 7, true, ResultKind::Plain, std::nullopt},
        {"90 minutes, warn 1", at(minutes(90)), 1, true, ResultKind::Warning,
         "the domain registration expires within its warning days"},
        {"90 minutes, warn 0", at(minutes(90)), 0, true, ResultKind::Plain, std::nullopt},
        {"12 hours ago", at(-hours(12)), 30, false, ResultKind::Plain,
         "the domain registration has expired"},
        {"this very nanosecond", at(nanoseconds(0)), 0, false, ResultKind::Plain,
         "the domain registration has expired"},
        {"no date", std::nullopt, 30, false, ResultKind::Undecided,
         "the RDAP reply gives no expiry date"},
    };
    for (const auto& c : cases) {
        auto r = expiry::judge(c.expires, c.warn_days, now);
        EXPECT_EQ(r.ok, c.ok) << c.label;
        EXPECT_EQ(r.kind, c.kind) << c.label;
        EXPECT_EQ(r.message, c.message) << c.label;
        // The date is reported whenever the reply had one, also for a registration that has
        // already expired.
        EXPECT_EQ(r.domain_not_after.has_value(), c.expires.has_value()) << c.label;
        if (c.expires) {
            EXPECT_EQ(r.domain_not_after, c.expires->second) << c.label;
        }
        EXPECT_FALSE(r.response_time || r.address) << c.label;
    }
}

// A registry and its bootstrap file. The file names the registry by its
// address; records are picked by the domain's first label.
constexpr const char* registry_script = R"js(
const https = require('https'), fs = require('fs');
const [cert, key, wrongCert, wrongKey, self] = process.argv.slice(2);
let fetches = 0;
const iso = ms => new Date(Date.now() + ms).toISOString();
const day = 86400e3;
const record = events => JSON.stringify({objectClassName: 'domain', events});
const pad = n => { const s = record([]); return s + ' '.repeat(n - s.length); };
const handler = (req, res) => {
  const p = new URL(req.url, 'https://x').pathname;
  if (p === '/dns.json') {
    fetches++;
    res.writeHead(200);
    return res.end(JSON.stringify({services: [[['test'], [`https://${self}:8443/rdap`]],
                                              [['wrong'], [`https://${self}:8444/rdap`]]]}));
  }
  if (p === '/fetches') { res.writeHead(200); return res.end(String(fetches)); }
  if (p === '/broken.json') { res.writeHead(404); return res.end(); }
  const m = p.match(/^\/rdap\/domain\/([^.]*)\.(test|wrong)$/);
  if (!m) { res.writeHead(404); return res.end(); }
  const label = m[1];
  const hop = label.match(/^hops(\d)-(\d)$/);
  if (hop) {
    const [left, total] = [+hop[1], +hop[2]];
    if (left > 0) {
      res.writeHead(302, {Location: `/rdap/domain/hops${left - 1}-${total}.test`});
      return res.end();
    }
    res.writeHead(200);
    return res.end(record([{eventAction: 'expiration', eventDate: iso(400 * day)}]));
  }
  switch (label) {
    case 'warn':
      res.writeHead(200, {'content-type': 'application/rdap+json'});
      return res.end(record([{eventAction: 'registration', eventDate: iso(-900 * day)},
                             {eventAction: 'expiration', eventDate: iso(21 * day)}]));
    case 'expired':
      res.writeHead(200);
      return res.end(record([{eventAction: 'expiration', eventDate: iso(-day / 2)}]));
    case 'nodate': res.writeHead(200); return res.end(record([]));
    case 'error': res.writeHead(500); return res.end();
    case 'accept':
      res.writeHead(200);
      return res.end(record([{eventAction: 'expiration', eventDate: iso(400 * day)}]).slice(0, -1) +
                     `,"accept":${JSON.stringify(req.headers.accept)},` +
                     `"agent":${JSON.stringify(req.headers['user-agent'])}}`);
    case 'long': res.writeHead(200); return res.end(pad(262145));
    case 'exact': res.writeHead(200); return res.end(pad(262144));
    case 'streamed': {
      res.writeHead(200);
      const body = pad(262145);
      res.write(body.slice(0, 100000)); res.write(body.slice(100000, 200000));
      return res.end(body.slice(200000));
    }
    case 'plain':
      res.writeHead(301, {Location: `http://${self}:8443/rdap/domain/warn.test`});
      return res.end();
    case 'noloc': res.writeHead(302); return res.end();
    default: res.writeHead(404); return res.end();
  }
};
https.createServer({cert: fs.readFileSync(cert), key: fs.readFileSync(key)}, handler).listen(8443);
https.createServer({cert: fs.readFileSync(wrongCert), key: fs.readFileSync(wrongKey)}, handler)
    .listen(8444);
)js";

// Runs registry_script for each test. Port 8443 presents a certificate that fits the host, and
// port 8444 one that names another address. The bootstrap it serves sends .test domains to the
// first port and .wrong domains to the second.
class RdapProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        // host_ and pki_ are optionals so that they can be built after this check, and a skipped
        // test creates neither.
        PELKO_SKIP_UNLESS_ROOT();
        host_.emplace();
        pki_.emplace();
        // Both the address and the name are listed, because the tests reach the server by either
        // one and the handshake checks whichever stands in the URL.
        pki_->issue("registry", "IP:" + host_->address() + ",DNS:registry.test", "20200101000000Z",
                    "20991231235959Z");
        // Names another address: its chain is good, its name is not.
        pki_->issue("elsewhere", "IP:198.51.100.250", "20200101000000Z", "20991231235959Z");
        // The script lies in the authority's directory and is removed along with it.
        const auto script = pki_->path("registry.js");
        std::ofstream(script) << registry_script;
        // The arguments must keep the order in which the script unpacks process.argv. With exec,
        // node takes the place of the shell, so the spawned process is the server itself.
        host_->spawn(fmt::format("exec node {} {} {} {} {} {}", script, pki_->path("registry.pem"),
                                 pki_->path("registry.key"), pki_->path("elsewhere.pem"),
                                 pki_->path("elsewhere.key"), host_->address()));
        // The script opens the ports one after the other, so a test that started after the first
        // could still find the second closed.
        for (std::uint16_t port : {8443, 8444}) {
            ASSERT_TRUE(pelko::testing::wait_for_listener(*host_, port)) << port;
        }
    }

    // Builds a client that accepts the test authority as root and takes addresses for the names
    // below from this table.
    egress::Egress egress(targets::AddressPolicy policy = {}) const {
        egress::Egress e{std::move(policy), {pki_->ca_der()}, {}};
        // "nowhere.invalid" stands for no address: no name server is asked.
        e.names = {{"registry.test", {scalars::parse_ip(host_->address()).value()}},
                   {"loopback.test", {scalars::parse_ip("127.0.0.1").value()}},
                   {"nowhere.invalid", {}}};
        return e;
    }
    std::string base() const { return fmt::format("https://{}:8443", host_->address()); }
    // Each call gives an Rdap with a cache of its own, so a test that wants to reuse the bootstrap
    // has to keep the object.
    Rdap client(const std::string& bootstrap_path = "/dns.json") const {
        return Rdap(egress(), u(base() + bootstrap_path));
    }

    // Members are destroyed in reverse order, so the certificate files go before the host. That
    // does no harm: node has read them before it listens, and SetUp waits for that.
    std::optional<NetnsHost> host_;
    std::optional<testing::TestPki> pki_;
};

// Follows whole observations and fixes which troubles are blamed on the domain. A registry's 404
// is an answer about the domain and gives a plain failure, while a 500, a failed handshake or an
// oversized reply leaves the result Undecided.
TEST_F(RdapProbe, ObservesTheRegistrysRecord) {
    const std::string not_found =
        "the registry does not know this domain: check that it is the registered domain, such "
        "as example.net rather than www.example.net";
    // Three redirects are followed and a fourth is refused. A body of 262144 bytes is still read,
    // and since it holds no events it ends as a reply without a date; one byte more is too long,
    // also when it arrives in several writes. The script matches domains in lower case only, so
    // WARN.Test passes only if the name is lowered before the request.
    const struct {
        const char* domain;
        bool ok;
        ResultKind kind;
        std::optional<std::string> message;
        bool dated;
    } cases[] = {
        {"warn.test", true, ResultKind::Warning,
         "the domain registration expires within its warning days", true},
        {"WARN.Test", true, ResultKind::Warning,
         "the domain registration expires within its warning days", true},
        {"expired.test", false, ResultKind::Plain, "the domain registration has expired", true},
        {"nodate.test", false, ResultKind::Undecided, "the RDAP reply gives no expiry date", false},
        {"unknown.test", false, ResultKind::Plain, not_found, false},
        {"error.test", false, ResultKind::Undecided, "unexpected status 500", false},
        {"hops3-3.test", true, ResultKind::Plain, std::nullopt, true},
        {"hops4-4.test", false, ResultKind::Undecided, "too many redirects", false},
        {"long.test", false, ResultKind::Undecided, "the RDAP answer was longer than the hub reads",
         false},
        {"streamed.test", false, ResultKind::Undecided,
         "the RDAP answer was longer than the hub reads", false},
        {"exact.test", false, ResultKind::Undecided, "the RDAP reply gives no expiry date", false},
        {"plain.test", false, ResultKind::Undecided, "an RDAP address is not HTTPS", false},
        {"noloc.test", false, ResultKind::Undecided, "unexpected status 302", false},
        {"x.wrong", false, ResultKind::Undecided, "the TLS handshake failed", false},
        {"example.org", false, ResultKind::Undecided,
         "the IANA bootstrap names no RDAP service for this domain", false},
    };
    // One client serves all rows, so later rows use the bootstrap that an earlier row fetched.
    const auto rdap = client();
    for (const auto& c : cases) {
        // The runtime ends with each row while the client lives on, so what the client keeps must
        // not depend on the runtime that fetched it.
        runtime::Runtime rt({.workers = 1});
        // With 30 warning days, the record that expires in 21 days warns and the one in 400 days
        // does not.
        config::DomainExpiry config{.domain = c.domain, .warnDays = 30, .timeoutMs = 5000};
        auto r = rt.block_on(rdap.observe(config, system_clock::now()));
        EXPECT_EQ(r.ok, c.ok) << c.domain << ": " << r.message.value_or("");
        EXPECT_EQ(r.kind, c.kind) << c.domain;
        EXPECT_EQ(r.message, c.message) << c.domain;
        EXPECT_EQ(r.domain_not_after.has_value(), c.dated) << c.domain;
    }
}

// The server counts the requests for its bootstrap file, which shows whether an observation used
// the cache.
TEST_F(RdapProbe, FetchesTheBootstrapOnceADay) {
    const auto rdap = client();
    const auto now = system_clock::now();
    // Asks the server for its counter, a request that does not raise it. The limit of 16 bytes
    // leaves ample room for the number.
    auto fetches = [&] {
        runtime::Runtime rt({.workers = 1});
        auto body = rt.block_on(egress().get(u(base() + "/fetches"), 16));
        return body.value_or("unreadable");
    };
    // The time is an argument, so a day can pass without waiting. The record expires 21 days after
    // the real present, so even 25 hours ahead it stays clear of the 7 warning days.
    auto ask = [&](system_clock::time_point at) {
        runtime::Runtime rt({.workers = 1});
        config::DomainExpiry config{.domain = "warn.test", .warnDays = 7, .timeoutMs = 5000};
        return rt.block_on(rdap.observe(config, at));
    };
    EXPECT_TRUE(ask(now).ok);
    EXPECT_TRUE(ask(now + hours(23)).ok);
    EXPECT_EQ(fetches(), "1");
    // Age runs from the fetch and not from the last use. Had the call at 23 hours renewed the
    // entry, it would be 2 hours old here and the count would stay at 1.
    EXPECT_TRUE(ask(now + hours(25)).ok);
    EXPECT_EQ(fetches(), "2");

    // A failed fetch leaves nothing behind and is tried again.
    const auto broken = client("/broken.json");
    for (int i = 0; i < 2; ++i) {
        runtime::Runtime rt({.workers = 1});
        config::DomainExpiry config{.domain = "warn.test", .warnDays = 7, .timeoutMs = 5000};
        auto r = rt.block_on(broken.observe(config, now));
        // A 404 for the bootstrap file is reported as a status and stays Undecided, unlike a 404
        // for a domain's record, which means that the domain is unknown.
        EXPECT_EQ(r.message, "unexpected status 404");
        EXPECT_EQ(r.kind, ResultKind::Undecided);
        EXPECT_FALSE(broken.cache().fresh(now));
    }
}

// Calls the client directly, without the bootstrap, to show which addresses it refuses to ask and
// which headers it sends.
TEST_F(RdapProbe, GuardsEveryRequest) {
    const auto address = scalars::parse_ip(host_->address()).value();
    // No error means that the request must succeed. The flag beside Lookup is true where an
    // address was found but is denied and false where the name has no address. A denied address is
    // refused both as a literal and behind a name, and loopback is refused even under the default
    // policy.
    const struct {
        const char* label;
        std::string url;
        targets::AddressPolicy policy;
        std::optional<egress::GetError> error;
    } cases[] = {
        {"a name", "https://registry.test:8443/rdap/domain/accept.test", {}, std::nullopt},
        {"the headers", base() + "/rdap/domain/accept.test", {}, std::nullopt},
        {"a denied literal", base() + "/rdap/domain/warn.test",
         targets::AddressPolicy({{address, 32}}), egress::GetError{egress::GetError::Lookup, true}},
        {"a name of a denied address", "https://registry.test:8443/rdap/domain/warn.test",
         targets::AddressPolicy({{address, 32}}), egress::GetError{egress::GetError::Lookup, true}},
        {"a name of loopback",
         "https://loopback.test:8443/",
         {},
         egress::GetError{egress::GetError::Lookup, true}},
        {"an unknown name",
         "https://nowhere.invalid/",
         {},
         egress::GetError{egress::GetError::Lookup, false}},
        {"plain http",
         fmt::format("http://{}:8443/", host_->address()),
         {},
         egress::GetError{egress::GetError::NotHttps}},
        {"a user name",
         fmt::format("https://me@{}:8443/", host_->address()),
         {},
         egress::GetError{egress::GetError::NotHttps}},
    };
    for (const auto& c : cases) {
        runtime::Runtime rt({.workers = 1});
        auto e = egress(c.policy);
        // The limit leaves room for the record that the successful rows fetch, so a failure there
        // is not one of size.
        auto body = rt.block_on(e.get(u(c.url), 4096));
        if (!c.error) {
            ASSERT_TRUE(body) << c.label << " " << int(body.error().kind);
            // The "accept" record repeats the request's own headers in its body, so finding them
            // here shows what was really sent.
            EXPECT_NE(body->find(R"("accept":"application/rdap+json, application/json")"),
                      std::string::npos)
                << *body;
            EXPECT_NE(body->find(R"("agent":"pelko-hub")"), std::string::npos) << *body;
        } else {
            ASSERT_FALSE(body) << c.label;
            EXPECT_EQ(body.error(), *c.error) << c.label;
        }
    }
}

}  // namespace
}  // namespace hub::fleet::checks::probe::rdap
