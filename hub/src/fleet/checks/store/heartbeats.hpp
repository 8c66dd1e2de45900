#pragma once

// The reads of stored heartbeats: the newest of each of many checks, and
// pages of many checks newest first, each in one statement per batch (per
// distinct page shape).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "fleet/checks/error.hpp"
#include "fleet/checks/model.hpp"
#include "pg/pool.hpp"
#include "pg/rows.hpp"

namespace hub::fleet::checks::store::heartbeats {

namespace asio = boost::asio;
using model::Heartbeat;

// One page of one check: at most `limit` beats strictly older than `after`
// (all of them when there is none).
struct PageKey {
    CheckId check;
    std::uint32_t limit = 0;
    std::optional<pg::Timestamp> after;
    friend bool operator==(const PageKey&, const PageKey&) = default;
};

struct PageKeyHash {
    std::size_t operator()(const PageKey& k) const noexcept;
};

using Pages = std::unordered_map<PageKey, std::vector<Heartbeat>, PageKeyHash>;

// The one conversion of a stored heartbeat row (at, status, response time,
// message from column `first` on); a status word outside the five is a
// database error.
std::expected<Heartbeat, Error> heartbeat_of(const pg::Row& row, int first);

// The newest beat of each listed check that has one.
asio::awaitable<std::expected<std::unordered_map<CheckId, Heartbeat>, Error>> latest(
    pg::Pool pool, std::vector<CheckId> checks);

// Each key's beats, newest first; keys without a beat are absent. One
// statement per distinct (limit, after) pair, in order of first appearance.
asio::awaitable<std::expected<Pages, Error>> pages(pg::Pool pool, std::vector<PageKey> keys);

}  // namespace hub::fleet::checks::store::heartbeats
