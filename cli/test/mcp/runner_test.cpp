// Cutting answers to fit their bound, whatever their shape.

#include "mcp/runner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "json/json.hpp"
#include "mcp/untrusted.hpp"

namespace cli::mcp {
namespace {

constexpr std::string_view cut_mark = "\xe2\x80\xa6[cut: ";

// An object of many members, made whole: inserting each would look at every
// member before it.
json::Object object_of(std::size_t count, const std::function<json::Value(std::size_t)>& value) {
    std::vector<json::Member> members;
    for (std::size_t i = 0; i < count; ++i) {
        members.push_back(json::Member{fmt::format("f{:05}", i), value(i)});
    }
    return *json::Object::from_members(std::move(members));
}

json::Value texts_of(std::size_t count, std::size_t bytes) {
    return object_of(count, [&](std::size_t) { return json::Value(std::string(bytes, 'x')); });
}

json::Object answer_of(std::initializer_list<std::pair<std::string, json::Value>> members) {
    json::Object out;
    for (const auto& [key, value] : members) {
        out.insert(key, value);
    }
    return out;
}

// A mark stands for one character, whatever the length of its number: a cut
// falls before it or after it, never inside, and the note counts it as one.
TEST(Fitted, CutsBetweenMarksOfEveryLength) {
    struct Case {
        std::string_view mark;
    } cases[] = {
        {"<U+200B>"},    // four digits
        {"<U+E0100>"},   // five
        {"<U+10FFFF>"},  // six
    };
    constexpr std::size_t count = 20'000;
    for (const Case& c : cases) {
        std::string body;
        for (std::size_t i = 0; i < count; ++i) {
            body += c.mark;
        }
        json::Object issue;
        issue.insert("title", "Backups fail");
        issue.insert("body", body);
        const json::Object cut = fitted(answer_of({{"issue", issue}}));
        EXPECT_LE(json::write(cut).size(), answer_bytes) << c.mark;
        const std::string shown = *json::find(json::Value(cut), "/issue/body")->if_string();
        const std::size_t at = shown.find(cut_mark);
        ASSERT_NE(at, std::string::npos) << c.mark;
        EXPECT_EQ(at % c.mark.size(), 0u) << c.mark << " cut at byte " << at << ": "
                                          << shown.substr(at - std::min<std::size_t>(at, 12), 40);
        const std::size_t kept = at / c.mark.size();
        EXPECT_EQ(shown.substr(at),
                  fmt::format("\xe2\x80\xa6[cut: {} more characters]", count - kept))
            << c.mark;
        EXPECT_GT(kept, (answer_bytes - 1000) / c.mark.size()) << c.mark;
        const std::string note = *cut.find("note")->if_string();
        EXPECT_NE(note.find(fmt::format("issue.body holds {} of {} characters", kept, count)),
                  std::string::npos)
            << c.mark << ": " << note;
    }
}

// Answers of shapes the hub does not give today still come back within the
// bound, as JSON, with their note: many short texts outside the lists, texts
// shorter than the mark of a cut would save, values that are no text. The
// largest of these, ten megabytes, took the fitting hours when every cut
// wrote the whole answer again.
TEST(Fitted, HoldsItsBoundForEveryShape) {
    struct Case {
        std::string_view shape;
        json::Object answer;
        std::string_view says;  // a part of the note
        std::size_t at_least;   // bytes the cut answer still takes
        std::string_view kept;  // a pointer to a value that stays whole
    } cases[] = {
        {"2,000 texts of 70 bytes outside the lists", answer_of({{"item", texts_of(2'000, 70)}}),
         "more texts are cut", 95'000, ""},
        {"2,500 texts of 50 bytes in a list inside an object",
         answer_of({{"issue",
                     json::Value(answer_of(
                         {{"title", "Backups fail"},
                          {"labels", json::Array(2'500, json::Value(std::string(50, 'l')))}}))}}),
         "issue.labels holds ", 95'000, "/issue/labels/1700"},
        // The list inside is cut, not the member that holds it left out.
        {"300 jobs in a list two objects down",
         answer_of({{"run", json::Value(answer_of(
                                {{"id", "r1"},
                                 {"jobs", json::Array(300, json::Value(answer_of(
                                                               {{"name", "test"},
                                                                {"log", std::string(500, 'j')}})))},
                                 {"url", "https://github.example/run/1"}}))}}),
         "run.jobs holds ", 95'000, "/run/url"},
        {"a list of which only the first item fits",
         answer_of({{"comments", json::Array(3, json::Value(answer_of(
                                                    {{"body", std::string(60'000, 'c')}})))}}),
         "comments holds 1 of 3", 60'000, "/comments/0/body"},
        {"5,000 texts of 200 bytes beside a list",
         answer_of({{"item", texts_of(5'000, 200)},
                    {"comments",
                     json::Array(100, json::Value(answer_of({{"body", std::string(100, 'c')}})))}}),
         "item is left out", 10'000, "/comments/99/body"},
        {"50,000 texts of 200 bytes",
         answer_of({{"title", "Backups fail"}, {"item", texts_of(50'000, 200)}}),
         "item is left out", 0, "/title"},
        {"20,000 numbers outside the lists",
         object_of(20'000, [](std::size_t i) { return json::Value(static_cast<std::int64_t>(i)); }),
         "more keys are left out", 95'000, "/f00000"},
    };
    for (const Case& c : cases) {
        const json::Object cut = fitted(c.answer);
        const std::string out = json::write(cut);
        EXPECT_LE(out.size(), answer_bytes) << c.shape;
        EXPECT_GE(out.size(), c.at_least) << c.shape;
        auto read = json::parse(out);
        ASSERT_TRUE(read) << c.shape;
        EXPECT_EQ(*read, json::Value(cut)) << c.shape;
        EXPECT_EQ(*cut.find("truncated"), json::Value(true)) << c.shape;
        const std::string note = *cut.find("note")->if_string();
        EXPECT_TRUE(note.starts_with("The answer was cut to fit 100000 bytes: ")) << note;
        EXPECT_TRUE(note.ends_with(
            ". Ask for fewer with limit or leave out detail, and page on with after."))
            << note;
        EXPECT_NE(note.find(c.says), std::string::npos) << c.shape << ": " << note;
        // The note names a few cuts and counts the others.
        EXPECT_LT(note.size(), 2'000u) << note;
        if (!c.kept.empty()) {
            const json::Value given(c.answer);
            const json::Value* was = json::find(given, c.kept);
            const json::Value* is = json::find(*read, c.kept);
            ASSERT_NE(is, nullptr) << c.shape << ": " << c.kept;
            EXPECT_EQ(*is, *was) << c.shape << ": " << c.kept;
        }
    }
}

// A text is cut between the characters a person sees: a flag with its tags,
// a family joined by ZWJ, a keycap and a letter with its accent each stay
// whole, whatever code point the room would end at, and the note counts them
// as one character each.
TEST(Fitted, CutsBetweenTheCharactersAPersonSees) {
    struct Case {
        std::string_view name;
        std::string_view character;
    } cases[] = {
        {"flag of England", "🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"},
        {"family", "👨\u200D👩\u200D👧"},
        {"keycap", "1\uFE0F\u20E3"},
        {"e with an acute accent", "e\u0301"},
    };
    for (const Case& c : cases) {
        // Recommended sequences reach the fitting unmarked.
        ASSERT_EQ(marked(c.character), c.character) << c.name;
        const std::size_t count = 120'000 / c.character.size();
        std::string many;
        for (std::size_t i = 0; i < count; ++i) {
            many += c.character;
        }
        // A few letters before them move where the room ends.
        for (std::size_t before = 0; before < 7; ++before) {
            const std::string body = std::string(before, 'a') + many;
            const json::Object cut = fitted(answer_of({{"body", body}}));
            EXPECT_LE(json::write(cut).size(), answer_bytes) << c.name;
            const std::string shown = *cut.find("body")->if_string();
            const std::size_t at = shown.find(cut_mark);
            ASSERT_NE(at, std::string::npos) << c.name;
            ASSERT_GE(at, before) << c.name;
            EXPECT_EQ((at - before) % c.character.size(), 0u)
                << c.name << " after " << before << " letters: cut before "
                << json::write(
                       json::Value(shown.substr(at - std::min<std::size_t>(at, 12)).substr(0, 40)));
            const std::size_t kept = before + (at - before) / c.character.size();
            EXPECT_EQ(shown.substr(at),
                      fmt::format("\xe2\x80\xa6[cut: {} more characters]", before + count - kept))
                << c.name;
            const std::string note = *cut.find("note")->if_string();
            EXPECT_NE(
                note.find(fmt::format("body holds {} of {} characters", kept, before + count)),
                std::string::npos)
                << c.name << ": " << note;
        }
    }
}

// A note the answer already holds is counted once, where it stands: beside a
// long one, the list keeps every item that fits, and the note keeps what it
// said before saying what was cut.
TEST(Fitted, KeepsTheItemsThatFitBesideALongNote) {
    const std::string earlier(30'000, 'n');
    const json::Object cut = fitted(answer_of(
        {{"devices", json::Array(100, json::Value(std::string(700, 'd')))}, {"note", earlier}}));
    EXPECT_LE(json::write(cut).size(), answer_bytes);
    // Each item takes 703 bytes written out; the note of the cut, a few
    // hundred.
    const std::size_t kept = cut.find("devices")->if_array()->size();
    EXPECT_GE(kept, (answer_bytes - earlier.size() - 1'500) / 703);
    const std::string note = *cut.find("note")->if_string();
    EXPECT_TRUE(note.starts_with(earlier + " The answer was cut to fit 100000 bytes: ")) << kept;
    EXPECT_NE(note.find(fmt::format("devices holds {} of 100", kept)), std::string::npos)
        << note.substr(earlier.size());
}

}  // namespace
}  // namespace cli::mcp
