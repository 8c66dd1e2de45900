#pragma once

// The link in the API: the query `linkDevices`, the mutations
// `createLinkInvite` and `revokeLinkDevice`, the objects `LinkDevice` and
// `LinkInvite` and the enum `LinkPath`. Every operation makes its own control
// client; nothing about the link is cached between requests.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "fleet/link/error.hpp"
#include "fleet/link/model.hpp"
#include "fleet/link/socket.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "schema/area.hpp"

namespace hub::fleet::link::graphql {

inline constexpr std::string_view kNameSentence =
    "A device needs a name of 1 to 64 visible characters.";
inline constexpr std::string_view kKeySentence =
    "That is not the key of a device on the link (see linkDevices).";
inline constexpr std::string_view kOffSentence =
    "This hub has no device link (PELKO_LINK_CONTROL is not set).";
inline constexpr std::string_view kExposedSentence =
    "The hub does not use the link's control socket: another user owns it or can reach it. See "
    "the hub's log.";
inline constexpr std::string_view kNotRunningSentence =
    "The device link (pelko-link) did not answer. Check that it runs.";
inline constexpr std::string_view kUnknownSentence = "No device on the link has this key.";

// A name the hub sends on: 1 to 64 characters, none of them a control
// character (U+0000-U+001F, U+007F-U+009F); spaces and invisible ones pass.
bool name_allowed(std::string_view name);
// A key of 1 to 256 characters; its form is the agent's to judge.
bool key_allowed(std::string_view key);

// `LinkDevice.expiresAt`: none at or before 1970-01-01T00:00:00Z.
std::optional<model::Instant> shown_expiry(model::Instant expires);
// A count as a GraphQL Int: 0 through 2147483647.
std::int32_t clamped(std::int64_t n);

// One `LinkDevice` as the API shows it.
boost::json::value device_value(const model::ListedDevice& device);

// The operator's error for a failed call; a refusal of the argument is
// blamed on `field` when there is one. The unavailable cases are logged.
api_errors::ApiError to_graphql(const Error& error,
                                std::optional<std::string_view> field = std::nullopt);

// The control client of one operation, or the error of a hub without a link.
api_errors::Result<socket::Control> control_of(const ::graphql::ResolveContext& ctx);

// `LinkQuery`: `linkDevices`.
struct Query {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

// `LinkMutation`: `createLinkInvite`, then `revokeLinkDevice`.
struct Mutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::fleet::link::graphql
