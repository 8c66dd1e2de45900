#pragma once

// `BuilderMutation`: the four operations an enrolled build computer calls
// with its builder token (claim a job, report on it, ask for upload
// addresses, report the upload), and the caller check they share.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <vector>

#include "api_errors.hpp"
#include "fleet/builds/jobs.hpp"
#include "fleet/builds/model.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"

namespace hub::fleet::builds::graphql::builder {

namespace asio = boost::asio;

// The request's queue: the schema's pool, bus and job updates.
api_errors::Result<jobs::BuildQueue> build_queue(const ::graphql::ResolveContext& ctx);

// Whether a call from `client` comes from the address the builder enrolled
// from: same family, same bytes (an IPv4-mapped address is not its IPv4).
bool calls_from(const Builder& builder, const std::optional<boost::asio::ip::address>& client);

// The enrolled builder behind the caller's builder token, calling from its
// enrolment address, with its visit recorded (its last-seen time is now).
// A builder gone or calling from elsewhere is refused with one warning
// "builder request refused".
asio::awaitable<api_errors::Result<Builder>> signed_builder(const ::graphql::ResolveContext& ctx);

// Registers the builds types these fields use and gives `claimBuildJob`,
// `reportBuildJob`, `buildUploadUrls` and `reportBuildUploaded`.
void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);

}  // namespace hub::fleet::builds::graphql::builder
