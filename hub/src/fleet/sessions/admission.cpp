#include "fleet/sessions/admission.hpp"

#include "fleet/access/identity.hpp"

namespace hub::fleet::sessions::admission {

std::optional<std::string_view> token_of(std::string_view target) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view query = target.substr(mark + 1);
    constexpr std::string_view key = "token=";
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        if (part.starts_with(key)) {
            return part.substr(key.size());
        }
        if (amp == std::string_view::npos) {
            return std::nullopt;
        }
        query.remove_prefix(amp + 1);
    }
}

std::expected<live::Redeemed, boost::beast::http::status> redeem(const live::Live& live,
                                                                 const http::Request& request,
                                                                 Instant now,
                                                                 std::string_view route_path) {
    const auto forbidden = std::unexpected(boost::beast::http::status::forbidden);
    const std::string_view target(request.head().target().data(), request.head().target().size());
    auto token = token_of(target);
    if (!token) {
        return forbidden;
    }
    auto client = access::identity::client_addr(request);
    if (!client) {
        return forbidden;
    }
    auto redeemed = live.redeem(*token, route_path, &tunnel_path, *client, now);
    if (!redeemed) {
        return forbidden;
    }
    return std::move(*redeemed);
}

}  // namespace hub::fleet::sessions::admission
