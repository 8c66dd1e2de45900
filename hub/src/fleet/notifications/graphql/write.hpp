#pragma once

// The channel mutations: create, update and delete. Each reads its
// arguments, asks the guard, validates the whole input, and only then
// opens its one transaction, in which it writes the row and the audit
// entry; the answer is built from the values written.

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "graphql/execution.hpp"

namespace hub::fleet::notifications::graphql::write {

using Resolved = std::expected<::graphql::Output, ::graphql::Error>;

boost::asio::awaitable<Resolved> create(const ::graphql::ResolveContext& ctx);
boost::asio::awaitable<Resolved> update(const ::graphql::ResolveContext& ctx);
boost::asio::awaitable<Resolved> remove(const ::graphql::ResolveContext& ctx);

}  // namespace hub::fleet::notifications::graphql::write
