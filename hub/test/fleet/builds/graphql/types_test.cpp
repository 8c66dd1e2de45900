// The build objects as clients see them, through a test root that hands
// out fixed records: nulls of a job never claimed, version text, the online
// flag at the edge of its minute, addresses, whole 64-bit sequences, enum
// and platform input, and the introspected order and descriptions.

#include "fleet/builds/graphql/types.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>

#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"
#include "schema/schema.hpp"
#include "support/manual_clock.hpp"
#include "testing/async.hpp"

namespace hub::fleet::builds::graphql::types {
namespace {

namespace gql = ::graphql;
namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;

const Instant t0{std::chrono::seconds{1'735'689'600}};  // 2025-01-01T00:00:00Z

BuildJob never_claimed() {
    BuildJob j;
    j.id = *BuildJobId::parse("0190A000-0000-7000-8000-0000000000B1");
    j.release_id = *ReleaseId::parse("0190a000000070008000000000000001");
    j.target = Target::DarwinUniversal;
    j.version = Version{0, 10, 3};
    j.commit_sha = std::string(40, 'e');
    j.created_at = j.queued_at = j.state_changed_at = t0 + 250ms;
    return j;
}

Builder builder(std::optional<Instant> last_seen) {
    Builder b;
    b.id = BuilderId::make();
    b.name = "mini";
    b.os = Os::Macos;
    b.arch = Arch::Aarch64;
    b.client_addr = boost::asio::ip::make_address("fd7a:115c:a1e0:0:0:0:0:7");
    b.enrolled_at = t0;
    b.last_seen_at = last_seen;
    return b;
}

template <class F>
gql::Field root(std::string name, gql::TypeRef type, F resolve) {
    gql::Field f = gql::field(std::move(name), std::move(type));
    f.resolve = [resolve](const gql::ResolveContext& c) -> std::expected<gql::Output, gql::Error> {
        return resolve(c);
    };
    return f;
}

class Views : public ::testing::Test {
  protected:
    gql::Schema schema(bool with_clock = true) {
        gql::SchemaBuilder b;
        b.add(scalars::date_time_type());
        register_types(b);
        Release release{ReleaseId::make(), Version{1, 4, 0}, std::string(40, 'a'), "op", t0,
                        {never_claimed()}};
        JobUpdate update{never_claimed(), {{std::int64_t{1} << 32, "line"}, {3, "x"}}};
        const auto now = clock_->now();
        b.add(gql::object_type(
            "Query", "",
            {root("release", "Release!", [release](auto&) { return release_output(release); }),
             root("job", "BuildJob!", [](auto&) { return job_output(never_claimed()); }),
             root("builders", "[Builder!]!",
                  [now](auto&) {
                      return gql::Output::list(
                          {builder_output(builder(std::nullopt)),
                           builder_output(
                               builder(std::chrono::floor<std::chrono::microseconds>(now - 60s))),
                           builder_output(builder(
                               std::chrono::floor<std::chrono::microseconds>(now - 60s - 1us))),
                           builder_output(
                               builder(std::chrono::floor<std::chrono::microseconds>(now + 1h)))});
                  }),
             root("update", "BuildJobUpdate!", [update](auto&) { return update_output(update); }),
             [] {
                 gql::Field f =
                     root("platform", "BuilderPlatform!", [](const gql::ResolveContext& c) {
                         auto p = read_platform(*c.arg("input"));
                         return gql::Output::object(*p, "BuilderPlatform");
                     });
                 gql::InputValue input;
                 input.name = "input";
                 input.type = "BuilderPlatformInput!";
                 f.args.push_back(input);
                 return f;
             }(),
             [] {
                 gql::Field f =
                     root("targets", "[BuildTarget!]!", [](const gql::ResolveContext& c) {
                         std::vector<gql::Output> out;
                         const auto targets = read_targets(*c.arg("of"));
                         for (Target t : *targets) {
                             out.emplace_back(graphql_name(t));
                         }
                         return gql::Output::list(std::move(out));
                     });
                 gql::InputValue of;
                 of.name = "of";
                 of.type = "[BuildTarget!]!";
                 f.args.push_back(of);
                 return f;
             }()}));
        if (with_clock) {
            b.data().set(clock::SharedClock(clock_));
        }
        auto built = gql::build(std::move(b));
        EXPECT_TRUE(built) << (built ? "" : gql::to_string(built.error()));
        return *built;
    }

    json::value run(const gql::Schema& s, std::string query, json::object variables = {}) {
        return pelko::testing::run_async(
            [&](asio::any_io_executor) -> asio::awaitable<json::value> {
                gql::Request request;
                request.query = query;
                request.variables = variables;
                auto response = co_await gql::execute(s, std::move(request));
                co_return gql::to_json(response);
            });
    }

    std::shared_ptr<test::ManualClock> clock_ =
        std::make_shared<test::ManualClock>(clock::Instant{t0.time_since_epoch()} + 5min);
};

TEST_F(Views, ShowTheRecordsAsTheyAre) {
    const auto s = schema();
    const json::value answer =
        run(s,
            "{ job { id releaseId target version commit state failureReason attempts builderId "
            "builderName leaseEndsAt queuedAt claimedAt buildingAt uploadingAt publishedAt "
            "failedAt cancelledAt stateChangedAt __typename } release { version createdBy "
            "createdAt jobs { version } __typename } update { __typename job { id } logLines { "
            "sequence text __typename } } }");
    EXPECT_EQ(json::serialize(answer),
              R"({"data":{"job":{"id":"0190a000-0000-7000-8000-0000000000b1",)"
              R"("releaseId":"0190a000-0000-7000-8000-000000000001","target":"DARWIN_UNIVERSAL",)"
              R"("version":"0.10.3","commit":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",)"
              R"("state":"QUEUED","failureReason":null,"attempts":0,"builderId":null,)"
              R"("builderName":null,"leaseEndsAt":null,)"
              R"("queuedAt":"2025-01-01T00:00:00.250+00:00","claimedAt":null,"buildingAt":null,)"
              R"("uploadingAt":null,"publishedAt":null,"failedAt":null,"cancelledAt":null,)"
              R"("stateChangedAt":"2025-01-01T00:00:00.250+00:00","__typename":"BuildJob"},)"
              R"("release":{"version":"1.4.0","createdBy":"op",)"
              R"("createdAt":"2025-01-01T00:00:00+00:00","jobs":[{"version":"0.10.3"}],)"
              R"("__typename":"Release"},"update":{"__typename":"BuildJobUpdate",)"
              R"("job":{"id":"0190a000-0000-7000-8000-0000000000b1"},"logLines":[)"
              R"({"sequence":4294967296,"text":"line","__typename":"BuildLogLine"},)"
              R"({"sequence":3,"text":"x","__typename":"BuildLogLine"}]}}})");
}

TEST_F(Views, BuildersAreOnlineForAMinute) {
    const auto s = schema();
    const json::value answer = run(
        s, "{ builders { __typename name platform { os arch } clientAddr lastSeenAt online } }");
    const auto& list = answer.at("data").at("builders").as_array();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].at("lastSeenAt"), nullptr);
    std::vector<bool> online;
    for (const auto& b : list) {
        online.push_back(b.at("online").as_bool());
        EXPECT_EQ(b.at("__typename"), "Builder");
        EXPECT_EQ(b.at("clientAddr"), "fd7a:115c:a1e0::7");
        EXPECT_EQ(b.at("platform"), (json::value{{"os", "MACOS"}, {"arch", "AARCH64"}}));
    }
    EXPECT_EQ(online, (std::vector<bool>{false, true, false, true}));

    // Without a clock only `online` fails, at its own path.
    const auto bare = schema(false);
    const json::value failing = run(bare, "{ builders { name online } }");
    EXPECT_EQ(failing.at("errors").as_array().at(0).at("message"),
              "Something went wrong on the hub. Try again.");
    EXPECT_EQ(failing.at("errors").as_array().at(0).at("path"),
              (json::value{"builders", 0, "online"}));
    const json::value names = run(bare, "{ builders { name } }");
    EXPECT_FALSE(names.as_object().contains("errors"));
}

TEST_F(Views, ReadEnumAndPlatformInput) {
    const auto s = schema();
    EXPECT_EQ(json::serialize(run(s,
                                  "{ platform(input: {os: MACOS, arch: AARCH64}) { os arch } "
                                  "targets(of: [DARWIN_UNIVERSAL, LINUX_X86_64, "
                                  "DARWIN_UNIVERSAL]) }")),
              R"({"data":{"platform":{"os":"MACOS","arch":"AARCH64"},)"
              R"("targets":["DARWIN_UNIVERSAL","LINUX_X86_64","DARWIN_UNIVERSAL"]}})");
    EXPECT_EQ(json::serialize(run(s,
                                  "query($p: BuilderPlatformInput!) { platform(input: $p) { os "
                                  "} targets(of: LINUX_X86_64) }",
                                  json::object{{"p", {{"os", "LINUX"}, {"arch", "X86_64"}}}})),
              R"({"data":{"platform":{"os":"LINUX"},"targets":["LINUX_X86_64"]}})");
    for (const char* bad : {"{ platform(input: {os: MACOS}) { os } }",
                            "{ platform(input: {os: linux, arch: X86_64}) { os } }",
                            "{ targets(of: [linux_x86_64]) }"}) {
        const json::value refused = run(s, bad);
        EXPECT_TRUE(refused.as_object().contains("errors")) << bad;
        EXPECT_FALSE(refused.as_object().contains("data") && !refused.at("data").is_null()) << bad;
    }
}

TEST_F(Views, IntrospectInTheirOrderWithTheirDescriptions) {
    const auto s = schema();
    const json::value answer = run(
        s,
        "{ job: __type(name: \"BuildJob\") { fields { name description } } "
        "state: __type(name: \"BuildJobState\") { description enumValues { name description } } "
        "target: __type(name: \"BuildTarget\") { enumValues { name description } } "
        "line: __type(name: \"BuildLogLine\") { fields { name type { ofType { name } } } } }");
    std::vector<std::string> fields;
    std::vector<std::string> described;
    for (const auto& f : answer.at("data").at("job").at("fields").as_array()) {
        fields.emplace_back(f.at("name").as_string());
        if (!f.at("description").is_null()) {
            described.emplace_back(f.at("description").as_string());
        }
    }
    EXPECT_EQ(fields, (std::vector<std::string>{
                          "id", "releaseId", "target", "version", "commit", "state",
                          "failureReason", "attempts", "builderId", "builderName", "leaseEndsAt",
                          "queuedAt", "claimedAt", "buildingAt", "uploadingAt", "publishedAt",
                          "failedAt", "cancelledAt", "stateChangedAt"}));
    EXPECT_EQ(described, (std::vector<std::string>{"Leases that ended without a report.",
                                                   "The builder that last claimed it.",
                                                   "When it entered its current state."}));
    std::vector<std::string> states;
    for (const auto& v : answer.at("data").at("state").at("enumValues").as_array()) {
        states.emplace_back(v.at("name").as_string());
        EXPECT_TRUE(v.at("description").is_null());
    }
    EXPECT_EQ(states, (std::vector<std::string>{"QUEUED", "CLAIMED", "BUILDING", "UPLOADING",
                                                "PUBLISHED", "FAILED", "CANCELLED"}));
    EXPECT_EQ(json::serialize(answer.at("data").at("target")),
              R"({"enumValues":[{"name":"LINUX_X86_64","description":"An `AppImage`, built on )"
              R"(Linux on `x86_64`."},{"name":"DARWIN_UNIVERSAL","description":"An app and a )"
              R"(DMG, built on macOS on `aarch64`."}]})");
    EXPECT_EQ(json::serialize(answer.at("data").at("line")),
              R"({"fields":[{"name":"sequence","type":{"ofType":{"name":"Int"}}},)"
              R"({"name":"text","type":{"ofType":{"name":"String"}}}]})");
}

// The hub's schema keeps the broadcaster serving made, which the background
// tasks share: what one copy publishes reaches a subscriber of the schema's.
TEST(BuildUpdates, AreOneChannelForTheSchemaAndTheTasks) {
    const updates::Updates made = updates::Updates::make();
    schema::Dependencies deps;
    deps.build_updates = made;
    const gql::Schema s = schema::build_schema(std::move(deps));
    const auto* held = s.data().get<updates::Updates>();
    ASSERT_NE(held, nullptr);
    auto rx = held->subscribe();
    JobUpdate u;
    u.job = never_claimed();
    made.publish(u);
    auto got = rx.try_recv();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->job.id, u.job.id);
}

}  // namespace
}  // namespace hub::fleet::builds::graphql::types
