#pragma once

// The hub's background tasks, started once while serving starts and aborted
// when it ends: the daily retention and access-pruning jobs, then each
// area's periodic loop, in a fixed order.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "engine/sources/sources.hpp"
#include "fleet/builds/updates.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/metrics/feed.hpp"
#include "fleet/targets/targets.hpp"
#include "fleet/vpn/broker/broker.hpp"
#include "fleet/vpn/feed.hpp"
#include "pg/pool.hpp"
#include "runtime/task.hpp"

namespace hub::fleet::builds::publishing {
class Bucket;
}

namespace hub::upkeep {

// The shared services the tasks get their own handles of.
struct UpkeepServices {
    boost::asio::any_io_executor executor;
    pg::Pool pool;
    clock::SharedClock clock;
    fleet::events::Bus bus;  // every task but the daily jobs
    std::shared_ptr<const fleet::credentials::vault::Vault> vault;
    fleet::targets::AddressPolicy policy;
    // The local API of the hub's own VPN node, when configured.
    std::optional<std::string> vpn_local_api;
    // Where the metrics collector announces what it stored.
    fleet::metrics::feed::Feed metrics_feed = fleet::metrics::feed::Feed::make();
    // Where the build lease sweep and the publisher announce the jobs they
    // change: the schema's own copy.
    fleet::builds::updates::Updates build_updates = fleet::builds::updates::Updates::make();
    // The release bucket the publisher reads and writes; none when this hub
    // does not publish, with the reason its jobs fail with.
    std::shared_ptr<const fleet::builds::publishing::Bucket> release_bucket;
    // none: publishing is not set up or the updater key cannot be used.
    std::optional<std::string> publishing_off;
    // The hub's lanes, which the notification dispatcher spreads its sends
    // over; none: everything on `executor`.
    std::vector<boost::asio::any_io_executor> lanes;
    // Where the VPN reader publishes, and the broker client it shares.
    std::optional<fleet::vpn::feed::Feed> vpn_feed;
    std::optional<fleet::vpn::broker::Broker> vpn_broker;
    // The source engine's handle, whose scheduler runs here.
    std::optional<engine::sources::Reach> sources;
};

// Starts every task and gives their handles in the order they started.
std::vector<runtime::Task<void>> spawn(const UpkeepServices& services);

// The warning of a failed pass of a periodic loop: "scheduled job failed"
// with `job` and `fault`.
void job_failed(std::string_view job, std::string_view fault);

}  // namespace hub::upkeep
