// What the hub's mesh node and the VPN broker send back (the first byte
// picks the reader): the status reply fails only as unreadable, a broker
// reply only as unreadable or refused, a refusal only from a reply that says
// "ok" false, and whatever is read keeps to its records' rules.

#include <cstdint>
#include <span>
#include <string_view>

#include "fleet/vpn/broker/broker.hpp"
#include "fleet/vpn/peers.hpp"
#include "support/check.hpp"

namespace {

namespace vpn = hub::fleet::vpn;
using pelko::fuzz::require;
using vpn::Error;

void status(std::string_view text) {
    auto s = vpn::peers::read_status(text);
    if (!s) {
        require(s.error().kind == Error::Kind::Unreadable, "a status fails as unreadable", text);
        return;
    }
    auto check = [&](const vpn::peers::Peer& p) {
        for (const auto& r : p.primary_routes) {
            require(r.prefix >= 0 && r.prefix <= (r.address.is_v4() ? 32 : 128),
                    "a route's prefix fits its family", text);
        }
    };
    check(s->self_node);
    if (s->peers) {
        for (const auto& [key, peer] : *s->peers) {
            check(peer);
        }
    }
}

template <class T>
void reply(std::span<const std::uint8_t> bytes, std::string_view text) {
    auto r = vpn::broker::parse_reply<T>(bytes);
    if (r) {
        return;
    }
    const auto kind = r.error().kind;
    require(kind == Error::Kind::BrokerUnreadable || kind == Error::Kind::BrokerRefused,
            "a broker reply fails as unreadable or refused", text);
    if (kind == Error::Kind::BrokerRefused) {
        require(text.find("false") != std::string_view::npos, "a refusal says ok is false", text);
        require(r.error().detail.size() <= 4 * vpn::broker::kDetailLimit,
                "a refusal's detail is cut", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
        case 0:
            status(text);
            break;
        case 1:
            reply<vpn::broker::BrokerView>(bytes, text);
            break;
        case 2:
            reply<vpn::broker::NewKey>(bytes, text);
            break;
        case 3:
            reply<vpn::broker::Registered>(bytes, text);
            break;
        default:
            reply<vpn::broker::Approved>(bytes, text);
            break;
    }
    return 0;
}
