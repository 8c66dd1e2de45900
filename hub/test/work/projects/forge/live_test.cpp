// The forge layer through the hub's API, with the test component's fields:
// the repository target on catalogue rows, the read allowance of a request,
// live reads against the GitHub stand-in (their words, codes and stamps,
// with the stand-in's log showing what reached GitHub) and changes with
// their pace, their audit entries and the kept replies they forget.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "provider_github/changes/render.hpp"
#include "provider_github/declaration.hpp"
#include "runtime/task.hpp"
#include "support/forge_component.hpp"
#include "support/forge_live.hpp"
#include "testing/async.hpp"
#include "testing/netns.hpp"

namespace hub::work::projects::forge {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using fleet::access::AccessKind;
using test_support::Answer;
using test_support::GithubStandIn;
using test_support::Headers;
using test_support::outcome;
using test_support::until;

// ---------------------------------------------------------------- targets

class ForgeTargets : public test_support::ForgeLiveTest {
  protected:
    // No stand-in: a target is decided from the catalogue's rows alone.
    void SetUp() override {
        // The hub is started before its list of added components is set, the same order as in
        // ForgeLive below.
        start_hub();
        hub->added = {test_support::forge_component};
    }

    // An account; "ready" has a stored key, "needs" none, "auth" a key and
    // a refused last sync, "paused" a key and a pause.
    std::string account(const std::string& how) {
        // The id is made here rather than by the database, so the later statements and the caller
        // can name the row.
        const std::string id = ids::SourceAccountId::make().to_string();
        exec(fmt::format(
            "INSERT INTO sources.accounts (id, source, label, instance_key, next_sync_at, "
            "created_at) VALUES ('{}', 'github', 'Ops', '12/{}', now(), now())",
            id, ++installation_));
        // Besides the four kinds named above there is "paused needs", a pause with no key, for the
        // case where two refusals compete. The key's row goes in first and the account is then
        // pointed at it through credential_id. Nonce and ciphertext are one-byte fillers, as a
        // target needs the key to be stored but not used.
        if (how != "needs" && how != "paused needs") {
            const std::string secret = ids::SourceAccountId::make().to_string();
            exec(fmt::format(
                "INSERT INTO credentials.source_secrets (id, account_id, nonce, ciphertext, "
                "key_id) VALUES ('{}', '{}', '\\x00', '\\x00', 'k'); UPDATE sources.accounts SET "
                "credential_id = '{}' WHERE id = '{}'",
                secret, id, secret, id));
        }
        if (how == "auth") {
            exec(fmt::format("UPDATE sources.accounts SET last_error_kind = 'auth' WHERE id = '{}'",
                             id));
        }
        // The prefix covers both "paused" and "paused needs".
        if (how.starts_with("paused")) {
            exec(fmt::format("UPDATE sources.accounts SET paused_at = now() WHERE id = '{}'", id));
        }
        return id;
    }

    // Signs in anew and returns the answer as one string: the field's JSON when it succeeds,
    // otherwise the message with its code in brackets, plus the field problems for bad input. The
    // id is taken by value so the coroutine holds its own copy while it is suspended.
    asio::awaitable<std::string> target(std::string id) {
        auto login = co_await bearer();
        auto answer = co_await ask(
            fmt::format(R"({{ forgeTarget(repository: "{}") {{ fullName url defaultBranch }} }})",
                        id),
            login);
        co_return outcome(answer, "forgeTarget");
    }

    // Raised before each use, so the first account of a test gets instance key 12/1001 and the
    // next 12/1002. Accounts made in one test therefore never share a key.
    int installation_ = 1000;
};

// Several reasons can hold for one repository, and the rows with two of them fix which is told: no
// account comes first, then left out, gone, paused, and last a missing or refused key. For
// example, a left-out repository under a paused account is told to be restored, not resumed.
TEST_F(ForgeTargets, FollowTheAccessDecisionOnTheRows) {
    const std::string not_connected =
        "This repository is not connected: no source account holds it. (CONFLICT)";
    const std::string left_out = "This repository is left out. Restore it to read it. (CONFLICT)";
    const std::string gone = "The GitHub connection no longer lists this repository. (CONFLICT)";
    const std::string paused =
        "Its account is paused. Resume it to read the repository. (CONFLICT)";
    const std::string reconnect =
        "GitHub refused the key of its account. Connect the account again. (CONFLICT)";
    const std::string ready =
        R"({"fullName":"o/r","url":"https://github.test/o/r","defaultBranch":"main"})";
    // The set text goes into the repository row as it stands, in SQL, so one case can set two
    // columns at once.
    struct Case {
        const char* what;
        std::optional<std::string> account;  // its kind, none: no account
        std::string set;                     // on the repository row
        std::string expected;
    } cases[] = {
        {"ready", "ready", "", ready},
        {"no account", std::nullopt, "", not_connected},
        {"no account, left out and gone", std::nullopt, "left_out_at = now(), gone_at = now()",
         not_connected},
        {"left out, paused account", "paused", "left_out_at = now()", left_out},
        {"left out and gone", "ready", "left_out_at = now(), gone_at = now()", left_out},
        {"gone, paused account", "paused", "gone_at = now()", gone},
        {"paused, key refused too", "paused needs", "", paused},
        {"no key stored", "needs", "", reconnect},
        {"last sync refused the key", "auth", "", reconnect},
        {"paused", "paused", "", paused},
    };
    // Pairs each case with the id of its row. The pointers stay valid because the cases array is
    // never copied or resized and outlives the run below.
    std::vector<std::pair<const Case*, std::string>> ids;
    for (const auto& c : cases) {
        std::optional<std::string> account;
        if (c.account) {
            // The local variable hides the method of the same name, hence the explicit this.
            account = this->account(*c.account);
        }
        ids.emplace_back(&c, repository("o/r", account, c.set));
    }
    // The account's row removed with the records kept.
    const std::string removed_account = account("ready");
    // The row is left out as well, so the expected answer shows that a vanished account is noticed
    // before the left-out mark, just as for a repository that had no account from the start.
    const std::string orphan = repository("o/r", removed_account, "left_out_at = now()");
    exec(
        fmt::format("DELETE FROM sources.accounts WHERE id = '{}'; DELETE FROM "
                    "credentials.source_secrets WHERE account_id = '{}'",
                    removed_account, removed_account));
    // A stored address that is not https is never handed out.
    const std::string plain = repository("o/r", account("ready"), "", "http://github.test/");
    // The stored address is no web address at all and the name has a space. The expected link
    // still starts with the https origin and ends in the full name, with the space written as %20.
    const std::string odd = repository("o/my repo", account("ready"), "", "javascript:");
    hub->run([&]() -> asio::awaitable<void> {
        // All rows are in place before the hub runs, so the cases do not depend on each other or
        // on their order.
        for (const auto& [c, id] : ids) {
            auto seen = co_await target(id);
            EXPECT_EQ(seen, c->expected) << c->what;
        }
        auto seen = co_await target(orphan);
        EXPECT_EQ(seen, not_connected) << "account removed";
        seen = co_await target(plain);
        EXPECT_EQ(seen, ready) << "http address";
        seen = co_await target(odd);
        EXPECT_EQ(
            seen,
            R"({"fullName":"o/my repo","url":"https://github.test/o/my%20repo","defaultBranch":"main"})");
    });
}

TEST_F(ForgeTargets, RefuseBadIdsMissingRowsAndAnOffExtension) {
    const std::string id = repository("o/r", account("ready"));
    std::string bare = id;
    // Turns the 36 characters of the hyphenated form into the 32 hex digits of the bare one.
    std::erase(bare, '-');
    const std::string invalid =
        R"(Some input is not valid. (VALIDATION) [{"field":"repository","message":"That repository id is not valid."}])";
    hub->run([&]() -> asio::awaitable<void> {
        // Every standard form of the id names the same repository.
        for (const std::string& form :
             {id, bare, "{" + id + "}", "urn:uuid:" + id, std::string(id.size(), 'x')}) {
            // The last form has the length of an id but no hex digits. Its first letter is enough
            // to pick the expected answer, since the four valid forms start with a hex digit, a
            // brace or the u of urn.
            auto seen = co_await target(form);
            EXPECT_EQ(
                seen,
                form[0] == 'x'
                    ? invalid
                    : R"({"fullName":"o/r","url":"https://github.test/o/r","defaultBranch":"main"})")
                << form;
        }
        // A well-formed id without a row is a different answer from a malformed one: NOT_FOUND,
        // not VALIDATION.
        auto missing = co_await target(ids::RepositoryId::make().to_string());
        EXPECT_EQ(missing, "No repository has this ID. (NOT_FOUND)");
        // With the catalogue unreadable, a text that is no id is still
        // refused as input: no statement reads the repository first.
        exec("REVOKE SELECT ON projects.repositories FROM pelko_runtime");
        auto refused = co_await target("abc");
        EXPECT_EQ(refused, invalid);
        // The real id does need the table, so its INTERNAL answer proves that the revoke took
        // hold. Without this check the refusal of "abc" above would show nothing about the order
        // of steps.
        auto broken = co_await target(id);
        EXPECT_EQ(broken, "Something went wrong on the hub. (INTERNAL)");
        // Given back before the next step, so that the answers below cannot be put down to the
        // unreadable table.
        exec("GRANT SELECT ON projects.repositories TO pelko_runtime");
        // The extension's gate comes before everything.
        exec("UPDATE extensions.switches SET is_on = false WHERE key = 'projects'");
        // A good id and a malformed one get the same words, which shows that the switch is looked
        // at before the id is parsed.
        for (const std::string& form : {id, std::string("abc")}) {
            auto off = co_await target(form);
            EXPECT_EQ(off, "Projects is off. Set it on in Settings. (CONFLICT)") << form;
        }
    });
}

// ------------------------------------------------------------ live reads

// The provider's rendering, except that a comment whose text is "pad N"
// becomes a body of exactly N bytes: no change the hub accepts is that
// large, yet the engine's bound on bodies must be shown.
source_exchange::change::Rendered padded(const source_exchange::Change& c) {
    // The usual rendering is done first, so everything but the body, such as the method and path,
    // stays as the provider makes it.
    auto r = provider_github::changes::render::render(c);
    // Null for the other kinds of change, which then pass through untouched.
    const auto* comment = std::get_if<source_exchange::change::AddIssueComment>(&c.kind);
    if (comment != nullptr && comment->body.text().starts_with("pad ")) {
        // The number after "pad " is the size of the whole JSON body, not of the text. The wrapper
        // {"body":""} takes 11 bytes, so "pad 1048576" gives 1048565 letters. The number must be
        // at least 11, as the subtraction is unsigned, and the letter a needs no escape that would
        // make the body longer.
        const std::size_t total = std::stoul(comment->body.text().substr(4));
        json::Object body;
        body.insert("body", std::string(total - std::string_view(R"({"body":""})").size(), 'a'));
        r.body = std::move(body);
    }
    return r;
}

class ForgeLive : public test_support::ForgeLiveTest {
  protected:
    void SetUp() override {
        PELKO_SKIP_UNLESS_ROOT();
        start_hub();
        hub->added = {test_support::forge_component};
        auto declaration =
            provider_github::declaration(GithubStandIn::api_origin, GithubStandIn::web_origin);
        declaration.render = padded;
        // The declaration is moved away here, so the rendering has to be replaced before this
        // call.
        reach_stand_in(std::move(declaration));
    }
};

// The extra text lands inside the argument list and must bring its own leading comma, as in ",
// first: 30". The doubled braces are fmt's way to write single ones.
std::string branches_query(const std::string& repository, const std::string& more = "") {
    return fmt::format(
        R"({{ forgeBranches(repository: "{}"{}) {{ edges {{ cursor name }} pageInfo {{ hasNextPage endCursor }} read {{ at stale problem }} }} }})",
        repository, more);
}

// Makes the branches b1 to bN, so a row's name tells its place: the thirtieth row is b30.
std::string branch_list(int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        out += fmt::format(R"({}{{"name":"b{}","commit":{{"sha":"{}"}},"protected":false}})",
                           i == 0 ? "" : ",", i + 1, std::string(40, 'a'));
    }
    return out + "]";
}

// The answers are JSON objects joined by commas and given out in order, one for each request, and
// a single answer serves repeated requests. The query is fixed at 100 rows per page because that
// is what the hub asks of GitHub, whatever page size its own client wants.
std::string page_route(int page, const std::string& answers, const std::string& name = "o/r") {
    return fmt::format(
        R"({{"path":"/repos/{}/branches","query":"per_page=100&page={}","answers":[{}]}})", name,
        page, answers);
}

// Each failure sits on a GitHub page of its own, from 2 on, so no kept reply or request count of
// one case can touch another. Page 1 stays good for the paging checks. The oversized answer on
// page 8 is one byte more than 8 MiB.
TEST_F(ForgeLive, ReadsWordEveryAnswerAndStampTheirLists) {
    struct Case {
        int page;
        std::string answer;
        std::string expected;
    } cases[] = {
        {2, R"({"status":401,"body":{"message":"Bad credentials"}})",
         "GitHub refused the key. Connect the account again. (CONFLICT)"},
        {3, R"({"status":403,"body":{"message":"Resource not accessible"}})",
         "The GitHub App is not permitted to do that. Check its permissions on GitHub. "
         "(FORBIDDEN)"},
        {4, R"({"status":404,"body":{"message":"Not Found"}})",
         "GitHub has no such repository, or the App may not read it. (NOT_FOUND)"},
        {5, R"({"status":410,"body":{"message":"Gone"}})",
         "Issues are off for this repository. (CONFLICT)"},
        {6, R"({"status":204})", "GitHub's answer could not be used. Try again. (UNAVAILABLE)"},
        {7, R"({"status":502,"body":{"message":"Server Error"}})",
         "GitHub's answer could not be used. Try again. (UNAVAILABLE)"},
        {8, R"({"status":200,"body_size":8388609})",
         "GitHub's answer is larger than the hub reads. (UNAVAILABLE)"},
        {9, R"({"status":200,"body":{"message":"an object, not a list"}})",
         "GitHub's answer could not be used. Try again. (UNAVAILABLE)"},
    };
    // A full page of 100 rows, so the hub has to expect that another page follows.
    std::string routes = page_route(1, fmt::format(R"({{"body":{}}})", branch_list(100)));
    for (const auto& c : cases) {
        routes += "," + page_route(c.page, c.answer);
    }
    scenario(routes);
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        auto login = co_await bearer();
        auto first = co_await ask(branches_query(repo, ", first: 30"), login);
        const auto& data = first.json.at("data").at("forgeBranches");
        EXPECT_EQ(data.at("edges").as_array().size(), 30u);
        // The cursor's numbers after g1 are the GitHub page, the rows of it already given and the
        // client's page size. Row 30 of page 1, read 30 at a time, is therefore g1.1.30.30.
        EXPECT_EQ(bj::serialize(data.at("edges").at(29)),
                  R"({"cursor":"g1.1.30.30","name":"b30"})");
        EXPECT_EQ(bj::serialize(data.at("pageInfo")),
                  R"({"hasNextPage":true,"endCursor":"g1.1.30.30"})");
        EXPECT_EQ(bj::serialize(data.at("read")),
                  R"({"at":")" + at_text(0) + R"(","stale":false,"problem":null})");
        // The rest of the GitHub page comes from the kept reply.
        auto rest =
            co_await ask(branches_query(repo, R"(, first: 30, after: "g1.1.90.30")"), login);
        const auto& tail = rest.json.at("data").at("forgeBranches");
        // Starting after row 90 leaves 10 of the page's 100 rows, although 30 were asked for: a
        // page of the hub does not run on into the next GitHub page. The end cursor moves to page
        // 2 with no rows taken, g1.2.0.30.
        EXPECT_EQ(tail.at("edges").as_array().size(), 10u);
        EXPECT_EQ(bj::serialize(tail.at("pageInfo")),
                  R"({"hasNextPage":true,"endCursor":"g1.2.0.30"})");
        EXPECT_EQ(seen("GET", "/repos/o/r/branches"), 1u);
        for (const auto& c : cases) {
            auto answer = co_await ask(
                branches_query(repo, fmt::format(R"(, after: "g1.{}.0.100")", c.page)), login);
            // Comparing the whole outcome covers both the wording and the code. The count below it
            // must stay at one, so a failed read is not tried again, not even after a 502.
            EXPECT_EQ(outcome(answer, "forgeBranches"), c.expected) << c.page;
            EXPECT_EQ(
                seen("GET", "/repos/o/r/branches", fmt::format("per_page=100&page={}", c.page)), 1u)
                << c.page;
        }
        // Input problems end the query before anything is sent.
        const auto asked = github->requests().size();
        // Both arguments are wrong, but the answer names just the first of them.
        auto bad = co_await ask(branches_query(repo, R"(, first: 0, after: "nonsense")"), login);
        EXPECT_EQ(
            outcome(bad, "forgeBranches"),
            R"(Some input is not valid. (VALIDATION) [{"field":"first","message":"Ask for between 1 and 100 rows per page."}])");
        EXPECT_EQ(github->requests().size(), asked);
        // GitHub's own words never reach the answer.
        for (const auto& c : cases) {
            EXPECT_EQ(c.expected.find("Bad credentials"), std::string::npos);
        }
    });
}

TEST_F(ForgeLive, AKeptReplyCostsAReadAndStandsInWhileGithubLimits) {
    // The clock starts at 22:13:20 and the test moves it by 61 seconds, so the limit ends ten
    // minutes after the limited read. That is 661 seconds from the start, 22:24:21, which the
    // messages give as 22:24.
    const std::int64_t reset = start_seconds + 61 + 600;
    // The first request for page 1 gets the list and the second gets the limit. Page 2 would
    // answer well if it were asked, so its refusal further down can come just from the limit the
    // hub remembers.
    scenario(
        page_route(
            1,
            fmt::format(
                R"({{"body":{}}},{{"status":429,"headers":{{"x-ratelimit-remaining":"0","x-ratelimit-reset":"{}"}}}})",
                branch_list(1), reset)) +
        "," + page_route(2, R"({"body":[]})"));
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        auto login = co_await bearer();
        const std::string fresh_read =
            R"({"at":")" + at_text(0) + R"(","stale":false,"problem":null})";
        // The second round falls within the same minute and must carry the same stamp, as it is
        // the same reply.
        for (int i = 0; i < 2; ++i) {
            auto kept = co_await ask(branches_query(repo), login);
            EXPECT_EQ(bj::serialize(kept.json.at("data").at("forgeBranches").at("read")),
                      fresh_read);
        }
        EXPECT_EQ(seen("GET", "/repos/o/r/branches"), 1u);
        // Past its minute the kept reply stands in for the limited read.
        hub->clock().advance(61s);
        auto stale = co_await ask(branches_query(repo), login);
        const auto& list = stale.json.at("data").at("forgeBranches");
        // The stamp is still that of the first reply, not of the failed try, so a client can see
        // how old the rows are.
        EXPECT_EQ(bj::serialize(list.at("read")),
                  R"({"at":")" + at_text(0) +
                      R"(","stale":true,"problem":"GitHub limits requests until 22:24."})");
        EXPECT_EQ(list.at("edges").as_array().size(), 1u);
        // The limited read did go out. It is this request's answer that tells the hub about the
        // limit.
        EXPECT_EQ(seen("GET", "/repos/o/r/branches"), 2u);
        // Without a kept reply the limit is the answer, and nothing is sent.
        auto held = co_await ask(branches_query(repo, R"(, after: "g1.2.0.100")"), login);
        EXPECT_EQ(outcome(held, "forgeBranches"),
                  "GitHub limits requests until 22:24. (UNAVAILABLE)");
        EXPECT_EQ(seen("GET", "/repos/o/r/branches"), 2u);
        // A paused account is refused whatever is kept.
        exec(fmt::format("UPDATE sources.accounts SET paused_at = now() WHERE id = '{}'", account));
        // Page 1 is still kept from above, so this refusal shows that the access decision comes
        // before any look at the kept replies.
        auto paused = co_await ask(branches_query(repo), login);
        EXPECT_EQ(outcome(paused, "forgeBranches"),
                  "Its account is paused. Resume it to read the repository. (CONFLICT)");
    });
}

// Gives a field without the outer braces, so several can be joined in one request. Two such fields
// need different aliases, because GraphQL does not allow one response name with differing
// arguments.
std::string spend_query(const std::string& repo, int times,
                        const std::string& alias = "forgeSpend") {
    return fmt::format(R"({}: forgeSpend(repository: "{}", times: {}) {{ ok message code }})",
                       alias, repo, times);
}

TEST_F(ForgeLive, EachRequestMayAskGithubAHundredTimesAndASignedInOneTwoHundred) {
    scenario(page_route(1, fmt::format(R"({{"body":{}}})", branch_list(1))));
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        const std::string too_many =
            R"("message":"This request asked GitHub too many times. Ask for less at once.","code":"UNAVAILABLE")";
        auto key = co_await bearer(AccessKind::ApiKey);
        // Asks for one more than the allowance. The refusal comes back inside the field, next to
        // the number of reads that went through before it.
        auto keyed = co_await ask("{ " + spend_query(repo, 101) + " }", key);
        EXPECT_EQ(outcome(keyed, "forgeSpend"), R"({"ok":100,)" + too_many + "}");
        auto browser = co_await bearer(AccessKind::Browser);
        auto signed_in = co_await ask("{ " + spend_query(repo, 201) + " }", browser);
        EXPECT_EQ(outcome(signed_in, "forgeSpend"), R"({"ok":200,)" + too_many + "}");
        // Kept replies count: GitHub was asked once in all.
        EXPECT_EQ(seen("GET", "/repos/o/r/branches"), 1u);
        // Two fields of one request share its count.
        auto both = co_await ask(
            "{ " + spend_query(repo, 60, "a") + " " + spend_query(repo, 60, "b") + " }", key);
        const auto& data = both.json.at("data");
        // Together the fields want 120 reads and get 100. Just the sum is checked, since how the
        // two share it depends on the order in which they run.
        EXPECT_EQ(data.at("a").at("ok").as_int64() + data.at("b").at("ok").as_int64(), 100);
        // Requests at the same time count apart.
        auto ex = co_await asio::this_coro::executor;
        // Both requests use the same key and each spends its full hundred. If the count belonged
        // to the key and not to the request, the two could not both finish.
        auto one = runtime::spawn(ex, ask("{ " + spend_query(repo, 100) + " }", key));
        auto two = runtime::spawn(ex, ask("{ " + spend_query(repo, 100) + " }", key));
        auto first = co_await one.join();
        auto second = co_await two.join();
        // gtest's own ASSERT macros hold a plain return, which a coroutine may not contain. The
        // results are dereferenced next, so a mere EXPECT would not be enough.
        PELKO_CO_ASSERT(first.has_value() && second.has_value());
        EXPECT_EQ(outcome(*first, "forgeSpend"), R"({"ok":100,"message":null,"code":null})");
        EXPECT_EQ(outcome(*second, "forgeSpend"), R"({"ok":100,"message":null,"code":null})");
    });
}

// With cache off the read has to go to GitHub. The path is put into the query unescaped, so it
// must hold no quotes or backslashes.
std::string get_query(const std::string& repo, const std::string& path, bool cache = true) {
    return fmt::format(
        R"({{ forgeGet(repository: "{}", path: "{}", cache: {}) {{ found read {{ stale }} }} }})",
        repo, path, cache ? "true" : "false");
}

TEST_F(ForgeLive, UnreachableAndBusyAreWorded) {
    // The slow route holds its answers until the test releases them by name, which keeps the two
    // reads in flight for as long as needed.
    scenario(
        page_route(1, R"({"body":[]})") +
        R"(,{"path":"/repos/o/r/slow","answers":[{"hold":"slow","body":[]}]},{"path":"/repos/o/r/other","answers":[{"body":[]}]})");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        auto login = co_await bearer();
        // Two reads wait at GitHub; a third finds no lane within its wait.
        auto ex = co_await asio::this_coro::executor;
        auto a = runtime::spawn(ex, ask(get_query(repo, "/repos/o/r/slow", false), login));
        auto b = runtime::spawn(ex, ask(get_query(repo, "/repos/o/r/slow", false), login));
        // Waiting for both to arrive matters: a third read sent earlier could take a lane itself
        // and be answered.
        const bool both = co_await until([&] { return seen("GET", "/repos/o/r/slow") == 2; });
        EXPECT_TRUE(both);
        auto busy = co_await ask(get_query(repo, "/repos/o/r/other", false), login);
        EXPECT_EQ(outcome(busy, "forgeGet"),
                  "The hub is still busy with this account's requests. Try again. (UNAVAILABLE)");
        // The busy answer came from the hub alone. It also means that no reply is kept for this
        // path, on which the unreachable read below relies.
        EXPECT_EQ(seen("GET", "/repos/o/r/other"), 0u);
        github->release("slow");
        auto first = co_await a.join();
        auto second = co_await b.join();
        PELKO_CO_ASSERT(first.has_value() && second.has_value());
        EXPECT_EQ(outcome(*first, "forgeGet"), R"({"found":true,"read":{"stale":false}})");
        EXPECT_EQ(outcome(*second, "forgeGet"), R"({"found":true,"read":{"stale":false}})");

        // Nothing listening (the token is held from the reads above).
        github->scenario(R"({"accepting":false})");
        EXPECT_TRUE(github->wait_accepting(false));
        auto read = co_await ask(get_query(repo, "/repos/o/r/other"), login);
        EXPECT_EQ(outcome(read, "forgeGet"),
                  "GitHub could not be reached. Try again. (UNAVAILABLE)");
        // No connection was made, so the hub can say for certain that nothing was changed. A
        // change that was sent but not answered is worded differently, as the next test shows.
        auto change = co_await ask(
            fmt::format(
                R"(mutation {{ forgeChange(repository: "{}", function: "cancel_workflow_run", number: 5) {{ done }} }})",
                repo),
            login);
        EXPECT_EQ(outcome(change, "forgeChange"),
                  "GitHub could not be reached. Nothing was changed. (UNAVAILABLE)");
    });
    // A change that did not reach GitHub leaves no audit entry, and neither do reads.
    EXPECT_EQ(sql("SELECT count(*) FROM events.audit_log"), "0");
}

// ---------------------------------------------------------------- changes

std::string change_query(const std::string& repo, const std::string& function,
                         const std::string& more = "", const std::string& alias = "forgeChange") {
    // As with spend_query, the caller adds the surrounding mutation and any further arguments with
    // their leading comma. With no number given, the changes in these tests go to number 1.
    return fmt::format(R"({}: forgeChange(repository: "{}", function: "{}"{}) {{ done created }})",
                       alias, repo, function, more);
}

// Three answers for three changes in a row: made as issue 7, refused as invalid, and a connection
// closed before any answer. The refusal repeats the title on purpose, so that the checks on the
// logs cover GitHub's words too.
constexpr const char* issues_route =
    R"({"method":"POST","path":"/repos/o/hello-world/issues","answers":[{"status":201,"body":{"number":7}},{"status":422,"body":{"message":"Validation Failed: Secret title"}},{"close":"before_head"}]})";
constexpr const char* comments_route =
    R"({"method":"POST","path":"/repos/o/hello-world/issues/1/comments","answers":[{"status":201,"body":{"id":99}}]})";

TEST_F(ForgeLive, ChangesAreSentSettledForgottenAndAudited) {
    // The four paths stand on both sides of what a new issue makes out of date. The last belongs
    // to another repository whose name merely begins with hello-world, so it shows that replies
    // are not dropped by a loose match on the name.
    std::string kept;
    for (const char* path : {"/repos/o/hello-world/issues", "/repos/o/hello-world/issues/7",
                             "/repos/o/hello-world/pulls", "/repos/o/hello-worldx/issues"}) {
        kept += fmt::format(R"(,{{"path":"{}","answers":[{{"body":[]}}]}})", path);
    }
    scenario(std::string(issues_route) + "," + comments_route + kept);
    std::string repo;
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        repo = repository("o/hello-world", account);
        auto login = co_await bearer();
        // A coroutine lambda reads its captures from the closure object, so the closure is a named
        // local that outlives each awaited call.
        const auto read_all = [&]() -> asio::awaitable<void> {
            for (const char* path :
                 {"/repos/o/hello-world/issues", "/repos/o/hello-world/issues/7",
                  "/repos/o/hello-world/pulls", "/repos/o/hello-worldx/issues"}) {
                auto got = co_await ask(get_query(repo, path), login);
                EXPECT_EQ(outcome(got, "forgeGet"), R"({"found":true,"read":{"stale":false}})");
            }
        };
        // The first pass fills the cache and the second is served from it, which leaves one
        // request for each path before the change.
        co_await read_all();
        co_await read_all();
        auto done = co_await ask(
            "mutation { " + change_query(repo, "create_issue", R"(, text: "Secret title")") + " }",
            login);
        EXPECT_EQ(outcome(done, "forgeChange"), R"({"done":true,"created":7})");
        // The issue replies are gone from the cache, the others stay.
        co_await read_all();
        // One request from the first pass and one after the change. Had the second pass gone to
        // GitHub, this would be 3, and had nothing been forgotten, 1.
        EXPECT_EQ(seen("GET", "/repos/o/hello-world/issues"), 2u);
        EXPECT_EQ(seen("GET", "/repos/o/hello-world/issues/7"), 2u);
        EXPECT_EQ(seen("GET", "/repos/o/hello-world/pulls"), 1u);
        EXPECT_EQ(seen("GET", "/repos/o/hello-worldx/issues"), 1u);

        auto invalid = co_await ask(
            "mutation { " + change_query(repo, "create_issue", R"(, text: "Secret title")") + " }",
            login);
        EXPECT_EQ(outcome(invalid, "forgeChange"),
                  "GitHub refused a value of the change. Nothing was changed. (VALIDATION)");
        // The request was sent in full but its fate is unknown, so the answer warns against simply
        // trying again, which might open the issue twice.
        auto dropped = co_await ask(
            "mutation { " + change_query(repo, "create_issue", R"(, text: "Secret title")") + " }",
            login);
        EXPECT_EQ(outcome(dropped, "forgeChange"),
                  "GitHub did not answer. The change may have been made: look before you try "
                  "again. (UNAVAILABLE)");

        // A body of exactly 1 MiB is sent; one byte more never leaves.
        auto largest = co_await ask(
            "mutation { " + change_query(repo, "add_issue_comment", R"(, text: "pad 1048576")") +
                " }",
            login);
        EXPECT_EQ(outcome(largest, "forgeChange"), R"({"done":true,"created":99})");
        auto larger = co_await ask(
            "mutation { " + change_query(repo, "add_issue_comment", R"(, text: "pad 1048577")") +
                " }",
            login);
        EXPECT_EQ(outcome(larger, "forgeChange"),
                  "The hub does not send this request to GitHub. (CONFLICT)");
    });
    // Lists the sizes of the comment requests that arrived. The single entry of 1048576 shows both
    // that the padding is exact and that the larger body was held back.
    const auto posts = [&] {
        std::vector<std::size_t> sizes;
        for (const auto& r : github->requests()) {
            if (r.at("method").as_string() == "POST" &&
                r.at("path").as_string() == "/repos/o/hello-world/issues/1/comments") {
                sizes.push_back(r.at("body_size").to_number<std::size_t>());
            }
        }
        return sizes;
    }();
    EXPECT_EQ(posts, std::vector<std::size_t>{1048576});

    // Four entries for five changes, because the oversized one was not sent. A new issue has no
    // number until GitHub gives one, so it is issue#7 when made and issue#new when refused or
    // unanswered. The column before the token kind takes the refusal, else the created number,
    // else a dash, which is what the unknown outcome gets.
    EXPECT_EQ(sql("SELECT string_agg(action || ' ' || target_type || ' ' || (target_id = '" + repo +
                  "')::text || ' ' || (change->>'function') || ' ' || (change->>'target') || ' ' "
                  "|| (change->>'outcome') || ' ' || coalesce(change->>'refusal', "
                  "change->>'created', '-') || ' ' || coalesce(token_kind, '-'), ' | ' ORDER BY "
                  "at, id) FROM events.audit_log"),
              "create repository true create_issue issue#7 done 7 login | "
              "create repository true create_issue issue#new refused invalid login | "
              "create repository true create_issue issue#new unknown - login | "
              "create repository true add_issue_comment issue#1 done 99 login");
    // A change that was made is logged as info; a refused or unanswered one is a warning. The
    // unsent fifth change leaves no line here either.
    EXPECT_EQ(sql("SELECT string_agg(severity || ' ' || message, ' | ' ORDER BY at, id) FROM "
                  "events.event_log WHERE message LIKE 'Project %'"),
              "info Project hello-world: create_issue on issue#7, done. | "
              "warning Project hello-world: create_issue on issue#new, refused by GitHub. | "
              "warning Project hello-world: create_issue on issue#new, sent with no answer from "
              "GitHub: it may have been made. | "
              "info Project hello-world: add_issue_comment on issue#1, done.");
    // The change's texts are never written.
    EXPECT_EQ(sql("SELECT count(*) FROM events.audit_log WHERE change::text LIKE '%Secret%' OR "
                  "change::text LIKE '%aaaa%'"),
              "0");
    // The event log is searched as well, because its messages are built apart from the audit
    // entries.
    EXPECT_EQ(sql("SELECT count(*) FROM events.event_log WHERE message LIKE '%Secret%'"), "0");
}

TEST_F(ForgeLive, AChangeIsSentAndRecordedWhenItsClientHasGone) {
    // The two answers are held under different names, so the first change can be finished while
    // the second still waits.
    scenario(
        R"({"method":"POST","path":"/repos/o/hello-world/issues","answers":[{"hold":"first","status":201,"body":{"number":8}},{"hold":"second","status":201,"body":{"number":9}}]})");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/hello-world", account);
        auto login = co_await bearer();
        const std::string query =
            "mutation { " + change_query(repo, "create_issue", R"(, text: "Held")") + " }";
        auto ex = co_await asio::this_coro::executor;
        // Spawned rather than awaited, so that the test can go on and drop the client while the
        // request is open.
        auto gone = runtime::spawn(ex, ask(query, login));
        // The abort must come after GitHub has the request. Before that, the test could not tell a
        // change carried through from one that was not yet sent.
        const bool asked =
            co_await until([&] { return seen("POST", "/repos/o/hello-world/issues") == 1; });
        EXPECT_TRUE(asked);
        // The client goes away while GitHub holds the change.
        gone.abort();
        // The join makes sure the client is gone before GitHub answers. Its result is empty of
        // interest and is ignored.
        co_await gone.join();
        github->release("first");
        // No client is left to wait for, so the entry is awaited by polling the table until it
        // appears.
        const bool recorded = co_await counted("SELECT count(*) FROM events.audit_log", 1);
        EXPECT_TRUE(recorded);
        // The number 8 came in GitHub's answer after the client had left, so the answer was read
        // to its end and not just the request sent.
        EXPECT_EQ(sql("SELECT change->>'target' FROM events.audit_log"), "issue#8");

        // The repository's row goes while GitHub makes the next change: both
        // records fail, and the answer says what GitHub did.
        auto waiting = runtime::spawn(ex, ask(query, login));
        const bool again =
            co_await until([&] { return seen("POST", "/repos/o/hello-world/issues") == 2; });
        EXPECT_TRUE(again);
        // Deleted while the answer is held, so the repository was there when the change was let
        // through and is missing when it is to be recorded.
        exec(fmt::format("DELETE FROM projects.repositories WHERE id = '{}'", repo));
        github->release("second");
        auto unrecorded = co_await waiting.join();
        PELKO_CO_ASSERT(unrecorded.has_value());
        EXPECT_EQ(outcome(*unrecorded, "forgeChange"),
                  "GitHub made the change, but the hub could not record it. (INTERNAL)");
        // The one entry is that of issue#8. It outlives the deleted repository, and the second
        // change added none.
        EXPECT_EQ(sql("SELECT count(*) FROM events.audit_log"), "1");
    });
}

TEST_F(ForgeLive, ApiKeysArePacedAndHeldByTheBudgetWhileSignInsAreNot) {
    // An hour after the start at 22:13:20, so the messages say 23:13.
    const std::int64_t reset = start_seconds + 3600;  // 23:13:20
    scenario(
        page_route(
            1,
            fmt::format(
                R"({{"body":[],"headers":{{"x-ratelimit-remaining":"500","x-ratelimit-reset":"{}"}}}})",
                reset),
            "o/hello-world") +
        R"(,{"method":"POST","path":"/repos/o/hello-world/actions/runs/1/cancel","answers":[{"status":202}]})");
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/hello-world", account);
        auto login = co_await bearer();
        // GitHub says 500 requests are left until the reset.
        auto read = co_await ask(
            fmt::format(R"({{ forgeBranches(repository: "{}") {{ read {{ stale }} }} }})", repo),
            login);
        EXPECT_EQ(outcome(read, "forgeBranches"), R"({"read":{"stale":false}})");
        // Without a number this cancels run 1, the route set up above.
        const std::string cancel = "mutation { " + change_query(repo, "cancel_workflow_run") + " }";
        const std::string limited = "GitHub limits requests until 23:13. (UNAVAILABLE)";
        auto key = co_await bearer(AccessKind::ApiKey);
        // An API key's changes wait for the reset, and each spends its slot.
        std::string twenty;
        // The aliases c0 to c19 put twenty changes into one request, which fills the key's window
        // for this minute exactly.
        for (int i = 0; i < 20; ++i) {
            twenty += change_query(repo, "cancel_workflow_run", "", fmt::format("c{}", i)) + " ";
        }
        auto held = co_await ask("mutation { " + twenty + " }", key);
        for (const auto& e : held.json.at("errors").as_array()) {
            EXPECT_EQ(e.at("message").as_string(), "GitHub limits requests until 23:13.");
        }
        // The loop above would pass on an empty list, so the number of refusals is checked as
        // well.
        EXPECT_EQ(held.json.at("errors").as_array().size(), 20u);
        // The twenty-first change gets the words about the pace and not those about the limit, so
        // the pace is checked before the budget.
        auto paced = co_await ask(cancel, key);
        EXPECT_EQ(outcome(paced, "forgeChange"),
                  "This key makes at most 20 changes a minute. Try again in a minute. "
                  "(UNAVAILABLE)");
        // Another key has a window of its own; a browser is not paced and its
        // change is sent.
        auto other = co_await bearer(AccessKind::ApiKey);
        // The limit is shared by the account's callers, so this key meets it too, though its own
        // window is still empty.
        auto second_key = co_await ask(cancel, other);
        EXPECT_EQ(outcome(second_key, "forgeChange"), limited);
        auto browser = co_await bearer(AccessKind::Browser);
        auto sent = co_await ask(cancel, browser);
        EXPECT_EQ(outcome(sent, "forgeChange"), R"({"done":true,"created":null})");
        // Of the changes asked for so far just the browser's arrived. The twenty-two from the two
        // keys were stopped in the hub.
        EXPECT_EQ(seen("POST", "/repos/o/hello-world/actions/runs/1/cancel"), 1u);
        EXPECT_EQ(
            sql("SELECT string_agg(action || ' ' || (change->>'target') || ' ' || token_kind, "
                "' | ') FROM events.audit_log"),
            "cancel run#1 browser");
        // A minute after its first change the key's window frees up.
        hub->clock().advance(60s);
        // Moving the clock by exactly 60 seconds is enough to free the slots. The budget still
        // holds the change back, as the reset is 59 minutes away, so the words turn from the pace
        // to the limit again.
        auto later = co_await ask(cancel, key);
        EXPECT_EQ(outcome(later, "forgeChange"), limited);
    });
}

}  // namespace
}  // namespace hub::work::projects::forge
