/*
 * Checks how the hub's schema is put together and how it runs requests. `HubSchema` builds a
 * schema from one small test area and sends it queries to pin the limits, the error texts and the
 * order of mutations. The `HubRoots` tests take the hub's own components and compare their slots
 * and served fields with two hand-written tables, `declared()` and `parts()`, so a change to a
 * root needs the same change there. The death tests build schemas whose names clash and expect the
 * process to stop with a message that names both sides or the field.
 */
#include "schema/schema.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "fleet/access/identity.hpp"
#include "graphql/execution.hpp"
#include "graphql/subscription.hpp"
#include "paging.hpp"
#include "testing/async.hpp"
#include "work/projects/graphql/graphql.hpp"

namespace hub::schema {
namespace {

namespace json = boost::json;
using graphql::Output;

// What the test area's mutation fields did, in order.
std::vector<std::string>& effects() {
    // The log is shared by all tests of the process. `HubSchema::run` empties it before each
    // request, so a test must read it before it calls `run` again.
    static std::vector<std::string> log;
    return log;
}

// A small area: a self-nesting object to reach any depth, a page end, and
// mutations with visible side effects.
void test_area(graphql::SchemaBuilder& builder, Roots& roots) {
    graphql::Type node;
    node.name = "Node";
    graphql::Field child;
    child.name = "child";
    // The field returns the type it sits on, which is what lets a query go down as many levels as
    // a test wants. Its resolver ignores the context, so each level answers in the same way.
    child.type = "Node";
    child.resolve = [](const graphql::ResolveContext&) -> std::expected<Output, graphql::Error> {
        return Output::object(0, "Node");
    };
    graphql::Field value;
    value.name = "value";
    value.type = "Int";
    value.resolve = [](const graphql::ResolveContext&) -> std::expected<Output, graphql::Error> {
        return Output(7);
    };
    node.fields = {child, value};
    builder.add(node);

    // The root field is a copy of `child` under another name, so a deep query enters by `node` and
    // goes on with `child`. The scalar `value` is offered on the root as well as on `Node`, which
    // lets `wide` stay at one level.
    graphql::Field root = child;
    root.name = "node";
    roots.query.push_back(root);
    graphql::Field plain = value;
    plain.name = "value";
    roots.query.push_back(plain);

    graphql::Field page;
    page.name = "page";
    // The call registers the page end's type with the builder and gives what the field needs as
    // its type, so the area does not describe that type itself.
    page.type = paging::register_page_end(builder);
    page.args = {{"rows", "Boolean!", {}, {}}};
    page.resolve = [](const graphql::ResolveContext& c) -> std::expected<Output, graphql::Error> {
        // The argument is declared `Boolean!`, so a request without it is refused before the
        // resolver runs and the result of `arg` can be dereferenced without a test.
        if (c.arg("rows")->as_bool()) {
            return paging::output({.has_next_page = true, .end_cursor = "c1.x"});
        }
        return paging::output({});
    };
    roots.query.push_back(page);

    graphql::Field record;
    record.name = "record";
    record.type = "String";
    record.args = {{"text", "String!", {}, {}}};
    record.resolve = [](const graphql::ResolveContext& c) -> std::expected<Output, graphql::Error> {
        std::string text(c.arg("text")->as_string());
        // The text is logged before the failure is decided, so a failing call leaves a trace as
        // well. The tests use this to tell a mutation that ran and failed from one that never ran.
        effects().push_back(text);
        if (text == "fail") {
            return std::unexpected(
                api_errors::coded("That did not work.", api_errors::ErrorCode::Conflict));
        }
        return Output(text);
    };
    roots.mutation.push_back(record);
    // `must` keeps the argument and the resolver of `record` and differs only in its non-null
    // type. Any difference between the two in the tests therefore comes from how a null result is
    // handled.
    graphql::Field must = record;
    must.name = "must";
    must.type = "String!";
    roots.mutation.push_back(must);

    graphql::Field ticks;
    ticks.name = "ticks";
    ticks.type = "Int";
    // The stream ends at its first read, since an empty event means there is no more. The field
    // has to exist so that the test of single requests is refused for its transport and not for an
    // unknown name.
    ticks.subscribe = [](const graphql::ResolveContext&)
        -> boost::asio::awaitable<std::expected<graphql::SubscriptionStream, graphql::Error>> {
        co_return graphql::SubscriptionStream(
            []() -> boost::asio::awaitable<graphql::SubscriptionStream::Event> {
                co_return std::nullopt;
            });
    };
    roots.subscription.push_back(ticks);
}

class HubSchema : public ::testing::Test {
  protected:
    // Introspection is off unless a test asks for it, so the fixture's own schema has it off. The
    // function is static because it needs no fixture state and one test calls it to make a second
    // schema.
    static graphql::Schema make(
        graphql::Introspection introspection = graphql::Introspection::Disabled) {
        Dependencies deps;
        deps.config = std::make_shared<config::Config>();
        deps.clock = clock::system_clock();
        return build_schema(std::move(deps),
                            {.introspection = introspection, .areas = {&test_area}});
    }

    json::value run(const std::string& query) {
        // Clearing comes first, so the log afterwards holds what this one request did.
        effects().clear();
        graphql::Request request;
        request.query = query;
        // The operator's own session: the sign-in guard lets everything pass.
        fleet::access::identity::Identity session;
        // The expiry lies an hour ahead of the system clock, the same kind of clock `make` gives
        // the schema, so the session is still valid while the request runs.
        session.expires_at = std::chrono::system_clock::now() + std::chrono::hours(1);
        request.data.set(session);
        // `execute` is a coroutine; it is run to its end here, so all side effects have happened
        // when `run` returns.
        auto response =
            pelko::testing::run_awaitable(graphql::execute(schema_, std::move(request)));
        return graphql::to_json(response);
    }

    static std::string first_message(const json::value& response) {
        // `at` throws when there is no error, so a request that unexpectedly succeeds fails the
        // test and does not give an empty message.
        return std::string(response.at("errors").at(0).at("message").as_string());
    }

    // Each test gets a fixture of its own and with it a freshly built schema.
    graphql::Schema schema_ = make();
};

std::string nested(int depth) {
    std::string q = "{ ";
    // The loop opens one object less than `depth`, because `value` itself is the last level.
    // `nested(1)` is `{ value }` and `nested(3)` is `{ node { child { value } } }`; the second
    // loop closes the same number of braces, and the final one closes the query.
    for (int i = 1; i < depth; ++i) {
        q += i == 1 ? "node { " : "child { ";
    }
    q += "value";
    for (int i = 1; i < depth; ++i) {
        q += " }";
    }
    return q + " }";
}

std::string wide(int fields) {
    std::string q = "{";
    for (int i = 0; i < fields; ++i) {
        // Every field gets its own alias, as equal response keys would be merged into one field.
        // `wide(2)` is `{ a0: value a1: value }`.
        q += " a" + std::to_string(i) + ": value";
    }
    return q + " }";
}

TEST_F(HubSchema, RunsTenLevelsAndRefusesEleven) {
    // Ten levels is the last depth allowed: nine objects and the scalar. Such a query has only ten
    // fields, so the complexity limit plays no part in either half.
    EXPECT_FALSE(run(nested(10)).as_object().contains("errors"));
    json::value deep = run(nested(11));
    EXPECT_EQ(first_message(deep), "Query is nested too deep.");
    EXPECT_EQ(deep.at("errors").as_array().size(), 1u);
}

TEST_F(HubSchema, RefusesComplexityOverFiveHundredBeforeAnythingElse) {
    // Each aliased scalar adds one to the complexity, so 500 fields are just accepted and 501 are
    // not. All of them sit on one level, which keeps the depth limit out of it.
    EXPECT_FALSE(run(wide(500)).as_object().contains("errors"));
    EXPECT_EQ(first_message(run(wide(501))), "Query is too complex.");

    // Over both limits, and invalid besides: only the complexity is reported.
    std::string both = wide(501);
    // The closing brace is taken off so that more fields can follow. `nested(11).substr(1)` drops
    // its own opening brace but keeps its last closing one, which ends the joined query. The
    // result has 501 aliases, the unknown field `nope` and an eleven-level branch in one
    // selection.
    both.pop_back();
    both += " nope " + nested(11).substr(1);
    json::value r = run(both);
    // The count matters as much as the text: if validation or the depth check also ran, further
    // errors would stand beside this one.
    EXPECT_EQ(r.at("errors").as_array().size(), 1u);
    EXPECT_EQ(first_message(r), "Query is too complex.");
}

TEST_F(HubSchema, AnswersTypenameAndHidesIntrospection) {
    // `__typename` is still answered when introspection is off. `__schema` and `__type` give null
    // without an error, and comparing the whole text shows that no `errors` key was added.
    EXPECT_EQ(json::serialize(run("{ __typename }")), R"({"data":{"__typename":"Query"}})");
    EXPECT_EQ(
        json::serialize(run("{ __schema { types { name } } __type(name: \"Node\") { name } }")),
        R"({"data":{"__schema":null,"__type":null}})");
}

TEST_F(HubSchema, SuggestsNoFieldNames) {
    // `valu` is one letter short of a real field, the case in which a suggestion would be made.
    // The whole message is compared, so any added hint with a field name fails the test.
    std::string message = first_message(run("{ valu }"));
    EXPECT_EQ(message, "Cannot query field \"valu\" on type \"Query\".");
}

TEST_F(HubSchema, RefusesSubscriptionsOverSingleRequests) {
    // The document is valid, since `ticks` is declared, so the refusal comes from running it
    // through `graphql::execute` and not from validation.
    EXPECT_EQ(first_message(run("subscription { ticks }")),
              "Subscriptions are not supported on this transport.");
}

TEST_F(HubSchema, RunsMutationFieldsInOrderPastAFailure) {
    json::value r = run(
        R"(mutation { a: record(text: "fail") b: record(text: "two") c: record(text: "three") })");
    // All three ran, and in the order they were written. `record` is nullable, so the failure of
    // `a` becomes null in its own place and the other two keep their results.
    EXPECT_EQ(effects(), (std::vector<std::string>{"fail", "two", "three"}));
    EXPECT_EQ(json::serialize(r.at("data")), R"({"a":null,"b":"two","c":"three"})");
    // The path holds the alias `a` and not the field name `record`, which is how a client tells
    // several calls of one mutation apart.
    EXPECT_EQ(r.at("errors").at(0).at("path"), json::parse(R"(["a"])"));
    EXPECT_EQ(r.at("errors").at(0).at("extensions").at("code"), "CONFLICT");
}

TEST_F(HubSchema, StopsTheMutationsAfterAFailedNonNullOne) {
    json::value r =
        run(R"(mutation { a: must(text: "one") b: must(text: "fail") c: must(text: "three") })");
    // `c` never ran: "three" is not in the log. A null in the `String!` field `b` cannot stay
    // there, so it makes the whole `data` null, and the result of `a` is lost from the answer
    // although its effect has already happened.
    EXPECT_EQ(effects(), (std::vector<std::string>{"one", "fail"}));
    EXPECT_TRUE(r.at("data").is_null()) << json::serialize(r);
    EXPECT_EQ(r.at("errors").as_array().size(), 1u);
    EXPECT_EQ(r.at("errors").at(0).at("path"), json::parse(R"(["b"])"));
}

TEST_F(HubSchema, RunsOneMutationOncePerResponseKey) {
    // Two selections with the same key, field and arguments are one field by the rules of GraphQL.
    // The log shows that the effect happened once, which the answer alone could not prove.
    json::value r = run(R"(mutation { x: record(text: "once") x: record(text: "once") })");
    EXPECT_EQ(effects(), (std::vector<std::string>{"once"}));
    EXPECT_EQ(json::serialize(r.at("data")), R"({"x":"once"})");
}

TEST_F(HubSchema, ResolvesPageEnds) {
    // A default page end means that nothing follows: `hasNextPage` is false and `endCursor` is an
    // explicit null. The type is served as `PageInfo`, the name the next test looks up.
    EXPECT_EQ(
        json::serialize(run("{ page(rows: false) { hasNextPage endCursor __typename } }")),
        R"({"data":{"page":{"hasNextPage":false,"endCursor":null,"__typename":"PageInfo"}}})");
    EXPECT_EQ(json::serialize(run("{ page(rows: true) { endCursor } }")),
              R"({"data":{"page":{"endCursor":"c1.x"}}})");
}

TEST_F(HubSchema, DescribesPageInfoForIntrospectingTests) {
    graphql::Schema open = make(graphql::Introspection::Enabled);
    const graphql::Type* page = open.find_type("PageInfo");
    // Stops the test before the pointer is used, should the type not be registered under this
    // name.
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->description, "Where a page ends and whether another page follows.");
    // The flag is non-null while the cursor may be null, which matches the answer for an empty
    // page end in the test above.
    EXPECT_EQ(to_string(page->field("hasNextPage")->type), "Boolean!");
    EXPECT_EQ(to_string(page->field("endCursor")->type), "String");
}

void twice(graphql::SchemaBuilder&, Roots& roots) {
    graphql::Field f;
    f.name = "value";
    f.type = "Int";
    roots.query.push_back(f);
}

TEST(HubSchemaDeathTest, StopsWhenTwoAreasDeclareOneRootField) {
    // The same area is listed twice, which is enough for its field to clash with itself.
    // EXPECT_DEATH runs the block in a child process and matches the text it leaves on standard
    // error, so the test process goes on.
    EXPECT_DEATH(
        {
            Dependencies deps;
            build_schema(std::move(deps), {.areas = {&twice, &twice}});
        },
        "two areas declare the field Query.value");
}

// Every top-level field of the three roots in their declared order, with the
// component that declares it. The hub's roots hold the rows of the components
// built so far, in this order.
struct Declared {
    // The root's type name, the component's object name as its slot holds it, and the component's
    // fields. A component has one row, and rows of one root stand in slot order.
    const char* root;
    const char* owner;
    std::vector<const char*> fields;
};

const std::vector<Declared>& declared() {
    // The rows are compared in order with both the slots and the served fields, so moving a row or
    // a field here is a change of what is expected. A new field also raises the total for its root
    // in the test that lists the fields.
    static const std::vector<Declared> all{
        {"Query", "AccessQuery", {"me", "apiKeys"}},
        {"Query",
         "BuildsQuery",
         {"releases", "nextReleaseVersion", "releasePublishing", "builders", "buildJobLog"}},
        {"Query", "ChecksQuery", {"check", "checkDefaults"}},
        {"Query", "DevicesQuery", {"sites", "device", "devices", "tags"}},
        {"Query", "EventsQuery", {"events", "audit"}},
        {"Query", "ExtensionsQuery", {"extensions"}},
        {"Query", "LinkQuery", {"linkDevices"}},
        {"Query", "MaintenanceQuery", {"maintenanceWindows"}},
        {"Query", "MetricsQuery", {"capabilities"}},
        {"Query",
         "NotificationsQuery",
         {"notificationChannels", "notificationSettings", "deliveries"}},
        {"Query",
         "ProjectsQueries",
         {"projects", "project", "pullRequests", "pullRequest", "issues", "issue", "issueComments",
          "workflows", "workflowRuns", "workflowRun", "commits", "branches", "repositoryReleases",
          "codeDirectory", "codeFile"}},
        {"Query", "RetentionQuery", {"retention"}},
        {"Query", "SessionsQuery", {"sessions"}},
        {"Query", "SourcesQuery", {"sources", "sourceAccounts"}},
        {"Query", "GithubConnectQuery", {"githubConnect"}},
        {"Query", "VpnQuery", {"vpn", "vpnLoginServer"}},

        {"Mutation",
         "AccessMutation",
         {"login", "signInBrowser", "logout", "createApiKey", "revokeApiKey"}},
        {"Mutation",
         "BuildsMutation",
         {"createRelease", "cancelBuildJob", "enrolBuilder", "revokeBuilder"}},
        {"Mutation",
         "BuilderMutation",
         {"claimBuildJob", "reportBuildJob", "buildUploadUrls", "reportBuildUploaded"}},
        {"Mutation",
         "ChecksMutation",
         {"createCheck", "updateCheck", "deleteCheck", "setCheckDefaults", "setCheckPaused"}},
        {"Mutation",
         "DevicesMutation",
         {"createSite", "createDevice", "updateDevice", "deleteDevice", "setSshCredential",
          "clearSshCredential", "setSiteWakeRelay", "setRdpCredential", "clearRdpCredential",
          "setVncCredential", "clearVncCredential"}},
        {"Mutation", "ExtensionsMutation", {"setExtension"}},
        {"Mutation", "LinkMutation", {"createLinkInvite", "revokeLinkDevice"}},
        {"Mutation",
         "MaintenanceMutation",
         {"createMaintenanceWindow", "updateMaintenanceWindow", "deleteMaintenanceWindow",
          "setManualWindowActive"}},
        {"Mutation", "MetricsMutation", {"enrolAgent", "revokeAgentToken"}},
        {"Mutation",
         "NotificationsMutation",
         {"createNotificationChannel", "updateNotificationChannel", "deleteNotificationChannel",
          "sendTestNotification", "setCheckNotifications", "setNotificationSettings"}},
        {"Mutation",
         "ProjectsMutations",
         {"leaveOutRepository", "restoreRepository", "confirmProjectResource", "createIssue",
          "addIssueComment", "setIssueOpen", "mergePullRequest", "mergePullRequests",
          "rerunWorkflowRun", "rerunFailedWorkflowJobs", "cancelWorkflowRun", "dispatchWorkflow",
          "setCommitStatus"}},
        {"Mutation", "RetentionMutation", {"setRetention"}},
        {"Mutation", "SessionsMutation", {"startSession", "endSession", "testConnection"}},
        {"Mutation", "FilesMutation", {"openFiles"}},
        {"Mutation", "WakeMutation", {"wakeDevice"}},
        {"Mutation",
         "SourcesMutation",
         {"connectGithubApp", "syncSourceAccount", "setSourceAccountPaused",
          "removeSourceAccount"}},
        {"Mutation",
         "GithubConnectMutation",
         {"startGithubConnect", "openGithubConnect", "cancelGithubConnect"}},
        {"Mutation", "TrustMutation", {"acceptHostKey", "acceptServerCertificate"}},
        {"Mutation",
         "VpnMutation",
         {"createVpnInvite", "createRouterKey", "registerVpnNode", "renewVpnKey"}},
        {"Mutation", "VpnRouteMutation", {"approveSiteRoute"}},
        {"Mutation",
         "WebInterfaceMutation",
         {"createWebInterface", "updateWebInterface", "deleteWebInterface",
          "acceptWebInterfaceSuggestion", "dismissWebInterfaceSuggestion", "acceptWebCertificate"}},

        {"Subscription", "BuildsSubscription", {"buildJobUpdated"}},
        {"Subscription", "ChecksSubscription", {"deviceStatusChanged", "heartbeatAdded"}},
        {"Subscription", "EventsSubscription", {"eventAdded"}},
        {"Subscription", "MetricsSubscription", {"metricsAdded"}},
        {"Subscription", "SessionsSubscription", {"sessionChanged"}},
        {"Subscription", "SourcesSubscription", {"sourceAccountChanged"}},
        {"Subscription", "GithubConnectSubscription", {"githubConnectChanged"}},
        {"Subscription", "VpnSubscription", {"vpnChanged"}},
    };
    return all;
}

// The parts of the components that merge an area's own components, in their
// declared order, with the fields each brings.
struct Part {
    // `owner` is the name of a row in `declared()`, and `part` is the object name of one slot
    // inside that component.
    const char* owner;
    const char* part;
    std::vector<const char*> fields;
};

const std::vector<Part>& parts() {
    // The parts of one owner, joined from top to bottom, must give that owner's row in
    // `declared()`. For `ProjectsQueries` that is 2 + 2 + 3 + 3 + 3 + 2 = 15 fields. A field added
    // to one table has to be added to the other as well.
    static const std::vector<Part> all{
        {"ProjectsQueries", "ProjectsQuery", {"projects", "project"}},
        {"ProjectsQueries", "PullRequestsQuery", {"pullRequests", "pullRequest"}},
        {"ProjectsQueries", "IssuesQuery", {"issues", "issue", "issueComments"}},
        {"ProjectsQueries", "WorkflowsQuery", {"workflows", "workflowRuns", "workflowRun"}},
        {"ProjectsQueries", "HistoryQuery", {"commits", "branches", "repositoryReleases"}},
        {"ProjectsQueries", "CodeQuery", {"codeDirectory", "codeFile"}},
        {"ProjectsMutations",
         "ProjectsMutation",
         {"leaveOutRepository", "restoreRepository", "confirmProjectResource"}},
        {"ProjectsMutations", "IssuesMutation", {"createIssue", "addIssueComment", "setIssueOpen"}},
        {"ProjectsMutations", "PullRequestsMutation", {"mergePullRequest", "mergePullRequests"}},
        {"ProjectsMutations",
         "WorkflowsMutation",
         {"rerunWorkflowRun", "rerunFailedWorkflowJobs", "cancelWorkflowRun", "dispatchWorkflow"}},
        {"ProjectsMutations", "HistoryMutation", {"setCommitStatus"}},
    };
    return all;
}

// The slots of a merged component; none for a plain one.
std::span<const Slot> slots_of(std::string_view owner) {
    // The merged components are named by hand. Another one needs a branch here besides its rows in
    // `parts()`; without the branch it would count as plain, and its fields would be taken from
    // `declared()` as a whole.
    if (owner == "ProjectsQueries") {
        return work::projects::graphql::query_parts();
    }
    if (owner == "ProjectsMutations") {
        return work::projects::graphql::mutation_parts();
    }
    return {};
}

// Compares three lists for each merged component without building a schema: the slots in the code,
// the rows of `parts()` and the row of `declared()`. Agreement here is what lets the later test
// work out the served fields from the two tables.
TEST(HubRoots, MergeTheirAreasPartsInTheDeclaredOrder) {
    for (const char* owner : {"ProjectsQueries", "ProjectsMutations"}) {
        SCOPED_TRACE(owner);
        std::vector<std::string_view> slot_names;
        for (const Slot& slot : slots_of(owner)) {
            // Slots are listed whether or not they have a component yet, so the order is checked
            // for unbuilt parts too.
            slot_names.push_back(slot.object);
        }
        std::vector<std::string_view> names;
        std::vector<std::string> fields;
        for (const Part& p : parts()) {
            if (std::string_view(p.owner) == owner) {
                names.push_back(p.part);
                fields.insert(fields.end(), p.fields.begin(), p.fields.end());
            }
        }
        EXPECT_EQ(slot_names, names) << "the slots are not the declared parts";
        std::vector<std::string> declared_fields;
        for (const Declared& d : declared()) {
            if (std::string_view(d.owner) == owner) {
                // An owner has one row in the table, so its fields are assigned and not appended.
                declared_fields.assign(d.fields.begin(), d.fields.end());
            }
        }
        EXPECT_EQ(fields, declared_fields);
    }
}

// Builds the hub's own schema with none of the test areas of this file. The `HubRoots` tests that
// need a built schema share it and differ only in whether introspection is on.
graphql::Schema hub_schema(graphql::Introspection introspection) {
    Dependencies deps;
    deps.config = std::make_shared<config::Config>();
    deps.clock = clock::system_clock();
    return build_schema(std::move(deps), {.introspection = introspection});
}

TEST(HubRoots, ListTheirFieldsInTheDeclaredOrderOfTheBuiltComponents) {
    const graphql::Schema schema = hub_schema(graphql::Introspection::Enabled);
    struct Root {
        const char* name;
        std::span<const Slot> slots;
        const graphql::Type* type;
        std::size_t parts;  // the fields of every component, built or not
    };
    // The totals are the sums over `declared()`: 44 queries, 83 mutations and 9 subscriptions.
    // They are written out so that a row lost from the table is noticed even if the slot lost it
    // as well.
    const Root roots[] = {
        {"Query", query_slots(), &schema.query_type(), 44},
        {"Mutation", mutation_slots(), schema.mutation_type(), 83},
        {"Subscription", subscription_slots(), schema.subscription_type(), 9},
    };
    for (const Root& root : roots) {
        SCOPED_TRACE(root.name);
        ASSERT_NE(root.type, nullptr);
        std::set<std::string_view> built;
        std::vector<std::string_view> slot_names;
        for (const Slot& slot : root.slots) {
            slot_names.push_back(slot.object);
            // A slot may hold a name without a component. It keeps its place in the order but
            // brings no fields, so only slots with a component go into `built`.
            if (slot.component != nullptr) {
                built.insert(slot.object);
            }
        }
        std::vector<std::string_view> owners;
        std::vector<std::string> expected;
        std::size_t all = 0;
        for (const Declared& d : declared()) {
            if (std::string_view(d.root) != root.name) {
                continue;
            }
            // The name and the count are taken before the test for `built`, because both cover
            // every declared component, while `expected` covers only what is served.
            owners.push_back(d.owner);
            all += d.fields.size();
            if (!built.contains(d.owner)) {
                continue;
            }
            const std::span<const Slot> merged_slots = slots_of(d.owner);
            // A plain component brings the fields of its row as they stand. A merged one can be
            // partly built, so its fields have to be collected part by part.
            if (merged_slots.empty()) {
                expected.insert(expected.end(), d.fields.begin(), d.fields.end());
                continue;
            }
            // The outer loop follows the declared parts, so the fields come in the order of the
            // table; the inner one finds the slot with that part's name. A part whose slot has no
            // component adds nothing, just as an unbuilt component does.
            for (const Part& p : parts()) {
                for (const Slot& slot : merged_slots) {
                    if (std::string_view(p.owner) == d.owner && slot.object == p.part &&
                        slot.component != nullptr) {
                        expected.insert(expected.end(), p.fields.begin(), p.fields.end());
                    }
                }
            }
        }
        EXPECT_EQ(all, root.parts);
        EXPECT_EQ(slot_names, owners) << "the slots are not the declared components";
        std::vector<std::string> served;
        for (const graphql::Field& f : root.type->fields) {
            served.push_back(f.name);
        }
        // Vectors are compared, so the order counts as well as the names. A field that no declared
        // component brings fails here too.
        EXPECT_EQ(served, expected);
    }
    for (const Declared& d : declared()) {
        // Component objects exist only to group fields in the code. Their fields sit directly on
        // the roots, so a lookup by a component's name must find nothing; the loop below asks the
        // same of the parts.
        EXPECT_EQ(schema.find_type(d.owner), nullptr) << d.owner << " is served";
    }
    for (const Part& p : parts()) {
        EXPECT_EQ(schema.find_type(p.part), nullptr) << p.part << " is served";
    }
}

TEST(HubRoots, AnswerTheirNamesAndNoIntrospectionNorEntityLookup) {
    const graphql::Schema schema = hub_schema(graphql::Introspection::Disabled);
    auto run = [&](std::string query) {
        graphql::Request request;
        request.query = std::move(query);
        fleet::access::identity::Identity session;
        // The session must not have expired by the system clock that `hub_schema` gives the
        // schema, hence the hour.
        session.expires_at = std::chrono::system_clock::now() + std::chrono::hours(1);
        request.data.set(session);
        auto response = pelko::testing::run_awaitable(graphql::execute(schema, std::move(request)));
        return graphql::to_json(response);
    };
    EXPECT_EQ(json::serialize(run("{ __typename }")), R"({"data":{"__typename":"Query"}})");
    EXPECT_EQ(json::serialize(run("mutation { __typename }")),
              R"({"data":{"__typename":"Mutation"}})");
    EXPECT_EQ(json::serialize(run("{ __schema { queryType { name } } }")),
              R"({"data":{"__schema":null}})");
    // `_entities` and `_service` are the root fields of GraphQL federation. The expected text is
    // that of any unknown field, so the answer does not hint that the names mean something.
    const std::pair<const char*, const char*> refused[] = {
        {"{ _entities }", "Cannot query field \"_entities\" on type \"Query\"."},
        {"{ _service { sdl } }", "Cannot query field \"_service\" on type \"Query\"."},
    };
    for (const auto& [query, message] : refused) {
        SCOPED_TRACE(query);
        json::value r = run(query);
        // A document that fails validation is never run, so the answer has no `data` key at all. A
        // null `data` would mean that execution had begun.
        EXPECT_FALSE(r.as_object().contains("data")) << json::serialize(r);
        EXPECT_EQ(r.at("errors").as_array().size(), 1u) << json::serialize(r);
        EXPECT_EQ(r.at("errors").at(0).at("message"), message);
    }
}

// Components for the start's checks.
void one_x(graphql::SchemaBuilder&, std::vector<graphql::Field>& fields) {
    // Gives the one field `x`. `upper_x` differs from it only in the capital letter, so pairing
    // the two tests the comparison without regard to case.
    graphql::Field f;
    f.name = "x";
    f.type = "Int";
    fields.push_back(f);
}
void upper_x(graphql::SchemaBuilder&, std::vector<graphql::Field>& fields) {
    graphql::Field f;
    f.name = "X";
    f.type = "Int";
    fields.push_back(f);
}

void merged(std::string_view root, std::vector<Slot> slots) {
    graphql::SchemaBuilder builder;
    std::vector<graphql::Field> fields;
    // Calls `merge` directly on an empty builder, so the slots can be made up and no hub is
    // needed. The collected fields are dropped: the tests only ask whether the call stops the
    // process, and with which words.
    merge(builder, root, slots, fields);
}

TEST(HubRootsDeathTest, StopTheStartOnAFieldOrObjectDeclaredTwice) {
    // `BMutation` has no component and stands between the two that clash. The message must name
    // the first and the third slot, so an empty slot neither clashes nor breaks the comparison of
    // those around it. The backslashes make the dot literal, as the text is a regular expression.
    EXPECT_DEATH(merged("Mutation", {{"AMutation", &one_x}, {"BMutation"}, {"CMutation", &one_x}}),
                 "AMutation and CMutation both declare the field Mutation\\.x");
    EXPECT_DEATH(merged("Subscription", {{"ASubscription", &one_x}, {"BSubscription", &one_x}}),
                 "ASubscription and BSubscription both declare the field Subscription\\.x");
    // GraphQL itself would accept `x` beside `X`, so this is a stricter rule of the hub. It has a
    // message of its own that gives both spellings.
    EXPECT_DEATH(merged("Query", {{"AQuery", &one_x}, {"BQuery", &upper_x}}),
                 "AQuery declares the field Query\\.x and BQuery the field Query\\.X, names that "
                 "differ only in letter case");
    // These slots share an object name and also bring `x` and `X`. The message expected is the one
    // about the slots, so the object names are checked before the fields. Positions are counted
    // from 1.
    EXPECT_DEATH(merged("Query", {{"AQuery", &one_x}, {"AQuery", &upper_x}}),
                 "slots 1 and 2 of Query both hold the object AQuery");
}

// `Me` beside the access component's `me` in the hub's own schema.
void me_again(graphql::SchemaBuilder&, Roots& roots) {
    graphql::Field f;
    f.name = "Me";
    f.type = "Int";
    roots.query.push_back(f);
}

TEST(HubRootsDeathTest, StopTheStartOnAFieldBesideTheHubsOwnInAnotherCase) {
    EXPECT_DEATH(
        {
            Dependencies deps;
            deps.config = std::make_shared<config::Config>();
            build_schema(std::move(deps), {.added = {&me_again}});
        },
        "two areas declare the field Query\\.Me");
}

}  // namespace
}  // namespace hub::schema
