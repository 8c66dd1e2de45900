/*
 * Gathers who makes a change, from where and at what instant, and joins that to a description of
 * the change as one audit row. `from_context` takes the first part from the request's schema
 * dependencies and stops at the first that is missing. The free functions below turn a release, a
 * job or a builder into the second part, and `write` puts both on the executor it is given. A
 * failed insert comes back as an internal error, so the caller can tell that the row is not there.
 */
#include "fleet/builds/graphql/trail.hpp"

#include <boost/json/array.hpp>
#include <utility>

#include "clock.hpp"
#include "fleet/access/client_addr.hpp"
#include "fleet/events/events.hpp"
#include "scalars.hpp"

namespace hub::fleet::builds::graphql::trail {

namespace json = boost::json;

api_errors::Result<Trail> Trail::from_context(const ::graphql::ResolveContext& ctx) {
    auto op = api_errors::schema_dependency<events::Operator>(ctx);
    if (!op) {
        return std::unexpected(std::move(op.error()));
    }
    auto client = api_errors::schema_dependency<access::ClientAddr>(ctx);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    auto clock = api_errors::schema_dependency<clock::SharedClock>(ctx);
    if (!clock) {
        return std::unexpected(std::move(clock.error()));
    }
    // The dependency can be present and still hold a null pointer, so this is tested apart, before
    // the clock is read below.
    if (!clock->get()) {
        return std::unexpected(
            api_errors::internal(api_errors::UnregisteredDependency("the shared clock is empty")));
    }
    // The clock is read once and floored here, so the audit row and whatever the caller stamps
    // with `now()` carry the same instant.
    return Trail(op->get(), client->get().address, floor_now(*clock->get()));
}

asio::awaitable<api_errors::Result<void>> Trail::write(pg::Executor db, Entry entry) const {
    events::NewAudit row;
    row.op = op_;
    row.at = now_;
    row.client_addr = client_;
    row.action = entry.action;
    row.target = std::move(entry.target);
    row.change = json::value(std::move(entry.change));
    auto written = co_await events::audit(db, row);
    if (!written) {
        co_return std::unexpected(api_errors::internal(std::move(written.error())));
    }
    co_return api_errors::Result<void>{};
}

Entry release_created(const Release& release) {
    json::array targets;
    for (const BuildJob& job : release.jobs) {
        // The row holds the names from `stored()`, not those from `graphql_name()` that the API's
        // enums show.
        targets.emplace_back(stored(job.target));
    }
    json::object change{{"version", version::to_string(release.version)},
                        {"commit", release.commit_sha},
                        {"targets", std::move(targets)}};
    return Entry{events::AuditAction::Create,
                 events::AuditTarget::record(events::AuditTarget::Kind::Release, release.id),
                 std::move(change)};
}

Entry job_cancelled(const BuildJob& job) {
    json::object change{{"releaseId", job.release_id.to_string()},
                        {"version", version::to_string(job.version)},
                        {"target", stored(job.target)}};
    return Entry{events::AuditAction::Cancel,
                 events::AuditTarget::record(events::AuditTarget::Kind::BuildJob, job.id),
                 std::move(change)};
}

json::object builder_fields(const Builder& builder) {
    return json::object{{"name", builder.name},
                        {"os", stored(builder.os)},
                        {"arch", stored(builder.arch)},
                        {"clientAddr", scalars::print_ip(builder.client_addr)}};
}

}  // namespace hub::fleet::builds::graphql::trail
