/*
 * Grants upload addresses for a job's files, publishes the jobs handed over, and fails those jobs
 * on a hub where publishing is off. The grant and the switched-off pass share one shape: begin a
 * transaction, run an inner coroutine on it, give its outcome to `jobs::ended`, and use the result
 * after that call succeeds. The publishing pass opens no transaction itself; it takes a job, runs
 * it under a time limit and gives the outcome to `tries::finish`. Database and validation failures
 * come back as `std::unexpected`, while the result of a run is an `Outcome`.
 */
#include "fleet/builds/publishing.hpp"

#include <fmt/format.h>

#include <utility>

#include "fleet/builds/jobs.hpp"
#include "fleet/builds/publishing/files.hpp"
#include "fleet/builds/publishing/run.hpp"
#include "fleet/builds/publishing/tries.hpp"
#include "fleet/builds/queue.hpp"
#include "fleet/builds/store.hpp"
#include "fleet/builds/store/logs.hpp"
#include "fleet/builds/store/publishing.hpp"
#include "fleet/builds/upload.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/process_log.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::builds::publishing {

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::fleet::builds::publishing"};

// The body of `granted`, inside its transaction.
asio::awaitable<std::expected<Granted, Error>> grant_in(pg::Executor db, BuildJobId id,
                                                        Builder builder,
                                                        std::vector<UploadedFile> files,
                                                        Instant now) {
    // Comes first because it yields the job whose target and version decide which file names pass
    // below. A refused renewal returns before the grant is touched.
    auto extended = co_await jobs::extend_uploading(db, id, std::move(builder), now);
    if (!extended) {
        co_return std::unexpected(std::move(extended.error()));
    }
    Granted out{std::move(*extended), {}};
    out.content_types.reserve(files.size());
    // Pushes one type per file in file order, so `content_types[i]` belongs to `files[i]`;
    // `upload_urls` indexes both lists with the same number.
    for (const UploadedFile& file : files) {
        auto type = files::content_type(out.job.target, out.job.version, file.name);
        if (!type) {
            // The first file without a type ends the grant, before the stored file list is
            // replaced; a set is accepted whole or not at all.
            const std::string message =
                fmt::format("A {} job uploads only its release files.", stored(out.job.target));
            co_return std::unexpected(
                Error::validation({api_errors::FieldError::make("files", message)}));
        }
        out.content_types.push_back(*type);
    }
    // `files` is moved away here, so the type check must be done with it by now.
    auto replaced = co_await store::logs::replace_files(db, out.job.id, std::move(files));
    if (!replaced) {
        co_return std::unexpected(std::move(replaced.error()));
    }
    auto saved = co_await store::save(db, out.job);
    if (!saved) {
        co_return std::unexpected(std::move(saved.error()));
    }
    // Uses the same `now` and the same constant as `Bucket::upload_url`, so the stored expiry
    // matches the addresses made later: a grant at 12:00:00 gives 12:15:00 in both.
    auto expiry =
        co_await store::publishing::extend_upload_expiry(db, out.job.id, now + kUploadUrlValid);
    if (!expiry) {
        co_return std::unexpected(std::move(expiry.error()));
    }
    co_return out;
}

}  // namespace

asio::awaitable<std::expected<Granted, Error>> granted(pg::Pool pool, BuildJobId job,
                                                       Builder builder,
                                                       std::vector<UploadedFile> files,
                                                       Instant now) {
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(Error::database(std::move(tx.error())));
    }
    // Nothing here signals the bus; the collection only serves `ended`.
    events::Bus quiet(1);
    // `jobs::ended` needs a signal collection even where there is nothing to signal, hence one on
    // a private bus.
    events::AfterCommit signals(quiet);
    auto body = co_await grant_in(*tx, job, std::move(builder), std::move(files), now);
    std::expected<void, Error> outcome;
    // The error is copied, not moved, because `body` itself is returned at the end and must stay
    // intact.
    if (!body) {
        outcome = std::unexpected(body.error());
    }
    // The grant is handed back once this succeeds, so a failed close gives the caller its error
    // and no grant.
    auto closed = co_await jobs::ended(*tx, signals, std::move(outcome));
    if (!closed) {
        co_return std::unexpected(std::move(closed.error()));
    }
    co_return std::move(body);
}

asio::awaitable<std::expected<std::vector<UploadUrl>, Error>> upload_urls(
    SharedBucket bucket, pg::Pool pool, BuildJobId job, Builder builder,
    std::vector<UploadedFile> files, Instant now) {
    // Checked before the pool is used, so a bad list costs no transaction. The checked list, not
    // the caller's, is both granted and signed, which keeps the two in step.
    auto checked = upload::files(std::move(files));
    if (!checked) {
        co_return std::unexpected(Error::validation({std::move(checked.error())}));
    }
    auto grant = co_await granted(std::move(pool), job, std::move(builder), *checked, now);
    if (!grant) {
        co_return std::unexpected(std::move(grant.error()));
    }
    const std::string prefix =
        fmt::format("{}/{}", stored(grant->job.target), version::to_string(grant->job.version));
    std::vector<UploadUrl> out;
    out.reserve(checked->size());
    // Indexing is in range because `granted` returns one content type per checked file or an
    // error. Signing waits until the transaction has ended, so no address is made for a grant that
    // failed.
    for (std::size_t i = 0; i < checked->size(); ++i) {
        out.push_back(bucket->upload_url(prefix, (*checked)[i], grant->content_types[i], now));
    }
    co_return out;
}

namespace {

// The jobs handed over, each failed with the reason, in the transaction.
asio::awaitable<std::expected<std::vector<BuildJob>, Error>> fail_handed_over(
    pg::Executor db, events::AfterCommit& signals, Instant now, std::string reason) {
    // An error on a later job leaves earlier saves pending in the same transaction; the caller
    // passes that error to `jobs::ended`, which closes the transaction for the whole batch.
    auto handed = co_await store::publishing::handed_over(db);
    if (!handed) {
        co_return std::unexpected(std::move(handed.error()));
    }
    std::vector<BuildJob> out;
    for (const BuildJob& job : *handed) {
        // Builds a separate failed job and leaves the listed one as it was; `reason` is reused for
        // the next job, so it must not be moved.
        BuildJob failed = queue::publish_failed(job, reason, now);
        auto saved = co_await store::save(db, failed);
        if (!saved) {
            co_return std::unexpected(std::move(saved.error()));
        }
        auto recorded = co_await jobs::record_failure(db, signals, failed);
        if (!recorded) {
            co_return std::unexpected(std::move(recorded.error()));
        }
        out.push_back(std::move(failed));
    }
    co_return out;
}

// One job's try: the run within the limit, unless the job is out of tries.
asio::awaitable<run::Outcome> outcome_of(SharedBucket bucket, transfer::Client client,
                                         run::Tried tried, run::Work work,
                                         std::chrono::steady_clock::duration limit) {
    // An asio awaitable does not start when it is created, so the run begins under the timeout and
    // the limit covers all of it.
    auto running =
        run::publish(std::move(bucket), std::move(client), std::move(tried), std::move(work));
    auto bounded = co_await runtime::timeout(limit, std::move(running));
    // An empty result means the limit passed. It becomes a busy outcome rather than an error, so
    // the try is still ended: with the default limit, a run unfinished after 420 s arrives here.
    if (!bounded) {
        co_return run::Outcome::busy(run::kTimeLimit);
    }
    co_return std::move(*bounded);
}

}  // namespace

asio::awaitable<std::expected<void, Error>> publish_ready(
    jobs::BuildQueue queue, SharedBucket bucket, clock::SharedClock clock, transfer::Client client,
    std::chrono::steady_clock::duration run_limit) {
    const tries::Services services{queue.pool, queue.bus, queue.updates, clock, bucket, client};
    // Jobs out of tries count too: one such job and three runs make a full pass of four.
    for (int handled = 0; handled < kJobsPerPass; ++handled) {
        auto taking = tries::take(queue.pool, clock);
        auto taken = co_await std::move(taking);
        if (!taken) {
            co_return std::unexpected(std::move(taken.error()));
        }
        // Nothing left to take ends the pass early, and successfully.
        if (std::holds_alternative<tries::Nothing>(*taken)) {
            break;
        }
        // This value stands for the out-of-tries branch, which runs nothing; the other branch
        // replaces it.
        run::Outcome outcome = run::Outcome::out_of_tries();
        BuildJobId job;
        std::int32_t attempt = 0;
        if (auto* out = std::get_if<tries::OutOfTries>(&*taken)) {
            job = out->job.id;
            attempt = out->attempts;
        } else {
            // `std::get` throws on any other alternative, so a new kind of take needs its own
            // branch before this one.
            auto& work = std::get<tries::Taken>(*taken);
            job = work.job.id;
            attempt = work.attempt;
            run::Tried tried{job, attempt, queue.pool, clock};
            auto running =
                outcome_of(bucket, client, std::move(tried), std::move(work.work), run_limit);
            outcome = co_await std::move(running);
        }
        // Both branches meet here, so a job that ran nothing is ended the same way. A run that
        // went badly does not stop the pass, since it arrives as an outcome.
        auto ending = tries::finish(services, std::move(outcome), job, attempt);
        auto ended = co_await std::move(ending);
        if (!ended) {
            co_return std::unexpected(std::move(ended.error()));
        }
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> publishing_off(jobs::BuildQueue queue, Instant now,
                                                           std::string reason) {
    auto tx = co_await queue.pool.begin();
    if (!tx) {
        co_return std::unexpected(Error::database(std::move(tx.error())));
    }
    // Unlike in `granted`, the signals go to the queue's real bus, because failing a job records
    // events.
    events::AfterCommit signals(queue.bus);
    auto body = co_await fail_handed_over(*tx, signals, now, std::move(reason));
    std::expected<void, Error> outcome;
    if (!body) {
        outcome = std::unexpected(body.error());
    }
    auto closed = co_await jobs::ended(*tx, signals, std::move(outcome));
    if (!closed) {
        co_return std::unexpected(std::move(closed.error()));
    }
    // Announced after the transaction has closed without error, so that failures which were not
    // kept are not announced.
    queue.announce(std::move(*body));
    co_return std::expected<void, Error>{};
}

asio::awaitable<Publisher> publisher(SharedBucket bucket, transfer::Client client) {
    // No bucket gives the default reason, `kPublishingOff`, as the text for the jobs.
    if (!bucket) {
        co_return Publisher{};
    }
    auto looking = run::unreachable(bucket, std::move(client));
    auto refused = co_await std::move(looking);
    // `refused` holds a reason when the bucket is off limits and is empty when it may be used.
    if (!refused) {
        co_return Publisher{std::move(bucket)};
    }
    logger.warn(
        "publishing is off: the release bucket resolves to an address the hub may not reach",
        {{"domain", "builds"}, {"error", *refused}});
    // The bucket is left out on purpose: a null one marks publishing as off, and the text carries
    // the reason to the jobs.
    co_return Publisher{nullptr, fmt::format("Publishing is off on this hub. {}", *refused)};
}

}  // namespace hub::fleet::builds::publishing
