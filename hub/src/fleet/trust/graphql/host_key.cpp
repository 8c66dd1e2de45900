/*
 * Gives the GraphQL schema its `HostKey` type and batches the reads of host keys by device.
 * `output` wraps a key as an object value, and the resolvers set in `register_type` get that key
 * back through `parent` and render one field each. `HostKeysByDevice` stands apart from this: it
 * hands device ids to a data loader, whose fetch function reads the trust store or comes from the
 * caller.
 */
#include "fleet/trust/graphql/host_key.hpp"

#include <typeindex>

#include "api_errors.hpp"
#include "fleet/trust/store.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"

namespace hub::fleet::trust::graphql::host_key {

namespace {

namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

// Null when the parent value is not a `HostKey`; each resolver checks for that and answers with
// `unreadable` instead of reading through the pointer.
const HostKey* parent(const gql::ResolveContext& ctx) {
    return ctx.parent_as<HostKey>();
}

gql::Error unreadable() {
    return api_errors::internal(std::string_view("a host key field was asked of another value"));
}

}  // namespace

void register_type(gql::SchemaBuilder& builder) {
    gql::Field algorithm = gql::field("algorithm", "String!");
    algorithm.resolve = [](const gql::ResolveContext& ctx) -> Resolved {
        const HostKey* key = parent(ctx);
        if (key == nullptr) {
            return std::unexpected(unreadable());
        }
        return gql::Output(std::string(key->key.algorithm()));
    };
    gql::Field fingerprint =
        gql::field("fingerprintSha256", "String!", "OpenSSH's `SHA256:` fingerprint of the key.");
    fingerprint.resolve = [](const gql::ResolveContext& ctx) -> Resolved {
        const HostKey* key = parent(ctx);
        if (key == nullptr) {
            return std::unexpected(unreadable());
        }
        return gql::Output(public_key::Fingerprint::of_key(key->key.blob()).text());
    };
    gql::Field first_seen = gql::field("firstSeenAt", "DateTime!");
    first_seen.resolve = [](const gql::ResolveContext& ctx) -> Resolved {
        const HostKey* key = parent(ctx);
        if (key == nullptr) {
            return std::unexpected(unreadable());
        }
        return gql::Output(scalars::date_time_text(key->first_seen_at));
    };
    gql::Type type = gql::object_type("HostKey", {}, {algorithm, fingerprint, first_seen});
    // The same C++ type that `output` wraps and `parent` asks for; the three have to change
    // together.
    type.origin = std::type_index(typeid(HostKey));
    builder.add(std::move(type));
}

gql::Output output(HostKey key) {
    // The name has to equal the one given to `object_type` in `register_type`.
    return gql::Output::object(std::move(key), "HostKey");
}

// The fetch function holds its own copy of `pool`, as the loader calls it after this constructor
// has returned.
HostKeysByDevice::HostKeysByDevice(asio::any_io_executor executor, pg::Pool pool)
    : loader_(std::move(executor),
              [pool](std::vector<ids::DeviceId> devices) -> asio::awaitable<Result<HostKeys>> {
                  return host_keys(pool, std::move(devices));
              }) {}

HostKeysByDevice::HostKeysByDevice(asio::any_io_executor executor, Read read)
    : loader_(std::move(executor), std::move(read)) {}

asio::awaitable<Loaded<HostKey>> HostKeysByDevice::load(ids::DeviceId device) const {
    return loader_.load(device);
}

}  // namespace hub::fleet::trust::graphql::host_key
