#include "fleet/checks/sealing.hpp"

#include <gtest/gtest.h>

namespace hub::fleet::checks::sealing {
namespace {

using config::secrets::HttpInput;
using config::snmp::SnmpInput;
using config::snmp::SnmpVersion;
using credentials::secret::Secret;
using credentials::vault::Vault;
namespace kinds = config::secrets::credentials_kind;

std::shared_ptr<const Vault> vault(std::uint8_t fill) {
    std::array<std::uint8_t, 32> key{};
    key.fill(fill);
    return Vault::from_key(key);
}

CheckId check_id(std::uint8_t n) {
    CheckId id;
    id.bytes.fill(n);
    return id;
}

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
    EXPECT_TRUE(prepared);
    auto bytes = sealed(access, id, *prepared);
    EXPECT_TRUE(bytes && *bytes);
    json::Value document = prepared->config.serialize();
    return Current{"http", std::move(**bytes), std::move(document)};
}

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

TEST(SealingTest, AChangeKeepsTheType) {
    auto v = vault(1);
    const Access access{*v, "host.example"};
    const Current current = stored_http(access, check_id(1));
    auto r = prepare_change(access, check_id(1), current, config::CheckConfig{config::Icmp{}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().field, "config");
    EXPECT_EQ(r.error().message, "A check keeps its type. Delete it and add a new check instead.");
}

TEST(SealingTest, SnmpSecretsEnteredForAnotherHostAreAskedForAgain) {
    auto v = vault(1);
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
    const Current current{"snmp", **bytes, prepared->config.serialize()};

    auto same =
        prepare_change(Access{*v, "switch.EXAMPLE"}, check_id(3), current, input(std::nullopt));
    ASSERT_TRUE(same) << same.error().message;
    EXPECT_EQ(std::get<rules::SnmpSecrets>(*same->secrets).community->text(), "public");

    const Access moved{*v, "switch2.example"};
    auto asked = prepare_change(moved, check_id(3), current, input(std::nullopt));
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().field, "community");
    EXPECT_TRUE(prepare_change(moved, check_id(3), current, input("private")));
}

TEST(SealingTest, ACheckWithoutSecretsStoresNoSealedBytes) {
    auto v = vault(1);
    auto prepared =
        rules::prepare(config::CheckConfig{config::Tcp{22, 5000}}, rules::StoredNothing{});
    ASSERT_TRUE(prepared);
    auto bytes = sealed(Access{*v, "h"}, check_id(4), *prepared);
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(*bytes);
}

}  // namespace
}  // namespace hub::fleet::checks::sealing
