#include "serve/serve.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <utility>

#include "clock.hpp"
#include "engine/sources/sources.hpp"
#include "fleet/access/listen/link.hpp"
#include "fleet/access/listen/listen.hpp"
#include "fleet/builds/publishing.hpp"
#include "fleet/builds/publishing/bucket.hpp"
#include "fleet/builds/updates.hpp"
#include "fleet/credentials/error.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/events.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/events/process_log/line_writer.hpp"
#include "fleet/sessions/end.hpp"
#include "fleet/sessions/live.hpp"
#include "fleet/sessions/over_limit.hpp"
#include "fleet/sessions/tunnel/secret_file.hpp"
#include "fleet/targets/targets.hpp"
#include "fleet/trust/sightings.hpp"
#include "provider_github/declaration.hpp"
#include "runtime/blocking.hpp"
#include "serve/database.hpp"
#include "serve/gate.hpp"
#include "serve/open_files.hpp"
#include "serve/shutdown.hpp"
#include "upkeep/upkeep.hpp"
#include "web_client/web_client.hpp"
#include "work/projects/intake.hpp"

namespace hub::serve {

namespace {

namespace process_log = fleet::events::process_log;
namespace listen = fleet::access::listen;
namespace events = fleet::events;

constexpr process_log::Logger logger{"pelko_hub"};

using Now = std::function<std::chrono::system_clock::time_point()>;

StartError listener_error(const listen::Error& e) {
    return StartError{.kind = StartError::Kind::Listener, .shown = listen::to_string(e)};
}

// Callables are made outside the coroutine: GCC 12 copies closures that
// live in a coroutine frame bitwise, which breaks their captured handles.
Now reading(clock::SharedClock c) {
    return [c] { return c->now(); };
}

std::function<asio::awaitable<void>()> stop_of(shutdown::Shutdown stop,
                                               shutdown::StopSignals watchers) {
    return [stop, watchers] { return shutdown::stop_sequence(stop, watchers); };
}

// The listener's lines go to the process log under the target of the
// listener module that wrote them.
void listener_log(const listen::LogLine& line) {
    const auto level = line.level == listen::Level::Error     ? process_log::Level::Error
                       : line.level == listen::Level::Warning ? process_log::Level::Warn
                                                              : process_log::Level::Info;
    const std::string_view target = std::string_view(line.message).starts_with("TLS certificate")
                                        ? "pelko_hub::fleet::access::listen::reload"
                                        : "pelko_hub::fleet::access::listen::serve";
    const auto& f = line.fields;
    const auto n = [&](std::size_t i) { return std::string_view(f[i].first); };
    const auto v = [&](std::size_t i) { return std::string_view(f[i].second); };
    switch (f.size()) {
        case 0:
            process_log::log(level, target, line.message);
            break;
        case 1:
            process_log::log(level, target, line.message, {{n(0), v(0)}});
            break;
        case 2:
            process_log::log(level, target, line.message, {{n(0), v(0)}, {n(1), v(1)}});
            break;
        case 3:
            process_log::log(level, target, line.message,
                             {{n(0), v(0)}, {n(1), v(1)}, {n(2), v(2)}});
            break;
        default:
            process_log::log(level, target, line.message,
                             {{n(0), v(0)}, {n(1), v(1)}, {n(2), v(2)}, {n(3), v(3)}});
            break;
    }
}

// The credential vault from its key file; a file that holds no key ends
// start, since nothing sealed could be opened.
std::expected<std::shared_ptr<const fleet::credentials::vault::Vault>, StartError> load_vault(
    const config::Config& config) {
    auto vault = fleet::credentials::vault::Vault::from_key_file(config.key_file);
    if (!vault) {
        return std::unexpected(StartError{.kind = StartError::Kind::CredentialKey,
                                          .shown = fleet::credentials::display(vault.error()),
                                          .path = config.key_file.string()});
    }
    return std::move(*vault);
}

// The secret the gateway wants first on each connection; none (and a
// warning) without the setting, since the gateway then serves no session.
std::expected<std::shared_ptr<const fleet::credentials::secret::Secret>, StartError>
load_gateway_secret(const config::Config& config) {
    if (!config.gateway_secret_file) {
        logger.warn(
            "PELKO_GATEWAY_SECRET_FILE is not set: the gateway will refuse every remote desktop");
        return nullptr;
    }
    auto secret = fleet::sessions::tunnel::read_gateway_secret(*config.gateway_secret_file);
    if (!secret) {
        return std::unexpected(StartError{.kind = StartError::Kind::GatewaySecret,
                                          .shown = std::move(secret.error()),
                                          .path = config.gateway_secret_file->string()});
    }
    return std::make_shared<const fleet::credentials::secret::Secret>(std::move(*secret));
}

// The release bucket and updater key when publishing is configured; none
// when it is not or the updater key cannot be used (logged). A bucket key
// file that cannot be read stops the start.
std::expected<fleet::builds::publishing::SharedBucket, StartError> release_bucket(
    const config::Config& config) {
    auto bucket = fleet::builds::publishing::open_bucket(config.releases);
    if (!bucket) {
        return std::unexpected(
            StartError{.kind = StartError::Kind::ReleaseBucket,
                       .shown = fleet::builds::publishing::display(bucket.error())});
    }
    return std::move(*bucket);
}

// What probes, deliveries and sessions may reach: never the deny list.
fleet::targets::AddressPolicy address_policy(const config::Config& config) {
    std::vector<fleet::targets::DenyNetwork> deny;
    for (const auto& n : config.probe_deny) {
        deny.push_back(fleet::targets::DenyNetwork{n.address, n.prefix});
    }
    return fleet::targets::AddressPolicy(std::move(deny));
}

// Ends the sessions a previous run left open, with "hub_shutdown"; the
// number ended. A failure refuses to serve.
asio::awaitable<std::expected<std::int64_t, StartError>> open_sessions(pg::Pool pool,
                                                                       Now::result_type now) {
    auto ended = co_await fleet::sessions::end::close_stale(pool, now);
    if (!ended) {
        co_return std::unexpected(StartError{.kind = StartError::Kind::OpenSessions,
                                             .shown = fleet::sessions::display(ended.error()),
                                             .cause = ended.error().source});
    }
    co_return static_cast<std::int64_t>(*ended);
}

// The live-session registry (pending tickets and open tunnels), reading
// the hub's address policy; the sightings of connection tests live in it.
fleet::sessions::live::Live make_live(const fleet::targets::AddressPolicy& policy) {
    return fleet::sessions::live::Live().denying(policy);
}

// The background tasks of the upkeep work, stopped when serving ends.
struct Background {
    std::vector<runtime::Task<void>> tasks;
    void abort() {
        for (auto& t : tasks) {
            t.abort();
        }
    }
};
// The accept loops' side of the request gate.
listen::Gate gate_of(const gate::Built& built) {
    listen::Gate g;
    g.connection =
        [connection = built.connection](
            const asio::ip::address& client) -> asio::awaitable<listen::Gate::Judgement> {
        auto j = co_await connection(client);
        const auto verdict =
            j.verdict == gate::Judgement::Verdict::Permitted ? listen::Gate::Verdict::Permitted
            : j.verdict == gate::Judgement::Verdict::Refused ? listen::Gate::Verdict::Refused
                                                             : listen::Gate::Verdict::Failed;
        co_return listen::Gate::Judgement{verdict, std::move(j.after)};
    };
    g.unnamed = built.unnamed;
    return g;
}

// The sources the engine knows: GitHub at the configured origins.
std::vector<source_exchange::Declaration> source_declarations(const config::Config& config) {
    return {provider_github::declaration(config.github_api_origin, config.github_web_origin)};
}

std::string endpoint_text(const asio::ip::tcp::endpoint& e) {
    const auto port = std::to_string(e.port());
    return e.address().is_v6() ? "[" + e.address().to_string() + "]:" + port
                               : e.address().to_string() + ":" + port;
}

}  // namespace

std::optional<TlsFiles> tls_files(const config::Config& config) {
    if (config.tls_cert_file && config.tls_key_file) {
        return TlsFiles{config.tls_cert_file->string(), config.tls_key_file->string()};
    }
    return std::nullopt;
}

void warn_without_probe_deny(const config::Config& config) {
    if (config.probe_deny.empty()) {
        logger.warn("PELKO_PROBE_DENY is empty: checks may probe the hub's own networks");
    }
}

asio::awaitable<std::expected<void, StartError>> serve(std::shared_ptr<const config::Config> config,
                                                       std::vector<asio::any_io_executor> lanes) {
    auto ex = co_await asio::this_coro::executor;

    if (auto logging = process_log::init(config->log); !logging) {
        co_return std::unexpected(StartError{.kind = StartError::Kind::LogSetup,
                                             .cause = process_log::display(logging.error())});
    }
    // Before the listener opens: every slot may come to hold a descriptor,
    // and a table that fits under the limit on open files runs out of
    // slots, which give way, before the hub runs out of descriptors.
    auto limits = listen::serving_limits;
    limits.connections = open_files::prepare(pool_settings().max_connections);
    const clock::SharedClock shared_clock = clock::system_clock();
    const Now now = reading(shared_clock);

    // The browser client is read whole before anything is served, and
    // served as it was read until the next start.
    std::shared_ptr<const web_client::Site> web_site;
    if (config->web_root) {
        const fleet::access::origin::PublicOrigin origin{config->public_origin};
        auto taken = co_await web_client::take(*config->web_root, origin);
        if (!taken) {
            co_return std::unexpected(StartError{.kind = StartError::Kind::WebRoot,
                                                 .shown = web_client::display(taken.error()),
                                                 .path = config->web_root->string()});
        }
        web_site = std::move(*taken);
    }

    const auto files = tls_files(*config);
    std::optional<listen::TlsFiles> listener_files;
    if (files) {
        listener_files = listen::TlsFiles{files->certificate, files->key};
    }
    // Handed by name: GCC 12 mishandles temporaries inside an awaited call.
    const listen::ListenSetup setup{
        .now = now,
        .workers = runtime::blocking_pool(runtime::Work::Files).executor(),
        .log = listener_log};
    auto listening = co_await listen::listen(config->listen, listener_files, setup);
    if (!listening) {
        co_return std::unexpected(listener_error(listening.error()));
    }
    std::optional<listen::link::LinkSocket> link;
    if (config->link_socket) {
        auto made = listen::link::link_socket(ex, config->link_socket->string());
        if (!made) {
            co_return std::unexpected(listener_error(made.error()));
        }
        link.emplace(std::move(*made));
    }

    warn_without_probe_deny(*config);
    auto vault = load_vault(*config);
    if (!vault) {
        co_return std::unexpected(std::move(vault.error()));
    }
    auto gateway_secret = load_gateway_secret(*config);
    if (!gateway_secret) {
        co_return std::unexpected(std::move(gateway_secret.error()));
    }
    auto release = release_bucket(*config);
    if (!release) {
        co_return std::unexpected(std::move(release.error()));
    }
    const fleet::builds::publishing::transfer::Client release_client;
    auto checking = fleet::builds::publishing::publisher(*release, release_client);
    const auto publisher = co_await std::move(checking);
    logger.info("release bucket", {{"publishing", publisher.bucket != nullptr}});

    auto pool = co_await connect(ex, config->database_url_file);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    if (auto role = co_await events::check_runtime_role(*pool); !role) {
        co_return std::unexpected(StartError{.kind = StartError::Kind::DatabaseLogin,
                                             .shown = events::display(role.error()),
                                             .cause = events::source_text(role.error())});
    }
    // Held until serving ends, when the connection and its claim go.
    auto claim = co_await claim_database(*pool, config->permitted_networks);
    if (!claim) {
        co_return std::unexpected(std::move(claim.error()));
    }
    if (auto permitted = co_await permit_networks(*pool, config->permitted_networks); !permitted) {
        co_return std::unexpected(std::move(permitted.error()));
    }
    const auto policy = address_policy(*config);
    auto ended = co_await open_sessions(*pool, now());
    if (!ended) {
        co_return std::unexpected(std::move(ended.error()));
    }
    logger.info("stale sessions ended", {{"ended", *ended}});
    const auto live = make_live(policy);

    // The routes answer to the address the listener holds: a port 0 asked
    // for is the one the system gave.
    if (auto held = listening->local_addr(); held && *held != config->listen) {
        auto serving = std::make_shared<config::Config>(*config);
        serving->listen = *held;
        config = std::move(serving);
    }
    events::Bus bus(events::Bus::serving_capacity);
    auto sources = engine::sources::setup(source_declarations(*config),
                                          {work::projects::intake::shared()}, policy);
    if (!sources) {
        co_return std::unexpected(StartError{.kind = StartError::Kind::SourcesTransport});
    }
    const auto metrics_feed = fleet::metrics::feed::Feed::make();
    const auto build_updates = fleet::builds::updates::Updates::make();
    const auto vpn_feed = fleet::vpn::feed::Feed::make();
    std::optional<fleet::vpn::broker::Broker> vpn_broker;
    if (config->vpn_broker && !config->vpn_broker->empty()) {
        vpn_broker = fleet::vpn::broker::Broker::make(*config->vpn_broker);
    }
    const upkeep::UpkeepServices upkeep_services{.executor = ex,
                                                 .pool = *pool,
                                                 .clock = shared_clock,
                                                 .bus = bus,
                                                 .vault = *vault,
                                                 .policy = policy,
                                                 .vpn_local_api = config->tailscale_localapi,
                                                 .metrics_feed = metrics_feed,
                                                 .build_updates = build_updates,
                                                 .release_bucket = publisher.bucket,
                                                 .publishing_off = publisher.off,
                                                 .lanes = lanes,
                                                 .vpn_feed = vpn_feed,
                                                 .vpn_broker = vpn_broker,
                                                 .sources = *sources};
    Background background{upkeep::spawn(upkeep_services)};
    schema::Dependencies services{.config = config,
                                  .pool = *pool,
                                  .clock = shared_clock,
                                  .bus = bus,
                                  .metrics_feed = metrics_feed,
                                  .build_updates = build_updates,
                                  .release_bucket = publisher.bucket,
                                  .vault = std::move(*vault),
                                  .gateway_secret = std::move(*gateway_secret),
                                  .sightings = live.sightings(),
                                  .policy = policy,
                                  .live = live,
                                  .vpn_feed = vpn_feed,
                                  .vpn_broker = fleet::vpn::broker::Configured{vpn_broker},
                                  .sources = *sources,
                                  .executor = ex,
                                  .web_site = std::move(web_site)};
    const auto built = gate::build(std::move(services));

    listen::Entrance entrance{std::move(*listening), nullptr, gate_of(built)};
    entrance.gate.over_limit = std::make_shared<const http::Respond>(
        fleet::sessions::over_limit::respond({*pool, live, shared_clock}));
    entrance.gate.hub_full =
        std::make_shared<const http::Respond>(fleet::sessions::over_limit::respond(
            {*pool, live, shared_clock}, fleet::sessions::over_limit::Crowded::Hub));
    if (link) {
        entrance = listen::Entrance::with_link(std::move(entrance), std::move(*link));
    }

    // The launcher takes this line as the sign that the hub is up, so it is
    // written only once no start step can fail any more, and a stop asked
    // for from then on is an orderly one.
    auto bound = entrance.listening.local_addr();
    if (!bound) {
        background.abort();
        co_return std::unexpected(StartError{.kind = StartError::Kind::ServeFailed});
    }
    auto watchers = shutdown::watch_stop_signals(ex);
    logger.info("hub started", {{"listen", endpoint_text(*bound)}});

    const shutdown::Shutdown stop{.now = now, .pool = *pool, .live = live};
    const auto stopping = stop_of(stop, watchers);
    const listen::LogSink sink = listener_log;
    co_await entrance.serve_until(built.routes, stopping, stop.drain, sink, limits,
                                  std::move(lanes));

    background.abort();
    // The drain's last lines are out before the process ends.
    process_log::flush();
    co_return std::expected<void, StartError>{};
}

}  // namespace hub::serve
