#pragma once

// The shared services made once by the serving sequence and handed to the
// schema and to the routes of the areas that need them.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "clock.hpp"
#include "config.hpp"
#include "engine/sources/sources.hpp"
#include "fleet/builds/publishing/bucket.hpp"
#include "fleet/builds/updates.hpp"
#include "fleet/credentials/secret.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/metrics/feed.hpp"
#include "fleet/sessions/live.hpp"
#include "fleet/targets/targets.hpp"
#include "fleet/trust/sightings.hpp"
#include "fleet/vpn/broker/broker.hpp"
#include "fleet/vpn/feed.hpp"
#include "pg/pool.hpp"

namespace hub::web_client {
struct Site;
}

namespace hub::schema {

// The shared services made once by the serving sequence. The schema keeps
// every member as shared data, so resolvers, routes and background tasks use
// the same instances.
struct Dependencies {
    std::shared_ptr<const config::Config> config;
    std::optional<pg::Pool> pool;  // always set when serving; schema tests run without one
    // The current time for token expiry and the audit writer; without it
    // nobody counts as signed in.
    clock::SharedClock clock;
    std::optional<fleet::events::Bus> bus;
    // What the agent push and the collector stored, for `metricsAdded`.
    std::optional<fleet::metrics::feed::Feed> metrics_feed;
    // The one stream of build job changes; the background tasks that change
    // jobs hold copies of it.
    std::optional<fleet::builds::updates::Updates> build_updates;
    // The release bucket builders upload to; none on a hub that does not
    // publish releases. It never changes while the hub runs.
    fleet::builds::publishing::SharedBucket release_bucket;
    // Opens what the hub sealed: second-factor secrets and device credentials.
    std::shared_ptr<const fleet::credentials::vault::Vault> vault;
    // What the hub sends its gateway first; none without PELKO_GATEWAY_SECRET_FILE.
    std::shared_ptr<const fleet::credentials::secret::Secret> gateway_secret;
    // The host keys and certificates connection tests saw: made empty when
    // serving starts, shared with the live registry.
    std::optional<fleet::trust::sightings::Sightings> sightings;
    // What the hub's SSH links and connection tests may reach.
    std::optional<fleet::targets::AddressPolicy> policy;
    // The live-session registry: pending tickets, running tunnels and the
    // broadcast of session changes.
    std::optional<fleet::sessions::live::Live> live;
    // The newest VPN picture, and the hub's one broker client (none without
    // a broker socket); both made when serving starts.
    std::optional<fleet::vpn::feed::Feed> vpn_feed;
    std::optional<fleet::vpn::broker::Configured> vpn_broker;
    // The source engine's handle: its transport, intakes and account feed.
    std::optional<engine::sources::Reach> sources;
    // Where the shared batch loaders run their batches; with the pool, the
    // schema makes them.
    std::optional<boost::asio::any_io_executor> executor;
    // The browser client as taken from the web root at start; without it a
    // configured web root is read as the routes are built.
    std::shared_ptr<const web_client::Site> web_site;
};

}  // namespace hub::schema
