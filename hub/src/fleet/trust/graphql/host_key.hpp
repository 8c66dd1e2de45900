#pragma once

// The API's `HostKey` object and `HostKeysByDevice`, the shared loader of the
// accepted host keys of many devices in one query.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fleet/trust/graphql/loaded.hpp"
#include "fleet/trust/records.hpp"
#include "fleet/trust/store.hpp"
#include "graphql/dataloader.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"
#include "ids.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::trust::graphql::host_key {

namespace asio = boost::asio;

// Registers `HostKey`; every area that shows one may call it.
void register_type(::graphql::SchemaBuilder& builder);

// The object's value; its fields read the key each time they are asked.
::graphql::Output output(HostKey key);

class HostKeysByDevice {
  public:
    // Reads with the trust store on the pool.
    HostKeysByDevice(asio::any_io_executor executor, pg::Pool pool);
    // Reads with `read` instead: tests count the batches this way.
    using Read = ::graphql::DataLoader<ids::DeviceId, HostKey, Error>::Fetch;
    HostKeysByDevice(asio::any_io_executor executor, Read read);

    asio::awaitable<Loaded<HostKey>> load(ids::DeviceId device) const;

  private:
    ::graphql::DataLoader<ids::DeviceId, HostKey, Error> loader_;
};

}  // namespace hub::fleet::trust::graphql::host_key
