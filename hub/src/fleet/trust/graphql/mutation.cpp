/*
 * Runs the two acceptance mutations from GraphQL arguments to stored row. Each field resolver
 * reads its arguments, passes the guard, validates the text, collects its services and calls the
 * matching accept function. That function finds the device, looks up what was seen at its
 * endpoint, compares fingerprints and hands the sighted value to one shared transaction routine.
 * The client's fingerprint only selects or refuses what was seen; the value written comes from the
 * sighting. One instant, taken when the actor is built, serves the lookup and the audit entry.
 */
#include "fleet/trust/graphql/mutation.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <string>

#include "fleet/access/guard.hpp"
#include "fleet/events/events.hpp"
#include "fleet/trust/graphql/host_key.hpp"
#include "fleet/trust/graphql/loaded.hpp"
#include "fleet/trust/graphql/server_certificate.hpp"
#include "graphql/define.hpp"

namespace hub::fleet::trust::graphql {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
using api_errors::FieldError;
using Resolved = std::expected<gql::Output, gql::Error>;

constexpr std::string_view kBadDevice = "That device id is not valid.";
constexpr std::string_view kBadKeyFingerprint =
    "Enter the fingerprint as the connection test shows it: SHA256: and 43 characters.";
constexpr std::string_view kBadCertificateFingerprint =
    "Enter the fingerprint as the connection test shows it: 32 pairs of hex digits joined by "
    "colons.";

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Returns a view into the caller's text, so it lives no longer than that text. Text of nothing but
// white space gives an empty view; the early return also keeps npos out of the subtraction. For "
// ab " first is 1 and the last match is 2, so the length is 2 - 1 + 1 = 2.
std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Stamps the entry with the actor's own instant instead of reading a clock again, so the audit
// time equals the time the sighting was judged by.
events::NewAudit accepted(const Actor& actor, events::AuditTarget target, json::object change) {
    return events::NewAudit{
        actor.op, actor.now,        actor.client_addr.address, events::AuditAction::Accept,
        target,   std::move(change)};
}

// The device id and the fingerprint text, as the engine coerced them.
std::optional<std::pair<std::string, std::string>> arguments(const gql::ResolveContext& ctx) {
    const json::value* device = ctx.arg("deviceId");
    const json::value* fingerprint = ctx.arg("fingerprintSha256");
    // The null tests come before the type tests because a lookup that finds no argument yields a
    // null pointer. Either argument failing makes the whole result empty, which the resolvers
    // report as an internal error, not as a field problem.
    if (device == nullptr || !device->is_string() || fingerprint == nullptr ||
        !fingerprint->is_string()) {
        return std::nullopt;
    }
    return std::pair{std::string(device->get_string()), std::string(fingerprint->get_string())};
}

// The guard's two checks, in the order every root resolver runs them.
std::expected<void, gql::Error> admitted(const gql::ResolveContext& ctx, std::string_view field) {
    // The holder verdict runs first, so its error is the one returned when both checks would
    // refuse the call.
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        return std::unexpected(allowed.error());
    }
    if (auto who = access::guard::operator_only(ctx, field); !who) {
        return std::unexpected(std::move(who.error()));
    }
    return {};
}

// Holds its own values, not references into the context, so the resolvers can move each one into
// the coroutine that does the work.
struct Services {
    pg::Pool pool;
    sightings::Sightings seen;
    Actor actor;
};

// Stops at the first dependency that fails, in the order pool, sightings, actor. The actor comes
// last, so the clock is read only once the other two are present.
api_errors::Result<Services> services(const gql::ResolveContext& ctx) {
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        return std::unexpected(std::move(pool.error()));
    }
    auto seen = api_errors::schema_dependency<sightings::Sightings>(ctx);
    if (!seen) {
        return std::unexpected(std::move(seen.error()));
    }
    auto who = actor(ctx);
    if (!who) {
        return std::unexpected(std::move(who.error()));
    }
    return Services{pool->get(), seen->get(), std::move(*who)};
}

// Used when an argument is absent or is not a string. The schema declares both as non-null, so
// this is treated as a fault of the hub and not as bad input.
gql::Error unreadable_arguments() {
    return api_errors::internal(std::string_view("the arguments of a trust field cannot be read"));
}

// The order of the steps decides which error a caller sees. The guard runs before the texts are
// validated, so a refused caller learns nothing about whether its id or fingerprint was well
// formed. Services are fetched only for valid arguments, and the first failing step ends the call.
asio::awaitable<Resolved> accept_host_key_field(const gql::ResolveContext& ctx) {
    auto args = arguments(ctx);
    if (!args) {
        co_return std::unexpected(unreadable_arguments());
    }
    if (auto ok = admitted(ctx, "acceptHostKey"); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    auto read = acceptance(args->first, args->second);
    if (!read) {
        co_return std::unexpected(api_errors::invalid(read.error()));
    }
    auto with = services(ctx);
    if (!with) {
        co_return std::unexpected(std::move(with.error()));
    }
    auto key =
        co_await accept_host_key(std::move(with->pool), std::move(with->seen),
                                 std::move(with->actor), read->first, std::move(read->second));
    // Failures of the acceptance itself pass through to_graphql, which separates a missing device
    // and a conflict from the internal errors. The earlier steps already return GraphQL errors.
    if (!key) {
        co_return std::unexpected(to_graphql(key.error()));
    }
    co_return host_key::output(std::move(*key));
}

// Follows the same steps in the same order as accept_host_key_field, with the certificate's own
// parser and acceptance; a change to the order in one belongs in the other too.
asio::awaitable<Resolved> accept_server_certificate_field(const gql::ResolveContext& ctx) {
    auto args = arguments(ctx);
    if (!args) {
        co_return std::unexpected(unreadable_arguments());
    }
    if (auto ok = admitted(ctx, "acceptServerCertificate"); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    auto read = certificate_acceptance(args->first, args->second);
    if (!read) {
        co_return std::unexpected(api_errors::invalid(read.error()));
    }
    auto with = services(ctx);
    if (!with) {
        co_return std::unexpected(std::move(with.error()));
    }
    auto certificate =
        co_await accept_server_certificate(std::move(with->pool), std::move(with->seen),
                                           std::move(with->actor), read->first, read->second);
    if (!certificate) {
        co_return std::unexpected(to_graphql(certificate.error()));
    }
    co_return server_certificate::output(*certificate);
}

// The steps after the sighting check that both acceptances share: the
// transaction, the device's lock, the stored row and, when it differs, the
// write and its audit entry, committed together.
template <class Stored, class Read, class Same, class Write, class Audit>
asio::awaitable<Result<Stored>> store_accepted(pg::Pool pool, Table table, ids::DeviceId device,
                                               Stored wanted, Read read, Same same, Write write,
                                               Audit audit_entry) {
    // Each return before a commit leaves the transaction uncommitted, so a failed audit entry also
    // keeps the new row from being stored.
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(Error::database(std::move(tx.error())));
    }
    // The lock precedes the read, because the row read next decides whether to write and is also
    // recorded as the old value. Reading first would let another acceptance of this device change
    // the row in between.
    if (auto locked = co_await lock(*tx, table, device); !locked) {
        co_return std::unexpected(std::move(locked.error()));
    }
    auto stored = co_await read(pg::Executor(*tx));
    if (!stored) {
        co_return std::unexpected(std::move(stored.error()));
    }
    auto current = stored->find(device);
    // Stays empty when the device has no stored row. That case always writes, and the audit entry
    // then carries a null old fingerprint.
    std::optional<Stored> before;
    if (current != stored->end()) {
        before = current->second;
    }
    // Accepting the same value again changes nothing: no write, no audit entry. The stored row is
    // returned instead of the wanted one, because same() compares only the key or fingerprint and
    // the other fields may differ, such as when the value was first seen.
    if (before && same(*before, wanted)) {
        if (auto done = co_await tx->commit(); !done) {
            co_return std::unexpected(Error::database(std::move(done.error())));
        }
        co_return std::move(*before);
    }
    if (auto written = co_await write(pg::Executor(*tx)); !written) {
        co_return std::unexpected(std::move(written.error()));
    }
    // Built from the row as it was before the write, so the entry can show old and new side by
    // side.
    const events::NewAudit entry = audit_entry(before);
    if (auto audited = co_await events::audit(*tx, entry); !audited) {
        co_return std::unexpected(Error{std::move(audited.error())});
    }
    if (auto done = co_await tx->commit(); !done) {
        co_return std::unexpected(Error::database(std::move(done.error())));
    }
    // Returns the value handed to the write; the row is not read back.
    co_return wanted;
}

}  // namespace

// Gathers operator, client address and clock from the schema, failing on the first that is not
// there.
api_errors::Result<Actor> actor(const gql::ResolveContext& ctx) {
    auto op = api_errors::schema_dependency<events::Operator>(ctx);
    if (!op) {
        return std::unexpected(std::move(op.error()));
    }
    auto client = api_errors::schema_dependency<events::ClientAddr>(ctx);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    auto clock = api_errors::schema_dependency<clock::SharedClock>(ctx);
    if (!clock) {
        return std::unexpected(std::move(clock.error()));
    }
    // The dependency can be registered and still hold no clock, so the pointer is tested before
    // now() is called through it.
    if (!clock->get()) {
        return std::unexpected(
            api_errors::internal(api_errors::UnregisteredDependency("the clock is empty")));
    }
    return Actor{op->get(), client->get(), clock->get()->now()};
}

// Parses both arguments before deciding, so two bad ones give two problems in one answer. The
// values are dereferenced only after the list proves empty, which means both parses succeeded. The
// fingerprint is passed on untrimmed and must match its exact form.
std::expected<std::pair<ids::DeviceId, public_key::Fingerprint>, std::vector<FieldError>>
acceptance(std::string_view device_id, std::string_view fingerprint) {
    std::vector<FieldError> problems;
    auto device = ids::DeviceId::parse(device_id);
    if (!device) {
        problems.push_back(FieldError::make("deviceId", kBadDevice));
    }
    auto read = public_key::Fingerprint::from_str(fingerprint);
    if (!read) {
        problems.push_back(FieldError::make("fingerprintSha256", kBadKeyFingerprint));
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    return std::pair{*device, std::move(*read)};
}

// Collects problems as acceptance() does, but trims the fingerprint before parsing, so white space
// pasted around it does no harm. Inner white space is left for the parser to judge.
std::expected<std::pair<ids::DeviceId, fingerprint::CertificateFingerprint>,
              std::vector<FieldError>>
certificate_acceptance(std::string_view device_id, std::string_view fingerprint) {
    std::vector<FieldError> problems;
    auto device = ids::DeviceId::parse(device_id);
    if (!device) {
        problems.push_back(FieldError::make("deviceId", kBadDevice));
    }
    auto read = fingerprint::CertificateFingerprint::parse(trimmed(fingerprint));
    if (!read) {
        problems.push_back(FieldError::make("fingerprintSha256", kBadCertificateFingerprint));
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    return std::pair{*device, *read};
}

// Looks the sighting up by the device's present host and SSH port, so a key seen at another
// endpoint does not count after the device is edited. No sighting gives KeyNotSeen and a different
// key gives KeyDiffers; neither opens the transaction. The optional hook runs after these checks,
// and nothing is looked up again behind it.
asio::awaitable<Result<HostKey>> accept_host_key(pg::Pool pool, sightings::Sightings seen,
                                                 Actor actor, ids::DeviceId device,
                                                 public_key::Fingerprint fingerprint,
                                                 AfterLookup after_lookup) {
    auto found = co_await find_device(pool, device);
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    const auto at = sightings::Endpoint::make(found->host, found->ssh.port);
    auto sighted = seen.observed(at, actor.now);
    if (!sighted) {
        co_return std::unexpected(Error{Conflict::KeyNotSeen});
    }
    // Computed from the key bytes the hub saw. The text is compared with the client's fingerprint
    // and later reused as the new value in the audit entry.
    const std::string new_fingerprint =
        public_key::Fingerprint::of_key(sighted->value.blob()).text();
    if (new_fingerprint != fingerprint.text()) {
        co_return std::unexpected(Error{Conflict::KeyDiffers});
    }
    if (after_lookup) {
        co_await after_lookup();
    }
    // Built from the sighting before the transaction starts. The audit callback refers to this,
    // the name, the fingerprint and the actor by reference, so they must stay in this frame until
    // the awaited store finishes.
    const HostKey wanted = host_key_of(*sighted);
    const std::string name = found->name;
    const OperatorId by{actor.op.id.value.bytes};
    const StoredTime accepted_at = stored_time(actor.now);
    // Named before it is awaited: its arguments are temporaries.
    auto storing = store_accepted(
        pool, Table::HostKeys, device, wanted,
        [device](pg::Executor tx) { return host_keys(tx, std::vector<ids::DeviceId>{device}); },
        [](const HostKey& a, const HostKey& b) { return a.key == b.key; },
        [wanted, device, by, accepted_at](pg::Executor tx) {
            return put_host_key(tx, wanted, device, by, accepted_at);
        },
        [&](const std::optional<HostKey>& before) {
            // Stays null on a first acceptance, so an audit reader can tell a new key from a
            // replaced one.
            json::value old = nullptr;
            if (before) {
                old = public_key::Fingerprint::of_key(before->key.blob()).text();
            }
            return accepted(actor,
                            events::AuditTarget::record(events::AuditTarget::Kind::HostKey, device),
                            json::object{{"deviceName", name},
                                         {"algorithm", std::string(wanted.key.algorithm())},
                                         {"oldFingerprint", old},
                                         {"newFingerprint", new_fingerprint}});
        });
    co_return co_await std::move(storing);
}

// Mirrors accept_host_key, but uses the RDP port for the endpoint and the certificate sightings.
// The two ports make separate endpoints, so seeing a device's host key says nothing about its
// certificate.
asio::awaitable<Result<ServerCertificate>> accept_server_certificate(
    pg::Pool pool, sightings::Sightings seen, Actor actor, ids::DeviceId device,
    fingerprint::CertificateFingerprint fingerprint, AfterLookup after_lookup) {
    auto found = co_await find_device(pool, device);
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    const auto at = sightings::Endpoint::make(found->host, found->remote.rdp.port);
    auto sighted = seen.observed_certificate(at, actor.now);
    if (!sighted) {
        co_return std::unexpected(Error{Conflict::CertificateNotSeen});
    }
    // Compares parsed values, so differences in the spelling that the parser accepts play no part.
    if (sighted->value.fingerprint != fingerprint) {
        co_return std::unexpected(Error{Conflict::CertificateDiffers});
    }
    if (after_lookup) {
        co_await after_lookup();
    }
    const ServerCertificate wanted = server_certificate_of(*sighted);
    const std::string name = found->name;
    const OperatorId by{actor.op.id.value.bytes};
    auto storing = store_accepted(
        pool, Table::ServerCertificates, device, wanted,
        [device](pg::Executor tx) {
            return server_certificates(tx, std::vector<ids::DeviceId>{device});
        },
        [](const ServerCertificate& a, const ServerCertificate& b) {
            return a.fingerprint_sha256 == b.fingerprint_sha256;
        },
        [wanted, device, by](pg::Executor tx) {
            // Takes no acceptance time, unlike the host key's write.
            return put_server_certificate(tx, wanted, device, by);
        },
        [&](const std::optional<ServerCertificate>& before) {
            json::value old = nullptr;
            if (before) {
                old = before->fingerprint_sha256;
            }
            // The entry is filed under the device, not under a kind of its own, so the
            // fingerprints sit inside a serverCertificate object that names what changed.
            return accepted(
                actor, events::AuditTarget::record(events::AuditTarget::Kind::Device, device),
                json::object{{"deviceName", name},
                             {"serverCertificate",
                              json::object{{"oldFingerprint", old},
                                           {"newFingerprint", wanted.fingerprint_sha256}}}});
        });
    co_return co_await std::move(storing);
}

// Registers the two object types that the fields name as their results. Both results are non-null,
// so a resolver must give either an object or an error.
void component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    host_key::register_type(builder);
    server_certificate::register_type(builder);

    gql::Field key =
        gql::field("acceptHostKey", "HostKey!",
                   "Accepts the host key the last connection test saw for the device, when its "
                   "fingerprint is the one given; otherwise CONFLICT.");
    // The argument names here must stay the same as those arguments() looks up; a renamed one
    // would be found absent and end as an internal error. The certificate field shares that
    // reader.
    key.args = {{"deviceId", "ID!", std::nullopt, {}},
                {"fingerprintSha256", "String!", std::nullopt, {}}};
    key.resolve_async = accept_host_key_field;
    fields.push_back(std::move(key));

    gql::Field certificate = gql::field(
        "acceptServerCertificate", "ServerCertificate!",
        "Accepts the RDP server certificate the last connection test saw for the device, when "
        "its fingerprint is the one given; otherwise CONFLICT.");
    certificate.args = {{"deviceId", "ID!", std::nullopt, {}},
                        {"fingerprintSha256", "String!", std::nullopt, {}}};
    certificate.resolve_async = accept_server_certificate_field;
    fields.push_back(std::move(certificate));
}

}  // namespace hub::fleet::trust::graphql
