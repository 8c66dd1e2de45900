#pragma once

// The two mutations by which an operator accepts what a connection test
// saw: `acceptHostKey` and `acceptServerCertificate`. The hub stores only a
// key or certificate it saw itself at the device's current endpoint in the
// last 15 minutes, never one the client sends, and audits each change.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <utility>
#include <vector>

#include "api_errors.hpp"
#include "fingerprint.hpp"
#include "fleet/events/actor.hpp"
#include "fleet/trust/error.hpp"
#include "fleet/trust/public_key.hpp"
#include "fleet/trust/records.hpp"
#include "fleet/trust/sightings.hpp"
#include "fleet/trust/store.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "ids.hpp"
#include "pg/pool.hpp"
#include "schema/area.hpp"

namespace hub::fleet::trust::graphql {

namespace asio = boost::asio;

// Who accepts, from where, and the one instant of the call: the reference
// of the sighting lookup, the acceptance time and the audit time.
struct Actor {
    events::Operator op;
    events::ClientAddr client_addr;
    clock::Instant now;
};

api_errors::Result<Actor> actor(const ::graphql::ResolveContext& ctx);

// The arguments read, or one problem per bad one, the device's first.
std::expected<std::pair<ids::DeviceId, public_key::Fingerprint>,
              std::vector<api_errors::FieldError>>
acceptance(std::string_view device_id, std::string_view fingerprint);
std::expected<std::pair<ids::DeviceId, fingerprint::CertificateFingerprint>,
              std::vector<api_errors::FieldError>>
certificate_acceptance(std::string_view device_id, std::string_view fingerprint);

// Run between the device lookup and the transaction; tests use it to
// change the world at that point.
using AfterLookup = std::function<asio::awaitable<void>()>;

asio::awaitable<Result<HostKey>> accept_host_key(pg::Pool pool, sightings::Sightings seen,
                                                 Actor actor, ids::DeviceId device,
                                                 public_key::Fingerprint fingerprint,
                                                 AfterLookup after_lookup = {});
asio::awaitable<Result<ServerCertificate>> accept_server_certificate(
    pg::Pool pool, sightings::Sightings seen, Actor actor, ids::DeviceId device,
    fingerprint::CertificateFingerprint fingerprint, AfterLookup after_lookup = {});

// `TrustMutation`: registers `HostKey` and `ServerCertificate` and gives
// `acceptHostKey`, then `acceptServerCertificate`.
void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);

}  // namespace hub::fleet::trust::graphql
