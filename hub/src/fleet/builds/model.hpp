#pragma once

// The records of the release build queue: releases, enrolled build
// computers, one job per release target with its lease and the last time it
// entered each state, the files a builder uploads, its reports and log
// lines, and the four closed vocabularies with their stored words and
// GraphQL values.

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "fleet/builds/version.hpp"
#include "ids.hpp"
#include "pg/types.hpp"

namespace hub::fleet::builds {

using ids::BuilderId;
using ids::BuildJobId;
using ids::ReleaseId;

// The builds area keeps time to the microsecond, as the database does, so
// that what an answer shows is what the row holds.
using Instant = pg::Timestamp;

// The clock's reading, floored to the microsecond.
inline Instant floor_now(const clock::Clock& clock) {
    return std::chrono::floor<std::chrono::microseconds>(clock.now());
}

// How long a builder holds a job without reporting.
inline constexpr std::chrono::seconds kLease{90};

// Every enum is in its order: the position is the value.
enum class Target : std::uint8_t { LinuxX86_64, DarwinUniversal };
enum class Os : std::uint8_t { Linux, Macos };
enum class Arch : std::uint8_t { X86_64, Aarch64 };
enum class JobState : std::uint8_t {
    Queued,
    Claimed,
    Building,
    Uploading,
    Published,
    Failed,
    Cancelled,
};

inline constexpr std::array all_targets = {Target::LinuxX86_64, Target::DarwinUniversal};
inline constexpr std::array all_os = {Os::Linux, Os::Macos};
inline constexpr std::array all_arches = {Arch::X86_64, Arch::Aarch64};
inline constexpr std::array all_job_states = {
    JobState::Queued,    JobState::Claimed, JobState::Building, JobState::Uploading,
    JobState::Published, JobState::Failed,  JobState::Cancelled};

// The lower-case words the tables hold ("linux-x86_64", "macos", "queued"):
// a target's text form wherever it is written.
std::string_view stored(Target v);
std::string_view stored(Os v);
std::string_view stored(Arch v);
std::string_view stored(JobState v);

// The GraphQL enum values ("LINUX_X86_64", "MACOS", "QUEUED").
std::string_view graphql_name(Target v);
std::string_view graphql_name(Os v);
std::string_view graphql_name(Arch v);
std::string_view graphql_name(JobState v);

// Exact, case-sensitive matches of the stored words; none for anything else.
std::optional<Target> target_from_stored(std::string_view word);
std::optional<Os> os_from_stored(std::string_view word);
std::optional<Arch> arch_from_stored(std::string_view word);
std::optional<JobState> state_from_stored(std::string_view word);

// Exact matches of the GraphQL values, as the engine hands coerced enum
// arguments over.
std::optional<Target> target_from_graphql(std::string_view name);
std::optional<Os> os_from_graphql(std::string_view name);
std::optional<Arch> arch_from_graphql(std::string_view name);
std::optional<JobState> state_from_graphql(std::string_view name);

// Claimed, building and uploading: a builder holds the job and renews its
// lease.
bool is_leased(JobState state);
// Queued to published: a build of its version. Failed and cancelled free it.
bool counts_as_build(JobState state);

struct BuildJob {
    BuildJobId id;
    ReleaseId release_id;
    Target target = Target::LinuxX86_64;
    Version version;
    std::string commit_sha;  // the release's, read with the job
    JobState state = JobState::Queued;
    std::optional<std::string> failure_reason;  // exactly when failed
    std::uint8_t attempts = 0;                  // leases that ran out, 0 to 3
    std::optional<BuilderId> builder_id;        // the lease holder
    std::optional<std::string> builder_name;    // whoever claimed it last
    std::optional<Instant> lease_ends_at;
    std::int64_t log_sequence = 0;  // the number of the last log line
    Instant created_at{};
    Instant queued_at{};
    std::optional<Instant> claimed_at;
    std::optional<Instant> building_at;
    std::optional<Instant> uploading_at;
    std::optional<Instant> published_at;
    std::optional<Instant> failed_at;
    std::optional<Instant> cancelled_at;
    Instant state_changed_at{};

    friend bool operator==(const BuildJob&, const BuildJob&) = default;
};

struct Release {
    ReleaseId id;
    Version version;
    std::string commit_sha;       // 40 lower-case hexadecimal digits
    std::string created_by_name;  // copied from the operator at the start
    Instant created_at{};
    // In the order the operation that made the value put them.
    std::vector<BuildJob> jobs;

    friend bool operator==(const Release&, const Release&) = default;
};

struct Builder {
    BuilderId id;
    std::string name;
    Os os = Os::Linux;
    Arch arch = Arch::X86_64;
    boost::asio::ip::address client_addr;  // calls come only from here
    Instant enrolled_at{};
    std::optional<Instant> last_seen_at;

    friend bool operator==(const Builder&, const Builder&) = default;
};

// One release file as a builder names it, granted or reported.
struct UploadedFile {
    std::string name;
    std::string sha256;
    std::int64_t size = 0;

    friend bool operator==(const UploadedFile&, const UploadedFile&) = default;
};

// One progress report of a builder.
struct Report {
    BuildJobId job;
    std::optional<JobState> state;  // none: no change asked
    std::vector<std::string> log_lines;
    std::optional<std::string> failure_reason;
};

struct LogLine {
    std::int64_t sequence = 0;  // from 1 within a job
    std::string text;           // cleaned, at most 4096 bytes

    friend bool operator==(const LogLine&, const LogLine&) = default;
};

// One change of one job, with the log lines it added.
struct JobUpdate {
    BuildJob job;
    std::vector<LogLine> log_lines;

    friend bool operator==(const JobUpdate&, const JobUpdate&) = default;
};

}  // namespace hub::fleet::builds
