#include "fleet/builds/store/publishing.hpp"

#include <utility>

namespace hub::fleet::builds::store::publishing {

namespace {

constexpr std::string_view kPublishAttempt =
    "SELECT CASE WHEN publishing_since IS NOT NULL THEN publish_attempts END FROM builds.jobs "
    "WHERE id = $1";
constexpr std::string_view kFeedSent =
    "SELECT feed_sent_at IS NOT NULL FROM builds.jobs WHERE id = $1";
constexpr std::string_view kHold =
    "UPDATE builds.jobs SET publish_held_until = $2, publish_attempts = coalesce($3, "
    "publish_attempts) WHERE id = $1 AND publishing_since IS NOT NULL";
constexpr std::string_view kStillHeld =
    "SELECT EXISTS (SELECT 1 FROM builds.jobs WHERE id = $1 AND state = 'uploading' AND "
    "publishing_since IS NOT NULL AND publish_attempts = $2 AND publish_held_until > $3)";
constexpr std::string_view kMarkFeedSent =
    "UPDATE builds.jobs SET feed_sent_at = coalesce(feed_sent_at, $2) WHERE id = $1";

// The first column of the first row, or none without a row.
template <class T>
std::expected<std::optional<T>, Error> first(const pg::Result<pg::Rows>& rows) {
    if (!rows) {
        return std::unexpected(Error::database(rows.error()));
    }
    if (rows->size() == 0) {
        return std::optional<T>{};
    }
    auto v = rows->front().template get<std::optional<T>>(0);
    if (!v) {
        return std::unexpected(Error::database(std::move(v.error())));
    }
    return std::move(*v);
}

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
    co_return attempt->has_value();
}

asio::awaitable<std::expected<bool, Error>> feed_sent(pg::Executor db, BuildJobId job) {
    auto rows = co_await db.query(kFeedSent, job);
    auto sent = first<bool>(rows);
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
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

}  // namespace hub::fleet::builds::store::publishing
