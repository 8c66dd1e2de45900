/*
 * Tracks the publishing of a job in columns of its builds.jobs row, with the feed and the files in
 * tables beside it. hand_over sets publishing_since, which marks the job as being published;
 * next_publishable picks the longest waiting job that is free, hold reserves it until a given time
 * under an attempt number, and still_held tells whether that reservation still stands. Everything
 * runs on the caller's executor, so the row locks taken by the picks last until its transaction
 * ends.
 */
#include "fleet/builds/store/publishing.hpp"

#include <utility>

#include "fleet/builds/store.hpp"

namespace hub::fleet::builds::store::publishing {

namespace {

// The CASE gives NULL for a job that is not publishing, whatever count its row still has. Just
// after hand_over the answer is 0, which is a value and not none.
constexpr std::string_view kPublishAttempt =
    "SELECT CASE WHEN publishing_since IS NOT NULL THEN publish_attempts END FROM builds.jobs "
    "WHERE id = $1";
constexpr std::string_view kFeedSent =
    "SELECT feed_sent_at IS NOT NULL FROM builds.jobs WHERE id = $1";
// Without a new attempt number the coalesce keeps the stored one, so a hold can be prolonged under
// the same attempt. A job that is not publishing is left untouched, and the call still succeeds.
constexpr std::string_view kHold =
    "UPDATE builds.jobs SET publish_held_until = $2, publish_attempts = coalesce($3, "
    "publish_attempts) WHERE id = $1 AND publishing_since IS NOT NULL";
// The attempt number ties the hold to one attempt: once a later hold stores another number, the
// earlier attempt gets false even though the job is held. The end is exclusive, matching
// kNextPublishable: a hold until 12:00 no longer stands at 12:00, and the job can be picked from
// that moment.
constexpr std::string_view kStillHeld =
    "SELECT EXISTS (SELECT 1 FROM builds.jobs WHERE id = $1 AND state = 'uploading' AND "
    "publishing_since IS NOT NULL AND publish_attempts = $2 AND publish_held_until > $3)";
// The C collation sorts by bytes, so the order does not depend on the database's locale.
constexpr std::string_view kFilesOf =
    "SELECT name, sha256, size_bytes FROM builds.job_files WHERE job_id = $1 ORDER BY name "
    "COLLATE \"C\"";
// The expiry only moves forward: with 12:00 stored, 11:30 changes nothing and 12:30 replaces it. A
// NULL takes the given time.
constexpr std::string_view kExtendExpiry =
    "UPDATE builds.jobs SET upload_urls_expire_at = greatest(coalesce(upload_urls_expire_at, $2), "
    "$2) WHERE id = $1";
// A second report replaces the feed and its time but leaves the written column as it was.
constexpr std::string_view kPutFeed =
    "INSERT INTO builds.feeds (job_id, feed, reported_at) VALUES ($1, $2, $3) ON CONFLICT "
    "(job_id) DO UPDATE SET feed = excluded.feed, reported_at = excluded.reported_at";
// Ending the lease here keeps the job from being found as one whose lease ran out. The cleared
// hold and the count of 0 start publishing afresh. The job's state is not checked, and a repeated
// call moves publishing_since and with it the job's place in the order.
constexpr std::string_view kHandOver =
    "UPDATE builds.jobs SET lease_ends_at = NULL, publishing_since = $2, publish_held_until = "
    "NULL, publish_attempts = 0 WHERE id = $1";
// The first time stays, so marking again does no harm to it.
constexpr std::string_view kMarkFeedSent =
    "UPDATE builds.jobs SET feed_sent_at = coalesce(feed_sent_at, $2) WHERE id = $1";

// Takes held jobs as well. Rows locked by another transaction are skipped, so the list can be
// shorter than the set of publishing jobs. OF j locks the job rows and not the joined releases.
constexpr std::string_view kHandedOver =
    "WHERE j.publishing_since IS NOT NULL ORDER BY j.publishing_since, j.id FOR UPDATE OF j SKIP "
    "LOCKED";
// Both times must have passed where they are set: the hold by $1 and the upload expiry by $2. A
// job with neither can be picked at once. Skipping locked rows lets two transactions pick at the
// same time and get different jobs.
constexpr std::string_view kNextPublishable =
    "WHERE j.publishing_since IS NOT NULL AND (j.publish_held_until IS NULL OR "
    "j.publish_held_until <= $1) AND (j.upload_urls_expire_at IS NULL OR j.upload_urls_expire_at "
    "<= $2) ORDER BY j.publishing_since, j.id LIMIT 1 FOR UPDATE OF j SKIP LOCKED";
constexpr std::string_view kPublishingSince =
    "SELECT publishing_since FROM builds.jobs WHERE id = $1";
constexpr std::string_view kFeedOf = "SELECT feed FROM builds.feeds WHERE job_id = $1";
constexpr std::string_view kPublishedVersions =
    "SELECT version FROM builds.jobs WHERE target = $1 AND state = 'published'";
constexpr std::string_view kSetWritten = "UPDATE builds.feeds SET written = $2 WHERE job_id = $1";
// The job itself is left out by its id, and jobs in a state not listed here, such as a failed one,
// do not count.
constexpr std::string_view kSharesObjects =
    "SELECT EXISTS (SELECT 1 FROM builds.jobs WHERE target = $1 AND version = $2 AND id <> $3 "
    "AND state IN ('queued', 'claimed', 'building', 'uploading', 'published'))";

// The jobs a query of the job query head gives.
asio::awaitable<std::expected<std::vector<BuildJob>, Error>> jobs_of(pg::Executor db,
                                                                     std::string sql,
                                                                     std::optional<Instant> a,
                                                                     std::optional<Instant> b) {
    // Only a starting value, since the result type needs one; either branch below replaces it.
    pg::Result<pg::Rows> rows = std::unexpected(pg::Error{});
    // The two times go together: only a is tested, so a caller that gives a must give b. Without
    // them the statement must have no parameters.
    if (a) {
        rows = co_await db.query(sql, *a, *b);
    } else {
        rows = co_await db.query(sql);
    }
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    auto read = job_rows(*rows);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    // One job that does not convert fails the whole call.
    co_return read_all(std::move(*read));
}

// The first column of the first row, or none without a row.
template <class T>
std::expected<std::optional<T>, Error> first(const pg::Result<pg::Rows>& rows) {
    if (!rows) {
        return std::unexpected(Error::database(rows.error()));
    }
    // No row and a NULL in the first column both end as none, so callers cannot tell a missing job
    // from an empty column.
    if (rows->size() == 0) {
        return std::optional<T>{};
    }
    auto v = rows->front().template get<std::optional<T>>(0);
    if (!v) {
        return std::unexpected(Error::database(std::move(v.error())));
    }
    return std::move(*v);
}

// The row count is dropped, so an update of a job that does not exist reports success.
std::expected<void, Error> done(const pg::Result<std::int64_t>& result) {
    if (!result) {
        return std::unexpected(Error::database(result.error()));
    }
    return {};
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::int32_t>, Error>> publish_attempt(pg::Executor db,
                                                                                   BuildJobId job) {
    auto rows = co_await db.query(kPublishAttempt, job);
    co_return first<std::int32_t>(rows);
}

asio::awaitable<std::expected<bool, Error>> is_publishing(pg::Executor db, BuildJobId job) {
    auto attempt = co_await publish_attempt(db, job);
    if (!attempt) {
        co_return std::unexpected(std::move(attempt.error()));
    }
    // Any attempt number, 0 included, means the job is publishing.
    co_return attempt->has_value();
}

asio::awaitable<std::expected<bool, Error>> feed_sent(pg::Executor db, BuildJobId job) {
    auto rows = co_await db.query(kFeedSent, job);
    auto sent = first<bool>(rows);
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    // A job that does not exist reads as one whose feed was not sent.
    co_return sent->value_or(false);
}

asio::awaitable<std::expected<void, Error>> hold(pg::Executor db, BuildJobId job, Instant until,
                                                 std::optional<std::int32_t> attempts) {
    auto result = co_await db.execute(kHold, job, until, attempts);
    co_return done(result);
}

asio::awaitable<std::expected<bool, Error>> still_held(pg::Executor db, BuildJobId job,
                                                       std::int32_t attempt, Instant at) {
    auto rows = co_await db.query(kStillHeld, job, attempt, at);
    auto held = first<bool>(rows);
    if (!held) {
        co_return std::unexpected(std::move(held.error()));
    }
    co_return held->value_or(false);
}

asio::awaitable<std::expected<void, Error>> mark_feed_sent(pg::Executor db, BuildJobId job,
                                                           Instant at) {
    auto result = co_await db.execute(kMarkFeedSent, job, at);
    co_return done(result);
}

asio::awaitable<std::expected<std::vector<UploadedFile>, Error>> files_of(pg::Executor db,
                                                                          BuildJobId job) {
    auto rows = co_await db.query(kFilesOf, job);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    std::vector<UploadedFile> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (const pg::Row& row : *rows) {
        auto cells = row.as<std::string, std::string, std::int64_t>();
        if (!cells) {
            co_return std::unexpected(Error::database(std::move(cells.error())));
        }
        auto& [name, sha256, size] = *cells;
        out.push_back(UploadedFile{std::move(name), std::move(sha256), size});
    }
    co_return out;
}

asio::awaitable<std::expected<void, Error>> extend_upload_expiry(pg::Executor db, BuildJobId job,
                                                                 Instant until) {
    auto result = co_await db.execute(kExtendExpiry, job, until);
    co_return done(result);
}

asio::awaitable<std::expected<void, Error>> put_feed(pg::Executor db, BuildJobId job,
                                                     std::string feed, Instant at) {
    auto result = co_await db.execute(kPutFeed, job, feed, at);
    co_return done(result);
}

asio::awaitable<std::expected<void, Error>> hand_over(pg::Executor db, BuildJobId job, Instant at) {
    auto result = co_await db.execute(kHandOver, job, at);
    co_return done(result);
}

asio::awaitable<std::expected<std::vector<BuildJob>, Error>> handed_over(pg::Executor db) {
    // The head ends in a space, so the condition can be appended as it is.
    std::string sql = std::string(kJobQueryHead) + std::string(kHandedOver);
    co_return co_await jobs_of(db, std::move(sql), std::nullopt, std::nullopt);
}

// Picking only locks the row and sets no hold. The caller has to call hold in the same
// transaction, or the job can be picked again as soon as the lock is released.
asio::awaitable<std::expected<std::optional<BuildJob>, Error>> next_publishable(
    pg::Executor db, Instant now, Instant expired_by) {
    std::string sql = std::string(kJobQueryHead) + std::string(kNextPublishable);
    auto jobs = co_await jobs_of(db, std::move(sql), now, expired_by);
    if (!jobs) {
        co_return std::unexpected(std::move(jobs.error()));
    }
    if (jobs->empty()) {
        co_return std::optional<BuildJob>();
    }
    co_return std::optional<BuildJob>(std::move(jobs->front()));
}

// None both for a job that was not handed over and for one that does not exist.
asio::awaitable<std::expected<std::optional<Instant>, Error>> publishing_since(pg::Executor db,
                                                                               BuildJobId job) {
    auto rows = co_await db.query(kPublishingSince, job);
    co_return first<Instant>(rows);
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> feed_of(pg::Executor db,
                                                                          BuildJobId job) {
    auto rows = co_await db.query(kFeedOf, job);
    co_return first<std::string>(rows);
}

// The versions come as the stored text and in no particular order, so a caller that needs the
// highest must parse and compare them itself.
asio::awaitable<std::expected<std::vector<std::string>, Error>> published_versions(pg::Executor db,
                                                                                   Target target) {
    const std::string word(stored(target));
    auto rows = co_await db.query(kPublishedVersions, word);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    std::vector<std::string> out;
    for (const pg::Row& row : *rows) {
        auto v = row.get<std::string>(0);
        if (!v) {
            co_return std::unexpected(Error::database(std::move(v.error())));
        }
        out.push_back(std::move(*v));
    }
    co_return out;
}

// The platforms are written as one array that replaces the earlier one. A job without a feed row
// changes nothing.
asio::awaitable<std::expected<void, Error>> set_written(pg::Executor db, BuildJobId job,
                                                        std::vector<std::string> platforms) {
    auto result = co_await db.execute(kSetWritten, job, platforms);
    co_return done(result);
}

asio::awaitable<std::expected<bool, Error>> shares_objects(pg::Executor db, BuildJobId job,
                                                           Target target, Version version) {
    const std::string word(stored(target));
    // The query compares versions as text, so this must be spelled exactly as the version column
    // stores it.
    const std::string text = version::to_string(version);
    auto rows = co_await db.query(kSharesObjects, word, text, job);
    auto shared = first<bool>(rows);
    if (!shared) {
        co_return std::unexpected(std::move(shared.error()));
    }
    co_return shared->value_or(false);
}

}  // namespace hub::fleet::builds::store::publishing
