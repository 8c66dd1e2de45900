#include "fleet/devices/graphql/remote.hpp"

#include <typeindex>
#include <utility>

#include "api_errors.hpp"
#include "fleet/credentials/credentials.hpp"
#include "fleet/credentials/host.hpp"
#include "fleet/trust/graphql/host_key.hpp"
#include "fleet/trust/graphql/server_certificate.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"

namespace hub::fleet::devices::graphql::remote {

namespace {

namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;
using IdSet = std::unordered_map<DeviceId, bool>;

template <class T>
gql::Type enum_of(std::string name, std::string description, std::vector<gql::EnumValue> values) {
    gql::Type t = gql::enum_type(std::move(name), std::move(description), std::move(values));
    t.origin = std::type_index(typeid(T));
    return t;
}

// Reads the view `V` of the parent and hands one member to `pick`.
template <class V, class F>
gql::Field member(std::string name, gql::TypeRef type, std::string description, F pick) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        return pick(*c.parent_as<V>());
    };
    return f;
}

template <class V, class F>
gql::Field member(std::string name, gql::TypeRef type, F pick) {
    return member<V>(std::move(name), std::move(type), {}, std::move(pick));
}

gql::Output optional_text(const std::optional<std::string>& v) {
    return v ? gql::Output(*v) : gql::Output(nullptr);
}

asio::awaitable<std::expected<IdSet, credentials::Error>> stored_for(
    pg::Pool pool, std::vector<DeviceId> ids, std::optional<credentials::password::Protocol> kind) {
    auto conn = co_await pool.acquire();
    if (!conn) {
        co_return std::unexpected(credentials::Error::database(conn.error()));
    }
    // One co_await per statement: GCC 12 destroys the result of a co_await
    // inside a conditional expression twice.
    credentials::Result<std::set<DeviceId>> found;
    if (kind) {
        found = co_await credentials::with_password(*conn, ids, *kind);
    } else {
        found = co_await credentials::with_ssh(*conn, ids);
    }
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    IdSet out;
    for (const DeviceId& id : ids) {
        out.emplace(id, found->contains(id));
    }
    co_return out;
}

// The `credentialStored` field of the view `V`.
template <class V, class Loader>
gql::Field stored_field(std::string description) {
    gql::Field f = gql::field("credentialStored", "Boolean!", std::move(description));
    f.resolve_async = [](const gql::ResolveContext& c) -> asio::awaitable<Resolved> {
        const V view = *c.parent_as<V>();
        auto stored = co_await credential_stored<Loader>(c, view.device, view.known_stored);
        if (!stored) {
            co_return std::unexpected(std::move(stored.error()));
        }
        co_return gql::Output(*stored);
    };
    return f;
}

// The accepted key or certificate of the view's device: every answer asks
// the trust store's loader, the credential mutations' answers too.
// `Output` is a captureless lambda: the resolver's coroutine holds no capture.
template <class V, class Loader, class Output>
gql::Field trusted_field(std::string name, std::string type, std::string description, Output) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve_async = [](const gql::ResolveContext& c) -> asio::awaitable<Resolved> {
        const DeviceId device = c.parent_as<V>()->device;
        auto loader = api_errors::schema_dependency<Loader>(c);
        if (!loader) {
            co_return std::unexpected(std::move(loader.error()));
        }
        auto loaded = co_await loader->get().load(device);
        if (!loaded) {
            co_return std::unexpected(trust::graphql::to_graphql(*loaded.error()));
        }
        if (!*loaded) {
            co_return gql::Output(nullptr);
        }
        co_return Output{}(std::move(**loaded));
    };
    return f;
}

}  // namespace

std::string_view graphql_name(RdpSecurity v) {
    switch (v) {
        case RdpSecurity::Any:
            return "ANY";
        case RdpSecurity::Nla:
            return "NLA";
        case RdpSecurity::NlaExt:
            return "NLA_EXT";
        case RdpSecurity::Tls:
            return "TLS";
        case RdpSecurity::Vmconnect:
            return "VMCONNECT";
        case RdpSecurity::Rdp:
            return "RDP";
    }
    return {};
}

std::string_view graphql_name(ResizeMethod v) {
    return v == ResizeMethod::DisplayUpdate ? "DISPLAY_UPDATE" : "RECONNECT";
}

std::string_view graphql_name(MetricsSource v) {
    switch (v) {
        case MetricsSource::None:
            return "NONE";
        case MetricsSource::Ssh:
            return "SSH";
        case MetricsSource::Agent:
            return "AGENT";
    }
    return {};
}

std::string_view graphql_name(SshAuth v) {
    return v == SshAuth::Password ? "PASSWORD" : "PRIVATE_KEY";
}

std::string_view graphql_name(OperatingSystem v) {
    switch (v) {
        case OperatingSystem::Linux:
            return "LINUX";
        case OperatingSystem::Macos:
            return "MACOS";
        case OperatingSystem::Windows:
            return "WINDOWS";
        case OperatingSystem::Other:
            return "OTHER";
    }
    return {};
}

asio::awaitable<std::expected<IdSet, credentials::Error>> passwords_stored(
    pg::Pool pool, std::vector<DeviceId> ids, credentials::password::Protocol protocol) {
    co_return co_await stored_for(std::move(pool), std::move(ids), protocol);
}

template <class Loader>
asio::awaitable<api_errors::Result<bool>> credential_stored(const gql::ResolveContext& ctx,
                                                            DeviceId device,
                                                            std::optional<bool> known) {
    if (known) {
        co_return *known;
    }
    auto loader = api_errors::schema_dependency<Loader>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto answer = co_await loader->get().load(device);
    if (!answer) {
        co_return std::unexpected(api_errors::internal(*answer.error()));
    }
    co_return answer->value_or(false);
}

template asio::awaitable<api_errors::Result<bool>> credential_stored<CredentialStored>(
    const gql::ResolveContext&, DeviceId, std::optional<bool>);
template asio::awaitable<api_errors::Result<bool>> credential_stored<RdpCredentialStored>(
    const gql::ResolveContext&, DeviceId, std::optional<bool>);
template asio::awaitable<api_errors::Result<bool>> credential_stored<VncCredentialStored>(
    const gql::ResolveContext&, DeviceId, std::optional<bool>);

DeviceRdp DeviceRdp::make(const Device& device, std::optional<bool> known_stored) {
    return DeviceRdp{device.id, device.remote.rdp, known_stored};
}

CredentialStored::CredentialStored(pg::Pool pool, gql::LoaderOptions options)
    : CredentialLoader(
          [pool](std::vector<DeviceId> ids) {
              return stored_for(pool, std::move(ids), std::nullopt);
          },
          options) {}

RdpCredentialStored::RdpCredentialStored(pg::Pool pool, gql::LoaderOptions options)
    : CredentialLoader(
          [pool](std::vector<DeviceId> ids) {
              return passwords_stored(pool, std::move(ids), credentials::password::Protocol::Rdp);
          },
          options) {}

VncCredentialStored::VncCredentialStored(pg::Pool pool, gql::LoaderOptions options)
    : CredentialLoader(
          [pool](std::vector<DeviceId> ids) {
              return passwords_stored(pool, std::move(ids), credentials::password::Protocol::Vnc);
          },
          options) {}

void register_types(gql::SchemaBuilder& builder) {
    builder.add(enum_of<OperatingSystem>("OperatingSystem",
                                         "Operating system of a device, stored as lower-case text.",
                                         {{"LINUX"}, {"MACOS"}, {"WINDOWS"}, {"OTHER"}}));
    builder.add(enum_of<SshAuth>("SshAuth",
                                 "How the hub signs in over SSH, stored as lower-case text.",
                                 {{"PASSWORD"}, {"PRIVATE_KEY"}}));
    builder.add(enum_of<RdpSecurity>(
        "RdpSecurity",
        "How the RDP server and the hub agree on security, stored as lower-case text.",
        {{"ANY"}, {"NLA"}, {"NLA_EXT"}, {"TLS"}, {"VMCONNECT"}, {"RDP"}}));
    builder.add(enum_of<ResizeMethod>(
        "RdpResizeMethod",
        "How the remote screen follows the window size, stored as lower-case text.",
        {{"DISPLAY_UPDATE"}, {"RECONNECT"}}));
    builder.add(enum_of<MetricsSource>(
        "MetricsSource", "Where a device's metrics come from, stored as lower-case text.",
        {{"NONE"}, {"SSH"}, {"AGENT", "Set only by enrolment."}}));

    trust::graphql::host_key::register_type(builder);
    trust::graphql::server_certificate::register_type(builder);

    gql::Type ssh = gql::object_type(
        "SshSettings", {},
        {member<DeviceSsh>("enabled", "Boolean!",
                           [](const DeviceSsh& v) { return gql::Output(v.settings.enabled); }),
         member<DeviceSsh>("port", "Int!",
                           [](const DeviceSsh& v) { return gql::Output(int(v.settings.port)); }),
         member<DeviceSsh>("username", "String!",
                           [](const DeviceSsh& v) { return gql::Output(v.settings.username); }),
         member<DeviceSsh>(
             "auth", "SshAuth!",
             [](const DeviceSsh& v) { return gql::Output(graphql_name(v.settings.auth)); }),
         stored_field<DeviceSsh, CredentialStored>(
             "True when the hub holds a secret for this device. Secrets are never returned."),
         trusted_field<DeviceSsh, trust::graphql::host_key::HostKeysByDevice>(
             "hostKey", "HostKey", "The host key the operator accepted for this device, if any.",
             [](trust::HostKey key) { return trust::graphql::host_key::output(std::move(key)); })});
    ssh.origin = std::type_index(typeid(DeviceSsh));
    builder.add(std::move(ssh));

    gql::Type rdp = gql::object_type(
        "RdpSettings", {},
        {member<DeviceRdp>("enabled", "Boolean!",
                           [](const DeviceRdp& v) { return gql::Output(v.settings.enabled); }),
         member<DeviceRdp>("port", "Int!",
                           [](const DeviceRdp& v) { return gql::Output(int(v.settings.port)); }),
         member<DeviceRdp>("username", "String!",
                           [](const DeviceRdp& v) { return gql::Output(v.settings.username); }),
         member<DeviceRdp>("domain", "String",
                           [](const DeviceRdp& v) { return optional_text(v.settings.domain); }),
         member<DeviceRdp>(
             "security", "RdpSecurity!",
             [](const DeviceRdp& v) { return gql::Output(graphql_name(v.settings.security)); }),
         member<DeviceRdp>(
             "ignoreCertificate", "Boolean!",
             [](const DeviceRdp& v) { return gql::Output(v.settings.ignore_certificate); }),
         member<DeviceRdp>("resizeMethod", "RdpResizeMethod!",
                           [](const DeviceRdp& v) {
                               return gql::Output(graphql_name(v.settings.resize_method));
                           }),
         member<DeviceRdp>("audioOut", "Boolean!",
                           [](const DeviceRdp& v) { return gql::Output(v.settings.audio_out); }),
         member<DeviceRdp>("microphone", "Boolean!",
                           [](const DeviceRdp& v) { return gql::Output(v.settings.microphone); }),
         member<DeviceRdp>("sharedDrive", "Boolean!",
                           [](const DeviceRdp& v) { return gql::Output(v.settings.shared_drive); }),
         stored_field<DeviceRdp, RdpCredentialStored>(
             "True when the hub holds an RDP password for this device. Passwords are never "
             "returned."),
         trusted_field<DeviceRdp, trust::graphql::server_certificate::ServerCertificatesByDevice>(
             "serverCertificate", "ServerCertificate",
             "The server certificate the operator accepted for this device, if any.",
             [](const trust::ServerCertificate& certificate) {
                 return trust::graphql::server_certificate::output(certificate);
             })});
    rdp.origin = std::type_index(typeid(DeviceRdp));
    builder.add(std::move(rdp));

    gql::Type vnc = gql::object_type(
        "VncSettings", {},
        {member<DeviceVnc>("enabled", "Boolean!",
                           [](const DeviceVnc& v) { return gql::Output(v.settings.enabled); }),
         member<DeviceVnc>("port", "Int!",
                           [](const DeviceVnc& v) { return gql::Output(int(v.settings.port)); }),
         member<DeviceVnc>("username", "String", "macOS Screen Sharing needs one.",
                           [](const DeviceVnc& v) { return optional_text(v.settings.username); }),
         stored_field<DeviceVnc, VncCredentialStored>(
             "True when the hub holds a VNC password for this device. Passwords are never "
             "returned.")});
    vnc.origin = std::type_index(typeid(DeviceVnc));
    builder.add(std::move(vnc));

    gql::Type transfer = gql::object_type(
        "TransferPolicy", {},
        {member<TransferPolicy>("upload", "Boolean!",
                                [](const TransferPolicy& t) { return gql::Output(t.upload); }),
         member<TransferPolicy>("download", "Boolean!",
                                [](const TransferPolicy& t) { return gql::Output(t.download); }),
         member<TransferPolicy>("copy", "Boolean!",
                                [](const TransferPolicy& t) { return gql::Output(t.copy); }),
         member<TransferPolicy>("paste", "Boolean!",
                                [](const TransferPolicy& t) { return gql::Output(t.paste); })});
    transfer.origin = std::type_index(typeid(TransferPolicy));
    builder.add(std::move(transfer));
}

}  // namespace hub::fleet::devices::graphql::remote
