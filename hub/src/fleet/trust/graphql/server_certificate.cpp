/*
 * Describes the certificate object to the GraphQL schema, turns a stored record into its JSON
 * form, and loads records by device through a batching loader. The type's field names and the keys
 * written by output() have to agree. Both loader constructors feed the same load(), and differ
 * only in where a batch is read.
 */
#include "fleet/trust/graphql/server_certificate.hpp"

#include <boost/json/object.hpp>
#include <typeindex>

#include "fleet/trust/store.hpp"
#include "graphql/define.hpp"
#include "scalars.hpp"

namespace hub::fleet::trust::graphql::server_certificate {

namespace gql = ::graphql;
namespace json = boost::json;

// Subject and notAfter carry no exclamation mark because a record may lack them; the other two
// must be present.
void register_type(gql::SchemaBuilder& builder) {
    gql::Type type = gql::object_type(
        "ServerCertificate", {},
        {gql::field("fingerprintSha256", "String!",
                    "SHA-256 of the leaf certificate's DER, as 32 lower-case hex pairs joined by "
                    "colons."),
         gql::field("subject", "String", "The certificate's subject, as the device chose it."),
         gql::field("notAfter", "DateTime"), gql::field("firstSeenAt", "DateTime!")});
    type.origin = std::type_index(typeid(ServerCertificate));
    builder.add(std::move(type));
}

gql::Output output(const ServerCertificate& certificate) {
    json::object o;
    o["fingerprintSha256"] = certificate.fingerprint_sha256;
    // A missing subject is written as an explicit null, so the key is there either way; notAfter
    // does the same.
    o["subject"] = certificate.subject ? json::value(*certificate.subject) : json::value(nullptr);
    o["notAfter"] = certificate.not_after
                        ? json::value(scalars::date_time_text(*certificate.not_after))
                        : json::value(nullptr);
    o["firstSeenAt"] = scalars::date_time_text(certificate.first_seen_at);
    return gql::Output(json::value(std::move(o)));
}

ServerCertificatesByDevice::ServerCertificatesByDevice(asio::any_io_executor executor,
                                                       pg::Pool pool)
    : loader_(std::move(executor),
              [pool](std::vector<ids::DeviceId> devices)
                  -> asio::awaitable<Result<ServerCertificates>> {
                  // Reads a whole batch of devices in one call, on the pool captured by value.
                  return server_certificates(pool, std::move(devices));
              }) {}

ServerCertificatesByDevice::ServerCertificatesByDevice(asio::any_io_executor executor, Read read)
    : loader_(std::move(executor), std::move(read)) {}

// Waits for the batch holding this device; an absent certificate is an empty optional, not an
// error.
asio::awaitable<Loaded<ServerCertificate>> ServerCertificatesByDevice::load(
    ids::DeviceId device) const {
    return loader_.load(device);
}

}  // namespace hub::fleet::trust::graphql::server_certificate
