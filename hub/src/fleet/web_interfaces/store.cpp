/*
 * Runs the SQL for web interfaces, their pins and dismissed suggestions, and maps the outcome to
 * the area's Error. Reads go in two steps: read_row takes the columns out of a database row, and
 * to_interface turns them into a WebInterface. The writes go through the executor the caller
 * passes and commit nothing themselves. A caller that changes an interface or its pin after
 * looking at it takes the row with get_locked first, in the same transaction.
 */
#include "fleet/web_interfaces/store.hpp"

#include <utility>

#include "pg/lock.hpp"

namespace hub::fleet::web_interfaces::store {

namespace {

// The left join keeps interfaces without a pin, whose two pin columns then come back null. The id
// at the end of the order settles equal creation times, so a list does not change its order
// between reads.
constexpr std::string_view kForDevices =
    "SELECT i.id, i.device_id, i.label, i.url, i.open_in, p.fingerprint_sha256, p.accepted_at "
    "FROM web_interfaces.interfaces i LEFT JOIN web_interfaces.pins p ON p.interface_id = i.id "
    "WHERE i.device_id = ANY($1) ORDER BY i.device_id, i.created_at, i.id";

// The same columns for one interface, locking its row only: the pin may be
// missing.
constexpr std::string_view kGetLocked =
    "SELECT i.id, i.device_id, i.label, i.url, i.open_in, p.fingerprint_sha256, p.accepted_at "
    "FROM web_interfaces.interfaces i LEFT JOIN web_interfaces.pins p ON p.interface_id = i.id "
    "WHERE i.id = $1 FOR UPDATE OF i";

constexpr std::string_view kInsert =
    "INSERT INTO web_interfaces.interfaces (id, device_id, label, url, open_in, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6)";

// An UPDATE that matches no row is not an SQL error, so this cannot tell that the id is gone;
// get_locked has to establish that first.
constexpr std::string_view kUpdate =
    "UPDATE web_interfaces.interfaces SET label = $2, url = $3, open_in = $4 WHERE id = $1";

constexpr std::string_view kDropPin = "DELETE FROM web_interfaces.pins WHERE interface_id = $1";

// Deleting and learning the device take one statement, so no other change can fall between them.
constexpr std::string_view kDelete =
    "DELETE FROM web_interfaces.interfaces WHERE id = $1 RETURNING device_id";

// All three values are replaced together, so a pin never shows a new fingerprint with the former
// operator or time.
constexpr std::string_view kSetPin =
    "INSERT INTO web_interfaces.pins (interface_id, fingerprint_sha256, accepted_by, accepted_at) "
    "VALUES ($1, $2, $3, $4) ON CONFLICT (interface_id) DO UPDATE SET "
    "fingerprint_sha256 = EXCLUDED.fingerprint_sha256, accepted_by = EXCLUDED.accepted_by, "
    "accepted_at = EXCLUDED.accepted_at";

// A repeated dismissal is no error and leaves the first time standing.
constexpr std::string_view kInsertDismissed =
    "INSERT INTO web_interfaces.dismissed (check_id, dismissed_at) VALUES ($1, $2) "
    "ON CONFLICT (check_id) DO NOTHING";

constexpr std::string_view kDeviceLockPrefix = "web_interfaces:";

constexpr std::string_view kDismissedAmong =
    "SELECT check_id FROM web_interfaces.dismissed WHERE check_id = ANY($1)";

// Reads one column by name and wraps a failure as a database error. T must be an optional for a
// column that may be null, as the two pin columns are.
template <class T>
std::expected<T, Error> column(const pg::Row& row, std::string_view name) {
    auto v = row.get<T>(name);
    if (!v) {
        return std::unexpected(Error::of_database(std::move(v.error())));
    }
    return std::move(*v);
}

std::expected<Row, Error> read_row(const pg::Row& row) {
    Row r;
    auto id = column<WebInterfaceId>(row, "id");
    auto device = column<DeviceId>(row, "device_id");
    auto label = column<std::string>(row, "label");
    auto url = column<std::string>(row, "url");
    auto open_in = column<std::string>(row, "open_in");
    auto fingerprint = column<std::optional<std::string>>(row, "fingerprint_sha256");
    auto accepted = column<std::optional<Instant>>(row, "accepted_at");
    // The list holds a null for a column that was read and a pointer to the error of one that was
    // not. The first error in column order is returned: if label and url both fail, label's wins.
    // The values below are dereferenced only after this loop, which proves them all present.
    for (const Error* e :
         {id ? nullptr : &id.error(), device ? nullptr : &device.error(),
          label ? nullptr : &label.error(), url ? nullptr : &url.error(),
          open_in ? nullptr : &open_in.error(), fingerprint ? nullptr : &fingerprint.error(),
          accepted ? nullptr : &accepted.error()}) {
        if (e != nullptr) {
            return std::unexpected(*e);
        }
    }
    r.id = *id;
    r.device_id = *device;
    r.label = std::move(*label);
    r.url = std::move(*url);
    r.open_in = std::move(*open_in);
    r.fingerprint_sha256 = std::move(*fingerprint);
    r.accepted_at = *accepted;
    return r;
}

}  // namespace

// Takes the row by value so that its strings can be moved out.
std::expected<WebInterface, Error> to_interface(Row row) {
    WebInterface out;
    // With either column null the interface simply has no pin. A fingerprint that is there but
    // does not parse fails the conversion instead, so a damaged pin is not mistaken for an absent
    // one.
    if (row.fingerprint_sha256 && row.accepted_at) {
        auto fp = fingerprint::CertificateFingerprint::parse(*row.fingerprint_sha256);
        if (!fp) {
            return std::unexpected(Error::unreadable());
        }
        out.pin = Pin{*fp, *row.accepted_at};
    }
    // An unknown word is an error and is not replaced by the default place to open.
    auto open_in = open_in_from_str(row.open_in);
    if (!open_in) {
        return std::unexpected(Error::unreadable());
    }
    out.id = row.id;
    out.device = row.device_id;
    out.label = std::move(row.label);
    out.url = std::move(row.url);
    out.open_in = *open_in;
    return out;
}

namespace {

// Every row read, then converted: a row that does not read is a database
// failure, one that does not convert makes the whole read unreadable.
std::expected<std::vector<WebInterface>, Error> interfaces_of(const pg::Rows& rows) {
    // Two passes give database failures precedence: if the first row has an unknown open_in and
    // the second cannot be read, the result is Database, not Unreadable. Either way one bad row
    // fails the whole list.
    std::vector<Row> read;
    read.reserve(static_cast<std::size_t>(rows.size()));
    for (const pg::Row& row : rows) {
        auto r = read_row(row);
        if (!r) {
            return std::unexpected(std::move(r.error()));
        }
        read.push_back(std::move(*r));
    }
    std::vector<WebInterface> out;
    out.reserve(read.size());
    for (Row& r : read) {
        auto i = to_interface(std::move(r));
        if (!i) {
            return std::unexpected(std::move(i.error()));
        }
        out.push_back(std::move(*i));
    }
    return out;
}

}  // namespace

// The pool and the ids are taken by value, so the coroutine holds its own copies while it is
// suspended.
asio::awaitable<std::expected<std::vector<WebInterface>, Error>> for_devices(
    pg::Pool pool, std::vector<DeviceId> devices) {
    auto rows = co_await pool.query(kForDevices, devices);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    co_return interfaces_of(*rows);
}

asio::awaitable<std::expected<std::vector<WebInterface>, Error>> for_devices(
    pg::Executor db, std::vector<DeviceId> devices) {
    auto rows = co_await db.query(kForDevices, devices);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    co_return interfaces_of(*rows);
}

// The constraint text has to match the name in the database schema; under another name the same
// violation comes out as a Database error. The name is compared before the error is moved.
Error missing_or_database(pg::Error error, std::string_view constraint, Missing missing) {
    if (pg::is_foreign_key_violation(error) && error.constraint == constraint) {
        return Error::not_found(std::move(missing));
    }
    return Error::of_database(std::move(error));
}

asio::awaitable<std::expected<WebInterface, Error>> insert(pg::Executor db, WebInterfaceId id,
                                                           DeviceId device, NewInterface fresh,
                                                           Instant created_at) {
    // The view points at a string literal, so it stays valid across the suspension below.
    const std::string_view open_in = stored(fresh.open_in);
    auto done =
        co_await db.execute(kInsert, id, device, fresh.label, fresh.url, open_in, created_at);
    if (!done) {
        co_return std::unexpected(missing_or_database(
            std::move(done.error()), "interfaces_device_id_fkey", Missing{device}));
    }
    // The result is built from the arguments, not read back, and the strings are moved only once
    // the statement has finished with them. A new id has no pin, so that field stays empty.
    WebInterface out;
    out.id = id;
    out.device = device;
    out.label = std::move(fresh.label);
    out.url = std::move(fresh.url);
    out.open_in = fresh.open_in;
    co_return out;
}

// The outer expected tells failure, the inner optional tells absence. PostgreSQL cannot lock the
// nullable side of an outer join, so the pin row stays unlocked; code that changes pins relies on
// holding the interface's row instead.
asio::awaitable<std::expected<std::optional<WebInterface>, Error>> get_locked(pg::Executor db,
                                                                              WebInterfaceId id) {
    auto rows = co_await db.query(kGetLocked, id);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    auto read = interfaces_of(*rows);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    if (read->empty()) {
        co_return std::nullopt;
    }
    co_return std::move(read->front());
}

// fields is a reference, so the caller must keep it alive until the await ends.
asio::awaitable<std::expected<void, Error>> update(pg::Executor db, WebInterfaceId id,
                                                   const NewInterface& fields) {
    const std::string_view open_in = stored(fields.open_in);
    auto done = co_await db.execute(kUpdate, id, fields.label, fields.url, open_in);
    if (!done) {
        co_return std::unexpected(Error::of_database(std::move(done.error())));
    }
    co_return std::expected<void, Error>{};
}

// Deleting a pin that is not there succeeds as well, so the caller need not look first.
asio::awaitable<std::expected<void, Error>> drop_pin(pg::Executor db, WebInterfaceId id) {
    auto done = co_await db.execute(kDropPin, id);
    if (!done) {
        co_return std::unexpected(Error::of_database(std::move(done.error())));
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::optional<DeviceId>, Error>> remove(pg::Executor db,
                                                                      WebInterfaceId id) {
    auto rows = co_await db.query(kDelete, id);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    // No returned row means that nothing was deleted, which is reported as success with no device.
    if (rows->size() == 0) {
        co_return std::nullopt;
    }
    auto device = rows->front().get<DeviceId>(0);
    if (!device) {
        co_return std::unexpected(Error::of_database(std::move(device.error())));
    }
    co_return *device;
}

// The digits written here are what to_interface parses on the next read, so the two must agree on
// the form. If the interface has gone, the foreign key reports it and the caller gets NotFound.
asio::awaitable<std::expected<void, Error>> set_pin(pg::Executor db, WebInterfaceId id,
                                                    fingerprint::CertificateFingerprint print,
                                                    events::OperatorId accepted_by,
                                                    Instant accepted_at) {
    const std::string digits = print.rendered(std::nullopt);
    auto done = co_await db.execute(kSetPin, id, digits, accepted_by, accepted_at);
    if (!done) {
        co_return std::unexpected(
            missing_or_database(std::move(done.error()), "pins_interface_id_fkey", Missing{id}));
    }
    co_return std::expected<void, Error>{};
}

// The foreign key catches a check deleted after the caller looked it up.
asio::awaitable<std::expected<void, Error>> insert_dismissed(pg::Executor db, CheckId check,
                                                             Instant dismissed_at) {
    auto done = co_await db.execute(kInsertDismissed, check, dismissed_at);
    if (!done) {
        co_return std::unexpected(missing_or_database(std::move(done.error()),
                                                      "dismissed_check_id_fkey", Missing{check}));
    }
    co_return std::expected<void, Error>{};
}

// The key is the prefix followed by the device's id, so changes to different devices use different
// keys. The lock belongs to the transaction, so db must be inside one for it to last beyond this
// statement.
asio::awaitable<std::expected<void, Error>> lock_device(pg::Executor db, DeviceId device) {
    const std::string key = std::string(kDeviceLockPrefix) + device.to_string();
    auto locked = co_await pg::lock_xact(db, key);
    if (!locked) {
        co_return std::unexpected(Error::of_database(std::move(locked.error())));
    }
    co_return std::expected<void, Error>{};
}

// An empty list of ids matches no row and gives an empty set. Ids without a dismissal are simply
// left out.
asio::awaitable<std::expected<std::unordered_set<CheckId>, Error>> dismissed_among(
    pg::Pool pool, std::vector<CheckId> checks) {
    auto rows = co_await pool.query(kDismissedAmong, checks);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::unordered_set<CheckId> out;
    for (const pg::Row& row : *rows) {
        auto v = row.get<CheckId>(0);
        if (!v) {
            co_return std::unexpected(Error::of_database(std::move(v.error())));
        }
        out.insert(*v);
    }
    co_return out;
}

}  // namespace hub::fleet::web_interfaces::store
