// The Sources API on a migrated database: the account views' judgements,
// the sources and accounts queries, the runs of an account, and the sync,
// pause and removal controls, with a test intake of the "github" source for
// the "projects" extension whose forget counts what it removes.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "engine/sources/acquisition/tokens.hpp"
#include "engine/sources/graphql/graphql.hpp"
#include "engine/sources/graphql/views.hpp"
#include "engine/sources/sources.hpp"
#include "fleet/access/identity.hpp"
#include "fleet/credentials/host.hpp"
#include "fleet/credentials/store.hpp"
#include "graphql/execution.hpp"
#include "graphql/subscription.hpp"
#include "provider_github/declaration.hpp"
#include "schema/schema.hpp"
#include "support/github_stand_in.hpp"
#include "support/graphql_hub.hpp"
#include "testing/async.hpp"
#include "testing/netns.hpp"

namespace hub::engine::sources {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using fleet::access::AccessKind;
using fleet::access::AccessScope;
using graphql::AccountView;
using pelko::testing::Login;
using test_support::GraphqlHub;
using test_support::Headers;
using test_support::TokenRequest;

// The three ids differ in their last digit alone, so they sort kA, kB, kC, which the order checks
// build on. Their letters are lower case, which gives the removal test something to change when it
// sends an upper-case form.
constexpr std::string_view kA = "01900000-0000-7000-8000-00000000aa01";
constexpr std::string_view kB = "01900000-0000-7000-8000-00000000aa02";
constexpr std::string_view kC = "01900000-0000-7000-8000-00000000aa03";

// The intake of the "projects" extension; its forget counts the calls and
// says it removed three records.
class CountingIntake final : public Intake {
  public:
    // Mutable because forget is const, and atomic so that the test may read it whichever thread
    // ran the removal.
    mutable std::atomic<int> forgets{0};

    std::string_view source() const override { return "github"; }
    // Ties the "github" source to the projects switch: while that switch is off, no consumer of
    // the source is on and its accounts count as paused.
    extensions::Key extension() const override { return *extensions::Key::parse("projects"); }
    std::string_view slice_key() const override { return "test.items"; }
    json::value begin(const json::value&) const override { return json::object{}; }
    // Asking for nothing lets a run end with outcome "ok" without a single request to the source,
    // so the sync tests need no network.
    std::optional<Request> next_request(const json::value&) const override { return std::nullopt; }
    asio::awaitable<std::expected<Taken, IntakeError>> take(pg::Transaction&,
                                                            const Page&) const override {
        co_return Taken{};
    }
    asio::awaitable<std::expected<std::uint64_t, IntakeError>> forget(
        pg::Transaction& tx, SourceAccountId) const override {
        // On the removal's own transaction.
        auto in = co_await tx.query_value<std::string>("SELECT txid_current()::text");
        // A query that fails, for instance on a transaction already aborted, goes back as a
        // database error and leaves the count as it was.
        if (!in) {
            co_return std::unexpected(IntakeError{IntakeError::Database{in.error()}});
        }
        ++forgets;
        // No row is deleted here. The number is there to be found again as recordsDeleted in the
        // audit log.
        co_return 3;
    }
};

class SourcesApi : public ::testing::Test {
  protected:
    // Runs before each test body, so hub.sources is set before the first request, and before the
    // subscription test reads its feed.
    SourcesApi() {
        hub.add_operator();
        // The hosts end in .test, a name reserved for testing that public DNS does not resolve, so
        // these tests cannot reach the real GitHub.
        auto made =
            setup({provider_github::declaration("https://api.github.test", "https://github.test")},
                  {intake}, fleet::targets::AddressPolicy());
        EXPECT_TRUE(made.has_value());
        hub.sources = *made;
    }

    std::string sql(const std::string& text) {
        return hub.database().query_text(Login::Owner, text);
    }
    void run_sql(const std::string& text) { hub.database().run_sql(Login::Owner, text); }

    // Puts the consumer on by a direct insert instead of the setExtension mutation. Tests that
    // leave this out see their accounts as EXTENSION_OFF unless the operator has paused them.
    void projects_on() {
        run_sql(
            "INSERT INTO extensions.switches (key, is_on, changed_at, changed_by) VALUES "
            "('projects', true, now(), 'test')");
    }

    // An account row; `set` then changes its columns (an UPDATE's SET list).
    void account(std::string_view id, std::string_view label,
                 std::string_view created = "2023-11-01 00:00:00+00", std::string_view set = "",
                 std::string_view source = "github") {
        // The label also forms the instance key, "a" giving "1/a", so accounts with different
        // labels get different keys. The fixed next_sync_at lies 13 minutes 20 seconds before the
        // hub clock's start of 22:13:20, and the pause test looks for it unchanged.
        run_sql(fmt::format(
            "INSERT INTO sources.accounts (id, source, label, instance_key, next_sync_at, "
            "created_at) VALUES ('{}', '{}', '{}', '1/{}', '2023-11-14 22:00:00+00', '{}')",
            id, source, label, label, created));
        if (!set.empty()) {
            // The SET list goes into the statement as it stands, so text values in it must bring
            // their own quotes.
            run_sql(fmt::format("UPDATE sources.accounts SET {} WHERE id = '{}'", set, id));
        }
    }

    // The hub clock's now as SQL.
    std::string now_text() {
        // Microseconds are the resolution of a Postgres timestamp. The division is done as numeric
        // to keep the fraction: 1700000000500000 becomes 1700000000.5, where integer division
        // would lose the half second. Lease tests need this instant because SQL now() is the
        // database's clock, not the hub's.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            hub.clock().now().time_since_epoch())
                            .count();
        return fmt::format("to_timestamp({}::numeric / 1000000)", us);
    }

    // Without a bearer each call signs in anew, so a test that cares about the kind of token must
    // pass its own. The texts are taken by value because the coroutine still uses them after it
    // has been suspended.
    asio::awaitable<test_support::Answer> ask(std::string query, std::string bearer = "") {
        if (bearer.empty()) {
            auto login = co_await hub.issue();
            bearer = login.bearer();
        }
        Headers headers(bearer);
        co_return co_await hub.post(std::move(query), {}, std::move(headers));
    }

    // The fixture keeps its own share of the intake so that tests can read the count after setup
    // has received it. Declared before the hub, so this share is let go after the hub is
    // destroyed.
    std::shared_ptr<CountingIntake> intake = std::make_shared<CountingIntake>();
    GraphqlHub hub;
};

// Puts the first error into one line, such as "Some input is not valid. (VALIDATION) first: Ask
// for 1 to 20 runs.", and gives "" when there is no error. Comparing with "" is thus the check for
// success, and further errors are not shown.
std::string message_of(const test_support::Answer& a) {
    const json::value* errors = a.json.as_object().if_contains("errors");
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

// --- the views' judgements ---------------------------------------------------

TEST(SourcesApiViews, JudgeHealthPauseDueAndLeaseByOneRule) {
    using namespace std::chrono_literals;
    // This is 2023-11-14 22:13:20 UTC. The views take now as an argument, so the cases need
    // neither a clock nor a database.
    const Instant now{std::chrono::seconds{1'700'000'000}};
    struct Case {
        const char* name;
        bool paused;
        bool consumer_on;
        std::optional<std::string> kind;
        std::int32_t failures;
        // Empty means never synced; a negative value puts the last sync after now.
        std::optional<std::chrono::nanoseconds> synced_ago;
        bool started;
        const char* health;
        const char* paused_by;  // "" for none
    };
    // The rows fix the order of judgement: the operator's pause, then the extension being off,
    // then a failed sign-in, then three failures or too long without a sync. The age limit is
    // three poll intervals, 3 x 900 = 2,700 s, and is itself still OK; one nanosecond more is
    // STALLED. With no sync yet, last_started_at decides between STARTING and NEVER_SYNCED, but
    // three failures still win.
    const std::vector<Case> cases{
        {"paused beats extension off", true, false, {}, 0, 60s, true, "PAUSED", "OPERATOR"},
        {"extension off", false, false, {}, 0, 60s, true, "PAUSED", "EXTENSION_OFF"},
        {"paused beats auth", true, true, "auth", 0, 60s, true, "PAUSED", "OPERATOR"},
        {"auth beats count and age", false, true, "auth", 5, 100000s, true, "NEEDS_RECONNECT", ""},
        {"network with 2 failures", false, true, "network", 2, 600s, true, "OK", ""},
        {"an unknown word", false, true, "weird", 0, 60s, true, "OK", ""},
        {"3 failures", false, true, {}, 3, 60s, true, "STALLED", ""},
        {"2,700 s", false, true, {}, 0, 2700s, true, "OK", ""},
        {"2,700 s and 1 ns", false, true, {}, 0, 2700s + 1ns, true, "STALLED", ""},
        {"synced ahead of now", false, true, {}, 0, -600s, true, "OK", ""},
        {"never synced or started", false, true, {}, 0, {}, false, "NEVER_SYNCED", ""},
        {"started", false, true, {}, 2, {}, true, "STARTING", ""},
        {"never synced, 3 failures", false, true, {}, 3, {}, true, "STALLED", ""},
    };
    std::vector<Declaration> declared{
        provider_github::declaration("https://api.github.test", "https://github.test")};
    auto intake = std::make_shared<CountingIntake>();
    // The intake given here is what makes projects a consumer of github; the views find that link
    // through the registry.
    Registry registry(declared, {intake});
    extensions::OnSet on{*extensions::Key::parse("projects")};
    for (const Case& c : cases) {
        Account a;
        a.source = "github";
        a.paused_at = c.paused ? std::optional<Instant>(now - 1h) : std::nullopt;
        a.last_error_kind = c.kind;
        a.failure_count = c.failures;
        if (c.synced_ago) {
            a.last_sync_at = now - *c.synced_ago;
        }
        if (c.started) {
            a.last_started_at = now - 30min;
        }
        a.next_sync_at = now + 5min;
        // An empty set stands for every consumer being off, which must show as EXTENSION_OFF
        // unless the operator has paused the account too.
        auto v = AccountView::make(a, registry, c.consumer_on ? on : extensions::OnSet{}, now);
        auto name = [](Health h) {
            // Indexed by the enum's value, so this list must keep the order in which Health
            // declares its members; a new member in the middle would shift the names after it.
            constexpr const char* names[] = {"OK",           "STARTING", "STALLED",
                                             "NEVER_SYNCED", "PAUSED",   "NEEDS_RECONNECT"};
            return names[static_cast<int>(h)];
        };
        EXPECT_STREQ(name(v.health()), c.health) << c.name;
        const auto by = v.paused_by();
        EXPECT_EQ(by ? (*by == PauseReason::Operator ? "OPERATOR" : "EXTENSION_OFF") : "",
                  std::string(c.paused_by))
            << c.name;
        // Only a pause hides the next sync. STALLED and NEEDS_RECONNECT accounts still show one.
        EXPECT_EQ(v.next_sync_at().has_value(), std::string(c.health) != "PAUSED") << c.name;
    }
    // An unknown source is judged at 900 s; a lease ending now is not a sync.
    Account other;
    // The registry holds no declaration for gitlab, so the interval has to come from the fallback.
    other.source = "gitlab";
    other.last_sync_at = now - 2700s - 1ns;
    other.run_until = now;
    auto v = AccountView::make(other, registry, on, now);
    EXPECT_EQ(v.poll_interval, 900s);
    EXPECT_FALSE(v.syncing());
    // The lease must end strictly after now to count as running, so a single nanosecond changes
    // the answer.
    other.run_until = now + 1ns;
    EXPECT_TRUE(AccountView::make(other, registry, on, now).syncing());
}

// --- queries -----------------------------------------------------------------

TEST_F(SourcesApi, SourcesShowsGithubWithItsConsumersAndAccountsInStoredOrder) {
    hub.run([&]() -> asio::awaitable<void> {
        // Asked before any account row exists: the sources come from the declarations, and an
        // unused one is listed with an empty list of accounts.
        auto fresh = co_await ask(
            "{ sources { key name acquisition scopes gives writeReason pollIntervalSeconds "
            "consumers accounts { id } } }");
        const json::object& source = fresh.json.at("data").at("sources").at(0).as_object();
        EXPECT_EQ(fresh.json.at("data").at("sources").as_array().size(), 1u);
        EXPECT_EQ(source.at("key"), "github");
        EXPECT_EQ(source.at("name"), "GitHub");
        EXPECT_EQ(source.at("acquisition"), "TOKEN_PULL");
        EXPECT_EQ(source.at("scopes").as_array().size(), 8u);
        EXPECT_EQ(source.at("gives").as_array().size(), 3u);
        EXPECT_TRUE(source.at("writeReason").is_string());
        EXPECT_EQ(source.at("pollIntervalSeconds"), 900);
        // Consumers are listed whether they are on or not; no switch has been set in this test.
        EXPECT_EQ(source.at("consumers"), json::array{"projects"});
        EXPECT_EQ(source.at("accounts"), json::array{});

        // Two at one instant by id, an older one first, another source's last.
        account(kC, "c", "2023-11-02 00:00:00+00");
        account(kB, "b", "2023-11-02 00:00:00+00");
        account(kA, "a", "2023-11-03 00:00:00+00", "", "gitlab");
        // kC and kB share a creation time and kC was inserted first, so kB can only lead by its
        // id. kA has the smallest id but is a day newer and comes last, which shows that time is
        // compared before id.
        auto all = co_await ask("{ sourceAccounts { id } }");
        EXPECT_EQ(json::serialize(all.json.at("data")),
                  fmt::format(R"({{"sourceAccounts":[{{"id":"{}"}},{{"id":"{}"}},{{"id":"{}"}}]}})",
                              kB, kC, kA));
        auto github = co_await ask(R"({ sourceAccounts(sourceKey: "github") { id } })");
        EXPECT_EQ(github.json.at("data").at("sourceAccounts").as_array().size(), 2u);
        // The key is matched exactly, so an empty text and the display name find no account, and
        // neither is an error. An explicit null acts like leaving the argument out and lists all
        // three.
        for (const char* key : {R"("")", R"("GitHub")", "null"}) {
            auto none =
                co_await ask(fmt::format("{{ sourceAccounts(sourceKey: {}) {{ id }} }}", key));
            EXPECT_EQ(none.json.at("data").at("sourceAccounts").as_array().size(),
                      std::string(key) == "null" ? 3u : 0u)
                << key;
        }
        // kB was never paused by the operator; it shows as paused because projects is off, and its
        // stored next_sync_at is held back for the same reason.
        auto listed = co_await ask("{ sources { accounts { id health pausedBy nextSyncAt } } }");
        EXPECT_EQ(json::serialize(listed.json.at("data").at("sources").at(0).at("accounts").at(0)),
                  fmt::format(R"({{"id":"{}","health":"PAUSED","pausedBy":"EXTENSION_OFF",)"
                              R"("nextSyncAt":null}})",
                              kB));

        // A builder token is refused; a read API key reads.
        const TokenRequest builder(AccessKind::Builder, AccessScope::Builder);
        auto built = co_await hub.issue(builder);
        auto refused = co_await ask("{ sources { key } }", built.bearer());
        EXPECT_EQ(message_of(refused),
                  "A builder token may only claim and report build jobs. (FORBIDDEN)");
        const TokenRequest reader(AccessKind::ApiKey, AccessScope::Read);
        auto key = co_await hub.issue(reader);
        auto read = co_await ask("{ sources { key } sourceAccounts { id } }", key.bearer());
        EXPECT_EQ(message_of(read), "");
    });
}

TEST_F(SourcesApi, RunsComeNewestFirstWithTheirProblems) {
    hub.run([&]() -> asio::awaitable<void> {
        account(kA, "a");
        // Two more runs than the limit of 20, so the cut can be seen. The padded number makes the
        // ids end in 0101 to 0122, and run 22 gets the start of run 21, which leaves the id alone
        // to order those two.
        for (int i = 1; i <= 22; ++i) {
            run_sql(fmt::format(
                "INSERT INTO sources.sync_runs (id, account_id, trigger, started_at) VALUES "
                "('01900000-0000-7000-8000-0000000001{:02}', '{}', 'schedule', "
                "'2023-11-01 00:00:00+00'::timestamptz + interval '{} minutes')",
                i, kA, i == 22 ? 21 : i));
        }
        // Fills run 22 with a value for each field the query reads, while the other 21 keep what
        // the insert gave them. The second problem has an empty subject, which must come back as
        // "" and not as null. Braces are doubled because the text goes through fmt.
        run_sql(fmt::format(
            "UPDATE sources.sync_runs SET trigger = 'manual', ended_at = started_at, "
            "outcome = 'failed', inserted = 4, error = 'The source could not be reached.', "
            "problems = '[{{\"code\":\"repository_unusable\",\"subject\":\"o/r\","
            "\"message\":\"tree unreadable\"}},{{\"code\":\"x\",\"subject\":\"\","
            "\"message\":\"y\"}}]' WHERE id = '01900000-0000-7000-8000-000000000122'"));
        // The nearest values outside the allowed range of 1 to 20.
        for (const char* first : {"0", "21"}) {
            auto refused = co_await ask(
                fmt::format("{{ sourceAccounts {{ runs(first: {}) {{ id }} }} }}", first));
            EXPECT_EQ(message_of(refused),
                      "Some input is not valid. (VALIDATION) first: Ask for 1 to 20 runs.")
                << first;
        }
        // An explicit null is not refused but takes the default, which gives 20 of the 22 runs.
        auto all = co_await ask(
            "{ sourceAccounts { runs(first: null) { id trigger endedAt outcome inserted error "
            "problems { code subject message } } } }");
        const json::array& runs =
            all.json.at("data").at("sourceAccounts").at(0).at("runs").as_array();
        EXPECT_EQ(runs.size(), 20u);
        // Equal starts: the larger id first.
        EXPECT_EQ(runs.at(0).at("id"), "01900000-0000-7000-8000-000000000122");
        EXPECT_EQ(runs.at(1).at("id"), "01900000-0000-7000-8000-000000000121");
        EXPECT_EQ(json::serialize(runs.at(0).at("problems")),
                  R"([{"code":"repository_unusable","subject":"o/r","message":"tree unreadable"},)"
                  R"({"code":"x","subject":"","message":"y"}])");
        // Stored as lower-case words, answered as the upper-case names of GraphQL enums.
        EXPECT_EQ(runs.at(0).at("trigger"), "MANUAL");
        EXPECT_EQ(runs.at(0).at("outcome"), "FAILED");
        EXPECT_EQ(runs.at(0).at("inserted"), 4);
        // A run without problems gives an empty list, while its missing outcome and end stay null,
        // so a reader can tell an unfinished run from one that ended without trouble.
        EXPECT_EQ(runs.at(1).at("problems"), json::array{});
        EXPECT_TRUE(runs.at(1).at("outcome").is_null());
        EXPECT_TRUE(runs.at(1).at("endedAt").is_null());
        auto two = co_await ask("{ sourceAccounts { runs(first: 2) { trigger } } }");
        EXPECT_EQ(two.json.at("data").at("sourceAccounts").at(0).at("runs").as_array().size(), 2u);
    });
}

// --- controls ----------------------------------------------------------------

TEST_F(SourcesApi, SyncIsRefusedWhilePausedOrUnconsumedAndStartsAManualRunOnceTheLeaseEnds) {
    hub.run([&]() -> asio::awaitable<void> {
        account(kA, "a", "2023-11-01 00:00:00+00", "paused_at = now()");
        // The same request is sent again and again while the row changes under it, so each
        // different answer comes from the state of the account.
        const std::string sync =
            fmt::format(R"(mutation {{ syncSourceAccount(id: "{}") {{ id }} }})", kA);
        // Paused and unconsumed: paused.
        EXPECT_EQ(message_of(co_await ask(sync)),
                  "The account is paused. Resume it first. (CONFLICT)");
        run_sql("UPDATE sources.accounts SET paused_at = NULL");
        EXPECT_EQ(message_of(co_await ask(sync)),
                  "No extension that uses this source is on. Set one on in Settings. (CONFLICT)");
        projects_on();
        // A run holds the lease: no new run.
        run_sql(fmt::format("UPDATE sources.accounts SET run_until = {} + interval '1 second'",
                            now_text()));
        // Asking during a run is no error: the mutation succeeds and simply adds no second run.
        EXPECT_EQ(message_of(co_await ask(sync)), "");
        EXPECT_EQ(sql("SELECT count(*) FROM sources.sync_runs"), "0");
        // At the lease's end a manual run starts (the test intake asks nothing).
        run_sql(fmt::format("UPDATE sources.accounts SET run_until = {}", now_text()));
        // A lease that ends exactly now no longer holds, the same boundary that the view uses for
        // syncing.
        auto started = co_await ask(
            fmt::format(R"(mutation {{ syncSourceAccount(id: "{}") {{ id syncing health }} }})",
                        std::string(kA)));
        EXPECT_EQ(message_of(started), "");
        EXPECT_EQ(started.json.at("data").at("syncSourceAccount").at("syncing"), false);
        // The run may end after the mutation has answered, so its row is polled for up to 500 x 20
        // ms, about ten seconds. Waiting on a timer gives the executor back to the run. The loop
        // itself judges nothing; if the time runs out, the check after it fails.
        auto timer = asio::steady_timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 500 && sql("SELECT count(*) FROM sources.sync_runs WHERE "
                                       "trigger = 'manual' AND ended_at IS NOT NULL") != "1";
             ++i) {
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(sql("SELECT trigger || ' ' || outcome FROM sources.sync_runs"), "manual ok");
        // The second text is an id with its last digit missing. A text that is no id is an input
        // error on the id field, unlike the well-formed but unknown id below.
        for (const char* bad : {"123", "01900000-0000-7000-8000-00000000aa0"}) {
            EXPECT_EQ(message_of(co_await ask(fmt::format(
                          R"(mutation {{ syncSourceAccount(id: "{}") {{ id }} }})", bad))),
                      "Some input is not valid. (VALIDATION) id: That id is not valid.");
        }
        EXPECT_EQ(message_of(co_await ask(
                      fmt::format(R"(mutation {{ syncSourceAccount(id: "{}") {{ id }} }})", kB))),
                  "No source account has this ID. (NOT_FOUND)");
    });
}

TEST_F(SourcesApi, PausingTwiceAuditsOnceKeepsTheInstantAndResumeMakesItDue) {
    hub.run([&]() -> asio::awaitable<void> {
        account(kA, "alpha");
        account(kB, "beta");
        projects_on();
        const std::string pause = fmt::format(
            R"(mutation {{ setSourceAccountPaused(id: "{}", paused: true) {{ health pausedBy }} }})",
            kA);
        auto first = co_await ask(pause);
        EXPECT_EQ(json::serialize(first.json.at("data")),
                  R"({"setSourceAccountPaused":{"health":"PAUSED","pausedBy":"OPERATOR"}})");
        const std::string at =
            sql(fmt::format("SELECT paused_at FROM sources.accounts WHERE id = '{}'", kA));
        // Without this step a second pause that overwrote paused_at would store the same instant
        // and go unseen.
        hub.clock().advance(std::chrono::minutes(5));
        auto again = co_await ask(pause);
        EXPECT_EQ(message_of(again), "");
        EXPECT_EQ(sql(fmt::format("SELECT paused_at FROM sources.accounts WHERE id = '{}'", kA)),
                  at);
        // Two pauses, one event: the second request succeeds but is not recorded. The pattern
        // keeps other events out of the count.
        EXPECT_EQ(sql("SELECT string_agg(message, '|') FROM events.event_log WHERE message LIKE "
                      "'Source account%'"),
                  "Source account alpha paused.");
        // Resuming the never-paused one leaves it as it was; the paused one is due now.
        auto resumed_b = co_await ask(fmt::format(
            R"(mutation {{ setSourceAccountPaused(id: "{}", paused: false) {{ nextSyncAt }} }})",
            kB));
        // This is the next_sync_at that account() wrote. Resuming an account that is not paused
        // must not pull its schedule forward.
        EXPECT_EQ(json::serialize(resumed_b.json.at("data")),
                  R"({"setSourceAccountPaused":{"nextSyncAt":"2023-11-14T22:00:00+00:00"}})");
        auto resumed_a = co_await ask(fmt::format(
            R"(mutation {{ setSourceAccountPaused(id: "{}", paused: false) {{ health nextSyncAt }} }})",
            kA));
        // The clock started at 22:13:20 and was moved by five minutes, so 22:18:20 is the instant
        // of resuming. The account is due at once, and with no sync or start on record its health
        // is NEVER_SYNCED.
        EXPECT_EQ(
            json::serialize(resumed_a.json.at("data")),
            R"({"setSourceAccountPaused":{"health":"NEVER_SYNCED","nextSyncAt":"2023-11-14T22:18:20+00:00"}})");
        // One pause and one resume of alpha; beta's resume without effect adds nothing.
        EXPECT_EQ(sql("SELECT count(*) FROM events.event_log WHERE message LIKE 'Source account%'"),
                  "2");
    });
}

TEST_F(SourcesApi, RemovalKeepsOrForgetsRecordsAndAnswersTheIdAsSent) {
    hub.run([&]() -> asio::awaitable<void> {
        account(kA, "alpha");
        account(kB, "beta");
        // Gives beta a run, so that the count of sync_runs at the end shows that a removal takes
        // an account's runs with it.
        run_sql(
            fmt::format("INSERT INTO sources.sync_runs (id, account_id, trigger, started_at) "
                        "VALUES ('01900000-0000-7000-8000-000000000201', '{}', 'manual', now())",
                        kB));
        // A write API key may sync and pause, not remove.
        const TokenRequest writer(AccessKind::ApiKey, AccessScope::Write);
        auto key = co_await hub.issue(writer);
        auto paused = co_await ask(
            fmt::format(R"(mutation {{ setSourceAccountPaused(id: "{}", paused: true) {{ id }} }})",
                        kA),
            key.bearer());
        EXPECT_EQ(message_of(paused), "");
        // The same key has just paused this account, so the refusal is about removal and not about
        // the key itself. The removal below still finds kA, which shows that this attempt left it
        // in place.
        auto refused = co_await ask(
            fmt::format(R"(mutation {{ removeSourceAccount(id: "{}", deleteRecords: false) }})",
                        kA),
            key.bearer());
        EXPECT_EQ(message_of(refused),
                  "This token cannot do that. Sign in to the hub to do it. (FORBIDDEN)");

        // An id is the same in either case, so this must find kA, yet the answer has to repeat the
        // text as it was sent. The cast to unsigned char is needed because toupper is undefined
        // for negative char values.
        std::string upper(kA);
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        auto kept = co_await ask(fmt::format(
            R"(mutation {{ removeSourceAccount(id: "{}", deleteRecords: false) }})", upper));
        EXPECT_EQ(json::serialize(kept.json.at("data")),
                  fmt::format(R"({{"removeSourceAccount":"{}"}})", upper));
        // Removing an account while keeping its records must not call the intake at all.
        EXPECT_EQ(intake->forgets.load(), 0);
        // The lower-case form now finds nothing, which shows that both spellings name one account.
        auto gone = co_await ask(fmt::format(
            R"(mutation {{ removeSourceAccount(id: "{}", deleteRecords: false) }})", kA));
        EXPECT_EQ(message_of(gone), "No source account has this ID. (NOT_FOUND)");

        auto forgot = co_await ask(fmt::format(
            R"(mutation {{ removeSourceAccount(id: "{}", deleteRecords: true) }})", kB));
        EXPECT_EQ(message_of(forgot), "");
        // The projects switch was never set in this test, so records are forgotten even while
        // their extension is off.
        EXPECT_EQ(intake->forgets.load(), 1);
        EXPECT_EQ(sql("SELECT count(*) FROM sources.accounts"), "0");
        EXPECT_EQ(sql("SELECT count(*) FROM sources.sync_runs"), "0");
        // The first removal records 0 because its records were kept, the second the 3 that the
        // intake reported. The ? operator of jsonb tests for a key, which leaves out audit rows
        // without that count, such as the one for the pause.
        EXPECT_EQ(sql("SELECT string_agg(change->>'recordsDeleted', ',' ORDER BY at) FROM "
                      "events.audit_log WHERE change ? 'recordsDeleted'"),
                  "0,3");
        EXPECT_EQ(sql("SELECT string_agg(message, '|' ORDER BY at) FROM events.event_log WHERE "
                      "message LIKE '%removed%'"),
                  "Source account alpha removed; its records are kept.|Source account beta "
                  "removed with its records.");
    });
}

TEST(SourcesApiInput, ReadsFourTextsAndStopsAtTheFirstBadOne) {
    // Each input is paired with a piece of the message it must cause: a number where text is
    // wanted, a missing member, and a list and a string in place of the object.
    const std::vector<std::pair<json::value, std::string>> cases{
        {json::object{{"label", "a"}, {"appId", 42}, {"installationId", "7"}, {"privateKey", "k"}},
         "(occurred while parsing \"GithubAppInput\")"},
        {json::object{{"installationId", "7"}, {"privateKey", "k"}}, "\"label\""},
        {json::array{"a"}, "Expected input type \"GithubAppInput\", found a list."},
        {json::value("a"), "Expected input type \"GithubAppInput\", found a string."},
    };
    // Copied from the table on purpose: parse takes a pointer it may write through, and the table
    // is const.
    for (auto [input, message] : cases) {
        auto parsed = graphql::GithubAppInput::parse(&input);
        ASSERT_FALSE(parsed) << json::serialize(input);
        EXPECT_NE(parsed.error().message.find(message), std::string::npos)
            << parsed.error().message;
    }
    // The number is appId's fault; the label's alone is told when both miss.
    json::value number = cases[0].first;
    EXPECT_EQ(graphql::GithubAppInput::parse(&number).error().message,
              "Expected input type \"String\", found a number. (occurred while parsing "
              "\"GithubAppInput\")");
    // Label, appId and installationId are all missing here, but reading stops at the label, so the
    // message must not mention appId.
    json::value both = json::object{{"privateKey", "k"}};
    const std::string told = graphql::GithubAppInput::parse(&both).error().message;
    EXPECT_NE(told.find("\"label\""), std::string::npos) << told;
    EXPECT_EQ(told.find("appId"), std::string::npos) << told;
    // The texts as sent, the key taken over and wiped in the value it came in.
    json::value good = json::object{{"label", " a "},
                                    {"appId", "007"},
                                    {"installationId", "x"},
                                    {"privateKey", "PEM"},
                                    {"more", 1}};
    auto read = graphql::GithubAppInput::parse(&good);
    ASSERT_TRUE(read);
    // Parsing neither trims nor normalises. The spaces and the leading zeros are dealt with later,
    // when the account is connected and "  Work  " becomes "Work".
    EXPECT_EQ(read->label, " a ");
    EXPECT_EQ(read->app_id, "007");
    EXPECT_EQ(read->installation_id, "x");
    EXPECT_EQ(read->private_key.text(), "PEM");
    // The three characters are overwritten with zero bytes and the length stays, so the request's
    // own copy of the key no longer holds it once it has been read.
    EXPECT_EQ(good.at("privateKey").as_string(), std::string(3, '\0'));
}

// --- the subscription --------------------------------------------------------

namespace gql = ::graphql;

// Polls the stream once into `out`; raw pointers, as both outlive the task.
asio::awaitable<void> poll_into(gql::ResponseStream* stream,
                                std::optional<std::optional<gql::Response>>* out) {
    // The outer optional tells whether next() has returned at all, the inner one whether it gave a
    // response or the end of the stream. A waiting test can thus tell "nothing yet" from
    // "finished".
    auto got = co_await stream->next();
    out->emplace(std::move(got));
}

// Reduces a poll to one word to compare: "end" for a finished stream, "error" for a response with
// errors, otherwise the id of the changed account.
std::string id_of(const std::optional<gql::Response>& r) {
    if (!r) {
        return "end";
    }
    if (!r->errors.empty()) {
        return "error";
    }
    return std::string(r->data->at("sourceAccountChanged").at("id").as_string());
}

TEST_F(SourcesApi, ChangesReachAllSubscribersOrThoseOfTheOneAccountAndRemovedOnesNone) {
    hub.run([&]() -> asio::awaitable<void> {
        account(kA, "a");
        account(kB, "b");
        // A copy that still shares its listeners with the original: what is published here reaches
        // streams opened through the schema, and listeners() counts them.
        const Feed feed = hub.sources->feed;
        feed.publish(SourceAccountId::parse(kA).value());  // before anyone listens
        auto schema = schema::build_schema(hub.dependencies());
        // The streams are run directly on the schema and not through a posted request, so the
        // signed-in identity is made by hand. Its expiry follows the hub's clock, like the rest of
        // the test.
        fleet::access::identity::Identity who;
        who.kind = AccessKind::Login;
        who.scope = AccessScope::Write;
        who.expires_at = hub.clock().now() + std::chrono::hours(1);
        who.operator_name = "alice";
        auto open = [&](std::string query) {
            gql::Request request;
            request.query = std::move(query);
            return gql::execute_stream(
                schema, std::move(request),
                fleet::access::identity::Identity::into_connection_data(who));
        };
        // A bad argument does not prevent the stream from opening. It gives one response with the
        // error and then ends.
        auto bad = open(R"(subscription { sourceAccountChanged(id: "x") { id } })");
        auto refused = co_await bad.next();
        // Anything but exactly one error turns into "" here and fails the comparison, with no
        // access to a missing element.
        EXPECT_EQ(refused && refused->errors.size() == 1 ? refused->errors[0].message : "",
                  "Some input is not valid.");
        EXPECT_EQ(id_of(co_await bad.next()), "end");

        auto all = open("subscription { sourceAccountChanged { id } }");
        auto only =
            open(fmt::format(R"(subscription {{ sourceAccountChanged(id: "{}") {{ id }} }})", kA));
        std::optional<std::optional<gql::Response>> first_all;
        std::optional<std::optional<gql::Response>> first_only;
        auto ex = co_await asio::this_coro::executor;
        // Both streams have to be polled before anything is published, because a signal sent while
        // nobody listens is lost. A poll waits until a change arrives, so each runs as its own
        // task beside the test.
        asio::co_spawn(ex, poll_into(&all, &first_all), asio::detached);
        asio::co_spawn(ex, poll_into(&only, &first_only), asio::detached);
        // Each post lets other ready work on the executor go first, so the two tasks can reach the
        // point where they listen. The number of rounds is limited so that a stream that never
        // listens fails the test instead of hanging it.
        for (int i = 0; i < 10000 && feed.listeners() < 2; ++i) {
            co_await asio::post(ex, asio::use_awaitable);
        }
        PELKO_CO_ASSERT(feed.listeners() == 2);
        const auto a = SourceAccountId::parse(kA).value();
        const auto b = SourceAccountId::parse(kB).value();
        // kB goes first on purpose: the open stream must report it, while the stream for kA must
        // pass over it and answer with the second signal.
        feed.publish(b);
        feed.publish(a);
        // Waits with a timer for up to 10,000 x 1 ms, about ten seconds, until both polls have a
        // result.
        for (int i = 0; i < 10000 && !(first_all && first_only); ++i) {
            auto timer = asio::steady_timer(ex, std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
        PELKO_CO_ASSERT(first_all && first_only);
        EXPECT_EQ(id_of(*first_all), kB);
        EXPECT_EQ(id_of(*first_only), kA);
        // This signal was sent while the stream was not being polled, so it must have been held
        // for the next poll.
        EXPECT_EQ(id_of(co_await all.next()), kA);

        // A removed account sends nothing; a receiver 65 behind loses the
        // oldest and gets the 64 still held.
        run_sql(fmt::format("DELETE FROM sources.accounts WHERE id = '{}'", kB));
        // The signal for the deleted row is followed by one for kC. The next poll must pass over
        // the first and give kC, without an error or the end of the stream.
        feed.publish(b);
        account(kC, "c");
        const auto c = SourceAccountId::parse(kC).value();
        feed.publish(c);
        EXPECT_EQ(id_of(co_await all.next()), kC);
        feed.publish(b);
        for (int i = 0; i < 64; ++i) {
            feed.publish(i == 63 ? c : a);
        }
        // Of the 65 signals, the one for kB came first and falls out; 63 for kA and the closing
        // one for kC remain. Finding kC at the very end shows that the newest signal was kept.
        for (int i = 0; i < 63; ++i) {
            EXPECT_EQ(id_of(co_await all.next()), kA) << i;
        }
        EXPECT_EQ(id_of(co_await all.next()), kC);
        // The one-account stream skipped every other account's signal.
        EXPECT_EQ(id_of(co_await only.next()), kA);
    });
}

TEST_F(SourcesApi, TwoPooledConnectionsCarryEightConcurrentChanges) {
    // Eight changes share two connections. If each change held one while waiting for another, two
    // of them would be enough to block the rest. The limit of five seconds is meant to turn such a
    // wait into an error answer that the checks below can see.
    hub.pool_settings.max_connections = 2;
    hub.pool_settings.acquire_limit = std::chrono::seconds(5);
    hub.run([&]() -> asio::awaitable<void> {
        const char* ids[] = {
            "01900000-0000-7000-8000-00000000ab01", "01900000-0000-7000-8000-00000000ab02",
            "01900000-0000-7000-8000-00000000ab03", "01900000-0000-7000-8000-00000000ab04"};
        for (const char* id : ids) {
            // Skips 30 of the 36 characters, so the label of the first id is "00ab01". The labels
            // differ, and with them the instance keys.
            account(id, id + 30);
        }
        auto login = co_await hub.issue();
        std::vector<std::string> queries;
        for (const char* id : ids) {
            // Each account gets a pause and a removal that run side by side, so the pause may find
            // the account still there or already gone.
            queries.push_back(fmt::format(
                R"(mutation {{ setSourceAccountPaused(id: "{}", paused: true) {{ id }} }})", id));
            queries.push_back(fmt::format(
                R"(mutation {{ removeSourceAccount(id: "{}", deleteRecords: true) }})", id));
        }
        // Given its full size before the tasks start, because each task keeps a pointer to its
        // element and a vector that grows would move them.
        std::vector<std::optional<test_support::Answer>> answers(queries.size());
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> done{0};
        for (std::size_t i = 0; i < queries.size(); ++i) {
            // The lambda captures nothing and gets what it needs as parameters, which are kept in
            // the coroutine's frame. Captures would live in the lambda object, which is gone after
            // this statement while the coroutine is still running.
            asio::co_spawn(
                ex,
                [](GraphqlHub* hub, std::string query, std::string bearer,
                   std::optional<test_support::Answer>* out,
                   std::atomic<int>* done) -> asio::awaitable<void> {
                    Headers headers(bearer);
                    // The answer is stored before the count goes up, so once the count reaches
                    // eight every element of answers is filled.
                    out->emplace(co_await hub->post(std::move(query), {}, std::move(headers)));
                    ++*done;
                }(&hub, queries[i], login.bearer(), &answers[i], &done),
                asio::detached);
        }
        for (int i = 0; i < 100000 && done.load() < static_cast<int>(queries.size()); ++i) {
            auto timer = asio::steady_timer(ex, std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
        // Must hold before the answers are read, since an unfinished task would have left its
        // element empty.
        PELKO_CO_ASSERT(done.load() == static_cast<int>(queries.size()));
        for (std::size_t i = 0; i < answers.size(); ++i) {
            const std::string m = message_of(*answers[i]);
            // A pause that comes after its account's removal finds nothing.
            EXPECT_TRUE(m.empty() || m == "No source account has this ID. (NOT_FOUND)")
                << queries[i] << ": " << m;
        }
        // Each id had one removal, so no account may remain, whatever the order. This also catches
        // a removal that was wrongly told NOT_FOUND, which the check on the messages lets pass.
        EXPECT_EQ(sql("SELECT count(*) FROM sources.accounts"), "0");
    });
}

// --- connecting by hand, against the stand-in --------------------------------

std::string pem_of(EVP_PKEY* key) {
    // Writes the key unencrypted, as no cipher is given. BIO_get_mem_data points into the BIO's
    // own buffer, so the text is copied out before BIO_free releases it. The key still belongs to
    // the caller.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

class SourcesConnect : public ::testing::Test {
  protected:
    void SetUp() override {
        PELKO_SKIP_UNLESS_ROOT();
        github_.emplace();
        pem_ = test_support::rsa_pem();
        acquisition::transport::Settings settings;
        settings.names = github_->names();
        settings.extra_roots = {github_->ca_der()};
        settings.system_roots = false;
        auto made = setup({provider_github::declaration(test_support::GithubStandIn::api_origin,
                                                        test_support::GithubStandIn::web_origin)},
                          {intake_}, fleet::targets::AddressPolicy(), std::move(settings));
        ASSERT_TRUE(made.has_value());
        hub_.sources = *made;
        hub_.add_operator();
        // The stand-in judges the App token by its own clock.
        hub_.clock().set(std::chrono::system_clock::now());
        scenario("");
    }

    // App 42 with installation 7; `extra` adds members.
    void scenario(const std::string& extra) const {
        // With an empty extra this gives App 42 holding the test key and installation 7. Since
        // extra is pasted in after a complete member, it has to begin with a comma, as in
        // ,"mint":[...]. The key is serialized as JSON because its line breaks must be escaped.
        github_->scenario(fmt::format(R"({{"apps":{{"42":{}}},"installations":[7]{}}})",
                                      json::serialize(json::value(pem_)), extra));
    }

    std::string sql(const std::string& text) {
        return hub_.database().query_text(Login::Owner, text);
    }

    asio::awaitable<test_support::Answer> connect(std::string label, std::string app,
                                                  std::string installation, std::string pem) {
        auto login = co_await hub_.issue();
        // Sent as variables, so the line breaks of the key need no escaping inside the query text.
        json::object input{{"label", label},
                           {"appId", app},
                           {"installationId", installation},
                           {"privateKey", pem}};
        json::object variables{{"input", std::move(input)}};
        Headers headers(login.bearer());
        co_return co_await hub_.post(
            "mutation ($input: GithubAppInput!) { connectGithubApp(input: $input) { id label "
            "instanceKey credentialStored health pausedBy } }",
            std::move(variables), std::move(headers));
    }

    std::shared_ptr<CountingIntake> intake_ = std::make_shared<CountingIntake>();
    std::optional<test_support::GithubStandIn> github_;
    std::string pem_;
    GraphqlHub hub_;
};

TEST_F(SourcesConnect, RefusesBadInputAtItsFirstFaultBeforeAskingGithub) {
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    EVP_PKEY* small = EVP_RSA_gen(1024);
    const std::string ec_pem = pem_of(ec);
    const std::string small_pem = pem_of(small);
    EVP_PKEY_free(ec);
    EVP_PKEY_free(small);
    std::ifstream cert_file(github_->dir() + "/cert.pem");
    std::stringstream cert;
    cert << cert_file.rdbuf();
    // Newlines after the PEM block do not change the key, so it can be padded to exactly 16,384
    // bytes, the largest size allowed. The table adds one more newline to go over the limit.
    const std::string padded = pem_ + std::string(16384 - pem_.size(), '\n');
    struct Case {
        const char* what;
        std::string label, app, installation, pem;
        const char* refusal;
    };
    const std::string not_rsa = "privateKey: the private key is not an RSA private key in PEM form";
    // Label, App ID, installation ID and key are checked in that order, which is why the second
    // row, bad in two places, is told about its label alone. 18446744073709551616 is 2^64, one
    // more than an unsigned 64-bit number can hold, so an App ID can be all digits and still be
    // refused.
    const std::vector<Case> cases{
        {"spaces for a label", "   ", "42", "7", pem_,
         "label: Give the account a label of 1 to 64 characters."},
        {"a bad label and a bad key", "", "42", "7", "no key",
         "label: Give the account a label of 1 to 64 characters."},
        {"App ID 0", "a", "0", "7", pem_, "appId: the App ID must be digits only"},
        {"21 digits", "a", "123456789012345678901", "7", pem_,
         "appId: the App ID must be digits only"},
        {"past 2^64 - 1", "a", "18446744073709551616", "7", pem_,
         "appId: the App ID must be digits only"},
        {"installation", "a", "42", "7x", pem_,
         "installationId: the installation ID must be digits only"},
        {"16,385 bytes", "a", "42", "7", padded + "\n",
         "privateKey: the private key is longer than 16 KiB"},
        {"EC", "a", "42", "7", ec_pem, not_rsa.c_str()},
        {"a certificate alone", "a", "42", "7", cert.str(), not_rsa.c_str()},
        {"1024 bits", "a", "42", "7", small_pem,
         "privateKey: the private key is shorter than 2048 bits"},
    };
    hub_.run([&]() -> asio::awaitable<void> {
        for (const Case& c : cases) {
            auto answer = co_await connect(c.label, c.app, c.installation, c.pem);
            EXPECT_EQ(message_of(answer),
                      std::string("Some input is not valid. (VALIDATION) ") + c.refusal)
                << c.what;
        }
        // None of the refused inputs caused a request, so the checks all come before the source is
        // asked.
        EXPECT_TRUE(github_->requests().empty());
        // 16,384 bytes are read and go to GitHub.
        auto exact = co_await connect("a", "42", "7", padded);
        EXPECT_EQ(message_of(exact), "");
        // Counted from zero, as the loop above sent nothing: a good connect asks GitHub exactly
        // once here, since no consumer is on and no run follows.
        EXPECT_EQ(github_->requests().size(), 1u);
    });
}

TEST_F(SourcesConnect, StoresOneAccountPerInstallationAndKeepsItsKeyWhenGithubRefuses) {
    hub_.run([&]() -> asio::awaitable<void> {
        // Nothing consumes GitHub yet: stored, no run.
        auto first = co_await connect("  Work  ", "042", "007", pem_);
        EXPECT_EQ(message_of(first), "");
        const json::object& made = first.json.at("data").at("connectGithubApp").as_object();
        EXPECT_EQ(made.at("label"), "Work");
        // Sent as "042" and "007". Dropping the leading zeros makes these the same installation as
        // the "42" and "7" sent later, which must find this account again instead of adding one.
        EXPECT_EQ(made.at("instanceKey"), "42/7");
        EXPECT_EQ(made.at("credentialStored"), true);
        EXPECT_EQ(made.at("pausedBy"), "EXTENSION_OFF");
        const std::string id(made.at("id").as_string());
        const std::string secret_id = sql("SELECT credential_id FROM sources.accounts");
        {
            // The block gives the connection back before the next request is sent.
            auto conn = co_await hub_.pool().acquire();
            PELKO_CO_ASSERT(conn.has_value());
            const auto account = SourceAccountId::parse(id).value();
            auto row = co_await fleet::credentials::store::fetch_source(
                *conn, SourceSecretId::parse(secret_id).value());
            PELKO_CO_ASSERT(row.has_value() && row->has_value());
            // The secret is opened with the account it belongs to as well as with the vault. The
            // row sits inside an optional inside an expected, hence the two dereferences.
            auto opened = fleet::credentials::source::open(*hub_.vault(), **row, account);
            PELKO_CO_ASSERT(opened.has_value());
            // The stored secret holds the numbers in their normalised form too. On failure only
            // the first 60 characters are printed, to keep the private key as a whole out of the
            // test output.
            EXPECT_TRUE(
                opened->text().starts_with(R"({"v":1,"app_id":"42","installation_id":"7",)"))
                << opened->text().substr(0, 60);
        }
        EXPECT_EQ(sql("SELECT count(*) FROM sources.sync_runs"), "0");
        // The token obtained while checking the key is not kept, so the first run has to ask for
        // its own.
        EXPECT_EQ(hub_.sources->transport.tokens().fresh(SourceAccountId::parse(id).value(),
                                                         hub_.clock().now()),
                  nullptr);

        // Refused by GitHub, unknown installation, unreachable, rate-limited:
        // nothing changes.
        const std::string before = sql("SELECT ciphertext FROM credentials.source_secrets");
        struct Refusal {
            std::string scenario;
            std::string installation;
            const char* message;
        };
        // A 401 and an unknown installation blame the key. A 503 and a 403 whose remaining quota
        // is 0 say nothing about it, since GitHub also answers 403 when its rate limit is used up,
        // so these ask the operator to try later.
        const std::vector<Refusal> refusals{
            {R"(,"mint":[{"status":401,"body":{"message":"Bad credentials"}}])", "7",
             "Some input is not valid. (VALIDATION) privateKey: The source refused this key for "
             "this App and installation."},
            {"", "8",
             "Some input is not valid. (VALIDATION) privateKey: The source refused this key for "
             "this App and installation."},
            {R"(,"mint":[{"status":503}])", "7",
             "The source cannot be reached. Try again later. (UNAVAILABLE)"},
            {R"(,"mint":[{"status":403,"headers":{"x-ratelimit-remaining":"0"}}])", "7",
             "The source cannot be reached. Try again later. (UNAVAILABLE)"},
        };
        for (const Refusal& r : refusals) {
            scenario(r.scenario);
            auto refused = co_await connect("Other", "42", r.installation, pem_);
            EXPECT_EQ(message_of(refused), r.message) << r.scenario;
        }
        // Each refused attempt used the label "Other", so a partial write would show here as a
        // second row or a changed label.
        EXPECT_EQ(sql("SELECT count(*) || ' ' || min(label) FROM sources.accounts"), "1 Work");
        EXPECT_EQ(sql("SELECT ciphertext FROM credentials.source_secrets"), before);

        // Again, paused, with a consumer on: the same account and secret row,
        // a new key, the pause kept, and a connect run.
        scenario("");
        // A failure count of 4 is set so that the reset to 0 by the new key can be seen.
        hub_.database().run_sql(Login::Owner,
                                "UPDATE sources.accounts SET paused_at = now(), failure_count = 4");
        hub_.database().run_sql(
            Login::Owner,
            "INSERT INTO extensions.switches (key, is_on, changed_at, changed_by) "
            "VALUES ('projects', true, now(), 'test')");
        auto again = co_await connect("Home", "42", "7", pem_);
        EXPECT_EQ(message_of(again), "");
        EXPECT_EQ(again.json.at("data").at("connectGithubApp").at("id").as_string(), id);
        EXPECT_EQ(again.json.at("data").at("connectGithubApp").at("pausedBy"), "OPERATOR");
        // One comparison covers three rules: the secret row is reused and not replaced, the
        // failures start again from 0, and the operator's pause outlasts the new key.
        EXPECT_EQ(
            sql("SELECT credential_id || ' ' || failure_count || ' ' || (paused_at IS NOT NULL) "
                "FROM sources.accounts"),
            secret_id + " 0 true");
        // The same PEM was sent again, so a different ciphertext shows that the secret was sealed
        // anew.
        EXPECT_NE(sql("SELECT ciphertext FROM credentials.source_secrets"), before);
        EXPECT_EQ(sql("SELECT string_agg(message, '|' ORDER BY at) FROM events.event_log WHERE "
                      "message LIKE 'Source account%'"),
                  "Source account Work connected.|Source account Home given a new key.");
        // Casting a whole row to text searches each of its columns at once. The header line of a
        // PEM key contains these words, so a key that slipped into an audit or event entry would
        // be found.
        const std::string logs = sql("SELECT string_agg(a::text, ' ') FROM events.audit_log a") +
                                 sql("SELECT string_agg(e::text, ' ') FROM events.event_log e");
        EXPECT_EQ(logs.find("PRIVATE KEY"), std::string::npos);
        // Paused, so the connect run claims nothing; unpaused, a new connect runs.
        hub_.database().run_sql(Login::Owner, "UPDATE sources.accounts SET paused_at = NULL");
        auto third = co_await connect("Home", "42", "7", pem_);
        EXPECT_EQ(message_of(third), "");
        // The run ends in the background, so its row is polled for about ten seconds at most. The
        // count can reach exactly 1 because neither of the two earlier connects started a run: the
        // first had no consumer, and the second was paused.
        auto timer = asio::steady_timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 500 && sql("SELECT count(*) FROM sources.sync_runs WHERE trigger = "
                                       "'connect' AND ended_at IS NOT NULL") != "1";
             ++i) {
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(sql("SELECT trigger || ' ' || outcome FROM sources.sync_runs"), "connect ok");
    });
}

}  // namespace
}  // namespace hub::engine::sources
