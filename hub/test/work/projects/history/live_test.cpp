// The history API against the GitHub stand-in: commits, branches and
// releases paged within GitHub's pages, refused before any request, held
// and stood in for, worded when GitHub fails; each commit's checks counted;
// and commit statuses written, refused and recorded.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/sources/live/pace.hpp"
#include "runtime/task.hpp"
#include "scalars.hpp"
#include "support/forge_live.hpp"
#include "testing/async.hpp"
#include "testing/netns.hpp"

namespace hub::work::projects::history {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using fleet::access::AccessKind;
using test_support::Answer;
using test_support::Headers;
using test_support::outcome;
using test_support::until;

// A status's targetUrl must lie below this address, so tests build accepted links from it, such as
// its "/runs/1", and send a bare "x" to be refused.
constexpr const char* public_origin = "https://hub.example.test";

// The result carries its own quotes and escapes, so it goes into a JSON template without quotes
// around it. A commit message with a quote or a line break would otherwise end the string early
// and spoil the whole scenario.
std::string json_text(const std::string& s) {
    return bj::serialize(bj::value(s));
}

// One element of a commits list.
std::string commit_entry(const std::string& sha, const std::string& message = "A commit",
                         const std::string& parents = "[]") {
    // Doubled braces are fmt's escape for single ones. Only the message is escaped; the sha and
    // parents go in as given, which lets a test pass parents of the wrong type. The two dates
    // differ on purpose: the committer's 11:00+02:00 is 09:00 UTC, an hour before the author's
    // 10:00 UTC, so mixing them up or dropping the offset would show.
    return fmt::format(
        R"({{"sha":"{}","commit":{{"message":{},"author":{{"name":"Ada","date":"2026-03-01T10:00:00Z"}},"committer":{{"name":"Ada","date":"2026-03-01T11:00:00+02:00"}}}},"author":{{"login":"ada"}},"parents":{},"html_url":"https://github.test/o/r/commit/{}"}})",
        sha, json_text(message), parents, sha);
}

// Pads the number with zeros to the 40 hexadecimal digits of a commit id: 12 gives 39 zeros and a
// "c". Keep the argument non-negative, since a minus sign would take one of the 40 places and is
// no hexadecimal digit.
std::string sha_of(int i) {
    return fmt::format("{:040x}", i);
}

class HistoryLive : public test_support::ForgeLiveTest {
  protected:
    void SetUp() override {
        PELKO_SKIP_UNLESS_ROOT();
        start_hub();
        // The status mutation compares targetUrl with this setting, so it has to be in place
        // before a test sends one.
        hub->config.public_origin = public_origin;
        // Reads wait for their lane as long as the hub's own do.
        reach_stand_in(std::nullopt, engine::sources::live::pace::lane_wait);
    }

    // The history of each repository, and routes scripted before it.
    void serve_history(const std::string& history, const std::string& routes = "",
                       const std::string& extra = "") const {
        // The history text is the inside of an object, written without its outer braces. The extra
        // text is appended raw after that object, so it must begin with its own comma, as in
        // `,"accepting":false`.
        scenario(routes, fmt::format(R"(,"history":{{{}}}{})", history, extra));
    }

    // Counts requests of every method whose path starts with the prefix. Tests use it to show that
    // nothing at all went to a repository, where counting one exact path could miss a stray call
    // to another.
    std::size_t seen_under(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& r : github->requests()) {
            if (std::string_view(r.at("path").as_string()).starts_with(prefix)) {
                ++n;
            }
        }
        return n;
    }
};

std::string commits_query(const std::string& repository, const std::string& more = "",
                          const std::string& node = "sha") {
    return fmt::format(
        R"({{ commits(repository: "{}"{}) {{ edges {{ cursor node {{ {} }} }} pageInfo {{ hasNextPage endCursor }} read {{ at stale problem }} }} }})",
        repository, more, node);
}

// The same shape as commits_query with the field left open, so one table of cases can run across
// commits, branches and releases. The field name is also the key under which the answer is found.
std::string list_query(const std::string& field, const std::string& repository,
                       const std::string& more, const std::string& node) {
    return fmt::format(
        R"({{ {}(repository: "{}"{}) {{ edges {{ cursor node {{ {} }} }} pageInfo {{ hasNextPage endCursor }} read {{ at stale problem }} }} }})",
        field, repository, more, node);
}

// --------------------------------------------------------------- lists

TEST_F(HistoryLive, CommitsPageWithinGithubPagesWhateverItsLinksSay) {
    // The scripted link information is wrong on purpose. The right page sizes below can then only
    // come from counting the rows GitHub returned, not from following its links.
    serve_history(R"("o/r":{"commits":250,"refs":{"feature":3},"link":"wrong"})");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        auto login = co_await bearer();
        // The loop gathers sizes and cursors first and compares them afterwards, so a failure
        // shows the whole walk instead of the first page that went wrong.
        std::vector<std::size_t> sizes;
        std::vector<std::string> ends;
        std::optional<std::string> after;
        // Ten pages are expected; the bound of twelve ends the test if hasNextPage never turns
        // false, instead of letting it spin.
        for (int page = 0; page < 12; ++page) {
            const std::string more = after ? fmt::format(R"(, after: "{}")", *after) : "";
            auto answer = co_await ask(commits_query(repo, more), login);
            const auto& list = answer.json.at("data").at("commits");
            sizes.push_back(list.at("edges").as_array().size());
            const auto& end = list.at("pageInfo");
            // GoogleTest's ASSERT macros leave by a plain return, which a coroutine may not
            // contain, so the coroutine variant is used. The check must stop the test here,
            // because the next line reads the cursor as a string and would throw on null.
            PELKO_CO_ASSERT(end.at("endCursor").is_string());
            ends.emplace_back(end.at("endCursor").as_string());
            if (!end.at("hasNextPage").as_bool()) {
                break;
            }
            after = ends.back();
        }
        // A page never spans two GitHub pages of 100 rows. With 30 per page, the first hundred is
        // cut into 30, 30, 30 and 10, the second likewise, and the last 50 rows into 30 and 20,
        // which makes ten pages for 250 commits.
        EXPECT_EQ(sizes, (std::vector<std::size_t>{30, 30, 30, 10, 30, 30, 30, 10, 30, 20}));
        // A cursor holds the version mark, the GitHub page, the rows already taken from it and the
        // page size. After the first 30 rows it reads page 1, 30 taken, size 30.
        EXPECT_EQ(ends.at(0), "g1.1.30.30");
        // The fourth page uses up GitHub's first hundred, so the cursor moves on to page 2 with 0
        // rows taken instead of staying at page 1 with 100.
        EXPECT_EQ(ends.at(3), "g1.2.0.30");
        // GitHub's third page holds 50 rows, fewer than the 100 asked for, so it is the last one
        // and the cursor stays on it.
        EXPECT_EQ(ends.back(), "g1.3.50.30");
        // Ten pages of the hub cost three requests, one for each GitHub page: the later cuts of a
        // hundred come from the reply already held. The total checked after the loop rules out
        // requests with other parameters.
        for (int page = 1; page <= 3; ++page) {
            EXPECT_EQ(seen("GET", "/repos/o/r/commits", fmt::format("per_page=100&page={}", page)),
                      1u)
                << page;
        }
        EXPECT_EQ(seen("GET", "/repos/o/r/commits"), 3u);

        // A commit as the stand-in's generated history gives it, and a ref.
        auto one = co_await ask(
            commits_query(repo, ", first: 1",
                          "repository sha title message authorName authorLogin committedAt "
                          "parents url"),
            login);
        // The title and the body of the commit message come back as separate fields, and the time
        // is written in UTC with an explicit offset.
        const auto& node = one.json.at("data").at("commits").at("edges").at(0).at("node");
        EXPECT_EQ(node.at("repository").as_string(), repo);
        EXPECT_EQ(node.at("title").as_string(), "Commit 1");
        EXPECT_EQ(node.at("message").as_string(), "The body of commit 1.");
        EXPECT_EQ(node.at("authorName").as_string(), "Ada");
        EXPECT_EQ(node.at("authorLogin").as_string(), "ada");
        EXPECT_EQ(node.at("committedAt").as_string(), "2026-02-28T23:59:00+00:00");
        EXPECT_EQ(node.at("parents").as_array().size(), 1u);
        EXPECT_EQ(node.at("url").as_string(),
                  "https://github.test/o/r/commit/" + std::string(node.at("sha").as_string()));
        // The ref travels to GitHub as the sha parameter and makes a request of its own, so pages
        // held for the default branch are not mistaken for those of another ref.
        auto feature = co_await ask(commits_query(repo, R"(, ref: "feature")"), login);
        EXPECT_EQ(feature.json.at("data").at("commits").at("edges").as_array().size(), 3u);
        EXPECT_EQ(seen("GET", "/repos/o/r/commits", "sha=feature&per_page=100&page=1"), 1u);
        auto missing = co_await ask(commits_query(repo, R"(, ref: "nowhere")"), login);
        EXPECT_EQ(outcome(missing, "commits"),
                  "GitHub has no such branch or commit, or the App may not read it. (NOT_FOUND)");
    });
}

// Branches and releases mix two sources: the rows come from GitHub, while the default branch and
// the fallback address belong to the repository as the hub stores it.
TEST_F(HistoryLive, BranchesAndReleasesShowWhatGithubListsAndTheCatalogueStores) {
    // Values chosen to strain the reading: an id of 4294967297, one more than 32 bits can count, a
    // null and an empty name, a missing author, a time with an offset, one with milliseconds, and
    // addresses that are not https.
    const std::string releases =
        R"([{"id":4294967297,"tag_name":"v2","name":null,"draft":true,"prerelease":false,"created_at":"2024-05-01T12:00:00+02:00","published_at":null,"author":null,"html_url":"javascript:void","body":"Secret notes"},)"
        R"({"id":7,"tag_name":"v1","name":"","draft":false,"prerelease":true,"created_at":"2024-04-01T00:00:00Z","published_at":"2024-04-02T00:00:00.250Z","author":{"login":"ada"},"html_url":"http://github.test/o/d/releases/v1","body":null}])";
    // The three names differ only in case or by one character more, so a loose comparison with the
    // default branch would mark the wrong one. The protected flag is absent, true and null in
    // turn.
    const std::string named =
        R"([{"name":"Main","commit":{"sha":"a"}},{"name":"main","commit":{"sha":"b"},"protected":true},{"name":"main2","commit":{"sha":"c"},"protected":null}])";
    serve_history(fmt::format(
        R"("o/r":{{"branches":100,"releases":0}},"o/d":{{"branches":{},"releases":{}}},"o/n":{{"branches":{}}})",
        named, releases, named));
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        const std::string with_main = repository("o/d", account);
        // Without a stored default branch no row may be marked as the default, not even one called
        // "main".
        const std::string without = repository("o/n", account, "default_branch = NULL");
        auto login = co_await bearer();
        auto full = co_await ask(list_query("branches", repo, "", "name"), login);
        const auto& all = full.json.at("data").at("branches");
        // A hundred branches fill GitHub's page exactly. A full page cannot show whether more
        // follow, so hasNextPage is true and the cursor points at page 2 with 0 rows taken.
        EXPECT_EQ(all.at("edges").as_array().size(), 100u);
        EXPECT_EQ(bj::serialize(all.at("pageInfo")),
                  R"({"hasNextPage":true,"endCursor":"g1.2.0.100"})");
        // Following that cursor finds an empty page, which ends the list: no edges, no next page
        // and a null end cursor. A client must therefore accept an empty last page.
        auto next =
            co_await ask(list_query("branches", repo, R"(, after: "g1.2.0.100")", "name"), login);
        EXPECT_EQ(
            outcome(next, "branches"),
            R"({"edges":[],"pageInfo":{"hasNextPage":false,"endCursor":null},"read":{"at":")" +
                at_text(0) + R"(","stale":false,"problem":null}})");

        // The stored default matches "main" exactly, not "Main" or "main2", and a protected flag
        // that is absent or null reads as false.
        const std::string fields = "name sha protected default";
        auto marked = co_await ask(list_query("branches", with_main, "", fields), login);
        std::string shown;
        for (const auto& e : marked.json.at("data").at("branches").at("edges").as_array()) {
            shown += bj::serialize(e.at("node")) + " ";
        }
        EXPECT_EQ(shown, R"({"name":"Main","sha":"a","protected":false,"default":false} )"
                         R"({"name":"main","sha":"b","protected":true,"default":true} )"
                         R"({"name":"main2","sha":"c","protected":false,"default":false} )");
        // The row cursors count up within GitHub's page, 1, 2 and 3, and end in 100, the page size
        // branches have when none is given.
        auto unmarked = co_await ask(list_query("branches", without, "", "default"), login);
        EXPECT_EQ(
            bj::serialize(unmarked.json.at("data").at("branches").at("edges")),
            R"([{"cursor":"g1.1.1.100","node":{"default":false}},{"cursor":"g1.1.2.100","node":{"default":false}},{"cursor":"g1.1.3.100","node":{"default":false}}])");

        // A repository without releases gives an empty list with a successful read, not an error.
        auto none = co_await ask(list_query("repositoryReleases", repo, "", "id"), login);
        EXPECT_EQ(
            outcome(none, "repositoryReleases"),
            R"({"edges":[],"pageInfo":{"hasNextPage":false,"endCursor":null},"read":{"at":")" +
                at_text(0) + R"(","stale":false,"problem":null}})");
        auto listed =
            co_await ask(list_query("repositoryReleases", with_main, "",
                                    "__typename id tag name draft prerelease authorLogin createdAt "
                                    "publishedAt url"),
                         login);
        const auto& page = listed.json.at("data").at("repositoryReleases");
        // The large id is kept whole by showing ids as text. A missing author becomes "ghost",
        // 12:00+02:00 becomes 10:00 UTC, milliseconds survive, and null and empty names stay
        // distinct. Both the javascript: and the http: address are replaced by the repository's
        // own page, so a client is not handed a link of either kind.
        EXPECT_EQ(
            bj::serialize(page.at("edges")),
            R"([{"cursor":"g1.1.1.20","node":{"__typename":"RepositoryRelease","id":"4294967297","tag":"v2","name":null,"draft":true,"prerelease":false,"authorLogin":"ghost","createdAt":"2024-05-01T10:00:00+00:00","publishedAt":null,"url":"https://github.test/o/d"}},)"
            R"({"cursor":"g1.1.2.20","node":{"__typename":"RepositoryRelease","id":"7","tag":"v1","name":"","draft":false,"prerelease":true,"authorLogin":"ada","createdAt":"2024-04-01T00:00:00+00:00","publishedAt":"2024-04-02T00:00:00.250+00:00","url":"https://github.test/o/d"}}])");
        // The end cursor is the cursor of the last edge as long as the page stops inside GitHub's
        // page; it differs only where the walk moves on to the next one.
        EXPECT_EQ(page.at("pageInfo").at("endCursor"), page.at("edges").at(1).at("cursor"));
        // The first release is a draft, and its body must not leak into the answer through any
        // field.
        EXPECT_EQ(bj::serialize(page.at("edges").at(0)).find("Secret"), std::string::npos);
        EXPECT_EQ(seen("GET", "/repos/o/d/releases", "per_page=100&page=1"), 1u);
    });
}

// Each refusal is worded and none reaches GitHub. The last part then shows that the accepted
// extremes do work, so the limits are neither too loose nor too tight.
TEST_F(HistoryLive, RefusesBadArgumentsBeforeAnyRequest) {
    serve_history(R"("o/r":{"commits":3,"branches":3})");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        // This repository has no source account, which gives the conflict case something to
        // refuse.
        const std::string unconnected = repository("o/u", std::nullopt);
        auto login = co_await bearer();
        const std::string bad_first =
            R"(Some input is not valid. (VALIDATION) [{"field":"first","message":"Ask for between 1 and 100 rows per page."}])";
        // One message covers every way a cursor can be wrong: empty, another version, too few
        // parts, a number out of range, or a size other than the one asked for.
        const std::string bad_after =
            R"(Some input is not valid. (VALIDATION) [{"field":"after","message":"That page cursor is not valid for this page size. Start again from the first page."}])";
        const std::string bad_ref =
            R"(Some input is not valid. (VALIDATION) [{"field":"ref","message":"Give a branch name or a 40-digit commit of at most 255 bytes: no space, no control character, no .. and no leading dash."}])";
        // Cursor cases sit just outside the limits: page 0 and 10001 where 1 to 10000 is allowed,
        // and 101 rows taken where 100 is the most. A cursor of size 30 is also refused for
        // branches and releases, whose default sizes are 100 and 20. The unconnected repository is
        // asked with first: 0 and still answers with the conflict, so the connection is checked
        // before the page arguments.
        struct Case {
            std::string field;
            std::string repository;
            std::string more;
            std::string expected;
        } cases[] = {
            {"commits", repo, ", first: 0", bad_first},
            {"commits", repo, ", first: -1", bad_first},
            {"branches", repo, ", first: 101", bad_first},
            {"commits", repo, R"(, after: "")", bad_after},
            {"commits", repo, R"(, after: "g1.0.0.30")", bad_after},
            {"commits", repo, R"(, after: "g1.10001.0.30")", bad_after},
            {"commits", repo, R"(, after: "g1.1.101.30")", bad_after},
            {"commits", repo, R"(, after: "g1.1.30")", bad_after},
            {"commits", repo, R"(, after: "g2.1.30.30")", bad_after},
            {"commits", repo, R"(, after: "g1.1.30.30", first: 20)", bad_after},
            {"branches", repo, R"(, after: "g1.1.30.30")", bad_after},
            {"repositoryReleases", repo, R"(, after: "g1.1.30.30")", bad_after},
            {"commits", repo, R"(, ref: "")", bad_ref},
            {"commits", repo, R"(, ref: "-main")", bad_ref},
            {"commits", repo, R"(, ref: "a..b")", bad_ref},
            {"commits", repo, R"(, ref: "a b")", bad_ref},
            {"commits", repo, fmt::format(R"(, ref: "{}")", std::string(256, 'r')), bad_ref},
            {"commits", "not-an-id", "",
             R"(Some input is not valid. (VALIDATION) [{"field":"repository","message":"That repository id is not valid."}])"},
            {"branches", unconnected, ", first: 0",
             "This repository is not connected: no source account holds it. (CONFLICT)"},
            {"commits", ids::RepositoryId::make().to_string(), "",
             "No repository has this ID. (NOT_FOUND)"},
        };
        for (const auto& c : cases) {
            auto answer =
                co_await ask(list_query(c.field, c.repository, c.more, "__typename"), login);
            EXPECT_EQ(outcome(answer, c.field), c.expected) << c.field << c.more;
        }
        // Checked once after all the cases, since a single request from any of them would make the
        // count differ from zero.
        EXPECT_EQ(seen_under("/repos/"), 0u);
        // The bounds themselves are accepted, a cursor carries to another
        // repository, and `first: null` is the default.
        auto largest = co_await ask(list_query("commits", repo, ", first: 100", "sha"), login);
        EXPECT_EQ(largest.json.at("data").at("commits").at("edges").as_array().size(), 3u);
        // The largest page and the largest number of rows taken are both valid. GitHub is asked
        // for page 10000, has nothing there, and the answer is an empty last page instead of an
        // error.
        auto last = co_await ask(
            list_query("commits", repo, R"(, after: "g1.10000.100.30", first: null)", "sha"),
            login);
        const auto& beyond = last.json.at("data").at("commits");
        EXPECT_TRUE(beyond.at("edges").as_array().empty());
        EXPECT_EQ(bj::serialize(beyond.at("pageInfo")),
                  R"({"hasNextPage":false,"endCursor":null})");
        EXPECT_EQ(seen("GET", "/repos/o/r/commits", "per_page=100&page=10000"), 1u);

        // A refused field spends none of the request's reads: beside it, an
        // API key's hundred reads all go through (the refusal of a non-null
        // field nulls the data; every field's error is still listed).
        std::string hundred = fmt::format(
            R"(bad: commits(repository: "{}", first: 0) {{ edges {{ cursor }} }})", repo);
        // Each copy needs its own alias, c0 to c99. GraphQL merges fields that share a response
        // name, so without them the hundred would count as one.
        for (int i = 0; i < 100; ++i) {
            hundred += fmt::format(
                R"( c{}: commits(repository: "{}", first: 1) {{ edges {{ cursor }} }})", i, repo);
        }
        auto key = co_await bearer(AccessKind::ApiKey);
        auto spent = co_await ask("{ " + hundred + " }", key);
        PELKO_CO_ASSERT(spent.json.is_object() && spent.json.as_object().contains("errors"));
        const auto& errors = spent.json.at("errors").as_array();
        // Exactly one error means the hundred reads all fitted. A second error would show that the
        // refused field had been charged as well.
        EXPECT_EQ(errors.size(), 1u) << spent.body.substr(0, 400);
        EXPECT_EQ(bj::serialize(errors.at(0).at("path")), R"(["bad"])");
    });
}

// Time moves only when the test advances the hub's clock, so the comments on age below are exact.
// The sum so far matters: 4 and 1 make 5 seconds, 61 more make 66, and the last hour makes 3666.
TEST_F(HistoryLive, HoldsRepliesAskingAgainWhenFreshAndStandsInWhileLimited) {
    serve_history(R"("o/r":{"commits":5,"releases":1})");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        auto login = co_await bearer();
        const std::string path = "/repos/o/r/commits";
        // The second ask repeats the first and must show the same read time, because it is
        // answered from the held reply without another request.
        for (int i = 0; i < 2; ++i) {
            auto kept = co_await ask(commits_query(repo, ", first: 2"), login);
            EXPECT_EQ(bj::serialize(kept.json.at("data").at("commits").at("read")),
                      R"({"at":")" + at_text(0) + R"(","stale":false,"problem":null})");
        }
        EXPECT_EQ(seen("GET", path), 1u);
        // At 4 seconds the reply is still young enough that even fresh: true is answered from it.
        // This keeps a client that asks for fresh data in quick succession from turning each ask
        // into a request.
        hub->clock().advance(4s);
        auto young = co_await ask(commits_query(repo, ", fresh: true"), login);
        EXPECT_TRUE(young.json.at("data").at("commits").is_object());
        EXPECT_EQ(seen("GET", path), 1u);
        // The fifth second is the limit itself: from here fresh: true reaches GitHub again, and
        // the read time moves to second 5.
        hub->clock().advance(1s);
        auto fresh = co_await ask(commits_query(repo, ", fresh: true"), login);
        EXPECT_EQ(fresh.json.at("data").at("commits").at("read").at("at").as_string(), at_text(5));
        EXPECT_EQ(seen("GET", path), 2u);
        // Releases are held five minutes, commits one.
        auto release = co_await ask(list_query("repositoryReleases", repo, "", "id"), login);
        EXPECT_TRUE(release.json.at("data").at("repositoryReleases").is_object());
        // The releases were read at second 5 and are 61 seconds old now. A hold of one minute
        // would have run out, so the single request below tells their longer hold from that of the
        // commits.
        hub->clock().advance(61s);
        auto release_again = co_await ask(list_query("repositoryReleases", repo, "", "id"), login);
        EXPECT_TRUE(release_again.json.at("data").at("repositoryReleases").is_object());
        EXPECT_EQ(seen("GET", "/repos/o/r/releases"), 1u);

        // GitHub limits requests (for a minute): the kept page stands in,
        // stamped so.
        stand_in_now = start_seconds + 66;
        serve_history(R"("o/r":{"commits":5,"answer":{"commits":"rate_limit"}})");
        auto stale = co_await ask(commits_query(repo, ", first: 2"), login);
        const auto& list = stale.json.at("data").at("commits");
        EXPECT_EQ(bj::serialize(list.at("read")),
                  R"({"at":")" + at_text(5) +
                      R"(","stale":true,"problem":"GitHub limits requests until 22:15."})");
        // The stale page keeps its rows and its read time of second 5. The third request shows
        // that GitHub was asked first and the kept page used only after the refusal.
        EXPECT_EQ(list.at("edges").as_array().size(), 2u);
        EXPECT_EQ(seen("GET", path), 3u);
        // An hour after the kept page the limit's words are the answer.
        hub->clock().advance(3600s);
        // Both clocks must move together. At second 3666 the page kept from second 5 is 3661
        // seconds old, just over the hour for which it may stand in.
        stand_in_now = start_seconds + 3666;
        serve_history(R"("o/r":{"commits":5,"answer":{"commits":"rate_limit"}})");
        auto failed = co_await ask(commits_query(repo, ", first: 2"), login);
        EXPECT_EQ(outcome(failed, "commits"), "GitHub limits requests until 23:15. (UNAVAILABLE)");
    });
}

// Every case has its own repository, so no held reply or failure from one can answer another, and
// a single scenario serves the whole table.
TEST_F(HistoryLive, WordsGithubsAnswersForTheHistory) {
    struct Case {
        const char* what;
        std::string field;
        std::string history;  // the repository's entry
        // Either an error's message with its code, or the data as JSON. The same 409 has two
        // meanings here: for commits it is an empty repository and gives an empty list, while for
        // branches it is an answer the hub cannot use.
        std::string expected;
    } cases[] = {
        {"an empty repository", "commits", R"({"commits":0,"answer":{"commits":409}})",
         R"({"edges":[],"pageInfo":{"hasNextPage":false,"endCursor":null},"read":{"stale":false}})"},
        {"gone", "commits", R"({"commits":3,"answer":{"commits":410}})",
         "GitHub says it is gone. (CONFLICT)"},
        {"gone releases", "repositoryReleases", R"({"answer":{"releases":410}})",
         "GitHub says it is gone. (CONFLICT)"},
        {"no repository", "branches", R"({"answer":{"branches":404}})",
         "GitHub has no such repository, or the App may not read it. (NOT_FOUND)"},
        {"a 409 elsewhere", "branches", R"({"answer":{"branches":409}})",
         "GitHub's answer could not be used. Try again. (UNAVAILABLE)"},
        {"forbidden", "repositoryReleases", R"({"answer":{"releases":403}})",
         "The GitHub App is not permitted to do that. Check its permissions on GitHub. "
         "(FORBIDDEN)"},
        {"too large", "commits", R"({"answer":{"commits":"too_large"}})",
         "GitHub's answer is larger than the hub reads. (UNAVAILABLE)"},
        {"an unreadable commit", "commits", R"({"commits":3,"answer":{"commits":"unreadable"}})",
         "GitHub's answer could not be used. Try again. (UNAVAILABLE)"},
        {"parents the second reading refuses", "commits",
         fmt::format(R"({{"commits":[{}]}})", commit_entry(sha_of(1), "x", R"([{"sha":7}])")),
         "GitHub's answer could not be used. Try again. (UNAVAILABLE)"},
        {"a release without its creation time", "repositoryReleases",
         R"({"releases":[{"id":1,"tag_name":"v1","draft":false,"prerelease":false,"html_url":"https://github.test/x"}]})",
         "GitHub's answer could not be used. Try again. (UNAVAILABLE)"},
        {"a server error", "branches", R"({"answer":{"branches":500}})",
         "GitHub's answer could not be used. Try again. (UNAVAILABLE)"},
    };
    std::string history;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Case i becomes repository "o/c" followed by i. The loop in the coroutine builds the same
        // name from the same index, so the two must change together.
        history += fmt::format(R"({}"o/c{}":{})", i == 0 ? "" : ",", i, cases[i].history);
    }
    serve_history(history);
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        auto login = co_await bearer();
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            const std::string repo = repository(fmt::format("o/c{}", i), account);
            // The read time is left out of the selection, so the expected text of the empty list
            // needs no clock.
            auto answer = co_await ask(
                fmt::format(
                    R"({{ {}(repository: "{}") {{ edges {{ cursor }} pageInfo {{ hasNextPage endCursor }} read {{ stale }} }} }})",
                    c.field, repo),
                login);
            EXPECT_EQ(outcome(answer, c.field), c.expected) << c.what;
        }
    });
}

// --------------------------------------------------------------- checks

std::string checks_query(const std::string& repository, const std::string& more = "") {
    // Every commit listed costs two more reads, one for its check runs and one for its statuses.
    // The tests below count on that when they reckon requests.
    return commits_query(repository, more,
                         "sha checks { sha state passed failed pending other failing partial }");
}

// Each case is one commit of the same repository, so a single query covers all the counting rules
// and also shows that the commits do not affect each other.
TEST_F(HistoryLive, CountsEachCommitsRunsAndStatuses) {
    // Longer than the 100 characters a failing name may have, so the expected text shows where it
    // is cut.
    const std::string long_name(150, 'n');
    // Twelve failed runs and one errored status make 13 in the count but only ten names, since the
    // list of failing names stops at ten. Runs are named before statuses, so "s" is not among
    // them.
    std::string twelve;
    for (int i = 1; i <= 12; ++i) {
        twelve += fmt::format(R"({}{{"name":"r{}","status":"completed","conclusion":"failure"}})",
                              i == 1 ? "" : ",", i);
    }
    std::string hundred;
    for (int i = 0; i < 100; ++i) {
        hundred += fmt::format(R"({}{{"name":"r","conclusion":"success"}})", i == 0 ? "" : ",");
    }
    // The order of severity shows across the cases: one failure gives FAILED even beside five
    // pending runs, one pending entry gives PENDING beside a success, and skipped, neutral or
    // cancelled runs alone give PASSED with nothing passed. With no entries at all the state is
    // NONE.
    struct Case {
        const char* what;
        std::string checks;  // null: GitHub knows no such commit
        std::string expected;
    } cases[] = {
        {"none", R"({})",
         R"({"state":"NONE","passed":0,"failed":0,"pending":0,"other":0,"failing":[],"partial":false})"},
        {"only skipped, neutral and cancelled",
         R"({"check_runs":[{"name":"a","conclusion":"skipped"},{"name":"b","conclusion":"neutral"},{"name":"c","conclusion":"cancelled"}]})",
         R"({"state":"PASSED","passed":0,"failed":0,"pending":0,"other":3,"failing":[],"partial":false})"},
        {"no conclusion and an unknown status",
         R"({"check_runs":[{"name":"a","conclusion":null},{"name":"b","status":"paused"}],"statuses":[{"context":"x","state":"unknown"},{"context":"y","state":"success"}]})",
         R"({"state":"PENDING","passed":1,"failed":0,"pending":1,"other":2,"failing":[],"partial":false})"},
        {"a failed status wins over queued runs",
         R"({"check_runs":[{"name":"a","status":"queued"},{"name":"b","status":"queued"},{"name":"c","status":"queued"},{"name":"d","status":"queued"},{"name":"e","status":"queued"}],"statuses":[{"context":"ci/x","state":"failure"}]})",
         R"({"state":"FAILED","passed":0,"failed":1,"pending":5,"other":0,"failing":["ci/x"],"partial":false})"},
        {"twelve failed runs and an errored status",
         fmt::format(R"({{"check_runs":[{}],"statuses":[{{"context":"s","state":"error"}}]}})",
                     twelve),
         R"({"state":"FAILED","passed":0,"failed":13,"pending":0,"other":0,"failing":["r1","r2","r3","r4","r5","r6","r7","r8","r9","r10"],"partial":false})"},
        {"a long name",
         fmt::format(R"({{"check_runs":[{{"name":"{}","conclusion":"timed_out"}}]}})", long_name),
         R"({"state":"FAILED","passed":0,"failed":1,"pending":0,"other":0,"failing":[")" +
             std::string(100, 'n') + R"("],"partial":false})"},
        {"more runs than listed", fmt::format(R"({{"check_runs":[{}],"runs_total":150}})", hundred),
         R"({"state":"PASSED","passed":100,"failed":0,"pending":0,"other":0,"failing":[],"partial":true})"},
        {"not on GitHub", "null", "null"},
    };
    std::string commits;
    std::string checks;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Case i gets sha_of(i + 1), both in the commit list and as the key of its checks. Further
        // down, sha_of(2), sha_of(4) and sha_of(6) therefore mean the second, fourth and sixth
        // cases, and moving a case changes what those lines test.
        commits += (i == 0 ? "" : ",") + commit_entry(sha_of(static_cast<int>(i) + 1));
        checks += fmt::format(R"({}"{}":{})", checks.empty() ? "" : ",",
                              sha_of(static_cast<int>(i) + 1), cases[i].checks);
    }
    serve_history(fmt::format(R"("o/r":{{"commits":[{}],"checks":{{{}}}}})", commits, checks));
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        auto login = co_await bearer();
        auto answer = co_await ask(checks_query(repo), login);
        // This also covers the commit GitHub does not know: its checks are null without an error
        // beside them.
        EXPECT_FALSE(answer.json.as_object().contains("errors")) << answer.body;
        const auto& edges = answer.json.at("data").at("commits").at("edges").as_array();
        // The loop indexes the cases by edge, so a different number of edges must stop the test
        // before it reads past the table.
        PELKO_CO_ASSERT(edges.size() == std::size(cases));
        for (std::size_t i = 0; i < edges.size(); ++i) {
            const auto& shown = edges[i].at("node").at("checks");
            if (shown.is_object()) {
                EXPECT_EQ(shown.at("sha"), edges[i].at("node").at("sha")) << cases[i].what;
                bj::object counted;
                // The sha was compared on its own, so it is dropped here and the expected texts
                // need not repeat it. Boost.JSON keeps the order of insertion, so the rest can be
                // compared as text.
                for (const auto& [key, value] : shown.as_object()) {
                    if (key != "sha") {
                        counted[key] = value;
                    }
                }
                EXPECT_EQ(bj::serialize(counted), cases[i].expected) << cases[i].what;
            } else {
                EXPECT_EQ(bj::serialize(shown), cases[i].expected) << cases[i].what;
            }
        }
        // The commit GitHub does not know was asked for its runs only.
        const std::string unknown =
            "/repos/o/r/commits/" + sha_of(static_cast<int>(std::size(cases)));
        // Runs are asked for first. An unknown commit is recognised from that reply, which saves
        // the second request.
        EXPECT_EQ(seen("GET", unknown + "/check-runs", "per_page=100&page=1"), 1u);
        EXPECT_EQ(seen("GET", unknown + "/status"), 0u);

        // Half a minute on, only what had not settled is read again: the
        // runs and statuses of a settled commit are held ten minutes.
        hub->clock().advance(31s);
        // The commit list is held for a minute, so after 31 seconds the same commits are shown and
        // only their checks can cause new requests.
        auto again = co_await ask(checks_query(repo), login);
        EXPECT_FALSE(again.json.as_object().contains("errors")) << again.body;
        const std::string skipped = "/repos/o/r/commits/" + sha_of(2);
        // Skipped, neutral and cancelled runs are finished, so this reply counts as settled.
        EXPECT_EQ(seen("GET", skipped + "/check-runs"), 1u);
        EXPECT_EQ(seen("GET", skipped + "/status"), 2u);  // an empty status never settles
        const std::string queued = "/repos/o/r/commits/" + sha_of(4);
        // The runs and the status of one commit are held separately: here the queued runs are read
        // again although the failed status beside them is not.
        EXPECT_EQ(seen("GET", queued + "/check-runs"), 2u);
        EXPECT_EQ(seen("GET", queued + "/status"), 1u);  // a failure and no pending: settled
        const std::string failed = "/repos/o/r/commits/" + sha_of(6);
        EXPECT_EQ(seen("GET", failed + "/check-runs"), 1u);
        EXPECT_EQ(seen("GET", failed + "/status"), 2u);
    });
}

// Two ways for a single commit to lose its checks: a failing reply from GitHub, and a request that
// has used up its reads. In both, the list and the other commits must still arrive.
TEST_F(HistoryLive, AFailedChecksReadFailsOnlyItsCommit) {
    std::string commits;
    for (int i = 1; i <= 3; ++i) {
        commits += (i == 1 ? "" : ",") + commit_entry(sha_of(i));
    }
    // Only the first commit has an entry for its checks, and an empty one. The third has none and
    // also reads as NONE, so a missing entry is not the same as the null that means an unknown
    // commit. The scripted route makes just the second commit's status fail.
    serve_history(
        fmt::format(R"("o/r":{{"commits":[{}],"checks":{{"{}":{{}}}}}},"o/big":{{"commits":100}})",
                    commits, sha_of(1)),
        fmt::format(R"({{"path":"/repos/o/r/commits/{}/status","answers":[{{"status":500}}]}})",
                    sha_of(2)));
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        const std::string big = repository("o/big", account);
        auto login = co_await bearer();
        auto answer = co_await ask(checks_query(repo), login);
        const auto& errors = answer.json.at("errors").as_array();
        PELKO_CO_ASSERT(errors.size() == 1u);
        // The index counts from 0, so 1 is the second commit, the one whose status answers 500.
        EXPECT_EQ(bj::serialize(errors[0].at("path")), R"(["commits","edges",1,"node","checks"])");
        EXPECT_EQ(errors[0].at("message").as_string(),
                  "GitHub's answer could not be used. Try again.");
        const auto& edges = answer.json.at("data").at("commits").at("edges").as_array();
        EXPECT_EQ(edges.at(0).at("node").at("checks").at("state").as_string(), "NONE");
        // The checks field is nullable, so the error stops there and the commit's sha is still
        // shown next to it.
        EXPECT_TRUE(edges.at(1).at("node").at("checks").is_null());
        EXPECT_EQ(edges.at(1).at("node").at("sha").as_string(), sha_of(2));
        EXPECT_EQ(edges.at(2).at("node").at("checks").at("state").as_string(), "NONE");

        // A hundred commits with their checks ask for 201 reads of a login
        // token's 200: exactly one `checks` goes without.
        auto many = co_await ask(checks_query(big, ", first: 100"), login);
        const auto& refused = many.json.at("errors").as_array();
        PELKO_CO_ASSERT(refused.size() == 1u);
        EXPECT_EQ(refused[0].at("message").as_string(),
                  "This request asked GitHub too many times. Ask for less at once.");
        EXPECT_EQ(refused[0].at("extensions").at("code").as_string(), "UNAVAILABLE");
        // Only the end of the path is compared. Which commit runs short depends on the order in
        // which the reads are made, and the test does not fix that.
        EXPECT_EQ(refused[0].at("path").as_array().back().as_string(), "checks");
        std::size_t shown = 0;
        for (const auto& e : many.json.at("data").at("commits").at("edges").as_array()) {
            shown += e.at("node").at("checks").is_object() ? 1 : 0;
        }
        EXPECT_EQ(shown, 99u);
    });
}

// --------------------------------------------------------------- statuses

std::string status_mutation(const std::string& repository, const std::string& sha,
                            const std::string& more = "") {
    // The extra text lands inside the input object, after the context, so it has to start with a
    // comma. The state and the context are fixed, and the tests look for them in the body sent and
    // in the records.
    return fmt::format(
        R"(mutation {{ setCommitStatus(input: {{repository: "{}", sha: "{}", state: SUCCESS, context: "pelko/deploy"{}}}) {{ repository sha context state description targetUrl createdAt }} }})",
        repository, sha, more);
}

// Follows one write from the refusals before it to the traces after it: the answer, the body
// GitHub received, the audit row, the event, and the checks that have to be read again.
TEST_F(HistoryLive, WritesAStatusRecordsItAndReadsTheCommitsChecksAnew) {
    // A sha with letters in it, because upper-casing one made only of digits would change nothing.
    const std::string sha = sha_of(0xabc);
    std::string upper = sha;
    for (char& c : upper) {
        // The cast to unsigned char is required: std::toupper is undefined for a negative value
        // other than EOF, and plain char may be signed.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    serve_history(fmt::format(
        R"("o/r":{{"commits":[{}],"checks":{{"{}":{{"statuses":[{{"context":"ci","state":"success"}}]}}}}}})",
        commit_entry(sha), sha));
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        std::string repo_upper = repo;
        for (char& c : repo_upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // An API key is refused before its input is looked at.
        auto key = co_await bearer(AccessKind::ApiKey);
        // The sha is invalid as well, yet only the token is complained of, so a token without the
        // right learns nothing about its input.
        auto keyed = co_await ask(status_mutation(repo, "bad"), key);
        EXPECT_EQ(outcome(keyed, "setCommitStatus"),
                  "This token cannot do that. Sign in to the hub to do it. (FORBIDDEN)");
        // Input first, the repository after it.
        auto browser = co_await bearer(AccessKind::Browser);
        // The repository id is well formed but belongs to no repository. Both input errors are
        // listed together and the unknown repository is not mentioned.
        auto invalid = co_await ask(
            status_mutation(ids::RepositoryId::make().to_string(), "bad", R"(, targetUrl: "x")"),
            browser);
        EXPECT_EQ(
            outcome(invalid, "setCommitStatus"),
            R"(Some input is not valid. (VALIDATION) [{"field":"sha","message":"Give the commit as 40 hexadecimal digits."},{"field":"targetUrl","message":"Give an address below the hub's own public address, or none."}])");
        auto no_id = co_await ask(status_mutation("nope", sha), browser);
        EXPECT_EQ(
            outcome(no_id, "setCommitStatus"),
            R"(Some input is not valid. (VALIDATION) [{"field":"repository","message":"That repository id is not valid."}])");
        EXPECT_EQ(seen_under("/repos/"), 0u);

        // The checks are read and held (settled: ten minutes).
        auto login = co_await bearer();
        // Fills the held replies for this commit. Without this read, the requests counted after
        // the write would not show that anything had been forgotten.
        auto before = co_await ask(checks_query(repo), login);
        EXPECT_EQ(before.json.at("data")
                      .at("commits")
                      .at("edges")
                      .at(0)
                      .at("node")
                      .at("checks")
                      .at("passed")
                      .as_int64(),
                  1);
        // Seven seconds set the time of the write apart from the start. It is also too short for a
        // hold to run out, so a later read can only come from the write.
        hub->clock().advance(7s);
        // The repository id and the sha are sent in capitals and come back in lower case, the form
        // also used in the request path and the audit row.
        auto written = co_await ask(
            status_mutation(
                repo_upper, upper,
                fmt::format(R"(, description: "Ready", targetUrl: "{}/runs/1")", public_origin)),
            browser);
        // The answer's time is the hub's own, read once GitHub took it.
        EXPECT_EQ(
            outcome(written, "setCommitStatus"),
            fmt::format(
                R"({{"repository":"{}","sha":"{}","context":"pelko/deploy","state":"SUCCESS","description":"Ready","targetUrl":"{}/runs/1","createdAt":"{}"}})",
                repo, sha, public_origin, scalars::date_time_text(hub->clock().now())));
        // Collecting the bodies of all writes and comparing the whole list shows that there was
        // exactly one, and that none came from the refused attempts above.
        std::vector<std::string> bodies;
        for (const auto& r : github->requests()) {
            if (r.at("method").as_string() == "POST" &&
                std::string_view(r.at("path").as_string()).starts_with("/repos/")) {
                EXPECT_EQ(r.at("path").as_string(), "/repos/o/r/statuses/" + sha);
                EXPECT_EQ(r.at("content_type").as_string(), "application/json");
                bodies.emplace_back(r.at("body").as_string());
            }
        }
        EXPECT_EQ(
            bodies,
            std::vector<std::string>{fmt::format(
                R"({{"context":"pelko/deploy","description":"Ready","state":"success","target_url":"{}/runs/1"}})",
                public_origin)});
        // The column is jsonb, which prints shorter keys first and equal lengths by their bytes.
        // That is why "sha" leads and "repository" ends the text, whatever order the code writes
        // them in.
        EXPECT_EQ(
            sql("SELECT action || ' ' || target_type || ' ' || target_id || ' ' || "
                "change::text || ' ' || token_kind FROM events.audit_log"),
            fmt::format(
                R"(create repository {} {{"sha": "{}", "state": "success", "target": "commit#{}", "context": "pelko/deploy", "outcome": "done", "function": "set_commit_status", "repository": "o/r"}} browser)",
                repo, sha, sha));
        EXPECT_EQ(sql("SELECT message FROM events.event_log WHERE message LIKE 'Project %'"),
                  "Project r: set_commit_status on commit#" + sha + ", done.");
        // The commit's kept checks were forgotten: its status is read again.
        auto after = co_await ask(checks_query(repo), login);
        const auto& checks =
            after.json.at("data").at("commits").at("edges").at(0).at("node").at("checks");
        // One success was there before and the write added another, so a count of 2 shows that the
        // new status was really read.
        EXPECT_EQ(checks.at("passed").as_int64(), 2);
        // The second read of both paths comes only seven seconds after the first, so the write has
        // to drop the held runs as well as the held status.
        EXPECT_EQ(seen("GET", "/repos/o/r/commits/" + sha + "/status"), 2u);
        EXPECT_EQ(seen("GET", "/repos/o/r/commits/" + sha + "/check-runs"), 2u);
        // An empty description and address are none, and not sent.
        auto bare =
            co_await ask(status_mutation(repo, sha, R"(, description: "", targetUrl: "")"), login);
        EXPECT_NE(outcome(bare, "setCommitStatus").find(R"("description":null,"targetUrl":null)"),
                  std::string::npos)
            << outcome(bare, "setCommitStatus");
        // The write is the last request of this mutation, so the newest entry in the log is its
        // body. Both keys must be absent, not sent as empty text.
        EXPECT_EQ(std::string(github->requests().back().at("body").as_string()),
                  R"({"context":"pelko/deploy","state":"success"})");
    });
}

TEST_F(HistoryLive, WordsAndRecordsEveryRefusalOfAStatus) {
    const std::string sha = sha_of(1);
    struct Case {
        std::string answer;
        std::string expected;
        // Three kinds of failure are told apart. "refused" means GitHub said no and carries a
        // reason, "limited" means it was asked too often, and "unknown" means the change may have
        // happened. A 200 counts as unknown too, since only the expected reply proves the write.
        std::string recorded;  // outcome and refusal
    } cases[] = {
        {"403",
         "The GitHub App is not permitted to do that. Check its permissions on GitHub. "
         "(FORBIDDEN)",
         "refused not_permitted"},
        {"404", "GitHub has no such commit, or the App may not change it. (NOT_FOUND)",
         "refused not_found"},
        {"410", "GitHub says it is gone. Nothing was changed. (CONFLICT)", "refused gone"},
        {"422", "GitHub refused a value of the change. Nothing was changed. (VALIDATION)",
         "refused invalid"},
        {"409", "GitHub refused the change. Nothing was changed. (UNAVAILABLE)",
         "refused unexplained"},
        {R"("rate_limit")", "GitHub limits requests until 22:14. (UNAVAILABLE)", "limited -"},
        {"500",
         "GitHub did not answer. The change may have been made: look before you try again. "
         "(UNAVAILABLE)",
         "unknown -"},
        {R"("ok_200")",
         "GitHub did not answer. The change may have been made: look before you try again. "
         "(UNAVAILABLE)",
         "unknown -"},
        {R"("retry_after")", "GitHub limits requests until 22:15. (UNAVAILABLE)", "limited -"},
        {"401", "GitHub refused the key. Connect the account again. (CONFLICT)",
         "refused key_refused"},
    };
    std::string answers;
    for (const auto& c : cases) {
        // The replies are used up in order, one for each write, so the list must follow the order
        // of the cases and every case must send exactly one request.
        answers += (answers.empty() ? "" : ",") + c.answer;
    }
    serve_history(fmt::format(R"("o/r":{{"commits":1,"answer":{{"statuses":[{}]}}}})", answers));
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        auto login = co_await bearer();
        std::string recorded;
        for (const auto& c : cases) {
            auto answer = co_await ask(status_mutation(repo, sha), login);
            EXPECT_EQ(outcome(answer, "setCommitStatus"), c.expected) << c.answer;
            recorded += (recorded.empty() ? "" : " | ") + c.recorded;
        }
        // The rows are joined in the order written, with the id deciding between rows of the same
        // time. A dash stands for a missing refusal, because a null would make that row's whole
        // text null and string_agg would leave it out.
        EXPECT_EQ(sql("SELECT string_agg((change->>'outcome') || ' ' || coalesce(change->>"
                      "'refusal', '-'), ' | ' ORDER BY at, id) FROM events.audit_log"),
                  recorded);
        // Only the two limited outcomes, rate_limit and retry_after, record when the limit ends.
        EXPECT_EQ(sql("SELECT count(*) FROM events.audit_log WHERE change ? 'until'"), "2");
    });
}

// A write to GitHub cannot be taken back, so the hub must finish and record it even when nobody
// waits for the answer, and must say so when the record fails.
TEST_F(HistoryLive, AStatusIsWrittenWhenItsClientGoesAndToldWhenItCannotBeRecorded) {
    const std::string sha = sha_of(2);
    const std::string path = "/repos/o/r/statuses/" + sha;
    // The route holds each POST until the test releases it by name, first "first" and then
    // "second". This gives the test a point at which GitHub has the request but the hub has no
    // reply yet.
    serve_history(
        R"("o/r":{"commits":1})",
        fmt::format(
            R"({{"method":"POST","path":"{}","answers":[{{"hold":"first","status":201,"body":{{}}}},{{"hold":"second","status":201,"body":{{}}}}]}})",
            path));
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        auto login = co_await bearer();
        auto ex = co_await asio::this_coro::executor;
        auto gone = runtime::spawn(ex, ask(status_mutation(repo, sha), login));
        // Waiting for the POST to arrive matters: aborting sooner could end the request before
        // anything was sent, and the test would prove nothing.
        const bool asked = co_await until([&] { return seen("POST", path) == 1; });
        EXPECT_TRUE(asked);
        // The client is gone for certain once join returns. Only then is the reply released, so
        // the recording happens without it.
        gone.abort();
        co_await gone.join();
        github->release("first");
        // Nobody is left to await the write, so the test waits for its audit row to appear.
        const bool recorded = co_await counted("SELECT count(*) FROM events.audit_log", 1);
        EXPECT_TRUE(recorded);
        EXPECT_EQ(sql("SELECT change->>'outcome' FROM events.audit_log"), "done");

        auto waiting = runtime::spawn(ex, ask(status_mutation(repo, sha), login));
        const bool again = co_await until([&] { return seen("POST", path) == 2; });
        EXPECT_TRUE(again);
        // The repository's row is removed while GitHub still holds the reply. The write then
        // succeeds there, but its record can no longer be made.
        exec(fmt::format("DELETE FROM projects.repositories WHERE id = '{}'", repo));
        github->release("second");
        auto unrecorded = co_await waiting.join();
        PELKO_CO_ASSERT(unrecorded.has_value());
        // The caller is told that the change was made, so as not to repeat it, and that the hub
        // holds no record of it.
        EXPECT_EQ(outcome(*unrecorded, "setCommitStatus"),
                  "GitHub made the change, but the hub could not record it. (INTERNAL)");
        EXPECT_EQ(sql("SELECT count(*) FROM events.audit_log"), "1");

        // GitHub out of reach: nothing sent, nothing recorded.
        const std::string other = repository("o/s", account);
        serve_history(R"("o/r":{"commits":1})", "", R"(,"accepting":false)");
        // The new scenario takes effect with a delay. Without this wait the write could still get
        // through, and the test would fail now and then.
        EXPECT_TRUE(github->wait_accepting(false));
        auto unreached = co_await ask(status_mutation(other, sha), login);
        // The wording differs from the unknown outcome: no connection was made, so the hub can say
        // for certain that nothing changed, and no audit row is added.
        EXPECT_EQ(outcome(unreached, "setCommitStatus"),
                  "GitHub could not be reached. Nothing was changed. (UNAVAILABLE)");
        EXPECT_EQ(sql("SELECT count(*) FROM events.audit_log"), "1");
    });
}

}  // namespace
}  // namespace hub::work::projects::history
