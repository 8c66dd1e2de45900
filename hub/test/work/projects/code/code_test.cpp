// Code browsing through the hub's API against the GitHub stand-in: folder
// listings in their order with their kinds, sizes, shown ref and holds, and
// files as text, binary or too large with their web address, every refusal
// in the hub's words.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>

#include "support/forge_live.hpp"

namespace hub::work::projects::code {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using fleet::access::AccessKind;
using fleet::access::AccessScope;
using test_support::Headers;
using test_support::json_text;
using test_support::outcome;

// Only the repository is required, so the tests can leave out the ref, the path and fresh, or send
// a null, and see what the hub puts in their place.
constexpr const char* directory_query =
    R"(query($r: ID!, $ref: String, $path: String, $fresh: Boolean) {
  codeDirectory(repository: $r, ref: $ref, path: $path, fresh: $fresh) {
    repository ref path partial entries { name path kind size sha } read { at stale problem }
  }
})";

// The path is required here, unlike for a folder. An empty text is therefore the way to ask for a
// file without naming one.
constexpr const char* file_query = R"(query($r: ID!, $ref: String, $path: String!) {
  codeFile(repository: $r, ref: $ref, path: $path) {
    repository ref path name sha size content text url readAt
  }
})";

const std::string path_message =
    R"(Some input is not valid. (VALIDATION) [{"field":"path","message":"Give a path from the repository root of at most 1,024 bytes and 40 parts: no leading slash, no empty, . or .. part, no backslash and no control character."}])";

// The message is placed into the JSON text as it is, without escaping, so it must not contain a
// quote or a backslash. Doubled braces stand for single ones in the format.
std::string refusal(const std::string& field, const std::string& message) {
    return fmt::format(R"(Some input is not valid. (VALIDATION) [{{"field":"{}","message":"{}"}}])",
                       field, message);
}

class Code : public test_support::ForgeLiveTest {
  protected:
    // The files of main, and `extra` more members of the scenario.
    void code(const std::string& main, const std::string& more_refs = "",
              const std::string& extra = "") {
        // The pieces are joined as raw JSON. main is the inside of an object, while more_refs and
        // extra follow other members and so must begin with a comma when they are not empty.
        scenario(
            "", fmt::format(
                    R"(,"code":{{"o/r":{{"default_branch":"main","refs":{{"main":{{{}}}{}}}}}}}{})",
                    main, more_refs, extra));
    }

    // The arguments are taken by value because a coroutine may go on after the caller's
    // temporaries are gone; its own copies live as long as it does.
    asio::awaitable<test_support::Answer> directory(std::string repository, Headers who,
                                                    bj::object more = {}) {
        more["r"] = repository;
        auto answer = co_await ask(directory_query, std::move(who), std::move(more));
        co_return answer;
    }

    asio::awaitable<test_support::Answer> file(std::string repository, std::string path,
                                               Headers who, bj::object more = {}) {
        // These two keys overwrite whatever more holds under them, so more is useful only for the
        // other variables, such as the ref.
        more["r"] = repository;
        more["path"] = path;
        auto answer = co_await ask(file_query, std::move(who), std::move(more));
        co_return answer;
    }

    // The names are joined by spaces in the order received, which lets one comparison check both
    // content and order. at() throws when the answer has no listing, so this fits successful
    // answers only.
    static std::string names(const test_support::Answer& a) {
        std::string out;
        for (const auto& e : a.json.at("data").at("codeDirectory").at("entries").as_array()) {
            out += std::string(out.empty() ? "" : " ") + std::string(e.at("name").as_string());
        }
        return out;
    }
};

TEST_F(Code, ListsFoldersFirstThenByLowerCasedNameAtTheShownRef) {
    // Folders are not declared by themselves; they follow from paths such as "zeta/x" and
    // "sub/one". The files are given out of order on purpose, and the second ref is a commit with
    // a single file.
    code(
        R"("b":{"text":"1"},"B":{"text":"22"},"a":{"text":"333"},"A":{"text":""},"zeta/x":{"text":"x"},)"
        R"("l":{"symlink":"nowhere"},"m":{"submodule":"https://github.test/o/m.git"},)"
        R"("sub/one":{"files":999},"sub/full":{"files":1000},"sub/f.md":{"text":"f"})",
        R"(,"0123456789abcdef0123456789ABCDEF01234567":{"README":{"text":"r"}})");
    // Checks in this coroutine have to be EXPECT ones: a failed ASSERT leaves by a plain return,
    // which a coroutine may not contain.
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        auto login = co_await bearer();
        auto root = co_await directory(repo, login);
        // d and the references taken from it point into root, so root must not be reassigned while
        // they are in use.
        const auto& d = root.json.at("data").at("codeDirectory");
        // Folders come first, then the rest by lower-cased name, with links and submodules among
        // the files. Where two names differ only in case the capital comes first, so "A" stands
        // before "a" even though "b" was given before "B".
        EXPECT_EQ(names(root), "sub zeta A a B b l m");
        EXPECT_EQ(d.at("repository").as_string(), repo);
        EXPECT_EQ(d.at("ref").as_string(), "main");
        EXPECT_EQ(d.at("path").as_string(), "");
        EXPECT_EQ(d.at("partial").as_bool(), false);
        const auto& entries = d.at("entries").as_array();
        // The first 56 characters end at the opening quote of the next key, sha, so the folder's
        // hash is left out of the comparison.
        EXPECT_EQ(bj::serialize(entries.at(0)).substr(0, 56),
                  R"({"name":"sub","path":"sub","kind":"DIRECTORY","size":0,")");
        EXPECT_EQ(
            bj::serialize(entries.at(3)),
            R"({"name":"a","path":"a","kind":"FILE","size":3,"sha":"4f37670799715b48e31ab1be1c419f6ddbb19056"})");
        EXPECT_EQ(entries.at(6).at("kind").as_string(), "SYMLINK");
        EXPECT_EQ(entries.at(7).at("kind").as_string(), "SUBMODULE");
        EXPECT_EQ(entries.at(7).at("size").as_int64(), 0);
        // The clock has not been moved yet, so the read carries the starting time.
        EXPECT_EQ(bj::serialize(d.at("read")),
                  R"({"at":")" + at_text(0) + R"(","stale":false,"problem":null})");
        // No ref was sent: GitHub reads its default branch.
        EXPECT_EQ(seen("GET", "/repos/o/r/contents/", ""), 1u);

        // A missing path, a null one and the empty one all read the root.
        bj::object null_path;
        null_path["path"] = nullptr;
        auto again = co_await directory(repo, login, null_path);
        bj::object empty_path;
        empty_path["path"] = "";
        auto third = co_await directory(repo, login, empty_path);
        EXPECT_EQ(names(again), names(root));
        EXPECT_EQ(names(third), names(root));
        // Three listings were asked for and GitHub saw one request, so the three spellings of the
        // root share one held answer.
        EXPECT_EQ(seen("GET", "/repos/o/r/contents/"), 1u) << "kept for a minute";

        // A listing of 1,000 items may be cut by GitHub; of 999 not.
        bj::object sub;
        sub["path"] = "sub";
        auto folder = co_await directory(repo, login, sub);
        // The same order holds below the root: the folders "full" and "one" stand before the file.
        EXPECT_EQ(names(folder), "full one f.md");
        for (const auto& [path, partial] :
             {std::pair{"sub/full", true}, std::pair{"sub/one", false}}) {
            bj::object at;
            at["path"] = path;
            auto listed = co_await directory(repo, login, at);
            const auto& l = listed.json.at("data").at("codeDirectory");
            EXPECT_EQ(l.at("partial").as_bool(), partial) << path;
            // The listing that may be cut is still given in full as received, 1,000 entries;
            // partial only warns that more may exist.
            EXPECT_EQ(l.at("entries").as_array().size(), partial ? 1000u : 999u) << path;
            EXPECT_EQ(l.at("entries").at(0).at("path").as_string(),
                      std::string(path) + "/f0001.txt");
        }

        // Without a recorded default branch the shown ref is HEAD.
        exec(fmt::format("UPDATE projects.repositories SET default_branch = NULL WHERE id = '{}'",
                         repo));
        bj::object fresh;
        fresh["fresh"] = true;
        // Six seconds is well within the minute for which a branch listing is held, so it is the
        // fresh flag that makes the hub ask again.
        hub->clock().advance(6s);
        auto head = co_await directory(repo, login, fresh);
        EXPECT_EQ(head.json.at("data").at("codeDirectory").at("ref").as_string(), "HEAD");
        EXPECT_EQ(seen("GET", "/repos/o/r/contents/", ""), 2u) << "fresh past 5 seconds";

        // A commit's listing is held an hour, a branch's a minute.
        bj::object commit;
        // The commit mixes upper and lower case and has to come back in the answer exactly as it
        // was sent.
        commit["ref"] = "0123456789abcdef0123456789ABCDEF01234567";
        auto at_commit = co_await directory(repo, login, commit);
        EXPECT_EQ(names(at_commit), "README");
        EXPECT_EQ(at_commit.json.at("data").at("codeDirectory").at("ref").as_string(),
                  "0123456789abcdef0123456789ABCDEF01234567");
        // After 61 seconds the branch listing has run out but the commit's has not. Both are asked
        // for again below, and only the request counts matter, so the answers are dropped.
        hub->clock().advance(61s);
        co_await directory(repo, login, commit);
        co_await directory(repo, login);
        EXPECT_EQ(
            seen("GET", "/repos/o/r/contents/", "ref=0123456789abcdef0123456789ABCDEF01234567"),
            1u);
        // The three are the first read, the fresh one and the one after the minute. The commit's
        // requests carry a ref in their query and are not counted here.
        EXPECT_EQ(seen("GET", "/repos/o/r/contents/", ""), 3u);
    });
}

TEST_F(Code, RefusesPathsAndRefsInTheHubsWords) {
    code(R"("README.md":{"text":"hello"},"docs/a.md":{"text":"a"})");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        auto login = co_await bearer();
        const std::string ref_message = refusal(
            "ref",
            "Give a branch name or a 40-digit commit of at most 255 bytes: no space, no control "
            "character, no .. and no leading dash.");
        // The first six cases are refused from the text alone. The last two are well formed, and
        // only GitHub's answer shows that one is a file and the other does not exist.
        struct Case {
            std::optional<std::string> path;
            std::optional<std::string> ref;
            std::string expected;
        } cases[] = {
            {"/", std::nullopt, path_message},
            {"docs/", std::nullopt, path_message},
            {"docs//a", std::nullopt, path_message},
            {"docs", "-x", ref_message},
            {"docs", "a b", ref_message},
            // The path is judged before the ref.
            {"a/../b", "..", path_message},
            {"README.md", std::nullopt, refusal("path", "That path is a file, not a directory.")},
            {"nothing", std::nullopt,
             "GitHub has no such path, or the App may not read it. (NOT_FOUND)"},
        };
        // A field that is not set is left out of the variables, so the hub sees no value instead
        // of an empty one.
        for (const auto& c : cases) {
            bj::object more;
            if (c.path) {
                more["path"] = *c.path;
            }
            if (c.ref) {
                more["ref"] = *c.ref;
            }
            auto answer = co_await directory(repo, login, more);
            EXPECT_EQ(outcome(answer, "codeDirectory"), c.expected) << c.path.value_or("-");
        }
        // Only the last two reached GitHub, and a file's answer was not held.
        EXPECT_EQ(github->requests().size(), 3u);  // the token, then the two reads
        bj::object readme;
        readme["path"] = "README.md";
        co_await directory(repo, login, readme);
        // One request comes from the table above and one from the call just made. A held answer
        // would have left the count at 1.
        EXPECT_EQ(seen("GET", "/repos/o/r/contents/README.md"), 2u);

        // codeFile's own refusals, each after the repository's checks.
        struct FileCase {
            std::string repository;
            std::string path;
            std::string expected;
        } files[] = {
            {"0190d5c8-0000-7000-8000-000000000000", "", "No repository has this ID. (NOT_FOUND)"},
            {repo, "", refusal("path", "Give the path of a file.")},
            {repo, "docs", refusal("path", "That path is a directory, not a file.")},
            {repo, "/docs", path_message},
        };
        for (const auto& c : files) {
            auto answer = co_await file(c.repository, c.path, login);
            EXPECT_EQ(outcome(answer, "codeFile"), c.expected) << c.path;
        }
        // A read-only API key lists folders but is refused a file before any
        // lookup: an id that is none gets the same refusal.
        auto key = co_await bearer(AccessKind::ApiKey, AccessScope::Read);
        auto listed = co_await directory(repo, key);
        EXPECT_EQ(names(listed), "docs README.md");
        // The count is taken after the listing, which may itself ask GitHub, so that the check at
        // the end covers the refused reads alone.
        const auto asked = github->requests().size();
        for (const std::string& id : {repo, std::string("abc")}) {
            auto refused = co_await file(id, "README.md", key);
            EXPECT_EQ(outcome(refused, "codeFile"),
                      "This token cannot do that. Sign in to the hub to do it. (FORBIDDEN)");
        }
        EXPECT_EQ(github->requests().size(), asked);
    });
}

TEST_F(Code, GivesFilesAsTextBinaryOrTooLarge) {
    // exact.txt and over.txt lie on either side of the size limit for text. The switch makes
    // GitHub's reply for docs/guide.md 8,388,609 bytes long, whatever the file itself holds.
    code(
        R"("exact.txt":{"size":1000000,"fill":"a"},"over.txt":{"size":1000001,"fill":"a"},)"
        R"("nul.bin":{"base64":"YQBi"},"bad.bin":{"base64":"/w=="},"huge.bin":{"size":1100000},)"
        R"("empty.txt":{"text":""},"link.md":{"symlink":"docs/target.md"},)"
        R"("docs/target.md":{"text":"# Target\n"},"away":{"symlink":"../elsewhere"},)"
        R"("mod":{"submodule":"https://github.test/o/m.git"},"stray.txt":{"raw":{"type":"file",)"
        R"("name":"stray.txt","path":"stray.txt","sha":"s","size":1,"content":"YR==",)"
        R"("encoding":"base64","download_url":"https://github.test/x"}},"docs/guide.md":{"text":"g"})",
        R"(,"feature/x":{"dir/ä b.txt":{"text":"umlaut"}})",
        R"(,"switches":[{"path":"/repos/o/r/contents/docs/guide.md","status":200,"body_size":8388609}])");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        // The stored address ends in two slashes on purpose. The web addresses below have a single
        // slash before "blob", so the hub must trim the end before adding to it.
        const std::string repo =
            repository("o/r", account, "html_url = 'https://github.test/o/r//'");
        auto login = co_await bearer();
        // Up to 1,000,000 bytes a file can be given as text, and one byte more makes it TOO_LARGE.
        // An empty file is TEXT of size 0, not a missing one. The size is reported in all three
        // outcomes.
        struct Case {
            std::string path;
            std::string content;
            std::int64_t size;
        } cases[] = {
            {"exact.txt", "TEXT", 1000000},     {"over.txt", "TOO_LARGE", 1000001},
            {"nul.bin", "BINARY", 3},           {"bad.bin", "BINARY", 1},
            {"huge.bin", "TOO_LARGE", 1100000}, {"empty.txt", "TEXT", 0},
        };
        for (const auto& c : cases) {
            auto answer = co_await file(repo, c.path, login);
            const auto& f = answer.json.at("data").at("codeFile");
            EXPECT_EQ(f.at("content").as_string(), c.content) << c.path;
            EXPECT_EQ(f.at("size").as_int64(), c.size) << c.path;
            // The text must be as long as the size says, so nothing was cut. For the other kinds
            // it is null, which keeps an empty file apart from one that is not shown.
            if (c.content == "TEXT") {
                EXPECT_EQ(f.at("text").as_string().size(), static_cast<std::size_t>(c.size));
            } else {
                EXPECT_TRUE(f.at("text").is_null()) << c.path;
            }
        }
        // A link to a file of the repository is that file; others are refused.
        auto followed = co_await file(repo, "link.md", login);
        const auto& target = followed.json.at("data").at("codeFile");
        EXPECT_EQ(target.at("path").as_string(), "docs/target.md");
        EXPECT_EQ(target.at("name").as_string(), "target.md");
        EXPECT_EQ(target.at("text").as_string(), "# Target\n");
        EXPECT_EQ(target.at("url").as_string(), "https://github.test/o/r/blob/main/docs/target.md");
        EXPECT_EQ(target.at("readAt").as_string(), at_text(0));
        // "away" leads outside the repository. "stray.txt" gets a reply the hub cannot use, which
        // is reported as UNAVAILABLE and not as bad input, while "gone.txt" is not in the scenario
        // at all.
        struct Refused {
            std::string path;
            std::string expected;
        } refused[] = {
            {"away", refusal("path", "That path is a link the hub does not follow, not a file.")},
            {"mod", refusal("path", "That path is a submodule, not a file.")},
            {"stray.txt", "GitHub's answer could not be used. Try again. (UNAVAILABLE)"},
            {"gone.txt", "GitHub has no such path, or the App may not read it. (NOT_FOUND)"},
        };
        for (const auto& c : refused) {
            auto answer = co_await file(repo, c.path, login);
            EXPECT_EQ(outcome(answer, "codeFile"), c.expected) << c.path;
        }
        // A reply larger than the hub reads: the path asked, nothing of GitHub's.
        auto large = co_await file(repo, "docs/guide.md", login);
        const auto& l = large.json.at("data").at("codeFile");
        // As the reply is not read, the hash is empty and the size is 0, meaning unknown here. The
        // name comes from the last part of the path asked, and the ref from the recorded default
        // branch.
        EXPECT_EQ(
            bj::serialize(l),
            fmt::format(
                R"({{"repository":"{}","ref":"main","path":"docs/guide.md","name":"guide.md","sha":"","size":0,"content":"TOO_LARGE","text":null,"url":"https://github.test/o/r/blob/main/docs/guide.md","readAt":"{}"}})",
                repo, at_text(0)));
        // The ref and the path are escaped in the web address.
        bj::object at;
        at["ref"] = "feature/x";
        auto escaped = co_await file(repo, "dir/ä b.txt", login, at);
        const auto& e = escaped.json.at("data").at("codeFile");
        // The slashes in the ref and the path stay as separators, while ä becomes its two UTF-8
        // bytes, %C3%A4, and the space %20. The request to GitHub checked below escapes the path
        // in the same way.
        EXPECT_EQ(e.at("url").as_string(),
                  "https://github.test/o/r/blob/feature/x/dir/%C3%A4%20b.txt");
        EXPECT_EQ(e.at("text").as_string(), "umlaut");
        EXPECT_EQ(seen("GET", "/repos/o/r/contents/dir/%C3%A4%20b.txt"), 1u);
        // A file is never held: each read asks GitHub.
        co_await file(repo, "empty.txt", login);
        // The table above read empty.txt once and the line before read it again, with no time
        // passing between them. A folder listing would have been answered from memory.
        EXPECT_EQ(seen("GET", "/repos/o/r/contents/empty.txt"), 2u);
    });
}

// A held listing outlives its minute: it is no longer served as current, but it is kept for the
// case that the next read fails.
TEST_F(Code, AHeldListingStandsInForAFailedRead) {
    code(R"("README.md":{"text":"hello"})");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        auto login = co_await bearer();
        // This read fills the held answer and has to come before the scenario is changed, or there
        // would be nothing to fall back on.
        auto first = co_await directory(repo, login);
        EXPECT_EQ(names(first), "README.md");
        // GitHub fails the next read past the minute: the held answer stands in.
        code(R"("README.md":{"text":"hello"})", "",
             R"(,"switches":[{"path":"/repos/o/r/contents/","status":502},)"
             R"({"path":"/repos/o/r/contents/docs","status":502}])");
        hub->clock().advance(61s);
        auto stale = co_await directory(repo, login);
        EXPECT_EQ(names(stale), "README.md");
        // The time stays that of the read that succeeded, not of the failed one 61 seconds later,
        // so a client can show how old the listing is. The problem says why it is stale.
        EXPECT_EQ(
            bj::serialize(stale.json.at("data").at("codeDirectory").at("read")),
            R"({"at":")" + at_text(0) +
                R"(","stale":true,"problem":"GitHub's answer could not be used. Try again."})");
        // The second request is the one that failed, which proves that the hub did ask GitHub
        // before it fell back.
        EXPECT_EQ(seen("GET", "/repos/o/r/contents/"), 2u);
        // Without a held answer the failure is the answer.
        bj::object docs;
        docs["path"] = "docs";
        auto failed = co_await directory(repo, login, docs);
        // "docs" was never listed before, so there is nothing to show, and the words given above
        // as a problem now come back as the error itself.
        EXPECT_EQ(outcome(failed, "codeDirectory"),
                  "GitHub's answer could not be used. Try again. (UNAVAILABLE)");
    });
}

}  // namespace
}  // namespace hub::work::projects::code
