// The history module's pure parts: how a commit's message becomes its title
// and rest, cut by characters; the second readings of the commit and
// release lists; releases, branches and the addresses they show; and the
// checks of a commit status before anything is sent.

#include "work/projects/history/views.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "provider_github/live/commits.hpp"
#include "provider_github/live/refs.hpp"
#include "scalars.hpp"
#include "work/projects/history/changes.hpp"
#include "work/projects/history/omitted.hpp"

namespace hub::work::projects::history {
namespace {

namespace live = provider_github::live;

// Target that the views below are built from. Its html_url is the address a commit's view falls
// back to, its repository id is a fixed literal so that a test can compare it as text, and the
// `true` at the end comes back as `v.asked.fresh`.
forge::Asked asked() {
    forge::Target t;
    t.full_name = "o/r";
    t.html_url = "https://github.test/o/r";
    t.default_branch = "main";
    t.repository = *ids::RepositoryId::parse("0190d3b2-7c1e-7a4b-9f00-00000000abcd");
    t.account = ids::SourceAccountId::make();
    return forge::Asked{t, true};
}

// A commit as the provider reads it from one list element.
live::commits::Commit read_commit(
    const std::string& message, const std::string& html_url = "https://github.test/o/r/commit/1") {
    // Message and address pass through the JSON serializer, so line breaks and empty strings reach
    // the parser as valid JSON. The outer "author" is null while the inner one has a name, which
    // gives a commit with an author name but no login.
    const std::string element =
        R"({"sha":"abc","html_url":)" + boost::json::serialize(boost::json::value(html_url)) +
        R"(,"commit":{"message":)" + boost::json::serialize(boost::json::value(message)) +
        R"(,"author":{"name":"Ada","date":"2026-03-01T10:00:00Z"}},"author":null,"parents":[]})";
    source_exchange::SourceReply reply;
    reply.status = 200;
    reply.body = "[" + element + "]";
    // The parser takes a whole list reply, hence the brackets around the one element. When it
    // fails, the test is marked failed and an empty commit is returned, so `at(0)` is never called
    // on a missing result.
    auto read = live::commits::list_parse(reply);
    EXPECT_TRUE(read) << element;
    return read ? read->at(0) : live::commits::Commit{};
}

// Counts copies, not bytes: `repeat("é", 200)` is 200 characters but 400 bytes in UTF-8, which is
// what lets the tests tell a cut by characters from a cut by bytes.
std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// The title ends at the first line feed, without a carriage return right before it, and holds at
// most 200 characters. The rest starts after all the line breaks that follow and holds at most
// 5,000. "Fix it\r\n\r\nBody line\n" gives "Fix it" and "Body line\n": the blank line goes, the
// last line feed stays. A lone carriage return ends no title, yet after the first line feed it is
// skipped like the others.
TEST(HistoryViews, SplitMessagesIntoTitleAndRestCutByCharacters) {
    const std::string first_200 = repeat("é", 200);
    struct Case {
        const char* what;
        std::string message;
        std::string title;
        std::optional<std::string> rest;
    } cases[] = {
        {"one line", "Fix it", "Fix it", std::nullopt},
        {"one line and a line feed", "Fix it\n", "Fix it", std::nullopt},
        {"CRLF lines", "Fix it\r\n\r\nBody line\n", "Fix it", "Body line\n"},
        {"a line feed first", "\nword", "", "word"},
        {"empty", "", "", std::nullopt},
        {"only line breaks after the title", "Fix it\n\r\n\n\r", "Fix it", std::nullopt},
        {"spaces kept", "Fix it\n  indented", "Fix it", "  indented"},
        {"a carriage return without a line feed", "Fix it\r", "Fix it\r", std::nullopt},
        {"200 characters of two bytes", first_200, first_200, std::nullopt},
        {"250 characters, the rest nowhere", first_200 + repeat("x", 50), first_200, std::nullopt},
        {"6,000 three-byte characters", "T\n" + repeat("€", 6000), "T", repeat("€", 5000)},
    };
    for (const auto& c : cases) {
        const auto v = views::commit(read_commit(c.message), {}, asked());
        EXPECT_EQ(v.title, c.title) << c.what;
        // Compares optionals, so a message without a rest has to give no value; an empty string
        // would fail here.
        EXPECT_EQ(v.message, c.rest) << c.what;
    }
    // The parents come from the second argument, not from the commit: the element read above has
    // an empty "parents" list, and the view still shows p1 and p2.
    const auto v = views::commit(read_commit("x"), {"p1", "p2"}, asked());
    EXPECT_EQ(v.repository, "0190d3b2-7c1e-7a4b-9f00-00000000abcd");
    EXPECT_EQ(v.parents, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(v.author_name, "Ada");
    EXPECT_FALSE(v.author_login);
    EXPECT_TRUE(v.asked.fresh);
    EXPECT_EQ(v.url, "https://github.test/o/r/commit/1");
    // An address that does not start with https, be it a script, plain http or empty, is replaced
    // by the repository's own address and not shown.
    for (const char* bad : {"javascript:alert(1)", "http://github.test/o/r/commit/1", ""}) {
        EXPECT_EQ(views::commit(read_commit("x", bad), {}, asked()).url, "https://github.test/o/r")
            << bad;
    }
}

// Both functions read the body of a list reply a second time and give one entry per element, in
// the list's order, so that a caller can match them to the commits or releases by position.
TEST(HistoryViews, ReadParentsAndCreationTimesAgainOrNothing) {
    auto reply = [](std::string body) {
        source_exchange::SourceReply r;
        r.status = 200;
        r.body = std::move(body);
        return r;
    };
    // The third element is written as nested arrays in place of objects: the outer one is the
    // commit, its first item the list of parents, and "c" the first item of a parent, its sha. It
    // reads the same as the object form.
    auto parents = omitted::parents(reply(
        R"([{"parents":[{"sha":"a","url":"u"},{"sha":"b"}]},{"sha":"x","parents":[]},[[["c"]]]])"));
    ASSERT_TRUE(parents);
    EXPECT_EQ(*parents, (std::vector<std::vector<std::string>>{{"a", "b"}, {}, {"c"}}));
    EXPECT_TRUE(omitted::parents(reply("[] \n"))->empty());
    // Times are brought to UTC: 12:00 at +02:00 becomes 10:00 at +00:00. A fraction is kept and
    // printed with three digits, so .5 becomes .500, and a whole second prints none.
    auto made = omitted::made(reply(
        R"([{"created_at":"2024-05-01T12:00:00+02:00","id":1},{"created_at":"2024-05-01T10:00:00.5Z"}])"));
    ASSERT_TRUE(made);
    ASSERT_EQ(made->size(), 2u);
    EXPECT_EQ(scalars::date_time_text((*made)[0]), "2024-05-01T10:00:00+00:00");
    EXPECT_EQ(scalars::date_time_text((*made)[1]), "2024-05-01T10:00:00.500+00:00");

    const source_exchange::Problem problem{"reply_unreadable", "history",
                                           "GitHub's reply could not be read"};
    EXPECT_EQ(omitted::unreadable(), problem);
    // Refused here are a parent without a sha, null for the list, a number as sha, an object at
    // the top, text after the array and a repeated key. Each gives the same problem value, so a
    // caller learns that the reply was unreadable but not why.
    for (const char* bad :
         {R"([{"parents":[{"url":"u"}]}])", R"([{"parents":null}])", R"([{"parents":[{"sha":1}]}])",
          R"({"parents":[]})", R"([{"parents":[]}] x)", R"([{"parents":[],"parents":[]}])"}) {
        EXPECT_EQ(omitted::parents(reply(bad)).error(), problem) << bad;
    }
    for (const char* bad :
         {R"([{"created_at":null}])", R"([{"id":1}])", R"([{"created_at":"yesterday"}])",
          R"({"created_at":"2024-05-01T12:00:00Z"})"}) {
        EXPECT_EQ(omitted::made(reply(bad)).error(), problem) << bad;
    }
    // Status 200 is not enough: a reply whose body was never set is an error, unlike "[]", which
    // is a good reply with no entries.
    source_exchange::SourceReply none;
    none.status = 200;
    EXPECT_FALSE(omitted::made(none));
}

TEST(HistoryViews, ShowReleasesAndMarkOnlyTheStoredDefaultBranch) {
    live::refs::Release r;
    // The id is 2^32 + 42, so a path through 32 bits would turn it into 42. The view carries it as
    // text, "4294967338".
    r.id = 4294967296ULL + 42;
    r.tag_name = "v1";
    r.author = "ghost";
    r.html_url = "http://github.test/o/r/releases/v1";
    r.body = "notes";
    const auto created = clock::Instant(std::chrono::seconds(1'700'000'000));
    // The creation time is handed in beside the release, and the third argument is the
    // repository's address, shown here because the release's own is plain http. A missing name or
    // publication time stays missing.
    const auto v = views::release(r, created, "https://github.test/o/r");
    EXPECT_EQ(v.id, "4294967338");
    EXPECT_FALSE(v.name);
    EXPECT_EQ(v.author_login, "ghost");
    EXPECT_EQ(v.created_at, created);
    EXPECT_FALSE(v.published_at);
    EXPECT_EQ(v.url, "https://github.test/o/r");

    // The stored name has to match in full and in case: "Main" and "main2" are not "main". Without
    // a stored name no branch is marked, not even one called main.
    for (const auto& [name, stored, expected] :
         std::vector<std::tuple<std::string, std::optional<std::string>, bool>>{
             {"main", "main", true},
             {"Main", "main", false},
             {"main2", "main", false},
             {"main", std::nullopt, false}}) {
        live::refs::Branch b{name, "sha", false};
        EXPECT_EQ(views::branch(b, stored).is_default, expected) << name;
    }
}

// "field: message" of each entry of a VALIDATION error.
std::vector<std::string> fields_of(const api_errors::ApiError& e) {
    // An error without a "fields" extension gives an empty list, so the comparison in the test
    // fails with a readable message instead of throwing.
    std::vector<std::string> out;
    if (const auto* fields = e.extensions.if_contains("fields")) {
        for (const auto& f : fields->as_array()) {
            out.push_back(std::string(f.at("field").as_string()) + ": " +
                          std::string(f.at("message").as_string()));
        }
    }
    return out;
}

TEST(CommitStatusInput, ChecksEveryFieldInOrderBeforeAnythingElse) {
    const std::string origin = "https://hub.example.test";
    const std::string sha = std::string(40, 'a');
    const std::string bad_sha = "sha: Give the commit as 40 hexadecimal digits.";
    const std::string bad_context =
        "context: Give pelko/ then 1 to 40 of a-z, 0-9 and -. Pelko writes only its own contexts.";
    const std::string bad_description = "description: Give at most 140 characters on one line.";
    const std::string bad_url =
        "targetUrl: Give an address below the hub's own public address, or none.";
    // Several rows sit on a limit. Thirteen times "a-9" plus "z" is 39 + 1 = 40 characters after
    // pelko/, the longest accepted. The long address is the origin, one slash and 2048 minus the
    // origin's length of x, so 2049 bytes whatever the origin is. The 140 euro signs are 420 bytes
    // and pass, since descriptions are counted in characters.
    struct Case {
        const char* what;
        std::string sha;
        std::string context;
        std::optional<std::string> description;
        std::optional<std::string> url;
        std::vector<std::string> refused;  // empty: accepted
    } cases[] = {
        {"upper-case sha", std::string(40, 'F'), "pelko/a", std::nullopt, std::nullopt, {}},
        {"39 digits", std::string(39, 'a'), "pelko/a", std::nullopt, std::nullopt, {bad_sha}},
        {"41 digits", std::string(41, 'a'), "pelko/a", std::nullopt, std::nullopt, {bad_sha}},
        {"a g", std::string(39, 'a') + "g", "pelko/a", std::nullopt, std::nullopt, {bad_sha}},
        {"pelko/ alone", sha, "pelko/", std::nullopt, std::nullopt, {bad_context}},
        {"40 after pelko/",
         sha,
         "pelko/" + repeat("a-9", 13) + "z",
         std::nullopt,
         std::nullopt,
         {}},
        {"41 after pelko/",
         sha,
         "pelko/" + std::string(41, 'a'),
         std::nullopt,
         std::nullopt,
         {bad_context}},
        {"upper case", sha, "pelko/Build", std::nullopt, std::nullopt, {bad_context}},
        {"underscore", sha, "pelko/a_b", std::nullopt, std::nullopt, {bad_context}},
        {"another system", sha, "other/ci", std::nullopt, std::nullopt, {bad_context}},
        {"140 characters of three bytes", sha, "pelko/a", repeat("€", 140), std::nullopt, {}},
        {"141 characters", sha, "pelko/a", std::string(141, 'd'), std::nullopt, {bad_description}},
        {"a line feed", sha, "pelko/a", "two\nlines", std::nullopt, {bad_description}},
        {"a tab", sha, "pelko/a", "a\tb", std::nullopt, {bad_description}},
        {"empty description and address", sha, "pelko/a", "", "", {}},
        {"origin and a slash", sha, "pelko/a", std::nullopt, origin + "/", {}},
        {"origin and a path", sha, "pelko/a", std::nullopt, origin + "/runs/1", {}},
        {"origin alone", sha, "pelko/a", std::nullopt, origin, {bad_url}},
        {"two slashes", sha, "pelko/a", std::nullopt, origin + "//x", {bad_url}},
        {"more host", sha, "pelko/a", std::nullopt, origin + ".other/x", {bad_url}},
        {"a letter", sha, "pelko/a", std::nullopt, origin + "x", {bad_url}},
        {"other case", sha, "pelko/a", std::nullopt, "https://HUB.example.test/x", {bad_url}},
        {"a space", sha, "pelko/a", std::nullopt, origin + "/a b", {bad_url}},
        {"2049 bytes",
         sha,
         "pelko/a",
         std::nullopt,
         origin + "/" + std::string(2048 - origin.size(), 'x'),
         {bad_url}},
        {"everything, in order",
         "x",
         "ci",
         std::string(141, 'd'),
         "https://elsewhere.test/",
         {bad_sha, bad_context, bad_description, bad_url}},
    };
    for (const auto& c : cases) {
        changes::CommitStatusInput in;
        in.sha = c.sha;
        in.context = c.context;
        in.description = c.description;
        in.target_url = c.url;
        auto checked = changes::status(in, origin);
        if (c.refused.empty()) {
            ASSERT_TRUE(checked) << c.what << ": "
                                 << boost::json::serialize(checked.error().extensions);
            // Either case is accepted, but the checked sha comes out in lower case: forty F become
            // forty f.
            EXPECT_EQ(checked->sha.text(), c.sha == sha ? sha : std::string(40, 'f')) << c.what;
            // An empty description or address counts as none given, so the checked value must not
            // carry an empty string on.
            EXPECT_FALSE(c.description && c.description->empty() && checked->description);
            EXPECT_FALSE(c.url && c.url->empty() && checked->target_url);
        } else {
            // Has to stop the loop, because `error()` below may be read only when the check has
            // failed.
            ASSERT_FALSE(checked) << c.what;
            EXPECT_EQ(checked.error().message, "Some input is not valid.");
            // Comparing the whole list fixes the order of the messages and shows that a faulty
            // field does not hide the ones after it, nor add a message for a good one.
            EXPECT_EQ(fields_of(checked.error()), c.refused) << c.what;
        }
    }
    // An origin that carries a path admits no address at all.
    changes::CommitStatusInput in;
    // The address does start with the configured origin and a slash, so a plain prefix test would
    // let it through; the path in the origin is what makes it refused.
    in.sha = sha;
    in.context = "pelko/a";
    in.target_url = origin + "/base/x";
    EXPECT_EQ(fields_of(changes::status(in, origin + "/base").error()),
              std::vector<std::string>{bad_url});
}

}  // namespace
}  // namespace hub::work::projects::history
