/*
 * Checks how sealed credentials are bound to their owner, without a database: rows are assembled
 * by hand from sealed values. The device and kind are part of the context a secret is sealed
 * under, so a wrong one fails to decrypt. The host is compared after decryption and gives an error
 * of its own. Other tests pin the plaintext layout, the forms an SSH credential may take, the
 * binding of source secrets to their account, and stored values that must stay readable.
 */
#include "fleet/credentials/host.hpp"

#include <gtest/gtest.h>

#include "fleet/credentials/ssh.hpp"
#include "support/golden_vault.hpp"

namespace hub::fleet::credentials {
namespace {

// The key is fixed, so vaults from separate calls are interchangeable.
std::shared_ptr<const vault::Vault> test_vault() {
    std::array<std::uint8_t, 32> key{};
    key[5] = 9;
    return vault::Vault::from_key(key);
}

// Builds the row a store read would give. The kind is passed separately from the sealed value,
// which lets a test put a wrong label on it. A legacy host, when given, makes host::open use the
// legacy context.
store::StoredSecret row_of(const vault::Sealed& s, std::string kind,
                           std::optional<std::string> legacy = std::nullopt) {
    return {std::move(kind), std::vector<std::uint8_t>(s.nonce().begin(), s.nonce().end()),
            s.ciphertext(), s.key_id(), std::move(legacy)};
}

// Hosts match without regard to ASCII case and are otherwise compared exactly: a trailing dot or
// space makes a different host, and an empty host matches only itself.
TEST(HostBound, OpensOnlyForTheHostItWasEnteredFor) {
    auto v = test_vault();
    auto device = ids::DeviceId::make();
    auto sealed = host::seal(*v, {device, "Server.LAN"}, "ssh_password", secret::Secret("pw"));
    ASSERT_TRUE(sealed);
    auto row = row_of(*sealed, "ssh_password");
    struct Case {
        std::string host;
        bool opens;
    } cases[] = {
        {"server.lan", true},   {"SERVER.LAN", true}, {"server.lan.", false},
        {"server.lan ", false}, {"server", false},    {"", false},
    };
    for (const auto& c : cases) {
        // The row has no legacy host, so the last argument plays no part. If it were used as the
        // context, the matching cases would fail to decrypt.
        auto r = host::open(*v, row, {device, c.host}, "unused");
        ASSERT_EQ(r.has_value(), c.opens) << c.host;
        if (c.opens) {
            EXPECT_EQ(r->text(), "pw");
        } else {
            EXPECT_EQ(r.error().kind, Error::Kind::EnteredForOtherHost) << c.host;
        }
    }
    // Non-ASCII letters are not folded.
    auto accented =
        host::seal(*v, {device, "\xC3\x89t\xC3\xA9"}, "ssh_password", secret::Secret("x"));
    // The two hosts differ only in their second byte, 0x89 against 0xA9, which is the capital and
    // the small form of one letter in UTF-8.
    auto upper =
        host::open(*v, row_of(*accented, "ssh_password"), {device, "\xC3\xA9t\xC3\xA9"}, "unused");
    EXPECT_EQ(upper.error().kind, Error::Kind::EnteredForOtherHost);
}

TEST(HostBound, HostLengthLimitAndEmptyHost) {
    auto v = test_vault();
    auto device = ids::DeviceId::make();
    // The host's length is stored in two bytes ahead of it, so 65535 is the longest that fits. One
    // more is refused when sealing; cut to two bytes, 65536 would become 0.
    std::string longest(65535, 'h');
    auto sealed = host::seal(*v, {device, longest}, "vnc_password", secret::Secret("v"));
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(host::open(*v, row_of(*sealed, "vnc_password"), {device, longest}, ""));
    auto too_long = host::seal(*v, {device, longest + "h"}, "vnc_password", secret::Secret("v"));
    EXPECT_EQ(too_long.error().kind, Error::Kind::Malformed);

    auto empty = host::seal(*v, {device, ""}, "rdp_password", secret::Secret("r"));
    EXPECT_TRUE(host::open(*v, row_of(*empty, "rdp_password"), {device, ""}, ""));
    // An empty host is a value like any other and not a wildcard.
    EXPECT_EQ(host::open(*v, row_of(*empty, "rdp_password"), {device, "a"}, "").error().kind,
              Error::Kind::EnteredForOtherHost);
}

// A row moved within the table must be useless: the context differs from the one it was sealed
// under, so opening fails in decryption before any host is compared.
TEST(HostBound, RowCopiedToAnotherDeviceOrKindDoesNotOpen) {
    auto v = test_vault();
    auto device = ids::DeviceId::make();
    auto sealed = host::seal(*v, {device, "h"}, "ssh_password", secret::Secret("pw"));
    auto other_device =
        host::open(*v, row_of(*sealed, "ssh_password"), {ids::DeviceId::make(), "h"}, "");
    EXPECT_EQ(other_device.error().kind, Error::Kind::Decrypt);
    auto other_kind = host::open(*v, row_of(*sealed, "ssh_passphrase"), {device, "h"}, "");
    EXPECT_EQ(other_kind.error().kind, Error::Kind::Decrypt);
    // A legacy host set on a host-bound row changes nothing: the legacy
    // context is tried and fails.
    auto relabelled = host::open(*v, row_of(*sealed, "ssh_password", "h"), {device, "h"},
                                 host::legacy_context(device, "ssh_password"));
    EXPECT_EQ(relabelled.error().kind, Error::Kind::Decrypt);
}

// In a legacy row the sealed bytes are the bare secret and the host stands beside them in the row.
// It is still compared, again without regard to case: "Old.Host" opens for "old.host". For
// "new.host" the secret is refused although its context is right.
TEST(HostBound, LegacyRowsOpenUnderTheirLegacyContext) {
    auto v = test_vault();
    auto device = ids::DeviceId::make();
    auto legacy = password::context(device, password::Protocol::Rdp);
    auto sealed = v->seal(secret::Secret("old").bytes(), legacy);
    auto row = row_of(*sealed, "rdp_password", "Old.Host");
    auto ok = host::open(*v, row, {device, "old.host"}, legacy);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->text(), "old");
    EXPECT_EQ(host::open(*v, row, {device, "new.host"}, legacy).error().kind,
              Error::Kind::EnteredForOtherHost);
}

// The other tests seal and open with the same code, so a change to the context or layout made on
// both sides would go unnoticed there. These fixed ciphertexts fail on such a change, which would
// also make rows already stored unreadable.
TEST(HostBound, OpensRowsSealedUnderAFixedKey) {
    auto v = vault::Vault::from_key(test::golden::vault_key());
    // The device id is part of the context, so these ciphertexts open only for this exact id.
    auto device = ids::DeviceId::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b").value();
    struct Case {
        const char* kind;
        const char* ciphertext;
        std::optional<std::string> legacy_host;
        const char* plain;
    } cases[] = {
        {"ssh_password", "d4326bce4bc3355ba846cdc3c09e7a620ae4281bb8e560aa67549160e0644c4672a9ab",
         std::nullopt, "pw-2026"},
        {"rdp_password", "a66b9e0e64fd630d0d8ccb8173a9d86f24dc7d9c3f1e34b4", "server.lan",
         "rdp-2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        store::StoredSecret row{c.kind, test::golden::bytes(test::golden::kNonce),
                                test::golden::bytes(c.ciphertext),
                                std::string(test::golden::kKeyId), c.legacy_host};
        // The legacy context is passed for both cases, but only the second row has a legacy host
        // and uses it. The first carries its host inside the ciphertext.
        auto opened =
            host::open(*v, row, {device, "Server.LAN"}, host::legacy_context(device, c.kind));
        ASSERT_TRUE(opened) << display(opened.error());
        EXPECT_EQ(opened->text(), c.plain);
    }
}

// The plaintexts are sealed under the correct context, so decryption succeeds and the refusal
// comes from parsing. In the second case the length bytes 00 05 announce five host bytes, but only
// two follow.
TEST(HostBound, MalformedPlaintextIsRefused) {
    auto v = test_vault();
    auto device = ids::DeviceId::make();
    auto ctx = host::context(device, "ssh_password");
    std::vector<std::vector<std::uint8_t>> plains = {
        {0x41},                   // one byte
        {0x00, 0x05, 'a', 'b'},   // host length past the end
        {0x00, 0x01, 0xFF, 'p'},  // host not UTF-8
    };
    for (const auto& p : plains) {
        auto sealed = v->seal(p, ctx);
        auto r = host::open(*v, row_of(*sealed, "ssh_password"), {device, "a"}, "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::Malformed);
    }
}

// Valid sets are a password alone, or a private key with or without a passphrase. An empty set, a
// lone passphrase, a password mixed with key parts and a repeated kind are malformed.
TEST(SshSecret, AssemblesOnlyTheTwoForms) {
    using ssh::SshKind;
    struct Case {
        std::vector<SshKind> kinds;
        int form;  // 0 malformed, 1 password, 2 key, 3 key with passphrase
    } cases[] = {
        {{SshKind::Password}, 1},
        {{SshKind::PrivateKey}, 2},
        {{SshKind::Passphrase, SshKind::PrivateKey}, 3},
        {{SshKind::Passphrase}, 0},
        {{SshKind::Password, SshKind::PrivateKey}, 0},
        {{SshKind::Password, SshKind::Passphrase}, 0},
        {{}, 0},
        {{SshKind::Password, SshKind::Password}, 0},
    };
    for (const auto& c : cases) {
        ssh::SshParts parts;
        for (auto k : c.kinds) {
            // Each part's secret is the text of its own kind, so the comparison at the end can
            // tell whether a part was swapped with another.
            parts.emplace_back(k, secret::Secret(ssh::kind_text(k)));
        }
        auto r = ssh::SshSecret::from_parts(std::move(parts));
        ASSERT_EQ(r.has_value(), c.form != 0) << c.form;
        if (!r) {
            EXPECT_EQ(r.error().kind, Error::Kind::Malformed);
            continue;
        }
        auto back = ssh::SshSecret::into_parts(std::move(*r));
        std::size_t want = c.form == 3 ? 2 : 1;
        ASSERT_EQ(back.size(), want);
        // Parts come back with the private key first, although the three-form case supplies the
        // passphrase first.
        EXPECT_EQ(back[0].first, c.form == 1 ? SshKind::Password : SshKind::PrivateKey);
        EXPECT_EQ(back[0].second.text(), ssh::kind_text(back[0].first));
    }
}

// A source secret has no host to compare, so a wrong account appears as a decryption failure.
TEST(SourceSecret, OpensOnlyForItsAccount) {
    auto v = test_vault();
    auto account = ids::SourceAccountId::make();
    auto sealed = source::seal(*v, account, secret::Secret("-----BEGIN KEY-----"));
    store::StoredSourceSecret row{
        std::vector<std::uint8_t>(sealed->nonce().begin(), sealed->nonce().end()),
        sealed->ciphertext(), sealed->key_id()};
    EXPECT_EQ(source::open(*v, row, account)->text(), "-----BEGIN KEY-----");
    EXPECT_EQ(source::open(*v, row, ids::SourceAccountId::make()).error().kind,
              Error::Kind::Decrypt);
    // With the nonce one byte short the row is reported as malformed, which keeps a damaged row
    // distinct from a wrong key or account.
    row.nonce.pop_back();
    EXPECT_EQ(source::open(*v, row, account).error().kind, Error::Kind::Malformed);
}

// Pins the stored format of source secrets as the fixed rows above do for device credentials; the
// account id is part of the context and has to stay as it is.
TEST(SourceSecret, OpensARowSealedUnderAFixedKey) {
    auto v = vault::Vault::from_key(test::golden::vault_key());
    auto account = ids::SourceAccountId::parse("0190a1b2-c3d4-7e5f-8a9b-5c6d7e8f9a0b").value();
    store::StoredSourceSecret row{
        test::golden::bytes(test::golden::kNonce),
        test::golden::bytes(
            "f914285dfda23c51c6baa7f5eac548bfbf9780f1ee84fdcd7d7c87069b9f6b0b0347ed"),
        std::string(test::golden::kKeyId)};
    auto opened = source::open(*v, row, account);
    ASSERT_TRUE(opened) << display(opened.error());
    EXPECT_EQ(opened->text(), "-----BEGIN KEY-----");
}

}  // namespace
}  // namespace hub::fleet::credentials
