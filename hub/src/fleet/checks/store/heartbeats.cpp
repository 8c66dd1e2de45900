/*
 * Runs the two batched reads over checks.heartbeats and turns their rows into Heartbeat values.
 * Both statements unnest an array of check ids and join a LATERAL subquery to each id, so the
 * LIMIT counts per check and a check without beats yields no row. Column 0 is the check id and the
 * beat starts at column 1, the offset both readers pass to heartbeat_of. The first row that does
 * not decode ends the whole read with an error; no partial result is returned.
 */
#include "fleet/checks/store/heartbeats.hpp"

#include <string_view>
#include <utility>

#include "fleet/checks/store/rows.hpp"

namespace hub::fleet::checks::store::heartbeats {

namespace {

constexpr std::string_view kLatest =
    "SELECT c.id, h.at, h.status, h.response_time_ms, h.message FROM unnest($1::uuid[]) AS c(id) "
    "CROSS JOIN LATERAL ( SELECT at, status, response_time_ms, message FROM checks.heartbeats "
    "WHERE check_id = c.id ORDER BY at DESC LIMIT 1) h";
// A null $2 becomes 'infinity', so a key without `after` starts at the newest beat. The comparison
// is strict: passing the instant of a page's last beat as the next `after` does not return that
// beat again.
constexpr std::string_view kPages =
    "SELECT c.id, h.at, h.status, h.response_time_ms, h.message FROM unnest($1::uuid[]) AS c(id) "
    "CROSS JOIN LATERAL ( SELECT at, status, response_time_ms, message FROM checks.heartbeats "
    "WHERE check_id = c.id AND at < COALESCE($2::timestamptz, 'infinity') ORDER BY at DESC "
    "LIMIT $3) h ORDER BY c.id, h.at DESC";

}  // namespace

std::size_t PageKeyHash::operator()(const PageKey& k) const noexcept {
    std::size_t h = std::hash<CheckId>{}(k.check);
    h = h * 31 + k.limit;
    // Equal keys must hash alike, so `after` is mixed in only when present. Having none and being
    // exactly at the epoch may collide; operator== still tells them apart.
    if (k.after) {
        h = h * 31 + std::hash<std::int64_t>{}(k.after->time_since_epoch().count());
    }
    return h;
}

std::expected<Heartbeat, Error> heartbeat_of(const pg::Row& row, int first) {
    auto at = row.get<pg::Timestamp>(first);
    auto word = row.get<std::string>(first + 1);
    auto response = row.get<std::optional<std::int32_t>>(first + 2);
    auto message = row.get<std::optional<std::string>>(first + 3);
    if (!at) {
        return std::unexpected(Error::of_database(std::move(at.error())));
    }
    if (!word) {
        return std::unexpected(Error::of_database(std::move(word.error())));
    }
    if (!response) {
        return std::unexpected(Error::of_database(std::move(response.error())));
    }
    if (!message) {
        return std::unexpected(Error::of_database(std::move(message.error())));
    }
    auto status = rows::status_of(*word);
    if (!status) {
        return std::unexpected(Error::of_database(std::move(status.error())));
    }
    Heartbeat beat;
    beat.at = *at;
    beat.status = *status;
    // A negative stored time leaves the field unset, since the cast would turn -1 into 4294967295.
    // Zero is kept.
    if (*response && **response >= 0) {
        beat.response_time_ms = static_cast<std::uint32_t>(**response);
    }
    beat.message = std::move(*message);
    return beat;
}

asio::awaitable<std::expected<std::unordered_map<CheckId, Heartbeat>, Error>> latest(
    pg::Pool pool, std::vector<CheckId> checks) {
    auto found = co_await pool.query(kLatest, checks);
    if (!found) {
        co_return std::unexpected(Error::of_database(std::move(found.error())));
    }
    std::unordered_map<CheckId, Heartbeat> out;
    for (const pg::Row& row : *found) {
        auto id = row.get<CheckId>(0);
        if (!id) {
            co_return std::unexpected(Error::of_database(std::move(id.error())));
        }
        auto beat = heartbeat_of(row, 1);
        if (!beat) {
            co_return std::unexpected(std::move(beat.error()));
        }
        out.insert_or_assign(*id, std::move(*beat));
    }
    co_return out;
}

asio::awaitable<std::expected<Pages, Error>> pages(pg::Pool pool, std::vector<PageKey> keys) {
    struct Shape {
        std::uint32_t limit;
        std::optional<pg::Timestamp> after;
        std::vector<CheckId> checks;
    };
    // Groups the keys by shape. Keys (A, 50, none), (B, 50, none) and (A, 20, none) make two
    // shapes, 50 with [A, B] and 20 with [A], and so two statements.
    std::vector<Shape> shapes;
    for (const PageKey& k : keys) {
        Shape* shape = nullptr;
        for (Shape& s : shapes) {
            if (s.limit == k.limit && s.after == k.after) {
                shape = &s;
                break;
            }
        }
        if (shape == nullptr) {
            shapes.push_back(Shape{k.limit, k.after, {}});
            // Taken after the push_back, which may move the elements; the pointer is used only
            // within this pass.
            shape = &shapes.back();
        }
        shape->checks.push_back(k.check);
    }
    Pages out;
    for (const Shape& s : shapes) {
        const std::int64_t limit = s.limit;
        auto found = co_await pool.query(kPages, s.checks, s.after, limit);
        if (!found) {
            co_return std::unexpected(Error::of_database(std::move(found.error())));
        }
        for (const pg::Row& row : *found) {
            auto id = row.get<CheckId>(0);
            if (!id) {
                co_return std::unexpected(Error::of_database(std::move(id.error())));
            }
            auto beat = heartbeat_of(row, 1);
            if (!beat) {
                co_return std::unexpected(std::move(beat.error()));
            }
            // The key is rebuilt from the shape, so it equals the one the caller passed. Appending
            // keeps the newest-first order of the statement.
            out[PageKey{*id, s.limit, s.after}].push_back(std::move(*beat));
        }
    }
    co_return out;
}

}  // namespace hub::fleet::checks::store::heartbeats
