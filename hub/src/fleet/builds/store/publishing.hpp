#pragma once

// The publishing columns of a job: whether the hub owns it for publishing
// and on which try, how long the current try holds it, and whether its feed
// write has begun.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "fleet/builds/error.hpp"
#include "fleet/builds/model.hpp"
#include "pg/session.hpp"

namespace hub::fleet::builds::store::publishing {

namespace asio = boost::asio;

// The publisher's try count while the hub owns the job for publishing; none
// for a job not handed over or not there.
asio::awaitable<std::expected<std::optional<std::int32_t>, Error>> publish_attempt(pg::Executor db,
                                                                                   BuildJobId job);

// Whether the hub owns the job for publishing.
asio::awaitable<std::expected<bool, Error>> is_publishing(pg::Executor db, BuildJobId job);

// Whether the job's feed write has begun; false for a job not there.
asio::awaitable<std::expected<bool, Error>> feed_sent(pg::Executor db, BuildJobId job);

// Holds a job being published until `until`, with a new try count or the
// one it has; a job not being published is left alone.
asio::awaitable<std::expected<void, Error>> hold(pg::Executor db, BuildJobId job, Instant until,
                                                 std::optional<std::int32_t> attempts);

// Whether the job is still uploading, being published on that try and held
// past `at`.
asio::awaitable<std::expected<bool, Error>> still_held(pg::Executor db, BuildJobId job,
                                                       std::int32_t attempt, Instant at);

// Marks the start of the feed write; the first mark stays.
asio::awaitable<std::expected<void, Error>> mark_feed_sent(pg::Executor db, BuildJobId job,
                                                           Instant at);

// The job's granted files in byte order of their names.
asio::awaitable<std::expected<std::vector<UploadedFile>, Error>> files_of(pg::Executor db,
                                                                          BuildJobId job);

// The latest end of the job's upload addresses becomes `until` unless it is
// later already.
asio::awaitable<std::expected<void, Error>> extend_upload_expiry(pg::Executor db, BuildJobId job,
                                                                 Instant until);

// Stores the job's proposed feed, replacing an earlier one.
asio::awaitable<std::expected<void, Error>> put_feed(pg::Executor db, BuildJobId job,
                                                     std::string feed, Instant at);

// The hub takes the job over for publishing at `at`: no lease, no hold, no
// tries yet.
asio::awaitable<std::expected<void, Error>> hand_over(pg::Executor db, BuildJobId job, Instant at);

// Every job handed to publishing, the earliest first, each locked; jobs
// another transaction holds are skipped.
asio::awaitable<std::expected<std::vector<BuildJob>, Error>> handed_over(pg::Executor db);

// The earliest job handed to publishing whose hold has passed at `now` and
// whose upload addresses expired at or before `expired_by`, locked; none
// when no such job is free.
asio::awaitable<std::expected<std::optional<BuildJob>, Error>> next_publishable(pg::Executor db,
                                                                                Instant now,
                                                                                Instant expired_by);

// When the hub took the job over; none for a job not handed over.
asio::awaitable<std::expected<std::optional<Instant>, Error>> publishing_since(pg::Executor db,
                                                                               BuildJobId job);

// The job's proposed feed; none when the builder sent none.
asio::awaitable<std::expected<std::optional<std::string>, Error>> feed_of(pg::Executor db,
                                                                          BuildJobId job);

// The version texts of the target's published jobs.
asio::awaitable<std::expected<std::vector<std::string>, Error>> published_versions(pg::Executor db,
                                                                                   Target target);

// Names the platforms whose feeds the hub wrote for the job.
asio::awaitable<std::expected<void, Error>> set_written(pg::Executor db, BuildJobId job,
                                                        std::vector<std::string> platforms);

// Whether another job of the target and version is queued, being built,
// uploading or published: its objects have the same keys.
asio::awaitable<std::expected<bool, Error>> shares_objects(pg::Executor db, BuildJobId job,
                                                           Target target, Version version);

}  // namespace hub::fleet::builds::store::publishing
