// The VPN picture through the API: null before the first read, the login
// server at any time, who may ask, and a picture's nodes, sites and
// devices as the schema resolves them.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "fleet/vpn/feed.hpp"
#include "scalars.hpp"
#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"

namespace hub::fleet::vpn {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using access::AccessKind;
using access::AccessScope;
using model::VpnNode;
using pelko::testing::Login;

// The parse result is dereferenced unchecked, so callers must pass a literal that parses.
IpAddr ip(const std::string& s) {
    return *scalars::parse_ip(s);
}

VpnNode vpn_node(std::string name, std::string address) {
    VpnNode n;
    // The key is built from the name before the next line moves the name away; swapped, it would
    // be built from a moved-from string.
    n.key = "nodekey:" + name;
    n.name = std::move(name);
    n.os = "linux";
    n.address = ip(address);
    n.online = true;
    n.role = model::Role::Client;
    return n;
}

class VpnApi : public test_support::SignedInApi {
  protected:
    void SetUp() override {
        // The hub gets a copy of the feed here, yet what a test publishes later through feed_
        // still reaches it, so copies of a feed share their state.
        hub_.vpn_feed = feed_;
        hub_.vpn_broker = broker::Configured{};
        SignedInApi::SetUp();
        // The database is touched only after the base set-up; the statement counts read below
        // depend on this call.
        db().count_statements();
    }
    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }

    void reset_statements() {
        // In pg_stat_statements_reset a 0 stands for no filter, so this clears the counts of all
        // users and all statements, but of this database alone.
        db().run_sql(Login::Superuser,
                     "select pg_stat_statements_reset(0, (select oid from pg_database where "
                     "datname = current_database()), 0)");
    }
    // Statements the hub's login ran on the table since the last reset.
    int statements(std::string_view table) {
        // The calls are summed over every statement whose text matches, and coalesce turns no
        // match into 0. Only the runtime login's statements count, so rows the tests add as
        // another login do not. The table name is used as a regular expression, which is why
        // callers escape its dot.
        return std::stoi(db().query_text(
            Login::Superuser,
            "select coalesce(sum(calls), 0) from pg_stat_statements where dbid = (select oid "
            "from pg_database where datname = current_database()) and userid = (select oid from "
            "pg_roles where rolname = '" +
                db().query_text(Login::Runtime, "select current_user") + "') and query ~ '" +
                std::string(table) + "'"));
    }

    feed::Feed feed_ = feed::Feed::make();
};

TEST_F(VpnApi, NullBeforeTheFirstReadAndTheLoginServerAlways) {
    with_hub([&]() -> asio::awaitable<void> {
        // Nothing was published, so vpn is null as a whole and not an object with empty fields;
        // the login server does not depend on a picture.
        auto answer = co_await post("{ vpn { readAt } vpnLoginServer }");
        EXPECT_EQ(json::serialize(answer),
                  R"({"data":{"vpn":null,"vpnLoginServer":"https://vpn.pelko.dev"}})");
    });
}

TEST_F(VpnApi, ReadOnlyTokensMayReadAndBuilderTokensMayNot) {
    with_hub([&]() -> asio::awaitable<void> {
        auto read_only =
            co_await hub_.issue(test_support::TokenRequest(AccessKind::ApiKey, AccessScope::Read));
        auto served = co_await hub_.post("{ vpn { readAt } vpnLoginServer }", {},
                                         test_support::Headers(read_only.bearer()));
        EXPECT_EQ(json::serialize(served.json),
                  R"({"data":{"vpn":null,"vpnLoginServer":"https://vpn.pelko.dev"}})");
        auto builder = co_await hub_.issue(
            test_support::TokenRequest(AccessKind::Builder, AccessScope::Builder));
        auto refused =
            co_await hub_.post("{ vpnLoginServer }", {}, test_support::Headers(builder.bearer()));
        // A refused answer may leave data out or carry it as null. Both pass: with "data":null the
        // first half is true and the second false, so the whole is false.
        EXPECT_FALSE(refused.json.as_object().contains("data") &&
                     !refused.json.at("data").is_null())
            << refused.body;
        EXPECT_NE(refused.body.find("FORBIDDEN"), std::string::npos) << refused.body;
    });
}

TEST_F(VpnApi, APictureIsResolvedFromTheSharedRecordsWithCurrentSitesAndDevices) {
    const auto office = inv::add_site(db(), "office", "10.1.2.0/24");
    // This id has no row in the sites table, as if the site had been deleted after the picture was
    // read.
    const auto gone = ids::SiteId::make();
    model::Picture p;
    p.hub = vpn_node("hub", "100.64.0.1");
    p.hub.role = model::Role::Hub;
    p.read_at = *scalars::read_date_time("2026-01-10T12:00:00.250Z");
    p.fresh = false;
    p.broker = model::BrokerState::NotInstalled;
    for (int i = 0; i < 50; ++i) {
        const std::string name = "node" + std::to_string(100 + i);
        VpnNode n = vpn_node(name, "100.64.1." + std::to_string(i + 1));
        n.device = model::NodeDevice{inv::add_device(db(), office, name), name};
        p.nodes.push_back(std::move(n));
    }
    // The first node carries the router's details; the site path below takes its path and relay
    // region from it.
    p.nodes[0].role = model::Role::Router;
    p.nodes[0].routes = {*Network::parse("10.1.2.0/24")};
    p.nodes[0].path = model::VpnPath::Relayed;
    p.nodes[0].relay_region = "fra";
    p.nodes[0].key_expiry = *scalars::read_date_time("2026-02-01T00:00:00Z");
    p.nodes[0].key_state = model::KeyState::Valid;
    model::SitePath serving;
    serving.site = office;
    // The router is named by its index in p.nodes, so 0 is node100. Reordering the nodes would
    // make the site point at another one.
    serving.router = 0;
    serving.state = model::RouteState::Serving;
    serving.has_ping_check = true;
    VpnNode waiting = vpn_node("waiting", "100.64.2.1");
    waiting.role = model::Role::Router;
    waiting.waiting_routes = {*Network::parse("10.1.2.0/24")};
    // The waiting router is kept inside the site path and is not one of p.nodes. It has no device,
    // which the API shows as inPelko false.
    serving.waiting_router = waiting;
    model::SitePath deleted;
    deleted.site = gone;
    // The deleted site comes first, so the answer must leave it out and still go on to the one
    // after it.
    p.sites = {deleted, serving};
    // A route stored with host bits set cannot be shown as a Cidr.
    p.nodes[1].routes = {*Network::parse("10.9.9.9/24")};
    feed_.publish(p);
    // The site's name changed after the read.
    db().run_sql(Login::Owner, "update devices.sites set name = 'head office'");

    with_hub([&]() -> asio::awaitable<void> {
        // Counting starts here, after the rows were added, so that just the statements of the next
        // request are seen.
        reset_statements();
        // The routes of the plain nodes are not asked for here, so the bad route of the second
        // node does not disturb this answer.
        auto answer = co_await post(
            "{ vpn { readAt fresh broker hub { name role } "
            "sites { site { name } state path relayRegion hasPingCheck "
            "router { name address routes } waitingRouter { name waitingRoutes inPelko } } "
            "nodes { name keyState keyExpiry lastSeen device { name } } } }");
        const auto& vpn = answer.at("data").at("vpn");
        // Milliseconds are kept and UTC is written as +00:00, not Z. A time with no fraction, such
        // as the key expiry below, gets none.
        EXPECT_EQ(json::serialize(vpn.at("readAt")), R"("2026-01-10T12:00:00.250+00:00")");
        EXPECT_EQ(vpn.at("fresh"), false);
        EXPECT_EQ(vpn.at("broker"), "NOT_INSTALLED");
        EXPECT_EQ(json::serialize(vpn.at("hub")), R"({"name":"hub","role":"HUB"})");
        EXPECT_EQ(
            json::serialize(vpn.at("sites")),
            R"([{"site":{"name":"head office"},"state":"SERVING","path":"RELAYED","relayRegion":"fra",)"
            R"("hasPingCheck":true,"router":{"name":"node100","address":"100.64.1.1","routes":["10.1.2.0/24"]},)"
            R"("waitingRouter":{"name":"waiting","waitingRoutes":["10.1.2.0/24"],"inPelko":false}}])");
        const auto& nodes = vpn.at("nodes").as_array();
        // GoogleTest's own ASSERT macros use a plain return, which a coroutine does not allow,
        // hence this variant. Going on with fewer nodes would make nodes[0] unreliable.
        PELKO_CO_ASSERT(nodes.size() == 50u);
        EXPECT_EQ(json::serialize(nodes[0]),
                  R"({"name":"node100","keyState":"VALID","keyExpiry":"2026-02-01T00:00:00+00:00",)"
                  R"("lastSeen":null,"device":{"name":"node100"}})");
        // A batch may return its rows in any order; each device must still land on its own node.
        for (const auto& n : nodes) {
            EXPECT_EQ(n.at("device").at("name"), n.at("name"));
        }
        EXPECT_EQ(statements("devices\\.devices"), 1) << "the fifty devices in one batch";
        // Both site ids, the deleted one included, are looked up by a single statement.
        EXPECT_EQ(statements("devices\\.sites"), 1);

        // Asking for the routes now reaches the one with host bits set. The error path names index
        // 1, the node that holds it, and not the list as a whole.
        auto bad = co_await post("{ vpn { nodes { name routes } } }");
        EXPECT_NE(json::serialize(bad).find("INTERNAL"), std::string::npos);
        EXPECT_EQ(json::serialize(bad.at("errors").at(0).at("path")),
                  R"(["vpn","nodes",1,"routes"])");
    });
}

}  // namespace
}  // namespace hub::fleet::vpn
