#pragma once

// The audit trail of the operator's changes to the build queue: one
// audit-log row in the change's own transaction, no event and no bus
// signal. The trail also holds the request's one instant, which the change
// stores too.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>

#include "api_errors.hpp"
#include "fleet/builds/model.hpp"
#include "fleet/events/actor.hpp"
#include "fleet/events/model.hpp"
#include "graphql/execution.hpp"
#include "pg/session.hpp"

namespace hub::fleet::builds::graphql::trail {

namespace asio = boost::asio;

// One audit entry before it is written.
struct Entry {
    events::AuditAction action = events::AuditAction::Create;
    events::AuditTarget target;
    boost::json::object change;  // never a secret
};

class Trail {
  public:
    // The request's operator and client address and one reading of the
    // shared clock; the internal error when one of them is missing.
    static api_errors::Result<Trail> from_context(const ::graphql::ResolveContext& ctx);

    const events::Operator& op() const { return op_; }
    const boost::asio::ip::address& client() const { return client_; }
    Instant now() const { return now_; }

    // Stores the entry on the caller's open transaction.
    asio::awaitable<api_errors::Result<void>> write(pg::Executor db, Entry entry) const;

  private:
    Trail(events::Operator op, boost::asio::ip::address client, Instant now)
        : op_(std::move(op)), client_(client), now_(now) {}

    events::Operator op_;
    boost::asio::ip::address client_;
    Instant now_{};
};

// "create" on the release: its version, commit and the targets of its jobs
// in the release's order.
Entry release_created(const Release& release);
// "cancel" on the job: its release, version and target.
Entry job_cancelled(const BuildJob& job);
// A builder's name, os, arch and the address it enrolled from; the caller
// adds the action and the target.
boost::json::object builder_fields(const Builder& builder);

}  // namespace hub::fleet::builds::graphql::trail
