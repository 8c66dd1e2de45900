#pragma once

// A build computer as the builder API's tests drive it: an enrolled builder
// row with its own builder token, the address it calls from and its
// platform, the four builder mutations as a client sends them, the PUT of a
// file to an upload address with the headers as given, and `run_job`, one
// job from claim to hand-over. Beside it, a queued release written straight
// into the tables.
//
//     auto builder = co_await ScriptedBuilder::enrol(hub, "ci-1");
//     co_await queued_release(hub, "1.4.0", "linux-x86_64");
//     auto outcome = co_await builder.run_job({{"SHA256SUMS", "sums\n"}});

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fleet/builds/publishing/bucket.hpp"
#include "support/graphql_hub.hpp"
#include "testing/s3_standin.hpp"

// The awaited value compared once the await is over: a literal beside an
// await in one expression trips GCC 12.
#define EXPECT_AWAITED_EQ(awaited, ...)              \
    do {                                             \
        const auto awaited_value = co_await awaited; \
        EXPECT_EQ(awaited_value, __VA_ARGS__);       \
    } while (false)

namespace hub::test_support {

// The stand-in as a hub's release bucket "pelko-releases" (public base
// https://releases.example), or null when it does not open.
fleet::builds::publishing::SharedBucket stand_in_bucket(const pelko::testing::S3StandIn& standin);

// One release file of a job: its name and content.
struct ScriptedFile {
    std::string name;
    std::string content;
};

// How `run_job` ended: the job's id (empty when none was claimed), the
// last answer's state ("UPLOADING" after a hand-over, "FAILED" after a
// failed upload) and the failure it reported.
struct JobRun {
    std::string job;
    std::string state;
    std::string failure;
};

class ScriptedBuilder {
  public:
    // Writes a builder token and the builder's row (enrolled from `address`)
    // through the hub's pool.
    static asio::awaitable<ScriptedBuilder> enrol(GraphqlHub& hub, std::string name,
                                                  std::string os = "linux",
                                                  std::string arch = "x86_64",
                                                  std::string address = "10.0.0.5");

    // The builder an `enrolBuilder` answer made: its id and token, calling
    // from the address it enrolled from.
    static ScriptedBuilder from_enrolment(GraphqlHub& hub, std::string id, std::string token,
                                          std::string os, std::string arch, std::string address);

    const std::string& id() const { return id_; }
    const std::string& token() const { return token_; }
    const std::string& address() const { return address_; }
    // "LINUX" / "X86_64", as the API names the platform.
    std::string os() const;
    std::string arch() const;

    // The headers of a call from the builder's address with its token.
    Headers headers() const;

    // The mutations with the enrolled platform (or the one given), and the
    // selections the desktop's builder reads.
    asio::awaitable<Answer> claim(
        std::optional<std::pair<std::string, std::string>> platform = std::nullopt) const;
    asio::awaitable<Answer> report(std::string job, std::optional<std::string> state,
                                   std::vector<std::string> lines,
                                   std::optional<std::string> reason = std::nullopt) const;
    // `files` as BuildFileInput values.
    asio::awaitable<Answer> upload_urls(std::string job, boost::json::value files) const;
    asio::awaitable<Answer> report_uploaded(std::string job, boost::json::value files,
                                            std::string feed) const;

    // One HTTP PUT of `body` to `url` with exactly the headers given; the
    // status (0 when nothing answered). Runs curl on a worker thread.
    static asio::awaitable<int> put(std::string url,
                                    std::vector<std::pair<std::string, std::string>> headers,
                                    std::string body);

    // Claims a job and builds it: BUILDING with a log line, UPLOADING, the
    // upload addresses of the files, one PUT each, then the upload report
    // with `feed`. A PUT that is refused ends it with a FAILED report whose
    // reason names the file and the status.
    asio::awaitable<JobRun> run_job(std::vector<ScriptedFile> files,
                                    std::string feed = R"({"version":"1"})") const;

    // The BuildFileInput list of the files (SHA-256 and size of the content).
    static boost::json::value file_inputs(const std::vector<ScriptedFile>& files);

  private:
    GraphqlHub* hub_ = nullptr;
    std::string id_;
    std::string token_;
    std::string os_;
    std::string arch_;
    std::string address_;
};

// A release of `version` with one queued job per target (stored words
// joined by commas), created at the clock's now by the hub's operator; its
// id.
asio::awaitable<std::string> queued_release(GraphqlHub& hub, std::string version,
                                            std::string targets);

}  // namespace hub::test_support
