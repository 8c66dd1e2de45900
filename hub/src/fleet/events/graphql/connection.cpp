/*
 * Turns pages of stored events and audit rows into finished JSON edges, and declares the GraphQL
 * types that read them. Both lists go through one template, which makes each row's cursor from its
 * time and id and then has a node builder consume the row. The result is wrapped with a type name,
 * and the resolvers of that connection type read it back as their parent. Edges and nodes are
 * plain JSON objects and their fields get no resolver here, so the keys written while building
 * must stay equal to the field names registered below.
 */
#include "fleet/events/graphql/connection.hpp"

#include <boost/json/array.hpp>

#include "fleet/events/enums.hpp"
#include "graphql/define.hpp"
#include "scalars.hpp"
#include "schema/area.hpp"

namespace hub::fleet::events::graphql::connection {

namespace {

namespace json = boost::json;
namespace gql = ::graphql;

std::string time_text(StoredTime at) {
    return scalars::date_time_text(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
}

// An empty optional becomes JSON null, so the schema field it feeds must be nullable. T needs a
// graphql_name overload.
template <class T>
json::value optional_name(const std::optional<T>& v) {
    if (!v) {
        return nullptr;
    }
    return json::value(graphql_name(*v));
}

// Both directions hand the value back unchanged and never fail, so an audit entry's change goes
// out in whatever JSON shape the record holds.
gql::Type any_json_scalar(std::string name, std::string description) {
    gql::Type t;
    t.kind = gql::TypeKind::Scalar;
    t.name = std::move(name);
    t.description = std::move(description);
    t.scalar.parse_value = [](const json::value& v) -> std::expected<json::value, std::string> {
        return v;
    };
    t.scalar.serialize = [](const json::value& v) -> std::expected<json::value, std::string> {
        return v;
    };
    return t;
}

// The queries and the subscription both register these: they keep one
// origin.
void add(gql::SchemaBuilder& builder, gql::Type type) {
    builder.add(schema::shared_type<Connection>(std::move(type)));
}

// The prefix names the edge and connection types, while the node type is named apart because the
// two can differ: "Audit" with "AuditEntry" gives AuditEdge, whose node is AuditEntry!, and
// AuditConnection, whose edges are [AuditEdge!]!.
void add_connection(gql::SchemaBuilder& builder, gql::TypeRef page_info, std::string prefix,
                    std::string node) {
    add(builder,
        gql::object_type(prefix + "Edge", {},
                         {gql::field("cursor", "String!"), gql::field("node", node + "!")}));
    gql::Field edges = gql::field("edges", gql::TypeRef("[" + prefix + "Edge!]!"));
    // The parent must be the Connection that output() wrapped. The items borrow its edges, so that
    // vector must stay in place while they are resolved.
    edges.resolve = [](const gql::ResolveContext& c) -> std::expected<gql::Output, gql::Error> {
        std::vector<gql::Output> items;
        for (const auto& e : c.parent_as<Connection>()->edges) {
            items.push_back(gql::Output::borrow(e));
        }
        return gql::Output::list(std::move(items));
    };
    gql::Field info = gql::field("pageInfo", page_info);
    info.resolve = [](const gql::ResolveContext& c) -> std::expected<gql::Output, gql::Error> {
        return paging::output(c.parent_as<Connection>()->page);
    };
    add(builder, gql::object_type(prefix + "Connection", "`" + prefix + "Connection`.",
                                  {std::move(edges), std::move(info)}));
}

// Event ids have their own type and audit ids are already pg::Uuid; this pair of overloads lets
// connection_of encode a cursor for either.
pg::Uuid uuid_of(const EventId& id) {
    return pg::Uuid{id.bytes};
}
pg::Uuid uuid_of(const pg::Uuid& id) {
    return id;
}

template <class Row, class Node>
Connection connection_of(page::Page<Row> rows, page::CursorKind kind, Node node) {
    Connection c;
    // The cursor has to be made first, because node() takes the row by move. end_cursor is
    // overwritten on each pass and so ends as the last row's cursor; an empty page leaves it as it
    // was constructed.
    for (Row& row : rows.items) {
        std::string cursor = page::encode_cursor(kind, row.at, uuid_of(row.id));
        json::object edge{{"cursor", cursor}, {"node", node(std::move(row))}};
        c.edges.emplace_back(std::move(edge));
        c.page.end_cursor = std::move(cursor);
    }
    c.page.has_next_page = rows.has_more;
    return c;
}

}  // namespace

json::object event_node(EventSummary s) {
    json::object o;
    o["id"] = s.id.to_string();
    o["at"] = time_text(s.at);
    o["severity"] = graphql_name(s.severity);
    o["source"] = graphql_name(s.source);
    // The id and the name come from the same optional, so they are either both set or both null.
    if (s.device) {
        o["deviceId"] = s.device->id.to_string();
        o["deviceName"] = s.device->name;
    } else {
        o["deviceId"] = nullptr;
        o["deviceName"] = nullptr;
    }
    o["message"] = std::move(s.message);
    o["actorKind"] = optional_name(s.actor_kind);
    return o;
}

json::object audit_node(AuditRecord r) {
    json::object o;
    o["id"] = r.id.to_string();
    o["at"] = time_text(r.at);
    o["operatorName"] = std::move(r.operator_name);
    o["action"] = std::move(r.action);
    o["targetType"] = std::move(r.target_type);
    o["targetId"] = std::move(r.target_id);
    o["clientAddr"] = r.client_addr.to_string();
    o["change"] = std::move(r.change);
    o["actorKind"] = optional_name(r.actor_kind);
    o["tokenKind"] = optional_name(r.token_kind);
    // Written out by hand because this is a plain string, not an enum with a graphql_name.
    o["apiKeyName"] = r.api_key_name ? json::value(*r.api_key_name) : json::value(nullptr);
    return o;
}

// The cursor kind must be the one validate() decodes `after` with, or a client could not continue
// from a cursor it was given.
Connection events_from(page::Page<EventSummary> rows) {
    return connection_of(std::move(rows), page::CursorKind::Event,
                         [](EventSummary s) { return event_node(std::move(s)); });
}

// Audit cursors carry their own kind, matching the one audit_field passes to paging().
Connection audit_from(page::Page<AuditRecord> rows) {
    return connection_of(std::move(rows), page::CursorKind::Audit,
                         [](AuditRecord r) { return audit_node(std::move(r)); });
}

// One C++ struct serves both lists, so type_name alone says which it is. It must be a connection
// type registered below, such as "EventConnection".
gql::Output output(Connection connection, std::string type_name) {
    return gql::Output::object(std::move(connection), std::move(type_name));
}

void register_types(gql::SchemaBuilder& builder) {
    for (auto& t : enums::all_types()) {
        builder.add(std::move(t));
    }
    builder.add(scalars::ip_addr_type());
    add(builder, any_json_scalar("JSON", "Any JSON value."));
    gql::TypeRef page_info = paging::register_page_end(builder);

    // The nullable fields here are just those event_node can set to null: deviceId, deviceName and
    // actorKind. A field marked with "!" needs a value in each node.
    add(builder,
        gql::object_type(
            "Event", "`Event`.",
            {gql::field("id", "ID!"), gql::field("at", "DateTime!"),
             gql::field("severity", "Severity!"), gql::field("source", "EventSource!"),
             gql::field("deviceId", "ID"),
             gql::field("deviceName", "String",
                        "The device name when the event happened; it stays after a rename or "
                        "delete."),
             gql::field("message", "String!"),
             gql::field("actorKind", "ActorKind",
                        "Who caused the event; null for an event written before actor kinds were "
                        "recorded.")}));
    add(builder,
        gql::object_type(
            "AuditEntry", "`AuditEntry`.",
            {gql::field("id", "ID!"), gql::field("at", "DateTime!"),
             gql::field("operatorName", "String!"), gql::field("action", "String!"),
             gql::field("targetType", "String!"), gql::field("targetId", "String!"),
             gql::field("clientAddr", "IpAddr!"),
             gql::field("change", "JSON!",
                        "Changed fields. Secret values are replaced with \"[redacted]\"."),
             gql::field("actorKind", "ActorKind",
                        "Who did it; null for an entry written before actor kinds were recorded."),
             gql::field("tokenKind", "TokenKind",
                        "The token the request signed in with; null for a Hub entry and an old "
                        "entry."),
             gql::field("apiKeyName", "String",
                        "The name of the API key, for an API key only; never the key itself.")}));
    add_connection(builder, page_info, "Event", "Event");
    add_connection(builder, page_info, "Audit", "AuditEntry");
}

}  // namespace hub::fleet::events::graphql::connection
