#include "fleet/builds/publishing.hpp"

#include <fmt/format.h>

#include <utility>

#include "fleet/builds/jobs.hpp"
#include "fleet/builds/publishing/files.hpp"
#include "fleet/builds/store.hpp"
#include "fleet/builds/store/logs.hpp"
#include "fleet/builds/store/publishing.hpp"
#include "fleet/builds/upload.hpp"
#include "fleet/events/bus.hpp"

namespace hub::fleet::builds::publishing {

namespace {

// The body of `granted`, inside its transaction.
asio::awaitable<std::expected<Granted, Error>> grant_in(pg::Executor db, BuildJobId id,
                                                        Builder builder,
                                                        std::vector<UploadedFile> files,
                                                        Instant now) {
    auto extended = co_await jobs::extend_uploading(db, id, std::move(builder), now);
    if (!extended) {
        co_return std::unexpected(std::move(extended.error()));
    }
    Granted out{std::move(*extended), {}};
    out.content_types.reserve(files.size());
    for (const UploadedFile& file : files) {
        auto type = files::content_type(out.job.target, out.job.version, file.name);
        if (!type) {
            const std::string message =
                fmt::format("A {} job uploads only its release files.", stored(out.job.target));
            co_return std::unexpected(
                Error::validation({api_errors::FieldError::make("files", message)}));
        }
        out.content_types.push_back(*type);
    }
    auto replaced = co_await store::logs::replace_files(db, out.job.id, std::move(files));
    if (!replaced) {
        co_return std::unexpected(std::move(replaced.error()));
    }
    auto saved = co_await store::save(db, out.job);
    if (!saved) {
        co_return std::unexpected(std::move(saved.error()));
    }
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
    events::AfterCommit signals(quiet);
    auto body = co_await grant_in(*tx, job, std::move(builder), std::move(files), now);
    std::expected<void, Error> outcome;
    if (!body) {
        outcome = std::unexpected(body.error());
    }
    auto closed = co_await jobs::ended(*tx, signals, std::move(outcome));
    if (!closed) {
        co_return std::unexpected(std::move(closed.error()));
    }
    co_return std::move(body);
}

asio::awaitable<std::expected<std::vector<UploadUrl>, Error>> upload_urls(
    SharedBucket bucket, pg::Pool pool, BuildJobId job, Builder builder,
    std::vector<UploadedFile> files, Instant now) {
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
    for (std::size_t i = 0; i < checked->size(); ++i) {
        out.push_back(bucket->upload_url(prefix, (*checked)[i], grant->content_types[i], now));
    }
    co_return out;
}

}  // namespace hub::fleet::builds::publishing
