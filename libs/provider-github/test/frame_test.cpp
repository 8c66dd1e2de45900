// The small pieces below every reader: base32, full names and refs in paths,
// and the reading rules of GitHub's reply records.

#include <gtest/gtest.h>

#include <array>

#include "provider_github/base32.hpp"
#include "provider_github/name.hpp"
#include "provider_github/problem.hpp"
#include "provider_github/record/read.hpp"

namespace provider_github {
namespace {

// Views the characters as bytes without copying them, so text has to stay alive for the duration
// of the call.
std::string base32_of(std::string_view text) {
    return base32::encode(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(Base32, EncodesTheStandardVectors) {
    // Five bytes make eight digits. A shorter last group of 1, 2, 3 or 4 bytes gives 2, 4, 5 or 7
    // digits and is filled up to eight with '='.
    struct Case {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"", ""},
        {"f", "MY======"},
        {"fo", "MZXQ===="},
        {"foo", "MZXW6==="},
        {"foob", "MZXW6YQ="},
        {"fooba", "MZXW6YTB"},
        {"foobar", "MZXW6YTBOI======"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base32_of(c.in), c.out) << c.in;
    }
    // Bytes with the high bit set, with a short group at the end. The first five bytes give eight
    // digits of 31, written '7'. The other two hold 16 bits: three more sevens and a single 1 bit,
    // filled with zeros to 10000, which is 16 and written 'Q'.
    const std::array<std::uint8_t, 7> ones{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(base32::encode(ones), "77777777777Q====");
}

TEST(FullName, IsCheckedBeforeItGoesIntoAPath) {
    // Dots are refused only where they make up a whole "." or ".." part, so three dots pass.
    for (std::string_view usable : {"o/r", "octo-cat/hello.world_2", "a/...", "A-1/b"}) {
        EXPECT_TRUE(name::check(usable)) << usable;
    }
    // There must be exactly one slash with something on both sides. Characters that would need
    // encoding are refused, not encoded, and so is a percent sign: "%2F" could otherwise be read
    // as a second slash further on.
    for (std::string_view unusable : {"", "or", "/r", "o/", "./r", "../r", "o/.", "o/..", "o/r/x",
                                      "o r/x", "o/r x", "o/r%2F", "o/r\xC3\xA9"}) {
        EXPECT_FALSE(name::check(unusable)) << unusable;
    }
}

// Works byte by byte, so a two-byte character becomes two escapes. The percent sign is escaped as
// well, which means that a name must be encoded once: "100%25" would turn into "100%2525".
TEST(EncodeBranch, KeepsSafeBytesAndSlashes) {
    EXPECT_EQ(name::encode_branch("feature/x-1.2_~"), "feature/x-1.2_~");
    EXPECT_EQ(name::encode_branch("a b#c"), "a%20b%23c");
    EXPECT_EQ(name::encode_branch("caf\xC3\xA9"), "caf%C3%A9");
    EXPECT_EQ(name::encode_branch("100%"), "100%25");
}

// The three arguments are all texts, so the compiler would not notice two of them swapped; three
// different values do show it.
TEST(Problem, CopiesItsThreeTexts) {
    const auto p =
        problem::problem("reply_unreadable", "pull requests", "GitHub's reply could not be read");
    EXPECT_EQ(p, (source_exchange::Problem{"reply_unreadable", "pull requests",
                                           "GitHub's reply could not be read"}));
}

// The readers below fill this by position, so the order of the members must match the order of
// their reads.
struct User {
    std::uint64_t id = 0;
    std::string login;
    std::optional<std::string> name;
    std::vector<std::string> tags;
    friend bool operator==(const User&, const User&) = default;
};

// The reads do not stop at a failure; the reader remembers it, and ok() is asked once at the end.
// Braces evaluate their items from left to right, so the fields are read in the order written. The
// order of the key list matters too: it gives the values of the array form their places.
std::optional<User> read_user(const json::Value& v) {
    record::Reader r(v, {"id", "login", "name", "tags"});
    User u{r.whole("id"), r.text("login"), r.optional_text("name"),
           r.list_or_empty("tags", record::as_text)};
    // Must come after the last read, because a value of the wrong type is noticed when it is asked
    // for.
    if (!r.ok()) {
        return std::nullopt;
    }
    return u;
}

// Text that is not JSON and a record that breaks a rule both end as nullopt, so a case does not
// tell which of the two steps refused it.
std::optional<User> user_of(std::string_view body) {
    auto v = record::document(body);
    return v ? read_user(*v) : std::nullopt;
}

// The same from a value handed over, whose strings the reader takes.
std::optional<User> take_user(json::Value&& v) {
    record::Reader r(std::move(v), {"id", "login", "name", "tags"});
    User u{r.whole("id"), r.text("login"), r.optional_text("name"),
           r.list_or_empty("tags", record::as_text)};
    if (!r.ok()) {
        return std::nullopt;
    }
    return u;
}

// Parses the body anew, since the value is used up by the reader.
std::optional<User> taken_user_of(std::string_view body) {
    auto v = record::document(body);
    return v ? take_user(std::move(*v)) : std::nullopt;
}

TEST(RecordReading, FollowsOneSetOfRules) {
    // Null is the same as absent for name but refused for tags, which may only be left out.
    // Unknown keys are ignored, yet a repeated one is refused even if nobody reads it. Spaces
    // around the record are allowed, a second value after it is not.
    struct Case {
        std::string_view body;
        // Ids go up to 18446744073709551615, the largest 64-bit number; one more is refused. So
        // are 1.0 and 1e2, although their values are whole.
        std::optional<User> want;
    } cases[] = {
        {R"({"id":1,"login":"a"})", User{1, "a", std::nullopt, {}}},
        {R"( {"login":"a","extra":{"x":[1]},"id":18446744073709551615,"name":null} )",
         User{18446744073709551615u, "a", std::nullopt, {}}},
        {R"({"id":2,"login":"b","name":"B","tags":["x","y"]})", User{2, "b", "B", {"x", "y"}}},
        // The array form: values in the order of the keys, the last ones may be left out.
        {R"([3,"c","C",["t"]])", User{3, "c", "C", {"t"}}},
        {R"([3,"c"])", User{3, "c", std::nullopt, {}}},
        {R"([3,"c",null,[],"more"])", std::nullopt},
        {R"([3])", std::nullopt},
        {R"({"login":"a"})", std::nullopt},
        {R"({"id":1,"login":null})", std::nullopt},
        {R"({"id":-1,"login":"a"})", std::nullopt},
        {R"({"id":1.0,"login":"a"})", std::nullopt},
        {R"({"id":1e2,"login":"a"})", std::nullopt},
        {R"({"id":18446744073709551616,"login":"a"})", std::nullopt},
        {R"({"id":"1","login":"a"})", std::nullopt},
        {R"({"id":1,"login":"a","name":3})", std::nullopt},
        {R"({"id":1,"login":"a","tags":null})", std::nullopt},
        {R"({"id":1,"login":"a","tags":["x",1]})", std::nullopt},
        {R"({"id":1,"login":"a","login":"b"})", std::nullopt},
        {R"({"id":1,"login":"a","extra":1,"extra":2})", std::nullopt},
        {R"({"id":1,"login":"a"} {})", std::nullopt},
        {R"({"id":1,"login":"a")", std::nullopt},
        {"", std::nullopt},
        {R"("a")", std::nullopt},
    };
    // Reading from a borrowed value and from one handed over must give the same answer for each
    // body.
    for (const auto& c : cases) {
        EXPECT_EQ(user_of(c.body), c.want) << c.body;
        EXPECT_EQ(taken_user_of(c.body), c.want) << c.body;
    }
}

TEST(RecordReading, TakesTheStringsOfAValueHandedOver) {
    auto v = record::document(
        R"({"id":1,"login":"a login longer than any string keeps inside itself","name":"N"})");
    ASSERT_TRUE(v);
    // Remembers where the characters lie before the value is moved. The login has to be long: a
    // short string may keep its characters inside the object, and their address would change even
    // when the string is moved.
    const char* login = v->if_object()->find("login")->if_string()->data();
    record::Reader r(std::move(*v), {"id", "login", "name"});
    const std::string taken = r.text("login");
    EXPECT_EQ(taken, "a login longer than any string keeps inside itself");
    // Both sides are character pointers, so this compares addresses and not texts. Equal addresses
    // mean that the buffer was passed on and not copied.
    EXPECT_EQ(taken.data(), login);
    EXPECT_EQ(r.optional_text("name"), "N");
    EXPECT_TRUE(r.ok());
}

TEST(RecordReading, ReadsARecordOfMoreKeysThanMostHave) {
    std::string body = "{";
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        names.push_back("k" + std::to_string(i));
        // The parentheses make the right side a std::string first. The result is
        // {"k0":0,"k1":1,...}, so a key's number is also its value.
        body += (i ? "," : "") + ("\"" + names.back() + "\":" + std::to_string(i));
    }
    body += "}";
    auto v = record::document(body);
    ASSERT_TRUE(v);
    for (const std::size_t listed : {std::size_t{16}, std::size_t{17}, std::size_t{20}}) {
        // These are views into names, so they may be taken only now that names no longer grows: a
        // reallocation would move the strings and leave the views dangling.
        std::vector<std::string_view> keys(names.begin(), names.begin() + listed);
        record::Reader r(*v, keys);
        // The last listed key is asked for: with 16 listed it is k15, whose value is 15. The keys
        // of the body beyond those listed count as unknown and do no harm.
        EXPECT_EQ(r.whole(keys.back()), listed - 1) << listed;
        EXPECT_TRUE(r.ok()) << listed;
    }
    // The same through a braced list. The list need not outlive this statement, though the
    // literals it points to do, and the reads follow afterwards.
    record::Reader listed(*v, {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "k10",
                               "k11", "k12", "k13", "k14", "k15", "k16", "k17"});
    EXPECT_EQ(listed.whole("k17"), 17u);
    EXPECT_EQ(listed.whole("k0"), 0u);
    EXPECT_TRUE(listed.ok());
}

// The choice has to be made twice, for parsing the document and for the reader of its top level;
// the reader's default refuses repeats.
TEST(RecordReading, LetsTheLaterOfARepeatedKeyCountWhereAsked) {
    auto v = record::document(R"({"id":1,"id":2,"login":"a","inner":{"k":1,"k":2}})",
                              record::Repeats::LastCounts);
    ASSERT_TRUE(v);
    record::Reader r(*v, {"id", "login"}, record::Repeats::LastCounts);
    EXPECT_EQ(r.whole("id"), 2u);
    EXPECT_TRUE(r.ok());
    // Below that level repeats are refused again.
    record::Reader inner(*v->if_object()->find("inner"), {"k"});
    // No key has been read yet: the repeated key is found when the reader is built.
    EXPECT_FALSE(inner.ok());
    // A strict document refuses them anywhere.
    EXPECT_FALSE(record::document(R"({"a":{"k":1,"k":2}})"));
}

TEST(RecordReading, ReadsNestedRecordsAndTimes) {
    auto v = record::document(
        R"({"user":{"id":7,"login":"u"},"at":"2026-03-09T12:00:00+02:00","maybe":null,"when":"soon"})");
    ASSERT_TRUE(v);
    record::Reader r(*v, {"user", "at", "maybe", "when", "absent"});
    // The nested record is read by a function of the same shape as the one for a whole body, and
    // its failure becomes the outer reader's failure.
    EXPECT_EQ(r.record("user", read_user), (User{7, "u", std::nullopt, {}}));
    EXPECT_EQ(r.optional_record("maybe", read_user), std::nullopt);
    EXPECT_EQ(r.optional_time("absent"), std::nullopt);
    // The offset is taken off: 12:00 at +02:00 is 10:00 UTC.
    EXPECT_EQ(r.time("at"),
              std::chrono::sys_days(std::chrono::year(2026) / 3 / 9) + std::chrono::hours(10));
    // Asked before the next read on purpose, because a failure stays with the reader. Up to here
    // null and absent optional values have not counted as failures.
    EXPECT_TRUE(r.ok());
    // Optional covers null and absent, not a value that is no time. The result is ignored; what
    // counts is the mark it leaves on the reader.
    r.optional_time("when");
    EXPECT_FALSE(r.ok());

    record::Reader missing(*v, {"user", "absent"});
    missing.record("absent", read_user);
    EXPECT_FALSE(missing.ok());
    // A value that is neither an object nor an array fails when the reader is built, before any
    // key is read.
    record::Reader not_a_record(json::Value(3), {"a"});
    EXPECT_FALSE(not_a_record.ok());
}

}  // namespace
}  // namespace provider_github
