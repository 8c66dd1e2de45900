/*
 * Writes and reads the rows of sources.sync_runs. A run passes through start, then add for each
 * page that has something to count, then finish, and newest turns the rows back into Run values. A
 * row is open while its ended_at is null; start closes whatever the account left open before it
 * inserts, and finish closes only a row that is still open. Errors from the database are handed to
 * the caller unchanged, and nothing here commits.
 */
#include "engine/sources/store/runs.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/sources/store.hpp"
#include "pg/rows.hpp"
#include "pg/types.hpp"

namespace hub::engine::sources::store::runs {

namespace asio = boost::asio;

namespace {

// Closes every open row of the account, however many there are. The error text is the same as
// taken_over in the header, so the two must change together.
constexpr std::string_view kCloseOpen =
    "UPDATE sources.sync_runs SET ended_at = $2, outcome = 'stopped', "
    "error = 'A newer run took over.' WHERE account_id = $1 AND ended_at IS NULL";

// The counters and the problems are not named, so they take the table's defaults. Those must not
// be null: kAdd adds to the stored values, and in SQL null plus a number stays null.
constexpr std::string_view kInsert =
    "INSERT INTO sources.sync_runs (id, account_id, trigger, started_at) VALUES ($1, $2, $3, $4)";

// The stored problems, then the new ones, of which the first 100 stay.
constexpr std::string_view kAdd =
    "UPDATE sources.sync_runs SET inserted = inserted + $2, changed = changed + $3, "
    "unchanged = unchanged + $4, removed = removed + $5, problems = coalesce(("
    "SELECT jsonb_agg(p.e ORDER BY p.n) FROM jsonb_array_elements(problems || $6::jsonb) "
    "WITH ORDINALITY AS p(e, n) WHERE p.n <= 100), '[]'::jsonb) WHERE id = $1";

// A page without problems leaves the stored ones as they are.
constexpr std::string_view kAddCounts =
    "UPDATE sources.sync_runs SET inserted = inserted + $2, changed = changed + $3, "
    "unchanged = unchanged + $4, removed = removed + $5 WHERE id = $1";

// The test on ended_at keeps the first ending. A run that a newer one has already closed as
// stopped stays that way; the update then matches no row, which is not an error.
constexpr std::string_view kFinish =
    "UPDATE sources.sync_runs SET ended_at = $2, outcome = $3, error = $4 "
    "WHERE id = $1 AND ended_at IS NULL";

// The limit is the number in runs_kept. The id settles the order of runs that started at the same
// instant, so the choice of rows to keep is definite.
constexpr std::string_view kPrune =
    "DELETE FROM sources.sync_runs WHERE account_id = $1 AND id NOT IN ("
    "SELECT id FROM sources.sync_runs WHERE account_id = $1 "
    "ORDER BY started_at DESC, id DESC LIMIT 200)";

// Sorted as in kPrune, so the rows listed first are also the last to be pruned. read_run looks the
// columns up by these names.
constexpr std::string_view kNewest =
    "SELECT id, trigger, started_at, ended_at, outcome, inserted, changed, unchanged, removed, "
    "problems, error FROM sources.sync_runs WHERE account_id = $1 "
    "ORDER BY started_at DESC, id DESC LIMIT $2";

// For a value that the database returned but that does not have the expected shape.
pg::Error undecodable(std::string what) {
    return pg::Error{.kind = pg::ErrorKind::Type, .message = std::move(what)};
}

// One malformed element fails the whole read instead of being skipped. An empty array gives an
// empty list, and further keys in an element are ignored.
pg::Result<std::vector<StoredProblem>> problems_of(const pg::Json& value) {
    const auto* array = value.if_array();
    if (array == nullptr) {
        return std::unexpected(undecodable("the run's problems are not an array"));
    }
    std::vector<StoredProblem> out;
    for (const auto& element : *array) {
        // For an element that is not an object, o is null and so are the three pointers below,
        // which lets one condition cover a wrong element, a missing key and a value that is not
        // text.
        const auto* o = element.if_object();
        const boost::json::value* code = o ? o->if_contains("code") : nullptr;
        const boost::json::value* subject = o ? o->if_contains("subject") : nullptr;
        const boost::json::value* message = o ? o->if_contains("message") : nullptr;
        if (!code || !subject || !message || !code->is_string() || !subject->is_string() ||
            !message->is_string()) {
            return std::unexpected(undecodable("a stored problem is not three texts"));
        }
        out.push_back(StoredProblem{std::string(code->get_string()),
                                    std::string(subject->get_string()),
                                    std::string(message->get_string())});
    }
    return out;
}

// Reads every column before looking at any failure, then reports the first one in the order of the
// list below. The stored problems are decoded only after that.
pg::Result<Run> read_run(const pg::Row& row) {
    auto id = row.get<SyncRunId>("id");
    auto trigger = row.get<std::string>("trigger");
    auto started = row.get<pg::Timestamp>("started_at");
    auto ended = row.get<std::optional<pg::Timestamp>>("ended_at");
    auto outcome = row.get<std::optional<std::string>>("outcome");
    auto inserted = row.get<std::int32_t>("inserted");
    auto changed = row.get<std::int32_t>("changed");
    auto unchanged = row.get<std::int32_t>("unchanged");
    auto removed = row.get<std::int32_t>("removed");
    auto problems = row.get<pg::Json>("problems");
    auto error = row.get<std::optional<std::string>>("error");
    // The pointers refer to the errors inside the results above, and null stands for a column that
    // was read. The dereferences further down rely on this loop having returned on a failure, so a
    // new column needs an entry here too.
    for (const pg::Error* e :
         {id ? nullptr : &id.error(), trigger ? nullptr : &trigger.error(),
          started ? nullptr : &started.error(), ended ? nullptr : &ended.error(),
          outcome ? nullptr : &outcome.error(), inserted ? nullptr : &inserted.error(),
          changed ? nullptr : &changed.error(), unchanged ? nullptr : &unchanged.error(),
          removed ? nullptr : &removed.error(), problems ? nullptr : &problems.error(),
          error ? nullptr : &error.error()}) {
        if (e != nullptr) {
            return std::unexpected(*e);
        }
    }
    auto stored_problems = problems_of(*problems);
    if (!stored_problems) {
        return std::unexpected(std::move(stored_problems.error()));
    }
    Run r;
    r.id = *id;
    r.trigger = std::move(*trigger);
    r.started_at = instant(*started);
    // The first dereference opens the result, the second the optional inside it; a run still open
    // leaves ended_at empty.
    if (*ended) {
        r.ended_at = instant(**ended);
    }
    r.outcome = std::move(*outcome);
    r.inserted = *inserted;
    r.changed = *changed;
    r.unchanged = *unchanged;
    r.removed = *removed;
    r.problems = std::move(*stored_problems);
    r.error = std::move(*error);
    return r;
}

}  // namespace

// The older rows must be closed before the insert: in the other order kCloseOpen would match the
// new row as well and stop it at once.
asio::awaitable<pg::Result<void>> start(pg::Executor db, SyncRunId run, SourceAccountId account,
                                        Trigger trigger, Instant at) {
    // Rounded down once and used twice, so a run that was taken over ends at exactly the instant
    // at which its successor starts.
    const pg::Timestamp when = stored(at);
    auto closed = co_await db.execute(kCloseOpen, account, when);
    if (!closed) {
        co_return std::unexpected(std::move(closed.error()));
    }
    const std::string word_text(word(trigger));
    auto inserted = co_await db.execute(kInsert, run, account, word_text, when);
    if (!inserted) {
        co_return std::unexpected(std::move(inserted.error()));
    }
    co_return pg::Result<void>{};
}

// Gives no result, since the statement is only queued here; a failure can show up only once the
// transaction sends it.
void add(pg::Transaction& tx, SyncRunId run, std::int64_t inserted, std::int64_t changed,
         std::int64_t unchanged, std::int64_t removed,
         const std::vector<source_exchange::Problem>& problems) {
    if (problems.empty()) {
        tx.queue(kAddCounts, run, inserted, changed, unchanged, removed);
        return;
    }
    boost::json::array list;
    for (const auto& p : problems) {
        boost::json::object o;
        o["code"] = p.code;
        o["subject"] = p.subject;
        o["message"] = p.message;
        list.push_back(std::move(o));
    }
    const pg::Json added(std::move(list));
    // The stored problems come first in the joined array: with 98 stored and 5 new ones, the first
    // 2 of the new ones are kept and 3 are dropped. The counters still grow by the full amounts.
    tx.queue(kAdd, run, inserted, changed, unchanged, removed, added);
}

// Closes the run, then trims the account's history. The trimming happens even when the run had
// already been closed by a newer one.
asio::awaitable<pg::Result<void>> finish(pg::Executor db, SyncRunId run, SourceAccountId account,
                                         Instant at, Outcome outcome,
                                         std::optional<std::string_view> error) {
    const pg::Timestamp when = stored(at);
    const std::string outcome_text(word(outcome));
    // Stays empty when there is no error, which stores null in the error column.
    std::optional<std::string> words;
    if (error) {
        words = std::string(*error);
    }
    auto closed = co_await db.execute(kFinish, run, when, outcome_text, words);
    if (!closed) {
        co_return std::unexpected(std::move(closed.error()));
    }
    // With 200 rows kept, a start makes 201 and this brings them back to 200.
    auto pruned = co_await db.execute(kPrune, account);
    if (!pruned) {
        co_return std::unexpected(std::move(pruned.error()));
    }
    co_return pg::Result<void>{};
}

// Newest first, at most count rows. A single row that cannot be decoded fails the whole call, so
// the caller never gets a list with silent gaps.
asio::awaitable<pg::Result<std::vector<Run>>> newest(pg::Executor db, SourceAccountId account,
                                                     std::int64_t count) {
    auto rows = co_await db.query(kNewest, account, count);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<Run> out;
    for (const pg::Row& row : *rows) {
        auto r = read_run(row);
        if (!r) {
            co_return std::unexpected(std::move(r.error()));
        }
        out.push_back(std::move(*r));
    }
    co_return out;
}

}  // namespace hub::engine::sources::store::runs
