// The device object's standing from the metrics and web interface areas:
// readings, GPUs, the agent's staleness, charts, storage, kept and
// suggested web interfaces, read through the API against seeded rows.

#include "support/standing.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "fleet/events/process_log.hpp"
#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"

namespace hub::fleet::devices {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
namespace st = test_support::standing;
using test_support::Login;

// Each test writes its rows directly with SQL helpers, then sends GraphQL queries inside with_hub
// and compares the serialised answer, so field order and number format count too. Every device is
// put in the one site that SetUp creates. Tests on sample age call clock_from_database before ago,
// because ago counts back from the base_ that call stores. The chart test fixes the hub's clock
// with set_clock instead and writes its instants out in full.
class StandingApi : public test_support::SignedInApi {
  protected:
    // The base set-up runs first because db() goes through hub_, and the site must exist before
    // device() can attach anything to it.
    void SetUp() override {
        SignedInApi::SetUp();
        site_ = inv::add_site(db(), "lab", "10.1.0.0/16");
    }

    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }

    // Ties the hub's clock to the database's, whose clock bounds the sample
    // partitions, and gives instants relative to it as SQL.
    void clock_from_database() {
        // Truncating to whole seconds makes the hub's now and the seeded instants line up exactly,
        // so a test can tell an age of 120 seconds from one of 121.
        base_ = std::stoll(db().query_text(
            Login::Owner, "select extract(epoch from date_trunc('second', now()))::bigint"));
        clock_.set(clock::Instant{std::chrono::seconds{base_}});
    }
    // Returns an SQL expression to splice into a statement, not a value. A negative argument gives
    // an instant ahead of the hub's clock: ago(-5) is five seconds in the future. Before
    // clock_from_database has run, base_ is 0 and the result falls at the 1970 epoch.
    std::string ago(int seconds) const {
        return "to_timestamp(" + std::to_string(base_ - seconds) + ")";
    }
    // Leaves base_ alone, so ago() does not follow an instant set here. PostgreSQL parses the
    // text, which should carry its offset, as in "+00", or the session's time zone would decide
    // the instant.
    void set_clock(std::string_view utc) {
        const std::string epoch =
            db().query_text(Login::Owner, "select extract(epoch from timestamptz '" +
                                              std::string(utc) + "')::bigint");
        clock_.set(clock::Instant{std::chrono::seconds{std::stoll(epoch)}});
    }

    ids::DeviceId device(std::string_view name) { return inv::add_device(db(), site_, name); }

    // Both parameters are taken by value, so the coroutine frame owns them across the suspension
    // in post.
    asio::awaitable<json::value> on(ids::DeviceId id, std::string selection) {
        co_return co_await post("{ device(id: \"" + id.to_string() + "\") { " + selection + " } }");
    }

    // The result refers into the answer, so the answer must be kept in a local for as long as the
    // result is used. The expectation does not stop the test: after an error the lookups still
    // run, and at() throws if data or device is null.
    static const json::value& field(const json::value& answer, std::string_view name) {
        EXPECT_FALSE(answer.as_object().contains("errors")) << json::serialize(answer);
        return answer.at("data").at("device").at(name);
    }

    ids::SiteId site_;
    // Seconds since the epoch of the database's clock, as taken by clock_from_database.
    std::int64_t base_ = 0;
};

TEST_F(StandingApi, ReadingsComeFromTheSamplesOfTheLastTwoMinutes) {
    clock_from_database();
    const ids::DeviceId full = device("full");
    // Exactly 120 seconds old still counts, while the memory sample on the next line, one second
    // older, is dropped and reads as null.
    st::add_sample(db(), st::add_series(db(), full, "cpu_percent"), ago(120), 12.5);
    st::add_sample(db(), st::add_series(db(), full, "memory_percent"), ago(121), 50);
    // Two mounts tie at 90 percent. The answer must name "/" although "/data" is stored first, so
    // insertion order cannot decide.
    st::add_sample(db(), st::add_series(db(), full, "disk_percent", "/data"), ago(5), 90);
    st::add_sample(db(), st::add_series(db(), full, "disk_percent", "/"), ago(5), 90);
    st::add_gpu(db(), full, 0, "RTX", "nvidia", true);
    st::add_gpu(db(), full, 1, "iGPU", "intel", false);
    // The lowest of three figures has to win: 95 belongs to a GPU without its own video memory and
    // 99 to an index with no GPU row, leaving 40 from GPU 0.
    st::add_sample(db(), st::add_series(db(), full, "vram_percent", "", 0), ago(3), 40);
    st::add_sample(db(), st::add_series(db(), full, "vram_percent", "", 1), ago(2), 95);
    st::add_sample(db(), st::add_series(db(), full, "vram_percent", "", 2), ago(2),
                   99);  // no GPU row
    // The reported mount "/" lies on sda, so sdb and the unmounted sdc are the two other drives.
    st::add_drive(db(), full, "sda", "nvme", 1000, {"/"});
    st::add_drive(db(), full, "sdb", "hdd", 1000, {"/data"});
    st::add_drive(db(), full, "sdc", "hdd", 1000, {});

    const ids::DeviceId old = device("old");
    st::add_sample(db(), st::add_series(db(), old, "cpu_percent"), ago(121), 1);
    // A sample ahead of the hub's clock is not a current reading. With the CPU sample too old as
    // well, nothing is left and the whole readings object is null, not an object of nulls.
    st::add_sample(db(), st::add_series(db(), old, "memory_percent"), ago(-5), 1);  // ahead

    // The drives match those of "full", but with no disk sample there is no reported mount whose
    // drive could be left out, so all three count as others.
    const ids::DeviceId cpu_only = device("cpu-only");
    st::add_sample(db(), st::add_series(db(), cpu_only, "cpu_percent"), ago(1), 3);
    st::add_drive(db(), cpu_only, "sda", "nvme", 1000, {"/"});
    st::add_drive(db(), cpu_only, "sdb", "hdd", 1000, {"/data"});
    st::add_drive(db(), cpu_only, "sdc", "hdd", 1000, {});

    // A disk reading without any drive rows must give 0 other drives, not -1 from taking away the
    // mount's drive.
    const ids::DeviceId no_drives = device("no-drives");
    st::add_sample(db(), st::add_series(db(), no_drives, "disk_percent", "/"), ago(1), 3);

    with_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await post(
            "{ devices(first: 10) { edges { node { name readings { at cpuPercent memoryPercent "
            "diskPercent diskMount otherDrives vramPercent vramGpu { index name vendor hasVram } "
            "} } } } }");
        EXPECT_FALSE(answer.as_object().contains("errors")) << json::serialize(answer);
        // Keyed by name so that the checks below do not depend on the order of the page.
        std::map<std::string, json::value> by_name;
        for (const auto& e : answer.at("data").at("devices").at("edges").as_array()) {
            by_name[std::string(e.at("node").at("name").as_string())] = e.at("node").at("readings");
        }
        // The expected time is that of the video memory sample at 3 seconds, the newest one that
        // contributes a reading. The samples at 2 seconds are newer, but their GPUs were passed
        // over, so they must not move it.
        const std::string at2 = db().query_text(
            Login::Owner,
            "select to_char(" + ago(3) + " at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS+00:00')");
        // Boost.JSON writes the double 12.5 as 1.25E1; the whole numbers are expected in plain
        // integer form.
        EXPECT_EQ(
            json::serialize(by_name["full"]),
            R"({"at":")" + at2 +
                R"(","cpuPercent":1.25E1,"memoryPercent":null,"diskPercent":90,"diskMount":"/","otherDrives":2,"vramPercent":40,"vramGpu":{"index":0,"name":"RTX","vendor":"NVIDIA","hasVram":true}})");
        EXPECT_TRUE(by_name["old"].is_null()) << json::serialize(by_name["old"]);
        EXPECT_EQ(by_name["cpu-only"].at("otherDrives"), 3);
        EXPECT_TRUE(by_name["cpu-only"].at("diskMount").is_null());
        EXPECT_EQ(by_name["no-drives"].at("otherDrives"), 0);
        EXPECT_EQ(by_name["no-drives"].at("diskMount"), "/");
    });
}

TEST_F(StandingApi, GpusComeByIndexAndAStoredWordOutsideTheFourFailsTheBatch) {
    const ids::DeviceId two = device("two");
    // Stored with index 1 first, so the expected order 0, 1 cannot come from insertion order.
    st::add_gpu(db(), two, 1, "B", "amd", false);
    st::add_gpu(db(), two, 0, "A", "apple", false);
    // Has no GPU rows and must still answer with an empty list, not null.
    const ids::DeviceId none = device("none");
    (void)none;
    const std::string query =
        "{ devices(first: 10) { edges { node { name gpus { index name "
        "vendor hasVram } } } } }";
    with_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await post(query);
        EXPECT_EQ(
            json::serialize(answer.at("data").at("devices").at("edges")),
            R"([{"node":{"name":"none","gpus":[]}},{"node":{"name":"two","gpus":[{"index":0,"name":"A","vendor":"APPLE","hasVram":false},{"index":1,"name":"B","vendor":"AMD","hasVram":false}]}}])");
    });

    // The table's own check refuses such a word, so it has to go before the damaged row can be
    // stored.
    db().run_sql(Login::Owner, "alter table metrics.gpus drop constraint gpus_vendor_check");
    // The stored words are lower case, so the upper-case form that the API itself shows is an
    // unknown word here.
    st::add_gpu(db(), device("damaged"), 0, "X", "NVIDIA");
    // Created before the request, since the test looks for the line that request logs.
    fleet::events::process_log::Capture log("error");
    with_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await post(query);
        const auto& errors = answer.at("errors").as_array();
        // One error for each of the three devices: "none" and "two" share the batch with the
        // damaged row and lose their lists with it.
        EXPECT_EQ(errors.size(), 3U) << json::serialize(answer);
        for (const auto& e : errors) {
            EXPECT_EQ(e.at("extensions").at("code"), "INTERNAL");
            // The client sees only this general message; the actual cause is looked for in the log
            // below.
            EXPECT_EQ(e.at("message"), "Something went wrong on the hub.");
            EXPECT_EQ(e.at("path").as_array().back(), "gpus");
        }
    });
    bool logged = false;
    for (const std::string& line : log.lines()) {
        logged = logged || line.find("a stored metric row cannot be read") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(StandingApi, MetricsStaleAsksOnlyForAgentDevices) {
    // last_batch and stale hold SQL expressions for the agent row. They are used only when row is
    // true, and an empty one stands for a value that is not set.
    struct Case {
        const char* name;
        const char* source;
        bool row;
        std::optional<std::string> last_batch;
        std::optional<std::string> stale;
        bool expected;
    };
    // The first case has a stale mark but an ssh source, so the source alone makes it false. The
    // second and third show that an agent device counts as stale without any mark when it has no
    // row or has never sent a batch.
    const std::vector<Case> cases = {
        {"ssh-with-stale-row", "ssh", true, "now() - interval '1 hour'", "now()", false},
        {"agent-without-row", "agent", false, {}, {}, true},
        {"agent-never-pushed", "agent", true, {}, {}, true},
        {"agent-marked", "agent", true, "now() - interval '1 minute'", "now()", true},
        {"agent-fresh", "agent", true, "now() - interval '10 seconds'", {}, false},
    };
    std::vector<ids::DeviceId> ids;
    for (const Case& c : cases) {
        const ids::DeviceId d = device(c.name);
        st::set_metrics_source(db(), d, c.source);
        if (c.row) {
            st::add_agent(db(), d, c.last_batch, c.stale);
        }
        // Kept in the order of cases, because the loop below pairs the two by index.
        ids.push_back(d);
    }
    with_hub([&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            auto answer = co_await on(ids[i], "metricsStale");
            EXPECT_EQ(field(answer, "metricsStale"), cases[i].expected) << cases[i].name;
        }
    });
}

TEST_F(StandingApi, ChartsBinTheAggregatesOfTheRangeInTheDatabase) {
    // The odd minute and second matter: an hour back is 11:34:56, so the 11:34 bucket starts
    // before the range and 11:35 is the first one in it.
    set_clock("2026-03-10 12:34:56+00");
    const ids::DeviceId d = device("charted");
    const auto cpu = st::add_series(db(), d, "cpu_percent");
    // The numbers are value, minimum, maximum and sample count; the count is the weight when
    // buckets are merged into a wider bin.
    st::add_aggregate(db(), "minute", cpu, "'2026-03-10 11:34:00+00'", 1, 1, 1, 1);  // before
    st::add_aggregate(db(), "minute", cpu, "'2026-03-10 11:35:00+00'", 2, 1, 3, 2);
    st::add_aggregate(db(), "minute", cpu, "'2026-03-10 12:34:00+00'", 4, 4, 4, 1);
    // Less than 24 hours old, yet left out: the day's first bin starts at 12:40, and a bin is not
    // shown for the part before it.
    st::add_aggregate(db(), "minute", cpu, "'2026-03-09 12:39:00+00'", 7, 7, 7, 1);  // DAY: before
    // This bucket and the next share the 12:40 bin. Weighted by count the value is (10*6 + 40*3) /
    // 9 = 20, where a plain average would give 25; the minimum is 5 and the maximum 50.
    st::add_aggregate(db(), "minute", cpu, "'2026-03-09 12:41:00+00'", 10, 5, 15, 6);
    st::add_aggregate(db(), "minute", cpu, "'2026-03-09 12:45:00+00'", 40, 30, 50, 3);
    // Seven days back is 12:34:56, so the 12:00 hour is out and 13:00 is in. The week's answer
    // holds only that point, which also shows that the minute rows above are not read for WEEK.
    st::add_aggregate(db(), "hour", cpu, "'2026-03-03 12:00:00+00'", 9, 9, 9, 1);  // WEEK: before
    st::add_aggregate(db(), "hour", cpu, "'2026-03-03 13:00:00+00'", 8, 8, 8, 1);
    // Only index 1 gets a GPU row, so its series is labelled "GPU 1 RTX" while index 2 falls back
    // to "GPU 2".
    st::add_gpu(db(), d, 1, "RTX");
    const auto named = st::add_series(db(), d, "gpu_percent", "", 1);
    const auto unnamed = st::add_series(db(), d, "gpu_power_w", "", 2);
    st::add_aggregate(db(), "minute", named, "'2026-03-10 12:00:00+00'", 5, 5, 5, 1);
    st::add_aggregate(db(), "minute", unnamed, "'2026-03-10 12:00:00+00'", 6, 6, 6, 1);
    const ids::DeviceId empty = device("empty");

    with_hub([&]() -> asio::awaitable<void> {
        auto hour = co_await on(d,
                                "metrics(range: HOUR) { kind label gpuIndex points { at "
                                "value min max } }");
        EXPECT_EQ(
            json::serialize(field(hour, "metrics")),
            R"([{"kind":"CPU_PERCENT","label":"","gpuIndex":null,"points":[{"at":"2026-03-10T11:35:00+00:00","value":2,"min":1,"max":3},{"at":"2026-03-10T12:34:00+00:00","value":4,"min":4,"max":4}]},)"
            R"({"kind":"GPU_PERCENT","label":"GPU 1 RTX","gpuIndex":1,"points":[{"at":"2026-03-10T12:00:00+00:00","value":5,"min":5,"max":5}]},)"
            R"({"kind":"GPU_POWER_W","label":"GPU 2","gpuIndex":2,"points":[{"at":"2026-03-10T12:00:00+00:00","value":6,"min":6,"max":6}]}])");
        auto day = co_await on(d, "metrics(range: DAY) { label points { at value min max } }");
        const auto& first = field(day, "metrics").at(0).at("points").at(0);
        EXPECT_EQ(json::serialize(first),
                  R"({"at":"2026-03-09T12:40:00+00:00","value":20,"min":5,"max":50})");
        auto week = co_await on(d, "metrics(range: WEEK) { label points { at value } }");
        EXPECT_EQ(json::serialize(field(week, "metrics")),
                  R"([{"label":"","points":[{"at":"2026-03-03T13:00:00+00:00","value":8}]}])");
        auto none = co_await on(empty, "metrics(range: HOUR) { label }");
        EXPECT_EQ(json::serialize(field(none, "metrics")), "[]");
    });
}

TEST_F(StandingApi, StorageListsDrivesThenLooseMountsThenUnmountedDrives) {
    clock_from_database();
    const ids::DeviceId d = device("stored");
    st::add_drive(db(), d, "sda", "nvme", 512, {"/"});
    st::add_drive(db(), d, "sdb", "hdd", 1024, {});
    // No drive lists this mount, so it becomes an entry of its own with null name and kind. Its
    // size is worked out from the two samples: 50 GB used at 25 percent gives 200 GB.
    st::add_sample(db(), st::add_series(db(), d, "disk_percent", "/mnt/share"), ago(10), 25);
    st::add_sample(db(), st::add_series(db(), d, "disk_bytes", "/mnt/share"), ago(10),
                   50'000'000'000.0);
    // Here the label is the drive's name, not a mount path, so even an unmounted drive can report
    // how busy it is.
    st::add_sample(db(), st::add_series(db(), d, "disk_busy_percent", "sdb"), ago(10), 7);
    // The mount itself comes from the drive row, so "/" stays listed with null figures once its
    // sample is too old.
    st::add_sample(db(), st::add_series(db(), d, "disk_percent", "/"), ago(200), 25);  // stale
    with_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await on(d,
                                  "storage { drives { __typename name kind sizeBytes mounted "
                                  "mounts { path usedBytes sizeBytes percent } busyPercent } }");
        EXPECT_EQ(
            json::serialize(field(answer, "storage")),
            R"({"drives":[{"__typename":"Drive","name":"sda","kind":"NVME","sizeBytes":512,"mounted":true,"mounts":[{"path":"/","usedBytes":null,"sizeBytes":null,"percent":null}],"busyPercent":null},)"
            R"({"__typename":"Drive","name":null,"kind":null,"sizeBytes":200000000000,"mounted":true,"mounts":[{"path":"/mnt/share","usedBytes":50000000000,"sizeBytes":200000000000,"percent":25}],"busyPercent":null},)"
            R"({"__typename":"Drive","name":"sdb","kind":"HDD","sizeBytes":1024,"mounted":false,"mounts":[],"busyPercent":7}]})");
    });
}

TEST_F(StandingApi, WebInterfacesComeInCreationOrderWithTheirPins) {
    const ids::DeviceId d = device("web");
    // Labels run against creation order, so sorting by label would put A first and fail.
    st::add_interface(db(), d, "C", "https://c.example/", "2026-01-01 00:00:01+00");
    // The address must come back exactly as stored, with its upper-case scheme and host.
    const auto a = st::add_interface(db(), d, "A", "HTTPS://A.example/Admin/",
                                     "2026-01-01 00:00:02+00", "system_browser");
    // B1 and B2 share a creation time and an address; both must be listed, B1 first.
    const auto b1 = st::add_interface(db(), d, "B1", "http://b.example", "2026-01-01 00:00:03+00");
    st::add_interface(db(), d, "B2", "http://b.example", "2026-01-01 00:00:03+00");
    st::pin(db(), a, std::string(64, 'a'));
    (void)b1;
    const ids::DeviceId bare = device("bare");
    with_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await on(d,
                                  "webInterfaces { label url openIn pinnedFingerprintSha256 "
                                  "pinnedAt }");
        EXPECT_EQ(
            json::serialize(field(answer, "webInterfaces")),
            R"([{"label":"C","url":"https://c.example/","openIn":"PELKO_TAB","pinnedFingerprintSha256":null,"pinnedAt":null},)"
            R"({"label":"A","url":"HTTPS://A.example/Admin/","openIn":"SYSTEM_BROWSER","pinnedFingerprintSha256":")" +
                std::string(64, 'a') +
                R"(","pinnedAt":"2026-02-03T04:05:06+00:00"},)"
                R"({"label":"B1","url":"http://b.example","openIn":"PELKO_TAB","pinnedFingerprintSha256":null,"pinnedAt":null},)"
                R"({"label":"B2","url":"http://b.example","openIn":"PELKO_TAB","pinnedFingerprintSha256":null,"pinnedAt":null}])");
        auto empty = co_await on(bare, "webInterfaces { label } webInterfaceSuggestions { url }");
        EXPECT_EQ(
            json::serialize(answer.at("data").at("device").at("webInterfaces").at(0).at("label")),
            "\"C\"");
        EXPECT_EQ(json::serialize(empty.at("data")),
                  R"({"device":{"webInterfaces":[],"webInterfaceSuggestions":[]}})");
    });
}

TEST_F(StandingApi, SuggestionsComeFromHttpChecksNotKeptOrDismissed) {
    const ids::DeviceId d = device("suggesting");
    // Differs from the "kept" check below in host case, explicit port and final slash. All three
    // must be ignored when comparing, or that check would be offered again.
    st::add_interface(db(), d, "router", "https://Router.example:443/");
    const auto beta = st::add_http_check(db(), d, "beta", "https://beta.example/");
    // The spaces around the address must be trimmed. This check and the next then have the same
    // URL, and both are still offered, each under its own id.
    const auto upper = st::add_http_check(db(), d, "Alpha", " https://alpha.example:8443/x ");
    // Pausing a check does not withdraw its suggestion.
    const auto lower = st::add_http_check(db(), d, "alpha", "https://alpha.example:8443/x", "http",
                                          true);  // paused
    st::add_http_check(db(), d, "kept", "https://router.example");
    // Has a usable address, so only the check's type keeps it out.
    st::add_http_check(db(), d, "tcp", "https://tcp.example/", "tcp");
    st::add_http_check(db(), d, "no-url", std::nullopt);
    st::dismiss(db(), st::add_http_check(db(), d, "dismissed", "https://gone.example/"));
    st::add_http_check(db(), d, "ftp", "ftp://files.example/");
    with_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await on(d, "webInterfaceSuggestions { checkId url label }");
        // The label is the URL's host without the port, not the check's name. Beta was stored
        // first but comes last.
        EXPECT_EQ(json::serialize(field(answer, "webInterfaceSuggestions")),
                  R"([{"checkId":")" + upper.to_string() +
                      R"(","url":"https://alpha.example:8443/x","label":"alpha.example"},)"
                      R"({"checkId":")" +
                      lower.to_string() +
                      R"(","url":"https://alpha.example:8443/x","label":"alpha.example"},)"
                      R"({"checkId":")" +
                      beta.to_string() +
                      R"(","url":"https://beta.example/","label":"beta.example"}])");
    });

    // A failed read of the checks fails the suggestions only.
    db().run_sql(Login::Owner, "revoke select on checks.checks from pelko_runtime");
    with_hub([&]() -> asio::awaitable<void> {
        const std::string id = d.to_string();
        // The same device is asked for under two aliases so that the error has a separate object
        // to null: it clears "offered" as a whole, while "kept" keeps its interfaces.
        auto answer = co_await post("{ kept: device(id: \"" + id +
                                    "\") { webInterfaces { label } } offered: device(id: \"" + id +
                                    "\") { webInterfaceSuggestions { url } } }");
        EXPECT_EQ(json::serialize(answer.at("data")),
                  R"({"kept":{"webInterfaces":[{"label":"router"}]},"offered":null})");
        const auto& error = answer.at("errors").at(0);
        EXPECT_EQ(error.at("extensions").at("code"), "INTERNAL");
        EXPECT_EQ(json::serialize(error.at("path")), R"(["offered","webInterfaceSuggestions"])");
    });
}

}  // namespace
}  // namespace hub::fleet::devices
