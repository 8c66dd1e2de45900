/*
 * Sends GraphQL queries about devices, sites and tags to a hub and checks the JSON that comes
 * back, down to exact cursors and error texts. Tests that need stored rows write them straight
 * into the database through db(), so the seeding does not depend on the mutations, and then post
 * their queries from a coroutine handed to with_hub. Answers are compared either as one serialized
 * string, which also fixes the order of the fields, or through names() and problems(), which cut
 * an answer down to the part under test. Tests that depend on the time set clock_ before with_hub
 * runs.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "fleet/devices/graphql/query.hpp"
#include "scalars.hpp"
#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"

namespace hub::fleet::devices::graphql {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using test_support::Login;

// The base class supplies hub_, clock_, with_hub and post. The helpers added here hold no state of
// their own: one reaches the hub's database for seeding, the other two are static and only take
// answers apart.
class DevicesApi : public test_support::SignedInApi {
  protected:
    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }

    // The names of a `devices` answer's edges, its end cursor and total.
    static std::string names(const json::value& answer) {
        std::string out;
        // An error answer is reported here with its full JSON. Without this failure, a case that
        // expects no names would be satisfied by the empty string returned for an answer that
        // carries no data.
        if (!answer.as_object().contains("data") || answer.at("data").is_null()) {
            ADD_FAILURE() << json::serialize(answer);
            return out;
        }
        for (const auto& e : answer.at("data").at("devices").at("edges").as_array()) {
            // The names keep the order of the edges, so one string comparison checks both which
            // devices are on the page and how they are sorted.
            out += (out.empty() ? "" : ",") + std::string(e.at("node").at("name").as_string());
        }
        return out;
    }

    // "path: message" of each field problem of the first error.
    static std::vector<std::string> problems(const json::value& answer) {
        std::vector<std::string> out;
        // Only the first error is read. at() throws when the errors array is absent or empty, so
        // calling this on a successful answer ends in an exception and not in an empty list.
        const auto& error = answer.at("errors").at(0);
        EXPECT_EQ(error.at("extensions").at("code"), "VALIDATION") << json::serialize(answer);
        for (const auto& f : error.at("extensions").at("fields").as_array()) {
            // The problems keep the order of the answer, and the callers compare whole vectors, so
            // a reordered report fails as well as a missing or an extra one.
            out.push_back(std::string(f.at("field").as_string()) + ": " +
                          std::string(f.at("message").as_string()));
        }
        return out;
    }
};

// A well-formed id that matches no row answers null without an error, while text that cannot be an
// id is a VALIDATION problem on the id field. The test keeps these two outcomes apart.
TEST_F(DevicesApi, AnswersOneDeviceByIdOrNullOrTheIdProblem) {
    const ids::SiteId site = inv::add_site(db(), "lab", "10.1.0.0/16");
    const ids::DeviceId id = inv::add_device(db(), site, "nas");
    with_hub([&]() -> asio::awaitable<void> {
        auto found = co_await post("{ device(id: \"" + id.to_string() + "\") { id name } }");
        EXPECT_EQ(json::serialize(found),
                  R"({"data":{"device":{"id":")" + id.to_string() + R"(","name":"nas"}}})");
        std::string upper = id.to_string();
        for (char& c : upper) {
            // toupper is undefined for negative values other than EOF, so the character goes
            // through unsigned char first.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // The same id in upper case and wrapped in braces must still find the device, so ids are
        // matched by value and not by their spelling.
        auto braced = co_await post("{ device(id: \"{" + upper + "}\") { name } }");
        EXPECT_EQ(braced.at("data").at("device").at("name"), "nas");
        auto unknown =
            co_await post("{ device(id: \"" + ids::DeviceId::make().to_string() + "\") { name } }");
        EXPECT_EQ(json::serialize(unknown), R"({"data":{"device":null}})");
        auto bad = co_await post("{ device(id: \"abc\") { name } }");
        EXPECT_EQ(problems(bad), std::vector<std::string>{"id: That device id is not valid."});

        // The builder token sends the same malformed id that gave a VALIDATION error above.
        // Getting FORBIDDEN instead shows that the token is judged before the argument is.
        auto builder = co_await hub_.issue(
            test_support::TokenRequest(access::AccessKind::Builder, access::AccessScope::Builder));
        auto refused = co_await hub_.post("{ device(id: \"abc\") { name } }", {},
                                          test_support::Headers(builder.bearer()));
        EXPECT_EQ(refused.json.at("errors").at(0).at("extensions").at("code"), "FORBIDDEN");
        EXPECT_EQ(refused.json.at("errors").at(0).at("message"),
                  "A builder token may only claim and report build jobs.");
    });
}

TEST_F(DevicesApi, ShowsADevicesFieldsAndSettingsAsStored) {
    const ids::SiteId site = inv::add_site(db(), "lab", "10.1.0.0/16");
    inv::DeviceSeed seed;
    // The mixed case matters: the answer lists Web, alpha, db, because upper case letters sort
    // before lower case ones in byte order. An order that ignores case would put alpha first.
    seed.tags = {"db", "Web", "alpha"};
    // The quarter second must come back as .250, so the answer writes three digits of fraction.
    // The same instant is expected for updatedAt.
    seed.created_at = "2025-03-01 08:00:00.25+00";
    seed.os = "macos";
    const ids::DeviceId id = inv::add_device(db(), site, "nas", seed);
    // The settings are written directly in one string of several statements. Two secrets are
    // added, an SSH passphrase and a VNC password, so credentialStored must be true for SSH and
    // VNC and false for RDP. The distribution is stored beside the os macos in order to see that
    // it is answered as null.
    db().run_sql(Login::Owner,
                 "update devices.devices set distribution = 'ubuntu', mac_address = "
                 "'00:1a:2b:3c:4d:5e', session_limit = 1 where id = '" +
                     id.to_string() +
                     "';"
                     "update devices.rdp_settings set enabled = true, ignore_certificate = true, "
                     "security = 'rdp', resize_method = 'reconnect' where device_id = '" +
                     id.to_string() +
                     "';"
                     "update devices.vnc_settings set enabled = true where device_id = '" +
                     id.to_string() +
                     "';"
                     "insert into credentials.secrets (id, device_id, kind, nonce, ciphertext, "
                     "key_id) values (gen_random_uuid(), '" +
                     id.to_string() + "', 'ssh_passphrase', '', '', 'k'), (gen_random_uuid(), '" +
                     id.to_string() + "', 'vnc_password', '', '', 'k')");
    with_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await post(
            "{ device(id: \"" + id.to_string() +
            "\") { site { name subnet } host ip kind os distribution tags maintenance "
            "ssh { enabled port username auth credentialStored } "
            "rdp { enabled port username domain security ignoreCertificate resizeMethod audioOut "
            "microphone sharedDrive credentialStored } vnc { enabled port username "
            "credentialStored } macAddress metricsSource sessionLimit transfer { upload download "
            "copy paste } accessWarnings createdAt updatedAt } }");
        // Each access warning follows from a setting stored above: the ignored certificate, the
        // rdp security mode and the enabled VNC give the three entries. Comparing the serialized
        // text means that a change to the field order in the query has to be repeated here.
        EXPECT_EQ(
            json::serialize(answer),
            R"({"data":{"device":{"site":{"name":"lab","subnet":"10.1.0.0/16"},"host":"10.0.0.1",)"
            R"("ip":"10.0.0.1","kind":"server","os":"MACOS","distribution":null,)"
            R"("tags":["Web","alpha","db"],"maintenance":false,)"
            R"("ssh":{"enabled":true,"port":22,"username":"admin","auth":"PASSWORD","credentialStored":true},)"
            R"("rdp":{"enabled":true,"port":3389,"username":"","domain":null,"security":"RDP",)"
            R"("ignoreCertificate":true,"resizeMethod":"RECONNECT","audioOut":true,"microphone":false,)"
            R"("sharedDrive":false,"credentialStored":false},)"
            R"("vnc":{"enabled":true,"port":5900,"username":null,"credentialStored":true},)"
            R"("macAddress":"00:1a:2b:3c:4d:5e","metricsSource":"NONE","sessionLimit":1,)"
            R"("transfer":{"upload":true,"download":true,"copy":true,"paste":true},)"
            R"("accessWarnings":["IGNORED_CERTIFICATE","RDP_SECURITY","UNENCRYPTED_VNC"],)"
            R"("createdAt":"2025-03-01T08:00:00.250+00:00","updatedAt":"2025-03-01T08:00:00.250+00:00"}}})");
    });
}

TEST_F(DevicesApi, StandingFieldsComeFromTheChecks) {
    const ids::SiteId site = inv::add_site(db(), "lab", "10.1.0.0/16");
    inv::DeviceSeed named;
    // With a host name in place of an address, the host gives no ip. The address of nas can then
    // only be the one its check resolved, and bare, which has no check, answers null.
    named.host = "nas.lab";
    const ids::DeviceId nas = inv::add_device(db(), site, "nas", named);
    const ids::DeviceId bare = inv::add_device(db(), site, "bare", named);
    inv::CheckSeed ping;
    ping.status = "degraded";
    ping.resolved_ip = "192.0.2.9";
    ping.last_beat_at = "2026-06-01 10:00:00+00";
    const ids::CheckId check = inv::add_check(db(), nas, "ping", ping);
    // The clock stands thirty seconds after the start of the bucket seeded below, which places the
    // bucket inside the day window. The parsed time is dereferenced unchecked, so the literal must
    // stay valid.
    clock_.set(*scalars::read_date_time("2026-06-02T10:00:30+00:00"));
    with_hub([&]() -> asio::awaitable<void> {
        // The counts are up, down and degraded. Degraded counts as available, so the day gives (90
        // + 5) / 100 = 0.95, which the serializer writes as 9.5E-1. The year stays null although
        // this minute bucket exists.
        inv::add_bucket(db(), "minute", check, "2026-06-02 10:00:00+00", 90, 5, 5);
        auto answer = co_await post(
            "{ devices { edges { node { name ip status day: uptime(window: DAY) "
            "year: uptime(window: YEAR) } } } }");
        EXPECT_FALSE(answer.as_object().contains("errors")) << json::serialize(answer);
        // The ASSERT macros of gtest contain a plain return, which a coroutine may not use, so
        // another macro guards the access to data below.
        PELKO_CO_ASSERT(!answer.as_object().contains("errors"));
        EXPECT_EQ(json::serialize(answer.at("data")),
                  R"({"devices":{"edges":[{"node":{"name":"bare","ip":null,"status":"UNKNOWN",)"
                  R"("day":null,"year":null}},{"node":{"name":"nas","ip":"192.0.2.9",)"
                  R"("status":"DEGRADED","day":9.5E-1,"year":null}}]}})");
        (void)bare;
    });
}

// Three devices at one site exercise the paging, and five at another are named to catch loose
// matching in the name filter.
TEST_F(DevicesApi, PagesByNameInTheDatabaseWithFiltersAndATotal) {
    const ids::SiteId site = inv::add_site(db(), "lab", "10.1.0.0/16");
    const ids::SiteId other = inv::add_site(db(), "other", "10.2.0.0/16");
    inv::DeviceSeed xy;
    xy.tags = {"x", "y"};
    inv::add_device(db(), site, "a", xy);
    inv::add_device(db(), site, "b");
    inv::add_device(db(), site, "c", xy);
    inv::add_device(db(), other, "WEBHOST");
    inv::add_device(db(), other, "my-web");
    inv::add_device(db(), other, "rack 50% full");
    inv::add_device(db(), other, "rack 500");
    inv::add_device(db(), other, "axb");
    with_hub([&]() -> asio::awaitable<void> {
        const std::string in_site = "filter: {siteId: \"" + site.to_string() + "\"}";
        auto first = co_await post("{ devices(" + in_site +
                                   ", first: 2) { edges { cursor node { name } } pageInfo { "
                                   "hasNextPage endCursor } totalCount } }");
        EXPECT_EQ(names(first), "a,b");
        const auto& page = first.at("data").at("devices");
        // A name cursor is n1. followed by the name's bytes in hex: b is 0x62, hence n1.62. It
        // names the last row of the page, and the next request continues after it.
        EXPECT_EQ(page.at("pageInfo").at("endCursor"), "n1.62");
        EXPECT_EQ(page.at("pageInfo").at("hasNextPage"), true);
        // The total counts the rows that match the filter and not those on the page: three devices
        // at the site, two of them shown.
        EXPECT_EQ(page.at("totalCount"), 3);
        auto next = co_await post("{ devices(" + in_site +
                                  ", first: 2, after: \"n1.62\") { edges { node { name } } "
                                  "pageInfo { hasNextPage } } }");
        EXPECT_EQ(names(next), "c");
        EXPECT_EQ(next.at("data").at("devices").at("pageInfo").at("hasNextPage"), false);

        struct Case {
            std::string filter;
            std::string names;
        };
        // The name filter finds text anywhere in a name and ignores case. Percent and underscore
        // are literal: as wildcards, 50% would also find rack 500, and a_b would find axb. An
        // empty tag list filters nothing, and a well-formed id of an unknown site gives an empty
        // page and no error.
        const std::vector<Case> cases = {
            {R"({name: "web"})", "WEBHOST,my-web"},
            {R"({name: "50%"})", "rack 50% full"},
            {R"({name: "a_b"})", ""},
            {R"({tags: ["x", "y"]})", "a,c"},
            {R"({tags: []})", "WEBHOST,a,axb,b,c,my-web,rack 50% full,rack 500"},
            {"{siteId: \"" + ids::SiteId::make().to_string() + "\"}", ""},
        };
        for (const Case& c : cases) {
            auto got = co_await post("{ devices(filter: " + c.filter +
                                     ") { edges { node { name } } totalCount pageInfo { "
                                     "endCursor } } }");
            EXPECT_EQ(names(got), c.names) << c.filter;
            // An empty page has no last row to point at, so its end cursor is null and the total
            // is zero.
            if (c.names.empty()) {
                EXPECT_EQ(got.at("data").at("devices").at("totalCount"), 0);
                EXPECT_TRUE(got.at("data").at("devices").at("pageInfo").at("endCursor").is_null());
            }
        }
    });
}

TEST_F(DevicesApi, RanksByStatusAndUptimeInMemory) {
    const ids::SiteId site = inv::add_site(db(), "lab", "10.1.0.0/16");
    // An empty status seeds a device without a check, and the id returned in its place is
    // default-made and must not be used for buckets. Both returns have to build the same pair
    // type, because the lambda's return type is deduced from them.
    auto device_with = [&](std::string name, std::string status) {
        const ids::DeviceId id = inv::add_device(db(), site, name);
        inv::CheckSeed seed;
        seed.status = std::move(status);
        if (!seed.status.empty()) {
            return std::pair(id, inv::add_check(db(), id, "c", seed));
        }
        return std::pair(id, ids::CheckId{});
    };
    auto zed = device_with("zed", "down");
    auto alpha = device_with("alpha", "up");
    auto mid = device_with("mid", "degraded");
    device_with("bare", "");
    // The uptimes become 1/2 for zed, 1/1 for alpha and 0/1 for mid, while bare has no figure at
    // all. The expected order mid, zed, alpha, bare differs from the order by name, so an ignored
    // sort argument would be noticed.
    inv::add_bucket(db(), "minute", zed.second, "2026-06-02 09:00:00+00", 1, 1, 0);
    inv::add_bucket(db(), "minute", alpha.second, "2026-06-02 09:00:00+00", 1, 0, 0);
    inv::add_bucket(db(), "minute", mid.second, "2026-06-02 09:00:00+00", 0, 1, 0);
    clock_.set(*scalars::read_date_time("2026-06-02T10:00:00+00:00"));
    with_hub([&]() -> asio::awaitable<void> {
        auto by_status = co_await post(
            "{ devices(sort: STATUS, first: 2) { edges { cursor node { name } } pageInfo { "
            "hasNextPage } totalCount } }");
        EXPECT_FALSE(by_status.as_object().contains("errors")) << json::serialize(by_status);
        PELKO_CO_ASSERT(!by_status.as_object().contains("errors"));
        EXPECT_EQ(names(by_status), "zed,mid");
        const auto& edges = by_status.at("data").at("devices").at("edges").as_array();
        // A ranked cursor carries the sort key, the rank in sixteen hex digits and then a name
        // cursor: 7a6564 is zed. Down ranks 0 and degraded 1, so the worst status comes first.
        EXPECT_EQ(edges.at(0).at("cursor"), "s1.status.0000000000000000.n1.7a6564");
        EXPECT_EQ(by_status.at("data").at("devices").at("totalCount"), 4);
        auto rest = co_await post(
            "{ devices(sort: STATUS, after: \"s1.status.0000000000000001.n1.6d6964\") { edges { "
            "node { name } } } }");
        // Continuing after mid at rank 1 leaves bare before alpha, so a device without a status
        // ranks ahead of one that is up.
        EXPECT_EQ(names(rest), "bare,alpha");

        auto by_uptime =
            co_await post("{ devices(sort: UPTIME) { edges { cursor node { name } } } }");
        EXPECT_EQ(names(by_uptime), "mid,zed,alpha,bare");
        // A device with no uptime gets the highest possible rank and therefore sorts last, instead
        // of being taken for one with an uptime of zero.
        EXPECT_EQ(by_uptime.at("data").at("devices").at("edges").at(3).at("cursor"),
                  "s1.uptime.ffffffffffffffff.n1.62617265");

        auto unknown = co_await post(
            "{ devices(filter: {status: UNKNOWN}) { edges { cursor node { name } } totalCount } }");
        EXPECT_EQ(names(unknown), "bare");
        // Filtering by status without a sort keeps the order by name, so the cursor has the plain
        // form without a rank.
        EXPECT_EQ(unknown.at("data").at("devices").at("edges").at(0).at("cursor"), "n1.62617265");
    });
}

TEST_F(DevicesApi, RefusesBadArgumentsTogetherBeforeReadingAnything) {
    with_hub([&]() -> asio::awaitable<void> {
        // Seventy characters exceed the limit of 64, which makes this the third bad argument of
        // one query. The three problems must arrive together, in the order first, siteId, name.
        const std::string long_name(70, 'n');
        auto three = co_await post("{ devices(first: 0, filter: {siteId: \"abc\", name: \"" +
                                   long_name + "\"}) { totalCount } }");
        EXPECT_EQ(problems(three), (std::vector<std::string>{
                                       "first: Ask for between 1 and 200 items per page.",
                                       "siteId: That site id is not valid.",
                                       "name: The name filter can be at most 64 characters."}));
        const std::string plain =
            "after: That page cursor is not valid. Start again from the first page.";
        const std::string ranked =
            "after: That page cursor is not valid for this order. Start again from the first page.";
        struct Case {
            std::string args;
            std::string problem;
        };
        // The plain cases are an odd number of hex digits, digits that are not hex, an upper case
        // prefix, a sign, a byte that is not UTF-8, an empty cursor and a ranked cursor used in
        // name order. The ranked cases are a cursor of another sort, one without a rank, and ranks
        // shorter or longer than sixteen digits.
        const std::vector<Case> cases = {
            {R"(after: "n1.776")", plain},
            {R"(after: "n1.zz")", plain},
            {R"(after: "N1.77")", plain},
            {R"(after: "n1.+7")", plain},
            {R"(after: "n1.ff")", plain},
            {R"(after: "")", plain},
            {R"(after: "s1.status.0000000000000000.n1.616263")", plain},
            {R"(sort: UPTIME, after: "s1.status.0000000000000000.n1.616263")", ranked},
            {R"(sort: STATUS, after: "n1.616263")", ranked},
            {R"(sort: STATUS, after: "s1.status.0.n1.616263")", ranked},
            {R"(sort: STATUS, after: "s1.status.00000000000000000.n1.616263")", ranked},
        };
        for (const Case& c : cases) {
            auto got = co_await post("{ devices(" + c.args + ") { totalCount } }");
            EXPECT_EQ(problems(got), std::vector<std::string>{c.problem}) << c.args;
        }
        // An upper case hex digit in the rank and an empty name after n1. are both accepted, which
        // marks how far the strictness of the cases above goes.
        auto upper = co_await post(
            "{ devices(sort: STATUS, after: \"s1.status.000000000000000A.n1.\") { totalCount } }");
        EXPECT_FALSE(upper.as_object().contains("errors")) << json::serialize(upper);
    });
}

TEST_F(DevicesApi, ListsSitesWithTheirDevicesAndRelayAndEveryTag) {
    const ids::SiteId amsterdam = inv::add_site(db(), "amsterdam", "10.1.0.0/16");
    const ids::SiteId zurich = inv::add_site(db(), "Zurich", "10.2.0.0/16");
    inv::DeviceSeed one;
    // The tag b sits on both devices and must be listed once, while B counts as a tag of its own
    // because case is significant.
    one.tags = {"b", "B"};
    inv::DeviceSeed two;
    two.tags = {"b", "a"};
    inv::add_device(db(), amsterdam, "b-host", one);
    const ids::DeviceId relay = inv::add_device(db(), amsterdam, "a-host", two);
    inv::add_device(db(), zurich, "c-host");
    db().run_sql(Login::Owner, "update devices.sites set wake_relay_device_id = '" +
                                   relay.to_string() + "' where id = '" + amsterdam.to_string() +
                                   "'");
    with_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await post(
            "{ tags sites { name wakeRelay { name } devices(first: 1) { edges { node { name } } "
            "pageInfo { hasNextPage endCursor } totalCount } } }");
        // Zurich precedes amsterdam in byte order. The nested page holds a-host although b-host
        // was added first, and its cursor 612d686f7374 is a-host in hex. With first: 1 the total
        // for amsterdam is still 2.
        EXPECT_EQ(
            json::serialize(answer.at("data")),
            R"({"tags":["B","a","b"],"sites":[)"
            R"({"name":"Zurich","wakeRelay":null,"devices":{"edges":[{"node":{"name":"c-host"}}],)"
            R"("pageInfo":{"hasNextPage":false,"endCursor":"n1.632d686f7374"},"totalCount":1}},)"
            R"({"name":"amsterdam","wakeRelay":{"name":"a-host"},"devices":{"edges":[)"
            R"({"node":{"name":"a-host"}}],"pageInfo":{"hasNextPage":true,)"
            R"("endCursor":"n1.612d686f7374"},"totalCount":2}}]})");
        // The nested devices field checks its arguments like the top-level one and reports both
        // problems in a single error.
        auto bad = co_await post("{ sites { devices(first: 0, after: \"x\") { totalCount } } }");
        EXPECT_EQ(problems(bad),
                  (std::vector<std::string>{
                      "first: Ask for between 1 and 200 items per page.",
                      "after: That page cursor is not valid. Start again from the first page."}));
    });
}

}  // namespace
}  // namespace hub::fleet::devices::graphql
