/*
 * Converts between stored check rows and the area's types, in both directions. Reading takes two
 * stages: check_row copies the columns into a CheckRow with the database's signed numbers and
 * text, then into_due or into_check validates the numbers and decodes the configuration. The two
 * treat an unreadable configuration differently: into_due keeps the check with none, while
 * into_check fails. For writes, stored_config prepares the document and write_error translates
 * what the database refused.
 */
#include "fleet/checks/store/rows.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <utility>

#include "json/json.hpp"

namespace hub::fleet::checks::store::rows {

namespace {

struct Refusal {
    std::string_view constraint;
    std::string_view field;
    std::string_view message;
};

// Matched by exact constraint name, so renaming a constraint in the schema without changing it
// here turns its message into a plain database error. The limits in the sentences are only text
// and must be kept in step with the constraints.
constexpr Refusal kRefusals[] = {
    {"checks_name_check", "name", "A check name is 1 to 200 characters."},
    {"checks_device_id_name_key", "name", "Another check on this device has that name."},
    {"checks_parent_fkey", "parentId", "The parent must be a group check on the same device."},
    {"checks_group_parent_check", "parentId", "A group cannot belong to a group."},
    {"checks_device_id_fkey", "deviceId", "There is no such device."},
    {"checks_interval_seconds_check", "intervalSeconds", "The interval is 10 to 86400 seconds."},
    {"checks_domain_expiry_interval_check", "intervalSeconds",
     "A domain expiry check runs at most once an hour: the interval is 3600 seconds or more."},
    {"checks_retries_check", "retries", "Retries are 0 to 10."},
    {"checks_domain_expiry_retries_check", "retries",
     "A domain expiry check does not retry: it runs at most once an hour, so retries is 0."},
    {"checks_retry_interval_seconds_check", "retryIntervalSeconds",
     "The retry interval is 5 to 3600 seconds."},
    {"checks_degraded_threshold_ms_check", "degradedThresholdMs",
     "The Degraded limit is 1 to 600000 milliseconds."},
};

template <class T>
pg::Result<T> column(const pg::Row& row, std::string_view name) {
    return row.get<T>(name);
}

// SQLSTATE class 23 is integrity constraint violation, for example 23505 for a duplicate key and
// 23514 for a failed check.
bool is_constraint_violation(const pg::Error& e) {
    return e.kind == pg::ErrorKind::Statement && e.sqlstate.starts_with("23");
}

// The stored numbers of a row, checked in the order the conversions need.
struct Numbers {
    std::uint32_t interval = 0;
    std::uint8_t retries = 0;
    std::uint32_t retry_interval = 0;
    std::uint32_t degraded = 0;
    Status status = Status::Unknown;
    std::uint32_t failures = 0;
};

// Rejects what the casts below would silently change: an interval of -1 would become 4294967295,
// and 256 retries would become 0. Only the range of the target types is tested here, not the
// narrower limits an operator must respect.
std::expected<Numbers, Error> numbers(const CheckRow& r) {
    if (r.interval_seconds < 0 || r.retries < 0 || r.retries > 255 ||
        r.retry_interval_seconds < 0 || r.degraded_threshold_ms < 0) {
        return std::unexpected(Error::of_database(out_of_range()));
    }
    auto status = status_of(r.status);
    if (!status) {
        return std::unexpected(Error::of_database(std::move(status.error())));
    }
    if (r.failures < 0) {
        return std::unexpected(Error::of_database(out_of_range()));
    }
    return Numbers{static_cast<std::uint32_t>(r.interval_seconds),
                   static_cast<std::uint8_t>(r.retries),
                   static_cast<std::uint32_t>(r.retry_interval_seconds),
                   static_cast<std::uint32_t>(r.degraded_threshold_ms),
                   *status,
                   static_cast<std::uint32_t>(r.failures)};
}

}  // namespace

pg::Error out_of_range() {
    return pg::Error{.kind = pg::ErrorKind::Type,
                     .message = "a stored check value is out of range"};
}

pg::Result<CheckRow> check_row(const pg::Row& row) {
    CheckRow r;
// The member's name doubles as the column's name and its declared type selects the decoding, so a
// CheckRow member must be spelled exactly like its column. The first column that fails returns its
// error. A new column needs a member, a line below and a place in kColumns.
#define PELKO_COLUMN(NAME)                               \
    if (auto v = column<decltype(r.NAME)>(row, #NAME)) { \
        r.NAME = std::move(*v);                          \
    } else {                                             \
        return std::unexpected(std::move(v.error()));    \
    }
    PELKO_COLUMN(id)
    PELKO_COLUMN(device_id)
    PELKO_COLUMN(parent_id)
    PELKO_COLUMN(type)
    PELKO_COLUMN(name)
    PELKO_COLUMN(interval_seconds)
    PELKO_COLUMN(retries)
    PELKO_COLUMN(retry_interval_seconds)
    PELKO_COLUMN(degraded_threshold_ms)
    PELKO_COLUMN(invert)
    PELKO_COLUMN(paused)
    PELKO_COLUMN(config)
    PELKO_COLUMN(created_at)
    PELKO_COLUMN(updated_at)
    PELKO_COLUMN(status)
    PELKO_COLUMN(failures)
    PELKO_COLUMN(next_due_at)
    PELKO_COLUMN(last_beat_at)
    PELKO_COLUMN(cert_not_after)
    PELKO_COLUMN(domain_not_after)
    PELKO_COLUMN(resolved_ip)
    PELKO_COLUMN(push_token)
#undef PELKO_COLUMN
    return r;
}

pg::Result<Status> status_of(std::string_view text) {
    if (auto s = hub::status::from_stored(text)) {
        return *s;
    }
    return std::unexpected(out_of_range());
}

std::optional<config::CheckConfig> config_of(std::string_view type, const pg::Json& stored) {
    const boost::json::object* o = stored.if_object();
    // The type lives in its own column; a second one inside the document could contradict it, so
    // such a document is refused.
    if (o == nullptr || o->contains("type")) {
        return std::nullopt;
    }
    if ((type == "group" || type == "push") && !o->empty()) {
        return std::nullopt;
    }
    // Goes through text to get from the database's JSON value to the one the record decodes. For
    // type "http", a stored {"url": "x"} becomes {"type": "http", "url": "x"}.
    auto document = json::parse(boost::json::serialize(*o));
    if (!document || document->if_object() == nullptr) {
        return std::nullopt;
    }
    json::Object tagged;
    tagged.insert("type", std::string(type));
    for (auto& member : *document->if_object()) {
        tagged.insert(std::move(member.key), std::move(member.value));
    }
    auto c = config::CheckConfig::deserialize(json::Value(std::move(tagged)));
    if (!c) {
        return std::nullopt;
    }
    return std::move(*c);
}

// The inverse of config_of, which refuses a document that still carries "type"; hence the member
// is left out here.
pg::Json stored_config(const config::CheckConfig& c) {
    const json::Value document = c.serialize();
    json::Object out;
    if (const json::Object* o = document.if_object()) {
        for (const auto& member : *o) {
            if (member.key != "type") {
                out.insert(member.key, member.value);
            }
        }
    }
    // The record writes plain JSON, which the database's reader accepts.
    return boost::json::parse(json::write(json::Value(std::move(out))));
}

// Numbers or a status word out of range fail the row, but a configuration that does not decode
// only leaves `config` empty, so the caller must test it before use.
std::expected<Due, Error> into_due(CheckRow row) {
    auto n = numbers(row);
    if (!n) {
        return std::unexpected(std::move(n.error()));
    }
    Due d;
    d.config = config_of(row.type, row.config);
    d.id = row.id;
    d.device_id = row.device_id;
    d.parent_id = row.parent_id;
    d.interval_seconds = n->interval;
    d.retry_interval_seconds = n->retry_interval;
    d.degraded_threshold_ms = n->degraded;
    d.retries = n->retries;
    d.invert = row.invert;
    d.status = n->status;
    d.failures = n->failures;
    d.next_due_at = row.next_due_at;
    d.last_beat_at = row.last_beat_at;
    return d;
}

std::expected<Check, Error> into_check(CheckRow row) {
    // Checked before the configuration: a row with both a bad number and an unreadable
    // configuration reports the database error.
    auto n = numbers(row);
    if (!n) {
        return std::unexpected(std::move(n.error()));
    }
    auto config = config_of(row.type, row.config);
    if (!config) {
        return std::unexpected(Error::unreadable_config(row.id));
    }
    // Initialised by position, so the order must follow the members of Check. Several neighbours
    // share a type, such as `created_at` and `updated_at`, and swapping them would still compile.
    // The row's type is not passed, as Check::type() takes it from the configuration.
    return Check{row.id,
                 row.device_id,
                 row.parent_id,
                 std::move(row.name),
                 n->interval,
                 n->retries,
                 n->retry_interval,
                 n->degraded,
                 row.invert,
                 row.paused,
                 std::move(*config),
                 row.created_at,
                 row.updated_at,
                 n->status,
                 n->failures,
                 row.next_due_at,
                 row.last_beat_at,
                 row.cert_not_after,
                 row.domain_not_after,
                 row.resolved_ip,
                 std::move(row.push_token)};
}

Error write_error(pg::Error e) {
    if (is_constraint_violation(e)) {
        // A taken push token has its own error kind instead of a field message, so it is handled
        // ahead of the table.
        if (e.constraint == "checks_push_token_key") {
            return Error::of(Error::Kind::PushTokenTaken);
        }
        for (const Refusal& r : kRefusals) {
            if (e.constraint == r.constraint) {
                return Error::invalid(r.field, r.message);
            }
        }
    }
    // Reached by failures that are not constraint violations and by violations of constraints the
    // table does not list.
    return Error::of_database(std::move(e));
}

}  // namespace hub::fleet::checks::store::rows
