/*
 * Sends the mutations for sites and devices to a hub and checks three things for each: the answer,
 * the rows left in the database, and the traces in the audit log, the event log and the signal
 * bus. The request helpers build the GraphQL text and return the parsed answer, while sql(),
 * audits() and messages() read the stored state back as text. A recurring rule is that a refused
 * or failed change leaves none of these traces, and that a change that alters nothing leaves none
 * either. The last two tests check which tokens may reach the mutations at all.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "support/answer.hpp"
#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"

namespace hub::fleet::devices::graphql {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using pelko::testing::Login;

class DeviceChanges : public test_support::SignedInApi {
  protected:
    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }

    // Results are compared as PostgreSQL prints them, so booleans appear as t and f and counts as
    // digits in a string. The owner login is used so that the checks do not depend on the rights
    // of the hub's own role.
    std::string sql(std::string_view query) { return db().query_text(Login::Owner, query); }

    // Every audit entry as "action target change", oldest first.
    std::string audits() {
        // string_agg over no rows gives null, which coalesce turns into an empty string, so an
        // empty log compares equal to "". The id breaks ties between entries of the same time. The
        // change is printed as jsonb text, which puts shorter keys first whatever order they were
        // written in.
        return sql(
            "select coalesce(string_agg(action || ' ' || target_type || ' ' || change::text, "
            "' | ' order by at, id), '') from events.audit_log");
    }
    std::string messages() {
        return sql(
            "select coalesce(string_agg(message, ' | ' order by at, id), '') from "
            "events.event_log");
    }

    // "path: message" of each field problem of the only error.
    static std::vector<std::string> problems(const json::value& answer) {
        std::vector<std::string> out;
        const auto& fields = test_support::value_at(answer, "/errors/0/extensions/fields");
        // Without a field list the whole answer is reported and an empty list returned, so a
        // successful answer or an error of another kind shows up as a readable failure and not as
        // an exception.
        if (!fields.is_array()) {
            ADD_FAILURE() << "no field problems in " << json::serialize(answer);
            return out;
        }
        EXPECT_EQ(test_support::text_at(answer, "/errors/0/extensions/code"), "VALIDATION");
        EXPECT_EQ(test_support::text_at(answer, "/errors/0/message"), "Some input is not valid.");
        for (const auto& f : fields.as_array()) {
            out.push_back(test_support::text_at(f, "/field") + ": " +
                          test_support::text_at(f, "/message"));
        }
        return out;
    }

    // "CODE: message" of the only error.
    static std::string failure(const json::value& answer) {
        // An unexpected success is reported with its JSON. The empty string returned then cannot
        // match an expected text, since those begin with an error code.
        if (!answer.as_object().contains("errors")) {
            ADD_FAILURE() << json::serialize(answer);
            return "";
        }
        const auto& error = answer.at("errors").at(0);
        return std::string(error.at("extensions").at("code").as_string()) + ": " +
               std::string(error.at("message").as_string());
    }

    // The parameters are taken by value because a coroutine may outlive the call's temporaries;
    // the copies live in its frame across each co_await.
    asio::awaitable<json::value> create_site(std::string name, std::string subnet) {
        // The values travel as variables and not inside the document, so names with tabs or spaces
        // need no GraphQL escaping.
        json::object vars{{"name", name}, {"subnet", subnet}};
        auto answer = co_await hub_.post(
            "mutation($name: String!, $subnet: Cidr!) { createSite(name: $name, subnet: $subnet) "
            "{ id name subnet wakeRelay { id } } }",
            vars, test_support::Headers(bearer_));
        co_return answer.json;
    }

    // `input` is the literal of a CreateDeviceInput.
    asio::awaitable<json::value> create_device(std::string input) {
        // The input is pasted into the document as it is, which lets a test leave a field out,
        // write null or send a wrong value. Quotes and braces are therefore up to the caller.
        auto answer = co_await hub_.post("mutation { createDevice(input: " + input +
                                             ") { id name ip kind os createdAt updatedAt } }",
                                         {}, test_support::Headers(bearer_));
        co_return answer.json;
    }

    asio::awaitable<json::value> update_device(std::string id, std::string input) {
        // The id is placed between quotes unchecked, so that malformed ids such as x can be sent
        // too.
        auto answer = co_await hub_.post("mutation { updateDevice(id: \"" + id +
                                             "\", input: " + input + ") { name ip updatedAt } }",
                                         {}, test_support::Headers(bearer_));
        co_return answer.json;
    }

    asio::awaitable<json::value> delete_device(std::string id) {
        auto answer = co_await hub_.post("mutation { deleteDevice(id: \"" + id + "\") }", {},
                                         test_support::Headers(bearer_));
        co_return answer.json;
    }

    asio::awaitable<json::value> set_relay(std::string site, std::optional<std::string> device) {
        json::object vars{{"site", site}};
        // Without a device the variable is left out of the request entirely, which is a different
        // request from one with an explicit null. Both have to clear the relay.
        if (device) {
            vars["device"] = *device;
        }
        auto answer = co_await hub_.post(
            "mutation($site: ID!, $device: ID) { setSiteWakeRelay(siteId: $site, deviceId: "
            "$device) { name wakeRelay { name } } }",
            vars, test_support::Headers(bearer_));
        co_return answer.json;
    }
};

TEST_F(DeviceChanges, CreatesASiteWithItsTrimmedNameAndOneAuditEntry) {
    with_hub([&]() -> asio::awaitable<void> {
        // The subscription has to exist before the mutation, or its signal would be missed.
        // try_recv does not wait, so the signal must already be there when the answer has arrived.
        auto signals = hub_.bus().subscribe();
        auto made = co_await create_site("  lab  ", "10.1.0.0/16");
        const auto& site = made.at("data").at("createSite");
        EXPECT_EQ(site.at("name"), "lab");
        EXPECT_EQ(site.at("subnet"), "10.1.0.0/16");
        EXPECT_TRUE(site.at("wakeRelay").is_null());
        // Reading the row back shows that the id in the answer is the stored one and that the name
        // was trimmed before it was saved, not just for display.
        EXPECT_EQ(sql("select id::text || ' ' || name || ' ' || subnet::text from devices.sites"),
                  std::string(site.at("id").as_string()) + " lab 10.1.0.0/16");
        EXPECT_TRUE(signals.try_recv().has_value());
    });
    EXPECT_EQ(audits(), R"(create site {"name": "lab", "subnet": "10.1.0.0/16"})");
    EXPECT_EQ(messages(), "Site lab added.");
    // The entry must point at the new row by its id. The comparison runs inside the database
    // because the id is not known in advance.
    EXPECT_EQ(sql("select target_id = (select id::text from devices.sites) from events.audit_log"),
              "t");
}

TEST_F(DeviceChanges, RefusesSiteNamesByCharactersNotBytes) {
    struct Case {
        std::string name;
        std::string problem;  // empty: accepted
    };
    std::string two_byte;
    // Sixty-four of these letters take 128 bytes in UTF-8, so the name passes only if the limit
    // counts characters.
    for (int i = 0; i < 64; ++i) {
        two_byte += "ä";
    }
    // This name is 35 + 1 + 34 = 70 characters long and contains a tab, so it breaks both rules.
    // The expected answer names the control character and not the length, which fixes which of the
    // two is reported.
    const std::string tabbed = std::string(35, 'a') + "\t" + std::string(34, 'b');
    const std::vector<Case> cases = {
        {std::string(64, 'a'), ""},
        {two_byte, ""},
        {std::string(65, 'a'), "name: The site name must be 1 to 64 characters."},
        {"   ", "name: The site name must be 1 to 64 characters."},
        {"a\tb", "name: The site name cannot contain control characters or text-direction marks."},
        {tabbed, "name: The site name cannot contain control characters or text-direction marks."},
    };
    with_hub([&]() -> asio::awaitable<void> {
        int subnet = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string net = "10." + std::to_string(++subnet) + ".0.0/16";
            auto answer = co_await create_site(c.name, net);
            if (c.problem.empty()) {
                EXPECT_EQ(test_support::text_at(answer, "/data/createSite/name"), c.name);
            } else {
                EXPECT_EQ(problems(answer), std::vector<std::string>{c.problem}) << c.name;
            }
        }
    });
    // Two of the six names are valid, so two sites and two audit entries must exist.
    EXPECT_EQ(sql("select count(*) from devices.sites"), "2");
    EXPECT_EQ(sql("select count(*) from events.audit_log"), "2");
}

TEST_F(DeviceChanges, RefusesATakenNameAndOverlappingSubnetsWithoutATrace) {
    inv::add_site(db(), "lab", "10.1.0.0/16");
    struct Case {
        std::string name;
        std::string subnet;
        std::string problem;
    };
    // Each case breaks a single rule: the taken name comes with a free subnet, and the overlapping
    // subnets come with free names. Overlap covers the same range, a range inside the stored one
    // and a range that contains it.
    const std::vector<Case> cases = {
        {"lab", "10.9.0.0/16", "name: That name is already taken. Choose another."},
        {"equal", "10.1.0.0/16", "subnet: This subnet overlaps an existing site subnet."},
        {"inner", "10.1.2.0/24", "subnet: This subnet overlaps an existing site subnet."},
        {"outer", "10.0.0.0/8", "subnet: This subnet overlaps an existing site subnet."},
    };
    with_hub([&]() -> asio::awaitable<void> {
        for (const Case& c : cases) {
            auto answer = co_await create_site(c.name, c.subnet);
            EXPECT_EQ(problems(answer), std::vector<std::string>{c.problem}) << c.name;
        }
    });
    EXPECT_EQ(sql("select string_agg(name, ',') from devices.sites"), "lab");
    EXPECT_EQ(audits(), "");
    EXPECT_EQ(messages(), "");
}

TEST_F(DeviceChanges, JudgesTheChosenWakeRelay) {
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.1.0.0/16");
    const ids::SiteId shop = inv::add_site(db(), "shop", "10.2.0.0/16");
    inv::DeviceSeed ssh_off;
    ssh_off.ssh_enabled = false;
    const ids::DeviceId quiet = inv::add_device(db(), lab, "quiet", ssh_off);
    // This device is at the wrong site and also has SSH turned off. The answer names the site, so
    // the test fixes that the site is judged before SSH.
    const ids::DeviceId elsewhere = inv::add_device(db(), shop, "elsewhere", ssh_off);
    const std::string unknown = ids::DeviceId::make().to_string();
    const std::string no_site = ids::SiteId::make().to_string();
    struct Case {
        std::string site;
        std::optional<std::string> device;
        std::vector<std::string> problems;
        std::string failure;  // when not VALIDATION
    };
    // Two malformed ids are reported together. When neither the site nor the device exists, the
    // missing site decides and the answer is NOT_FOUND, whereas a missing device at a known site
    // is a problem of the deviceId field.
    const std::vector<Case> cases = {
        {"x",
         "y",
         {"siteId: That site id is not valid.", "deviceId: That device id is not valid."}},
        {no_site, unknown, {}, "NOT_FOUND: No such site " + no_site + "."},
        {lab.to_string(), unknown, {"deviceId: There is no such device."}},
        {lab.to_string(), elsewhere.to_string(), {"deviceId: Choose a device at this site."}},
        {lab.to_string(),
         quiet.to_string(),
         {"deviceId: Turn on SSH for this device first: the relay wakes devices over SSH."}},
    };
    with_hub([&]() -> asio::awaitable<void> {
        for (const Case& c : cases) {
            auto answer = co_await set_relay(c.site, c.device);
            if (c.failure.empty()) {
                EXPECT_EQ(problems(answer), c.problems) << c.site;
            } else {
                EXPECT_EQ(failure(answer), c.failure);
            }
        }
    });
    EXPECT_EQ(sql("select count(*) from devices.sites where wake_relay_device_id is not null"),
              "0");
    EXPECT_EQ(audits(), "");
}

// Clearing a relay that is not set and setting the same relay again both succeed with a normal
// answer but are not recorded, which is why five requests leave two audit entries and two
// messages.
TEST_F(DeviceChanges, RecordsARelayChangeOnlyWhenTheRelayChanges) {
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.1.0.0/16");
    const ids::DeviceId nas = inv::add_device(db(), lab, "nas");
    const std::string site = lab.to_string();
    std::string upper = nas.to_string();
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    with_hub([&]() -> asio::awaitable<void> {
        auto cleared_none = co_await set_relay(site, std::nullopt);
        EXPECT_TRUE(cleared_none.at("data").at("setSiteWakeRelay").at("wakeRelay").is_null());
        // The id is sent in upper case here and in lower case in the next request. The second must
        // be recognised as the same device, or a third audit entry would appear.
        auto set = co_await set_relay(site, upper);
        EXPECT_EQ(json::serialize(set),
                  R"({"data":{"setSiteWakeRelay":{"name":"lab","wakeRelay":{"name":"nas"}}}})");
        auto again = co_await set_relay(site, nas.to_string());
        EXPECT_EQ(json::serialize(again), json::serialize(set));
        // Subscribing only now keeps the signal of the earlier change out of the queue, so what is
        // received below belongs to the clearing.
        auto signals = hub_.bus().subscribe();
        // This request spells out null for the device, while set_relay without a device leaves the
        // variable out.
        auto cleared = co_await hub_.post("mutation { setSiteWakeRelay(siteId: \"" + site +
                                              "\", deviceId: null) { wakeRelay "
                                              "{ name } } }",
                                          {}, test_support::Headers(bearer_));
        EXPECT_EQ(json::serialize(cleared.json),
                  R"({"data":{"setSiteWakeRelay":{"wakeRelay":null}}})");
        EXPECT_TRUE(signals.try_recv().has_value());
        auto cleared_again = co_await set_relay(site, std::nullopt);
        EXPECT_TRUE(cleared_again.at("data").at("setSiteWakeRelay").at("wakeRelay").is_null());
        // The one signal of the real clearing was taken above. An empty queue therefore shows both
        // that the clearing sent no second signal and that repeating it sent none.
        EXPECT_FALSE(signals.try_recv().has_value());
    });
    EXPECT_EQ(audits(), R"(update site {"wakeRelay": {"id": ")" + nas.to_string() +
                            R"(", "name": "nas"}} | update site {"wakeRelay": null})");
    EXPECT_EQ(messages(), "Site lab wake relay set to nas. | Site lab wake relay cleared.");
    EXPECT_EQ(sql("select device_id::text from events.event_log where message like '%set to%'"),
              nas.to_string());
}

TEST_F(DeviceChanges, AFailedAuditWriteKeepsNothingAndSignalsNothing) {
    // Without this right the audit insert fails in the middle of the change. The site and its
    // event must then be gone as well, which holds only if they share a transaction with the audit
    // entry, and the signal must not go out ahead of it.
    db().run_sql(Login::Owner, "revoke insert on events.audit_log from pelko_runtime");
    with_hub([&]() -> asio::awaitable<void> {
        auto signals = hub_.bus().subscribe();
        auto answer = co_await create_site("lab", "10.1.0.0/16");
        EXPECT_EQ(answer.at("errors").at(0).at("extensions").at("code"), "INTERNAL");
        EXPECT_FALSE(signals.try_recv().has_value());
    });
    EXPECT_EQ(sql("select count(*) from devices.sites"), "0");
    EXPECT_EQ(sql("select count(*) from events.event_log"), "0");
}

TEST_F(DeviceChanges, ReportsEveryProblemOfANewDeviceAtOnce) {
    inv::add_site(db(), "lab", "10.1.0.0/16");
    with_hub([&]() -> asio::awaitable<void> {
        // Each field is wrong in its own way, and the problems are expected in one answer. Tags
        // are numbered from one, so the empty second entry is Tag 2. Nested fields are named by
        // their path, as in ssh.port. A session limit of 0 is refused here, although an update
        // takes it as a request to clear the limit.
        auto answer = co_await create_device(
            R"({siteId: "x", name: "   ", host: "nas:22", tags: ["a", ""], ssh: {enabled: true,
            port: 0, username: "", auth: PASSWORD}, sessionLimit: 0, metricsSource: AGENT})");
        EXPECT_EQ(problems(answer),
                  (std::vector<std::string>{
                      "siteId: That site id is not valid.",
                      "name: The name must be 1 to 64 characters.",
                      "host: Enter only the host name or IP address, without a port. Set the SSH "
                      "port under SSH.",
                      "tags: Tag 2 is empty.",
                      "ssh.port: The SSH port must be between 1 and 65535.",
                      "ssh.username: Enter the SSH user name.",
                      "sessionLimit: Enter a number from 1 to 100, or leave it empty for no limit.",
                      "metricsSource: Install the agent to use it: enrolling it sets this source.",
                  }));
    });
    EXPECT_EQ(sql("select count(*) from devices.devices"), "0");
    EXPECT_EQ(audits(), "");
}

TEST_F(DeviceChanges, CreatesADeviceWithItsDefaultsAndThePingCheck) {
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.1.0.0/16");
    with_hub([&]() -> asio::awaitable<void> {
        // Only the three fields site, name and host are given. Because the host is a literal
        // address, the ip is known at once without a check having resolved it.
        auto answer = co_await create_device("{siteId: \"" + lab.to_string() +
                                             "\", name: \"nas\", host: \"192.0.2.10\"}");
        const auto& device = answer.at("data").at("createDevice");
        EXPECT_EQ(device.at("ip"), "192.0.2.10");
        EXPECT_EQ(device.at("createdAt"), device.at("updatedAt"));
        EXPECT_EQ(device.at("kind"), "server");
        EXPECT_EQ(device.at("os"), "OTHER");
    });
    // concat_ws skips nulls, so the unset MAC address and session limit leave no gap in the
    // expected text. The inner joins make the row vanish if any of the three settings rows was not
    // created, so their existence is tested too. PostgreSQL prints a single inet address cast to
    // text with /32.
    EXPECT_EQ(sql("select concat_ws(' ', d.ip::text, d.kind, d.os, s.enabled, s.port, "
                  "s.username = '', s.auth, r.enabled, r.port, v.enabled, v.port, d.mac_address, "
                  "d.metrics_source, d.session_limit, d.transfer_upload, d.transfer_download, "
                  "d.transfer_copy, d.transfer_paste, d.created_at = d.updated_at) from "
                  "devices.devices d join devices.ssh_settings s on s.device_id = d.id join "
                  "devices.rdp_settings r on r.device_id = d.id join devices.vnc_settings v on "
                  "v.device_id = d.id"),
              "192.0.2.10/32 server other f 22 t private_key f 3389 f 5900 none t t t t t");
    // The check has no parent, which is the final t. Since the query has no filter, a second check
    // would also show up as a different result.
    EXPECT_EQ(sql("select concat_ws(' ', type, name, interval_seconds, retries, "
                  "retry_interval_seconds, degraded_threshold_ms, invert, config::text, "
                  "parent_id is null) from checks.checks"),
              R"(icmp Ping 60 3 20 1000 f {"ipVersion": "V4", "timeoutMs": 2000} t)");
    // The audit entry records the settings that were filled in and not just the three fields sent:
    // SSH appears with port 22 and the private key sign-in.
    EXPECT_EQ(sql("select change->>'defaultCheck' || ' ' || jsonb_array_length(change->'tags') || "
                  "' ' || (change->'ssh')::text from events.audit_log"),
              R"(true 0 {"port": 22, "signIn": "private_key", "enabled": false, "username": ""})");
    EXPECT_EQ(messages(), "Device nas added.");
}

TEST_F(DeviceChanges, CreatesWithoutTheCheckWhenDeclined) {
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.1.0.0/16");
    with_hub([&]() -> asio::awaitable<void> {
        // A host name gives no address yet, so ip is null, in contrast to a literal address as
        // host.
        auto answer = co_await create_device(
            "{siteId: \"" + lab.to_string() +
            "\", name: \"nas\", host: \"nas.lab\", macAddress: \"AA-BB-CC-DD-EE-01\", "
            "tags: [\"b\", \"a\"], addDefaultCheck: false}");
        EXPECT_TRUE(answer.at("data").at("createDevice").at("ip").is_null());
    });
    EXPECT_EQ(sql("select count(*) from checks.checks"), "0");
    // The question mark asks whether the key exists, so declining the check must leave
    // defaultCheck out of the entry and not store it as false. The MAC address is recorded in
    // lower case with colons, and the tags keep the order in which they were sent.
    EXPECT_EQ(sql("select concat_ws(' ', change ? 'defaultCheck', change->>'macAddress', "
                  "change->'tags') from events.audit_log"),
              R"(f aa:bb:cc:dd:ee:01 ["b", "a"])");
}

// Both problems depend on stored rows, yet they are reported as field problems in the same form as
// malformed input. The single device counted at the end is the seeded one.
TEST_F(DeviceChanges, RefusesAnUnknownSiteAndATakenNameWithoutATrace) {
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.1.0.0/16");
    inv::add_device(db(), lab, "nas");
    with_hub([&]() -> asio::awaitable<void> {
        auto taken = co_await create_device("{siteId: \"" + lab.to_string() +
                                            "\", name: \"nas\", host: \"nas.lab\"}");
        EXPECT_EQ(problems(taken),
                  std::vector<std::string>{"name: That name is already taken. Choose another."});
        auto nowhere = co_await create_device("{siteId: \"" + ids::SiteId::make().to_string() +
                                              "\", name: \"other\", host: \"nas.lab\"}");
        EXPECT_EQ(problems(nowhere), std::vector<std::string>{"siteId: There is no such site."});
    });
    EXPECT_EQ(sql("select count(*) from devices.devices"), "1");
    EXPECT_EQ(sql("select count(*) from checks.checks"), "0");
    EXPECT_EQ(audits(), "");
}

TEST_F(DeviceChanges, AMissingDefaultsRowStoresNothing) {
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.1.0.0/16");
    // Without the defaults row the ping check cannot be built. The device must not remain without
    // its check, so the whole creation is undone and the answer is INTERNAL.
    db().run_sql(Login::Owner, "delete from checks.defaults");
    with_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await create_device("{siteId: \"" + lab.to_string() +
                                             "\", name: \"nas\", host: \"nas.lab\"}");
        EXPECT_EQ(answer.at("errors").at(0).at("extensions").at("code"), "INTERNAL");
    });
    EXPECT_EQ(sql("select count(*) from devices.devices"), "0");
    EXPECT_EQ(audits(), "");
}

TEST_F(DeviceChanges, OneOfTwoConcurrentCreatesOfANameWins) {
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.1.0.0/16");
    with_hub([&]() -> asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        const std::string input =
            "{siteId: \"" + lab.to_string() + "\", name: \"nas\", host: \"nas.lab\"}";
        // The && operator runs both requests side by side and waits for both answers. Either may
        // win, so the test first finds out which one carries data and then judges the other.
        auto [first, second] = co_await (create_device(input) && create_device(input));
        const bool first_won = first.as_object().contains("data") && !first.at("data").is_null();
        const json::value& loser = first_won ? second : first;
        // The loser must get the same field problem as in a plain sequential conflict, not an
        // internal error from the unique name in the database.
        EXPECT_EQ(problems(loser),
                  std::vector<std::string>{"name: That name is already taken. Choose another."});
    });
    EXPECT_EQ(sql("select count(*) from devices.devices"), "1");
    // A single check and a single audit entry show that the losing request left nothing of its own
    // behind.
    EXPECT_EQ(sql("select count(*) from checks.checks"), "1");
    EXPECT_EQ(sql("select count(*) from events.audit_log"), "1");
}

// An empty input and an input of nulls both count as asking for nothing. They answer with the
// device as it stands and keep its updated_at, which is seeded as the start of 2026.
TEST_F(DeviceChanges, AnUpdateThatAsksNothingLeavesNoTrace) {
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.1.0.0/16");
    const ids::DeviceId nas = inv::add_device(db(), lab, "nas");
    const std::string unknown = ids::DeviceId::make().to_string();
    with_hub([&]() -> asio::awaitable<void> {
        auto empty = co_await update_device(nas.to_string(), "{}");
        EXPECT_EQ(empty.at("data").at("updateDevice").at("updatedAt"), "2026-01-01T00:00:00+00:00");
        auto nulls = co_await update_device(nas.to_string(), "{name: null, tags: null}");
        EXPECT_EQ(nulls.at("data").at("updateDevice").at("name"), "nas");
        // Even an update that asks nothing has to find its device: an unknown id gives NOT_FOUND
        // and not an empty success.
        auto missing = co_await update_device(unknown, "{}");
        EXPECT_EQ(failure(missing), "NOT_FOUND: No such device " + unknown + ".");
        auto gone = co_await update_device(unknown, "{kind: \"nas\"}");
        EXPECT_EQ(failure(gone), "NOT_FOUND: No such device " + unknown + ".");
        // The device id is checked together with the input, so its problem comes first in the same
        // list and does not hide the others.
        auto bad = co_await update_device("x", "{siteId: \"y\", name: \"\"}");
        EXPECT_EQ(problems(bad), (std::vector<std::string>{
                                     "id: That device id is not valid.",
                                     "siteId: That site id is not valid.",
                                     "name: The name must be 1 to 64 characters.",
                                 }));
    });
    EXPECT_EQ(sql("select updated_at = '2026-01-01 00:00:00+00' from devices.devices"), "t");
    EXPECT_EQ(audits(), "");
}

TEST_F(DeviceChanges, RecordsOnlyTheGivenKeysOfAnUpdate) {
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.1.0.0/16");
    const ids::DeviceId nas = inv::add_device(db(), lab, "nas");
    // The stored values differ from what the update should leave behind, so that clearing the MAC
    // address and the session limit and changing audio_out can be seen. The second statement needs
    // no condition because there is one device.
    db().run_sql(Login::Owner,
                 "update devices.devices set mac_address = 'aa:bb:cc:dd:ee:01', session_limit = "
                 "5; update devices.rdp_settings set audio_out = false");
    with_hub([&]() -> asio::awaitable<void> {
        // An empty MAC address and a session limit of 0 clear the stored values. The rdp group is
        // replaced as a whole: its null audioOut does not keep the stored false but ends as true.
        // In the same way, the transfer directions that are not mentioned are stored as true.
        auto answer = co_await update_device(
            nas.to_string(),
            R"({host: "nas.lab", macAddress: "", sessionLimit: 0, tags: ["b", "a"],
            rdp: {enabled: false, username: "", audioOut: null}, transfer: {upload: false}})");
        EXPECT_TRUE(answer.at("data").at("updateDevice").at("ip").is_null());
    });
    EXPECT_EQ(sql("select concat_ws(' ', d.host, d.ip is null, d.mac_address is null, "
                  "d.session_limit is null, r.audio_out, d.transfer_upload, d.transfer_download, "
                  "d.transfer_copy, d.transfer_paste, d.updated_at <> d.created_at) from "
                  "devices.devices d join devices.rdp_settings r on r.device_id = d.id"),
              "nas.lab t t t t f t t t t");
    EXPECT_EQ(sql("select string_agg(tag, ',' order by tag) from devices.device_tags"), "a,b");
    // Only the outer keys are listed. Fields the request did not mention, such as name or kind,
    // must be absent, while a given group appears under its own key.
    EXPECT_EQ(sql("select string_agg(k, ',' order by k) from events.audit_log, "
                  "jsonb_object_keys(change) k"),
              "host,macAddress,rdp,sessionLimit,tags,transfer");
    // The arrow operator returns a JSON null, which concat_ws prints as null, whereas an absent
    // key would be skipped. Cleared fields are thus recorded as null. The copy direction is
    // recorded as true although the request did not send it.
    EXPECT_EQ(sql("select concat_ws(' ', change->'macAddress', change->'sessionLimit', "
                  "change->'transfer'->'copy') from events.audit_log"),
              "null null true");
    EXPECT_EQ(messages(), "Device nas updated.");
}

TEST_F(DeviceChanges, AnUpdateReleasesTheRelayOnlyWhenItBecomesUnfit) {
    struct Case {
        std::string input;  // `%s` stands for the other site's id
        bool keeps_relay;
    };
    // A relay must have SSH on and belong to the site. Turning SSH off or moving the device
    // elsewhere releases it, while another user name, the site it already has or another kind
    // leaves it in place.
    const std::vector<Case> cases = {
        {R"({ssh: {enabled: false, username: "admin", auth: PASSWORD}})", false},
        {R"({siteId: "%s"})", false},
        {R"({ssh: {enabled: true, username: "root", auth: PASSWORD}})", true},
        {R"({siteId: "%own"})", true},
        {R"({kind: "nas"})", true},
    };
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.1.0.0/16");
    const ids::SiteId shop = inv::add_site(db(), "shop", "10.2.0.0/16");
    with_hub([&]() -> asio::awaitable<void> {
        int n = 0;
        for (const Case& c : cases) {
            // Each case adds a fresh device at lab and makes it the relay, so that a release in an
            // earlier case does not affect the next. The counter keeps the names unique.
            const ids::DeviceId relay = inv::add_device(db(), lab, "relay" + std::to_string(++n));
            db().run_sql(Login::Owner, "update devices.sites set wake_relay_device_id = '" +
                                           relay.to_string() + "' where name = 'lab'");
            std::string input = c.input;
            // The marker %own, four characters long, becomes the id of the device's present site,
            // and %s, two characters long, that of the other site. Inputs without a marker are
            // sent unchanged.
            if (auto at = input.find("%own"); at != std::string::npos) {
                input.replace(at, 4, lab.to_string());
            } else if (auto at2 = input.find("%s"); at2 != std::string::npos) {
                input.replace(at2, 2, shop.to_string());
            }
            auto answer = co_await update_device(relay.to_string(), input);
            // The update itself must succeed in each case, since a refused one would also leave
            // the relay in place and look like a pass.
            EXPECT_TRUE(answer.at("data").is_object()) << json::serialize(answer);
            EXPECT_EQ(sql("select wake_relay_device_id is not null from devices.sites where "
                          "name = 'lab'"),
                      c.keeps_relay ? "t" : "f")
                << c.input;
        }
    });
}

TEST_F(DeviceChanges, DeletesADeviceWithItsSecretsChecksAndRelayRole) {
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.1.0.0/16");
    const ids::DeviceId nas = inv::add_device(db(), lab, "nas");
    // A check, a secret and the relay role are attached first, because these are the things a
    // deletion has to remove or release along with the device.
    inv::add_check(db(), nas, "Ping");
    db().run_sql(Login::Owner,
                 "update devices.sites set wake_relay_device_id = '" + nas.to_string() +
                     "'; insert into credentials.secrets (id, device_id, kind, nonce, ciphertext, "
                     "key_id) values (gen_random_uuid(), '" +
                     nas.to_string() + "', 'ssh_password', '\\x00', '\\x00', 'k')");
    std::string bare = nas.to_string();
    // The id is sent in upper case without dashes, and the answer must still give it in its usual
    // form with dashes and in lower case.
    std::erase(bare, '-');
    for (char& c : bare) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    with_hub([&]() -> asio::awaitable<void> {
        auto deleted = co_await delete_device(bare);
        EXPECT_EQ(json::serialize(deleted),
                  R"({"data":{"deleteDevice":")" + nas.to_string() + R"("}})");
        // A second deletion is NOT_FOUND and not a silent success, and it must not add another
        // audit entry or message to those compared below.
        auto again = co_await delete_device(nas.to_string());
        EXPECT_EQ(failure(again), "NOT_FOUND: No such device " + nas.to_string() + ".");
        auto bad = co_await delete_device("x");
        EXPECT_EQ(problems(bad), std::vector<std::string>{"id: That device id is not valid."});
    });
    // The three counts are added up, so the sum is 0 only when the devices, secrets and checks are
    // all gone.
    EXPECT_EQ(sql("select (select count(*) from devices.devices) + (select count(*) from "
                  "credentials.secrets) + (select count(*) from checks.checks)"),
              "0");
    // The site itself stays and just loses its relay. Were the site deleted too, the query would
    // return no row and not t.
    EXPECT_EQ(sql("select wake_relay_device_id is null from devices.sites"), "t");
    EXPECT_EQ(audits(), R"(delete device {"host": "10.0.0.1", "name": "nas", "siteId": ")" +
                            lab.to_string() + R"("})");
    EXPECT_EQ(messages(), "Device nas deleted.");
}

TEST_F(DeviceChanges, RefusesAnApiKeyOnlyTheOperatorFields) {
    const ids::SiteId lab = inv::add_site(db(), "lab", "10.1.0.0/16");
    const ids::DeviceId nas = inv::add_device(db(), lab, "nas");
    with_hub([&]() -> asio::awaitable<void> {
        // The key has write scope, and creating a site works with it. The refusals that follow
        // therefore come from the fields being reserved for a signed-in operator and not from a
        // key that cannot write at all.
        auto key = co_await hub_.issue(
            test_support::TokenRequest(access::AccessKind::ApiKey, access::AccessScope::Write));
        const test_support::Headers headers(key.bearer());
        auto made = co_await hub_.post(
            R"(mutation { createSite(name: "shop", subnet: "10.2.0.0/16") { name } })", {},
            headers);
        EXPECT_EQ(json::serialize(made.json), R"({"data":{"createSite":{"name":"shop"}}})");
        // The element type of the list is deduced, so each entry has to be a std::string; a bare
        // literal among them would not compile. The updateDevice entry has an empty input and is
        // refused even though it would change nothing.
        for (const std::string& document :
             {"mutation { updateDevice(id: \"" + nas.to_string() + "\", input: {}) { id } }",
              "mutation { deleteDevice(id: \"" + nas.to_string() + "\") }",
              "mutation { setSshCredential(deviceId: \"" + nas.to_string() +
                  "\", credential: {password: \"p\"}) { port } }",
              "mutation { clearSshCredential(deviceId: \"" + nas.to_string() + "\") { port } }",
              "mutation { setRdpCredential(deviceId: \"" + nas.to_string() +
                  "\", credential: {password: \"p\"}) { port } }",
              "mutation { clearRdpCredential(deviceId: \"" + nas.to_string() + "\") { port } }",
              "mutation { setVncCredential(deviceId: \"" + nas.to_string() +
                  "\", credential: {password: \"p\"}) { port } }",
              "mutation { clearVncCredential(deviceId: \"" + nas.to_string() + "\") { port } }"}) {
            auto refused = co_await hub_.post(document, {}, headers);
            EXPECT_EQ(failure(refused.json),
                      "FORBIDDEN: This token cannot do that. Sign in to the hub to do it.");
        }
    });
    // The seeded device is still there and no secret was stored, so the refusals came before any
    // effect.
    EXPECT_EQ(sql("select count(*) from devices.devices"), "1");
    EXPECT_EQ(sql("select count(*) from credentials.secrets"), "0");
}

TEST_F(DeviceChanges, RefusesABuilderTokenOnEveryField) {
    // Most of these documents carry ids that are not valid. They must answer FORBIDDEN and not
    // VALIDATION, which shows that the token is judged before the arguments. A field left out of
    // this list is not covered by the test, so a new mutation needs its own entry.
    const std::vector<std::string> documents = {
        R"(mutation { createSite(name: "lab", subnet: "10.1.0.0/16") { id } })",
        R"(mutation { setSiteWakeRelay(siteId: "x") { id } })",
        R"(mutation { createDevice(input: {siteId: "x", name: "n", host: "h"}) { id } })",
        R"(mutation { updateDevice(id: "x", input: {}) { id } })",
        R"(mutation { deleteDevice(id: "x") })",
        R"(mutation { setSshCredential(deviceId: "x", credential: {password: "p"}) { port } })",
        R"(mutation { clearSshCredential(deviceId: "x") { port } })",
        R"(mutation { setRdpCredential(deviceId: "x", credential: {password: "p"}) { port } })",
        R"(mutation { clearRdpCredential(deviceId: "x") { port } })",
        R"(mutation { setVncCredential(deviceId: "x", credential: {password: "p"}) { port } })",
        R"(mutation { clearVncCredential(deviceId: "x") { port } })",
    };
    with_hub([&]() -> asio::awaitable<void> {
        auto builder = co_await hub_.issue(
            test_support::TokenRequest(access::AccessKind::Builder, access::AccessScope::Builder));
        for (const std::string& document : documents) {
            auto refused =
                co_await hub_.post(document, {}, test_support::Headers(builder.bearer()));
            EXPECT_EQ(failure(refused.json),
                      "FORBIDDEN: A builder token may only claim and report build jobs.")
                << document;
        }
    });
    // The createSite document is valid apart from the token, so a missing token check would leave
    // a row here.
    EXPECT_EQ(sql("select count(*) from devices.sites"), "0");
}

}  // namespace
}  // namespace hub::fleet::devices::graphql
