#include "fleet/access/store/attempts.hpp"

namespace hub::fleet::access::store::attempts {

namespace {

constexpr std::string_view start_attempt_sql =
    "insert into access.login_attempts (id, at, username, client_addr, ok) values ($1, $2, $3, "
    "$4, false)";
constexpr std::string_view failures_sql =
    "select at from access.login_attempts where client_addr = $1 and not ok and not refused and "
    "at > $2 and at <= $3 and id <> $4 order by at";
constexpr std::string_view finish_attempt_sql =
    "update access.login_attempts set ok = $2, refused = $3 where id = $1";

pg::Timestamp stored_time(Instant at) {
    return std::chrono::floor<std::chrono::microseconds>(at);
}

}  // namespace

asio::ip::address canonical(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

asio::awaitable<pg::Result<Started>> start_attempt(pg::Pool pool, Instant at, std::string username,
                                                   asio::ip::address client) {
    Started started{AttemptId{events::new_uuid_v7()}, at, canonical(client)};
    auto done = co_await pool.execute(start_attempt_sql, started.id, stored_time(at), username,
                                      started.client);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return started;
}

asio::awaitable<pg::Result<std::vector<Instant>>> failures(pg::Executor db,
                                                           asio::ip::address client, Instant at,
                                                           AttemptId current) {
    auto rows = co_await db.query(failures_sql, canonical(client),
                                  stored_time(at - failure_look_back), stored_time(at), current);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<Instant> times;
    for (const auto& row : *rows) {
        auto t = row.get<pg::Timestamp>(0);
        if (!t) {
            co_return std::unexpected(std::move(t.error()));
        }
        times.push_back(std::chrono::time_point_cast<Instant::duration>(*t));
    }
    co_return times;
}

asio::awaitable<pg::Result<void>> finish_attempt(pg::Executor db, AttemptId id, bool refused) {
    auto done = co_await db.execute(finish_attempt_sql, id, !refused, refused);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return pg::Result<void>{};
}

}  // namespace hub::fleet::access::store::attempts
