// Relay records, their JSON form, and own relays.

#include "tunnel/relay.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>

namespace pelko::link::tunnel {

namespace {

namespace json = boost::json;

json::object node_json(const RelayNode& n) {
    json::object o;
    o["Name"] = n.name;
    o["RegionID"] = n.region_id;
    o["HostName"] = n.host_name;
    if (!n.cert_name.empty()) {
        o["CertName"] = n.cert_name;
    }
    if (!n.ipv4.empty()) {
        o["IPv4"] = n.ipv4;
    }
    if (!n.ipv6.empty()) {
        o["IPv6"] = n.ipv6;
    }
    if (n.stun_port != 0) {
        o["STUNPort"] = n.stun_port;
    }
    if (n.stun_only) {
        o["STUNOnly"] = true;
    }
    if (n.derp_port != 0) {
        o["DERPPort"] = n.derp_port;
    }
    if (n.insecure_for_tests) {
        o["InsecureForTests"] = true;
    }
    if (!n.stun_test_ip.empty()) {
        o["STUNTestIP"] = n.stun_test_ip;
    }
    if (n.can_port80) {
        o["CanPort80"] = true;
    }
    return o;
}

bool text_of(const json::object& o, std::string_view key, std::string& out) {
    auto* v = o.if_contains(key);
    if (!v) {
        return true;
    }
    if (!v->is_string()) {
        return false;
    }
    out = std::string(v->as_string());
    return true;
}

bool int_of(const json::object& o, std::string_view key, int& out) {
    auto* v = o.if_contains(key);
    if (!v) {
        return true;
    }
    if (!v->is_int64() || v->as_int64() < INT32_MIN || v->as_int64() > INT32_MAX) {
        return false;
    }
    out = static_cast<int>(v->as_int64());
    return true;
}

bool bool_of(const json::object& o, std::string_view key, bool& out) {
    auto* v = o.if_contains(key);
    if (!v) {
        return true;
    }
    if (!v->is_bool()) {
        return false;
    }
    out = v->as_bool();
    return true;
}

bool number_of(const json::object& o, std::string_view key, double& out) {
    auto* v = o.if_contains(key);
    if (!v) {
        return true;
    }
    if (!v->is_number()) {
        return false;
    }
    // A number too large for a double reads as infinity, which has no JSON
    // form to be written back in.
    out = v->to_number<double>();
    return std::isfinite(out);
}

bool valid_host(std::string_view host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(host), ec);
    if (!ec) {
        return true;
    }
    if (host.size() > 253) {
        return false;
    }
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Splits "host:port" and "[host]:port" as the usual host-and-port rule
// does; nothing when the text does not split.
std::optional<std::pair<std::string_view, std::string_view>> split_host_port(std::string_view t) {
    if (!t.empty() && t.front() == '[') {
        const auto close = t.find(']');
        if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') {
            return std::nullopt;
        }
        const auto host = t.substr(1, close - 1);
        if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
            return std::nullopt;
        }
        return std::pair{host, t.substr(close + 2)};
    }
    const auto colon = t.rfind(':');
    if (colon == std::string_view::npos || t.find(':') != colon) {
        return std::nullopt;
    }
    return std::pair{t.substr(0, colon), t.substr(colon + 1)};
}

}  // namespace

std::string Relay::to_json() const {
    if (!region_) {
        return "null";
    }
    const RelayRegion& r = *region_;
    json::object o;
    o["RegionID"] = r.region_id;
    o["RegionCode"] = r.region_code;
    o["RegionName"] = r.region_name;
    if (r.latitude != 0) {
        o["Latitude"] = r.latitude;
    }
    if (r.longitude != 0) {
        o["Longitude"] = r.longitude;
    }
    if (r.avoid) {
        o["Avoid"] = true;
    }
    if (r.no_measure_no_home) {
        o["NoMeasureNoHome"] = true;
    }
    json::array nodes;
    for (const auto& n : r.nodes) {
        nodes.push_back(node_json(n));
    }
    o["Nodes"] = std::move(nodes);
    return json::serialize(o);
}

std::expected<Relay, Error> Relay::from_json(std::string_view text) {
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    const auto bad = std::unexpected(Error::of(Error::Kind::BadRelay));
    if (ec) {
        return bad;
    }
    if (v.is_null()) {
        return Relay();
    }
    if (!v.is_object()) {
        return bad;
    }
    const auto& o = v.as_object();
    RelayRegion r;
    if (!int_of(o, "RegionID", r.region_id) || !text_of(o, "RegionCode", r.region_code) ||
        !text_of(o, "RegionName", r.region_name) || !number_of(o, "Latitude", r.latitude) ||
        !number_of(o, "Longitude", r.longitude) || !bool_of(o, "Avoid", r.avoid) ||
        !bool_of(o, "NoMeasureNoHome", r.no_measure_no_home)) {
        return bad;
    }
    if (auto* nodes = o.if_contains("Nodes"); nodes && !nodes->is_null()) {
        if (!nodes->is_array()) {
            return bad;
        }
        for (const auto& nv : nodes->as_array()) {
            if (!nv.is_object()) {
                return bad;
            }
            const auto& no = nv.as_object();
            RelayNode n;
            if (!text_of(no, "Name", n.name) || !int_of(no, "RegionID", n.region_id) ||
                !text_of(no, "HostName", n.host_name) || !text_of(no, "CertName", n.cert_name) ||
                !text_of(no, "IPv4", n.ipv4) || !text_of(no, "IPv6", n.ipv6) ||
                !int_of(no, "STUNPort", n.stun_port) || !bool_of(no, "STUNOnly", n.stun_only) ||
                !int_of(no, "DERPPort", n.derp_port) ||
                !bool_of(no, "InsecureForTests", n.insecure_for_tests) ||
                !text_of(no, "STUNTestIP", n.stun_test_ip) ||
                !bool_of(no, "CanPort80", n.can_port80)) {
                return bad;
            }
            r.nodes.push_back(std::move(n));
        }
    }
    return Relay(std::move(r));
}

std::string Relay::at() const {
    if (!region_ || region_->nodes.empty()) {
        return {};
    }
    const RelayNode& n = region_->nodes.front();
    std::string host = !n.host_name.empty() ? n.host_name : !n.ipv4.empty() ? n.ipv4 : n.ipv6;
    if (host.empty()) {
        return {};
    }
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return host + ":" + std::to_string(n.derp_port > 0 ? n.derp_port : default_relay_port);
}

std::expected<Relay, Error> own_relay(std::string_view text) {
    const auto bad = std::unexpected(Error::of(Error::Kind::BadRelay));
    std::string_view host = text;
    int port = default_relay_port;
    if (auto split = split_host_port(text)) {
        host = split->first;
        const auto p = split->second;
        int v = 0;
        auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), v);
        if (p.empty() || err != std::errc() || end != p.data() + p.size() || v < 1 || v > 65535 ||
            p.front() == '+' || p.front() == '-') {
            return bad;
        }
        port = v;
    }
    if (host.empty() || !valid_host(host)) {
        return bad;
    }
    RelayRegion r;
    r.region_id = own_region;
    r.region_code = std::string(host);
    r.region_name = std::string(host);
    RelayNode n;
    n.name = "own";
    n.region_id = own_region;
    n.host_name = std::string(host);
    n.derp_port = port;
    r.nodes.push_back(std::move(n));
    return Relay(std::move(r));
}

}  // namespace pelko::link::tunnel
