// The Projects API through the hub's /graphql route on a migrated database:
// the project list in every order and on both sides, its checks, its
// languages and what a page costs; one project by slug; leaving a
// repository out and restoring it with the proposals, sync requests and
// audit entries that follow; confirming a resource; and the lock order
// against a sync page. The ICU check reads a page on a database of its own.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fleet/access/tokens.hpp"
#include "pg/pool.hpp"
#include "support/graphql_hub.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"
#include "testing/database.hpp"
#include "work/projects/store/reads.hpp"

namespace hub::work::projects {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using fleet::access::AccessKind;
using fleet::access::AccessScope;
using pelko::testing::Login;
using test_support::GraphqlHub;
using test_support::Headers;
using test_support::TokenRequest;

// Project n, repository n, resource n and account n.
std::string pid(int n) {
    // The two digits complete a UUID's last group: pid(1) ends in 000000000101, rid(1) in
    // 000000000201. The digit before them tells the four kinds apart, so a project's id is well
    // formed and yet matches no repository. Keep n below 100, as a third digit would make the
    // group 13 long. Ids sort by n, which the ties in the order tests rely on.
    return fmt::format("01900000-0000-7000-8000-0000000001{:02}", n);
}
std::string rid(int n) {
    return fmt::format("01900000-0000-7000-8000-0000000002{:02}", n);
}
std::string xid(int n) {
    return fmt::format("01900000-0000-7000-8000-0000000003{:02}", n);
}
std::string aid(int n) {
    return fmt::format("01900000-0000-7000-8000-0000000004{:02}", n);
}

// The catalogue's rows, written as the intake would have left them. A
// repository is first seen n minutes into 2024; `set` then changes columns
// (an UPDATE's SET list).
struct Catalogue {
    // Held by reference, so the database has to outlive each copy of this struct.
    const pelko::testing::TestDatabase& db;

    // The text runs as it is given, under the owner login. The hub's own statements run under the
    // runtime login, which is how the cost test can count them apart from these.
    void sql(const std::string& text) const { db.run_sql(Login::Owner, text); }

    // Values are pasted between single quotes without escaping, here and in the other helpers, so
    // a name or slug must not hold a quote itself.
    void project(int n, std::string_view name, std::string_view slug) const {
        sql(fmt::format(
            "INSERT INTO projects.projects (id, slug, name, created_at) VALUES ('{}', '{}', '{}', "
            "now())",
            pid(n), slug, name));
    }
    // The number n also sets the order of first sight: repository 4 is first seen at 00:04 and
    // repository 5 at 00:05, so among a project's repositories the lowest number comes first.
    // Facts such as stars, size and language are not written here and stay missing unless `set`
    // gives them.
    void repository(int n, int project, std::string_view full_name,
                    std::string_view set = "") const {
        sql(fmt::format(
            "INSERT INTO projects.repositories (id, project_id, forge, external_id, full_name, "
            "html_url, private, archived, fork, original, first_seen_at, updated_at) VALUES "
            "('{}', '{}', 'github', '{}', '{}', 'https://github.com/{}', false, false, false, "
            "'{{}}', '2024-01-01 00:00:00+00'::timestamptz + interval '{} minutes', now())",
            rid(n), pid(project), n, full_name, full_name, n));
        // Being a second statement, `set` can also override what the INSERT wrote, as one test
        // does with html_url. It is raw SQL, so text and times in it need their own quotes.
        if (!set.empty()) {
            sql(fmt::format("UPDATE projects.repositories SET {} WHERE id = '{}'", set, rid(n)));
        }
    }
    // An empty path means a sign without a file: it is stored with a NULL path and the origin
    // "deployments". With a path the origin is "tree".
    void sign(int repository, std::string_view sign, std::string_view path) const {
        const std::string at = path.empty() ? "NULL" : fmt::format("'{}'", path);
        sql(fmt::format(
            "INSERT INTO projects.signs (repository_id, origin, sign, path) VALUES ('{}', '{}', "
            "'{}', {})",
            rid(repository), path.empty() ? "deployments" : "tree", sign, at));
    }
    // Resource n is found n minutes into 2024-02-01, so resource 1 reads back as 00:01:00 in the
    // confirming test. A confirmed one also gets a fixed time and "provider" as its confirmer,
    // which differs from the "operator" that the mutation records.
    void resource(int n, int project, std::string_view kind, bool confirmed = false) const {
        sql(fmt::format(
            "INSERT INTO projects.resources (id, project_id, kind, state, found_at, confirmed_at, "
            "confirmed_by) VALUES ('{}', '{}', '{}', '{}', '2024-02-01 00:00:00+00'::timestamptz "
            "+ interval '{} minutes', {}, {})",
            xid(n), pid(project), kind, confirmed ? "confirmed" : "found", n,
            confirmed ? "'2024-03-01 00:00:00+00'" : "NULL", confirmed ? "'provider'" : "NULL"));
    }
    // `next_sync_at` is a quoted timestamp literal, so a caller can place an account before or
    // after the hub's clock and thereby make it due or not yet due.
    void account(int n, std::string_view next_sync_at, std::string_view set = "") const {
        sql(fmt::format(
            "INSERT INTO sources.accounts (id, source, label, instance_key, next_sync_at, "
            "created_at) VALUES ('{}', 'github', 'a{}', '1/{}', '{}', now())",
            aid(n), n, n, next_sync_at));
        if (!set.empty()) {
            sql(fmt::format("UPDATE sources.accounts SET {} WHERE id = '{}'", set, aid(n)));
        }
    }
    // The upsert works whether or not the switch has a row yet, so a test may call this at any
    // point, also after asking with the extension off.
    void switch_on() const {
        sql("INSERT INTO extensions.switches (key, is_on, changed_at, changed_by) VALUES "
            "('projects', true, now(), 'test') ON CONFLICT (key) DO UPDATE SET is_on = true");
    }
    // There is no WHERE clause, so this turns off every switch in the table. switch_on brings back
    // only "projects".
    void switch_off() const { sql("UPDATE extensions.switches SET is_on = false"); }
};

// The first error as "message (CODE) field: message ...", or "".
std::string refusal(const json::value& answer) {
    // An answer without "errors" gives the empty string, which the tests compare against to mean
    // accepted. Fields are appended in the order the hub lists them, for example "Some input is
    // not valid. (VALIDATION) first: ... after: ...", so a comparison pins both which checks
    // reported and their order. Errors after the first are not looked at.
    const json::value* errors = answer.as_object().if_contains("errors");
    if (errors == nullptr) {
        return "";
    }
    const json::object& e = errors->as_array().at(0).as_object();
    std::string out(e.at("message").as_string());
    if (const json::value* x = e.if_contains("extensions")) {
        if (const json::value* code = x->as_object().if_contains("code")) {
            out += fmt::format(" ({})", std::string(code->as_string()));
        }
        if (const json::value* fields = x->as_object().if_contains("fields")) {
            for (const auto& f : fields->as_array()) {
                out += fmt::format(" {}: {}", std::string(f.at("field").as_string()),
                                   std::string(f.at("message").as_string()));
            }
        }
    }
    return out;
}

// The fixture behind the API tests: each test gets its own hub, and a test writes rows through
// `catalogue`, asks through `ask` or `mutate` within `hub.run`, and reads the outcome back with
// `value`. The ICU test stands outside it because it needs a database created with other options.
class ProjectsApi : public ::testing::Test {
  protected:
    // The web origin is set to a host that no seeded row uses, so an address built from the
    // configuration can be told from one taken from the row.
    ProjectsApi() {
        hub.add_operator();
        hub.config.github_web_origin = "https://github.test";
    }

    const pelko::testing::TestDatabase& db() { return hub.database().database(); }
    Catalogue catalogue() { return Catalogue{db()}; }
    // Reads one value as text through the owner login, past the API. Booleans come back as "t",
    // which is what the checks on marks and times compare with.
    std::string value(const std::string& text) { return db().query_text(Login::Owner, text); }

    // Inside `run`: the answer's JSON, asked with a fresh login unless a
    // bearer is given.
    asio::awaitable<json::value> ask(std::string query, json::object variables = {},
                                     std::string bearer = "") {
        // The login is issued on the first call that needs it and kept for the rest of the test.
        // Since `hub.issue` suspends, two branches started together could both find `login_` empty
        // and each issue one; the tests with parallel branches therefore send a small query first.
        // A given bearer is used for that call alone and does not replace the kept login.
        if (bearer.empty()) {
            if (login_.empty()) {
                auto issued = co_await hub.issue();
                login_ = issued.bearer();
            }
            bearer = login_;
        }
        Headers headers(bearer);
        auto answer = co_await hub.post(std::move(query), std::move(variables), std::move(headers));
        co_return answer.json;
    }

    // The slugs of a page, in order.
    static std::vector<std::string> slugs(const json::value& answer) {
        // Expects an answer that has data: `at` throws on a refused one, so callers that may meet
        // a refusal look at `refusal` first.
        std::vector<std::string> out;
        for (const auto& e : answer.at("data").at("projects").at("edges").as_array()) {
            out.emplace_back(e.at("node").at("slug").as_string());
        }
        return out;
    }

    // Every page of the list by `first`, following the end cursors.
    asio::awaitable<std::vector<std::string>> walk(std::string arguments, int first) {
        // `arguments` is pasted behind the `after` argument and so has to begin with a comma, as
        // in ", browse: {order: STARS}". The walk gathers the slugs of all pages, which lets a
        // caller compare them with the unpaged list: a row skipped or repeated at a page's edge
        // shows as a difference.
        std::vector<std::string> all;
        // Null on the first round, which the API takes as the start of the list. Later rounds
        // carry the end cursor of the page before.
        json::value after = nullptr;
        for (int round = 0; round < 20; ++round) {
            json::object variables;
            variables["after"] = after;
            const std::string query = fmt::format(
                "query($after: String) {{ projects(first: {}, after: $after{}) {{ "
                "pageInfo {{ hasNextPage endCursor }} edges {{ cursor node {{ slug }} "
                "}} }} }}",
                first, arguments);
            auto page = co_await ask(query, std::move(variables));
            // Has to come before `slugs`, which would throw on an answer without data and hide the
            // message.
            if (!refusal(page).empty()) {
                ADD_FAILURE() << refusal(page);
                co_return all;
            }
            auto got = slugs(page);
            EXPECT_LE(got.size(), static_cast<std::size_t>(first));
            all.insert(all.end(), got.begin(), got.end());
            const json::value& info = page.at("data").at("projects").at("pageInfo");
            const auto& edges = page.at("data").at("projects").at("edges").as_array();
            // The end cursor must be the cursor of the last edge shown, or null when there is
            // none. Continuing from any other row would lose or repeat projects.
            if (edges.empty()) {
                EXPECT_TRUE(info.at("endCursor").is_null());
            } else {
                EXPECT_EQ(info.at("endCursor"), edges.back().at("cursor"));
            }
            if (!info.at("hasNextPage").as_bool()) {
                co_return all;
            }
            after = info.at("endCursor");
        }
        // Reached only after 20 pages that each claimed a successor, for example when a cursor
        // does not move on. The longest walk here, five projects one by one, needs five rounds.
        ADD_FAILURE() << "the pages never ended";
        co_return all;
    }

    // Inside `run`: a mutation of one `$id`.
    asio::awaitable<json::value> mutate(const char* mutation, std::string id,
                                        std::string bearer = "") {
        json::object variables;
        variables["id"] = id;
        co_return co_await ask(mutation, std::move(variables), std::move(bearer));
    }

    // Leaves repository 1 out and restores it in turn, from `phase` on (0:
    // leave out first); the refusals met.
    asio::awaitable<std::vector<std::string>> flip(int rounds, int phase);

    GraphqlHub hub;
    // The bearer that `ask` keeps; empty until the first request without one of its own.
    std::string login_;
};

// Five projects with facts on their first kept repository; "delta" has its
// facts on its second one only, and "eps" a left-out first repository.
void seed_orders(const Catalogue& c) {
    // The rows are chosen so that each order has ties, zeros and missing facts. Names 2 and 3 are
    // equal once lower-cased and leave the decision to the id.
    c.project(1, "Alpha", "alpha");
    c.project(2, "beta", "beta");
    c.project(3, "Beta", "beta-2");
    c.project(4, "delta", "delta");
    c.project(5, "Eps", "eps");
    c.repository(1, 1, "acme/alpha",
                 "stars = 5, commit_count = 10, last_commit_at = '2024-05-01 00:00:00.6+00', "
                 "repository_created_at = '2020-01-01 00:00:00+00', primary_language = 'Rust', "
                 "size_kib = 100");
    // Zero commits is a known fact and missing commits is not: beta with 0 comes before beta-2,
    // which has none recorded. The last commit is 0.2 seconds before alpha's and falls into
    // another whole second once rounded.
    c.repository(2, 2, "acme/beta",
                 "stars = 5, commit_count = 0, last_commit_at = '2024-05-01 00:00:00.4+00', "
                 "primary_language = 'C', size_kib = 50");
    c.repository(3, 3, "acme/Beta", "stars = 0, primary_language = 'C', size_kib = 50");
    // First seen a minute before delta-2 and without any facts, so delta counts as having none:
    // the 99 stars and the "Go" of its second repository must not show up in an order, a filter or
    // the languages.
    c.repository(4, 4, "acme/delta");
    c.repository(5, 4, "acme/delta-2", "stars = 99, primary_language = 'Go'");
    // Left out, so its 1000 stars must not count. The kept repository 7 with 7 stars stands for
    // the project, which still puts eps first by stars, ahead of the two with 5.
    c.repository(6, 5, "acme/eps-old", "left_out_at = now(), stars = 1000");
    c.repository(7, 5, "acme/eps",
                 "stars = 7, commit_count = 3, repository_created_at = '2021-01-01 00:00:00+00', "
                 "primary_language = 'Rust', size_kib = 10");
}

TEST_F(ProjectsApi, ListsEveryOrderWithMissingFactsLastAndPagesByKey) {
    const Catalogue c = catalogue();
    c.switch_on();
    seed_orders(c);
    hub.run([&]() -> asio::awaitable<void> {
        // Ties by the lower-cased name go to the id: beta (2) before Beta (3).
        const std::pair<const char*, std::vector<std::string>> orders[] = {
            {"NAME", {"alpha", "beta", "beta-2", "delta", "eps"}},
            {"STARS", {"eps", "alpha", "beta", "beta-2", "delta"}},
            {"COMMIT_COUNT", {"alpha", "eps", "beta", "beta-2", "delta"}},
            {"LAST_COMMIT", {"alpha", "beta", "beta-2", "delta", "eps"}},
            {"CREATED", {"eps", "alpha", "beta", "beta-2", "delta"}},
        };
        for (const auto& [order, expected] : orders) {
            SCOPED_TRACE(order);
            const std::string query = fmt::format(
                "{{ projects(browse: {{order: {}}}) {{ edges {{ cursor node {{ slug }} }} }} }}",
                order);
            // The unpaged answer is checked first, so a failure here points at the order and one
            // in the walks below points at the cursor.
            auto whole = co_await ask(query);
            EXPECT_EQ(slugs(whole), expected) << json::serialize(whole);
            // By 2, the name order gives alpha and beta, then beta-2 and delta, then eps: the tie
            // between the two betas falls across a page edge and only the id in the cursor can
            // resolve it. By 1, every row is an edge. By 5, the first page already holds
            // everything and must not promise another.
            for (int first : {2, 1, 5}) {
                const std::string arguments = fmt::format(", browse: {{order: {}}}", order);
                auto paged = co_await walk(arguments, first);
                EXPECT_EQ(paged, expected) << "by " << first;
            }
        }
        // A name cursor and a rank cursor as the catalogue writes them.
        auto named = co_await ask("{ projects(first: 1) { edges { cursor } } }");
        EXPECT_EQ(named.at("data").at("projects").at("edges").at(0).at("cursor"),
                  json::value("p1.616c706861." + pid(1)));
        auto ranked = co_await ask(
            "{ projects(first: 1, browse: {order: LAST_COMMIT}) { edges { cursor } } }");
        // A rank is appended to the name and id when the order has one. The seeded last commit at
        // 00:00:00.6 becomes the whole second 1714521601, so it is rounded up and not cut to
        // 1714521600. The key has to be the same in the cursor and in the query's comparison, or
        // paging would drop rows.
        EXPECT_EQ(ranked.at("data").at("projects").at("edges").at(0).at("cursor"),
                  json::value("p1.616c706861." + pid(1) + ".1714521601"));
        // Exactly `first` projects: no next page.
        auto exact = co_await ask("{ projects(first: 5) { pageInfo { hasNextPage } } }");
        EXPECT_FALSE(exact.at("data").at("projects").at("pageInfo").at("hasNextPage").as_bool());
        // An explicit null is the default; nothing matching is an empty page.
        auto defaults = co_await ask(
            "{ projects(leftOut: null, first: null, after: null, browse: null) { edges { node { "
            "slug } } } }");
        EXPECT_EQ(slugs(defaults).size(), 5u) << json::serialize(defaults);
        auto none = co_await ask(
            "{ projects(browse: {language: \"Cobol\"}) { edges { cursor } pageInfo { hasNextPage "
            "endCursor } languages } }");
        // The languages are those of the whole kept side and ignore the language filter, so a
        // choice that matches nothing still lists the others. "Go" is absent because it belongs
        // only to delta's second repository.
        EXPECT_EQ(json::serialize(none),
                  R"({"data":{"projects":{"edges":[],"pageInfo":{"hasNextPage":false,)"
                  R"("endCursor":null},"languages":["C","Rust"]}}})");
    });
}

TEST_F(ProjectsApi, FiltersAndListsLanguagesByTheFirstRepositoryOfEachSide) {
    const Catalogue c = catalogue();
    c.switch_on();
    seed_orders(c);
    // All left out; and a project without repositories.
    c.project(6, "gone", "gone");
    // The project's only repository is left out, which moves the project to the left-out side. Its
    // language must appear there and nowhere on the kept side.
    c.repository(8, 6, "acme/gone", "left_out_at = now(), primary_language = 'Zig'");
    c.sign(8, "dockerfile", "Dockerfile");
    c.resource(1, 6, "server");
    // Without any repository the project does not appear on the left-out side, yet it can still be
    // opened by its slug.
    c.project(7, "bare", "bare");
    hub.run([&]() -> asio::awaitable<void> {
        // The cases pin the edges of the filters. Languages match by exact case, so "c" finds
        // nothing. Both size limits are inclusive: 50 to 50 finds the two projects of 50 KiB, and
        // at most 10 finds eps with exactly 10. A minimum of 0 still drops delta, whose size is
        // unknown.
        const std::pair<const char*, std::vector<std::string>> cases[] = {
            {"browse: {language: \"C\"}", {"beta", "beta-2"}},
            {"browse: {language: \"c\"}", {}},
            {"browse: {language: \"Rust\"}", {"alpha", "eps"}},
            {"browse: {language: \"Go\"}", {}},
            {"browse: {minSizeKib: 50, maxSizeKib: 50}", {"beta", "beta-2"}},
            {"browse: {minSizeKib: 0}", {"alpha", "beta", "beta-2", "eps"}},
            {"browse: {maxSizeKib: 10}", {"eps"}},
            {"leftOut: true", {"gone"}},
            {"leftOut: true, browse: {language: \"Zig\"}", {"gone"}},
        };
        for (const auto& [arguments, expected] : cases) {
            SCOPED_TRACE(arguments);
            const std::string query = fmt::format(
                "{{ projects({}) {{ languages edges {{ node {{ slug }} }} }} }}", arguments);
            auto page = co_await ask(query);
            EXPECT_EQ(slugs(page), expected) << json::serialize(page);
            // Which languages to expect depends on the side alone, whatever the filter, so the
            // start of the arguments decides it.
            const bool left = std::string_view(arguments).starts_with("leftOut");
            EXPECT_EQ(json::serialize(page.at("data").at("projects").at("languages")),
                      left ? R"(["Zig"])" : R"(["C","Rust"])");
        }
        // Not selected, the list stays empty.
        auto unasked = co_await ask("{ projects { edges { node { slug } } } }");
        EXPECT_FALSE(unasked.at("data").at("projects").as_object().contains("languages"));

        // Found by slug whatever its repositories; left-out signs are no evidence.
        auto gone = co_await ask(
            "{ project(slug: \"gone\") { slug subjectKey repositories { leftOut access } "
            "resources { kind state evidence { sign } } } bare: project(slug: \"bare\") { "
            "subjectKey repositories { id } resources { id } syncedAt } nothing: project(slug: "
            "\"nothing\") { id } }");
        // The subject key is the repository's full name even when that repository is left out, and
        // falls back to the slug when there is none. The resource itself stays listed, but with no
        // evidence. An unknown slug is null and not an error. The left-out repository has no
        // account, and its access reads NOT_CONNECTED and not LEFT_OUT.
        EXPECT_EQ(json::serialize(gone.at("data")),
                  R"({"project":{"slug":"gone","subjectKey":"acme/gone","repositories":)"
                  R"([{"leftOut":true,"access":"NOT_CONNECTED"}],"resources":)"
                  R"([{"kind":"SERVER","state":"FOUND_IN_REPOSITORY","evidence":[]}]},)"
                  R"("bare":{"subjectKey":"bare","repositories":[],"resources":[],)"
                  R"("syncedAt":null},"nothing":null})");
    });
}

TEST_F(ProjectsApi, RefusesBadArgumentsAndCallersInOrder) {
    const Catalogue c = catalogue();
    seed_orders(c);
    hub.run([&]() -> asio::awaitable<void> {
        const std::string long_slug(121, 'a');
        // Sent with a page size that is invalid as well, to show that the switch is checked before
        // the arguments.
        auto off = co_await ask("{ projects(first: 0) { languages } }");
        EXPECT_EQ(refusal(off), "Projects is off. Set it on in Settings. (CONFLICT)");
        const std::string by_long_slug =
            fmt::format("{{ project(slug: \"{}\") {{ id }} }}", long_slug);
        // With the extension on, a slug this long is simply answered with null. While it is off,
        // the conflict has to win.
        auto off_slug = co_await ask(by_long_slug);
        EXPECT_EQ(refusal(off_slug), "Projects is off. Set it on in Settings. (CONFLICT)");
        c.switch_on();

        const std::string bad_first = "first: Ask for between 1 and 200 projects per page.";
        const std::string bad_after =
            "after: That page cursor is not valid. Start again from the first page.";
        // Ends in a space so that a field's message can be appended directly and the sum equals
        // what `refusal` builds.
        const std::string invalid = "Some input is not valid. (VALIDATION) ";
        const std::string id = pid(1);
        // The pairs also fix how checks combine. A bad `first` and a bad `after` are reported
        // together, while the negative size beside them is not mentioned. Within `browse`, a bad
        // language hides a bad size range. An expected empty string marks an accepted edge: 200
        // projects, a language of 128 bytes, and a cursor with a negative rank, even though the
        // default order is by name.
        const std::pair<std::string, std::string> cases[] = {
            {"first: 0", invalid + bad_first},
            {"first: 201", invalid + bad_first},
            {"first: 200", ""},
            {"first: -1, after: \"x\", browse: {minSizeKib: -1}",
             invalid + bad_first + " " + bad_after},
            {"after: \"\"", invalid + bad_after},
            {"after: \"p1.\"", invalid + bad_after},
            {"after: \"P1.61." + id + "\"", invalid + bad_after},
            {"after: \"p1.6." + id + "\"", invalid + bad_after},
            {"after: \"p1.ff." + id + "\"", invalid + bad_after},
            {"after: \"p1.61.x\"", invalid + bad_after},
            {"after: \"p1.61." + id + ".\"", invalid + bad_after},
            {"after: \"p1.61." + id + ".-\"", invalid + bad_after},
            {"after: \"p1.61." + id + ".-5\"", ""},
            {"browse: {language: \"" + std::string(128, 'x') + "\"}", ""},
            {"browse: {language: \"" + std::string(129, 'x') + "\"}",
             invalid + "language: Give a primary language of 1 to 128 bytes."},
            {"browse: {language: \"   \", minSizeKib: 10, maxSizeKib: 5}",
             invalid + "language: Give a primary language of 1 to 128 bytes."},
            {"browse: {minSizeKib: 10, maxSizeKib: 5}",
             invalid + "browse: Use nonnegative repository sizes, with the minimum first."},
            {"browse: {maxSizeKib: -1}",
             invalid + "browse: Use nonnegative repository sizes, with the minimum first."},
        };
        for (const auto& [arguments, expected] : cases) {
            SCOPED_TRACE(arguments);
            const std::string query =
                fmt::format("{{ projects({}) {{ edges {{ cursor }} }} }}", arguments);
            auto answer = co_await ask(query);
            EXPECT_EQ(refusal(answer), expected);
        }

        const TokenRequest builder(AccessKind::Builder, AccessScope::Builder);
        auto built = co_await hub.issue(builder);
        // The extension is on and the query is valid by now, so the refusal can only come from the
        // kind of token.
        auto refused = co_await ask("{ projects { languages } }", json::object(), built.bearer());
        EXPECT_EQ(refusal(refused),
                  "A builder token may only claim and report build jobs. (FORBIDDEN)");
        const TokenRequest reader(AccessKind::ApiKey, AccessScope::Read);
        auto key = co_await hub.issue(reader);
        // Read scope is enough for both the list and a single project, including the languages.
        auto read = co_await ask("{ projects { languages } project(slug: \"alpha\") { id } }",
                                 json::object(), key.bearer());
        EXPECT_EQ(refusal(read), "");
    });
}

TEST_F(ProjectsApi, ShowsRepositoriesWithTheirAccessAndAShownAddress) {
    const Catalogue c = catalogue();
    c.switch_on();
    // Two accounts with different standing: the repository under the paused one reads PAUSED,
    // while those under account 2 show their own state.
    c.account(1, "2024-01-01 00:00:00+00", "paused_at = now()");
    c.account(2, "2024-01-01 00:00:00+00");
    c.project(1, "hello-world", "hello-world");
    // Stored with a plain http address, which must come out as the configured web origin with the
    // same path. The three others keep their https address as stored.
    c.repository(1, 1, "acme/hello-world",
                 fmt::format("account_id = '{}', html_url = 'http://github.com/acme/hello-world', "
                             "listed_at = '2024-04-01 10:00:00+00', default_branch = 'main', "
                             "description = 'Hi', pushed_at = '2024-04-01 09:00:00.5+00'",
                             aid(1)));
    // The later of the two listing times, 11:00 against 10:00, so the project's `syncedAt` comes
    // from this repository although it is gone.
    c.repository(2, 1, "acme/hello-api",
                 fmt::format("account_id = '{}', listed_at = '2024-04-01 11:00:00+00', gone_at = "
                             "now(), private = true",
                             aid(2)));
    c.repository(3, 1, "acme/hello-docs",
                 fmt::format("account_id = '{}', left_out_at = now(), fork = true", aid(2)));
    c.repository(4, 1, "acme/hello-old", "archived = true");
    hub.run([&]() -> asio::awaitable<void> {
        json::object variables;
        variables["slug"] = "hello-world";
        auto answer = co_await ask(
            "query ProjectAccess($slug: String!) { project(slug: $slug) { id syncedAt "
            "repositories { id fullName url defaultBranch private archived fork description "
            "pushedAt leftOut gone access } } }",
            std::move(variables));
        // Compares the whole answer as text, so key order, explicit nulls, time format and the
        // order of first sight all count. Half a second is written as ".500". Adding or reordering
        // a selected field in the query means changing this text too.
        EXPECT_EQ(
            json::serialize(answer),
            fmt::format(
                R"({{"data":{{"project":{{"id":"{}","syncedAt":"2024-04-01T11:00:00+00:00",)"
                R"("repositories":[)"
                R"({{"id":"{}","fullName":"acme/hello-world","url":"https://github.test/acme/hello-world",)"
                R"("defaultBranch":"main","private":false,"archived":false,"fork":false,)"
                R"("description":"Hi","pushedAt":"2024-04-01T09:00:00.500+00:00",)"
                R"("leftOut":false,"gone":false,"access":"PAUSED"}},)"
                R"({{"id":"{}","fullName":"acme/hello-api","url":"https://github.com/acme/hello-api",)"
                R"("defaultBranch":null,"private":true,"archived":false,"fork":false,)"
                R"("description":null,"pushedAt":null,"leftOut":false,"gone":true,"access":"GONE"}},)"
                R"({{"id":"{}","fullName":"acme/hello-docs","url":"https://github.com/acme/hello-docs",)"
                R"("defaultBranch":null,"private":false,"archived":false,"fork":true,)"
                R"("description":null,"pushedAt":null,"leftOut":true,"gone":false,"access":"LEFT_OUT"}},)"
                R"({{"id":"{}","fullName":"acme/hello-old","url":"https://github.com/acme/hello-old",)"
                R"("defaultBranch":null,"private":false,"archived":true,"fork":false,)"
                R"("description":null,"pushedAt":null,"leftOut":false,"gone":false,"access":"NOT_CONNECTED"}}]}}}}}})",
                pid(1), rid(1), rid(2), rid(3), rid(4)));
    });
}

// The calls the runtime login made since the last reset, by statement.
struct Counted {
    // Excludes the look-up of the caller's token, which may or may not run for a given request.
    long all = 0;
    long languages = 0;
    long standings = 0;
    long catalogue = 0;  // statements that read the projects schema
};

TEST_F(ProjectsApi, APageCostsTheSameStatementsAtEverySizeAndReadsLanguagesOnlyWhenAsked) {
    const Catalogue c = catalogue();
    c.switch_on();
    // One account for each of a project's three repositories. Even a page of one project therefore
    // touches all three accounts, and the number of standing reads can be compared across page
    // sizes.
    for (int a = 1; a <= 3; ++a) {
        c.account(a, "2024-01-01 00:00:00+00");
    }
    // 210 projects are more than the largest page of 200, so each size asked for below can be
    // filled. The repositories are numbered i * 3 + k with k from 0 to 2: project 1 gets 3 to 5,
    // project 2 gets 6 to 8, and so on without overlap up to 632. Each repository has one sign and
    // each project one resource, so the rows to load grow with the page while the statements must
    // not.
    c.sql(fmt::format(
        "INSERT INTO projects.projects (id, slug, name, created_at) SELECT "
        "('01900000-0000-7000-8001-' || lpad(i::text, 12, '0'))::uuid, 'p-' || i, 'P ' || i, "
        "now() FROM generate_series(1, 210) i; "
        "INSERT INTO projects.repositories (id, project_id, account_id, forge, external_id, "
        "full_name, html_url, private, archived, fork, original, first_seen_at, updated_at, "
        "primary_language) SELECT ('01900000-0000-7000-8002-' || lpad((i * 3 + k)::text, 12, "
        "'0'))::uuid, ('01900000-0000-7000-8001-' || lpad(i::text, 12, '0'))::uuid, (ARRAY['{}', "
        "'{}', '{}'])[1 + k]::uuid, 'github', (i * 3 + k)::text, 'acme/p-' || i || '-' || k, "
        "'https://github.com/acme/p', false, false, false, '{{}}', now(), now(), 'C' FROM "
        "generate_series(1, 210) i, generate_series(0, 2) k; "
        "INSERT INTO projects.signs (repository_id, origin, sign, path) SELECT id, 'tree', "
        "'dockerfile', 'Dockerfile' FROM projects.repositories; "
        "INSERT INTO projects.resources (id, project_id, kind, state, found_at) SELECT "
        "gen_random_uuid(), id, 'server', 'found', now() FROM projects.projects",
        aid(1), aid(2), aid(3)));
    db().count_statements();
    // The role's name is asked for and not assumed, since the counts are filtered by it.
    const std::string runtime = db().query_text(Login::Runtime, "select current_user");
    // Reads the counters and then clears them, so each call covers only what ran since the one
    // before. Calling it without using the result is how earlier work is dropped. It runs as
    // superuser, so its own queries fall outside the filter on the runtime role.
    auto counted = [&]() {
        const std::string where =
            "from pg_stat_statements where dbid = (select oid from pg_database where datname = "
            "current_database()) and userid = (select oid from pg_roles where rolname = '" +
            runtime + "')";
        Counted out;
        // A sum over no rows is NULL, which the coalesce turns into 0 so that the text can be
        // converted to a number.
        auto sum = [&](const std::string& filter) {
            return std::stol(db().query_text(Login::Superuser,
                                             "select coalesce(sum(calls), 0) " + where + filter));
        };
        // The caller's token look-up aside: a verdict kept from the
        // request before spares it, or not, as the moment falls.
        out.all = sum(" and query not like 'select t.id, t.operator_id, o.username%'");
        // These counts recognise statements by their text. Rewording the hub's SQL, even only the
        // start of the languages query, makes a count drop to 0 without any change in behaviour.
        out.languages = sum(" and query like 'SELECT DISTINCT r.primary_language%'");
        out.standings = sum(" and query like '%FROM sources.accounts%'");
        out.catalogue = sum(" and query like '%projects.%'");
        // Must follow the four sums, as it clears what they read. Only this database's entries are
        // reset, for all users and all statements.
        db().run_sql(Login::Superuser,
                     "select pg_stat_statements_reset(0, (select oid from pg_database where "
                     "datname = current_database()), 0)");
        return out;
    };
    hub.run([&]() -> asio::awaitable<void> {
        // Issues the kept login and does what belongs to a first request. The call after it throws
        // those statements away, so that the page of 1 is not charged for them.
        co_await ask("{ __typename }");
        counted();
        std::vector<long> totals;
        for (int first : {1, 50, 200}) {
            SCOPED_TRACE(first);
            const std::string query = fmt::format(
                "{{ projects(first: {}) {{ edges {{ cursor node {{ id repositories {{ access }} "
                "resources {{ evidence {{ sign }} }} }} }} }} }}",
                first);
            auto page = co_await ask(query);
            EXPECT_EQ(page.at("data").at("projects").at("edges").as_array().size(),
                      static_cast<std::size_t>(first));
            // Taken right after the answer: any hub request in between would be added to this
            // page's count.
            const Counted n = counted();
            EXPECT_EQ(n.languages, 0);
            EXPECT_EQ(n.standings, 3);
            // The page, the repositories, the resources and the evidence.
            EXPECT_EQ(n.catalogue, 4);
            totals.push_back(n.all);
        }
        // Pages with 3, 150 and 600 repositories cost the same total, which would fail if anything
        // were loaded project by project.
        EXPECT_EQ(totals[0], totals[1]);
        EXPECT_EQ(totals[1], totals[2]);

        // However `languages` is selected, one statement more.
        const char* selected[] = {
            "{ projects(first: 50) { languages edges { cursor } } }",
            "{ projects(first: 50) { ...Page } } fragment Page on ProjectConnection { edges { "
            "cursor } ...Languages } fragment Languages on ProjectConnection { languages }",
            "{ projects(first: 50) { edges { cursor } ... on ProjectConnection { languages } } }",
            "{ a: projects(first: 50) { edges { cursor } } a: projects(first: 50) { languages } }",
        };
        for (const char* query : selected) {
            SCOPED_TRACE(query);
            auto page = co_await ask(query);
            EXPECT_EQ(refusal(page), "");
            // The list sits under the key "a" in the aliased query and under "projects" in the
            // others, so the first key of the data is used.
            EXPECT_EQ(
                json::serialize(
                    page.at("data").at(page.at("data").as_object().begin()->key()).at("languages")),
                R"(["C"])");
            const Counted n = counted();
            EXPECT_EQ(n.languages, 1);
            // These queries select neither repositories nor resources and still cost the full page
            // plus one, so the total does not shrink with a smaller selection.
            EXPECT_EQ(n.all, totals[0] + 1);
        }

        // A slug too long for any project is answered without a read.
        const std::string by_long_slug =
            fmt::format("{{ project(slug: \"{}\") {{ id }} }}", std::string(121, 'p'));
        auto unread = co_await ask(by_long_slug);
        EXPECT_EQ(json::serialize(unread), R"({"data":{"project":null}})");
        // Only reads of the projects schema have to be absent. The request may still run others,
        // such as the check of the switch.
        EXPECT_EQ(counted().catalogue, 0);
    });
}

TEST(ProjectsPage, KeepsByteOrderAndPagesOnADatabaseCollatedByIcu) {
    // PostgreSQL lets a new database differ from its template in locale provider only when the
    // template is template0.
    pelko::testing::TestDatabase db("TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'en-US'");
    ASSERT_EQ(test_support::migrate(db.owner_url()), "");
    const Catalogue c{db};
    // Chosen so that the two orders disagree: by bytes "é" comes after "zed", while English
    // collation puts it next to "e". "b" and "B" share a sort name and have ids 1 and 5, so the id
    // decides between them.
    const char* names[] = {"b", "é", "a-b", "Zed", "B"};
    for (int i = 0; i < 5; ++i) {
        c.project(i + 1, names[i], fmt::format("p-{}", i + 1));
        c.repository(i + 1, i + 1, fmt::format("acme/p-{}", i + 1),
                     fmt::format("primary_language = '{}'", names[i]));
    }
    ASSERT_NE(db.query_text(Login::Owner,
                            "select string_agg(name, ' ' order by lower(name), id) from "
                            "projects.projects"),
              "a-b b B Zed é")
        << "the database's own order must differ for the test to mean anything";
    // Calls the store's reads directly through a pool under the runtime login, without a hub or a
    // request.
    pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        std::vector<std::string> paged;
        std::optional<page::After> after;
        // Five rounds are a ceiling; five rows in pages of two need three.
        for (int round = 0; round < 5; ++round) {
            store::reads::PageAsk ask;
            ask.after = after;
            // One row more than the page of two. The third row only tells that another page exists
            // and is cut off before the names are collected.
            ask.limit = 3;
            auto rows = co_await store::reads::page(*pool, ask);
            PELKO_CO_ASSERT(rows.has_value());
            const bool more = rows->size() > 2;
            if (more) {
                rows->resize(2);
            }
            for (const auto& r : *rows) {
                paged.push_back(r.name);
            }
            if (!more) {
                break;
            }
            // Read after the cut, so it is the last row shown. Taking the extra row instead would
            // skip it on the next page. The pages are "a-b" and "b", then "B" and "Zed", then "é",
            // so the tie between "b" and "B" lies across the first edge.
            const auto& last = rows->back();
            // The key goes through the cursor's text form and back, as it would between two
            // requests, so this also checks that it survives the trip.
            after = *page::decode_cursor(page::encode_cursor({last.rank, last.sort_name, last.id}));
        }
        // Equal sort names ("b", "B") by id.
        EXPECT_EQ(paged, (std::vector<std::string>{"a-b", "b", "B", "Zed", "é"}));
        auto languages = co_await store::reads::languages(*pool, false);
        PELKO_CO_ASSERT(languages.has_value());
        // Languages are sorted by their bytes as written and not lower-cased, so the capitals "B"
        // and "Zed" come first, unlike in the list of projects.
        EXPECT_EQ(*languages, (std::vector<std::string>{"B", "Zed", "a-b", "b", "é"}));
    });
}

// Project hello-world: repository 1 (a Dockerfile, account 1) and 2 (a
// vercel.json, account 2), 3 (a compose file, left out, account 1) and 4
// (no account, left out); resources: server and vercel found, cloudflare
// confirmed.
void seed_hello(const Catalogue& c) {
    c.switch_on();
    // The hub's clock stands at 2023-11-14 22:13:20 when a test begins, so account 1 is due only
    // days later while account 2 is already overdue. The restoring test needs one of each.
    c.account(1, "2023-11-20 00:00:00+00");
    c.account(2, "2023-11-01 00:00:00+00");
    c.project(1, "hello-world", "hello-world");
    c.repository(1, 1, "acme/hello-world", fmt::format("account_id = '{}'", aid(1)));
    c.repository(2, 1, "acme/hello-web", fmt::format("account_id = '{}'", aid(2)));
    c.repository(3, 1, "acme/hello-ops",
                 fmt::format("account_id = '{}', left_out_at = '2024-01-01 00:00:00+00'", aid(1)));
    c.repository(4, 1, "acme/hello-app", "left_out_at = '2024-01-01 00:00:00+00'");
    c.sign(1, "dockerfile", "Dockerfile");
    c.sign(2, "vercel_json", "vercel.json");
    c.sign(3, "compose_file", "compose.yaml");
    // The empty path makes this a sign from deployments. It is the only one that leads to a
    // desktop application, so that resource appears just when repository 4 is restored.
    c.sign(4, "shell_conf", "");
    c.resource(1, 1, "server");
    c.resource(2, 1, "vercel");
    // No seeded sign supports this one. It shows that a confirmed resource stays whatever happens
    // to the repositories.
    c.resource(3, 1, "cloudflare", true);
}

// Selects the resources along with the change, so the answer itself must already show the
// proposals as they stand after it.
constexpr const char* kChoose =
    "mutation($id: ID!) { leaveOutRepository(id: $id) { slug repositories { id leftOut } "
    "resources { kind state } } }";
constexpr const char* kRestore =
    "mutation($id: ID!) { restoreRepository(id: $id) { slug resources { kind state foundAt } } }";

TEST_F(ProjectsApi, LeavingOutAndRestoringFollowTheKeptSignsAndRecordEachChange) {
    const Catalogue c = catalogue();
    seed_hello(c);
    auto resources = [&]() {
        return value(
            "select string_agg(kind || ':' || state, ' ' order by kind) from projects.resources");
    };
    // Aggregates to one text in the order written. The coalesce gives an empty string for an empty
    // log, where string_agg alone would be NULL.
    auto audits = [&]() {
        return value(
            "select coalesce(string_agg(action || ' ' || target_type || ' ' || target_id || ' ' "
            "|| change::text, E'\\n' order by at, id), '') from events.audit_log");
    };
    auto events = [&]() {
        return value(
            "select coalesce(string_agg(severity || ' ' || source || ' ' || message, E'\\n' "
            "order by at, id), '') from events.event_log");
    };
    // Taken before the first change, to show that leaving a repository out does not move any
    // account's next sync.
    const std::string accounts_before =
        value("select string_agg(next_sync_at::text, ' ' order by id) from sources.accounts");
    hub.run([&]() -> asio::awaitable<void> {
        // The last Dockerfile goes: the found server resource with it.
        auto left = co_await mutate(kChoose, rid(1));
        EXPECT_EQ(refusal(left), "");
        EXPECT_EQ(json::serialize(left.at("data").at("leaveOutRepository").at("resources")),
                  R"([{"kind":"VERCEL","state":"FOUND_IN_REPOSITORY"},)"
                  R"({"kind":"CLOUDFLARE","state":"CONFIRMED"}])");
        // The server proposal rested on repository 1's Dockerfile alone, as the compose file
        // belongs to a repository that is itself left out. The Cloudflare resource stays because
        // it is confirmed.
        EXPECT_EQ(resources(), "cloudflare:confirmed vercel:found");
        // The mark and the audit entry must carry the same time. The inner query has no filter and
        // works only while the log holds exactly one entry; the later checks take the latest time
        // instead.
        EXPECT_EQ(value(fmt::format("select left_out_at = (select at from events.audit_log) from "
                                    "projects.repositories where id = '{}'",
                                    rid(1))),
                  "t");
        EXPECT_EQ(audits(),
                  fmt::format(R"(deactivate project {} {{"leftOut": true, "repository": "{}"}})",
                              pid(1), rid(1)));
        EXPECT_EQ(events(), "info hub A repository was left out of project hello-world.");
        EXPECT_EQ(value("select string_agg(next_sync_at::text, ' ' order by id) from "
                        "sources.accounts"),
                  accounts_before);

        // Again: nothing is written.
        const std::string stamp = value(fmt::format(
            "select left_out_at::text from projects.repositories where id = '{}'", rid(1)));
        // Moves the hub's clock so that a second write of the mark would carry another time and
        // show up in the comparison.
        hub.clock().advance(std::chrono::minutes(5));
        auto again = co_await mutate(kChoose, rid(1));
        EXPECT_EQ(refusal(again), "");
        EXPECT_EQ(
            value(fmt::format("select left_out_at::text from projects.repositories where id = '{}'",
                              rid(1))),
            stamp);
        EXPECT_EQ(value("select count(*) from events.audit_log"), "1");

        // Restoring the compose file's repository proposes a server at once and
        // makes its account (due later) due now.
        auto restored = co_await mutate(kRestore, rid(3));
        EXPECT_EQ(refusal(restored), "");
        EXPECT_EQ(resources(), "cloudflare:confirmed server:found vercel:found");
        EXPECT_EQ(value("select found_at = (select max(at) from events.audit_log) from "
                        "projects.resources where kind = 'server'"),
                  "t");
        // Account 1 was due on 2023-11-20, after the hub's present time, so the restore has to
        // bring it forward to exactly the time of the audit entry.
        EXPECT_EQ(value(fmt::format("select next_sync_at = (select max(at) from events.audit_log) "
                                    "from sources.accounts where id = '{}'",
                                    aid(1))),
                  "t");
        EXPECT_EQ(
            value(fmt::format(
                "select left_out_at is null from projects.repositories where id = '{}'", rid(3))),
            "t");
        EXPECT_EQ(events(),
                  "info hub A repository was left out of project hello-world.\n"
                  "info hub A repository was restored to project hello-world.");
        auto restore_again = co_await mutate(kRestore, rid(3));
        EXPECT_EQ(refusal(restore_again), "");
        EXPECT_EQ(value("select count(*) from events.audit_log"), "2");

        // Restoring 1 (account 2 is already due in the past, account 1 now):
        // its past time stays; a repository without an account asks for none.
        c.sql(fmt::format("UPDATE projects.repositories SET account_id = '{}' WHERE id = '{}'",
                          aid(2), rid(1)));
        // Read after repository 1 was handed to account 2. The restore must leave this overdue
        // time alone: replacing it with the present would push the account back behind others that
        // are due.
        const std::string past = value(
            fmt::format("select next_sync_at::text from sources.accounts where id = '{}'", aid(2)));
        auto first_back = co_await mutate(kRestore, rid(1));
        EXPECT_EQ(refusal(first_back), "");
        EXPECT_EQ(value(fmt::format(
                      "select next_sync_at::text from sources.accounts where id = '{}'", aid(2))),
                  past);
        auto app = co_await mutate(kRestore, rid(4));
        EXPECT_EQ(refusal(app), "");
        // Repository 1's Dockerfile supports the server that the compose file had already
        // proposed, so there is still one. The desktop application comes from repository 4.
        EXPECT_EQ(resources(),
                  "cloudflare:confirmed desktop_application:found server:found vercel:found");
        // Repositories 3, 1 and 4 each count once. The repeated restore of 3 added nothing.
        EXPECT_EQ(value("select count(*) from events.audit_log where action = 'activate'"), "3");

        // Leaving all out keeps only the confirmed resource and moves the
        // project to the left-out side.
        for (int r = 1; r <= 4; ++r) {
            auto out = co_await mutate(kChoose, rid(r));
            EXPECT_EQ(refusal(out), "");
        }
        EXPECT_EQ(resources(), "cloudflare:confirmed");
        // The project leaves the kept list only when its last kept repository goes, and it is then
        // found on the other side.
        auto kept = co_await ask("{ projects { edges { node { slug } } } }");
        EXPECT_TRUE(slugs(kept).empty());
        auto aside = co_await ask("{ projects(leftOut: true) { edges { node { slug } } } }");
        EXPECT_EQ(slugs(aside), (std::vector<std::string>{"hello-world"}));

        // Refusals: no such repository, a malformed id, the extension off.
        const std::string audited = value("select count(*) from events.audit_log");
        auto unknown = co_await mutate(kRestore, pid(1));
        EXPECT_EQ(refusal(unknown), "No repository has this ID. (NOT_FOUND)");
        auto malformed = co_await mutate(kChoose, std::string("repository-1"));
        EXPECT_EQ(refusal(malformed),
                  "Some input is not valid. (VALIDATION) id: That id is not valid.");
        // The same malformed id as just before now meets the conflict, so the switch is checked
        // ahead of the id.
        c.switch_off();
        auto off = co_await mutate(kChoose, std::string("repository-1"));
        EXPECT_EQ(refusal(off), "Projects is off. Set it on in Settings. (CONFLICT)");
        // None of the refused calls may leave an audit entry.
        EXPECT_EQ(value("select count(*) from events.audit_log"), audited);
    });
}

asio::awaitable<std::vector<std::string>> ProjectsApi::flip(int rounds, int phase) {
    std::vector<std::string> refused;
    // An even round leaves out and an odd one restores. Phase 0 starts with leaving out and phase
    // 1 with restoring, so two flips side by side send opposite changes. A call that finds the
    // repository already in the wanted state is not refused and adds nothing to the result.
    for (int round = phase; round < rounds + phase; ++round) {
        const char* mutation = round % 2 == 0 ? kChoose : kRestore;
        auto answer = co_await mutate(mutation, rid(1));
        if (!refusal(answer).empty()) {
            refused.push_back(refusal(answer));
        }
    }
    co_return refused;
}

// Until a backend of the database waits on a lock of this kind, or `done`:
// true when it did within 10 seconds.
asio::awaitable<bool> lock_waited(const pg::Pool& pool, std::string kind, const bool& done) {
    // `done` is a reference to the caller's flag, which another branch sets while this one sleeps,
    // so it must outlive the wait. Without it, a request that finished without ever blocking would
    // keep this polling until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!done) {
        // `kind` may name several wait events separated by commas, such as "transactionid,tuple";
        // any one of them counts. A failed query is treated like no waiter and is tried again
        // after the pause.
        auto waiting = co_await pool.query_value<std::int64_t>(
            "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
            "wait_event = ANY(string_to_array($1, ','))",
            kind);
        if (waiting && *waiting > 0) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            co_return false;
        }
        // The pause suspends only this branch, which gives the hub's requests on the same executor
        // time to run.
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

// A leave-out whose transaction holds the repository's row while it waits,
// and a restore of the same repository sent meanwhile: the restore waits for
// the leave-out's commit, then undoes it. Each writes its audit entry, and
// the state of the last commit stands.
TEST_F(ProjectsApi, ALeaveOutAndARestoreAtOnceTakeTheRowInTurn) {
    using namespace asio::experimental::awaitable_operators;
    const Catalogue c = catalogue();
    seed_hello(c);
    // The leave-out's change of the mark waits, its row taken, for a lock
    // the test holds.
    c.sql(
        "CREATE FUNCTION public.held() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
        "pg_advisory_xact_lock(7106); RETURN NEW; END $$; CREATE TRIGGER held AFTER UPDATE OF "
        "left_out_at ON projects.repositories FOR EACH ROW EXECUTE FUNCTION public.held()");
    // The trigger fires after the row's update, so the leave-out already holds the row lock when
    // it stops at the advisory lock. A trigger before the update could stop it without the row,
    // and the restore would then have nothing to wait for.
    hub.run([&]() -> asio::awaitable<void> {
        // Has the login issued before the branches start, so that they share it.
        co_await ask("{ __typename }");
        auto ex = co_await asio::this_coro::executor;
        // A pool apart from the hub's, for the barrier and the polling, so that the waiting
        // requests and the test do not compete for connections.
        auto side = co_await pg::Pool::connect(ex, hub.database().runtime_url());
        PELKO_CO_ASSERT(side.has_value());
        auto barrier = co_await side->begin();
        PELKO_CO_ASSERT(barrier.has_value());
        // Held by the open transaction until its commit below, which is what keeps the leave-out
        // waiting.
        auto locked = co_await barrier->query("SELECT pg_advisory_xact_lock(7106)");
        PELKO_CO_ASSERT(locked.has_value());
        bool left = false;
        bool restored = false;
        std::vector<std::string> refused;
        auto leave = [&]() -> asio::awaitable<void> {
            auto answer = co_await mutate(kChoose, rid(1));
            refused.push_back(refusal(answer));
            left = true;
        };
        auto restore = [&]() -> asio::awaitable<void> {
            // The restore is sent only once the leave-out is seen waiting. Sent earlier, it could
            // find the repository still kept, change nothing and leave the leave-out as the last
            // word.
            EXPECT_TRUE(co_await lock_waited(*side, "advisory", left));
            auto answer = co_await mutate(kRestore, rid(1));
            refused.push_back(refusal(answer));
            restored = true;
        };
        auto release = [&]() -> asio::awaitable<void> {
            // Once the restore waits on the leave-out's row (or has answered).
            EXPECT_TRUE(co_await lock_waited(*side, "advisory", left));
            // PostgreSQL shows a session blocked on a row as waiting for the holder's transaction
            // id, or for the tuple when it queues behind another waiter. Both names are accepted.
            EXPECT_TRUE(co_await lock_waited(*side, "transactionid,tuple", restored));
            // Ends the barrier's transaction and frees the advisory lock: the leave-out finishes
            // and commits, and only then does the restore get the row.
            auto committed = co_await barrier->commit();
            EXPECT_TRUE(committed.has_value());
        };
        // All three branches run together and the await ends when each has finished. They hold the
        // flags and the list above by reference, which is why those are declared outside them.
        co_await (leave() && restore() && release());
        EXPECT_EQ(refused, (std::vector<std::string>{"", ""}));
    });
    // One entry each, the leave-out first. Entries of the same time are ordered by id, which
    // matters as the hub's clock is not moved here.
    EXPECT_EQ(value("select string_agg(action, ' ' order by at, id) from events.audit_log"),
              "deactivate activate");
    EXPECT_EQ(value(fmt::format(
                  "select left_out_at is null from projects.repositories where id = '{}'", rid(1))),
              "t");
}

constexpr const char* kConfirm =
    "mutation($id: ID!) { confirmProjectResource(id: $id) { id kind state foundAt confirmedAt "
    "evidence { sign path } } }";

TEST_F(ProjectsApi, ConfirmsAFoundResourceOnceForAnyTokenButABuilders) {
    const Catalogue c = catalogue();
    seed_hello(c);
    hub.run([&]() -> asio::awaitable<void> {
        // An API key with write scope may confirm; the operator's own login is not needed.
        const TokenRequest key_request(AccessKind::ApiKey, AccessScope::Write);
        auto key = co_await hub.issue(key_request);
        auto confirmed = co_await mutate(kConfirm, xid(1), key.bearer());
        // `confirmedAt` is the hub's clock, which puts it before the seeded `foundAt` of 2024.
        // Evidence lists only the Dockerfile, as the compose file's repository is left out.
        EXPECT_EQ(json::serialize(confirmed),
                  fmt::format(R"({{"data":{{"confirmProjectResource":{{"id":"{}","kind":"SERVER",)"
                              R"("state":"CONFIRMED","foundAt":"2024-02-01T00:01:00+00:00",)"
                              R"("confirmedAt":"2023-11-14T22:13:20+00:00","evidence":)"
                              R"([{{"sign":"DOCKERFILE","path":"Dockerfile"}}]}}}}}})",
                              xid(1)));
        // The confirmer is recorded as "operator" although the call came with an API key.
        EXPECT_EQ(value(fmt::format("select confirmed_by from projects.resources where id = '{}'",
                                    xid(1))),
                  "operator");
        EXPECT_EQ(
            value("select string_agg(action || ' ' || target_type || ' ' || target_id || ' ' "
                  "|| change::text, E'\\n') from events.audit_log"),
            fmt::format(
                R"(accept project {} {{"kind": "server", "state": "confirmed", "resource": "{}"}})",
                pid(1), xid(1)));
        EXPECT_EQ(value("select string_agg(severity || ' ' || source || ' ' || message, E'\\n') "
                        "from events.event_log"),
                  "info hub A resource of project hello-world was confirmed.");

        // A second confirmation is a conflict, whether the first came from this mutation or was
        // seeded. A repository's id is a valid UUID and so counts as not found and not as
        // malformed.
        const std::pair<std::string, std::string> refused[] = {
            {xid(1), "This resource is already confirmed. (CONFLICT)"},
            {xid(3), "This resource is already confirmed. (CONFLICT)"},
            {rid(1), "No resource has this ID. (NOT_FOUND)"},
            {"x", "Some input is not valid. (VALIDATION) id: That id is not valid."},
        };
        for (const auto& [id, message] : refused) {
            auto answer = co_await mutate(kConfirm, id);
            EXPECT_EQ(refusal(answer), message) << id;
        }
        const TokenRequest builder(AccessKind::Builder, AccessScope::Builder);
        auto built = co_await hub.issue(builder);
        // Uses resource 2, which is still only found, so nothing but the token can be the reason
        // for the refusal.
        auto forbidden = co_await mutate(kConfirm, xid(2), built.bearer());
        EXPECT_EQ(refusal(forbidden),
                  "A builder token may only claim and report build jobs. (FORBIDDEN)");
        const TokenRequest reader(AccessKind::ApiKey, AccessScope::Read);
        auto read_only = co_await hub.issue(reader);
        for (const char* mutation : {kConfirm, kChoose, kRestore}) {
            // A resource's id is passed to the two repository mutations as well. They still answer
            // with the scope's refusal and not with "not found", so the scope is checked before
            // the row is looked up.
            auto answer = co_await mutate(mutation, xid(2), read_only.bearer());
            EXPECT_EQ(refusal(answer), "This token may only read. (FORBIDDEN)") << mutation;
        }
        // The one successful confirmation is the only entry; the refused calls left none.
        EXPECT_EQ(value("select count(*) from events.audit_log"), "1");
        EXPECT_EQ(
            value(fmt::format("select state from projects.resources where id = '{}'", xid(2))),
            "found");
    });
}

// One sync page as the intake takes it: the account's row, then the
// repository's; with `move`, the page lists the repository under this
// account, which it then belongs to.
asio::awaitable<std::string> sync_page(pg::Pool pool, std::string account, std::string repository,
                                       bool move) {
    // Returns the database's description of the first failure, or an empty string after a commit.
    // An aborted deadlock thus reaches the test as text. The parameters are taken by value so that
    // they live in the coroutine's own frame.
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return pg::describe(tx.error());
    }
    // Account before repository is the order that matters. If a mutation locked the repository
    // first and then wanted the account, each side could hold what the other waits for, and
    // PostgreSQL would abort one of them.
    auto fenced = co_await tx->query(
        "SELECT id FROM sources.accounts WHERE id = $1::uuid FOR UPDATE", account);
    if (!fenced) {
        co_return pg::describe(fenced.error());
    }
    auto locked = co_await tx->query(
        "SELECT id FROM projects.repositories WHERE id = $1::uuid FOR UPDATE", repository);
    if (!locked) {
        co_return pg::describe(locked.error());
    }
    // Changes the owner while both rows are locked. A restore that read the account before getting
    // the repository's lock may then be looking at the wrong one, which is the case the second
    // half of the deadlock test aims at.
    if (move) {
        auto moved = co_await tx->execute(
            "UPDATE projects.repositories SET account_id = $2::uuid WHERE id = $1::uuid",
            repository, account);
        if (!moved) {
            co_return pg::describe(moved.error());
        }
    }
    auto done = co_await tx->commit();
    co_return done ? std::string() : pg::describe(done.error());
}

// Pages of the repository's own account, or with `move` of both accounts in
// turn, each taking the repository over.
asio::awaitable<std::vector<std::string>> sync_pages(pg::Pool pool, int rounds, bool move) {
    std::vector<std::string> errors;
    for (int round = 0; round < rounds; ++round) {
        // With `move` the rounds take accounts 1, 2, 1, 2 in turn, so the repository changes hands
        // over and over. Without it, account 1 is used throughout, which is the one repository 1
        // is seeded with.
        std::string account = aid(move ? 1 + round % 2 : 1);
        auto error = co_await sync_page(pool, std::move(account), rid(1), move);
        if (!error.empty()) {
            errors.push_back(std::move(error));
        }
    }
    co_return errors;
}

TEST_F(ProjectsApi, LeaveOutsAndRestoresNeverDeadlockWithASyncPage) {
    using namespace asio::experimental::awaitable_operators;
    const Catalogue c = catalogue();
    seed_hello(c);
    constexpr int rounds = 40;
    hub.run([&]() -> asio::awaitable<void> {
        // Has the login issued before the two flips start together and would each find none.
        co_await ask("{ __typename }");
        // Two clients flip the repository in opposite turns, so that its mark
        // changes between a restore's two reads, beside the account's sync;
        // then again while syncs move it between the two accounts.
        for (const bool move : {false, true}) {
            SCOPED_TRACE(move ? "moving" : "staying");
            // Nothing runs until the combined awaitable is awaited on the next line. The flips
            // start in opposite phases and share repository 1 with the sync, so all three compete
            // for the same rows through 40 rounds each.
            auto all = flip(rounds, 0) && flip(rounds, 1) && sync_pages(hub.pool(), rounds, move);
            auto [first, second, synced] = co_await std::move(all);
            // The streamed message is evaluated only when the expectation fails, so `front` is not
            // called on an empty list. A deadlock would appear here as a refusal, or below as a
            // database error.
            EXPECT_TRUE(first.empty()) << first.front();
            EXPECT_TRUE(second.empty()) << second.front();
            EXPECT_TRUE(synced.empty()) << synced.front();
        }
        // Guards against a hollow pass: if no flip had changed anything, there would have been
        // hardly any locks to collide on.
        EXPECT_NE(value("select count(*) from events.audit_log"), "0");
    });
}

}  // namespace
}  // namespace hub::work::projects
