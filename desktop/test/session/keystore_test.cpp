// The key store against a real gnome-keyring on a session bus of its own:
// what the commands store, secret-tool reads back byte for byte.

#include "keystore.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../support/printing.hpp"
#include "runners.hpp"

namespace {

using pelko_desktop::test_printing::failure_of;

using namespace pelko_desktop;
using keystore::Error;
using keystore::Kind;

// Reads through a separate program, so a fault shared by write_token and read_token cannot hide.
// The output is handed back untrimmed, which the byte-for-byte comparison needs.
std::string secret_tool_lookup(const std::string& service, const std::string& account) {
    os_program::Run r{"/usr/bin/secret-tool",
                      {"lookup", "service", service, "account", account},
                      std::chrono::seconds(10),
                      os_program::AtLimit::Kill,
                      true,
                      65536};
    auto out = os_program::run(r);
    return out ? *out : std::string("<none>");
}

// Splits the suite over two runs: with the variable set only NoBusIsUnavailable does its work,
// without it only the others do. The value is not looked at, so an empty one counts as set.
bool no_bus() {
    return std::getenv("PELKO_KEYSTORE_NO_BUS") != nullptr;
}

TEST(Keystore, StoresTokensByteForByteUnderServiceAndAccount) {
    if (no_bus()) {
        GTEST_SKIP();
    }
    const std::string origin = "https://hub.example.lan:8443";
    // An inner blank, a bare LF, a CR LF and a tab at the very end: trimming or converting line
    // ends anywhere on the way would change this token.
    const std::string token = "tok en\nwith\r\nbreaks \t";
    ASSERT_TRUE(keystore::write_token(Kind::Access, origin, token).has_value());
    EXPECT_EQ(secret_tool_lookup("app.pelko.desktop", origin), token);
    // Two layers: the outer result says whether the store could be asked, the inner optional
    // whether there was an entry.
    auto read = keystore::read_token(Kind::Access, origin);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->value_or("<none>"), token);

    // Writing again replaces the secret rather than adding a second item.
    ASSERT_TRUE(keystore::write_token(Kind::Access, origin, "second").has_value());
    EXPECT_EQ(keystore::read_token(Kind::Access, origin)->value_or(""), "second");

    // The same hub with its default port written out is another entry.
    EXPECT_EQ(keystore::read_token(Kind::Access, "https://hub.example.lan:443").value(),
              std::nullopt);
}

TEST(Keystore, AccessBuilderAndMarkEntriesAreIndependent) {
    if (no_bus()) {
        GTEST_SKIP();
    }
    // One origin serves as the account for all three kinds, so only the service name keeps the
    // entries apart.
    const std::string origin = "http://127.0.0.1:8443";
    ASSERT_TRUE(keystore::write_token(Kind::Access, origin, "access").has_value());
    ASSERT_TRUE(keystore::write_token(Kind::Builder, origin, "builder").has_value());
    ASSERT_TRUE(keystore::write_token(Kind::Mark, origin, "mark").has_value());
    EXPECT_EQ(secret_tool_lookup("app.pelko.desktop.builder", origin), "builder");
    EXPECT_EQ(secret_tool_lookup("app.pelko.desktop.mark", origin), "mark");
    // A sign-out clears the token and leaves the device mark.
    ASSERT_TRUE(keystore::clear_token(Kind::Access, origin).has_value());
    // Reading a cleared entry succeeds with an empty optional; it is not an error.
    EXPECT_EQ(keystore::read_token(Kind::Access, origin).value(), std::nullopt);
    EXPECT_EQ(keystore::read_token(Kind::Builder, origin)->value_or(""), "builder");
    EXPECT_EQ(keystore::read_token(Kind::Mark, origin)->value_or(""), "mark");
    // Clearing what is not there succeeds.
    EXPECT_TRUE(keystore::clear_token(Kind::Access, origin).has_value());
    ASSERT_TRUE(keystore::clear_token(Kind::Mark, origin).has_value());
    EXPECT_EQ(keystore::read_token(Kind::Mark, origin).value(), std::nullopt);
    EXPECT_EQ(keystore::read_token(Kind::Builder, origin)->value_or(""), "builder");
}

TEST(Keystore, RefusesInOrderOriginThenEmpty) {
    if (no_bus()) {
        GTEST_SKIP();
    }
    // This call breaks both rules, an upper-case host and an empty token, and the origin is what
    // gets reported. The next one breaks the second rule alone.
    EXPECT_EQ(failure_of(keystore::write_token(Kind::Access, "https://Hub", "")), Error::Origin);
    EXPECT_EQ(failure_of(keystore::write_token(Kind::Access, "https://hub", "")), Error::Empty);
    EXPECT_EQ(failure_of(keystore::read_token(Kind::Access, "http://localhost:8443")),
              Error::Origin);
}

TEST(Keystore, RetiredEntriesGoAndTheirAbsenceIsNoError) {
    if (no_bus()) {
        GTEST_SKIP();
    }
    EXPECT_TRUE(keystore::forget_updater_key().has_value());
    // The entry is made from outside the key store, under the service of the access tokens but
    // with the account updater-key in place of an origin. printf adds no newline to the secret.
    os_program::Run store{"/bin/sh",
                          {"-c",
                           "printf old | secret-tool store --label=old service app.pelko.desktop "
                           "account updater-key"},
                          std::chrono::seconds(10)};
    ASSERT_TRUE(os_program::run(store).has_value());
    EXPECT_TRUE(keystore::forget_updater_key().has_value());
    EXPECT_EQ(secret_tool_lookup("app.pelko.desktop", "updater-key"), "<none>");
}

TEST(Keystore, LockedKeyringIsDenied) {
    if (no_bus()) {
        GTEST_SKIP();
    }
    // The entry is written while the keyring is still open, so the read below is denied for the
    // lock and not answered as missing.
    auto written = keystore::write_token(Kind::Access, "https://locked.example", "t");
    ASSERT_TRUE(written.has_value()) << keystore::code(written.error());
    // busctl takes the signature and then the values: "ao" is an array of object paths, 1 its
    // length, followed by the one path. Nothing here unlocks the collection again, so a test added
    // after this one would find it locked.
    os_program::Run lock{"/usr/bin/busctl",
                         {"--user", "call", "org.freedesktop.secrets", "/org/freedesktop/secrets",
                          "org.freedesktop.Secret.Service", "Lock", "ao", "1",
                          "/org/freedesktop/secrets/collection/login"},
                         std::chrono::seconds(10)};
    ASSERT_TRUE(os_program::run(lock).has_value());
    // No prompter runs here, so unlocking cannot be asked of the operator.
    EXPECT_EQ(failure_of(keystore::write_token(Kind::Access, "https://locked.example", "u")),
              Error::Denied);
    auto read = keystore::read_token(Kind::Access, "https://locked.example");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(failure_of(read), Error::Denied);
    auto cleared = keystore::clear_token(Kind::Access, "https://locked.example");
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(failure_of(cleared), Error::Denied);
}

TEST(Keystore, NoBusIsUnavailable) {
    if (!no_bus()) {
        GTEST_SKIP();
    }
    // Origin and token are well formed in these calls, so neither Origin nor Empty can get in
    // ahead of Unavailable.
    EXPECT_EQ(failure_of(keystore::read_token(Kind::Access, "https://hub")), Error::Unavailable);
    EXPECT_EQ(failure_of(keystore::write_token(Kind::Access, "https://hub", "t")),
              Error::Unavailable);
    EXPECT_EQ(failure_of(keystore::clear_token(Kind::Access, "https://hub")), Error::Unavailable);
}

}  // namespace
