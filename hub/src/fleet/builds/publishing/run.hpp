#pragma once

// One publishing run of one job, outside any transaction: every uploaded
// file read back and checked against the builder's report, the feed
// checked, the updater archive signed and the signature written beside it,
// the download copied to its stable name, and each platform's latest.json
// written. A run keeps nothing between tries: what a later try needs is in
// the bucket and in the job's row (`feed_sent_at`), and a try after the
// first feed write only confirms what was written.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "fleet/builds/model.hpp"
#include "fleet/builds/publishing/bucket.hpp"
#include "fleet/builds/publishing/transfer.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::builds::publishing::run {

namespace asio = boost::asio;
using transfer::Stop;

// What the publishing loop read of the job for this try.
struct Work {
    std::vector<UploadedFile> files;  // in byte order of their names
    std::string feed;                 // as proposed; empty when none came
    std::optional<Version> published;
    Instant uploaded_at{};  // signed into the updater signature
    Version version;
    Target target = Target::LinuxX86_64;
    bool feed_sent = false;  // an earlier try began writing the feeds
};

// One try of one job: the job, the try's number and what the hold check
// needs.
struct Tried {
    BuildJobId job;
    std::int32_t attempt = 0;
    pg::Pool pool;
    clock::SharedClock clock;

    // Goes on only while the job is held by this try for 120 s more:
    // Lost when not, Busy "database" when the database does not answer.
    asio::awaitable<std::expected<void, Stop>> holds() const;
};

// A hold must have this much left before each write starts.
inline constexpr std::chrono::seconds kHoldMargin{120};

struct Outcome {
    enum class Kind { Published, Refused, Busy, Lost, OutOfTries };
    Kind kind = Kind::Lost;
    std::string text;                    // Refused: the sentence; Busy: the word
    std::vector<std::string> changed;    // Published: files changed after the check
    std::vector<std::string> platforms;  // Published: the feeds written

    static Outcome refused(std::string text) { return {Kind::Refused, std::move(text), {}, {}}; }
    static Outcome busy(std::string_view word) { return {Kind::Busy, std::string(word), {}, {}}; }
    static Outcome lost() { return {Kind::Lost, {}, {}, {}}; }
    static Outcome out_of_tries() { return {Kind::OutOfTries, {}, {}, {}}; }

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

inline constexpr std::string_view kTimeLimit = "time limit";

// The run's stages, their stop turned into the outcome of the same kind.
asio::awaitable<Outcome> publish(SharedBucket bucket, transfer::Client client, Tried tried,
                                 Work work);

// The sentence a job fails with when the bucket's endpoint or public base
// resolves to an address the hub may not reach; none when both may be
// reached, or do not resolve now (their requests then find no answer).
asio::awaitable<std::optional<std::string>> unreachable(SharedBucket bucket,
                                                        transfer::Client client);

// The object holds exactly `expected`; else the read's stop.
asio::awaitable<std::expected<void, Stop>> feed_in(SharedBucket bucket, transfer::Client client,
                                                   clock::SharedClock clock, std::string key,
                                                   std::string expected);

// The ETag recorded for `name`, or the empty text.
std::string etag_of(const std::vector<std::pair<std::string, std::string>>& etags,
                    std::string_view name);

}  // namespace hub::fleet::builds::publishing::run
