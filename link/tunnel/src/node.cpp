// Hubs with their relay check, and devices.

#include "tunnel/node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelko::link::tunnel {

namespace {

using Clock = std::chrono::steady_clock;
// Between two probes of the relay check.
constexpr auto probe_pause = std::chrono::milliseconds(50);

}  // namespace

std::string_view text(PathKind k) {
    switch (k) {
        case PathKind::Direct:
            return "direct";
        case PathKind::Relayed:
            return "relayed";
        case PathKind::None:
            return "none";
    }
    return "none";
}

std::optional<mesh::RelayAddress> relay_address(const Relay& relay) {
    if (!relay.region()) {
        return std::nullopt;
    }
    for (const auto& n : relay.region()->nodes) {
        if (n.stun_only) {
            continue;
        }
        std::string host = !n.host_name.empty() ? n.host_name : !n.ipv4.empty() ? n.ipv4 : n.ipv6;
        if (host.empty()) {
            continue;
        }
        const int port = n.derp_port != 0 ? n.derp_port : default_relay_port;
        return mesh::RelayAddress{std::move(host), static_cast<std::uint16_t>(port),
                                  relay.region()->region_code};
    }
    return std::nullopt;
}

asio::awaitable<std::expected<std::shared_ptr<Hub>, Error>> Hub::start(HubConfig config,
                                                                       Clock::time_point deadline) {
    if (!config.admit) {
        co_return std::unexpected(Error::of(Error::Kind::NoAdmit));
    }
    if (config.key.is_zero() || config.psk.is_zero()) {
        co_return std::unexpected(Error::of(Error::Kind::NoKey));
    }
    std::shared_ptr<Hub> hub(new Hub());
    hub->key_ = config.key.clone();
    hub->psk_ = config.psk.clone();
    hub->probe_ = std::make_shared<Probe>();
    mesh::ServerOptions o;
    o.key = mesh::key_pair_of(config.key.secret().clone());
    o.psk = config.psk.secret().clone();
    o.relay = relay_address(config.relay);
    o.log = config.debug;
    o.warn = config.warn;
    o.direct_host = config.direct_host;
    // The probe of the relay check is let in besides those the agent admits.
    o.admit = [probe = hub->probe_, admit = std::move(config.admit)](const mesh::PublicKey& k) {
        {
            std::lock_guard lock(probe->mu);
            if (probe->key && probe->key->key == k) {
                return true;
            }
            for (const auto& r : probe->retired) {
                if (r.key == k) {
                    return false;
                }
            }
        }
        return admit(DeviceKey{k});
    };
    auto server = mesh::Server::start(std::move(o));
    if (!server) {
        Error e = Error::of(Error::Kind::NotStarted);
        e.cause = std::string(mesh::display(server.error()));
        co_return std::unexpected(std::move(e));
    }
    hub->server_ = std::move(*server);
    // Without a relay of its own the mesh would pick one from its relay map,
    // and that map is empty: its own address names no relay.
    if (config.relay.is_zero() || !relay_address(config.relay)) {
        hub->server_->close();
        co_return std::unexpected(
            Error::of(Error::Kind::NotStarted, "the chosen relay cannot be read"));
    }
    hub->relay_ = config.relay;

    // The relay check: a fresh probe key reaches the hub through the relay.
    const PrivateKey probe_key = PrivateKey::generate();
    {
        std::lock_guard lock(hub->probe_->mu);
        hub->probe_->key = probe_key.public_key();
    }
    const Address own = hub->address();
    auto probe = Device::create(probe_key, own.reveal(), config.debug);
    std::optional<Error> failed;
    if (!probe) {
        failed = Error::of(Error::Kind::RelayRefuses);
    } else {
        const auto now = Clock::now();
        const auto left = deadline > now ? deadline - now : Clock::duration::zero();
        const auto limit = std::min<Clock::duration>(relay_check_deadline, left);
        // The hub's own session with the relay may not be up yet; the relay
        // then answers at once that no client holds its key, so the probe
        // asks again a moment later, until the limit.
        const auto until = now + limit;
        auto gave_up = [&config] { return config.given_up && config.given_up(); };
        auto reached =
            co_await (*probe)->register_once(std::min<Clock::duration>(limit, relay_check_look));
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (!reached && !gave_up() && Clock::now() + probe_pause < until) {
            pause.expires_after(probe_pause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            const auto rest = until - Clock::now();
            reached =
                co_await (*probe)->register_once(std::min<Clock::duration>(rest, relay_check_look));
        }
        if (!reached) {
            if (gave_up()) {
                Error e = Error::of(Error::Kind::NotStarted);
                e.cause = "the start was stopped";
                e.caller_gave_up = true;
                failed = std::move(e);
            } else if (Clock::now() >= deadline) {
                Error e = Error::of(Error::Kind::NotStarted);
                e.cause = "the deadline passed";
                e.caller_gave_up = true;
                failed = std::move(e);
            } else {
                failed = Error::of(Error::Kind::RelayRefuses);
            }
        }
        (*probe)->close();
    }
    {
        std::lock_guard lock(hub->probe_->mu);
        hub->probe_->key.reset();
        hub->probe_->retired.push_back(probe_key.public_key());
    }
    hub->server_->disconnect(probe_key.public_key().key);
    if (failed) {
        hub->server_->close();
        co_return std::unexpected(std::move(*failed));
    }
    co_return hub;
}

Hub::~Hub() {
    close();
}

std::expected<mesh::Listener, mesh::MeshError> Hub::listen(std::uint16_t port) {
    return server_->listen(port);
}

std::map<DeviceKey, Path> Hub::paths() const {
    std::map<DeviceKey, Path> out;
    for (const auto& p : server_->peers()) {
        Path path;
        if (!p.direct.empty()) {
            path.kind = PathKind::Direct;
        } else if (!p.relay.empty()) {
            path.kind = PathKind::Relayed;
            path.relay = p.relay;
        }
        out[DeviceKey{p.key}] = std::move(path);
    }
    return out;
}

bool Hub::disconnect(const DeviceKey& key) {
    return server_->disconnect(key.key);
}

void Hub::close() {
    if (server_) {
        server_->close();
    }
}

Address Hub::address() const {
    return address_on(relay_, key_, psk_);
}

std::expected<std::shared_ptr<Device>, Error> Device::create(const PrivateKey& key,
                                                             std::string_view hub_address,
                                                             Logf debug) {
    if (key.is_zero()) {
        return std::unexpected(Error::of(Error::Kind::NoKey));
    }
    auto facts = parse_address(hub_address);
    if (hub_address.empty() || !facts || facts->psk.is_zero() || facts->regions.empty()) {
        return std::unexpected(Error::of(Error::Kind::BadHubAddress));
    }
    auto relay = relay_address(Relay(facts->regions.front()));
    if (!relay) {
        return std::unexpected(Error::of(Error::Kind::BadHubAddress));
    }
    mesh::ClientOptions o;
    o.key = mesh::key_pair_of(key.secret().clone());
    o.hub = facts->hub.key;
    o.psk = facts->psk.secret().clone();
    o.relay = *relay;
    o.log = std::move(debug);
    auto client = mesh::Client::create(std::move(o));
    if (!client) {
        return std::unexpected(Error::of(Error::Kind::BadHubAddress));
    }
    std::shared_ptr<Device> d(new Device());
    d->client_ = std::move(*client);
    d->relay_ = std::move(*relay);
    return d;
}

Device::~Device() {
    close();
}

asio::awaitable<std::expected<void, Error>> Device::register_once(Clock::duration limit) {
    auto r = co_await client_->ping(limit);
    if (!r) {
        co_return std::unexpected(
            Error::of(Error::Kind::Ping, std::string(mesh::display(r.error()))));
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<Path, Error>> Device::path(Clock::duration limit) {
    auto r = co_await client_->probe(limit);
    if (!r) {
        co_return std::unexpected(
            Error::of(Error::Kind::Ping, std::string(mesh::display(r.error()))));
    }
    Path p;
    p.kind = r->direct.empty() ? PathKind::Relayed : PathKind::Direct;
    p.latency = r->latency;
    co_return p;
}

asio::awaitable<std::expected<mesh::Stream, mesh::MeshError>> Device::dial(std::uint16_t port,
                                                                           Clock::duration limit) {
    auto r = co_await client_->dial(port, limit);
    co_return r;
}

void Device::close() {
    if (client_) {
        client_->close();
    }
}

}  // namespace pelko::link::tunnel
