#pragma once

// The check writes behind the mutations, and the steps they share. Each
// write reads what needs no lock first (the check, its device, listed
// members), then runs one transaction with the row locks in one order (the
// check, its current members by id, the newly listed ones as given), the
// writes and one audit entry; the entry's signal goes out after the commit.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "fleet/checks/model.hpp"
#include "fleet/checks/sealing.hpp"
#include "fleet/devices/model.hpp"
#include "graphql/execution.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::checks::graphql::write {

namespace asio = boost::asio;
using Resolved = api_errors::Result<::graphql::Output>;

// The mutation bodies; each checks the caller's rights first.
asio::awaitable<Resolved> create(const ::graphql::ResolveContext& ctx);
asio::awaitable<Resolved> update(const ::graphql::ResolveContext& ctx);
asio::awaitable<Resolved> set_paused(const ::graphql::ResolveContext& ctx);
asio::awaitable<Resolved> remove(const ::graphql::ResolveContext& ctx);
asio::awaitable<Resolved> set_defaults(const ::graphql::ResolveContext& ctx);

asio::awaitable<api_errors::Result<devices::Device>> device_of(pg::Pool pool, DeviceId device);
asio::awaitable<api_errors::Result<std::string>> device_name(pg::Pool pool, DeviceId device);

// Each listed member must exist, be on the group's device and not be a
// group; one `childIds` problem per failing entry, in list order.
asio::awaitable<api_errors::Result<void>> validate_children(pg::Pool pool,
                                                            std::vector<CheckId> children,
                                                            DeviceId device);

// Detaches the old members that are not listed anew (in old order), then
// attaches every listed one (in list order), each as a parent-only change
// that is not the operator's edit.
asio::awaitable<api_errors::Result<void>> regroup(pg::Executor tx, sealing::Access access,
                                                  CheckId group, std::vector<CheckId> old_members,
                                                  std::vector<CheckId> new_members);

}  // namespace hub::fleet::checks::graphql::write
