#include "fleet/devices/graphql/device.hpp"

#include <typeindex>
#include <utility>

#include "api_errors.hpp"
#include "fleet/checks/graphql/check.hpp"
#include "fleet/checks/uptime.hpp"
#include "fleet/devices/graphql/connection.hpp"
#include "fleet/devices/graphql/error.hpp"
#include "fleet/devices/graphql/remote.hpp"
#include "fleet/devices/graphql/site.hpp"
#include "fleet/devices/graphql/standing/fields.hpp"
#include "fleet/devices/graphql/standing/loaders.hpp"
#include "fleet/devices/loaders.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"
#include "status.hpp"

namespace hub::fleet::devices::graphql {

namespace {

namespace gql = ::graphql;
namespace asio = boost::asio;
namespace json = boost::json;
using Resolved = std::expected<gql::Output, gql::Error>;
namespace standing_loaders = standing::loaders;

template <class F>
gql::Field plain(std::string name, gql::TypeRef type, std::string description, F pick) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        return pick(*c.parent_as<Device>());
    };
    return f;
}

std::string time_text(Instant at) {
    return scalars::date_time_text(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
}

std::string_view warning_name(AccessWarning w) {
    switch (w) {
        case AccessWarning::IgnoredCertificate:
            return "IGNORED_CERTIFICATE";
        case AccessWarning::RdpSecurity:
            return "RDP_SECURITY";
        case AccessWarning::UnencryptedVnc:
            return "UNENCRYPTED_VNC";
    }
    return {};
}

asio::awaitable<Resolved> site_field(const gql::ResolveContext& ctx) {
    const SiteId site = ctx.parent_as<Device>()->site_id;
    auto loader = api_errors::schema_dependency<loaders::SitesById>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto answer = co_await loader->get().load(site);
    if (!answer) {
        co_return std::unexpected(error::to_graphql(answer.error()));
    }
    if (!*answer) {
        co_return std::unexpected(error::to_graphql(Error::not_found(Missing{site})));
    }
    co_return site_output(std::move(**answer));
}

asio::awaitable<Resolved> ip_field(const gql::ResolveContext& ctx) {
    const Device& device = *ctx.parent_as<Device>();
    if (device.ip) {
        co_return gql::Output(scalars::print_ip(*device.ip));
    }
    const DeviceId id = device.id;
    auto loader = api_errors::schema_dependency<standing_loaders::ResolvedIpOf>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto answer = co_await loader->get().load(id);
    if (!answer) {
        co_return std::unexpected(error::internal(*answer.error()));
    }
    if (!*answer) {
        co_return gql::Output(nullptr);
    }
    co_return gql::Output(scalars::print_ip(**answer));
}

asio::awaitable<Resolved> status_field(const gql::ResolveContext& ctx) {
    const DeviceId id = ctx.parent_as<Device>()->id;
    auto loader = api_errors::schema_dependency<standing_loaders::StatusOf>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto answer = co_await loader->get().load(id);
    if (!answer) {
        co_return std::unexpected(error::internal(*answer.error()));
    }
    co_return gql::Output(status::graphql_name(answer->value_or(status::Status::Unknown)));
}

asio::awaitable<Resolved> uptime_field(const gql::ResolveContext& ctx) {
    const DeviceId id = ctx.parent_as<Device>()->id;
    const json::value* arg = ctx.arg("window");
    std::optional<checks::uptime::UptimeWindow> window;
    if (arg != nullptr && arg->is_string()) {
        window = checks::uptime::from_graphql_name(arg->get_string());
    }
    if (!window) {
        co_return std::unexpected(ctx.error("Expected a value of type \"UptimeWindow\"."));
    }
    auto loader = api_errors::schema_dependency<standing_loaders::UptimeOf>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    const standing_loaders::UptimeKey key{id, *window};
    auto answer = co_await loader->get().load(key);
    if (!answer) {
        co_return std::unexpected(error::internal(*answer.error()));
    }
    if (!*answer || !std::isfinite(**answer)) {
        co_return gql::Output(nullptr);
    }
    co_return gql::Output(**answer);
}

gql::Type status_type() {
    gql::Type t = gql::enum_type(
        "Status", "The health of a check or a device; when statuses roll up the worst wins.",
        {{"UP"}, {"DOWN"}, {"DEGRADED"}, {"MAINTENANCE"}, {"UNKNOWN"}});
    t.origin = std::type_index(typeid(status::Status));
    return t;
}

gql::Type uptime_window_type() {
    gql::Type t = gql::enum_type("UptimeWindow",
                                 "The period an uptime figure covers (the API's `UptimeWindow`).",
                                 {{"DAY"}, {"WEEK"}, {"MONTH"}, {"YEAR"}});
    t.origin = std::type_index(typeid(checks::uptime::UptimeWindow));
    return t;
}

}  // namespace

std::vector<AccessWarning> access_warnings(const Device& device) {
    std::vector<AccessWarning> out;
    const RdpSettings& rdp = device.remote.rdp;
    if (rdp.enabled && rdp.ignore_certificate) {
        out.push_back(AccessWarning::IgnoredCertificate);
    }
    if (rdp.enabled && rdp.security == RdpSecurity::Rdp) {
        out.push_back(AccessWarning::RdpSecurity);
    }
    if (device.remote.vnc.enabled) {
        out.push_back(AccessWarning::UnencryptedVnc);
    }
    return out;
}

gql::Output device_output(Device device) {
    return gql::Output::object(std::move(device), "Device");
}

void register_device(gql::SchemaBuilder& builder) {
    builder.add(scalars::ip_addr_type());
    builder.add(scalars::cidr_type());
    builder.add(status_type());
    builder.add(uptime_window_type());
    remote::register_types(builder);
    standing::fields::register_types(builder);
    gql::Type warnings = gql::enum_type(
        "AccessWarning",
        "Each value is a saved setting that weakens the security of a session; the values are "
        "listed in a fixed order.",
        {{"IGNORED_CERTIFICATE", "RDP is on and the server certificate is not checked."},
         {"RDP_SECURITY", "RDP is on with the legacy RDP security layer."},
         {"UNENCRYPTED_VNC",
          "VNC is on; VNC in Phase 2 has no TLS option, so it is never encrypted."}});
    warnings.origin = std::type_index(typeid(AccessWarning));
    builder.add(std::move(warnings));

    gql::Field site = gql::field("site", "Site!");
    site.resolve_async = site_field;
    gql::Field ip = gql::field("ip", "IpAddr",
                               "The host itself when it is an IP literal, else the address that "
                               "the device's last check resolved.");
    ip.resolve_async = ip_field;
    gql::Field status = gql::field("status", "Status!", "The worst status of the device's checks.");
    status.resolve_async = status_field;
    gql::Field uptime = gql::field(
        "uptime", "Float",
        "Uptime ratio from 0 to 1 taken from the aggregate tables; null when no beats were "
        "counted.");
    uptime.args = {{"window", "UptimeWindow!", std::nullopt, {}}};
    uptime.resolve_async = uptime_field;

    std::vector<gql::Field> fields;
    fields.push_back(
        plain("id", "ID!", {}, [](const Device& d) { return gql::Output(d.id.to_string()); }));
    fields.push_back(std::move(site));
    fields.push_back(
        plain("name", "String!", {}, [](const Device& d) { return gql::Output(d.name); }));
    fields.push_back(
        plain("host", "String!", {}, [](const Device& d) { return gql::Output(d.host); }));
    fields.push_back(std::move(ip));
    fields.push_back(
        plain("kind", "String!", {}, [](const Device& d) { return gql::Output(d.kind); }));
    fields.push_back(plain("os", "OperatingSystem!", {}, [](const Device& d) {
        return gql::Output(remote::graphql_name(d.os));
    }));
    fields.push_back(plain("distribution", "String",
                           "The Linux distribution's os-release ID, read over SSH; null until read "
                           "or when the device is not Linux.",
                           [](const Device& d) {
                               if (d.os != OperatingSystem::Linux || !d.distribution) {
                                   return gql::Output(nullptr);
                               }
                               return gql::Output(*d.distribution);
                           }));
    fields.push_back(plain("tags", "[String!]!", {}, [](const Device& d) {
        json::array tags;
        for (const std::string& t : d.tags) {
            tags.emplace_back(t);
        }
        return gql::Output(json::value(std::move(tags)));
    }));
    fields.push_back(plain("maintenance", "Boolean!", "The manual maintenance flag.",
                           [](const Device& d) { return gql::Output(d.maintenance); }));
    fields.push_back(std::move(status));
    fields.push_back(checks::graphql::check::device_checks_field());
    fields.push_back(standing::fields::web_interfaces());
    fields.push_back(standing::fields::web_interface_suggestions());
    fields.push_back(std::move(uptime));
    fields.push_back(standing::fields::readings());
    fields.push_back(standing::fields::metrics());
    fields.push_back(standing::fields::storage());
    fields.push_back(standing::fields::gpus());
    fields.push_back(plain("ssh", "SshSettings!", {}, [](const Device& d) {
        return gql::Output::object(remote::DeviceSsh{d.id, d.ssh, std::nullopt}, "SshSettings");
    }));
    fields.push_back(plain("rdp", "RdpSettings!", {}, [](const Device& d) {
        return gql::Output::object(remote::DeviceRdp::make(d, std::nullopt), "RdpSettings");
    }));
    fields.push_back(plain("vnc", "VncSettings!", {}, [](const Device& d) {
        return gql::Output::object(remote::DeviceVnc{d.id, d.remote.vnc, std::nullopt},
                                   "VncSettings");
    }));
    fields.push_back(
        plain("macAddress", "String", "Lower-case `aa:bb:cc:dd:ee:ff` form.", [](const Device& d) {
            if (!d.remote.mac_address) {
                return gql::Output(nullptr);
            }
            return gql::Output(d.remote.mac_address->to_string());
        }));
    fields.push_back(plain("metricsSource", "MetricsSource!", {}, [](const Device& d) {
        return gql::Output(remote::graphql_name(d.remote.metrics_source));
    }));
    fields.push_back(standing::fields::metrics_stale());
    fields.push_back(plain("sessionLimit", "Int", "Most sessions open at once; null is no limit.",
                           [](const Device& d) {
                               if (!d.remote.session_limit) {
                                   return gql::Output(nullptr);
                               }
                               return gql::Output(int(*d.remote.session_limit));
                           }));
    fields.push_back(plain("transfer", "TransferPolicy!", {}, [](const Device& d) {
        return gql::Output::object(d.remote.transfer, "TransferPolicy");
    }));
    fields.push_back(plain("accessWarnings", "[AccessWarning!]!",
                           "The weak settings that the client marks with a badge, worked out "
                           "from the saved settings.",
                           [](const Device& d) {
                               json::array out;
                               for (AccessWarning w : access_warnings(d)) {
                                   out.emplace_back(warning_name(w));
                               }
                               return gql::Output(json::value(std::move(out)));
                           }));
    fields.push_back(plain("createdAt", "DateTime!", {},
                           [](const Device& d) { return gql::Output(time_text(d.created_at)); }));
    fields.push_back(plain("updatedAt", "DateTime!", {},
                           [](const Device& d) { return gql::Output(time_text(d.updated_at)); }));
    gql::Type device = gql::object_type("Device", {}, std::move(fields));
    device.origin = std::type_index(typeid(Device));
    builder.add(std::move(device));

    connection::register_types(builder);
    register_site(builder);
    checks::graphql::check::register_types(builder);
}

}  // namespace hub::fleet::devices::graphql
