#pragma once

// The tries of publishing a job: taking the next job handed to publishing
// (held for 600 s, its try counted, its rows read for the run), and the end
// of a try, which in one transaction decides whether the job is published,
// failed or tried again in 60 s, announces it once committed, and removes
// the files of a job that failed before any feed could name them.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "fleet/builds/error.hpp"
#include "fleet/builds/model.hpp"
#include "fleet/builds/publishing/bucket.hpp"
#include "fleet/builds/publishing/run.hpp"
#include "fleet/builds/publishing/transfer.hpp"
#include "fleet/builds/updates.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::builds::publishing::tries {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kHold{600};
inline constexpr std::chrono::seconds kRetryAfter{60};
// Upload addresses still work this long after they were last handed out.
inline constexpr std::chrono::seconds kAfterUploadUrls{120};
inline constexpr std::int32_t kTries = 3;

// What `take` found.
struct Nothing {};
struct OutOfTries {
    BuildJob job;
    std::int32_t attempts = 0;
};
struct Taken {
    BuildJob job;
    std::int32_t attempt = 0;  // this try's number
    run::Work work;
};
using Take = std::variant<Nothing, OutOfTries, Taken>;

// In one transaction: the earliest job ready for publishing, held for
// 600 s with its try counted, and what its run needs.
asio::awaitable<std::expected<Take, Error>> take(pg::Pool pool, clock::SharedClock clock);

// The decision at the end of a try.
struct End {
    enum class Kind { Published, Failed, Retry, Lost };
    Kind kind = Kind::Lost;
    std::string reason;                  // Failed
    std::vector<std::string> changed;    // Published
    std::vector<std::string> platforms;  // Published

    friend bool operator==(const End&, const End&) = default;
};

inline constexpr std::string_view kUnreachable = "The release bucket could not be reached 3 times.";
inline constexpr std::string_view kFeedUnknown = "Feed state unknown, check latest.json.";
inline constexpr std::string_view kStopped = "Publishing stopped 3 times without an end.";

// The decision for an outcome of try `attempt`; a busy outcome is also
// logged ("publishing could not reach the bucket").
End end_of(const run::Outcome& outcome, std::int32_t attempt, bool feed_sent);

// "Pelko <version> for <target> is published."
events::NewEvent published_event(const BuildJob& job);

// What the end of a try works with.
struct Services {
    pg::Pool pool;
    events::Bus bus;
    updates::Updates updates;
    clock::SharedClock clock;
    SharedBucket bucket;  // none on a hub without publishing
    transfer::Client client;
};

// The end of try `attempt` of the job with `outcome`.
asio::awaitable<std::expected<void, Error>> finish(Services services, run::Outcome outcome,
                                                   BuildJobId job, std::int32_t attempt);

// Deletes a failed job's files and its updater signature from the bucket,
// unless another job of its target and version shares their keys. A
// refused DELETE is logged and the next name tried.
asio::awaitable<std::expected<void, Error>> remove_objects(Services services, BuildJob job);

}  // namespace hub::fleet::builds::publishing::tries
