/*
 * Keeps maintenance windows and their targets in PostgreSQL. Reads go from SQL row to WindowRow to
 * Window, and stored data that cannot be understood ends as a database error. Each write opens a
 * nested transaction on the executor it is given and commits it only after its last step, so a
 * failure part way returns without that commit. Changes to an existing window lock its row first,
 * which also settles whether it exists. Inserting, replacing and switching return the window as
 * read back from the tables.
 */
#include "fleet/maintenance/store.hpp"

#include <date/tz.h>

#include <exception>
#include <utility>

namespace hub::fleet::maintenance {

namespace {

// The three reads share their columns; element i of both target arrays is one target.
constexpr std::string_view kAll =
    "SELECT w.id, w.name, w.timezone, w.rule, w.active_manual, w.created_at, w.updated_at, "
    "ARRAY(SELECT t.target_type FROM maintenance.window_targets t WHERE t.window_id = w.id "
    "ORDER BY t.target_type, t.target COLLATE \"C\") AS target_types, "
    "ARRAY(SELECT t.target FROM maintenance.window_targets t WHERE t.window_id = w.id "
    "ORDER BY t.target_type, t.target COLLATE \"C\") AS targets "
    "FROM maintenance.windows w ORDER BY w.name COLLATE \"C\"";
// ARRAY over a subquery gives an empty array, not NULL, when a window has no targets, so such a
// window decodes like the others.
constexpr std::string_view kFetch =
    "SELECT w.id, w.name, w.timezone, w.rule, w.active_manual, w.created_at, w.updated_at, "
    "ARRAY(SELECT t.target_type FROM maintenance.window_targets t WHERE t.window_id = w.id "
    "ORDER BY t.target_type, t.target COLLATE \"C\") AS target_types, "
    "ARRAY(SELECT t.target FROM maintenance.window_targets t WHERE t.window_id = w.id "
    "ORDER BY t.target_type, t.target COLLATE \"C\") AS targets "
    "FROM maintenance.windows w WHERE w.id = $1";
// OF w locks the window row alone, not its target rows. The lock lasts until the surrounding
// transaction ends, so a second writer that starts with this statement waits for the first.
constexpr std::string_view kLock =
    "SELECT w.id, w.name, w.timezone, w.rule, w.active_manual, w.created_at, w.updated_at, "
    "ARRAY(SELECT t.target_type FROM maintenance.window_targets t WHERE t.window_id = w.id "
    "ORDER BY t.target_type, t.target COLLATE \"C\") AS target_types, "
    "ARRAY(SELECT t.target FROM maintenance.window_targets t WHERE t.window_id = w.id "
    "ORDER BY t.target_type, t.target COLLATE \"C\") AS targets "
    "FROM maintenance.windows w WHERE w.id = $1 FOR UPDATE OF w";

// unnest walks both arrays in step: {tag, check} with {a, b} gives the rows (tag, a) and (check,
// b). Empty arrays give no rows, so a window without targets needs no special case.
constexpr std::string_view kInsertTargets =
    "INSERT INTO maintenance.window_targets (window_id, target_type, target) "
    "SELECT $1, * FROM unnest($2::text[], $3::text[])";
// $6 fills both times, so a new window starts with created_at equal to updated_at. active_manual
// is not listed and takes the column's default.
constexpr std::string_view kInsert =
    "INSERT INTO maintenance.windows (id, name, kind, timezone, rule, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $6)";
// The active_manual on the right is the old value: a window that stays manual keeps its switch,
// and one that changes to another kind is switched off. Without this, changing it back to manual
// later could find it still on. created_at is left alone.
constexpr std::string_view kReplace =
    "UPDATE maintenance.windows SET name = $2, kind = $3, timezone = $4, rule = $5, "
    "active_manual = active_manual AND $3 = 'manual', updated_at = $6 WHERE id = $1";
constexpr std::string_view kDeleteTargets =
    "DELETE FROM maintenance.window_targets WHERE window_id = $1";
constexpr std::string_view kDelete = "DELETE FROM maintenance.windows WHERE id = $1";
constexpr std::string_view kSetManual =
    "UPDATE maintenance.windows SET active_manual = $2, updated_at = $3 WHERE id = $1";

// Must match the constraint name in the database. If they differ, a duplicate name is reported as
// a database error instead of a problem on the name field.
constexpr std::string_view kNameKey = "windows_name_key";

// For rows that arrived intact but hold values this code cannot use; they take the same path as a
// failed query.
pg::Error decode_error(std::string why) {
    return pg::Error{.kind = pg::ErrorKind::Type,
                     .message = "a stored maintenance window cannot be read: " + std::move(why)};
}

Error database_error(pg::Error e) {
    return Error{.kind = Error::Kind::Database, .database = std::move(e)};
}

// Null for a name the zone database does not have. to_window refuses the row in that case, which
// is what keeps Window::timezone non-null.
const date::time_zone* zone_named(const std::string& name) {
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

namespace records {

std::string describe(const UnknownTargetType& e) {
    return "unknown target type '" + e.word + "'";
}

// Tag text is taken as it stands, while devices and checks must hold a UUID. The reason for a
// refusal is plain text, which to_window wraps with decode_error.
std::expected<Target, std::string> stored_target(std::string_view type, std::string_view text) {
    if (type == "tag") {
        return Target{std::string(text)};
    }
    if (type == "device" || type == "check") {
        auto uuid = ids::parse_uuid(text);
        if (!uuid) {
            return std::unexpected(std::string(ids::display(uuid.error())));
        }
        if (type == "device") {
            return Target{DeviceId{*uuid}};
        }
        return Target{CheckId{*uuid}};
    }
    return std::unexpected(describe(UnknownTargetType{std::string(type)}));
}

// The type list follows the column order of the three SELECT texts. Adding or moving a column
// means changing all three, this list and the names bound below together.
pg::Result<WindowRow> WindowRow::from_row(const pg::Row& row) {
    auto v = row.as<WindowId, std::string, std::string, pg::Json, bool, StoredTime, StoredTime,
                    std::vector<std::string>, std::vector<std::string>>();
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    // Binds by reference into the decoded tuple, so the strings, the document and the arrays can
    // be moved out instead of copied.
    auto& [id, name, zone, rule, active, created, updated, types, targets] = *v;
    return WindowRow{id,      std::move(name), std::move(zone),  std::move(rule),   active,
                     created, updated,         std::move(types), std::move(targets)};
}

pg::Result<Window> to_window(WindowRow row) {
    Window w;
    // Must come before the loop, which uses one index for both arrays and would read past the end
    // of a shorter target_types.
    if (row.target_types.size() != row.targets.size()) {
        return std::unexpected(decode_error("the target arrays differ in length"));
    }
    for (std::size_t i = 0; i < row.targets.size(); ++i) {
        auto target = stored_target(row.target_types[i], row.targets[i]);
        if (!target) {
            return std::unexpected(decode_error(std::move(target.error())));
        }
        w.targets.push_back(std::move(*target));
    }
    w.timezone = zone_named(row.timezone);
    if (w.timezone == nullptr) {
        return std::unexpected(decode_error("unknown time zone '" + row.timezone + "'"));
    }
    auto rule = read_rule(row.rule);
    if (!rule) {
        return std::unexpected(decode_error(std::move(rule.error())));
    }
    w.id = row.id;
    w.name = std::move(row.name);
    w.rule = std::move(*rule);
    w.active_manual = row.active_manual;
    w.created_at = row.created_at;
    w.updated_at = row.updated_at;
    return w;
}

// One unreadable row fails the whole list, so a caller never takes a partial list for the complete
// one. No rows gives an empty list, not an error.
pg::Result<std::vector<Window>> to_windows(const pg::Rows& rows) {
    std::vector<Window> out;
    for (const pg::Row& row : rows) {
        auto read = WindowRow::from_row(row);
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        auto window = to_window(std::move(*read));
        if (!window) {
            return std::unexpected(std::move(window.error()));
        }
        out.push_back(std::move(*window));
    }
    return out;
}

// Lets the database decide whether a name is taken: two inserts racing with the same name cannot
// both pass the constraint, and the loser gets a problem on the name field. Failures of other
// kinds or on other constraints stay database errors.
Error write_error(pg::Error e) {
    if (e.kind == pg::ErrorKind::Statement && e.constraint == kNameKey) {
        return Error{.kind = Error::Kind::Validation,
                     .problems = {api_errors::FieldError::make(
                         "name", "That name is already taken. Choose another.")}};
    }
    return database_error(std::move(e));
}

}  // namespace records

namespace store {

namespace {

// The column keeps microseconds.
pg::Timestamp stamp_of(clock::Instant at) {
    // Rounds down, so the stored time is never later than the given one: a fraction of .1234567
    // seconds becomes .123456.
    return std::chrono::floor<std::chrono::microseconds>(at);
}

// Shared by fetch and lock, which differ only in the SQL. The text is held as a view while the
// coroutine waits, so it must outlive the call, as the constants above do.
asio::awaitable<Result<Window>> one_window(pg::Executor db, std::string_view sql, WindowId id) {
    auto rows = co_await db.query(sql, id);
    if (!rows) {
        co_return std::unexpected(database_error(std::move(rows.error())));
    }
    // Has to precede front(), which needs a row. This is where NotFound arises, so replace, remove
    // and set_manual get it from their lock step.
    if (rows->size() == 0) {
        co_return std::unexpected(Error{.kind = Error::Kind::NotFound, .window = id});
    }
    auto read = records::WindowRow::from_row(rows->front());
    if (!read) {
        co_return std::unexpected(database_error(std::move(read.error())));
    }
    auto window = records::to_window(std::move(*read));
    if (!window) {
        co_return std::unexpected(database_error(std::move(window.error())));
    }
    co_return std::move(*window);
}

// Begins a transaction on the given executor and turns a failure into this area's Error. The
// caller owns the result and must pass it to release for its work to count.
asio::awaitable<Result<pg::Transaction>> savepoint(pg::Executor db) {
    auto nested = co_await pg::begin(db);
    if (!nested) {
        co_return std::unexpected(database_error(std::move(nested.error())));
    }
    co_return std::move(*nested);
}

// Takes the transaction by reference, so the caller must keep it alive until the commit has
// finished.
asio::awaitable<Result<void>> release(pg::Transaction& nested) {
    auto done = co_await nested.commit();
    if (!done) {
        co_return std::unexpected(database_error(std::move(done.error())));
    }
    co_return Result<void>{};
}

}  // namespace

// One statement reads windows and targets together, so both come from the same snapshot and no
// transaction is needed.
asio::awaitable<Result<std::vector<Window>>> all(pg::Pool pool) {
    auto rows = co_await pool.query(kAll);
    if (!rows) {
        co_return std::unexpected(database_error(std::move(rows.error())));
    }
    auto windows = records::to_windows(*rows);
    if (!windows) {
        co_return std::unexpected(database_error(std::move(windows.error())));
    }
    co_return std::move(*windows);
}

asio::awaitable<Result<Window>> fetch(pg::Executor db, WindowId id) {
    co_return co_await one_window(db, kFetch, id);
}

// The lock is useful only while a transaction is open, so db should be one; the callers below pass
// their nested transaction.
asio::awaitable<Result<Window>> lock(pg::Executor db, WindowId id) {
    co_return co_await one_window(db, kLock, id);
}

// Only adds rows; replace clears the old ones first. The targets are held by reference across the
// waits, so the caller's vector must live until this completes.
asio::awaitable<Result<void>> insert_targets(pg::Executor db, WindowId id,
                                             const std::vector<Target>& targets) {
    std::vector<std::string> types;
    std::vector<std::string> values;
    types.reserve(targets.size());
    values.reserve(targets.size());
    // Both arrays are filled in the same pass because kInsertTargets pairs them by position.
    for (const Target& t : targets) {
        types.emplace_back(stored(t.type()));
        values.push_back(t.value());
    }
    auto nested = co_await savepoint(db);
    if (!nested) {
        co_return std::unexpected(std::move(nested.error()));
    }
    // Runs in a transaction of its own, nested inside the one insert or replace has opened.
    auto written = co_await nested->execute(kInsertTargets, id, types, values);
    if (!written) {
        co_return std::unexpected(records::write_error(std::move(written.error())));
    }
    co_return co_await release(*nested);
}

asio::awaitable<Result<Window>> insert(pg::Executor db, WindowId id, NewWindow window,
                                       clock::Instant at) {
    auto nested = co_await savepoint(db);
    if (!nested) {
        co_return std::unexpected(std::move(nested.error()));
    }
    // The kind column is derived from the rule, so it cannot disagree with the document written
    // beside it.
    const std::string kind(stored(kind_of(window.rule)));
    // Needs a non-null zone, which rules::validate ensures for a NewWindow.
    const std::string zone(window.timezone->name());
    const pg::Json rule = rule_document(window.rule);
    const pg::Timestamp stamp = stamp_of(at);
    auto inserted = co_await nested->execute(kInsert, id, window.name, kind, zone, rule, stamp);
    if (!inserted) {
        co_return std::unexpected(records::write_error(std::move(inserted.error())));
    }
    auto targets = co_await insert_targets(*nested, id, window.targets);
    if (!targets) {
        co_return std::unexpected(std::move(targets.error()));
    }
    // Read back before the commit, so a failure here also leaves the insert uncommitted. The
    // result carries the microsecond times and the sorted target order that later reads will show.
    auto stored_window = co_await fetch(*nested, id);
    if (!stored_window) {
        co_return std::unexpected(std::move(stored_window.error()));
    }
    auto released = co_await release(*nested);
    if (!released) {
        co_return std::unexpected(std::move(released.error()));
    }
    co_return std::move(*stored_window);
}

asio::awaitable<Result<Replaced>> replace(pg::Executor db, WindowId id, NewWindow window,
                                          clock::Instant at) {
    auto nested = co_await savepoint(db);
    if (!nested) {
        co_return std::unexpected(std::move(nested.error()));
    }
    // Comes before any write: a missing window ends here as NotFound, and the returned "before" is
    // the state this call replaces.
    auto before = co_await lock(*nested, id);
    if (!before) {
        co_return std::unexpected(std::move(before.error()));
    }
    const std::string kind(stored(kind_of(window.rule)));
    const std::string zone(window.timezone->name());
    const pg::Json rule = rule_document(window.rule);
    const pg::Timestamp stamp = stamp_of(at);
    auto updated = co_await nested->execute(kReplace, id, window.name, kind, zone, rule, stamp);
    if (!updated) {
        co_return std::unexpected(records::write_error(std::move(updated.error())));
    }
    // Must run before insert_targets, or it would delete the new rows too. Targets that have not
    // changed are deleted and written again.
    auto cleared = co_await nested->execute(kDeleteTargets, id);
    if (!cleared) {
        co_return std::unexpected(records::write_error(std::move(cleared.error())));
    }
    auto targets = co_await insert_targets(*nested, id, window.targets);
    if (!targets) {
        co_return std::unexpected(std::move(targets.error()));
    }
    auto after = co_await fetch(*nested, id);
    if (!after) {
        co_return std::unexpected(std::move(after.error()));
    }
    auto released = co_await release(*nested);
    if (!released) {
        co_return std::unexpected(std::move(released.error()));
    }
    co_return Replaced{std::move(*before), std::move(*after)};
}

asio::awaitable<Result<Window>> remove(pg::Executor db, WindowId id) {
    auto nested = co_await savepoint(db);
    if (!nested) {
        co_return std::unexpected(std::move(nested.error()));
    }
    // Read before the delete, since this copy is what the caller gets back once the row is gone.
    auto before = co_await lock(*nested, id);
    if (!before) {
        co_return std::unexpected(std::move(before.error()));
    }
    auto deleted = co_await nested->execute(kDelete, id);
    if (!deleted) {
        co_return std::unexpected(records::write_error(std::move(deleted.error())));
    }
    auto released = co_await release(*nested);
    if (!released) {
        co_return std::unexpected(std::move(released.error()));
    }
    co_return std::move(*before);
}

asio::awaitable<Result<Window>> set_manual(pg::Executor db, WindowId id, bool active,
                                           clock::Instant at) {
    auto nested = co_await savepoint(db);
    if (!nested) {
        co_return std::unexpected(std::move(nested.error()));
    }
    auto before = co_await lock(*nested, id);
    if (!before) {
        co_return std::unexpected(std::move(before.error()));
    }
    // Checked under the row lock, so a concurrent replace cannot change the kind between this test
    // and the update. For other kinds the call ends with a problem on id and writes nothing.
    if (!std::holds_alternative<rule::Manual>(before->rule)) {
        co_return std::unexpected(
            Error{.kind = Error::Kind::Validation,
                  .problems = {api_errors::FieldError::make(
                      "id", "Only a manual window can be switched on or off.")}});
    }
    const pg::Timestamp stamp = stamp_of(at);
    // Writes even when the switch already has the requested value, so updated_at moves on each
    // successful call.
    auto switched = co_await nested->execute(kSetManual, id, active, stamp);
    if (!switched) {
        co_return std::unexpected(records::write_error(std::move(switched.error())));
    }
    auto after = co_await fetch(*nested, id);
    if (!after) {
        co_return std::unexpected(std::move(after.error()));
    }
    auto released = co_await release(*nested);
    if (!released) {
        co_return std::unexpected(std::move(released.error()));
    }
    co_return std::move(*after);
}

}  // namespace store

}  // namespace hub::fleet::maintenance
