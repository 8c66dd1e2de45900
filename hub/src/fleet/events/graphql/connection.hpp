#pragma once

// The `Event` and `AuditEntry` objects and their connections: pages of the
// two newest-first lists, each edge with its cursor. Every value is fixed
// when the connection is built; resolving reads nothing.

#include <boost/json/object.hpp>
#include <string>
#include <vector>

// The event log's own headers name the engine as `graphql::`; they are read
// before this namespace of the same name exists.
#include "fleet/events/enums.hpp"
#include "fleet/events/model.hpp"
#include "fleet/events/page.hpp"
#include "fleet/events/store.hpp"
#include "fleet/events/trail.hpp"
#include "graphql/schema.hpp"
#include "paging.hpp"

namespace hub::fleet::events::graphql::connection {

// One event as the API shows it, fields in schema order.
boost::json::object event_node(EventSummary summary);
boost::json::object audit_node(AuditRecord record);

struct Connection {
    std::vector<boost::json::value> edges;  // {cursor, node}
    paging::PageEnd page;
};

Connection events_from(page::Page<EventSummary> rows);
Connection audit_from(page::Page<AuditRecord> rows);

// The connection's value for the `EventConnection` / `AuditConnection` type.
::graphql::Output output(Connection connection, std::string type_name);

// Registers Event, EventEdge, EventConnection, AuditEntry, AuditEdge and
// AuditConnection (with the scalars and enums they name).
void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::events::graphql::connection
