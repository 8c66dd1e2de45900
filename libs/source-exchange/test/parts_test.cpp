/*
 * Exercises the part parsers, mostly through tables of texts paired with the expected verdict, and
 * then the request path rules and the naming of changes. The tables sit on both sides of each
 * boundary, so a limit moved by one shows up as a failed case. The tests share only the small
 * helpers at the top and keep no state between them, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_exchange/change.hpp"
#include "source_exchange/change/rendered.hpp"
#include "source_exchange/exchange.hpp"
#include "source_exchange/parts/names.hpp"
#include "source_exchange/parts/numbers.hpp"
#include "source_exchange/parts/text.hpp"

namespace source_exchange {
namespace {

using namespace parts;

struct Case {
    std::string text;
    bool passes;
};

// Compares only whether parsing succeeded, not which error came back. EXPECT rather than ASSERT
// lets the remaining cases run after a failure, and the quoted text in the message makes an empty
// or blank case visible.
template <class Part>
void check_all(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(Part::parse(c.text).has_value(), c.passes) << "'" << c.text << "'";
    }
}

// Repeats whole strings, not single chars, so that multi-byte characters and pairs such as "AB"
// can be used. A count of 0 gives the empty string.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

TEST(Parts, RepositoryNamesKeepOwnerAndName) {
    auto r = RepositoryName::parse("octo-org/hello.world_1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->owner(), "octo-org");
    EXPECT_EQ(r->name(), "hello.world_1");
    EXPECT_EQ(r->text(), "octo-org/hello.world_1");
    // Owner and name lengths are tried at 39 and 100, which pass together, and at 40 and 101,
    // which each fail with the other part valid.
    check_all<RepositoryName>({{"plain", false},
                               {"/name", false},
                               {"owner/", false},
                               {"./name", false},
                               {"owner/..", false},
                               {"a/b/c", false},
                               {repeat("o", 40) + "/n", false},
                               {"o/" + repeat("n", 101), false},
                               {repeat("o", 39) + "/" + repeat("n", 100), true},
                               {"own er/name", false}});
}

TEST(Parts, BoundedTextsCountCharactersAndRefuseControls) {
    // One character in four bytes of UTF-8. 256 of them make 1024 bytes and still pass as a title,
    // which shows that the limit counts characters and not bytes.
    const std::string four_byte = "\xF0\x9F\x98\x80";
    check_all<Title>({{repeat(four_byte, 256), true},
                      {repeat(four_byte, 257), false},
                      {"a\nb", false},
                      {"", false}});
    // C2 85 is the control U+0085 in two bytes. Text takes tabs and line breaks, yet refuses this
    // one and 7F.
    check_all<Text>({{"a\tb\nc\rd", true}, {"a\x7f", false}, {"a\xC2\x85", false}, {"", false}});
    check_all<StatusDescription>({{"", true}, {repeat("d", 140), true}, {repeat("d", 141), false}});
    check_all<InputValue>({{"", true}, {"line\nbreak", true}});
    // The byte FF occurs nowhere in valid UTF-8, so this case fails on encoding, not on length.
    check_all<Label>({{"", false}, {"bug", true}, {"\xFF", false}});
    check_all<InputName>(
        {{"a-b_C9", true}, {"a b", false}, {"", false}, {repeat("n", 101), false}});
}

TEST(Parts, BoundedTextsRefuseEncodedSurrogates) {
    // ED A0 80 and ED BF BF encode U+D800 and U+DFFF, which UTF-8 never
    // holds; their neighbours U+D7FF and U+E000 are characters.
    const std::vector<Case> cases = {{"a\xED\xA0\x80z", false},
                                     {"a\xED\xBF\xBFz", false},
                                     {"a\xED\x9F\xBFz", true},
                                     {"a\xEE\x80\x80z", true}};
    // The same cases go through each bounded type, with and without line breaks allowed, since the
    // encoding rule must not depend on that flag.
    check_all<Title>(cases);
    check_all<Text>(cases);
    check_all<StatusDescription>(cases);
    check_all<Label>(cases);
    check_all<InputValue>(cases);
}

TEST(Parts, LabelAndInputListsHaveTheirLimits) {
    // Twenty equal labels pass, which fixes both the inclusive limit and the acceptance of
    // duplicates. The twenty-first then fails on the count alone.
    std::vector<std::string> twenty(20, "same");
    EXPECT_TRUE(labels_of(twenty));
    twenty.push_back("one more");
    EXPECT_EQ(labels_of(twenty).error(), PartError::Label);
    EXPECT_EQ(labels_of({"ok", ""}).error(), PartError::Label);

    // value() throws on a refused part, so a mistake in the test's own data ends the test instead
    // of passing for a list error.
    auto pair = [](std::string n) {
        return Inputs::Pair{InputName::parse(n).value(), InputValue::parse("v").value()};
    };
    std::vector<Inputs::Pair> pairs;
    for (int i = 0; i < 25; ++i) {
        // The names in0 to in24 are all different, and so is in99 below. The 26th pair is
        // therefore refused for the count and not as a duplicate.
        pairs.push_back(pair("in" + std::to_string(i)));
    }
    EXPECT_TRUE(Inputs::make(pairs));
    pairs.push_back(pair("in99"));
    EXPECT_EQ(Inputs::make(pairs).error(), PartError::Inputs);
    EXPECT_TRUE(Inputs::make({pair("Name"), pair("name")}));
    EXPECT_EQ(Inputs::make({pair("name"), pair("name")}).error(), PartError::Inputs);
}

TEST(Parts, NumbersAndIds) {
    // 9007199254740992 is 2^53, the largest id accepted, and the next number is refused. The
    // 17-digit text already fails on its length.
    check_all<RunId>({{"1", true},
                      {"9007199254740992", true},
                      {"0", false},
                      {"01", false},
                      {"9007199254740993", false},
                      {"+1", false},
                      {"12345678901234567", false}});
    // "0" fails while "0.yml" passes: a leading zero rules out only the numeric form, not the file
    // name.
    check_all<WorkflowId>({{"123456", true},
                           {"ci.yml", true},
                           {"build.yaml", true},
                           {"0.yml", true},
                           {".yml", false},
                           {"ci.YML", false},
                           {"a/ci.yml", false},
                           {"ci.json", false},
                           {"0", false}});
    auto sha = CommitSha::parse(repeat("AB", 20));
    ASSERT_TRUE(sha);
    EXPECT_EQ(sha->text(), repeat("ab", 20));
    check_all<CommitSha>(
        {{repeat("a", 39), false}, {repeat("a", 41), false}, {repeat("g", 40), false}});
}

TEST(Parts, BranchNames) {
    // "@" is refused only as the whole name or before a brace, so "a@b" passes. "/a", "a/" and
    // "a//b" each leave an empty piece between slashes.
    check_all<BranchName>({{"main", true},
                           {"feature/one/two", true},
                           {"zweig-\xC3\xA4", true},
                           {"a@b", true},
                           {"-x", false},
                           {"@", false},
                           {"x.", false},
                           {"a..b", false},
                           {"a@{b", false},
                           {"a b", false},
                           {"a~b", false},
                           {"/a", false},
                           {"a/", false},
                           {"a//b", false},
                           {"a/.b", false},
                           {"a/b.lock", false}});
}

TEST(Parts, StatusContextsAndTargetAddresses) {
    check_all<StatusContext>({{"pelko/build-2", true},
                              {"pelko/", false},
                              {"pelko/Build", false},
                              {"other/build", false},
                              {"pelko/" + repeat("a", 41), false}});
    const std::string origin = "https://hub.example:8443";
    struct T {
        std::string text;
        bool passes;
    };
    // The origin followed by "4/x" would name port 84434, so a shared prefix is not enough. The
    // origin has 24 characters, so the last case has 24 + 1 + 2024 = 2049, one past the limit.
    for (const auto& c :
         std::vector<T>{{origin + "/devices/1", true},
                        {origin, false},
                        {origin + "4/x", false},
                        {origin + "//x", false},
                        {"https://other.example:8443/x", false},
                        {origin + "/a b", false},
                        {origin + "/" + repeat("a", 2048 - origin.size()), false}}) {
        EXPECT_EQ(TargetUrl::parse(c.text, origin).has_value(), c.passes) << c.text;
    }
    // The text does start with this origin and a slash follows, so only the check for an empty
    // host can refuse it.
    EXPECT_FALSE(TargetUrl::parse("http:///x", "http://"));
}

TEST(Exchange, RequestPathsAreChecked) {
    struct T {
        std::string path;
        std::optional<PathRefusal> refusal;
    };
    // A double slash is refused at the start but accepted further in. An encoded dot is refused in
    // either case of hex digit, even inside a longer segment such as "a%2Eb".
    for (const auto& c : std::vector<T>{{"/", std::nullopt},
                                        {"/a//b", std::nullopt},
                                        {"", PathRefusal::NotAPath},
                                        {"repos", PathRefusal::NotAPath},
                                        {"//repos", PathRefusal::NotAPath},
                                        {"/a@b", PathRefusal::Address},
                                        {"/x://y", PathRefusal::Address},
                                        {"/a/./b", PathRefusal::DotSegment},
                                        {"/a/..", PathRefusal::DotSegment},
                                        {"/a%2Eb", PathRefusal::DotSegment},
                                        {"/a%2eb", PathRefusal::DotSegment}}) {
        auto r = Request::get(c.path, {{"q", "a b"}});
        if (c.refusal) {
            EXPECT_EQ(r.error(), *c.refusal) << c.path;
        } else {
            // ASSERT leaves the test here on a refusal, as the next line reads through r and needs
            // a value.
            ASSERT_TRUE(r) << c.path;
            EXPECT_EQ(r->query.size(), 1u);
        }
    }
}

TEST(Exchange, ChangePathsAndFunctionNames) {
    auto repo = RepositoryName::parse("o/r").value();
    change::ChangePath p("repos");
    // The repository adds two segments, owner and name, and the calls append in the order written,
    // each with its own slash.
    p.repository(repo).fixed("issues").number(7);
    EXPECT_EQ(p.text(), "/repos/o/r/issues/7");

    Change c{change::CancelWorkflowRun{repo, RunId::parse("5").value()}};
    EXPECT_EQ(c.function(), "cancel_workflow_run");
    Change s{change::SetCommitStatus{repo, CommitSha::parse(repeat("a", 40)).value(),
                                     CommitState::Success, StatusContext::parse("pelko/x").value(),
                                     std::nullopt, std::nullopt}};
    EXPECT_EQ(s.function(), "set_commit_status");
}

}  // namespace
}  // namespace source_exchange
