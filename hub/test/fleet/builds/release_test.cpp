// Release versions and the rules of a new release: the version text read
// and printed, the three input checks together, the versions a target has
// passed or is building, and the proposed next version.

#include "fleet/builds/release.hpp"

#include <gtest/gtest.h>

namespace hub::fleet::builds::release {
namespace {

using T = Target;
using S = JobState;

// Checks the release rules as plain functions on values, from text to decision. version::parse
// turns text into a Version that compares by number, and validate uses the same notation for a
// whole input, cleaning it or returning its errors. check_new then weighs a version against the
// builds that exist, and next_version proposes one from the same kind of list. The helpers verdict
// and b dereference the parsed version unchecked, so the version texts given to them must be
// valid.
TEST(Version, ReadsOnlyThreePlainNumbers) {
    // Printing gives back the same text, up to the largest accepted part of nine nines.
    for (const char* text : {"1.2.3", "0.0.0", "0.10.3", "999999999.999999999.999999999"}) {
        auto v = version::parse(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(version::to_string(*v), text);
    }
    // Refused are leading zeros, missing, empty or extra parts, signs, prefixes, suffixes, spaces
    // and a full-width digit. 1000000000 is one more than the largest part. parse does not trim;
    // validate does that before it.
    for (const char* text :
         {"01.2.3", "1.02.3", "1.2.03", "1.2", "1.2.3.4", "1.2.3.", ".1.2.3", "1..3", "v1.2.3",
          "+1.2.3", "1.2.3-rc1", "1000000000.0.0", " 1.2.3", "1. 2.3", "", "１.2.3"}) {
        EXPECT_FALSE(version::parse(text)) << text;
    }
    // As text, 1.10.0 would sort before 1.9.0; the parts must compare as numbers.
    EXPECT_LT(*version::parse("1.9.0"), *version::parse("1.10.0"));
}

TEST(Validate, TrimsAndSortsWhatItKeeps) {
    // The three targets become two, with Linux first although it was given second. The commit is
    // trimmed and its capitals become lower case.
    auto v = validate({" 1.2.3\t",
                       "  " + std::string(40, 'A') + " ",
                       {T::DarwinUniversal, T::LinuxX86_64, T::DarwinUniversal}});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->version, (Version{1, 2, 3}));
    EXPECT_EQ(v->commit, std::string(40, 'a'));
    EXPECT_EQ(v->targets, (std::vector<T>{T::LinuxX86_64, T::DarwinUniversal}));
}

TEST(Validate, ReportsEveryFieldInOrder) {
    struct Case {
        ReleaseInput input;
        std::vector<std::string> fields;
    };
    const std::string good_commit(40, 'f');
    // The first five cases break one field each. The commits of 39 and 41 digits lie on either
    // side of 40, and the next has the right length but ends in g, which is no hex digit. The last
    // case breaks all three and shows that validate does not stop at the first error.
    const Case cases[] = {
        {{"1. 2.3", good_commit, {T::LinuxX86_64}}, {"version"}},
        {{"1.2.3", std::string(39, 'a'), {T::LinuxX86_64}}, {"commit"}},
        {{"1.2.3", std::string(41, 'a'), {T::LinuxX86_64}}, {"commit"}},
        {{"1.2.3", std::string(39, 'a') + "g", {T::LinuxX86_64}}, {"commit"}},
        {{"1.2.3", good_commit, {}}, {"targets"}},
        {{"v1", "main", {}}, {"version", "commit", "targets"}},
    };
    for (const Case& c : cases) {
        auto v = validate(c.input);
        ASSERT_FALSE(v) << c.input.version;
        std::vector<std::string> fields;
        for (const auto& e : v.error()) {
            fields.push_back(e.field);
        }
        // The lists are compared in order, so the order of the errors is part of what callers may
        // count on.
        EXPECT_EQ(fields, c.fields) << c.input.version;
    }
    auto all = validate({"v1", "main", {}});
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error()[0].message, "Use three numbers with dots between, such as 0.1.12.");
    EXPECT_EQ(all.error()[1].message, "Use the 40 hex digits of a commit of main.");
    EXPECT_EQ(all.error()[2].message, "Select at least one target.");
}

// The refusal's message, or "" when the release may be made.
std::string verdict(const char* version, std::vector<T> targets, const std::vector<Built>& built) {
    auto refusal = check_new(*version::parse(version), targets, built);
    if (!refusal) {
        return "";
    }
    // Every refusal that passes through here is also checked to belong to the version field.
    EXPECT_EQ(refusal->field, "version");
    return refusal->message;
}

Built b(T target, const char* version, S state, bool feed_sent = false) {
    return Built{target, *version::parse(version), state, feed_sent};
}

TEST(CheckNew, RefusesVersionsATargetPassedOrIsBuilding) {
    // The floor is inclusive and belongs to one target: 1.2.0 and 1.1.9 are refused for Linux and
    // 1.2.1 is taken, while macOS may still use 1.0.0.
    const std::vector<Built> published{b(T::LinuxX86_64, "1.2.0", S::Published)};
    const char* floor = "linux-x86_64 has published 1.2.0. Use a later version.";
    EXPECT_EQ(verdict("1.2.0", {T::LinuxX86_64}, published), floor);
    EXPECT_EQ(verdict("1.1.9", {T::LinuxX86_64}, published), floor);
    EXPECT_EQ(verdict("1.2.1", {T::LinuxX86_64}, published), "");
    EXPECT_EQ(verdict("1.0.0", {T::DarwinUniversal}, published), "");

    const std::vector<Built> queued{b(T::DarwinUniversal, "1.3.0", S::Queued)};
    // One clashing target is enough to refuse the whole release, and the message names that target
    // and not the free one.
    EXPECT_EQ(verdict("1.3.0", {T::LinuxX86_64, T::DarwinUniversal}, queued),
              "darwin-universal already has a build of 1.3.0.");

    // A failed build frees its version, unless its feed had gone out.
    EXPECT_EQ(verdict("1.3.0", {T::DarwinUniversal}, {b(T::DarwinUniversal, "1.3.0", S::Failed)}),
              "");
    EXPECT_EQ(
        verdict("1.3.0", {T::DarwinUniversal}, {b(T::DarwinUniversal, "1.3.0", S::Cancelled)}), "");
    EXPECT_EQ(
        verdict("1.3.0", {T::DarwinUniversal}, {b(T::DarwinUniversal, "1.3.0", S::Failed, true)}),
        "darwin-universal already has a build of 1.3.0.");

    // Only published builds set the floor.
    EXPECT_EQ(verdict("1.5.0", {T::LinuxX86_64},
                      {b(T::LinuxX86_64, "2.0.0", S::Building),
                       b(T::LinuxX86_64, "1.0.0", S::Published)}),
              "");
}

TEST(NextVersion, RaisesThePatchOfTheHighestBuild) {
    struct Case {
        std::vector<Built> built;
        std::optional<const char*> next;
    };
    // The highest build over all targets counts, so 1.2.3 and 1.4.0 give 1.4.1. Failed and
    // cancelled builds are passed over unless their feed was sent. A patch of 999999999 cannot be
    // raised to a valid part, and nothing is carried into the minor number, so there is no
    // proposal.
    const Case cases[] = {
        {{}, std::nullopt},
        {{b(T::LinuxX86_64, "0.1.12", S::Published)}, "0.1.13"},
        {{b(T::LinuxX86_64, "1.2.3", S::Published), b(T::DarwinUniversal, "1.4.0", S::Queued)},
         "1.4.1"},
        {{b(T::LinuxX86_64, "5.0.0", S::Cancelled)}, std::nullopt},
        {{b(T::LinuxX86_64, "5.0.0", S::Failed)}, std::nullopt},
        {{b(T::LinuxX86_64, "5.0.0", S::Failed, true)}, "5.0.1"},
        {{b(T::LinuxX86_64, "3.0.999999999", S::Published)}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto next = next_version(c.built);
        if (!c.next) {
            EXPECT_FALSE(next);
        } else {
            ASSERT_TRUE(next) << *c.next;
            EXPECT_EQ(version::to_string(*next), *c.next);
        }
    }
}

}  // namespace
}  // namespace hub::fleet::builds::release
