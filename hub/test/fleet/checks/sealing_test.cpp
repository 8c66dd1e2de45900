/*
 * Tests how a check's secrets are sealed for storage and opened again when the check is changed.
 * rules::prepare turns an input into a config and its secrets, sealed turns the secrets into
 * bytes, and prepare_change gets both back as a Current together with the new input. Most tests
 * build that Current by hand; the last one reads it from the database. Opening depends on the
 * vault key, the check id and, for SNMP, the host, and the tests vary these one at a time.
 */
#include "fleet/checks/sealing.hpp"

#include <gtest/gtest.h>

#include "fleet/checks/store/rows.hpp"
#include "fleet/checks/store/writes.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::checks::sealing {
namespace {

using config::secrets::HttpInput;
using config::snmp::SnmpInput;
using config::snmp::SnmpVersion;
using credentials::secret::Secret;
using credentials::vault::Vault;
namespace kinds = config::secrets::credentials_kind;

// Equal fills give equal 32-byte keys, so vault(1) and vault(2) hold different ones. Tests keep
// the returned pointer in a local for as long as they use an Access made from it.
std::shared_ptr<const Vault> vault(std::uint8_t fill) {
    std::array<std::uint8_t, 32> key{};
    key.fill(fill);
    return Vault::from_key(key);
}

// Every byte of the id is n, so two calls with the same number name the same check.
CheckId check_id(std::uint8_t n) {
    CheckId id;
    id.bytes.fill(n);
    return id;
}

// An empty string is a secret left blank: http_input("", "") relies on the stored cookie and
// token, http_input("", "tok") only on the stored cookie.
HttpInput http_input(std::string_view cookie, std::string_view token) {
    HttpInput in;
    in.settings.url = "https://status.example/health";
    in.headers.push_back({"Cookie", Secret(cookie)});
    in.credentials = kinds::Bearer{Secret(token)};
    return in;
}

// A stored HTTP check as the API writes it: the prepared document without
// its type, and the sealed secrets.
Current stored_http(const Access& access, CheckId id) {
    auto prepared = rules::prepare(http_input("c=1", "tok"), rules::StoredNothing{});
    // A gtest ASSERT_ needs a function that returns void, and this one returns a value, hence
    // EXPECT_.
    EXPECT_TRUE(prepared);
    // The result has two layers: the outer one reports whether sealing worked, the inner one is
    // empty for a check without secrets.
    auto bytes = sealed(access, id, *prepared);
    EXPECT_TRUE(bytes && *bytes);
    return Current{"http", std::move(**bytes), store::rows::stored_config(prepared->config), {}};
}

// Both secrets are blank in the new input, so "c=1" and "tok" can only come from the sealed bytes.
TEST(SealingTest, AnEmptySecretTakesTheSealedOneOfTheSameCheck) {
    auto v = vault(1);
    const Access access{*v, "host.example"};
    const Current current = stored_http(access, check_id(1));
    auto kept = prepare_change(access, check_id(1), current, http_input("", ""));
    ASSERT_TRUE(kept) << kept.error().message;
    const auto& secrets = std::get<rules::HttpSecrets>(*kept->secrets);
    EXPECT_EQ(secrets.headers.at(0).text(), "c=1");
    EXPECT_EQ(secrets.bearer_token->text(), "tok");
}

// The bytes were sealed with key 1 for check 1, and are tried with key 2 and then for check 2. The
// token is given and only the cookie is blank, so a single blank secret is enough to need the
// stored value. The error then falls on the whole config, not on one field.
TEST(SealingTest, StoredSecretsThatDoNotOpenAskForEverySecret) {
    auto v = vault(1);
    auto other = vault(2);
    const Access access{*v, "host.example"};
    const Current current = stored_http(access, check_id(1));
    const struct {
        std::string_view what;
        const Vault& vault;
        CheckId id;
    } cases[] = {{"another vault key", *other, check_id(1)}, {"another check", *v, check_id(2)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r =
            prepare_change(Access{c.vault, "host.example"}, c.id, current, http_input("", "tok"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().field, "config");
        EXPECT_EQ(r.error().message,
                  "The stored secrets cannot be opened. Enter every secret again.");
    }
    // Giving every secret never opens the stored value.
    EXPECT_TRUE(prepare_change(Access{*other, "host.example"}, check_id(1), current,
                               http_input("c=2", "t2")));
}

// Key and check id match here, so the refusal comes from the change of type from HTTP to ICMP
// alone.
TEST(SealingTest, AChangeKeepsTheType) {
    auto v = vault(1);
    const Access access{*v, "host.example"};
    const Current current = stored_http(access, check_id(1));
    auto r = prepare_change(access, check_id(1), current, config::CheckConfig{config::Icmp{}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().field, "config");
    EXPECT_EQ(r.error().message, "A check keeps its type. Delete it and add a new check instead.");
}

// The host is compared without regard to letter case: "Switch.example" and "switch.EXAMPLE" are
// one host, "switch2.example" is another. On the new host a blank community is refused with an
// error on its own field.
TEST(SealingTest, SnmpSecretsEnteredForAnotherHostAreAskedForAgain) {
    auto v = vault(1);
    // nullopt leaves the community out of the input, which relies on the stored one.
    const auto input = [](std::optional<std::string_view> community) {
        SnmpInput in;
        in.config.oid = "1.3.6.1.2.1.1.3.0";
        in.config.version = SnmpVersion::V2C;
        if (community) {
            in.community = Secret(*community);
        }
        return in;
    };
    const Access before{*v, "Switch.example"};
    auto prepared = rules::prepare(input("public"), rules::StoredNothing{});
    ASSERT_TRUE(prepared);
    auto bytes = sealed(before, check_id(3), *prepared);
    ASSERT_TRUE(bytes && *bytes);
    // The host a change is judged by comes from the Access given to prepare_change, so this one
    // Current serves every call below.
    const Current current{"snmp", **bytes, store::rows::stored_config(prepared->config), {}};

    auto same =
        prepare_change(Access{*v, "switch.EXAMPLE"}, check_id(3), current, input(std::nullopt));
    ASSERT_TRUE(same) << same.error().message;
    EXPECT_EQ(std::get<rules::SnmpSecrets>(*same->secrets).community->text(), "public");

    const Access moved{*v, "switch2.example"};
    auto asked = prepare_change(moved, check_id(3), current, input(std::nullopt));
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().field, "community");
    // A newly entered community needs nothing from the stored value, so the change of host does
    // not stop it.
    EXPECT_TRUE(prepare_change(moved, check_id(3), current, input("private")));
}

// A TCP check has nothing to seal. That is a success with an empty inner value, not an error.
TEST(SealingTest, ACheckWithoutSecretsStoresNoSealedBytes) {
    auto v = vault(1);
    auto prepared =
        rules::prepare(config::CheckConfig{config::Tcp{22, 5000}}, rules::StoredNothing{});
    ASSERT_TRUE(prepared);
    auto bytes = sealed(Access{*v, "h"}, check_id(4), *prepared);
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(*bytes);
}


namespace on_the_store {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using pelko::testing::run_async;

// A check written and read back through the store, as the checks API does.
TEST(SealingOnTheStore, StoredSecretsOpenOnlyWithTheirKeyAndTheCheckKeepsItsType) {
    test_support::MigratedDatabase migrated;
    const auto site = inv::add_site(migrated.database(), "lab", "10.1.0.0/16");
    const DeviceId device = inv::add_device(migrated.database(), site, "web");
    auto v = vault(1);
    auto other = vault(2);
    const Access access{*v, "10.0.0.1"};
    const CheckId id = CheckId::make();
    // The coroutine captures the locals by reference, so run_async has to finish it before they go
    // out of scope.
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, migrated.runtime_url());
        // A plain ASSERT_ contains a return statement, which a coroutine does not allow.
        PELKO_CO_ASSERT(pool.has_value());
        auto prepared = rules::prepare(http_input("c=1", "tok"), rules::StoredNothing{});
        PELKO_CO_ASSERT(prepared.has_value());
        auto bytes = sealed(access, id, *prepared);
        PELKO_CO_ASSERT(bytes.has_value() && bytes->has_value());
        store::writes::NewCheck check;
        check.id = id;
        check.device = device;
        check.name = "health";
        check.config = prepared->config;
        check.secrets_sealed = **bytes;
        {
            // The inner scope ends the use of conn before the transaction begins, so the row is
            // inserted outside tx.
            auto conn = co_await pool->acquire();
            PELKO_CO_ASSERT(conn.has_value());
            auto added = co_await store::writes::insert(*conn, std::move(check));
            PELKO_CO_ASSERT(added.has_value());
        }
        auto tx = co_await pool->begin();
        PELKO_CO_ASSERT(tx.has_value());
        auto current = co_await store::writes::current_for_update(*tx, id);
        PELKO_CO_ASSERT(current.has_value());

        auto kept = prepare_change(access, id, *current, http_input("", ""));
        PELKO_CO_ASSERT(kept.has_value());
        EXPECT_EQ(std::get<rules::HttpSecrets>(*kept->secrets).bearer_token->text(), "tok");

        auto locked_out =
            prepare_change(Access{*other, "10.0.0.1"}, id, *current, http_input("", ""));
        PELKO_CO_ASSERT(!locked_out.has_value());
        EXPECT_EQ(locked_out.error().field, "config");
        EXPECT_EQ(locked_out.error().message,
                  "The stored secrets cannot be opened. Enter every secret again.");

        auto retyped =
            prepare_change(access, id, *current, config::CheckConfig{config::Tcp{443, 5000}});
        PELKO_CO_ASSERT(!retyped.has_value());
        EXPECT_EQ(retyped.error().field, "config");
        EXPECT_EQ(retyped.error().message,
                  "A check keeps its type. Delete it and add a new check instead.");
        // A new id has no row, and the read reports that as NotFound rather than as an empty
        // Current.
        auto gone = co_await store::writes::current_for_update(*tx, CheckId::make());
        EXPECT_TRUE(!gone.has_value() && gone.error().kind == Error::Kind::NotFound);
        pool->close();
    });
    // The 'escape' encoding leaves printable ASCII as it is, so a token stored in the open would
    // be found as 'tok'. position gives 0 when the text does not occur.
    EXPECT_EQ(migrated.query_text(pelko::testing::Login::Owner,
                                  "select position('tok' in encode(secrets_sealed, 'escape')) "
                                  "from checks.checks"),
              "0");
}

}  // namespace on_the_store
}  // namespace
}  // namespace hub::fleet::checks::sealing
