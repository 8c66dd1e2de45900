// Checking hub addresses.

#include "hub/origin.hpp"

#include "mcp/untrusted.hpp"

namespace cli::hub {

std::string_view display(OriginRefusal refusal) {
    switch (refusal) {
        case OriginRefusal::not_url:
            return "the hub address is not a URL";
        case OriginRefusal::scheme_not_allowed:
            return "the hub address must be https, or http on localhost, 127.0.0.1 or [::1]";
        case OriginRefusal::host_not_a_name:
            return "the hub's host must be a name of letters, digits, '-', '_' and '.', or an IP "
                   "address";
        case OriginRefusal::wrong_shape:
            break;
    }
    return "the hub address must be scheme, host and port alone, without a user, path, query or "
           "fragment";
}

std::expected<Origin, OriginRefusal> Origin::parse(std::string_view text) {
    // An address without a scheme is an https one, as the desktop takes it:
    // a hub that answers plain HTTP there is then found and named with its
    // http://.
    const std::string_view trimmed = mcp::trim(text);
    const std::string full = trimmed.find("://") == std::string_view::npos && !trimmed.empty()
                                 ? "https://" + std::string(trimmed)
                                 : std::string(trimmed);
    auto u = url::parse(full);
    if (!u) {
        return std::unexpected(OriginRefusal::not_url);
    }
    if (!u->host || u->host->kind == url::HostKind::Empty) {
        return std::unexpected(OriginRefusal::wrong_shape);
    }
    if (u->scheme != "https") {
        const std::string host = url::serialize(*u->host);
        if (u->scheme != "http" ||
            (host != "localhost" && host != "127.0.0.1" && host != "[::1]")) {
            return std::unexpected(OriginRefusal::scheme_not_allowed);
        }
    }
    // The URL Standard lets a name hold '$', ';', '`', quotes, braces and
    // more, which no hub's name has and a shell would read.
    if (u->host->kind != url::HostKind::Ipv4 && u->host->kind != url::HostKind::Ipv6 &&
        u->host->name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") !=
            std::string::npos) {
        return std::unexpected(OriginRefusal::host_not_a_name);
    }
    if (!u->username.empty() || !u->password.empty() || u->query || u->fragment ||
        u->pathname() != "/") {
        return std::unexpected(OriginRefusal::wrong_shape);
    }
    return Origin(std::move(*u));
}

std::string Origin::as_text() const {
    std::string text = url_.scheme + "://" + url::serialize(*url_.host);
    if (url_.port) {
        text += ":" + std::to_string(*url_.port);
    }
    return text;
}

}  // namespace cli::hub
