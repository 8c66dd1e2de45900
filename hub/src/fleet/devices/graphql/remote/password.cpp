#include "fleet/devices/graphql/remote/password.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "fleet/credentials/credentials.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/devices/graphql/credential.hpp"
#include "fleet/devices/graphql/error.hpp"
#include "fleet/devices/graphql/input.hpp"
#include "fleet/devices/graphql/trail.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/events/trail.hpp"

namespace hub::fleet::devices::graphql::remote::password {

namespace {

using api_errors::FieldError;
using Vault = std::shared_ptr<const credentials::vault::Vault>;

}  // namespace

boost::asio::awaitable<api_errors::Result<Device>> set_password(
    const ::graphql::ResolveContext& ctx, std::string device_id,
    credential_input::password::PasswordCredential credential, Protocol protocol) {
    std::optional<FieldError> id_problem;
    auto id = credential::device_arg(device_id);
    if (!id) {
        id_problem = std::move(id.error());
    }
    auto password = input::checked(std::move(credential).into_checked(), std::move(id_problem));
    if (!password) {
        co_return std::unexpected(std::move(password.error()));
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
    // No row lock, as with the SSH secret: the device is read, the password
    // bound to the host read, and only the row writes wait for the lock.
    auto device = co_await store::fetch(*tx, *id);
    if (!device) {
        co_return std::unexpected(error::to_graphql(device.error()));
    }
    const credentials::DeviceBinding binding(device->id, device->host);
    auto stored = co_await credentials::store_password(*tx, *vault->get(), binding, protocol,
                                                       std::move(*password));
    if (!stored) {
        co_return std::unexpected(credential::credential_error(stored.error(), *id));
    }
    events::TrailEntry entry = trail::password_set(*device, protocol);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return std::move(*device);
}

boost::asio::awaitable<api_errors::Result<Device>> clear_password(
    const ::graphql::ResolveContext& ctx, std::string device_id, Protocol protocol) {
    auto id = credential::device_arg(device_id);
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
    auto cleared = co_await credentials::clear_password(*tx, *id, protocol);
    if (!cleared) {
        co_return std::unexpected(credential::credential_error(cleared.error(), *id));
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
    events::TrailEntry entry = trail::password_cleared(*device, protocol);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return std::move(*device);
}

}  // namespace hub::fleet::devices::graphql::remote::password
