#pragma once

// The batch loaders of the check object that read heartbeats and checks:
// each check's newest beat, pages of heartbeats, and each device's checks.
// One instance of each lives in the schema's shared data; a batch costs one
// statement (one per distinct page shape for pages).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "fleet/checks/error.hpp"
#include "fleet/checks/graphql/loaders.hpp"
#include "fleet/checks/model.hpp"
#include "fleet/checks/store/heartbeats.hpp"
#include "graphql/dataloader.hpp"
#include "graphql/value.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::checks::graphql::loaders {

namespace asio = boost::asio;

struct LastHeartbeats : Loader<CheckId, model::Heartbeat, Error> {
    explicit LastHeartbeats(pg::Pool pool, ::graphql::LoaderOptions options = {});
};

struct HeartbeatPages : Loader<store::heartbeats::PageKey, std::vector<model::Heartbeat>, Error,
                               store::heartbeats::PageKeyHash> {
    explicit HeartbeatPages(pg::Pool pool, ::graphql::LoaderOptions options = {});
};

// A device's checks by name bytewise, then id; a device without checks has
// no entry.
struct ChecksOf : Loader<DeviceId, std::vector<model::Check>, Error> {
    explicit ChecksOf(pg::Pool pool, ::graphql::LoaderOptions options = {});
};

// Puts one of each into the schema's data.
void add_heartbeat_loaders(::graphql::Data& data, const pg::Pool& pool,
                           ::graphql::LoaderOptions options);

}  // namespace hub::fleet::checks::graphql::loaders
