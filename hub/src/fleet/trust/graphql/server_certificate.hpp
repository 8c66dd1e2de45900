#pragma once

// The API's `ServerCertificate` object and `ServerCertificatesByDevice`, the
// shared loader of the accepted certificates of many devices in one query.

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

namespace hub::fleet::trust::graphql::server_certificate {

namespace asio = boost::asio;

// Registers `ServerCertificate`; every area that shows one may call it.
void register_type(::graphql::SchemaBuilder& builder);

::graphql::Output output(const ServerCertificate& certificate);

class ServerCertificatesByDevice {
  public:
    // Reads with the trust store on the pool.
    ServerCertificatesByDevice(asio::any_io_executor executor, pg::Pool pool);
    // Reads with `read` instead: tests count the batches this way.
    using Read = ::graphql::DataLoader<ids::DeviceId, ServerCertificate, Error>::Fetch;
    ServerCertificatesByDevice(asio::any_io_executor executor, Read read);

    asio::awaitable<Loaded<ServerCertificate>> load(ids::DeviceId device) const;

  private:
    ::graphql::DataLoader<ids::DeviceId, ServerCertificate, Error> loader_;
};

}  // namespace hub::fleet::trust::graphql::server_certificate
