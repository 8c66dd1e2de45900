#pragma once

// The remote-access views of a device (SSH, RDP, VNC settings and transfer
// switches) with their enums, and the loaders that tell whether the hub
// holds a credential for a device. No view ever carries a secret.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "api_errors.hpp"
#include "fleet/credentials/error.hpp"
#include "fleet/credentials/host.hpp"
#include "fleet/devices/model.hpp"
#include "graphql/dataloader.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::devices::graphql::remote {

namespace asio = boost::asio;

// "NLA", "RECONNECT", "AGENT", "PRIVATE_KEY", "LINUX", ...
std::string_view graphql_name(RdpSecurity v);
std::string_view graphql_name(ResizeMethod v);
std::string_view graphql_name(MetricsSource v);
std::string_view graphql_name(SshAuth v);
std::string_view graphql_name(OperatingSystem v);

// One loader type per credential kind; each answers every key, false for a
// device with nothing stored.
class CredentialLoader {
  public:
    using Engine = ::graphql::DataLoader<DeviceId, bool, credentials::Error>;
    using Result = Engine::Result;
    asio::awaitable<Result> load(DeviceId id) const { return engine_->load(id); }

  protected:
    explicit CredentialLoader(Engine::Fetch fetch, ::graphql::LoaderOptions options)
        : engine_(std::make_shared<Engine>(std::move(fetch), options)) {}

  private:
    std::shared_ptr<Engine> engine_;
};

struct CredentialStored : CredentialLoader {
    CredentialStored(pg::Pool pool, ::graphql::LoaderOptions options = {});
};
struct RdpCredentialStored : CredentialLoader {
    RdpCredentialStored(pg::Pool pool, ::graphql::LoaderOptions options = {});
};
struct VncCredentialStored : CredentialLoader {
    VncCredentialStored(pg::Pool pool, ::graphql::LoaderOptions options = {});
};

// One batch of the RDP or VNC loader: every id asked, true when a password
// of that protocol is stored.
asio::awaitable<std::expected<std::unordered_map<DeviceId, bool>, credentials::Error>>
passwords_stored(pg::Pool pool, std::vector<DeviceId> ids,
                 credentials::password::Protocol protocol);

// The `credentialStored` answer of a view: the flag its maker knew, or the
// device's entry in the batch of `Loader` (one of the three above).
template <class Loader>
asio::awaitable<api_errors::Result<bool>> credential_stored(const ::graphql::ResolveContext& ctx,
                                                            DeviceId device,
                                                            std::optional<bool> known);

struct DeviceSsh {
    DeviceId device;
    SshSettings settings;
    std::optional<bool> known_stored;  // set by the credential mutations
};
struct DeviceRdp {
    DeviceId device;
    RdpSettings settings;
    std::optional<bool> known_stored;

    // A copy of the device's RDP settings.
    static DeviceRdp make(const Device& device, std::optional<bool> known_stored);
};
struct DeviceVnc {
    DeviceId device;
    VncSettings settings;
    std::optional<bool> known_stored;
};

// Registers the enums and the four view objects, with `HostKey` and
// `ServerCertificate`.
void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::devices::graphql::remote
