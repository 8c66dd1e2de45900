/*
 * Pins down how a dotted object identifier becomes a list of numeric arcs and how an SNMP input is
 * split into settings and secrets. Both tests on splitting fill an input, move it into split and
 * look either at the one problem returned or at the credentials that come out. Settings are judged
 * before secrets, and a secret that belongs to another protocol version is reported before the
 * length of one that fits.
 */
#include "fleet/checks/config/snmp.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hub::fleet::checks::config::snmp {
namespace {

using rules::Problem;
using rules::Reason;
using Arcs = std::vector<std::uint32_t>;

// Writes an identifier of n arcs by adding ".3" to "1" n - 1 times, so 3 gives "1.3.3". Under a
// first arc of 1 the second must stay below 40, which 3 does.
std::string arcs_text(std::size_t n) {
    std::string s = "1";
    for (std::size_t i = 1; i < n; ++i) {
        s += ".3";
    }
    return s;
}

TEST(OidArcsTest, ReadsDottedIdentifiers) {
    // At least two arcs are needed. Below first arcs 0 and 1 the second ends at 39, while below 2
    // it may reach 4294967295, the largest 32-bit value; one more is refused, not wrapped. A
    // leading zero is read as decimal, so "06" is 6, but signs, blanks and empty parts are
    // refused.
    const struct {
        std::string text;
        std::optional<Arcs> arcs;
    } cases[] = {
        {"1.3.6.1.2.1.1.3.0", Arcs{1, 3, 6, 1, 2, 1, 1, 3, 0}},
        {"1.3.06.1", Arcs{1, 3, 6, 1}},
        {"1.39", Arcs{1, 39}},
        {"2.40", Arcs{2, 40}},
        {"2.999", Arcs{2, 999}},
        {"2.4294967295", Arcs{2, 4294967295u}},
        {"2.4294967296", std::nullopt},
        {"1.99999999999999999999999", std::nullopt},
        {"1", std::nullopt},
        {"3.1", std::nullopt},
        {"1.40", std::nullopt},
        {"0.40", std::nullopt},
        {".1.3", std::nullopt},
        {"1.3.", std::nullopt},
        {"1..3", std::nullopt},
        {"1.+3", std::nullopt},
        {"1.-3", std::nullopt},
        {"1. 3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oid_arcs(c.text), c.arcs) << c.text;
    }
    // The number of arcs has its own limit: 128 are read and 129 are refused, although the text is
    // well formed in both.
    EXPECT_EQ(oid_arcs(arcs_text(128))->size(), 128u);
    EXPECT_EQ(oid_arcs(arcs_text(129)), std::nullopt);
}

std::optional<Secret> secret(std::string_view text) {
    return Secret(text);
}

// A row of the split table. An absent secret and an empty one are different inputs here, which is
// why the texts are optional; an absent problem means that the split must succeed.
struct SplitCase {
    std::string_view what;
    SnmpVersion version;
    std::optional<std::string> community, auth, privacy;
    std::optional<Problem> problem;
};

TEST(SnmpSplitTest, ChecksTheSecretsAgainstTheVersion) {
    const std::optional<Problem> ok;
    const std::optional<std::string> none;
    // The minimum of 8 counts characters, so seven two-byte letters are too short in spite of
    // their 14 bytes. A password must be UTF-8, yet a v2c community of other bytes passes. In the
    // row with both a 257-byte community and an auth password, the password of the wrong version
    // is the problem reported.
    const SplitCase cases[] = {
        {"v3 with an empty community", SnmpVersion::V3, "", "12345678", none, ok},
        {"v3 with a community", SnmpVersion::V3, "p", none, none,
         Problem{Reason::OtherVersion, "community"}},
        {"v3 auth of 7", SnmpVersion::V3, none, "1234567", none,
         Problem{Reason::too_short(8), "authPassword"}},
        {"v3 auth of 8", SnmpVersion::V3, none, "12345678", none, ok},
        {"v3 auth of 7 characters in 14 bytes", SnmpVersion::V3, none, "ééééééé", none,
         Problem{Reason::too_short(8), "authPassword"}},
        {"v3 auth of 257 bytes", SnmpVersion::V3, none, std::string(257, 'a'), none,
         Problem{Reason::too_long(256), "authPassword"}},
        {"v3 auth not UTF-8", SnmpVersion::V3, none, "12345678\xff", none,
         Problem{Reason::Invalid, "authPassword"}},
        {"v3 privacy only", SnmpVersion::V3, none, none, "abcdefgh", ok},
        {"v3 privacy of 7", SnmpVersion::V3, none, "12345678", "abcdefg",
         Problem{Reason::too_short(8), "privacyPassword"}},
        {"v2c with an auth password, before the community", SnmpVersion::V2C, std::string(257, 'c'),
         "x", none, Problem{Reason::OtherVersion, "authPassword"}},
        {"v2c with a privacy password", SnmpVersion::V2C, none, none, "x",
         Problem{Reason::OtherVersion, "privacyPassword"}},
        {"v2c with an empty auth password", SnmpVersion::V2C, "public", "", none, ok},
        {"v2c community of 257 bytes", SnmpVersion::V2C, std::string(257, 'c'), none, none,
         Problem{Reason::too_long(256), "community"}},
        {"v2c community not UTF-8", SnmpVersion::V2C, "\xff\xfe", none, none, ok},
        {"v2c without a community", SnmpVersion::V2C, none, none, none, ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SnmpInput input;
        input.config.oid = "1.3.6.1.2.1.1.3.0";
        input.config.version = c.version;
        // A username outside version 3 is a problem of its own and would hide the one that the row
        // is about.
        if (c.version == SnmpVersion::V3) {
            input.config.username = "ops";
        }
        if (c.community) {
            input.community = secret(*c.community);
        }
        if (c.auth) {
            input.authPassword = secret(*c.auth);
        }
        if (c.privacy) {
            input.privacyPassword = secret(*c.privacy);
        }
        // The input is moved away here, so the checks below compare with the row and not with the
        // input.
        auto split = SnmpInput::split(std::move(input));
        if (c.problem) {
            ASSERT_FALSE(split);
            EXPECT_EQ(split.error(), *c.problem);
            continue;
        }
        ASSERT_TRUE(split) << split.error().field;
        // An empty secret is no secret; a given one arrives unchanged.
        const auto kept = [](const std::optional<std::string>& given) {
            return given && !given->empty() ? given : std::nullopt;
        };
        const auto text = [](const std::optional<Secret>& s) {
            return s ? std::optional<std::string>(std::string(s->text())) : std::nullopt;
        };
        EXPECT_EQ(text(split->credentials.community), kept(c.community));
        EXPECT_EQ(text(split->credentials.authPassword), kept(c.auth));
        EXPECT_EQ(text(split->credentials.privacyPassword), kept(c.privacy));
    }
}

// The version is left at its default and the input has two faults, a username and a one-character
// password. The username is what comes back, so the settings are judged first.
TEST(SnmpSplitTest, ValidatesTheSettingsFirst) {
    SnmpInput input;
    input.config.oid = "1.3";
    input.config.username = "ops";
    input.authPassword = Secret(std::string_view("x"));
    auto split = SnmpInput::split(std::move(input));
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error(), (Problem{Reason::OtherVersion, "username"}));
    // The displayed reason is the rest of a sentence: it needs a subject before it and a full stop
    // after it.
    EXPECT_EQ("This value " + rules::display(Reason::too_short(8)) + ".",
              "This value is shorter than 8 characters.");
}

}  // namespace
}  // namespace hub::fleet::checks::config::snmp
