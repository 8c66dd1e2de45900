/*
 * Runs the batching loaders for accepted host keys and server certificates against a migrated
 * database, first by calling them directly and then through two GraphQL query fields made for the
 * purpose. Rows are written as the owner with plain SQL, and device ids are read back in name
 * order, so an index into that list names a known device. The direct tests start many loads
 * together and look at how they were grouped and what a bad row does to its group. The last test
 * needs its fields put into the schema before the hub block runs, and compares the whole JSON
 * answer.
 */
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "fleet/trust/graphql/host_key.hpp"
#include "fleet/trust/graphql/loaded.hpp"
#include "fleet/trust/graphql/server_certificate.hpp"
#include "fleet/trust/tools.hpp"
#include "graphql/define.hpp"
#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"

namespace hub::fleet::trust::graphql {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
using host_key::HostKeysByDevice;
using server_certificate::ServerCertificatesByDevice;
using test_support::Login;

// The middle field of an ed25519 .pub line and its ssh-keygen fingerprint.
struct MadeKey {
    std::string text;
    std::string fingerprint;
};

// Takes field 1 of two different lines. A .pub line reads "ssh-ed25519 AAAA... comment", so field
// 1 is the base64 blob; the -l listing reads "256 SHA256:... comment (ED25519)", so there field 1
// is the fingerprint. Both are text by the time the function returns.
MadeKey made_key() {
    test::Scratch dir("trust-loaders");
    const std::string key = dir.path("k");
    test::shell("ssh-keygen -q -N '' -t ed25519 -f " + key);
    return {test::field(test::read_text(key + ".pub"), 1),
            test::field(test::shell("ssh-keygen -l -E sha256 -f " + key + ".pub"), 1)};
}

// Devices "d10000" ... with the accepted key `text`, written by the owner.
// The fixture has added the operator already.
void seed_devices(test_support::MigratedDatabase& db, int count, const std::string& text) {
    // The numbers start at 10000 so that names sort the same as text and as numbers: 1001 devices
    // run from d10000 to d11000, all of one width. Starting at 0 would put d10 before d2 and break
    // the order device_ids relies on.
    const auto site = test_support::inventory::add_site(db.database(), "home", "10.0.0.0/24");
    // In one statement: a thousand seeds one by one take half a minute.
    db.run_sql(Login::Owner,
               "insert into devices.devices (id, site_id, name, host, kind, os, created_at, "
               "updated_at) select gen_random_uuid(), '" +
                   site.to_string() +
                   "', 'd' || (10000 + n), '10.0.0.1', 'server', 'linux', "
                   "now(), now() from generate_series(0, " +
                   std::to_string(count - 1) + ") n");
    // The database works out the fingerprint from the key itself: SHA-256 of the decoded blob, in
    // base64 with its "=" trimmed, so 32 bytes become 43 characters. The select has no filter and
    // gives a key to each row in devices.devices. The accepting time has microseconds so that a
    // test can see whether they survive to the answer.
    db.run_sql(Login::Owner,
               "insert into trust.host_keys select id, 'ssh-ed25519', 'SHA256:' || "
               "rtrim(encode(sha256(decode('" +
                   text + "', 'base64')), 'base64'), '='), '" + text +
                   "', timestamptz '2026-03-09 10:00:00.123456+00', now(), '" +
                   std::string(test_support::test_operator_id) + "' from devices.devices");
}

// Loads every device at once, as the fields of one page would.
asio::awaitable<std::vector<Loaded<HostKey>>> load_all(const HostKeysByDevice& loader,
                                                       std::vector<ids::DeviceId> devices) {
    // Shared by the spawned tasks through a plain pointer. It lives in the frame of load_all,
    // which therefore must not finish until `left` has come down to 0.
    struct Gathered {
        // Results may arrive in any order; each task writes the slot of its own index, so the
        // answer lines up with `devices`.
        std::vector<std::optional<Loaded<HostKey>>> slots;
        std::size_t left = 0;
        std::optional<asio::steady_timer> done;
    };
    auto ex = co_await asio::this_coro::executor;
    Gathered g;
    g.slots.resize(devices.size());
    g.left = devices.size();
    // A timer that never runs out by itself, used as a signal: the task that finishes last cancels
    // it, and the cancellation wakes the waiter.
    g.done.emplace(ex, asio::steady_timer::time_point::max());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // The lambda captures nothing and takes what it needs as parameters, because a coroutine
        // copies its parameters into its frame but not its captures. The lambda object is a
        // temporary that is gone while the load still waits.
        asio::co_spawn(
            ex,
            [](const HostKeysByDevice* l, ids::DeviceId d, Gathered* out,
               std::size_t at) -> asio::awaitable<void> {
                out->slots[at] = co_await l->load(d);
                // The count is a plain integer without a lock, so the tasks must not run in
                // parallel with one another.
                if (--out->left == 0) {
                    out->done->cancel();
                }
            }(&loader, devices[i], &g, i),
            asio::detached);
    }
    boost::system::error_code ignored;
    // Cancelling a timer nobody waits on yet has no effect. Were the loads already done, or
    // `devices` empty, waiting here would never end.
    if (g.left > 0) {
        // A cancelled wait completes with an error; redirect_error stores it in `ignored` instead
        // of letting it throw.
        co_await g.done->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    std::vector<Loaded<HostKey>> out;
    for (auto& s : g.slots) {
        out.push_back(std::move(*s));
    }
    co_return out;
}

// Fetches the ids as one text and cuts it up by width: an id is 36 characters and a comma makes
// 37. Three ids give 110 characters, read at 0, 37 and 74, and the next step to 111 ends the loop.
// Tests count on the name order, in which devices[0] is d10000.
std::vector<ids::DeviceId> device_ids(test_support::MigratedDatabase& db) {
    std::string all = db.query_text(Login::Owner,
                                    "select string_agg(id::text, ',' order by name) from "
                                    "devices.devices");
    std::vector<ids::DeviceId> out;
    for (std::size_t at = 0; at < all.size(); at += 37) {
        out.push_back(*ids::DeviceId::parse(all.substr(at, 36)));
    }
    return out;
}

class TrustLoaders : public test_support::SignedInApi {
  protected:
    test_support::MigratedDatabase& db_ = hub_.database();
};

// Loads 1001 devices together and expects two batches, of 1000 and of 1, with a key found for each
// device.
TEST_F(TrustLoaders, ReadsAThousandAndOneDevicesInTwoBatches) {
    const MadeKey key = made_key();
    seed_devices(db_, 1001, key.text);
    const auto devices = device_ids(db_);
    ASSERT_EQ(devices.size(), 1001u);
    std::vector<std::size_t> batches;
    hub_.run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        pg::Pool pool = hub_.pool();
        // Stands between the loader and the real query to note each batch's size before passing
        // the ids on. `batches` is held by reference and must outlive the loader; the pool is
        // copied in.
        HostKeysByDevice loader(ex, [&batches, pool](std::vector<ids::DeviceId> batch) {
            batches.push_back(batch.size());
            return host_keys(pool, std::move(batch));
        });
        auto loaded = co_await load_all(loader, devices);
        for (const auto& one : loaded) {
            EXPECT_TRUE(one.has_value() && one->has_value());
        }
        // Fingerprints the blob that came back for the last device, d11000, and compares it with
        // what ssh-keygen printed, so the key must have survived storage and loading byte for
        // byte.
        EXPECT_EQ(public_key::Fingerprint::of_key((*loaded.back())->key.blob()).text(),
                  key.fingerprint);
    });
    // Sorted first because the order in which the two batches are fetched is not what is tested.
    std::sort(batches.begin(), batches.end());
    EXPECT_EQ(batches, (std::vector<std::size_t>{1, 1000}));
}

TEST_F(TrustLoaders, FailsEveryFieldOfABatchWithARowThatDisagreesWithOneError) {
    const MadeKey key = made_key();
    seed_devices(db_, 3, key.text);
    const auto devices = device_ids(db_);
    // The column now says ssh-rsa while the stored blob still names ssh-ed25519 inside. One such
    // row is enough to fail the batch it is read in.
    db_.run_sql(Login::Owner,
                "update trust.host_keys set algorithm = 'ssh-rsa' where device_id = '" +
                    devices[0].to_string() + "'");
    hub_.run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        HostKeysByDevice loader(ex, hub_.pool());
        auto failed = co_await load_all(loader, devices);
        EXPECT_FALSE(failed[1].has_value());
        // error() may be read only on a result without a value, so a failed expectation above must
        // not lead into these lines.
        if (!failed[1].has_value() && !failed[2].has_value()) {
            EXPECT_EQ(failed[1].error(), failed[2].error()) << "one error shared by the batch";
            EXPECT_EQ(to_graphql(*failed[1].error()).extensions.at("code"), "INTERNAL");
        }
        // Asks the same loader again for two devices that just failed, now without the bad row.
        // They must succeed, so the earlier failure may not stick to their ids.
        const std::vector<ids::DeviceId> good{devices[1], devices[2]};
        auto rest = co_await load_all(loader, good);
        EXPECT_TRUE(rest[0].has_value() && rest[0]->has_value());
    });
}

// A query field showing a device's accepted key and certificate, as the SSH
// and RDP settings views do.
void component(gql::SchemaBuilder& builder, schema::Roots& roots) {
    // Both object types are registered here because the fields below name them as their result
    // types.
    host_key::register_type(builder);
    server_certificate::register_type(builder);
    gql::Field key = gql::field("keyOf", "HostKey");
    key.args = {{"id", "ID!", std::nullopt, {}}};
    key.resolve_async = [](const gql::ResolveContext& ctx)
        -> asio::awaitable<std::expected<gql::Output, gql::Error>> {
        // The loader comes from the schema's dependencies rather than from a capture; if it cannot
        // be had, that error becomes the field's error.
        auto loader = api_errors::schema_dependency<HostKeysByDevice>(ctx);
        if (!loader) {
            co_return std::unexpected(loader.error());
        }
        auto loaded =
            co_await loader->get().load(*ids::DeviceId::parse(ctx.arg("id")->as_string()));
        // A loaded value has two layers. The outer one is empty when the batch failed, which gives
        // an error; the inner one is empty when the device has no accepted key, which gives null.
        // Only past both checks may `**loaded` be read.
        if (!loaded) {
            co_return std::unexpected(to_graphql(*loaded.error()));
        }
        if (!*loaded) {
            co_return gql::Output();
        }
        co_return host_key::output(std::move(**loaded));
    };
    roots.query.push_back(std::move(key));
    gql::Field certificate = gql::field("certificateOf", "ServerCertificate");
    certificate.args = {{"id", "ID!", std::nullopt, {}}};
    // Takes the same three ways out as the key field: the batch's error, null for no row, or the
    // certificate.
    certificate.resolve_async = [](const gql::ResolveContext& ctx)
        -> asio::awaitable<std::expected<gql::Output, gql::Error>> {
        auto loader = api_errors::schema_dependency<ServerCertificatesByDevice>(ctx);
        if (!loader) {
            co_return std::unexpected(loader.error());
        }
        auto loaded =
            co_await loader->get().load(*ids::DeviceId::parse(ctx.arg("id")->as_string()));
        if (!loaded) {
            co_return std::unexpected(to_graphql(*loaded.error()));
        }
        if (!*loaded) {
            co_return gql::Output();
        }
        co_return server_certificate::output(**loaded);
    };
    roots.query.push_back(std::move(certificate));
}

// Gives one device a key and a certificate and the other neither, then asks for all four in one
// query.
TEST_F(TrustLoaders, ShowsWhatIsAcceptedAndNullForWhatIsNot) {
    const MadeKey key = made_key();
    seed_devices(db_, 2, key.text);
    const auto devices = device_ids(db_);
    db_.run_sql(Login::Owner,
                "delete from trust.host_keys where device_id = '" + devices[1].to_string() + "'");
    // Builds 32 pairs joined by colons. The first pair goes without a colon, so the text is 32 * 2
    // + 31 = 95 characters.
    std::string fingerprint;
    for (int i = 0; i < 32; ++i) {
        fingerprint += i == 0 ? "0f" : ":0f";
    }
    db_.run_sql(Login::Owner, "insert into trust.server_certificates values ('" +
                                  devices[0].to_string() + "', '" + fingerprint +
                                  "', null, null, timestamptz '2026-03-09 10:00:00+00', '" +
                                  std::string(test_support::test_operator_id) + "')");
    hub_.areas = {&component};
    with_hub([&]() -> asio::awaitable<void> {
        // The aliases a to d let one query ask for the same field twice with different ids.
        const std::string query =
            "{ a: keyOf(id: \"" + devices[0].to_string() +
            "\") { algorithm fingerprintSha256 firstSeenAt } b: keyOf(id: \"" +
            devices[1].to_string() + "\") { algorithm } c: certificateOf(id: \"" +
            devices[0].to_string() +
            "\") { fingerprintSha256 subject notAfter firstSeenAt } "
            "d: certificateOf(id: \"" +
            devices[1].to_string() + "\") { subject } }";
        auto answer = co_await post(query);
        // Comparing the serialised text pins the order of members as well as their values. It also
        // pins how times are written: six decimals where there are microseconds, none for a whole
        // second.
        EXPECT_EQ(
            json::serialize(answer),
            R"({"data":{"a":{"algorithm":"ssh-ed25519","fingerprintSha256":")" + key.fingerprint +
                R"(","firstSeenAt":"2026-03-09T10:00:00.123456+00:00"},"b":null,)"
                R"("c":{"fingerprintSha256":")" +
                fingerprint +
                R"(","subject":null,"notAfter":null,"firstSeenAt":"2026-03-09T10:00:00+00:00"},)"
                R"("d":null}})");
    });
}

}  // namespace
}  // namespace hub::fleet::trust::graphql
