#include "fleet/checks/probe/snmp.hpp"

#include "fleet/checks/probe/snmp/community.hpp"
#include "runtime/blocking.hpp"

namespace hub::fleet::checks::probe::snmp {

namespace {

using credentials::secret::Secret;
using outcome::Failure;
using outcome::ProbeResult;
using outcome::Reason;

using Outcome = std::expected<Exchanged<pdu::Pdu>, Failure>;

ber::Bytes bytes_of(const std::optional<Secret>& s) {
    return s ? s->bytes() : ber::Bytes{};
}

ber::Bytes bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool fits(const SnmpConfig& config, const SnmpSecrets& secrets) {
    if (config.version == config::snmp::SnmpVersion::V2C) {
        return secrets.community && !secrets.authPassword && !secrets.privacyPassword;
    }
    return !secrets.community;
}

}  // namespace

boost::asio::awaitable<std::optional<usm::Keys>> localised(const SnmpSecrets& secrets,
                                                           std::vector<std::uint8_t> engine_id) {
    // The worker holds copies of its own, wiped when it is done, so an
    // attempt cut off meanwhile leaves nothing behind.
    Secret auth = secrets.authPassword ? secrets.authPassword->clone() : Secret();
    Secret privacy = secrets.privacyPassword ? secrets.privacyPassword->clone() : Secret();
    auto work = [auth = std::move(auth), privacy = std::move(privacy),
                 engine_id = std::move(engine_id)]() mutable -> std::optional<usm::Keys> {
        auto keys = usm::Keys::localised(auth.bytes(), privacy.bytes(), engine_id);
        auth.wipe();
        privacy.wipe();
        return keys;
    };
    try {
        co_return co_await runtime::blocking(std::move(work));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

boost::asio::awaitable<Outcome> get(Link& link, ber::Bytes community, ber::Arcs arcs,
                                    std::int32_t request_id) {
    auto request = community::request(community, arcs, request_id);
    if (!request) {
        co_return std::unexpected(Failure(Reason::BadConfig));
    }
    const ber::Bytes sent = request->bytes();
    auto decode = [request_id](ber::Bytes datagram) {
        return community::response(datagram, request_id);
    };
    co_return co_await link.exchange(sent, decode);
}

boost::asio::awaitable<Outcome> v3(Link& link, const SnmpSecrets& secrets, std::string user,
                                   ber::Arcs arcs, Draw draw) {
    const ber::Buffer discovery = message::discovery(draw.ids[0], draw.ids[1]);
    const std::int32_t discovery_id = draw.ids[0];
    const ber::Bytes sent = discovery.bytes();
    auto decode_engine = [discovery_id](ber::Bytes datagram) {
        return message::engine(datagram, discovery_id);
    };
    auto found = co_await link.exchange(sent, decode_engine);
    if (!found) {
        co_return std::unexpected(found.error());
    }
    const message::Engine engine = std::move(found->reply);
    std::vector<std::uint8_t> engine_id = engine.id;
    auto keys = co_await localised(secrets, std::move(engine_id));
    if (!keys) {
        co_return std::unexpected(Failure(Reason::SecretMissing));
    }
    auto request =
        message::get(*keys, engine, bytes_of(user), arcs, draw.ids[2], draw.ids[3], draw.salt);
    if (!request) {
        co_return std::unexpected(Failure(Reason::BadConfig));
    }
    const std::int32_t msg_id = draw.ids[2];
    const std::int32_t request_id = draw.ids[3];
    const ber::Bytes get_sent = request->bytes();
    auto decode_reply = [&](ber::Bytes datagram) {
        return message::response(datagram, *keys, engine, bytes_of(user), msg_id, request_id);
    };
    co_return co_await link.exchange(get_sent, decode_reply);
}

boost::asio::awaitable<ProbeResult> observe(std::string host, SnmpConfig config,
                                            SnmpSecrets secrets, ProbeEnv env, Draw draw) {
    auto arcs = config::snmp::oid_arcs(config.oid);
    if (!arcs) {
        co_return ProbeResult::failed(Reason::BadConfig);
    }
    if (!fits(config, secrets)) {
        co_return ProbeResult::failed(Reason::SecretsUnbound);
    }
    auto link = co_await Link::open(std::move(host), config.port, std::move(env));
    if (!link) {
        co_return ProbeResult::failed(link.error());
    }
    Outcome exchanged = std::unexpected(Failure(Reason::BadConfig));
    if (config.version == config::snmp::SnmpVersion::V2C) {
        const ber::Bytes community = bytes_of(secrets.community);
        exchanged = co_await get(*link, community, *arcs, draw.ids[3]);
    } else {
        std::string user = config.username.value_or("");
        exchanged = co_await v3(*link, secrets, std::move(user), *arcs, draw);
    }
    if (!exchanged) {
        co_return ProbeResult::failed(exchanged.error());
    }
    if (auto verdict = pdu::judge(exchanged->reply, *arcs, config.expected); !verdict) {
        co_return ProbeResult::failed(verdict.error());
    }
    co_return ProbeResult::passed(exchanged->elapsed, link->address());
}

}  // namespace hub::fleet::checks::probe::snmp
