/*
 * Stores a job's log lines, the state of its open key block and its list of files, and reads the
 * lines back page by page. Lists are sent as SQL arrays, so any number of lines or files takes one
 * statement. Appending and replacing files each take two statements on the caller's executor, and
 * only a surrounding transaction makes the pair take effect together.
 */
#include "fleet/builds/store/logs.hpp"

#include <utility>

namespace hub::fleet::builds::store::logs {

namespace {

// NULL means no open block. That differs from 0, which is a block still open with no lines left to
// drop.
constexpr std::string_view kSet = "UPDATE builds.jobs SET log_key_lines_left = $2 WHERE id = $1";
constexpr std::string_view kOpenBlock = "SELECT log_key_lines_left FROM builds.jobs WHERE id = $1";
// Ordinality counts from 1, so with $2 = 41 three lines get the sequences 42, 43 and 44.
constexpr std::string_view kInsertLines =
    "INSERT INTO builds.log_lines (job_id, sequence, text) SELECT $1, $2 + l.n, l.text FROM "
    "unnest($3::text[]) WITH ORDINALITY AS l(text, n)";
// Walking down from the newest line, every line at which the running total
// passes the budget goes.
constexpr std::string_view kTrim =
    "DELETE FROM builds.log_lines d USING (SELECT sequence, sum(octet_length(text) + $2) OVER "
    "(ORDER BY sequence DESC ROWS UNBOUNDED PRECEDING) AS total FROM builds.log_lines WHERE "
    "job_id = $1) t WHERE d.job_id = $1 AND d.sequence = t.sequence AND t.total > $3";
constexpr std::string_view kDeleteFiles = "DELETE FROM builds.job_files WHERE job_id = $1";
// Unnesting several arrays pairs them by position and fills a shorter one with NULL, so the three
// must have the same length.
constexpr std::string_view kInsertFiles =
    "INSERT INTO builds.job_files (job_id, name, sha256, size_bytes) SELECT $1, f.name, f.sha256, "
    "f.size FROM unnest($2::text[], $3::text[], $4::int8[]) AS f(name, sha256, size)";

// Keeps only success or failure. The row count is dropped, so a statement that matched nothing
// counts as done.
std::expected<void, Error> done(const pg::Result<std::int64_t>& result) {
    if (!result) {
        return std::unexpected(Error::database(result.error()));
    }
    return {};
}

}  // namespace

asio::awaitable<std::expected<void, Error>> set_open_key_block(pg::Executor db, BuildJobId job,
                                                               std::optional<std::uint16_t> left) {
    // Widened to the 32-bit type that open_key_block decodes the column with; left empty, it is
    // written as NULL.
    std::optional<std::int32_t> lines;
    if (left) {
        lines = static_cast<std::int32_t>(*left);
    }
    auto result = co_await db.execute(kSet, job, lines);
    if (!result) {
        co_return std::unexpected(Error::database(std::move(result.error())));
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::optional<std::uint16_t>, Error>> open_key_block(pg::Executor db,
                                                                                   BuildJobId job) {
    auto rows = co_await db.query(kOpenBlock, job);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    // A job that does not exist gives the same answer as a job without an open block.
    if (rows->size() == 0) {
        co_return std::nullopt;
    }
    auto left = rows->front().get<std::optional<std::int32_t>>(0);
    if (!left) {
        co_return std::unexpected(Error::database(std::move(left.error())));
    }
    if (!*left) {
        co_return std::nullopt;
    }
    // Checked before the cast below, which would otherwise wrap: 70000 would come out as 4464.
    if (**left < 0 || **left > 65535) {
        co_return std::unexpected(Error::unreadable());
    }
    co_return static_cast<std::uint16_t>(**left);
}

// The sequence after the append is last plus the number of lines; it is not recorded here, so the
// caller has to keep it.
asio::awaitable<std::expected<void, Error>> append(pg::Executor db, BuildJobId job,
                                                   std::int64_t last,
                                                   std::vector<std::string> lines) {
    auto inserted = co_await db.execute(kInsertLines, job, last, lines);
    if (auto ok = done(inserted); !ok) {
        co_return ok;
    }
    // A line of 960 bytes counts as 1024, so exactly 2048 such lines fit the budget and the 2049th
    // newest is deleted. The trim must follow the insert for the new lines to count.
    auto trimmed = co_await db.execute(kTrim, job, kLineAllowance, kLogBudget);
    co_return done(trimmed);
}

// With no files the old grant is still deleted, which leaves the job with none.
asio::awaitable<std::expected<void, Error>> replace_files(pg::Executor db, BuildJobId job,
                                                          std::vector<UploadedFile> files) {
    auto deleted = co_await db.execute(kDeleteFiles, job);
    if (auto ok = done(deleted); !ok) {
        co_return ok;
    }
    std::vector<std::string> names;
    std::vector<std::string> sums;
    std::vector<std::int64_t> sizes;
    // Each file adds one entry to all three arrays, which keeps them equally long for
    // kInsertFiles.
    for (UploadedFile& f : files) {
        names.push_back(std::move(f.name));
        sums.push_back(std::move(f.sha256));
        sizes.push_back(f.size);
    }
    auto inserted = co_await db.execute(kInsertFiles, job, names, sums, sizes);
    co_return done(inserted);
}

namespace {

// A reader goes on by passing the last sequence it got. Trimming removes the oldest lines, so the
// first line returned may lie well above $2 + 1.
constexpr std::string_view kLines =
    "SELECT sequence, text FROM builds.log_lines WHERE job_id = $1 AND sequence > $2 "
    "ORDER BY sequence LIMIT $3";

}  // namespace

asio::awaitable<std::expected<std::vector<LogLine>, Error>> lines(pg::Pool pool, BuildJobId job,
                                                                  std::int64_t after,
                                                                  std::int64_t limit) {
    auto rows = co_await pool.query(kLines, job, after, limit);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    std::vector<LogLine> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (const pg::Row& row : *rows) {
        auto cells = row.as<std::int64_t, std::string>();
        if (!cells) {
            co_return std::unexpected(Error::database(std::move(cells.error())));
        }
        auto& [sequence, text] = *cells;
        out.push_back(LogLine{sequence, std::move(text)});
    }
    co_return out;
}

}  // namespace hub::fleet::builds::store::logs
