// A device's remote access views: their defaults, the accepted host key in
// every SSH view, and the loaders that tell whether a credential is stored,
// one query per batch and none for the credential mutations' own answers.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <map>
#include <sstream>
#include <string>

#include "fleet/trust/store.hpp"
#include "fleet/trust/tools.hpp"
#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"

namespace hub::fleet::devices::graphql {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using pelko::testing::Login;

// stored_statement() matches this text as a prefix of what the server recorded, so it has to stay
// equal, letter case included, to the opening of the loaders' SQL. With another opening the lookup
// finds no entry and returns "".
constexpr std::string_view kStoredQuery = "SELECT DISTINCT device_id FROM credentials.secrets";

// Fixture for tests that go through the API and then check what reached the database. sql() runs
// as the owner; the two statement helpers log in as superuser. The counting tests call
// db().count_statements() before the hub starts and reset_statements() inside it, right before the
// requests they measure.
class RemoteViews : public test_support::SignedInApi {
  protected:
    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    std::string sql(std::string_view query) { return db().query_text(Login::Owner, query); }

    void reset_statements() {
        // A zero for the user and for the query means all of them, so the counters of this
        // database are cleared whoever ran the statements, while other databases on the server
        // keep theirs.
        db().run_sql(Login::Superuser,
                     "select pg_stat_statements_reset(0, (select oid from pg_database where "
                     "datname = current_database()), 0)");
    }
    // "calls rows" of the loaders' statement since the reset; "" when it never ran.
    std::string stored_statement() {
        // The view can hold several entries for one text, for example one per user, hence the
        // sums. With no matching entry both sums are null, the concatenation is null too, and
        // coalesce turns it into "". This lookup starts with "select coalesce", so it does not
        // count itself.
        return db().query_text(
            Login::Superuser,
            "select coalesce(sum(calls) || ' ' || sum(rows), '') from pg_stat_statements where "
            "dbid = (select oid from pg_database where datname = current_database()) and query "
            "like '" +
                std::string(kStoredQuery) + "%'");
    }
};

// The input gives just the site, name and host, so the remaining values in the answer come from
// the defaults.
TEST_F(RemoteViews, AFreshDeviceShowsTheDefaultsAndNothingStoredOrAccepted) {
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.1.0.0/16");
    with_hub([&]() -> asio::awaitable<void> {
        auto made = co_await post("mutation { createDevice(input: {siteId: \"" + lab.to_string() +
                                  "\", name: \"nas\", host: \"nas.lab\"}) { ssh { __typename "
                                  "enabled port username auth credentialStored hostKey { "
                                  "algorithm } } rdp { __typename enabled port username domain "
                                  "security ignoreCertificate resizeMethod audioOut microphone "
                                  "sharedDrive credentialStored serverCertificate { subject } } "
                                  "vnc { __typename enabled port username credentialStored } "
                                  "transfer { __typename upload download copy paste } } }");
        // The answer is compared as one text, so the order of the fields counts as well as their
        // values; it follows the order in the query. Note the two kinds of "not set": the SSH and
        // RDP user names are empty strings, while the RDP domain and the VNC user name are null.
        EXPECT_EQ(
            json::serialize(made),
            R"({"data":{"createDevice":{)"
            R"("ssh":{"__typename":"SshSettings","enabled":false,"port":22,"username":"",)"
            R"("auth":"PRIVATE_KEY","credentialStored":false,"hostKey":null},)"
            R"("rdp":{"__typename":"RdpSettings","enabled":false,"port":3389,"username":"",)"
            R"("domain":null,"security":"NLA","ignoreCertificate":false,)"
            R"("resizeMethod":"DISPLAY_UPDATE","audioOut":true,"microphone":false,)"
            R"("sharedDrive":false,"credentialStored":false,"serverCertificate":null},)"
            R"("vnc":{"__typename":"VncSettings","enabled":false,"port":5900,"username":null,)"
            R"("credentialStored":false},)"
            R"("transfer":{"__typename":"TransferPolicy","upload":true,"download":true,)"
            R"("copy":true,"paste":true}}}})");
    });
}

// Two paths lead to the SSH view here, the device query and the answer of a credential mutation,
// and both must carry the key. Storing a password must also leave the accepted key in place.
TEST_F(RemoteViews, EverySshViewShowsTheAcceptedHostKey) {
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.1.0.0/16");
    const ids::DeviceId nas = inv::add_device(db(), lab, "nas");
    with_hub([&]() -> asio::awaitable<void> {
        auto tx = co_await hub_.pool().begin();
        // EXPECT and not ASSERT: a fatal assertion expands to a plain return, which a coroutine
        // may not contain. The same holds for the other checks inside these lambdas.
        EXPECT_TRUE(tx.has_value());
        const trust::StoredTime seen{std::chrono::seconds(1'700'000'000)};
        const trust::HostKey key{
            *trust::public_key::PublicKey::from_blob(trust::test::blob_of("ssh-ed25519", 32, 7)),
            seen};
        const auto by = *ids::OperatorId::parse(test_support::test_operator_id);
        EXPECT_TRUE(co_await trust::put_host_key(*tx, key, nas, by, seen));
        // post() is not given this transaction, so the key has to be committed before the first
        // request can see it.
        EXPECT_TRUE(co_await tx->commit());

        auto read = co_await post("{ device(id: \"" + nas.to_string() +
                                  "\") { ssh { hostKey { algorithm } } } }");
        EXPECT_EQ(json::serialize(read),
                  R"({"data":{"device":{"ssh":{"hostKey":{"algorithm":"ssh-ed25519"}}}}})");
        auto set = co_await post("mutation { setSshCredential(deviceId: \"" + nas.to_string() +
                                 "\", credential: {password: \"pw\"}) { credentialStored "
                                 "hostKey { algorithm } } }");
        EXPECT_EQ(json::serialize(set), R"({"data":{"setSshCredential":{"credentialStored":true,)"
                                        R"("hostKey":{"algorithm":"ssh-ed25519"}}}})");
    });
}

// The site number is 1 + n % 8. As 1500 = 187 * 8 + 4, the remainders 1 to 4 occur 188 times and
// the others 187 times. Names ending in 0 are d10, d20 up to d1500, which makes 150 passwords. The
// sites use 10.1 to 10.8, so the lab's 10.100 range added afterwards does not overlap them.
TEST_F(RemoteViews, LoadersAnswerPerKindInBatchesOfAtMostAThousand) {
    // Eight sites of at most 188 devices, so that one request reaches all
    // 1500; every tenth holds an SSH password.
    db().run_sql(
        Login::Owner,
        "insert into devices.sites (id, name, subnet) select gen_random_uuid(), 'site' || s, "
        "('10.' || s || '.0.0/16')::cidr from generate_series(1, 8) s;"
        "insert into devices.devices (id, site_id, name, host, kind, os, maintenance, "
        "created_at, updated_at) select gen_random_uuid(), (select id from devices.sites where "
        "name = 'site' || (1 + n % 8)), 'd' || n, 'h' || n || '.lab', 'server', 'linux', false, "
        "now(), now() from generate_series(1, 1500) n;"
        "insert into devices.ssh_settings (device_id, enabled, username, auth) select id, true, "
        "'admin', 'password' from devices.devices;"
        "insert into credentials.secrets (id, device_id, kind, nonce, ciphertext, key_id) select "
        "gen_random_uuid(), id, 'ssh_password', '', '', 'k' from devices.devices where name like "
        "'%0';");
    // One device of each other stored shape.
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.100.0.0/16");
    // Each value is pasted between the quotes of array['...'], so the quotes and comma inside the
    // first one split it into two kinds and give that device two secrets. The map walks its keys
    // in sorted order: key, none, phrase, rdp, vnc.
    const std::map<std::string, std::string> shapes = {{"key", "ssh_private_key', 'ssh_passphrase"},
                                                       {"phrase", "ssh_passphrase"},
                                                       {"rdp", "rdp_password"},
                                                       {"vnc", "vnc_password"},
                                                       {"none", ""}};
    for (const auto& [name, kinds] : shapes) {
        const ids::DeviceId d = inv::add_device(db(), lab, name);
        // Without this check the "none" device would get a row whose kind is an empty string
        // instead of no row at all.
        if (!kinds.empty()) {
            db().run_sql(Login::Owner,
                         "insert into credentials.secrets (id, device_id, kind, nonce, "
                         "ciphertext, key_id) select gen_random_uuid(), '" +
                             d.to_string() + "', k, '', '', 'k' from unnest(array['" + kinds +
                             "']) k");
        }
    }
    db().count_statements();
    with_hub([&]() -> asio::awaitable<void> {
        // Placed after the setup and the hub's start, so the counts below belong to the next
        // request alone.
        reset_statements();
        // The page size must stay above the 188 devices of the fullest site, or the totals below
        // come out short.
        auto all = co_await post(
            "{ sites { devices(first: 200) { edges { node { ssh { credentialStored } } } } } }");
        int stored = 0;
        int devices = 0;
        for (const auto& site : all.at("data").at("sites").as_array()) {
            for (const auto& e : site.at("devices").at("edges").as_array()) {
                ++devices;
                stored += e.at("node").at("ssh").at("credentialStored").as_bool() ? 1 : 0;
            }
        }
        // The 1500 bulk devices plus the five in the lab.
        EXPECT_EQ(devices, 1505);
        EXPECT_EQ(stored, 152);  // 150 passwords, the key and the lone passphrase
        std::istringstream seen(stored_statement());
        int calls = 0;
        int rows = 0;
        seen >> calls >> rows;
        // 1505 ids at no more than 1000 per batch need at least two queries. The upper end is left
        // open because the split into batches may vary.
        EXPECT_GE(calls, 2);
        // The query returns a row per device that has a secret. The device with both a key and a
        // passphrase adds one row, thanks to DISTINCT, and a device asked for in two batches would
        // push the sum above 152.
        EXPECT_EQ(rows, 152);

        auto shown = co_await post(
            "{ sites { name devices { edges { node { name ssh { credentialStored } rdp { "
            "credentialStored } vnc { credentialStored } } } } } }");
        std::string lab_row;
        for (const auto& site : shown.at("data").at("sites").as_array()) {
            // The lab alone holds one device of each shape; the bulk sites would add nothing but
            // SSH passwords.
            if (site.at("name") != "lab") {
                continue;
            }
            for (const auto& e : site.at("devices").at("edges").as_array()) {
                const auto& n = e.at("node");
                lab_row += std::string(n.at("name").as_string()) + ":" +
                           (n.at("ssh").at("credentialStored").as_bool() ? "s" : "-") +
                           (n.at("rdp").at("credentialStored").as_bool() ? "r" : "-") +
                           (n.at("vnc").at("credentialStored").as_bool() ? "v" : "-") + " ";
            }
        }
        // Each device must light up just its own protocol, which fails if a loader mixes up the
        // kinds. A passphrase without a key still counts as a stored SSH credential.
        EXPECT_EQ(lab_row, "key:s-- none:--- phrase:s-- rdp:-r- vnc:--v ");
    });
}

TEST_F(RemoteViews, AFailedBatchFailsEveryWaitingFieldAndTheNextOneReadsAgain) {
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.1.0.0/16");
    for (const char* name : {"a", "b", "c"}) {
        inv::add_device(db(), lab, name);
    }
    // Access is withdrawn from the secrets table alone, so the device list still loads and the
    // failure is confined to credentialStored.
    db().run_sql(Login::Owner, "revoke select on credentials.secrets from pelko_runtime");
    const std::string query =
        "{ devices(first: 3) { edges { node { name ssh { credentialStored } } } } }";
    with_hub([&]() -> asio::awaitable<void> {
        auto failed = co_await post(query);
        std::vector<std::string> paths;
        for (const auto& e : failed.at("errors").as_array()) {
            EXPECT_EQ(e.at("extensions").at("code"), "INTERNAL");
            // The client gets a general sentence, and the database's own error text must not show
            // up in it.
            EXPECT_EQ(e.at("message"), "Something went wrong on the hub.");
            std::string path;
            // A path mixes field names with list positions, so numbers are turned into text before
            // joining: "devices", "edges", 0, "node" becomes devices.edges.0.node.
            for (const auto& segment : e.at("path").as_array()) {
                path += (path.empty() ? "" : ".") +
                        (segment.is_string() ? std::string(segment.as_string())
                                             : std::to_string(segment.to_number<int>()));
            }
            paths.push_back(path);
        }
        // One error for each of the three waiting fields, in list order, since vectors compare
        // element by element.
        EXPECT_EQ(paths, (std::vector<std::string>{"devices.edges.0.node.ssh.credentialStored",
                                                   "devices.edges.1.node.ssh.credentialStored",
                                                   "devices.edges.2.node.ssh.credentialStored"}));
        // The same hub keeps running, so the second request succeeds only if the failure was not
        // remembered.
        db().run_sql(Login::Owner, "grant select on credentials.secrets to pelko_runtime");
        auto again = co_await post(query);
        EXPECT_FALSE(again.as_object().contains("errors")) << json::serialize(again);
    });
}

TEST_F(RemoteViews, TheCredentialMutationsAnswerWithoutAskingALoader) {
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.1.0.0/16");
    const ids::DeviceId nas = inv::add_device(db(), lab, "nas");
    db().count_statements();
    with_hub([&]() -> asio::awaitable<void> {
        reset_statements();
        const std::string id = nas.to_string();
        // Every set comes right before the clear of the same protocol, so each clear has a
        // credential to remove and its false reflects a real change.
        for (const std::string& field :
             {"setSshCredential(deviceId: \"" + id + "\", credential: {password: \"a\"})",
              "clearSshCredential(deviceId: \"" + id + "\")",
              "setRdpCredential(deviceId: \"" + id + "\", credential: {password: \"b\"})",
              "clearRdpCredential(deviceId: \"" + id + "\")",
              "setVncCredential(deviceId: \"" + id + "\", credential: {password: \"c\"})",
              "clearVncCredential(deviceId: \"" + id + "\")"}) {
            auto answer = co_await post("mutation { " + field + " { credentialStored } }");
            const bool set = field.starts_with("set");
            // The single member under "data" is named after the mutation, which differs on each
            // round, so it is taken by position.
            EXPECT_EQ(answer.at("data").as_object().begin()->value().at("credentialStored"), set)
                << json::serialize(answer);
        }
        // Even a loader query that found no rows would leave an entry such as "1 0", so an empty
        // text means that none ran.
        EXPECT_EQ(stored_statement(), "");
    });
}

}  // namespace
}  // namespace hub::fleet::devices::graphql
