/*
 * Checks how device host keys and server certificates are stored, against a real migrated database
 * rather than a mock. The fixture seeds an operator and two devices as the database owner; test
 * bodies then run as coroutines on a pool opened with the runtime login, so the privileges and
 * constraints they meet are the ones the hub meets. Raw SQL probes what the tables refuse, while
 * the store functions are tested for replacing, batch reading and error mapping. Store writes go
 * through an explicit transaction, and reads through the pool see them only after its commit. The
 * owner login is used again where a test has to change rows without going through the store.
 */
#include "fleet/trust/store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/trust/tools.hpp"
#include "support/graphql_hub.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::trust {
namespace {

namespace asio = boost::asio;
using pelko::testing::Login;
using test_support::inventory::add_device;
using test_support::inventory::add_site;

// A fixed whole second, so records compare equal after a round trip whatever the clock says and
// whatever fraction of a second the database keeps.
const StoredTime kSeen{std::chrono::seconds(1'700'000'000)};

// Keys differ by their fill byte, and the name becomes the algorithm inside the blob. key_of(1)
// has a 47-byte blob: 4 for the length, 11 for the name and 32 bytes of 0x01. The result of
// from_blob is dereferenced unchecked, so the name must be one it accepts.
HostKey key_of(std::uint8_t fill, const std::string& name = "ssh-ed25519") {
    return HostKey{*public_key::PublicKey::from_blob(test::blob_of(name, 32, fill)), kSeen};
}

// Repeats one digit into 32 colon-separated pairs: 'a' gives "aa:aa:...:aa", 95 characters. Pass a
// lower-case hexadecimal digit, because the table refuses upper-case fingerprints.
ServerCertificate certificate_of(char digit) {
    std::string fingerprint;
    for (int i = 0; i < 32; ++i) {
        fingerprint += i == 0 ? "" : ":";
        fingerprint += std::string(2, digit);
    }
    return ServerCertificate{fingerprint, "CN=rdp", std::nullopt, kSeen};
}

// A migrated database with one operator and two devices, worked on as the
// serving hub's login.
class TrustStore : public ::testing::Test {
  protected:
    // The operator comes first because the rows the tests write name its id in accepted_by. The
    // site comes before the devices, since add_device needs its id.
    TrustStore() {
        db_.run_sql(Login::Owner,
                    std::string("insert into access.operators (id, username, password_hash, "
                                "created_at) values ('") +
                        std::string(test_support::test_operator_id) + "', 'alice', 'x', now())");
        const auto site = add_site(db_.database(), "home", "10.0.0.0/24");
        first_ = add_device(db_.database(), site, "first");
        second_ = add_device(db_.database(), site, "second");
    }

    // Runs a coroutine body to its end on a fresh pool. The call blocks until then, which is why
    // test bodies may capture locals of the test by reference.
    template <class Body>
    void run(Body body) {
        pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
            // EXPECT together with an if, as the ASSERT macros contain a plain return, which a
            // coroutine does not allow. The test bodies below follow the same rule.
            EXPECT_TRUE(pool.has_value());
            if (pool) {
                co_await body(*pool);
                pool->close();
            }
        });
    }

    // The statement's error as the runtime login gets it, or none.
    static asio::awaitable<std::optional<pg::Error>> refused(pg::Pool pool, std::string sql) {
        // Both parameters are taken by value, so the coroutine frame owns them while the statement
        // is in flight.
        auto done = co_await pool.execute(sql);
        if (done) {
            co_return std::nullopt;
        }
        co_return done.error();
    }

    // The argument is pasted in as three SQL literals, quotes included, in this order: algorithm,
    // fingerprint, public key. Everything else is fixed and valid, so a refusal comes from one of
    // those three.
    std::string insert_key(const std::string& columns_values) const {
        return "insert into trust.host_keys (device_id, algorithm, fingerprint_sha256, "
               "public_key, first_seen_at, accepted_at, accepted_by) values ('" +
               first_.to_string() + "', " + columns_values + ", now(), now(), '" +
               std::string(test_support::test_operator_id) + "')";
    }

    // Takes four SQL values: fingerprint, subject, end of validity and first sighting. Unlike
    // insert_key it leaves the first sighting to the caller, which lets a case pass 'infinity'
    // there.
    std::string insert_certificate(const std::string& values) const {
        return "insert into trust.server_certificates (device_id, fingerprint_sha256, subject, "
               "not_after, first_seen_at, accepted_by) values ('" +
               first_.to_string() + "', " + values + ", '" +
               std::string(test_support::test_operator_id) + "')";
    }

    OperatorId by() const { return *OperatorId::parse(test_support::test_operator_id); }

    test_support::MigratedDatabase db_;
    ids::DeviceId first_;
    ids::DeviceId second_;
};

// Raw inserts skip the store's own code, so it is the tables that have to object. Comparing the
// constraint's name proves that the intended rule fired and not just that something failed.
TEST_F(TrustStore, TablesRefuseWhatTheHubWouldNeverWrite) {
    const HostKey key = key_of(1);
    const std::string text = key.key.base64();
    const std::string fingerprint = public_key::Fingerprint::of_key(key.key.blob()).text();
    // 49 bytes end in "==" after a character whose four low bits are spare:
    // setting one, the text still decodes to the same bytes, so only the
    // canonical check objects.
    const auto padded = *public_key::PublicKey::from_blob(test::blob_of("ssh-ed25519", 34, 1));
    // The blob is 4 + 11 + 34 = 49 bytes, one more than a multiple of three. Its last byte, 0x01,
    // is encoded as "AQ==", so the change below turns Q (16) into R (17) and touches spare bits
    // only.
    std::string padded_text = padded.base64();
    ASSERT_TRUE(padded_text.ends_with("=="));
    padded_text[padded_text.size() - 3] += 1;
    // Taken from the unchanged blob, which is also what the altered text decodes to, so the check
    // of fingerprint against key has nothing to object to.
    const std::string padded_fingerprint = public_key::Fingerprint::of_key(padded.blob()).text();
    // Well formed but belonging to another key, so its shape cannot be the reason for the refusal.
    const std::string other = public_key::Fingerprint::of_key(key_of(2).key.blob()).text();
    // Two characters and then 31 times three make 95, the full length of a fingerprint in this
    // form.
    std::string fingerprint95;
    for (int i = 0; i < 32; ++i) {
        fingerprint95 += i == 0 ? "ab" : ":ab";
    }
    // Cases stay close to valid input. The upper-case one replaces only the first pair, so the
    // length remains 95. In the E'' literal PostgreSQL reads two hexadecimal digits after \x,
    // which gives the control character 0x07 followed by the letter b.
    const struct {
        const char* what;
        std::string sql;
        const char* constraint;
    } cases[] = {
        {"non-zero pad bits",
         insert_key("'ssh-ed25519', '" + padded_fingerprint + "', '" + padded_text + "'"),
         "host_keys_public_key_canonical"},
        {"10921 characters",
         insert_key("'ssh-ed25519', '" + fingerprint + "', '" + std::string(10921, 'A') + "'"),
         "host_keys_public_key_check"},
        {"another key's fingerprint", insert_key("'ssh-ed25519', '" + other + "', '" + text + "'"),
         "host_keys_fingerprint_matches_key"},
        {"a space in the algorithm",
         insert_key("'ssh ed25519', '" + fingerprint + "', '" + text + "'"),
         "host_keys_algorithm_check"},
        {"a subject of 1025 characters",
         insert_certificate("'" + fingerprint95 + "', '" + std::string(1025, 's') +
                            "', null, now()"),
         "server_certificates_subject_check"},
        {"a control character in the subject",
         insert_certificate("'" + fingerprint95 + "', E'CN=a\\x07b', null, now()"),
         "server_certificates_subject_check"},
        {"an infinite first sighting",
         insert_certificate("'" + fingerprint95 + "', null, null, 'infinity'"),
         "server_certificates_times_finite"},
        {"an infinite end of validity",
         insert_certificate("'" + fingerprint95 + "', null, 'infinity', now()"),
         "server_certificates_times_finite"},
        {"an upper-case fingerprint",
         insert_certificate("'" + std::string("AB") + fingerprint95.substr(2) +
                            "', null, null, now()"),
         "server_certificates_fingerprint_check"},
    };
    run([&](pg::Pool pool) -> asio::awaitable<void> {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto error = co_await refused(pool, c.sql);
            // An accepted insert leaves no error to look at, so the case is reported and skipped
            // before the dereference below.
            if (!error) {
                ADD_FAILURE() << "accepted";
                continue;
            }
            EXPECT_TRUE(is_violation_of(*error, c.constraint)) << pg::describe(*error);
        }
        // The forms the hub writes pass.
        auto subjectless = co_await refused(
            pool, insert_certificate("'" + fingerprint95 + "', null, null, now()"));
        // The message is evaluated only if the expectation fails, which is exactly when the
        // optional holds an error to describe.
        EXPECT_FALSE(subjectless.has_value()) << pg::describe(*subjectless);
        auto written = co_await refused(
            pool, insert_key("'ssh-ed25519', '" + fingerprint + "', '" + text + "'"));
        EXPECT_FALSE(written.has_value()) << pg::describe(*written);
    });
}

TEST_F(TrustStore, RuntimeReplacesRowsButNeverDeletesOrMovesThem) {
    // Named, never built inside a co_await: GCC 12 cannot copy a temporary
    // holding an array there.
    const OperatorId who = by();
    const std::vector<ids::DeviceId> first{first_};
    run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto tx = co_await pool.begin();
        EXPECT_TRUE(tx.has_value());
        EXPECT_TRUE(co_await put_host_key(*tx, key_of(1), first_, who, kSeen));
        // The second put for the same device replaces the first, even within one transaction and
        // with a different algorithm.
        EXPECT_TRUE(co_await put_host_key(*tx, key_of(2, "ssh-rsa"), first_, who, kSeen));
        EXPECT_TRUE(co_await put_server_certificate(*tx, certificate_of('a'), first_, who));
        EXPECT_TRUE(co_await put_server_certificate(*tx, certificate_of('b'), first_, who));
        // The reads below use the pool and not this transaction, so without the commit they would
        // find nothing.
        EXPECT_TRUE(co_await tx->commit());

        auto keys = co_await host_key(pool, first_);
        EXPECT_TRUE(keys.has_value());
        // The fallback key differs from both keys written, so a missing row shows up as a
        // mismatch.
        EXPECT_EQ(keys->value_or(key_of(0)), key_of(2, "ssh-rsa"));
        auto certificates = co_await server_certificates(pool, first);
        EXPECT_EQ(certificates->at(first_), certificate_of('b'));

        for (std::string table : {"host_keys", "server_certificates"}) {
            SCOPED_TRACE(table);
            // No where clause is needed: PostgreSQL checks the privilege before it looks at any
            // row.
            auto deleted = co_await refused(pool, "delete from trust." + table);
            EXPECT_TRUE(deleted && pg::is_insufficient_privilege(*deleted));
            // This login has just replaced these rows through the puts above, so what is refused
            // here is updating device_id.
            auto moved = co_await refused(
                pool, "update trust." + table + " set device_id = '" + second_.to_string() + "'");
            EXPECT_TRUE(moved && pg::is_insufficient_privilege(*moved));
        }
    });
    // The owner deletes the device: both rows go with it.
    db_.run_sql(Login::Owner,
                "delete from devices.devices where id = '" + first_.to_string() + "'");
    // Both counts are added into one value. Each table held one row for the device, so "0" means
    // that both are gone.
    EXPECT_EQ(db_.query_text(Login::Owner,
                             "select (select count(*) from trust.host_keys) + "
                             "(select count(*) from trust.server_certificates)"),
              "0");
}

TEST_F(TrustStore, ABatchReadsEachDeviceOnceAndFailsWholeOnARowThatDisagrees) {
    const OperatorId who = by();
    // One device is listed twice and another has no key, to show that neither disturbs a batch.
    const std::vector<ids::DeviceId> twice{first_, second_, first_};
    const std::vector<ids::DeviceId> none_listed;
    run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto tx = co_await pool.begin();
        EXPECT_TRUE(co_await put_host_key(*tx, key_of(1), first_, who, kSeen));
        EXPECT_TRUE(co_await tx->commit());

        auto both = co_await host_keys(pool, twice);
        EXPECT_TRUE(both.has_value());
        // Three ids give one entry: the repeated device appears once, and the device without a key
        // is left out of the map.
        EXPECT_EQ(both->size(), 1u);
        EXPECT_EQ(both->at(first_), key_of(1));
        auto none = co_await host_key(pool, second_);
        // Two layers: the outer value says that the query worked, the empty inner one that the
        // device has no key.
        EXPECT_TRUE(none.has_value() && !none->has_value());

        // Nothing reaches the database for an empty list: a connection that
        // is not there would fail any statement.
        pg::Connection nowhere;
        auto empty_keys = co_await host_keys(pg::Executor(nowhere), none_listed);
        EXPECT_TRUE(empty_keys.has_value() && empty_keys->empty());
        auto empty_certificates = co_await server_certificates(pg::Executor(nowhere), none_listed);
        EXPECT_TRUE(empty_certificates.has_value() && empty_certificates->empty());
    });
    // A row naming another algorithm than its key (written by the owner,
    // past the hub's writes).
    db_.run_sql(Login::Owner, "update trust.host_keys set algorithm = 'ssh-rsa'");
    const auto site = add_site(db_.database(), "away", "10.1.0.0/24");
    // Added after the update, so this device's row stays consistent and can serve as the good half
    // of the batch.
    const auto third = add_device(db_.database(), site, "third");
    const std::vector<ids::DeviceId> with_bad{first_, third};
    const std::vector<ids::DeviceId> only_third{third};
    run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto tx = co_await pool.begin();
        EXPECT_TRUE(co_await put_host_key(*tx, key_of(3), third, who, kSeen));
        EXPECT_TRUE(co_await tx->commit());
        auto failed = co_await host_keys(pool, with_bad);
        EXPECT_FALSE(failed.has_value());
        if (!failed) {
            // The displayed text stays general, while the source text carries the actual cause,
            // the algorithm mismatch.
            EXPECT_EQ(display(failed.error()), "database error");
            EXPECT_NE(source_text(failed.error()).find(display(AlgorithmMismatch{})),
                      std::string::npos);
        }
        // The good device reads fine by itself, so it was the bad row that failed the whole batch.
        auto alone = co_await host_keys(pool, only_third);
        EXPECT_TRUE(alone.has_value() && alone->size() == 1);
    });
}

TEST_F(TrustStore, AWriteForADeviceGoneSinceItsLookupIsNotFound) {
    // Deleting the device first reproduces the moment between a caller's lookup and its write.
    db_.run_sql(Login::Owner,
                "delete from devices.devices where id = '" + first_.to_string() + "'");
    run([&](pg::Pool pool) -> asio::awaitable<void> {
        for (Table table : {Table::HostKeys, Table::ServerCertificates}) {
            // Each table gets its own transaction, because PostgreSQL refuses further statements
            // in one where a statement has failed.
            auto tx = co_await pool.begin();
            // Locking succeeds although the device is gone, so holding the lock does not prove
            // that the device exists. The write has to report it.
            EXPECT_TRUE(co_await lock(*tx, table, first_));
            auto written =
                table == Table::HostKeys
                    ? co_await put_host_key(*tx, key_of(1), first_, by(), kSeen)
                    : co_await put_server_certificate(*tx, certificate_of('c'), first_, by());
            EXPECT_FALSE(written.has_value());
            if (!written) {
                EXPECT_EQ(display(written.error()), "device " + first_.to_string() + " not found");
            }
        }
        auto found = co_await find_device(pool, first_);
        EXPECT_FALSE(found.has_value());
        if (!found) {
            EXPECT_TRUE(std::holds_alternative<Error::NotFound>(found.error().kind));
        }
    });
}

TEST(IsViolationOf, NamesOnlyTheServersOwnConstraint) {
    const pg::Error named{.kind = pg::ErrorKind::Statement,
                          .sqlstate = "23503",
                          .constraint = "host_keys_device_id_fkey"};
    // Carries the same constraint name but is an I/O error, not one from a statement, so a
    // matching name alone must not count.
    const pg::Error lost{.kind = pg::ErrorKind::Io, .constraint = "host_keys_device_id_fkey"};
    EXPECT_TRUE(is_violation_of(named, "host_keys_device_id_fkey"));
    // A mere prefix of the real name must not match; the comparison is exact.
    EXPECT_FALSE(is_violation_of(named, "host_keys_device_id"));
    EXPECT_FALSE(is_violation_of(named, "server_certificates_device_id_fkey"));
    EXPECT_FALSE(is_violation_of(lost, "host_keys_device_id_fkey"));
}

}  // namespace
}  // namespace hub::fleet::trust
