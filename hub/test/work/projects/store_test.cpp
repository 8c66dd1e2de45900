// The catalogue on PostgreSQL: its schema's rules, the repository intake
// taking GitHub-shaped replies through the real provider page by page, an
// account's records forgotten, the reads, the extension gate; and a whole
// sync through the engine against the GitHub stand-in.

#include "work/projects/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "engine/sources/acquisition/stored_key.hpp"
#include "engine/sources/run.hpp"
#include "engine/sources/sources.hpp"
#include "fleet/credentials/credentials.hpp"
#include "graphql/execution.hpp"
#include "pg/pool.hpp"
#include "provider_github/declaration.hpp"
#include "support/github_stand_in.hpp"
#include "support/migrated_database.hpp"
#include "support/repository_scenario.hpp"
#include "testing/async.hpp"
#include "testing/netns.hpp"
#include "work/projects/browse.hpp"
#include "work/projects/error.hpp"
#include "work/projects/forge/reach.hpp"
#include "work/projects/intake.hpp"
#include "work/projects/model.hpp"
#include "work/projects/store/choices.hpp"
#include "work/projects/store/reads.hpp"

namespace hub::work::projects {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using engine::sources::Page;
using engine::sources::Taken;
using pelko::testing::Login;
using test_support::RepositoryScenario;
using test_support::ScenarioRepository;

// Sets the id and the full name only; the other fields keep the defaults of ScenarioRepository,
// and a test overwrites the ones its case turns on. The id comes back from the database as
// external_id, which is how the tests find the row again.
ScenarioRepository repo(std::uint64_t id, std::string name) {
    ScenarioRepository r;
    r.id = id;
    r.full_name = std::move(name);
    return r;
}

// The tests prepare and inspect rows as the owner, while the code under test connects through
// runtime_url(), so a right that only the owner holds cannot hide a failure in the intake or the
// reads. Several tests compare whole tables, so they count on starting with no projects,
// repositories or resources.
class Catalogue : public ::testing::Test {
  protected:
    void SetUp() override { db_.emplace(); }

    // Gives the answer as text, so expectations are written in PostgreSQL's output form: a boolean
    // cast to text is "true", a count is "0".
    std::string sql(const std::string& text) const { return db_->query_text(Login::Owner, text); }
    void exec(const std::string& text) const { db_->run_sql(Login::Owner, text); }

    // The account's own id doubles as its instance_key, so two accounts in one test never share a
    // key. The label is pasted into the statement between quotes and must not hold a quote itself.
    SourceAccountId account(const std::string& label = "Ops") {
        const auto id = SourceAccountId::make();
        exec(
            fmt::format("INSERT INTO sources.accounts (id, source, label, instance_key, "
                        "next_sync_at, created_at) VALUES ('{}', 'github', '{}', '{}', now(), "
                        "now())",
                        id.to_string(), label, id.to_string()));
        return id;
    }

    // What one sync did. A page enters pages only after its commit, while its request enters asked
    // before the take, so after a failed take asked is one longer than pages and error holds the
    // displayed reason.
    struct Synced {
        std::vector<Taken> pages;
        std::vector<std::string> asked;
        std::optional<std::string> error;
        // Adds up the counts over the committed pages. One repository can count on more than one
        // page, for example as inserted by the listing and as changed by its history, so a test
        // that means the listing alone reads pages[0] instead.
        Taken total() const {
            Taken t;
            for (const auto& p : pages) {
                t.inserted += p.inserted;
                t.changed += p.changed;
                t.unchanged += p.unchanged;
                t.removed += p.removed;
                t.problems.insert(t.problems.end(), p.problems.begin(), p.problems.end());
            }
            return t;
        }
    };

    // One sync of the account by hand, as the engine drives the intake:
    // each page's take on its own transaction, committed when it succeeds.
    Synced sync(SourceAccountId account, const RepositoryScenario& scenario,
                std::size_t most_pages = 100000) {
        Synced out;
        pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db_->runtime_url());
            PELKO_CO_ASSERT(pool.has_value());
            const auto intake = intake::shared();
            // The first sync of an account finds no entry, so operator[] makes a null value and
            // begin starts from that; a later sync starts from the slice the previous one left.
            bj::value slice = intake->begin(slices_[account.to_string()]);
            // A small most_pages stops the sync part-way with its slice kept: 1 takes the
            // listing's first page, 3 takes two more after it. The next call for the same account
            // hands that unfinished slice to begin.
            for (std::size_t n = 0; n < most_pages; ++n) {
                auto request = intake->next_request(slice);
                if (!request) {
                    break;
                }
                // Joins path and query into one string, such as "/path?a=1&b=2", without any
                // percent-encoding. It serves only the assertions; the scenario answers the
                // request object itself.
                std::string asked = request->path;
                for (std::size_t i = 0; i < request->query.size(); ++i) {
                    asked += (i == 0 ? "?" : "&") + request->query[i].first + "=" +
                             request->query[i].second;
                }
                out.asked.push_back(asked);
                const auto reply = scenario.answer(*request);
                auto tx = co_await pool->begin();
                PELKO_CO_ASSERT(tx.has_value());
                // Both views point into reply, which lives in this iteration and so outlasts the
                // awaited take. They stay empty when the reply has no such part, which keeps an
                // absent link or body distinct from an empty one.
                std::optional<std::string_view> link;
                std::optional<std::string_view> body;
                if (reply.link) {
                    link = *reply.link;
                }
                if (reply.body) {
                    body = *reply.body;
                }
                const Page page{*request, slice, account, reply.status, link, body, now_};
                auto taken = co_await intake->take(*tx, page);
                // Leaving the loop here destroys tx without a commit, so nothing the page wrote
                // remains. The slice is untouched too and still describes the last committed page.
                if (!taken) {
                    out.error = engine::sources::display(taken.error());
                    break;
                }
                auto committed = co_await tx->commit();
                PELKO_CO_ASSERT(committed.has_value());
                // The slice moves on only after the commit, so progress never runs ahead of the
                // stored rows. It has to be copied before the next line moves the whole take into
                // pages.
                slice = taken->slice;
                out.pages.push_back(std::move(*taken));
            }
            // Reached after a failed take as well, so the next sync resumes from the last
            // committed page instead of starting from null.
            slices_[account.to_string()] = slice;
        });
        // All pages of one sync carry the same time, and the next sync comes an hour later, so no
        // two syncs in a test share a time.
        now_ += 1h;
        return out;
    }

    // The column text is pasted in as an SQL expression, so callers can pass a cast, a row(...) or
    // a subquery as well as a plain name. A null result reads "NULL", distinct from an empty
    // string. The lookup ignores the account, so ids must differ across all the accounts of a
    // test.
    std::string of_repository(std::uint64_t id, const std::string& column) const {
        return sql(
            fmt::format("SELECT coalesce(({})::text, 'NULL') FROM projects.repositories "
                        "WHERE external_id = '{}'",
                        column, id));
    }

    // Optional so that the database is made in SetUp and not while the fixture is constructed.
    std::optional<test_support::MigratedDatabase> db_;
    // The last slice of each account, keyed by the account id's text. It stands in for the
    // engine's own storage between syncs made by hand.
    std::map<std::string, bj::value> slices_;
    // The time handed to the intake with each page, fixed so that it does not depend on the
    // machine's clock. Rows a test writes directly use the database's now() instead, so the two
    // kinds of time must not be compared.
    clock::Instant now_ = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + 9h;
};

// Stores one valid project and repository, then runs each case as the runtime login and checks
// whether the database took it. The last part deletes the account and then the project, to show
// which rows outlive their parent.
TEST_F(Catalogue, SchemaRefusesWhatItsRulesForbid) {
    const auto a = account();
    exec(fmt::format(
        "INSERT INTO projects.projects VALUES ('00000000-0000-7000-8000-000000000001', 'p', 'P', "
        "now()); INSERT INTO projects.repositories (id, project_id, account_id, forge, "
        "external_id, full_name, html_url, private, archived, fork, original, first_seen_at, "
        "updated_at) VALUES ('00000000-0000-7000-8000-0000000000a1', "
        "'00000000-0000-7000-8000-000000000001', '{}', 'github', '1', 'o/r', 'u', false, false, "
        "false, '{{}}', now(), now())",
        a.to_string()));
    const std::string project = "'00000000-0000-7000-8000-000000000001'";
    const std::string repository = "'00000000-0000-7000-8000-0000000000a1'";
    // The id is random and the name constant, so only the slug can decide whether the row is
    // stored.
    auto project_row = [](const std::string& slug) {
        return fmt::format(
            "INSERT INTO projects.projects VALUES (gen_random_uuid(), '{}', 'n', now())", slug);
    };
    // The optional part has the form column=value and is split at its first equals sign:
    // "stars=-1" adds ", stars" to the column list and ", -1" to the values. No account is given,
    // so the case that repeats external id 1 shows that a repository is unique even when the two
    // rows differ in account.
    auto repository_row = [&](const std::string& external_id, const std::string& more = "") {
        return fmt::format(
            "INSERT INTO projects.repositories (id, project_id, forge, external_id, full_name, "
            "html_url, private, archived, fork, original, first_seen_at, updated_at{}) VALUES "
            "(gen_random_uuid(), {}, 'github', '{}', 'o/r', 'u', false, false, false, '{{}}', "
            "now(), now(){})",
            more.empty() ? "" : ", " + more.substr(0, more.find('=')), project, external_id,
            more.empty() ? "" : ", " + more.substr(more.find('=') + 1));
    };
    // The path goes in without quotes, so the caller passes SQL: NULL for no path, or '' with its
    // quotes for an empty one.
    auto sign = [&](const std::string& path) {
        return fmt::format("INSERT INTO projects.signs VALUES ({}, 'tree', 'dockerfile', {})",
                           repository, path);
    };
    // The confirmation's time and person are raw SQL as well, which lets a case pass NULL for
    // either. Kind and state are quoted here.
    auto resource = [&](const std::string& kind, const std::string& state, const std::string& at,
                        const std::string& by) {
        return fmt::format(
            "INSERT INTO projects.resources VALUES (gen_random_uuid(), {}, '{}', '{}', now(), {}, "
            "{})",
            project, kind, state, at, by);
    };
    // The order of the cases matters, since some are refused only because of a row stored earlier.
    // "an empty path beside the null one" needs the null path in place, and "a second of one kind"
    // needs the confirmed server just before it: a found row with two nulls is otherwise valid.
    struct Case {
        std::string what;
        std::string statement;
        bool stored;
    } cases[] = {
        {"runs of letters and digits", project_row("a1-b2-c3"), true},
        {"doubled hyphen", project_row("a--b"), false},
        {"leading hyphen", project_row("-a"), false},
        {"trailing hyphen", project_row("a-"), false},
        {"upper case", project_row("Ab"), false},
        {"120 characters", project_row(std::string(120, 'a')), true},
        {"121 characters", project_row(std::string(121, 'b')), false},
        {"a slug taken", project_row("p"), false},
        {"external id with a leading zero", repository_row("0123"), true},
        {"external id with a letter", repository_row("12a"), false},
        {"external id of 21 digits", repository_row(std::string(21, '9')), false},
        {"the same repository twice", repository_row("1"), false},
        {"stars -1", repository_row("20", "stars=-1"), false},
        {"size -1", repository_row("21", "size_kib=-1"), false},
        {"commit count -1", repository_row("22", "commit_count=-1"), false},
        {"null metrics", repository_row("23", "stars=NULL"), true},
        {"a null path", sign("NULL"), true},
        {"an empty path beside the null one", sign("''"), false},
        {"found with both confirmations", resource("server", "found", "now()", "'operator'"),
         false},
        {"confirmed without its time", resource("server", "confirmed", "NULL", "'operator'"),
         false},
        {"confirmed without who", resource("server", "confirmed", "now()", "NULL"), false},
        {"confirmed", resource("server", "confirmed", "now()", "'operator'"), true},
        {"a second of one kind", resource("server", "found", "NULL", "NULL"), false},
        {"an unknown kind", resource("cloud", "found", "NULL", "NULL"), false},
    };
    pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_->runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        // Each statement runs by itself and not in one shared transaction, because PostgreSQL
        // refuses everything after the first error in a transaction. That would make later valid
        // cases fail and later invalid ones pass for no reason of their own.
        for (const auto& c : cases) {
            auto done = co_await pool->execute(c.statement);
            EXPECT_EQ(done.has_value(), c.stored) << c.what;
        }
    });
    // The account goes first, to show that its repository stays with a null account_id. Deleting
    // the project afterwards takes its repositories, signs and resources along; every such row
    // this test stored belongs to that one project, so the sum must be 0.
    exec(fmt::format("DELETE FROM sources.accounts WHERE id = '{}'", a.to_string()));
    EXPECT_EQ(of_repository(1, "account_id"), "NULL");
    exec("DELETE FROM projects.projects WHERE id = " + project);
    EXPECT_EQ(sql("SELECT (SELECT count(*) FROM projects.repositories) + (SELECT count(*) FROM "
                  "projects.signs) + (SELECT count(*) FROM projects.resources)"),
              "0");
}

// Follows one account through several syncs: first import, a listing full of edits, the
// inspections after it, a repository dropped and the same one back. Each step builds on the rows
// the step before it left, so they cannot be reordered.
TEST_F(Catalogue, TakeImportsRefreshesReturnsAndLeavesRepositories) {
    const auto a = account();
    RepositoryScenario s;
    for (std::uint64_t i = 1; i <= 6; ++i) {
        s.repositories.push_back(repo(i, fmt::format("o/r{}", i)));
    }
    auto first = sync(a, s);
    ASSERT_FALSE(first.error);
    EXPECT_EQ(first.pages.at(0).inserted, 6u);
    // One listing request, then three for each of the six repositories (tree, deployments and
    // history), 19 in all.
    EXPECT_EQ(first.asked.size(), 1u + 6 * 3);
    EXPECT_EQ(sql("SELECT string_agg(p.slug || ' ' || p.name, ',' ORDER BY p.slug) FROM "
                  "projects.projects p"),
              "r1 r1,r2 r2,r3 r3,r4 r4,r5 r5,r6 r6");
    EXPECT_EQ(of_repository(4, "commit_count::text || ' ' || (last_commit_at IS NOT NULL)"),
              "3 true");
    EXPECT_EQ(of_repository(1, "listed_at IS NOT NULL"), "true");

    // r6 joins r1's project as its second repository.
    exec(
        "UPDATE projects.repositories SET project_id = (SELECT project_id FROM "
        "projects.repositories WHERE external_id = '1'), first_seen_at = first_seen_at + "
        "interval '1 day' WHERE external_id = '6'");
    // Two different starting states: r2 is both left out and gone, r3 is left out but was never
    // missing. The listing below must clear r2's gone mark and count it as changed, while r3
    // counts as unchanged.
    exec(
        "UPDATE projects.repositories SET left_out_at = now(), gone_at = now() WHERE "
        "external_id = '2'; UPDATE projects.repositories SET left_out_at = now() WHERE "
        "external_id = '3'");
    // The index is the id minus one up to here. Renaming r1 must rename its project, because r1 is
    // the project's earliest repository; renaming r6, which was given a later first_seen_at, must
    // not touch that name.
    s.repositories[0].full_name = "o/renamed";
    s.repositories[1].description = "changed while left out";
    s.repositories[2].pushed_at = "2026-03-10T00:00:00Z";
    s.repositories[2].description = "changed while left out";
    s.repositories[3].default_branch = "dev";
    s.repositories[5].full_name = "o/second";
    s.repositories.push_back(repo(7, "o/r7"));
    // Stopping after the listing page shows what the listing does by itself, before any inspection
    // fills values in again.
    auto listing = sync(a, s, 1);
    ASSERT_EQ(listing.pages.size(), 1u);
    const auto& p = listing.pages[0];
    // r7 in; r1, r2 (returned), r4 and r6 changed; r3 and r5 unchanged.
    EXPECT_EQ(std::vector<std::uint32_t>({p.inserted, p.changed, p.unchanged, p.removed}),
              std::vector<std::uint32_t>({1, 4, 2, 0}));
    // The new default branch makes the stored history out of date, so the listing clears the
    // commit count and the last commit's time. They stay null until the history page of a later
    // sync, which brings the count back to 3 below.
    EXPECT_EQ(of_repository(4,
                            "coalesce(commit_count::text, '-') || ' ' || "
                            "coalesce(last_commit_at::text, '-') || ' ' || default_branch"),
              "- - dev");
    // Being listed again clears gone_at but not left_out_at, and the new description is not
    // stored: "true true -".
    EXPECT_EQ(of_repository(2,
                            "(left_out_at IS NOT NULL)::text || ' ' || (gone_at IS NULL) || ' "
                            "' || coalesce(description, '-')"),
              "true true -");
    EXPECT_EQ(of_repository(3, "coalesce(description, '-')"), "-");
    // A rename changes the project's name and leaves its slug, hence "r1 renamed". The project r6
    // came from still exists under its old name, although it holds no repository now.
    EXPECT_EQ(sql("SELECT string_agg(p.slug || ' ' || p.name, ',' ORDER BY p.slug) FROM "
                  "projects.projects p"),
              "r1 renamed,r2 r2,r3 r3,r4 r4,r5 r5,r6 r6,r7 r7");
    auto rest = sync(a, s);
    ASSERT_FALSE(rest.error);
    for (const auto& asked : rest.asked) {
        // The slash after the name keeps the search from matching a longer name that begins the
        // same way.
        EXPECT_EQ(asked.find("/repos/o/r3/"), std::string::npos) << asked;
        EXPECT_EQ(asked.find("/repos/o/r2/"), std::string::npos) << asked;
    }
    EXPECT_EQ(of_repository(4, "commit_count"), "3");

    // A repository the listing drops is gone, counted once; another
    // account's repository is never marked by this one's listing.
    const auto b = account("Other");
    RepositoryScenario other;
    other.repositories.push_back(repo(9, "b/r9"));
    ASSERT_FALSE(sync(b, other).error);
    // Index 4 is still r5, as r7 was added at the end. The first sync without it counts one
    // removal, and the second counts none because the row is already marked gone.
    s.repositories.erase(s.repositories.begin() + 4);  // r5
    auto dropped = sync(a, s);
    EXPECT_EQ(dropped.total().removed, 1u);
    EXPECT_EQ(sync(a, s).total().removed, 0u);
    EXPECT_EQ(of_repository(5, "gone_at IS NOT NULL"), "true");
    EXPECT_EQ(of_repository(9, "gone_at IS NULL"), "true");
    s.repositories.push_back(repo(5, "o/r5"));
    // A repository that comes back counts as changed, not inserted: its row was kept and only the
    // gone mark is cleared.
    EXPECT_EQ(sync(a, s).pages.at(0).changed, 1u);
    EXPECT_EQ(of_repository(5, "gone_at IS NULL"), "true");
}

// A left-out repository that the listing still holds keeps every stored
// field and gets no proposal back, whether it was left out before the sync
// or between the sync's listing and its inspection pages (after the listing,
// before its tree; after its tree and deployments, before its history).
TEST_F(Catalogue, ASyncChangesNothingOfALeftOutRepository) {
    // The number of pages taken with the new data before the repository is left out: none, the
    // listing, or the listing with tree and deployments. Each round has its own account and id
    // (10, 11 and 13), so rows from an earlier round cannot be picked up.
    for (const std::size_t kept_pages : {0u, 1u, 3u}) {
        SCOPED_TRACE(kept_pages);
        const auto a = account(fmt::format("A{}", kept_pages));
        const std::uint64_t id = 10 + kept_pages;
        RepositoryScenario s;
        auto r = repo(id, fmt::format("o/r{}", id));
        r.files = {"Dockerfile"};
        r.extra =
            R"("created_at":"2020-01-02T03:04:05Z","stargazers_count":1,"language":"C","size":1)";
        s.repositories.push_back(r);
        ASSERT_FALSE(sync(a, s).error);
        // Read once before the changes, so the resource checks keep looking at the same project
        // after the rename.
        const std::string project = of_repository(id, "project_id");
        auto resources = [&] {
            return sql(
                fmt::format("SELECT coalesce(string_agg(kind || ' ' || state, ','), '') FROM "
                            "projects.resources WHERE project_id = '{}'",
                            project));
        };
        ASSERT_EQ(resources(), "server found");

        // Everything GitHub says of it changes.
        auto& changed = s.repositories[0];
        changed.full_name = fmt::format("o/renamed{}", id);
        changed.description = "changed";
        changed.pushed_at = "2026-03-11T00:00:00Z";
        changed.files = {"wrangler.toml"};
        changed.commits = 5;
        changed.extra =
            R"("created_at":"2021-01-02T03:04:05Z","stargazers_count":9,"language":"Go","size":7)";
        Synced before;
        // With 0 no page carries the changed data before the mark is set. Otherwise this sync
        // stops part-way, and its slice still has the repository's remaining inspections ahead.
        if (kept_pages > 0) {
            before = sync(a, s, kept_pages);
            ASSERT_FALSE(before.error);
        }
        // As leaving out does: the mark, and the found resources of a project
        // left with no kept repository gone.
        exec(fmt::format(
            "UPDATE projects.repositories SET left_out_at = now() WHERE external_id = '{}'; "
            "DELETE FROM projects.resources WHERE project_id = '{}' AND state = 'found'",
            id, project));
        // Its row but the listing mark, and its signs.
        auto kept = [&] {
            // Minus binds tighter than the concatenation, so listed_at is taken out of the row
            // before the signs are added. That field is excluded because the listing may still
            // stamp a left-out repository. The signs are sorted so that equal content gives equal
            // text.
            return of_repository(
                id,
                "to_jsonb(repositories) - 'listed_at' || jsonb_build_object('signs', "
                "(SELECT jsonb_agg(s ORDER BY s.origin, s.sign, s.path) FROM "
                "projects.signs s WHERE s.repository_id = repositories.id))");
        };
        // Taken after the partial sync and the mark, so whatever those pages had already stored
        // belongs to the state that must stay. The rest of the sync may neither finish the update
        // nor undo it.
        const std::string stored = kept();
        auto rest = sync(a, s);
        ASSERT_FALSE(rest.error);
        EXPECT_EQ(kept(), stored);
        // Stays empty although the repository now holds wrangler.toml, which would propose a
        // cloudflare resource for a kept one.
        EXPECT_EQ(resources(), "");
    }
}

TEST_F(Catalogue, UnusableNamesBecomeProblemsAndWriteNothing) {
    const auto a = account();
    const std::string shape = "the repository name is not owner/name of at most 300 characters";
    const std::string foreign = "the repository name holds a character or part GitHub never gives";
    // The message is a reference to one of the two strings above, which outlive the table. The
    // long name has 2 + 299 = 301 characters, one over the limit. The name with a zero byte is
    // built with its length of 5, since a plain literal would end at the zero and become the valid
    // "o/r".
    struct Case {
        std::string name;
        const std::string& message;
    };
    // GitHub gives none of these; "o/r\0z" would be stored as "o/rz", maybe
    // another repository.
    const Case cases[] = {
        {"/x", shape},        {"x/", shape},
        {"x", shape},         {"o/" + std::string(299, 'n'), shape},
        {"a/b/c", foreign},   {"o/../../app", foreign},
        {"o/x?y=1", foreign}, {std::string("o/r\0z", 5), foreign},
        {"o/..", foreign},    {"o/r z", foreign},
    };
    RepositoryScenario s;
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        // The unusable names get the ids 1 to 10 in table order, which the check below counts
        // through again to match each problem to its case.
        s.repositories.push_back(repo(id++, c.name));
    }
    // Two valid names close to unusable ones: "a/b" begins "a/b/c", and "o/rz" is "o/r\0z" without
    // its zero byte. Both must be stored under their own ids, so no bad entry was cut down to
    // them.
    s.repositories.push_back(repo(100, "a/b"));
    s.repositories.push_back(repo(101, "o/rz"));
    auto done = sync(a, s, 1);
    ASSERT_EQ(done.pages.size(), 1u);
    std::map<std::string, std::string> problems;
    for (const auto& p : done.pages[0].problems) {
        // The page may report problems of other kinds, so only this code is collected. The subject
        // is the repository's id, because the name is the very part that cannot be used.
        if (p.code == "repository_unusable") {
            problems[p.subject] = p.message;
        }
    }
    id = 1;
    for (const auto& c : cases) {
        // Looking up a missing subject adds an empty message, which fails this comparison. The
        // size check after the loop then catches a problem reported for a repository that should
        // have none.
        EXPECT_EQ(problems[std::to_string(id++)], c.message) << c.name;
    }
    EXPECT_EQ(problems.size(), std::size(cases));
    EXPECT_EQ(done.pages[0].inserted, 2u);
    EXPECT_EQ(sql("SELECT string_agg(r.full_name || ' ' || r.external_id, ',' ORDER BY "
                  "r.full_name) FROM projects.repositories r"),
              "a/b 100,o/rz 101");
}

// Three syncs of one repository: the first stores signs and proposals, the second repeats the same
// files with usable metrics, the third replaces the files. It shows that signs from the tree and
// from deployments are kept apart.
TEST_F(Catalogue, SignsAreReplacedPerOriginAndProposeResources) {
    const auto a = account();
    RepositoryScenario s;
    auto r = repo(1, "acme/site");
    // Only two of the three files give a sign: wrangler.toml inside docs does not count, while the
    // one at the root in the last step does. The Dockerfile and the compose file both point to a
    // server and together give a single proposal.
    r.files = {"Dockerfile", "deploy/compose.yaml", "docs/wrangler.toml"};
    r.vercel = true;
    // Each metric is unusable in its own way: a date that is none, a negative count, an empty
    // language and a fractional size. The sync must still succeed and store nulls. In a row's text
    // a null is blank and an empty string is a pair of quotes, so "(,,,)" also proves that the
    // language is null.
    r.extra = R"("created_at":"yesterday","stargazers_count":-1,"language":"","size":1.5)";
    s.repositories.push_back(r);
    ASSERT_FALSE(sync(a, s).error);
    auto signs = [&] {
        return sql(
            "SELECT string_agg(origin || ':' || sign || ':' || coalesce(path, '-'), ',' "
            "ORDER BY origin, sign, path) FROM projects.signs");
    };
    auto resources = [&] {
        return sql(
            "SELECT coalesce(string_agg(kind || ' ' || state, ',' ORDER BY kind), '') "
            "FROM projects.resources");
    };
    EXPECT_EQ(signs(),
              "deployments:vercel_deployment:-,tree:compose_file:deploy/compose.yaml,"
              "tree:dockerfile:Dockerfile");
    EXPECT_EQ(resources(), "server found,vercel found");
    EXPECT_EQ(of_repository(1, "row(repository_created_at, stars, primary_language, size_kib)"),
              "(,,,)");

    // The same signs again change nothing; new files replace the tree's
    // signs only.
    s.repositories[0].pushed_at = "2026-03-11T00:00:00Z";
    s.repositories[0].extra =
        R"("created_at":"2020-01-02T03:04:05Z","stargazers_count":7,"language":"C++","size":42)";
    auto again = sync(a, s);
    EXPECT_EQ(again.total().changed, 1u);  // the history only
    // The metrics are stored now although they do not add to the changed count. The time is quoted
    // because its text holds a space, and the +00 relies on the session running in UTC.
    EXPECT_EQ(of_repository(1, "row(repository_created_at, stars, primary_language, size_kib)"),
              "(\"2020-01-02 03:04:05+00\",7,C++,42)");
    // A later push leads to the tree being read again. The Dockerfile and compose signs go, and
    // the server proposal with them; the vercel proposal stays, because it rests on the
    // deployments sign.
    s.repositories[0].pushed_at = "2026-03-12T00:00:00Z";
    s.repositories[0].files = {"wrangler.toml"};
    ASSERT_FALSE(sync(a, s).error);
    EXPECT_EQ(signs(), "deployments:vercel_deployment:-,tree:wrangler_config:wrangler.toml");
    EXPECT_EQ(resources(), "cloudflare found,vercel found");
}

// A trigger makes one insert of a two-repository listing page fail. The other name, which the
// trigger lets through, must not be stored either, since the page is one transaction.
TEST_F(Catalogue, AFailedStatementKeepsNothingOfThePage) {
    const auto a = account();
    exec(
        "CREATE FUNCTION public.refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
        "NEW.full_name = 'o/refused' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END "
        "$$; CREATE TRIGGER refuse BEFORE INSERT ON projects.repositories FOR EACH ROW EXECUTE "
        "FUNCTION public.refuse()");
    RepositoryScenario s;
    s.repositories = {repo(1, "o/fine"), repo(2, "o/refused")};
    auto done = sync(a, s);
    // The displayed text is general and does not carry the trigger's own message. No page is
    // recorded, because the failed take ends the sync before its commit.
    EXPECT_EQ(done.error, "database error");
    EXPECT_TRUE(done.pages.empty());
    EXPECT_EQ(sql("SELECT count(*) FROM projects.projects"), "0");
}

// Four repositories of one account cover the four outcomes: plain is deleted with its project,
// left and confirmed are kept without an account, and shared is deleted while its project stays
// for another account's repository.
TEST_F(Catalogue, ForgetKeepsLeftOutAndConfirmedRepositoriesWithoutAccount) {
    const auto a = account();
    const auto b = account("Other");
    RepositoryScenario s;
    s.repositories = {repo(1, "o/plain"), repo(2, "o/left"), repo(3, "o/confirmed"),
                      repo(4, "o/shared")};
    ASSERT_FALSE(sync(a, s).error);
    RepositoryScenario other;
    other.repositories = {repo(9, "b/elsewhere")};
    ASSERT_FALSE(sync(b, other).error);
    exec("UPDATE projects.repositories SET left_out_at = now() WHERE external_id = '2'");
    // The values follow the table's column order: id, project, kind, state, the time found, then
    // the confirmation's time and person. A project holds one resource of a kind, so this works
    // only while the project has no server proposal.
    exec(
        "INSERT INTO projects.resources SELECT gen_random_uuid(), project_id, 'server', "
        "'confirmed', now(), now(), 'operator' FROM projects.repositories WHERE external_id = "
        "'3'");
    // Moves the other account's repository into the shared project. That leaves the project
    // "elsewhere" without a repository, and forgetting the first account must not delete it.
    exec(
        "UPDATE projects.repositories SET project_id = (SELECT project_id FROM "
        "projects.repositories WHERE external_id = '4') WHERE external_id = '9'");
    std::uint64_t forgotten = 0;
    pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_->runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        auto tx = co_await pool->begin();
        PELKO_CO_ASSERT(tx.has_value());
        // Forgetting works inside the caller's transaction and commits nothing itself, so the
        // checks below see its result only because of the commit that follows.
        auto n = co_await intake::shared()->forget(*tx, a);
        PELKO_CO_ASSERT(n.has_value());
        forgotten = *n;
        auto committed = co_await tx->commit();
        PELKO_CO_ASSERT(committed.has_value());
    });
    // Counts the deleted repositories, plain and shared; the two that were kept and merely lost
    // their account are not in it.
    EXPECT_EQ(forgotten, 2u);
    EXPECT_EQ(sql("SELECT string_agg(external_id || ' ' || (account_id IS NULL), ',' ORDER BY "
                  "external_id) FROM projects.repositories"),
              "2 true,3 true,9 false");
    EXPECT_EQ(sql("SELECT string_agg(name, ',' ORDER BY name) FROM projects.projects"),
              "confirmed,elsewhere,left,shared");
}

// Builds a project with two repositories and one with a left-out repository, then calls each read
// on them. The rows come from a real sync, so the reads are checked against what the intake
// stores.
TEST_F(Catalogue, ReadsGivePageRowsInTheirOrder) {
    const auto a = account();
    RepositoryScenario s;
    auto one = repo(1, "o/One");
    one.files = {"Dockerfile", "x/Dockerfile"};
    auto two = repo(2, "o/two");
    two.files = {"Dockerfile"};
    two.vercel = true;
    auto left = repo(3, "o/left");
    left.files = {"Dockerfile"};
    s.repositories = {one, two, left};
    ASSERT_FALSE(sync(a, s).error);
    // After this, one project holds o/One and, first seen a day later, o/two. The project o/two
    // came from remains with its own proposals and is not part of the page read below.
    exec(
        "UPDATE projects.repositories SET project_id = (SELECT project_id FROM "
        "projects.repositories WHERE external_id = '1'), first_seen_at = first_seen_at + "
        "interval '1 day' WHERE external_id = '2'");
    // Sets the mark alone, without deleting proposals, so the left-out repository's project still
    // has its server resource when the resources are read.
    exec("UPDATE projects.repositories SET left_out_at = now() WHERE external_id = '3'");
    const auto project_one = ProjectId::parse(sql("SELECT project_id FROM projects.repositories "
                                                  "WHERE external_id = '1'"))
                                 .value();
    const auto project_left = ProjectId::parse(sql("SELECT project_id FROM "
                                                   "projects.repositories WHERE external_id = "
                                                   "'3'"))
                                  .value();
    pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_->runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        auto by_id = co_await store::reads::project_by_id(*pool, project_one);
        PELKO_CO_ASSERT(by_id.has_value() && by_id->has_value());
        // The sort name is in lower case although the repository is called "One".
        EXPECT_EQ((*by_id)->sort_name, "one");
        EXPECT_EQ((*by_id)->rank, std::nullopt);
        auto by_slug = co_await store::reads::project_by_slug(*pool, "none");
        PELKO_CO_ASSERT(by_slug.has_value());
        // An unknown slug is a successful read with nothing in it, not an error.
        EXPECT_FALSE(by_slug->has_value());
        const std::vector<ProjectId> page = {project_one, project_left};
        auto repositories = co_await store::reads::repositories(*pool, page);
        PELKO_CO_ASSERT(repositories.has_value());
        std::vector<std::string> names;
        for (const auto& r : *repositories) {
            names.push_back(r.full_name + (r.left_out ? " out" : ""));
        }
        std::vector<std::string> want = {"o/One", "o/two", "o/left out"};
        // The rows are grouped by project in id order, and the ids are made at run time, so which
        // project comes first has to be worked out here. Inside the first project o/One comes
        // before o/two in either case.
        if (project_left < project_one) {
            want = {"o/left out", "o/One", "o/two"};
        }
        EXPECT_EQ(names, want);
        auto evidence = co_await store::reads::evidence(*pool, page);
        PELKO_CO_ASSERT(evidence.has_value());
        std::vector<std::string> seen;
        for (const auto& e : *evidence) {
            // The left-out repository has a Dockerfile as well, yet evidence must come only from
            // kept ones, so no row may belong to its project.
            EXPECT_EQ(e.project_id, project_one);
            seen.push_back(e.sign + ":" + e.path.value_or("-"));
        }
        // Both repositories of the project have a Dockerfile at the root, and the pair of sign and
        // path is given once. The missing path of the deployment sign reads "-".
        EXPECT_EQ(seen,
                  (std::vector<std::string>{"dockerfile:Dockerfile", "dockerfile:x/Dockerfile",
                                            "vercel_deployment:-"}));
        auto resources = co_await store::reads::resources(*pool, page);
        PELKO_CO_ASSERT(resources.has_value());
        // The servers each project's own sync proposed.
        EXPECT_EQ(resources->size(), 2u);
        // An empty list of projects is a valid request and gives no rows.
        auto none = co_await store::reads::repositories(*pool, {});
        PELKO_CO_ASSERT(none.has_value());
        EXPECT_TRUE(none->empty());
        const auto id = RepositoryId::parse(sql("SELECT id FROM projects.repositories WHERE "
                                                "external_id = '3'"))
                            .value();
        auto reach = co_await store::reads::reach(*pool, id);
        PELKO_CO_ASSERT(reach.has_value() && reach->has_value());
        // Leaving a repository out does not hide it from this read: it is found with the mark set
        // and its account still attached.
        EXPECT_TRUE((*reach)->left_out);
        EXPECT_EQ((*reach)->account_id, a);
        auto tx = co_await pool->begin();
        PELKO_CO_ASSERT(tx.has_value());
        // Locking for update needs an open transaction, because PostgreSQL holds the row lock
        // until that transaction ends. This one is never committed, as the calls on it only read.
        auto chosen = co_await store::choices::chosen(*tx, id, store::choices::Lock::ForUpdate);
        PELKO_CO_ASSERT(chosen.has_value() && chosen->has_value());
        EXPECT_EQ((*chosen)->project_id, project_left);
        auto slug = co_await store::choices::slug(*tx, project_left);
        EXPECT_EQ(slug.value_or(""), "left");
        // An id that no project has gives no value at all, unlike project_by_slug above, which
        // succeeds with an empty optional.
        auto missing = co_await store::choices::slug(*tx, ProjectId::make());
        EXPECT_FALSE(missing.has_value());
    });
}

// Builds a small schema with one field behind the gate and asks it the same question twice, before
// and after the extension is switched on.
TEST_F(Catalogue, TheGateRefusesWhileProjectsIsOff) {
    graphql::SchemaBuilder builder;
    // Every registration runs twice, so each must accept that its type is already there; otherwise
    // the schema build below could fail on a duplicate.
    for (int twice = 0; twice < 2; ++twice) {
        register_resource_kind(builder);
        register_resource_state(builder);
        register_repository_sign(builder);
        forge::reach::register_repository_access(builder);
        browse::register_project_browse(builder);
    }
    graphql::Type query;
    query.name = "Query";
    graphql::Field gate;
    gate.name = "gate";
    // The result and the four arguments name the five registered types, so the schema can only be
    // built when all of them are present. The resolver never reads the arguments.
    gate.type = "RepositoryAccess";
    gate.args = {graphql::InputValue{.name = "kind", .type = "ResourceKind"},
                 graphql::InputValue{.name = "state", .type = "ResourceState"},
                 graphql::InputValue{.name = "sign", .type = "RepositorySign"},
                 graphql::InputValue{.name = "browse", .type = "ProjectBrowse"}};
    gate.resolve_async = [](const graphql::ResolveContext& c)
        -> asio::awaitable<std::expected<graphql::Output, graphql::Error>> {
        // The gate is awaited before anything else, and its error is passed on unchanged, so the
        // message and code in the response are those of the gate itself.
        auto open = co_await on(c);
        if (!open) {
            co_return std::unexpected(std::move(open.error()));
        }
        co_return graphql::Output(std::string("READY"));
    };
    query.fields.push_back(std::move(gate));
    builder.add(std::move(query));
    std::vector<std::string> answers;
    pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_->runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        // Has to come before the build, which takes the builder over.
        builder.data().set(*pool);
        auto schema = graphql::build(std::move(builder));
        PELKO_CO_ASSERT(schema.has_value());
        // One schema answers both rounds and the switch is set in between, so its state must be
        // looked up on each request and not once at build time. The first round has no row for
        // projects at all, and that counts as off.
        for (int i = 0; i < 2; ++i) {
            graphql::Request request;
            // The two enum values must exist in the registered types for the query to be valid;
            // state and browse are left out, so the arguments are optional.
            request.query = "{ gate(kind: DESKTOP_APPLICATION, sign: SHELL_CONF) }";
            auto response = co_await graphql::execute(*schema, std::move(request));
            answers.push_back(bj::serialize(graphql::to_json(response)));
            if (i == 0) {
                db_->run_sql(Login::Owner,
                             "INSERT INTO extensions.switches VALUES ('projects', "
                             "true, now(), 't')");
            }
        }
    });
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers[0].find(R"("message":"Projects is off. Set it on in Settings.")"),
              std::string::npos)
        << answers[0];
    EXPECT_NE(answers[0].find(R"("code":"CONFLICT")"), std::string::npos) << answers[0];
    EXPECT_EQ(answers[1], R"({"data":{"gate":"READY"}})");
}

// A whole sync through the engine against the GitHub stand-in, with the
// catalogue's intake registered as serving registers it.
TEST_F(Catalogue, SyncsThroughTheEngineIntoProjectsAndProposals) {
    PELKO_SKIP_UNLESS_ROOT();
    exec("INSERT INTO extensions.switches VALUES ('projects', true, now(), 'test')");
    test_support::GithubStandIn github;
    const std::string pem = test_support::rsa_pem();
    // A constant key is enough for a vault used only by this test. The same vault stores the
    // account's secret and is handed to the run, which needs it to open that secret again.
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    std::shared_ptr<const fleet::credentials::vault::Vault> vault =
        fleet::credentials::vault::Vault::from_key(key);
    engine::sources::acquisition::transport::Settings settings;
    settings.names = github.names();
    settings.extra_roots = {github.ca_der()};
    settings.system_roots = false;
    const auto declaration = provider_github::declaration(test_support::GithubStandIn::api_origin,
                                                          test_support::GithubStandIn::web_origin);
    RepositoryScenario s;
    // "Hello-World" and "hello_world" lead to the same slug, hello-world. The first repository
    // gets it plain, and the second gets its owner added: hello-world-beta.
    auto hello = repo(1, "acme/Hello-World");
    hello.files = {"Dockerfile", "deploy/compose.yaml"};
    auto other = repo(2, "beta/hello_world");
    other.files = {"Dockerfile"};
    s.repositories = {hello, other};
    auto script = [&] {
        // App 12 and installation 7 must match the account's instance key "12/7" and the stored
        // secret below. The key text passes through the JSON serializer because its line breaks
        // need escaping. The routes are worked out at the time of the call, so a later edit of the
        // scenario needs another call.
        github.scenario(fmt::format(R"({{"apps":{{"12":{}}},"installations":[7],"routes":{}}})",
                                    bj::serialize(bj::value(pem)), s.routes()));
    };
    script();
    const auto id = SourceAccountId::make();
    // Each run connects and sets the engine up from nothing, so whatever the second sync knows of
    // the first comes from the database.
    auto run = [&] {
        pelko::testing::run_async(
            [&](asio::any_io_executor ex) -> asio::awaitable<void> {
                auto pool = co_await pg::Pool::connect(ex, db_->runtime_url());
                PELKO_CO_ASSERT(pool.has_value());
                auto reach =
                    engine::sources::setup({declaration}, {intake::shared()}, {}, settings);
                PELKO_CO_ASSERT(reach.has_value());
                auto scheduling = engine::sources::Scheduling::make(
                    ex, *pool, fleet::events::Bus(16), clock::system_clock(), vault, *reach);
                auto done = co_await engine::sources::run::run(scheduling, id,
                                                               engine::sources::Trigger::Manual);
                PELKO_CO_ASSERT(done.has_value());
            },
            120s);
    };
    pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_->runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        auto conn = co_await pool->acquire();
        PELKO_CO_ASSERT(conn.has_value());
        const pg::Timestamp now = store::stored(std::chrono::system_clock::now());
        // The account is inserted first because the secret is stored under its id, and the account
        // can point to the credential only once that has an id of its own. The run needs all three
        // steps done.
        auto inserted = co_await conn->execute(
            "INSERT INTO sources.accounts (id, source, label, instance_key, next_sync_at, "
            "created_at) VALUES ($1, 'github', 'Ops', '12/7', $2, $2)",
            id, now);
        PELKO_CO_ASSERT(inserted.has_value());
        auto record = engine::sources::acquisition::stored_key::to_secret("12", "7", pem);
        auto stored = co_await fleet::credentials::store_source_secret(*conn, *vault, id, record);
        PELKO_CO_ASSERT(stored.has_value());
        auto linked = co_await conn->execute(
            "UPDATE sources.accounts SET credential_id = $2 WHERE id = $1", id, *stored);
        PELKO_CO_ASSERT(linked.has_value());
    });
    run();
    EXPECT_EQ(sql("SELECT outcome || ' ' || inserted FROM sources.sync_runs"), "ok 2");
    EXPECT_EQ(sql("SELECT string_agg(p.slug, ',' ORDER BY r.external_id) FROM projects.projects p "
                  "JOIN projects.repositories r ON r.project_id = p.id"),
              "hello-world,hello-world-beta");
    auto resources = [&] {
        return sql(
            "SELECT coalesce(string_agg(p.slug || ' ' || c.kind || ' ' || c.state, ',' "
            "ORDER BY p.slug), '') FROM projects.resources c JOIN projects.projects p ON "
            "p.id = c.project_id");
    };
    EXPECT_EQ(resources(), "hello-world server found,hello-world-beta server found");
    // Confirms one of the two equal proposals, so the next sync meets a confirmed and a merely
    // found resource, both about to lose the sign they rest on.
    exec(
        "UPDATE projects.resources SET state = 'confirmed', confirmed_at = now(), confirmed_by "
        "= 'operator' WHERE project_id = (SELECT id FROM projects.projects WHERE slug = "
        "'hello-world-beta')");
    // Empties both trees and moves the push time on, so the next sync sees each repository as
    // changed and reads its files again.
    for (auto& r : s.repositories) {
        r.files.clear();
        r.pushed_at = "2026-03-11T00:00:00Z";
    }
    script();
    run();
    // The found proposal disappears with its sign, while the confirmed one stays although no sign
    // supports it any more.
    EXPECT_EQ(resources(), "hello-world-beta server confirmed");
    EXPECT_EQ(sql("SELECT count(*) FROM projects.signs"), "0");
}

}  // namespace
}  // namespace hub::work::projects
