#pragma once

// The operator's changes to source accounts: storing an installation (for
// the connect by hand and the guided connect's finish), and the mutations'
// resolvers.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string_view>

#include "engine/sources/acquisition/app_key.hpp"
#include "engine/sources/model.hpp"
#include "engine/sources/sources.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/trail.hpp"
#include "graphql/schema.hpp"
#include "pg/session.hpp"

namespace hub::engine::sources::graphql {

struct StoredInstallation {
    Account account;  // as the last statement left it
    bool created = false;
    fleet::events::AfterCommit signals;
};

// Stores the installation of `key` in `tx`: a new account of `source`, or
// the existing one of that installation re-labelled, cleared of its last
// error and due at once; its key sealed for it (`pem` with the App and
// installation IDs in decimal), the secret row made or re-keyed and linked,
// and the audit entry written. The caller commits and then sends `signals`.
boost::asio::awaitable<std::expected<StoredInstallation, api_errors::ApiError>> store_installation(
    pg::Transaction& tx, const fleet::credentials::vault::Vault& vault, fleet::events::Trail trail,
    std::string_view source, std::string_view label, const acquisition::AppKey& key,
    std::string_view pem, Instant now);

boost::asio::awaitable<std::expected<::graphql::Output, ::graphql::Error>> connect_github_app(
    const ::graphql::ResolveContext& ctx);
boost::asio::awaitable<std::expected<::graphql::Output, ::graphql::Error>> sync_source_account(
    const ::graphql::ResolveContext& ctx);
boost::asio::awaitable<std::expected<::graphql::Output, ::graphql::Error>>
set_source_account_paused(const ::graphql::ResolveContext& ctx);
boost::asio::awaitable<std::expected<::graphql::Output, ::graphql::Error>> remove_source_account(
    const ::graphql::ResolveContext& ctx);

}  // namespace hub::engine::sources::graphql
