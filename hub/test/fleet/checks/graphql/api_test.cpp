// The checks API against the fixture hub and its database: the queries, the
// five mutations with their refusals and audit entries, and who may use
// which field.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "fleet/checks/push.hpp"
#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"

namespace hub::fleet::checks::graphql {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using access::AccessKind;
using access::AccessScope;
using pelko::testing::Login;

// The refusal a read-scope token gets for writes and for the push path. Tests put the error code
// in front of it, as failure() does.
constexpr std::string_view kReadOnly = "This token may only read.";

// Gives each test a signed-in hub with one site and two devices. Tests act through post as the
// operator or through post_as with an issued token, and then look behind the API with sql, audits,
// messages and dump.
class ChecksApi : public test_support::SignedInApi {
  protected:
    void SetUp() override {
        // The base set-up comes first, because the lines below already use the hub and its clock.
        SignedInApi::SetUp();
        // Heartbeats go into day partitions near the database's own date.
        clock_.set(std::chrono::system_clock::now());
        // Mounts the push route on the hub's own pool, bus and clock, so that a path shown by the
        // API can be called with push_to.
        hub_.add_router([](const schema::Dependencies& d) {
            return push::push_router(*d.pool, d.bus, d.clock);
        });
        site_ = inv::add_site(db(), "home", "10.0.0.0/24");
        nas_ = inv::add_device(db(), site_, "nas");
        // The second device exists so that a test can offer a group a child from elsewhere.
        inv::DeviceSeed other;
        other.host = "10.0.0.2";
        other_ = inv::add_device(db(), site_, "router", other);
    }

    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    // Runs as the owner, past the API, and returns the result as text. A bare boolean reads "t" or
    // "f", but one joined to other text reads "true" or "false".
    std::string sql(std::string_view query) { return db().query_text(Login::Owner, query); }

    // Joins the audit entries, oldest first, as "action change" with " | " between them. The text
    // form of the change has a space after colons and commas; the two replaces take those out, so
    // tests can search for compact JSON such as {"name":"echo","retries":5}. Without any entry the
    // result is an empty string.
    std::string audits() {
        return sql(
            "select coalesce(string_agg(action || ' ' || replace(replace(change::text, '\": ', "
            "'\":'), ', \"', ',\"'), ' | ' order by at, id), '') from events.audit_log");
    }
    // The events that checks caused, oldest first; events from other sources are left out.
    std::string messages() {
        return sql(
            "select coalesce(string_agg(message, ' | ' order by at, id), '') from "
            "events.event_log where source = 'check'");
    }

    // Lists the refused fields as "field: message" in the order of the answer, so tests can
    // compare the order too. All of them sit in the first error, which must have the code
    // VALIDATION. An answer without errors is recorded as a failure and gives an empty list, so
    // the test goes on instead of stopping on a missing key.
    static std::vector<std::string> problems(const json::value& answer) {
        std::vector<std::string> out;
        if (!answer.as_object().contains("errors")) {
            ADD_FAILURE() << json::serialize(answer);
            return out;
        }
        const auto& error = answer.at("errors").at(0);
        EXPECT_EQ(error.at("extensions").at("code"), "VALIDATION") << json::serialize(answer);
        for (const auto& f : error.at("extensions").at("fields").as_array()) {
            out.push_back(std::string(f.at("field").as_string()) + ": " +
                          std::string(f.at("message").as_string()));
        }
        return out;
    }

    // "CODE: message" of the first error.
    static std::string failure(const json::value& answer) {
        // An unexpected success is printed in full and gives an empty string, which matches no
        // expected failure.
        if (!answer.as_object().contains("errors")) {
            ADD_FAILURE() << json::serialize(answer);
            return "";
        }
        const auto& error = answer.at("errors").at(0);
        return std::string(error.at("extensions").at("code").as_string()) + ": " +
               std::string(error.at("message").as_string());
    }

    // `config` is the literal of a CheckConfigInput.
    asio::awaitable<json::value> create(std::string name, std::string config,
                                        std::string selection = "{ id name type }",
                                        std::optional<ids::DeviceId> device = std::nullopt) {
        // The name is written as a JSON string, so quotes and blanks in it survive the trip into
        // the query, while config and selection are pasted in as they are. The arguments are taken
        // by value because the coroutine may still need them after the caller's temporaries are
        // gone.
        const std::string on = (device ? *device : nas_).to_string();
        co_return co_await post("mutation { createCheck(input: {deviceId: \"" + on +
                                "\", name: " + json::serialize(json::value(name)) +
                                ", config: " + config + "}) " + selection + " }");
    }

    // A refused creation carries no such object, and the lookup then throws, so this also serves
    // as a check that the creation went through.
    static std::string id_of(const json::value& created) {
        return std::string(created.at("data").at("createCheck").at("id").as_string());
    }

    // The database's whole contents as pg_dump writes them.
    std::string dump() {
        // The superuser may read all tables. Error output is captured as well, so callers first
        // look for a known table name: an empty or failed dump would otherwise pass as one without
        // secrets.
        const std::string command = "pg_dump --data-only '" + db().url(Login::Superuser) + "' 2>&1";
        std::string out;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
                out.append(buffer, n);
            }
            pclose(pipe);
        }
        return out;
    }

    // A device's push to `path`, as the route sees it.
    asio::awaitable<unsigned> push_to(std::string path) {
        // The call carries no token or session, since the path itself is what identifies the
        // check. A status of 500 fails here, whatever the test goes on to expect.
        http::testing::Call call;
        call.target = std::move(path);
        auto answer = co_await hub_.call(std::move(call));
        EXPECT_NE(answer.status, 500u) << answer.body;
        co_return answer.status;
    }

    // Sends the query with the given token instead of the operator's session, for the tests about
    // who may do what.
    asio::awaitable<json::value> post_as(const test_support::IssuedToken& token,
                                         std::string query) {
        auto answer =
            co_await hub_.post(std::move(query), {}, test_support::Headers(token.bearer()));
        co_return answer.json;
    }

    ids::SiteId site_;
    ids::DeviceId nas_;
    ids::DeviceId other_;
};

// Follows one push path from its creation to its replacement. A push works with the current path,
// a read key cannot see the path, and neither token turns up in the audit log or in a dump of the
// database.
TEST_F(ChecksApi, PushCheckShowsItsPathOnlyToWritersAndANewTokenRetiresTheOld) {
    with_hub([&]() -> asio::awaitable<void> {
        auto created = co_await create("beat", "{push: true}",
                                       "{ id config { ... on PushConfig { pushPath } } }");
        const std::string path(
            created.at("data").at("createCheck").at("config").at("pushPath").as_string());
        // The ASSERT macros of googletest use a plain return, which a coroutine does not allow,
        // hence the macro made for coroutines. It has to stop the test here because the next line
        // relies on the prefix.
        PELKO_CO_ASSERT(path.starts_with("/push/"));
        // Skips the six characters of "/push/". The 43 that remain come from the URL-safe base64
        // alphabet, so the path needs no escaping.
        const std::string token = path.substr(6);
        EXPECT_EQ(token.size(), 43u);
        EXPECT_EQ(token.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        const std::string id = id_of(created);
        EXPECT_EQ(
            sql("select count(*) from checks.checks where push_token = " + inv::quoted(token)), "0")
            << "only the digest is kept in clear";

        EXPECT_EQ(co_await push_to(path), 200u);

        test_support::TokenRequest read_key(AccessKind::ApiKey, AccessScope::Read);
        auto reader = co_await hub_.issue(read_key);
        // Asking for the path is what gets the read key refused. The same check without its config
        // is answered normally just below.
        auto hidden = co_await post_as(
            reader,
            "{ check(id: \"" + id + "\") { name config { ... on PushConfig { pushPath } } } }");
        EXPECT_EQ(failure(hidden), std::string("FORBIDDEN: ") + std::string(kReadOnly));
        auto plain = co_await post_as(reader, "{ check(id: \"" + id + "\") { name type } }");
        EXPECT_EQ(json::serialize(plain), R"({"data":{"check":{"name":"beat","type":"PUSH"}}})");

        // Sending the push config again, with nothing else changed, is how a new token is asked
        // for. The old path answers 404 from then on and the new one 200.
        auto renewed = co_await post("mutation { updateCheck(id: \"" + id +
                                     "\", input: {config: {push: true}}) { config { ... on "
                                     "PushConfig { pushPath } } } }");
        const std::string fresh(
            renewed.at("data").at("updateCheck").at("config").at("pushPath").as_string());
        EXPECT_NE(fresh, path);
        EXPECT_EQ(co_await push_to(path), 404u);
        EXPECT_EQ(co_await push_to(fresh), 200u);
        // The audit entry tells that the path changed but not what it was or is.
        EXPECT_NE(audits().find(R"("pushPath":"[changed]")"), std::string::npos) << audits();
        EXPECT_EQ(audits().find(token), std::string::npos);
        const std::string everything = dump();
        EXPECT_NE(everything.find("checks.checks"), std::string::npos) << everything.substr(0, 300);
        EXPECT_EQ(everything.find(token), std::string::npos);
        EXPECT_EQ(everything.find(fresh.substr(6)), std::string::npos);
    });
}

// The same read key first reads a check and the defaults, then tries the five mutations.
TEST_F(ChecksApi, ReadKeysReadAndNeverWrite) {
    with_hub([&]() -> asio::awaitable<void> {
        auto created = co_await create("ping", "{icmp: {}}");
        const std::string id = id_of(created);
        test_support::TokenRequest read_key(AccessKind::ApiKey, AccessScope::Read);
        auto reader = co_await hub_.issue(read_key);
        auto read = co_await post_as(
            reader, "{ check(id: \"" + id + "\") { name } checkDefaults { retries } }");
        EXPECT_EQ(json::serialize(read),
                  R"({"data":{"check":{"name":"ping"},"checkDefaults":{"retries":3}}})");
        // The ids are real and the inputs well formed, so the refusals below come from the rights
        // of the key and not from validation.
        const std::vector<std::string> writes = {
            "createCheck(input: {deviceId: \"" + nas_.to_string() +
                "\", name: \"x\", config: {icmp: {}}}) { id }",
            "updateCheck(id: \"" + id + "\", input: {name: \"y\"}) { id }",
            "deleteCheck(id: \"" + id + "\")",
            "setCheckDefaults(input: {intervalSeconds: 60, retries: 3, retryIntervalSeconds: 20, "
            "degradedThresholdMs: 1000}) { retries }",
            "setCheckPaused(id: \"" + id + "\", paused: true) { id }",
        };
        for (const std::string& w : writes) {
            auto refused = co_await post_as(reader, "mutation { " + w + " }");
            EXPECT_EQ(failure(refused), std::string("FORBIDDEN: ") + std::string(kReadOnly)) << w;
        }
        // The refused rename and deletion have left the check in place under its old name.
        EXPECT_EQ(sql("select name from checks.checks"), "ping");
    });
}

TEST_F(ChecksApi, CheckQueryJudgesRightsThenTheIdAndAnswersNullForAnUnknownCheck) {
    with_hub([&]() -> asio::awaitable<void> {
        // A malformed id is a validation problem, while a well-formed id that matches no check
        // gives null without an error.
        auto bad = co_await post("{ check(id: \"abc\") { id } }");
        EXPECT_EQ(problems(bad), std::vector<std::string>{"id: That check id is not valid."});
        auto unknown =
            co_await post("{ check(id: \"01900000-0000-7000-8000-00000000beef\") { id } }");
        EXPECT_EQ(json::serialize(unknown), R"({"data":{"check":null}})");
        test_support::TokenRequest builder(AccessKind::Builder, AccessScope::Builder);
        auto build = co_await hub_.issue(builder);
        // The same malformed id that the operator was told about now gives FORBIDDEN, which shows
        // that rights are judged before the id is read.
        auto refused = co_await post_as(build, "{ check(id: \"abc\") { id } }");
        EXPECT_EQ(failure(refused),
                  "FORBIDDEN: A builder token may only claim and report build jobs.");
    });
}

TEST_F(ChecksApi, CreationReportsEveryProblemOnceNameFirst) {
    with_hub([&]() -> asio::awaitable<void> {
        // A blank name and a port of 0 are reported together, name first, so a user can correct
        // both in one go.
        auto both = co_await create("   ", "{tcp: {port: 0}}");
        auto found = problems(both);
        EXPECT_EQ(found,
                  (std::vector<std::string>{"name: Enter a name for the check.",
                                            "port: This value must be between 1 and 65535."}));

        // The blanks around the name are trimmed before it is stored, which is why the plain "web"
        // that follows collides with it.
        auto first = co_await create(" web ", "{icmp: {}}", "{ name }");
        EXPECT_EQ(json::serialize(first), R"({"data":{"createCheck":{"name":"web"}}})");
        auto again = co_await create("web", "{icmp: {}}");
        EXPECT_EQ(problems(again),
                  std::vector<std::string>{"name: Another check on this device has that name."});

        // The name is taken on the first device but not here: names are compared within one
        // device, and the missing device is the sole problem.
        auto nowhere =
            co_await create("web", "{icmp: {}}", "{ id }",
                            ids::DeviceId::parse("01900000-0000-7000-8000-00000000dead").value());
        EXPECT_EQ(problems(nowhere),
                  std::vector<std::string>{"deviceId: There is no such device."});
        // Of the four creations one went through, so there is one row and one event; the refusals
        // left neither.
        EXPECT_EQ(sql("select count(*) from checks.checks"), "1");
        EXPECT_EQ(messages(), "Check web on nas added.");
    });
}

// Offers a group three children that are wrong in different ways.
TEST_F(ChecksApi, GroupMembersAreJudgedInListOrderBeforeAnythingIsWritten) {
    with_hub([&]() -> asio::awaitable<void> {
        const auto elsewhere = inv::add_check(db(), other_, "far");
        inv::CheckSeed group_seed;
        group_seed.type = "group";
        const auto group = inv::add_check(db(), nas_, "all", group_seed);
        const std::string missing = "01900000-0000-7000-8000-00000000dead";
        // The order in the list is missing, on another device, a group itself, and the problems
        // come back in that same order. Judging does not stop at the first bad child.
        auto refused = co_await create("g", "{group: {childIds: [\"" + missing + "\", \"" +
                                                elsewhere.to_string() + "\", \"" +
                                                group.to_string() + "\"]}}");
        EXPECT_EQ(
            problems(refused),
            (std::vector<std::string>{"childIds: A child check does not exist.",
                                      "childIds: A child must be on the same device as the group.",
                                      "childIds: A group cannot be a child of a group."}));
        // These are the two seeded checks; the refused group was not written.
        EXPECT_EQ(sql("select count(*) from checks.checks"), "2");
    });
}

// Walks one check through refused and accepted updates and watches the operator_edited mark.
TEST_F(ChecksApi, UpdatesRefuseEmptyInputAndAnotherTypeAndMarkOnlyOperatorEdits) {
    with_hub([&]() -> asio::awaitable<void> {
        const std::string id = id_of(co_await create("ping", "{icmp: {}}"));
        auto empty =
            co_await post("mutation { updateCheck(id: \"" + id + "\", input: {}) { id } }");
        EXPECT_EQ(problems(empty),
                  std::vector<std::string>{"input: Send at least one field to change."});
        // The config given is valid for a TCP check, but the stored check is ICMP, and an update
        // cannot change the type.
        auto retyped = co_await post("mutation { updateCheck(id: \"" + id +
                                     "\", input: {config: {tcp: {port: 22}}}) { id } }");
        EXPECT_EQ(problems(retyped),
                  std::vector<std::string>{
                      "config: A check keeps its type. Delete it and add a new check instead."});

        // Creating the group writes to the child as well, since it gains a parent. That must not
        // set the child's mark, which the next query confirms.
        auto group = co_await create("all", "{group: {childIds: [\"" + id + "\"]}}",
                                     "{ id config { ... on GroupConfig { children { name } } } }");
        EXPECT_EQ(json::serialize(group.at("data").at("createCheck").at("config")),
                  R"({"children":[{"name":"ping"}]})");
        EXPECT_EQ(sql("select operator_edited from checks.checks where id = " + inv::quoted(id)),
                  "f")
            << "regrouping is no operator's edit";
        // A direct edit sets the mark, and the check stays in its group because the input does not
        // mention it.
        auto renamed = co_await post(
            "mutation { updateCheck(id: \"" + id +
            "\", input: {name: \"echo\", retries: 5}) { name retries parent { name } } }");
        EXPECT_EQ(
            json::serialize(renamed),
            R"({"data":{"updateCheck":{"name":"echo","retries":5,"parent":{"name":"all"}}}})");
        EXPECT_EQ(sql("select operator_edited from checks.checks where id = " + inv::quoted(id)),
                  "t");
        EXPECT_NE(messages().find("Check echo on nas updated."), std::string::npos) << messages();
        // The audit entry names just the two fields sent, with their new values.
        EXPECT_NE(audits().find(R"(update {"name":"echo","retries":5})"), std::string::npos)
            << audits();

        // The empty name would be a problem too, but the unknown id is reported first, as
        // NOT_FOUND.
        auto unknown = co_await post(
            "mutation { updateCheck(id: \"01900000-0000-7000-8000-00000000beef\", input: {name: "
            "\"\"}) { id } }");
        EXPECT_EQ(failure(unknown),
                  "NOT_FOUND: No such check 01900000-0000-7000-8000-00000000beef.");
    });
}

TEST_F(ChecksApi, PausingClearsTheSchedulersStateAndResumingKeepsTheStatus) {
    with_hub([&]() -> asio::awaitable<void> {
        const std::string id = id_of(co_await create("ping", "{icmp: {}}"));
        // Writes a running state straight into the row, so that pausing has something to clear.
        sql("update checks.checks set status = 'down', failures = 3, next_due_at = now() where id "
            "= " +
            inv::quoted(id));
        const std::string select = "{ paused }";
        auto paused = co_await post("mutation { setCheckPaused(id: \"" + id + "\", paused: true) " +
                                    select + " }");
        EXPECT_EQ(json::serialize(paused), R"({"data":{"setCheckPaused":{"paused":true}}})");
        // Pausing sets the status to unknown and the failures to 0 and removes the next due time.
        EXPECT_EQ(sql("select status || ' ' || failures || ' ' || (next_due_at is null) from "
                      "checks.checks where id = " +
                      inv::quoted(id)),
                  "unknown 0 true");
        // Puts a status and a count back while the check is paused. Resuming must leave both
        // alone, hence "down 2 true"; if it reset them, the result would be the same "unknown 0"
        // as after the pause.
        sql("update checks.checks set status = 'down', failures = 2 where id = " + inv::quoted(id));
        auto resumed = co_await post("mutation { setCheckPaused(id: \"" + id +
                                     "\", paused: false) " + select + " }");
        EXPECT_EQ(json::serialize(resumed), R"({"data":{"setCheckPaused":{"paused":false}}})");
        EXPECT_EQ(sql("select status || ' ' || failures || ' ' || (next_due_at is null) from "
                      "checks.checks where id = " +
                      inv::quoted(id)),
                  "down 2 true");
        EXPECT_NE(messages().find("Check ping on nas paused. | Check ping on nas resumed."),
                  std::string::npos)
            << messages();
        // This mutation words its complaint about a malformed id differently from the check query.
        auto bad = co_await post("mutation { setCheckPaused(id: \"abc\", paused: true) { id } }");
        EXPECT_EQ(problems(bad), std::vector<std::string>{"id: That id is not valid."});
    });
}

// Deletes a group of three and checks what becomes of its members, its audit entry and a second
// attempt.
TEST_F(ChecksApi, DeletingAGroupKeepsItsMembersAndASecondDeleteFindsNothing) {
    with_hub([&]() -> asio::awaitable<void> {
        std::vector<std::string> members;
        for (std::string name : {"a", "b", "c"}) {
            members.push_back(id_of(co_await create(name, "{icmp: {}}")));
        }
        const std::string group =
            id_of(co_await create("all", "{group: {childIds: [\"" + members[0] + "\", \"" +
                                             members[1] + "\", \"" + members[2] + "\"]}}"));
        std::string upper = group;
        // The id is sent in capitals to show that it is parsed and not compared as text. The
        // answer returns it in its usual lower case.
        for (char& c : upper) {
            // toupper is undefined for negative values, which a plain char may hold, so the
            // character goes through unsigned char first.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        auto removed = co_await post("mutation { deleteCheck(id: \"" + upper + "\") }");
        EXPECT_EQ(json::serialize(removed), R"({"data":{"deleteCheck":")" + group + R"("}})");
        // The three members are still there, with both columns that tied them to the group
        // cleared.
        EXPECT_EQ(sql("select count(*) from checks.checks where parent_id is null and parent_type "
                      "is null"),
                  "3");
        // The audit entry lists the children sorted by id and not in the order they were given, so
        // the expected list is sorted the same way.
        std::vector<std::string> sorted = members;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_NE(audits().find(R"("childIds":[")" + sorted[0] + R"(",")" + sorted[1] + R"(",")" +
                                sorted[2] + R"("])"),
                  std::string::npos)
            << audits();
        auto again = co_await post("mutation { deleteCheck(id: \"" + group + "\") }");
        EXPECT_EQ(failure(again), "NOT_FOUND: No such check " + group + ".");
    });
}

TEST_F(ChecksApi, DefaultsStartSeededAndRefuseEveryValueOutOfRange) {
    with_hub([&]() -> asio::awaitable<void> {
        // Nothing has been set yet, so these are the values the database starts with.
        auto fresh = co_await post(
            "{ checkDefaults { intervalSeconds retries retryIntervalSeconds degradedThresholdMs } "
            "}");
        EXPECT_EQ(
            json::serialize(fresh),
            R"({"data":{"checkDefaults":{"intervalSeconds":60,"retries":3,"retryIntervalSeconds":20,"degradedThresholdMs":1000}}})");
        // An interval of 5 is below the minimum of 10 and 11 retries are above the maximum of 10.
        // Both are reported in one answer, and the two valid values are not mentioned.
        auto refused = co_await post(
            "mutation { setCheckDefaults(input: {intervalSeconds: 5, retries: 11, "
            "retryIntervalSeconds: 20, degradedThresholdMs: 1000}) { retries } }");
        EXPECT_EQ(problems(refused),
                  (std::vector<std::string>{"intervalSeconds: The interval is 10 to 86400 seconds.",
                                            "retries: Retries are 0 to 10."}));
        // The interval and the retries are at the very top of their ranges and must still be
        // accepted.
        auto set = co_await post(
            "mutation { setCheckDefaults(input: {intervalSeconds: 86400, retries: 10, "
            "retryIntervalSeconds: 3600, degradedThresholdMs: 600000}) { intervalSeconds retries "
            "retryIntervalSeconds degradedThresholdMs } }");
        EXPECT_EQ(
            json::serialize(set),
            R"({"data":{"setCheckDefaults":{"intervalSeconds":86400,"retries":10,"retryIntervalSeconds":3600,"degradedThresholdMs":600000}}})");
        EXPECT_NE(messages().find("The default check settings were changed."), std::string::npos);
        // A creation that names neither value gets 60 and 3, although the stored defaults are now
        // 86400 and 10. The API does not read the stored row for them.
        auto unchanged = co_await create("new", "{icmp: {}}", "{ intervalSeconds retries }");
        EXPECT_EQ(json::serialize(unchanged),
                  R"({"data":{"createCheck":{"intervalSeconds":60,"retries":3}}})");
    });
}

TEST_F(ChecksApi, WithoutTheDefaultsRowBothDefaultsFieldsFailAsInternal) {
    // Removes the row that both fields work on, to see how they behave when the database lacks
    // what it normally starts with.
    sql("delete from checks.defaults");
    with_hub([&]() -> asio::awaitable<void> {
        auto read = co_await post("{ checkDefaults { retries } }");
        EXPECT_EQ(failure(read), "INTERNAL: Something went wrong on the hub.");
        // The field cannot be null, so its error empties the whole data object, as GraphQL
        // prescribes.
        EXPECT_TRUE(read.at("data").is_null()) << json::serialize(read);
        auto set = co_await post(
            "mutation { setCheckDefaults(input: {intervalSeconds: 60, retries: 3, "
            "retryIntervalSeconds: 20, degradedThresholdMs: 1000}) { retries } }");
        EXPECT_EQ(failure(set), "INTERNAL: Something went wrong on the hub.");
        EXPECT_EQ(audits(), "") << "a refused change is not audited";
    });
}

// Creates one HTTP check with secrets in two places and then looks for them in the answer, the
// audit log and the database.
TEST_F(ChecksApi, AnHttpCheckIsAuditedByItsOriginAndNoSecretIsKeptInClear) {
    with_hub([&]() -> asio::awaitable<void> {
        // The same text goes into the Authorization header and into the basic password, so one
        // search covers both.
        const std::string secret = "hunter2-very-secret";
        auto created = co_await create(
            "web",
            "{http: {url: \"https://example.com/private/path?q=1\", headers: [{name: "
            "\"Authorization\", value: \"Bearer " +
                secret +
                "\"}, {name: \"X-Trace\", value: "
                "\"on\"}], auth: {basic: {username: \"ann\", password: \"" +
                secret + "\"}}}}",
            "{ id config { ... on HttpConfig { url authKind headers { name value } } } }");
        // The operator gets the full URL and the harmless header back. The Authorization header
        // keeps its name but has a null value, and the login shows just as its kind.
        EXPECT_EQ(
            json::serialize(created.at("data").at("createCheck").at("config")),
            R"({"url":"https://example.com/private/path?q=1","authKind":"BASIC","headers":[{"name":"Authorization","value":null},{"name":"X-Trace","value":"on"}]})");
        EXPECT_NE(audits().find(R"("origin":"https://example.com")"), std::string::npos)
            << audits();
        EXPECT_NE(audits().find(R"("sealed":"[set]")"), std::string::npos) << audits();
        // The path of the URL and the username are not passwords, yet the audit log must leave
        // them out as well.
        for (std::string_view leak :
             {std::string_view("/private"), std::string_view("ann"), std::string_view(secret)}) {
            EXPECT_EQ(audits().find(leak), std::string::npos) << leak;
        }
        // Looks in the readable config and, byte by byte, in the sealed column. The byte search is
        // needed because pg_dump writes binary columns in hexadecimal, where the plain text would
        // not be found.
        EXPECT_EQ(sql("select count(*) from checks.checks where config::text like '%" + secret +
                      "%' or position(convert_to('" + secret + "', 'UTF8') in secrets_sealed) > 0"),
                  "0");
        // Shows that the secrets were stored in sealed form; had they simply been dropped, the
        // searches above would pass as well.
        EXPECT_EQ(sql("select count(*) from checks.checks where secrets_sealed is not null"), "1");
        const std::string everything = dump();
        EXPECT_NE(everything.find("checks.checks"), std::string::npos) << everything.substr(0, 300);
        EXPECT_EQ(everything.find(secret), std::string::npos);
    });
}

TEST_F(ChecksApi, ADomainExpiryCheckLeftAtTheDefaultIntervalIsRefusedWithTheHourlyRule) {
    with_hub([&]() -> asio::awaitable<void> {
        // No interval is sent, so the check would run every 60 seconds, far below the 3600 this
        // type asks for. The default is refused and not raised silently.
        auto refused = co_await create("reg", "{domainExpiry: {domain: \"example.com\"}}");
        EXPECT_EQ(problems(refused),
                  std::vector<std::string>{"intervalSeconds: A domain expiry check runs at most "
                                           "once an hour: the interval is 3600 seconds or more."});
        // Written out by hand because create() has no parameter for the interval. Exactly 3600 is
        // accepted, and the retries default to 0 for this type instead of 3.
        auto hourly = co_await post(
            "mutation { createCheck(input: {deviceId: \"" + nas_.to_string() +
            "\", name: \"reg\", intervalSeconds: 3600, config: {domainExpiry: {domain: "
            "\"example.com\"}}}) { type retries intervalSeconds } }");
        EXPECT_EQ(
            json::serialize(hourly),
            R"({"data":{"createCheck":{"type":"DOMAIN_EXPIRY","retries":0,"intervalSeconds":3600}}})");
    });
}

TEST_F(ChecksApi, ANewCheckNotifiesExactlyTheChannelsOnByDefault) {
    with_hub([&]() -> asio::awaitable<void> {
        const std::string choices = "{ id notifications { channels { name } resendEveryBeats } }";
        // No channel exists yet, so the list is empty. This check is needed again at the end.
        auto bare = co_await create("bare", "{icmp: {}}", choices);
        EXPECT_EQ(json::serialize(bare.at("data").at("createCheck").at("notifications")),
                  R"({"channels":[],"resendEveryBeats":0})");
        // Two of the three channels are on by default. They are inserted with "pager" first, so
        // the answer below, with "Alerts" first, shows an order by name and not by insertion.
        sql("insert into notifications.channels (id, name, kind, on_by_default, settings) values "
            "(gen_random_uuid(), 'pager', 'ntfy', true, '{\"server\":\"https://ntfy.sh\",\"priority\":3,\"tokenStored\":false}'), (gen_random_uuid(), 'Alerts', "
            "'webhook', true, '{\"origin\":\"https://h.example\",\"method\":\"post\",\"headerNames\":[]}'), (gen_random_uuid(), 'quiet', 'email', false, '{\"host\":\"m.example\",\"port\":587,\"security\":\"starttls\",\"from\":\"a@b.c\",\"to\":[],\"passwordStored\":false}')");
        auto made = co_await create("ping", "{icmp: {}}", choices);
        EXPECT_EQ(json::serialize(made.at("data").at("createCheck").at("notifications")),
                  R"({"channels":[{"name":"Alerts"},{"name":"pager"}],"resendEveryBeats":0})");
        // Only a new check takes them, and a refused one leaves nothing behind.
        auto again = co_await create("ping", "{icmp: {}}", choices);
        EXPECT_EQ(problems(again),
                  std::vector<std::string>{"name: Another check on this device has that name."});
        // The first check does not appear, so channels added later are not given to existing
        // checks. The two rows of "ping" occur once each, so the refused duplicate added none.
        EXPECT_EQ(sql("select string_agg(ch.name || ':' || c.name, ' ' order by ch.name, c.name) "
                      "from notifications.check_channels cc join checks.checks ch on ch.id = "
                      "cc.check_id join notifications.channels c on c.id = cc.channel_id"),
                  "ping:Alerts ping:pager");
        // The resend count of 0 in the answers above comes without a stored row; creating a check
        // does not write one.
        EXPECT_EQ(sql("select count(*) from notifications.check_settings"), "0");
    });
}

}  // namespace
}  // namespace hub::fleet::checks::graphql
