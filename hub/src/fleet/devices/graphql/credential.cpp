#include "fleet/devices/graphql/credential.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "fleet/credentials/credentials.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/devices/graphql/error.hpp"
#include "fleet/devices/graphql/input.hpp"
#include "fleet/devices/graphql/trail.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/events/trail.hpp"

namespace hub::fleet::devices::graphql::credential {

namespace {

using api_errors::FieldError;
using Vault = std::shared_ptr<const credentials::vault::Vault>;

}  // namespace

std::expected<DeviceId, api_errors::FieldError> device_arg(std::string_view text) {
    auto id = DeviceId::parse(text);
    if (!id) {
        return std::unexpected(
            api_errors::FieldError::make("deviceId", "That device id is not valid."));
    }
    return *id;
}

api_errors::ApiError credential_error(const credentials::Error& error, DeviceId device) {
    if (error.kind == credentials::Error::Kind::UnknownDevice) {
        return error::to_graphql(Error::not_found(Missing{device}));
    }
    return api_errors::internal(error);
}

boost::asio::awaitable<api_errors::Result<Device>> set(const ::graphql::ResolveContext& ctx,
                                                       std::string device_id,
                                                       credential_input::SshCredential credential) {
    std::optional<FieldError> id_problem;
    auto id = device_arg(device_id);
    if (!id) {
        id_problem = std::move(id.error());
    }
    auto kind = input::checked(credential_input::checked_secret(credential.secret()),
                               std::move(id_problem));
    if (!kind) {
        co_return std::unexpected(std::move(kind.error()));
    }
    auto vault = api_errors::schema_dependency<Vault>(ctx);
    if (!vault) {
        co_return std::unexpected(std::move(vault.error()));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    // No row lock: a deletion takes the credential lock before the row
    // lock, so taking the row first here could deadlock with it. A deletion
    // that commits while this waits at the credential lock leaves the
    // insert without its device, which answers NOT_FOUND.
    auto device = co_await store::fetch(*tx, *id);
    if (!device) {
        co_return std::unexpected(error::to_graphql(device.error()));
    }
    const credentials::DeviceBinding binding(device->id, device->host);
    auto stored = co_await credentials::store_ssh(*tx, *vault->get(), binding,
                                                  std::move(credential).into_secret());
    if (!stored) {
        co_return std::unexpected(credential_error(stored.error(), *id));
    }
    events::TrailEntry entry = trail::credential_set(*device, *kind);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return std::move(*device);
}

boost::asio::awaitable<api_errors::Result<Device>> clear(const ::graphql::ResolveContext& ctx,
                                                         std::string device_id) {
    auto id = device_arg(device_id);
    if (!id) {
        co_return std::unexpected(api_errors::invalid({std::move(id.error())}));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    auto cleared = co_await credentials::clear_ssh(*tx, *id);
    if (!cleared) {
        co_return std::unexpected(credential_error(cleared.error(), *id));
    }
    auto device = co_await store::fetch(*tx, *id);
    if (!device) {
        co_return std::unexpected(error::to_graphql(device.error()));
    }
    if (!*cleared) {
        auto committed = co_await api_errors::commit(*tx);
        if (!committed) {
            co_return std::unexpected(std::move(committed.error()));
        }
        co_return std::move(*device);
    }
    events::TrailEntry entry = trail::credential_cleared(*device);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return std::move(*device);
}

remote::DeviceSsh settings(Device device, bool stored) {
    return remote::DeviceSsh{device.id, std::move(device.ssh), stored};
}

}  // namespace hub::fleet::devices::graphql::credential
