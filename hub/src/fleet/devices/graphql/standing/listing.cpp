#include "fleet/devices/graphql/standing/listing.hpp"

#include <utility>

#include "api_errors.hpp"
#include "clock.hpp"
#include "fleet/checks/checks.hpp"
#include "fleet/devices/graphql/error.hpp"
#include "fleet/devices/store.hpp"

namespace hub::fleet::devices::graphql::standing::listing {

namespace {

namespace gql = ::graphql;
namespace asio = boost::asio;
using Listed = std::expected<connection::DeviceConnection, gql::Error>;

asio::awaitable<Listed> by_name(pg::Pool pool, filter::ListArgs args) {
    std::optional<std::string> after;
    if (args.cursor) {
        after = args.cursor->name;
    }
    auto page = co_await store::list(std::move(pool), args.filter, after, args.first);
    if (!page) {
        co_return std::unexpected(error::to_graphql(page.error()));
    }
    const std::uint64_t total = page->total < 0 ? 0 : static_cast<std::uint64_t>(page->total);
    co_return connection::DeviceConnection::make(std::move(page->devices), page->has_next, total);
}

asio::awaitable<Listed> in_memory(pg::Pool pool, clock::SharedClock clock, DeviceSort order,
                                  filter::ListArgs args) {
    auto matches = co_await store::filtered(pool, args.filter);
    if (!matches) {
        co_return std::unexpected(error::to_graphql(matches.error()));
    }
    std::vector<DeviceId> ids;
    ids.reserve(matches->size());
    for (const Device& d : *matches) {
        ids.push_back(d.id);
    }
    const checks::uptime::Instant now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->now());
    ranking::Readings readings;
    if (order == DeviceSort::Status || !args.statuses.empty()) {
        auto statuses = co_await checks::statuses(pool, now, ids);
        if (!statuses) {
            co_return std::unexpected(error::internal(statuses.error()));
        }
        readings.statuses = std::move(*statuses);
    }
    if (order == DeviceSort::Uptime) {
        auto uptimes = co_await checks::uptimes(pool, ids, checks::uptime::UptimeWindow::Day, now);
        if (!uptimes) {
            co_return std::unexpected(error::internal(uptimes.error()));
        }
        readings.uptimes = std::move(*uptimes);
    }
    std::vector<ranking::Ranked> ranked =
        ranking::arrange(std::move(*matches), order, readings, args.statuses);
    const std::uint64_t total = ranked.size();
    ranking::RankedPage page = ranking::page(ranked, order, args.cursor, args.first);
    co_return connection::DeviceConnection::with_cursors(std::move(page.edges), page.has_next,
                                                         total);
}

}  // namespace

asio::awaitable<Listed> list(const gql::ResolveContext& ctx, DeviceSort order,
                             filter::ListArgs args) {
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    if (order == DeviceSort::Name && args.statuses.empty()) {
        co_return co_await by_name(pool->get(), std::move(args));
    }
    auto clock = api_errors::schema_dependency<clock::SharedClock>(ctx);
    if (!clock) {
        co_return std::unexpected(std::move(clock.error()));
    }
    co_return co_await in_memory(pool->get(), clock->get(), order, std::move(args));
}

}  // namespace hub::fleet::devices::graphql::standing::listing
