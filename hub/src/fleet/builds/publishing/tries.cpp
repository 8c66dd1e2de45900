/*
 * Moves one publishing job through a try, from being picked up to its recorded end. take commits a
 * hold and a raised try count together with the data the run needs, and finish later locks the
 * same job and checks that count before it writes. The stored count is what ties the two together:
 * a try whose number no longer matches changes nothing. end_of turns the run's outcome into a
 * decision, record writes it, and the update for listeners goes out after the transaction has
 * ended. Files are deleted from the bucket last, outside that transaction.
 */
#include "fleet/builds/publishing/tries.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "fleet/builds/jobs.hpp"
#include "fleet/builds/publishing/feed.hpp"
#include "fleet/builds/queue.hpp"
#include "fleet/builds/store.hpp"
#include "fleet/builds/store/publishing.hpp"
#include "fleet/events/events.hpp"
#include "fleet/events/process_log.hpp"

namespace hub::fleet::builds::publishing::tries {

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::fleet::builds::publishing::tries"};

// Moves the error out of a failed result, so the caller returns at once and doesn't read that
// result again. None means the result holds a value and is untouched.
template <class T>
std::optional<Error> failed(std::expected<T, Error>& result) {
    if (result) {
        return std::nullopt;
    }
    return std::move(result.error());
}

// The greatest of the version texts that parse.
std::optional<Version> greatest(const std::vector<std::string>& texts) {
    std::optional<Version> out;
    for (const std::string& text : texts) {
        // Texts that don't parse are skipped, so one odd row can't stop a job from being taken. An
        // empty list, or one where nothing parses, gives none.
        if (auto v = version::parse(text); v && (!out || *out < *v)) {
            out = *v;
        }
    }
    return out;
}

// The reads of `take` inside its transaction.
asio::awaitable<std::expected<Take, Error>> take_in(pg::Executor db, Instant now) {
    // The third argument is a cutoff 120 s back: at 12:10:00 it is 12:08:00. Upload addresses
    // handed out later than that could still change the files while they are being published.
    auto next = co_await store::publishing::next_publishable(db, now, now - kAfterUploadUrls);
    if (auto e = failed(next)) {
        co_return std::unexpected(std::move(*e));
    }
    if (!*next) {
        co_return Take{Nothing{}};
    }
    BuildJob job = std::move(**next);
    auto tries = co_await store::publishing::publish_attempt(db, job.id);
    if (auto e = failed(tries)) {
        co_return std::unexpected(std::move(*e));
    }
    // A job without a stored count is on its first try. With a count of 2 it is taken as try 3;
    // with a count of 3 it comes back as OutOfTries, neither held nor counted again, and carries
    // the stored count so that the check in lock_job still matches it.
    const std::int32_t count = tries->value_or(0);
    if (count >= kTries) {
        co_return Take{OutOfTries{std::move(job), count}};
    }
    // Taken at 12:00:00, the job is held until 12:10:00. The raised count is stored in the same
    // call, so a try that dies without reaching finish still uses up one of the three.
    auto held = co_await store::publishing::hold(db, job.id, now + kHold, count + 1);
    if (auto e = failed(held)) {
        co_return std::unexpected(std::move(*e));
    }
    Taken out;
    out.attempt = count + 1;
    auto files = co_await store::publishing::files_of(db, job.id);
    if (auto e = failed(files)) {
        co_return std::unexpected(std::move(*e));
    }
    out.work.files = std::move(*files);
    auto sent = co_await store::publishing::feed_sent(db, job.id);
    if (auto e = failed(sent)) {
        co_return std::unexpected(std::move(*e));
    }
    out.work.feed_sent = *sent;
    auto proposed = co_await store::publishing::feed_of(db, job.id);
    if (auto e = failed(proposed)) {
        co_return std::unexpected(std::move(*e));
    }
    // A job without a stored feed gets an empty text here, not an error.
    out.work.feed = proposed->value_or(std::string());
    auto versions = co_await store::publishing::published_versions(db, job.target);
    if (auto e = failed(versions)) {
        co_return std::unexpected(std::move(*e));
    }
    out.work.published = greatest(*versions);
    // The signature is dated from the hand-over, so that every try of the
    // job signs the same bytes.
    auto since = co_await store::publishing::publishing_since(db, job.id);
    if (auto e = failed(since)) {
        co_return std::unexpected(std::move(*e));
    }
    // Falls back to the start of the upload, then to the last state change, when no hand-over time
    // is stored.
    out.work.uploaded_at = since->value_or(job.uploading_at.value_or(job.state_changed_at));
    out.work.version = job.version;
    out.work.target = job.target;
    out.job = std::move(job);
    co_return Take{std::move(out)};
}

// What `finish` read of the job under its lock.
struct Locked {
    BuildJob job;
    bool holds = false;
    bool feed_sent = false;
};

// Takes the row lock before reading the count and the feed flag, so the decision in finish rests
// on values read under that lock. A job that no longer exists is an error here, not a lost try.
asio::awaitable<std::expected<Locked, Error>> lock_job(pg::Executor db, BuildJobId id,
                                                       std::int32_t attempt) {
    auto locked = co_await store::job_locked(db, id);
    if (auto e = failed(locked)) {
        co_return std::unexpected(std::move(*e));
    }
    if (!*locked) {
        co_return std::unexpected(Error::not_found(Missing{id}));
    }
    auto tries = co_await store::publishing::publish_attempt(db, id);
    if (auto e = failed(tries)) {
        co_return std::unexpected(std::move(*e));
    }
    auto sent = co_await store::publishing::feed_sent(db, id);
    if (auto e = failed(sent)) {
        co_return std::unexpected(std::move(*e));
    }
    Locked out;
    out.job = std::move(**locked);
    // The try still owns the job only while the job is uploading and the stored count is its own
    // number. If try 1 outlasts its hold and take hands the job out again, the count is 2, so the
    // late end of try 1 doesn't hold and can't overwrite try 2.
    out.holds = out.job.state == JobState::Uploading && *tries && **tries == attempt;
    out.feed_sent = *sent;
    co_return out;
}

// Carries out a published or failed end in the transaction; the saved job.
asio::awaitable<std::expected<BuildJob, Error>> record(pg::Executor db,
                                                       events::AfterCommit& signals, BuildJob job,
                                                       End end, Instant now) {
    if (end.kind == End::Kind::Published) {
        BuildJob next = queue::published(job, now);
        auto saved = co_await store::save(db, next);
        if (auto e = failed(saved)) {
            co_return std::unexpected(std::move(*e));
        }
        // The platforms are written in the same transaction as the job's new state, so neither is
        // stored without the other.
        auto written = co_await store::publishing::set_written(db, next.id, end.platforms);
        if (auto e = failed(written)) {
            co_return std::unexpected(std::move(*e));
        }
        events::NewEvent info = published_event(next);
        auto recorded = co_await events::record(db, signals, info);
        if (!recorded) {
            co_return std::unexpected(Error::events(std::move(recorded.error())));
        }
        // The warning comes in addition to the published event. It starts as a copy of it, which
        // gives both the same time, source and actor; just the severity and the message differ.
        if (!end.changed.empty()) {
            events::NewEvent warning = info;
            warning.severity = events::Severity::Warning;
            warning.message = fmt::format(
                "Pelko {} for {} is published, but {} changed in the release bucket after the hub "
                "checked it. Check that the hub's clock keeps time (NTP).",
                version::to_string(next.version), stored(next.target),
                fmt::join(end.changed, " and "));
            auto warned = co_await events::record(db, signals, warning);
            if (!warned) {
                co_return std::unexpected(Error::events(std::move(warned.error())));
            }
        }
        co_return next;
    }
    BuildJob next = queue::publish_failed(job, end.reason, now);
    auto saved = co_await store::save(db, next);
    if (auto e = failed(saved)) {
        co_return std::unexpected(std::move(*e));
    }
    auto recorded = co_await jobs::record_failure(db, signals, next);
    if (auto e = failed(recorded)) {
        co_return std::unexpected(std::move(*e));
    }
    co_return next;
}

// Ends the transaction of finish with the result of its work, together with the signals gathered
// on the way. The Lost case does not come through here; it rolls back directly.
asio::awaitable<std::expected<void, Error>> committed(pg::Transaction& tx,
                                                      events::AfterCommit& signals,
                                                      std::expected<void, Error> body) {
    co_return co_await jobs::ended(tx, signals, std::move(body));
}

}  // namespace

asio::awaitable<std::expected<Take, Error>> take(pg::Pool pool, clock::SharedClock clock) {
    const Instant now = floor_now(*clock);
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(Error::database(std::move(tx.error())));
    }
    auto body = co_await take_in(*tx, now);
    if (!body) {
        co_await tx->rollback();
        co_return std::move(body);
    }
    // With no job found, no hold was written, so there is nothing to commit.
    if (std::holds_alternative<Nothing>(*body)) {
        co_await tx->rollback();
        co_return std::move(body);
    }
    // The hold and the count must be committed before the caller starts the run. Otherwise another
    // take could pick up the same job, and finish would not find this try's number.
    auto done = co_await tx->commit();
    if (!done) {
        co_return std::unexpected(Error::database(std::move(done.error())));
    }
    co_return std::move(body);
}

// Reads no stored state itself: the caller passes in the try's number and whether the feed was
// sent, both checked under the job's lock.
End end_of(const run::Outcome& outcome, std::int32_t attempt, bool feed_sent) {
    using K = run::Outcome::Kind;
    End end;
    switch (outcome.kind) {
        case K::Published:
            end.kind = End::Kind::Published;
            end.changed = outcome.changed;
            end.platforms = outcome.platforms;
            return end;
        case K::Refused:
            end.kind = End::Kind::Failed;
            end.reason = outcome.text;
            return end;
        case K::Busy:
            logger.warn("publishing could not reach the bucket",
                        {{"domain", "builds"}, {"fault", outcome.text}, {"attempt", attempt}});
            // Tries 1 and 2 are retried; try 3 fails the job. Once the feed was sent, the reason
            // is that its state is unknown, since the feed may already be in place even though no
            // answer came.
            if (attempt < kTries) {
                end.kind = End::Kind::Retry;
                return end;
            }
            end.kind = End::Kind::Failed;
            end.reason = std::string(feed_sent ? kFeedUnknown : kUnreachable);
            return end;
        // End starts out as Lost, so this returns it unchanged and finish writes nothing.
        case K::Lost:
            return end;
        case K::OutOfTries:
            end.kind = End::Kind::Failed;
            end.reason = std::string(feed_sent ? kFeedUnknown : kStopped);
            return end;
    }
    return end;
}

events::NewEvent published_event(const BuildJob& job) {
    events::NewEvent event;
    // Dated by the job's own state change, not by the clock, so the event and the job show the
    // same time.
    event.at = job.state_changed_at;
    event.severity = events::Severity::Info;
    event.source = events::Source::Hub;
    event.actor = events::ActorKind::Hub;
    event.message = fmt::format("Pelko {} for {} is published.", version::to_string(job.version),
                                stored(job.target));
    return event;
}

// Runs in a fixed order: lock, decide, record, end the transaction, publish the update, delete
// files. Steps that can't be rolled back come after the transaction's end, and an error there
// returns before any of them.
asio::awaitable<std::expected<void, Error>> finish(Services services, run::Outcome outcome,
                                                   BuildJobId job, std::int32_t attempt) {
    auto tx = co_await services.pool.begin();
    if (!tx) {
        co_return std::unexpected(Error::database(std::move(tx.error())));
    }
    events::AfterCommit signals(services.bus);
    auto locked = co_await lock_job(*tx, job, attempt);
    if (!locked) {
        auto closed = co_await committed(*tx, signals, std::unexpected(locked.error()));
        co_return closed;
    }
    // A try that no longer holds the job gets the default End, which is Lost, whatever its outcome
    // was. end_of is then not called, so a busy outcome of such a try isn't logged either.
    const End end = locked->holds ? end_of(outcome, attempt, locked->feed_sent) : End{};
    const Instant now = floor_now(*services.clock);
    switch (end.kind) {
        case End::Kind::Lost: {
            co_await tx->rollback();
            co_return std::expected<void, Error>{};
        }
        case End::Kind::Retry: {
            // Holds the job for another 60 s and passes no count, because take raises the count
            // when it hands the job out again.
            auto held = co_await store::publishing::hold(*tx, job, now + kRetryAfter, std::nullopt);
            co_return co_await committed(*tx, signals, std::move(held));
        }
        case End::Kind::Published:
        case End::Kind::Failed:
            break;
    }
    auto saved = co_await record(*tx, signals, locked->job, end, now);
    // An error from record is passed on as the body. The code below reads the saved job, so it
    // relies on getting an error back here whenever the body holds one.
    std::expected<void, Error> body;
    if (!saved) {
        body = std::unexpected(saved.error());
    }
    auto closed = co_await committed(*tx, signals, std::move(body));
    if (!closed) {
        co_return closed;
    }
    services.updates.publish(JobUpdate{*saved, {}});
    // Once the feed was sent, clients may already be reading a feed that names these files, so
    // they stay. A hub without a bucket has nothing to delete from.
    if (saved->state == JobState::Failed && !locked->feed_sent && services.bucket) {
        auto removing = remove_objects(std::move(services), std::move(*saved));
        co_return co_await std::move(removing);
    }
    co_return std::expected<void, Error>{};
}

// An error comes back only from the database reads. Refused deletions don't change the result, so
// finish can report success while objects are left in the bucket.
asio::awaitable<std::expected<void, Error>> remove_objects(Services services, BuildJob job) {
    std::vector<UploadedFile> files;
    {
        auto connection = co_await services.pool.acquire();
        if (!connection) {
            co_return std::unexpected(Error::database(std::move(connection.error())));
        }
        auto shared = co_await store::publishing::shares_objects(*connection, job.id, job.target,
                                                                 job.version);
        if (auto e = failed(shared)) {
            co_return std::unexpected(std::move(*e));
        }
        // Object keys hold the target and the version but no job id, so another job of the same
        // pair has its files under the same keys, and deleting them would take that job's files
        // away.
        if (*shared) {
            co_return std::expected<void, Error>{};
        }
        auto listed = co_await store::publishing::files_of(*connection, job.id);
        if (auto e = failed(listed)) {
            co_return std::unexpected(std::move(*e));
        }
        // The names are all that is needed from here on. The connection's scope ends with this
        // block, so it isn't kept through the DELETE requests, each of which may take up to the
        // write limit.
        files = std::move(*listed);
    }
    std::vector<std::string> names;
    for (const UploadedFile& f : files) {
        names.push_back(f.name);
    }
    // The signature is added by name on top of the listed files, and only when the target has an
    // updater file among them.
    if (auto updater = feed::updater_name(job.target, files)) {
        names.push_back(feed::signature_name(*updater));
    }
    const std::string prefix =
        fmt::format("{}/{}/", stored(job.target), version::to_string(job.version));
    for (const std::string& name : names) {
        // Each removal is signed just before it is sent, so time spent on earlier names doesn't
        // age its signature.
        const Signed removal = services.bucket->remove(prefix + name, floor_now(*services.clock));
        auto sending = transfer::send(services.client, removal, std::string(), name);
        auto sent = co_await std::move(sending);
        if (!sent) {
            logger.warn("publishing could not remove a file of a failed job",
                        {{"domain", "builds"}, {"fault", "bucket delete"}});
        }
    }
    co_return std::expected<void, Error>{};
}

}  // namespace hub::fleet::builds::publishing::tries
