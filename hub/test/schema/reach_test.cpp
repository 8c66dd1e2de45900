// Every root field of the hub reaches the component that declares it: a
// signed-in operator sends each with arguments that its own checks refuse,
// and gets that component's own sentence; a field with nothing to refuse
// gets its own answer. Subscriptions the same over graphql-transport-ws.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <set>
#include <string>
#include <vector>

#include "http/serve.hpp"
#include "routes.hpp"
#include "schema/schema.hpp"
#include "support/manual_clock.hpp"
#include "support/signed_in_api.hpp"
#include "support/socket_client.hpp"
#include "support/socket_identity.hpp"

namespace hub::schema {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Sends every root field of the hub one document and compares the answer with the sentence its row
// expects. For queries and mutations, `reaches()` is the table: its field names are first matched
// against a built schema, then its documents go to a running hub in table order, which keeps the
// row that ends the token at the end. Subscriptions have a table of their own, and a Node client
// opens them on a server made for that test. Both paths end in `refusal_of`, which turns an answer
// into one string, so a row needs only one comparison.
struct Reach {
    const char* field;
    const char* document;
    // The message the field's own check gives: the field errors' of a
    // "VALIDATION" error, one after another, else the error's. Empty: the
    // field answers.
    const char* refusal;
    // Sent with a builder token of no enrolled builder instead: the builder
    // fields refuse every other caller before they are reached.
    bool builder = false;
};

// The sentence of an answer's one error, or "" when the field answered.
std::string refusal_of(const json::value& answer, std::string_view field) {
    // Each outcome comes back as text and none is asserted here. An answer of the wrong shape
    // starts with "no answer:", "errors:" or "elsewhere:" and carries the whole JSON; no row
    // expects such a text, so the caller's comparison fails and shows what came back.
    const json::object& o = answer.as_object();
    // With no `errors` key the field must be present by name in `data`. Its value is not looked
    // at, so `{"data":{"githubConnect":null}}` counts as answered.
    if (!o.contains("errors")) {
        const json::value* data = o.if_contains("data");
        // The tests run in this order because each one guards the next: `data` may be missing,
        // then it may be null, and only an object can be asked for the field.
        if (data == nullptr || !data->is_object() || !data->as_object().contains(field)) {
            return "no answer: " + json::serialize(answer);
        }
        // This equals the empty `refusal` of the rows that expect an answer, so those rows need no
        // separate path in the tests.
        return "";
    }
    const json::array& errors = o.at("errors").as_array();
    // One field was asked for, so one error is expected even when several arguments are refused.
    // Such a refusal is still a single error, with one entry per argument in its `extensions`, and
    // those are joined further down.
    if (errors.size() != 1) {
        return "errors: " + json::serialize(answer);
    }
    const json::object& error = errors.at(0).as_object();
    // The path must be exactly the root field, such as `["device"]`. An error from a nested field
    // has a longer path, and an error with no path cannot be tied to the field, so both count as
    // coming from elsewhere. The null test has to come first because the comparison dereferences
    // the pointer.
    if (const json::value* path = error.if_contains("path");
        path == nullptr || *path != json::array{json::value(field)}) {
        return "elsewhere: " + json::serialize(answer);
    }
    const json::value* extensions = error.if_contains("extensions");
    // Field errors win over the error's own message: when they are present, that message is not
    // compared at all. The null test guards the lookup, since an error need not have extensions.
    if (extensions != nullptr && extensions->as_object().contains("fields")) {
        const json::array& fields = extensions->at("fields").as_array();
        std::string joined;
        for (const json::value& f : fields) {
            // One space goes between the messages and none before the first. For `createApiKey`
            // with an empty name and a far expiry date, "The name must be 1 to 64 characters." and
            // "Choose an expiry date at most one year from now." become the one string in its row,
            // so the order of the entries matters too.
            joined += (joined.empty() ? "" : " ") + std::string(f.at("message").as_string());
        }
        return joined;
    }
    // Reached when the error lists no fields, as for a refusal that concerns the whole request and
    // not one argument. The error's own message is then what the row holds.
    return std::string(error.at("message").as_string());
}

// Queries, then mutations; `logout` last, since it ends the token.
const std::vector<Reach>& reaches() {
    // The table is built on the first call and shared after that. A row without a fourth value is
    // sent as the operator. The project queries expect the sentence that Projects is off, whatever
    // their arguments are, so these rows hold only while that extension stays off; the
    // `setExtension` row uses a key that no extension has and so turns nothing on. `createIssue`
    // and the other writes from there to `setCommitStatus` expect a sentence about an argument
    // instead. Where a row has several bad arguments, its text is all their sentences joined by
    // spaces.
    static const std::vector<Reach> all{
        {"me", "{ me { username } }", ""},
        {"apiKeys", "{ apiKeys { name } }", ""},
        {"releases", R"({ releases(after: "x") { edges { cursor } } })",
         "That cursor is not valid."},
        {"nextReleaseVersion", "{ nextReleaseVersion }", ""},
        {"releasePublishing", "{ releasePublishing }", ""},
        {"builders", "{ builders { id } }", ""},
        {"buildJobLog", R"({ buildJobLog(id: "x") { sequence } })", "That id is not valid."},
        {"check", R"({ check(id: "x") { id } })", "That check id is not valid."},
        {"checkDefaults", "{ checkDefaults { retries } }", ""},
        {"sites", "{ sites { id } }", ""},
        {"device", R"({ device(id: "x") { id } })", "That device id is not valid."},
        {"devices", R"({ devices(after: "x") { edges { cursor } } })",
         "That page cursor is not valid. Start again from the first page."},
        {"tags", "{ tags }", ""},
        {"events", R"({ events(after: "x") { edges { cursor } } })",
         "That page cursor is not valid. Start again from the first page."},
        {"audit", R"({ audit(after: "x") { edges { cursor } } })",
         "That page cursor is not valid. Start again from the first page."},
        {"extensions", "{ extensions { key } }", ""},
        {"linkDevices", "{ linkDevices { key } }",
         "This hub has no device link (PELKO_LINK_CONTROL is not set)."},
        {"maintenanceWindows", "{ maintenanceWindows { id } }", ""},
        {"capabilities", "{ capabilities { __typename } }", ""},
        {"notificationChannels", "{ notificationChannels { id } }", ""},
        {"notificationSettings", "{ notificationSettings { certificateDays } }", ""},
        {"deliveries", R"({ deliveries(channelId: "x") { edges { cursor } } })",
         "That channel id is not valid."},
        {"projects", "{ projects(first: 0) { languages } }",
         "Projects is off. Set it on in Settings."},
        {"project", R"({ project(slug: "x") { id } })", "Projects is off. Set it on in Settings."},
        {"issues", R"({ issues(repository: "x") { edges { cursor } } })",
         "Projects is off. Set it on in Settings."},
        {"issue", R"({ issue(repository: "x", number: 1) { number } })",
         "Projects is off. Set it on in Settings."},
        {"issueComments", R"({ issueComments(repository: "x", number: 1) { edges { cursor } } })",
         "Projects is off. Set it on in Settings."},
        {"codeDirectory", R"({ codeDirectory(repository: "x") { path } })",
         "Projects is off. Set it on in Settings."},
        {"codeFile", R"({ codeFile(repository: "x", path: "a") { path } })",
         "Projects is off. Set it on in Settings."},
        {"pullRequests", R"({ pullRequests(repository: "x") { edges { cursor } } })",
         "Projects is off. Set it on in Settings."},
        {"pullRequest", R"({ pullRequest(repository: "x", number: 1) { number } })",
         "Projects is off. Set it on in Settings."},
        {"workflows", R"({ workflows(repository: "x") { id } })",
         "Projects is off. Set it on in Settings."},
        {"workflowRuns", R"({ workflowRuns(repository: "x") { edges { cursor } } })",
         "Projects is off. Set it on in Settings."},
        {"workflowRun", R"({ workflowRun(repository: "x", runId: "1") { id } })",
         "Projects is off. Set it on in Settings."},
        {"commits", R"({ commits(repository: "x", first: 0) { edges { cursor } } })",
         "Projects is off. Set it on in Settings."},
        {"branches", R"({ branches(repository: "x") { edges { cursor } } })",
         "Projects is off. Set it on in Settings."},
        {"repositoryReleases", R"({ repositoryReleases(repository: "x") { edges { cursor } } })",
         "Projects is off. Set it on in Settings."},
        {"retention", "{ retention { days } }", ""},
        {"sessions", R"({ sessions(deviceId: "x") { edges { cursor } } })",
         "That device id is not valid."},
        {"vpn", "{ vpn { __typename } }", ""},
        {"vpnLoginServer", "{ vpnLoginServer }", ""},
        {"sources", "{ sources { key } }", ""},
        {"sourceAccounts", "{ sourceAccounts { id } }", ""},
        {"githubConnect", "{ githubConnect { id } }", ""},

        {"login", R"(mutation { login(input: {username: "bob", password: "wrong"}) { token } })",
         "The username or password is wrong."},
        {"signInBrowser",
         R"(mutation { signInBrowser(input: {username: "bob", password: "wrong"}) { expiresAt } })",
         "Sign in from the hub's own address."},
        {"createApiKey",
         R"(mutation { createApiKey(input: {name: "", scope: READ, madeFor: USER, )"
         R"(expiresAt: "2100-01-01T00:00:00Z"}) { secret } })",
         "The name must be 1 to 64 characters. Choose an expiry date at most one year from now."},
        {"revokeApiKey", R"(mutation { revokeApiKey(id: "x") })", "That id is not valid."},
        {"createRelease",
         R"(mutation { createRelease(version: "bad", commit: "x", targets: []) { id } })",
         "Publishing is not set up on this hub."},
        {"cancelBuildJob", R"(mutation { cancelBuildJob(id: "x") { id } })",
         "That id is not valid."},
        {"enrolBuilder",
         R"(mutation { enrolBuilder(name: " ", platform: {os: LINUX, arch: X86_64}) { token } })",
         "Use 1 to 64 characters with no control or hidden characters."},
        {"revokeBuilder", R"(mutation { revokeBuilder(id: "x") })", "That id is not valid."},
        {"claimBuildJob",
         R"(mutation { claimBuildJob(platform: {os: LINUX, arch: X86_64}) { id } })",
         "This builder is not enrolled.", true},
        {"reportBuildJob", R"(mutation { reportBuildJob(id: "x", logLines: []) { id } })",
         "That id is not valid.", true},
        {"buildUploadUrls",
         R"(mutation { buildUploadUrls(id: "01900000-0000-7000-8000-000000000001", files: []) )"
         R"({ url } })",
         "This builder is not enrolled.", true},
        {"reportBuildUploaded",
         R"(mutation { reportBuildUploaded(id: "x", files: [], feed: "{}") { id } })",
         "That id is not valid.", true},
        {"createCheck",
         R"(mutation { createCheck(input: {deviceId: "x", name: "n", config: {push: true}}) { id } })",
         "That id is not valid."},
        {"updateCheck", R"(mutation { updateCheck(id: "x", input: {}) { id } })",
         "That id is not valid."},
        {"deleteCheck", R"(mutation { deleteCheck(id: "x") })", "That id is not valid."},
        {"setCheckDefaults",
         "mutation { setCheckDefaults(input: {intervalSeconds: 0, retries: 3, "
         "retryIntervalSeconds: 20, degradedThresholdMs: 1000}) { retries } }",
         "The interval is 10 to 86400 seconds."},
        {"setCheckPaused", R"(mutation { setCheckPaused(id: "x", paused: true) { id } })",
         "That id is not valid."},
        {"createSite", R"(mutation { createSite(name: "", subnet: "10.9.0.0/16") { id } })",
         "The site name must be 1 to 64 characters."},
        {"createDevice",
         R"(mutation { createDevice(input: {siteId: "x", name: "n", host: "h"}) { id } })",
         "That site id is not valid."},
        {"updateDevice", R"(mutation { updateDevice(id: "x", input: {}) { id } })",
         "That device id is not valid."},
        {"deleteDevice", R"(mutation { deleteDevice(id: "x") })", "That device id is not valid."},
        {"setSshCredential",
         R"(mutation { setSshCredential(deviceId: "x", credential: {password: "p"}) { __typename } })",
         "That device id is not valid."},
        {"clearSshCredential", R"(mutation { clearSshCredential(deviceId: "x") { __typename } })",
         "That device id is not valid."},
        {"setSiteWakeRelay", R"(mutation { setSiteWakeRelay(siteId: "x") { id } })",
         "That site id is not valid."},
        {"setRdpCredential",
         R"(mutation { setRdpCredential(deviceId: "x", credential: {password: "p"}) { __typename } })",
         "That device id is not valid."},
        {"clearRdpCredential", R"(mutation { clearRdpCredential(deviceId: "x") { __typename } })",
         "That device id is not valid."},
        {"setVncCredential",
         R"(mutation { setVncCredential(deviceId: "x", credential: {password: "p"}) { __typename } })",
         "That device id is not valid."},
        {"clearVncCredential", R"(mutation { clearVncCredential(deviceId: "x") { __typename } })",
         "That device id is not valid."},
        {"setExtension", R"(mutation { setExtension(key: "nope", on: true) { key } })",
         "No extension has this key."},
        {"createLinkInvite", R"(mutation { createLinkInvite(name: "n") { invite } })",
         "This hub has no device link (PELKO_LINK_CONTROL is not set)."},
        {"revokeLinkDevice", R"(mutation { revokeLinkDevice(key: "k") })",
         "This hub has no device link (PELKO_LINK_CONTROL is not set)."},
        {"createMaintenanceWindow",
         R"(mutation { createMaintenanceWindow(input: {name: "", kind: MANUAL, timezone: "UTC", )"
         R"(targets: []}) { id } })",
         "The name must be 1 to 100 characters. Choose at least one device, check or tag."},
        {"updateMaintenanceWindow",
         R"(mutation { updateMaintenanceWindow(id: "x", input: {name: "w", kind: MANUAL, )"
         R"(timezone: "UTC", targets: []}) { id } })",
         "That maintenance window id is not valid. Choose at least one device, check or tag."},
        {"deleteMaintenanceWindow", R"(mutation { deleteMaintenanceWindow(id: "x") })",
         "That maintenance window id is not valid."},
        {"setManualWindowActive",
         R"(mutation { setManualWindowActive(id: "x", active: true) { id } })",
         "That maintenance window id is not valid."},
        {"enrolAgent", R"(mutation { enrolAgent(deviceId: "x") { __typename } })",
         "That id is not valid."},
        {"revokeAgentToken", R"(mutation { revokeAgentToken(deviceId: "x") { id } })",
         "That id is not valid."},
        {"createNotificationChannel",
         R"(mutation { createNotificationChannel(input: {name: "", settings: )"
         R"({ntfy: {topic: "t"}}}) { id } })",
         "Enter a name."},
        {"updateNotificationChannel",
         R"(mutation { updateNotificationChannel(id: "x", input: {name: "n", settings: )"
         R"({ntfy: {topic: "t"}}}) { id } })",
         "That channel id is not valid."},
        {"deleteNotificationChannel", R"(mutation { deleteNotificationChannel(id: "x") })",
         "That channel id is not valid."},
        {"sendTestNotification", R"(mutation { sendTestNotification(id: "x") { __typename } })",
         "That channel id is not valid."},
        {"setCheckNotifications",
         R"(mutation { setCheckNotifications(checkId: "x", input: {channelIds: []}) { __typename } })",
         "That check id is not valid."},
        {"setNotificationSettings",
         R"(mutation { setNotificationSettings(input: {certificateDays: [-1], )"
         R"(template: {title: "t", body: "b"}}) { certificateDays } })",
         "Use whole days from 1 to 365."},
        {"leaveOutRepository", R"(mutation { leaveOutRepository(id: "x") { id } })",
         "Projects is off. Set it on in Settings."},
        {"restoreRepository", R"(mutation { restoreRepository(id: "x") { id } })",
         "Projects is off. Set it on in Settings."},
        {"confirmProjectResource", R"(mutation { confirmProjectResource(id: "x") { id } })",
         "Projects is off. Set it on in Settings."},
        {"createIssue",
         R"(mutation { createIssue(input: {repository: "x", title: ""}) { number } })",
         "Give a title of 1 to 256 characters on one line."},
        {"addIssueComment",
         R"(mutation { addIssueComment(repository: "x", number: 0, body: "b") { id } })",
         "Give a number of 1 or more."},
        {"setIssueOpen",
         R"(mutation { setIssueOpen(repository: "x", number: 1, open: true, reason: COMPLETED) { number } })",
         "Give a reason only to close an issue."},
        {"mergePullRequest",
         R"(mutation { mergePullRequest(input: {repository: "x", number: 1, )"
         R"(expectedHeadSha: "x", method: MERGE}) { number } })",
         "Give the head commit you saw: 40 hex digits."},
        {"mergePullRequests",
         R"(mutation { mergePullRequests(pullRequests: [], method: MERGE) { __typename } })",
         "Give 1 to 20 pull requests."},
        {"rerunWorkflowRun",
         R"(mutation { rerunWorkflowRun(repository: "x", runId: "x", expectedHeadSha: "x") { id } })",
         "Give GitHub's number, as digits. Give the run's head commit as 40 hexadecimal digits."},
        {"rerunFailedWorkflowJobs",
         R"(mutation { rerunFailedWorkflowJobs(repository: "x", runId: "x", expectedHeadSha: "x") { id } })",
         "Give GitHub's number, as digits. Give the run's head commit as 40 hexadecimal digits."},
        {"cancelWorkflowRun",
         R"(mutation { cancelWorkflowRun(repository: "x", runId: "x", expectedHeadSha: "x") { id } })",
         "Give GitHub's number, as digits. Give the run's head commit as 40 hexadecimal digits."},
        {"dispatchWorkflow",
         R"(mutation { dispatchWorkflow(input: {repository: "x", workflowId: "x", branch: ""}) { __typename } })",
         "Give the workflow's number, or its file name ending .yml or .yaml. Give a branch name "
         "git allows, of 1 to 255 bytes."},
        {"setCommitStatus",
         R"(mutation { setCommitStatus(input: {repository: "x", sha: "x", state: PENDING, )"
         R"(context: "pelko/a"}) { sha } })",
         "Give the commit as 40 hexadecimal digits."},
        {"setRetention", "mutation { setRetention(subject: EVENTS, days: 29) { days } }",
         "Keep events for 30 to 365 days."},
        {"startSession",
         R"(mutation { startSession(input: {deviceId: "x", protocol: SSH, )"
         R"(display: {widthPx: 800, heightPx: 600}}) { token } })",
         "That device id is not valid."},
        {"endSession", R"(mutation { endSession(id: "x") { id } })",
         "That session id is not valid."},
        {"testConnection", R"(mutation { testConnection(input: {deviceId: "x"}) { __typename } })",
         "That device id is not valid."},
        {"openFiles", R"(mutation { openFiles(sessionId: "x") { token } })",
         "That session id is not valid."},
        {"wakeDevice", R"(mutation { wakeDevice(deviceId: "x") { relayName } })",
         "That device id is not valid."},
        {"acceptHostKey",
         R"(mutation { acceptHostKey(deviceId: "x", fingerprintSha256: "f") { __typename } })",
         "That device id is not valid. Enter the fingerprint as the connection test shows it: "
         "SHA256: and 43 characters."},
        {"acceptServerCertificate",
         R"(mutation { acceptServerCertificate(deviceId: "x", fingerprintSha256: "f") )"
         R"({ __typename } })",
         "That device id is not valid. Enter the fingerprint as the connection test shows it: 32 "
         "pairs of hex digits joined by colons."},
        {"createVpnInvite", "mutation { createVpnInvite { __typename } }",
         "Enrolment needs the broker (PELKO_VPN_BROKER)."},
        {"createRouterKey", R"(mutation { createRouterKey(siteId: "x") { __typename } })",
         "Enrolment needs the broker (PELKO_VPN_BROKER)."},
        {"registerVpnNode", R"(mutation { registerVpnNode(authId: "") { __typename } })",
         "Enrolment needs the broker (PELKO_VPN_BROKER)."},
        {"renewVpnKey", R"(mutation { renewVpnKey(name: "") { __typename } })",
         "Enrolment needs the broker (PELKO_VPN_BROKER)."},
        {"approveSiteRoute", R"(mutation { approveSiteRoute(siteId: "x") })",
         "Enrolment needs the broker (PELKO_VPN_BROKER)."},
        {"createWebInterface",
         R"(mutation { createWebInterface(deviceId: "x", input: {url: "http://a"}) { id } })",
         "That id is not valid."},
        {"updateWebInterface",
         R"(mutation { updateWebInterface(id: "x", input: {url: "http://a"}) { id } })",
         "That id is not valid."},
        {"deleteWebInterface", R"(mutation { deleteWebInterface(id: "x") })",
         "That id is not valid."},
        {"acceptWebInterfaceSuggestion",
         R"(mutation { acceptWebInterfaceSuggestion(checkId: "x") { id } })",
         "That id is not valid."},
        {"dismissWebInterfaceSuggestion",
         R"(mutation { dismissWebInterfaceSuggestion(checkId: "x") })", "That id is not valid."},
        {"acceptWebCertificate",
         R"(mutation { acceptWebCertificate(id: "x", fingerprintSha256: "f") { id } })",
         "That id is not valid."},
        {"connectGithubApp",
         R"(mutation { connectGithubApp(input: {label: " ", appId: "1", installationId: "2", )"
         R"(privateKey: ""}) { id } })",
         "Give the account a label of 1 to 64 characters."},
        {"syncSourceAccount", R"(mutation { syncSourceAccount(id: "x") { id } })",
         "That id is not valid."},
        {"setSourceAccountPaused",
         R"(mutation { setSourceAccountPaused(id: "x", paused: true) { id } })",
         "That id is not valid."},
        {"removeSourceAccount",
         R"(mutation { removeSourceAccount(id: "x", deleteRecords: false) })",
         "That id is not valid."},
        {"startGithubConnect", R"(mutation { startGithubConnect(input: {label: " "}) { id } })",
         "Give the account a label of 1 to 64 characters."},
        {"openGithubConnect", R"(mutation { openGithubConnect(id: "x") { url } })",
         "No GitHub connection with this ID is open."},
        {"cancelGithubConnect", R"(mutation { cancelGithubConnect(id: "x") { id } })",
         "No GitHub connection with this ID is open."},
        {"logout", "mutation { logout }", ""},
    };
    return all;
}

// A hub with a VPN picture feed and no broker, as serving makes them without
// a broker socket.
class RootReach : public test_support::SignedInApi {
  protected:
    // The base set-up runs first, so nothing it does to `hub_` can overwrite the two values set
    // after it. Both must be in place before the test body starts the hub with `with_hub`.
    void SetUp() override {
        SignedInApi::SetUp();
        hub_.vpn_feed = fleet::vpn::feed::Feed::make();
        // A default `Configured` names no broker. Five rows rest on this: `createVpnInvite`,
        // `createRouterKey`, `registerVpnNode`, `renewVpnKey` and `approveSiteRoute` all expect
        // the sentence that enrolment needs the broker, even where their site id or name is bad as
        // well.
        hub_.vpn_broker = fleet::vpn::broker::Configured{};
    }
};

// The names are compared before anything is sent, and with EXPECT, so a missing row is reported
// and the existing rows are still tried. The two halves use different schemas: one built here just
// to read its names, and the one the hub of the fixture serves.
TEST_F(RootReach, EveryRootFieldIsAnsweredByItsOwnComponent) {
    // One row per built field: a field added later needs its row.
    std::set<std::string> rows;
    // A set drops the table's order and any repeat, so a field may have more than one row, and the
    // order of the rows is free apart from the last one.
    for (const Reach& r : reaches()) {
        rows.insert(r.field);
    }
    Dependencies deps;
    // The configuration is the one dependency filled in. That is enough here because this schema
    // is only asked for its field names and never runs a query.
    deps.config = std::make_shared<config::Config>();
    const graphql::Schema schema = build_schema(std::move(deps));
    std::set<std::string> built;
    // `query_type()` gives a reference and `mutation_type()` a pointer, hence the address-of on
    // the first, so that one loop can take both. The subscription root is left out because the
    // socket test compares it with its own table.
    for (const graphql::Type* root : {&schema.query_type(), schema.mutation_type()}) {
        for (const graphql::Field& f : root->fields) {
            built.insert(f.name);
        }
    }
    // Equality works in both directions: a built field without a row fails, and so does a row
    // whose field was renamed or removed. The failure prints both sets.
    EXPECT_EQ(rows, built);

    // The body is a coroutine, so it may use only the EXPECT forms: the ASSERT macros leave with a
    // plain `return`, which a coroutine does not allow. With EXPECT, one wrong row also does not
    // hide the rows after it.
    with_hub([&]() -> asio::awaitable<void> {
        const test_support::TokenRequest builder(fleet::access::AccessKind::Builder,
                                                 fleet::access::AccessScope::Builder);
        // One token serves all four builder rows. It is issued straight from the hub and no
        // builder is enrolled for it, which is why `claimBuildJob` and `buildUploadUrls` expect to
        // be told so. The other two send the id "x" and expect the sentence about the id.
        const auto builder_token = co_await hub_.issue(builder);
        // Each request is awaited before the next is sent, so the hub sees the rows in table
        // order. Sending them side by side would let `logout` end the operator's token while other
        // rows still need it.
        for (const Reach& r : reaches()) {
            SCOPED_TRACE(r.field);
            // Builder rows go through `hub_.post` with their own bearer header, because the
            // fixture's `post` used below sends as the signed-in operator. A field that only
            // builders may call therefore needs `true` in its row, or the sentence compared would
            // be the one for a wrong kind of caller.
            if (r.builder) {
                auto sent = co_await hub_.post(r.document, {},
                                               test_support::Headers(builder_token.bearer()));
                // The left side is a `std::string`, so the `const char*` of the row is compared by
                // its characters and not by address. The raw body is printed because it shows more
                // than the reduced sentence does.
                EXPECT_EQ(refusal_of(sent.json, r.field), r.refusal) << sent.body;
                // Without this the row would be sent a second time as the operator and compared
                // with a sentence meant for a builder.
                continue;
            }
            auto answer = co_await post(r.document);
            EXPECT_EQ(refusal_of(answer, r.field), r.refusal) << json::serialize(answer);
        }
    });
}

// The subscriptions over the GraphQL socket, each opened by its own client.
TEST(RootReachSocket, EverySubscriptionFieldIsOpenedByItsOwnComponent) {
    // The same idea as `Reach`, but each row names its token, since the client needs one for every
    // socket it opens.
    struct Case {
        const char* field;
        const char* token;  // "login" or "builder"
        const char* query;
        const char* refusal;
    };
    // A subscription with an id argument signs in normally and sends the id "x". The four without
    // arguments have nothing of that kind to refuse, so they use a builder token and expect the
    // refusal of its scope. Every row expects a refusal, so no row waits for an event that nobody
    // publishes. A new subscription should follow the same choice: a bad argument if it has one,
    // else the builder token.
    const Case cases[] = {
        {"buildJobUpdated", "login",
         R"(subscription { buildJobUpdated(jobId: "x") { __typename } })", "That id is not valid."},
        {"deviceStatusChanged", "login",
         R"(subscription { deviceStatusChanged(deviceId: "x") { __typename } })",
         "That id is not valid."},
        {"heartbeatAdded", "login",
         R"(subscription { heartbeatAdded(checkId: "x") { __typename } })",
         "That id is not valid."},
        {"eventAdded", "builder", "subscription { eventAdded { id } }",
         "A builder token may only claim and report build jobs."},
        {"metricsAdded", "login", R"(subscription { metricsAdded(deviceId: "x") { at } })",
         "That id is not valid."},
        {"sessionChanged", "builder", "subscription { sessionChanged { __typename } }",
         "A builder token may only claim and report build jobs."},
        {"vpnChanged", "builder", "subscription { vpnChanged { readAt } }",
         "A builder token may only claim and report build jobs."},
        {"sourceAccountChanged", "login",
         R"(subscription { sourceAccountChanged(id: "x") { id } })", "That id is not valid."},
        {"githubConnectChanged", "builder", "subscription { githubConnectChanged { id } }",
         "A builder token may only claim and report build jobs."},
    };
    // One clock goes to the schema here and to the identity lookup below, so both judge a token by
    // the same time, however long the Node client takes to start and finish.
    auto clock = test::manual_clock();
    Dependencies deps;
    deps.config = std::make_shared<config::Config>();
    deps.clock = clock;
    routes::GraphqlRoute route;
    // The schema is put into the route first because the names are read from `route.schema` next.
    // The route is moved into the server later, and nothing may read it after that.
    route.schema = build_schema(std::move(deps));
    std::set<std::string> built;
    for (const graphql::Field& f : route.schema->subscription_type()->fields) {
        built.insert(f.name);
    }
    std::set<std::string> rows;
    json::array sent;
    // Names and requests are filled in one pass, so `sent[i]` belongs to `cases[i]`. The answers
    // are matched to the rows by this position alone.
    for (const Case& c : cases) {
        rows.insert(c.field);
        sent.push_back(json::object{{"token", c.token}, {"query", c.query}});
    }
    // As for the other roots, a subscription without a row or a row without a subscription fails
    // here, and the sockets are still tried.
    EXPECT_EQ(rows, built);
    // The route itself reads the real time, while the schema and the identity lookup share the
    // manual clock.
    route.now = [] { return std::chrono::system_clock::now(); };
    route.identify_socket = test_support::login_or_builder(clock);
    // Every token counts as still existing, whatever its id, so this check never refuses a socket
    // and what comes back is the refusal of the subscription. The lambda captures nothing, so its
    // coroutine holds no reference to anything in this test.
    route.token_exists =
        [](const pg::Uuid&) -> asio::awaitable<std::expected<bool, fleet::access::AccessError>> {
        co_return true;
    };
    // The server takes the route over by move and must stay alive until the client is done, which
    // it does as a local of the test. The port is read from it, so no fixed port has to be free.
    http::testing::Server server(routes::routes(std::move(route)).service(), 2);

    // The cases travel as one argument in single quotes. JSON itself uses double quotes, and no
    // query in the table contains a single quote; one that did would end the argument early.
    const json::object seen = test_support::run_node_client(
        "hub/test/schema/reach_client.mjs", server.port(), " '" + json::serialize(sent) + "'");
    // This has to stop the test, because the next line reads `answers`, and `at` throws when the
    // key is missing. The message prints the client's whole report.
    ASSERT_FALSE(seen.contains("timeout") || seen.contains("unreadable")) << json::serialize(seen);
    const json::array& answers = seen.at("answers").as_array();
    // Fewer answers than cases would make `at(i)` throw in the loop, and more would mean the
    // positions no longer match, so a wrong count ends the test here.
    ASSERT_EQ(answers.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].field);
        // `refusal_of` expects the shape of an HTTP answer with the path of the field in its
        // error. The socket's answer is rebuilt into that shape, so both tests share one way of
        // reading a refusal.
        json::object wrapped;
        if (const json::value* errors = answers.at(i).as_object().if_contains("errors")) {
            json::array located;
            for (const json::value& e : errors->as_array()) {
                json::object with = e.as_object();
                // The path is written here, over any that came with the error, so the path check
                // in `refusal_of` cannot fail for this test. For the first case, `{"message":"That
                // id is not valid."}` gains the path `["buildJobUpdated"]`. Which field an error
                // belongs to is known only from its position in the answers.
                with["path"] = json::array{json::value(cases[i].field)};
                located.push_back(std::move(with));
            }
            // Only the errors are carried over. That is enough, because `refusal_of` does not look
            // at `data` once there are errors, and two errors in one answer still show as a
            // failure.
            wrapped["errors"] = std::move(located);
        } else {
            // An answer without errors is passed on as it came. `refusal_of` then gives an empty
            // string or a text starting "no answer:", and either one fails, since every case
            // expects a sentence.
            wrapped = answers.at(i).as_object();
        }
        // The failure prints the client's own answer and not the rebuilt one, so the added path
        // does not mislead the reader.
        EXPECT_EQ(refusal_of(json::value(wrapped), cases[i].field), cases[i].refusal)
            << json::serialize(answers.at(i));
    }
}

}  // namespace
}  // namespace hub::schema
