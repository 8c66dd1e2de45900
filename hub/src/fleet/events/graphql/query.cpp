/*
 * Serves the two list queries and declares their arguments. Each resolver first asks the guard
 * about the caller, then checks the arguments, and only then takes a pool connection, so a refused
 * or malformed request costs no database work. It reads one row beyond the page size, converts the
 * rows and passes them to the connection builders. The paging rules are shared by both lists, and
 * validate() adds the event filter on top of them.
 */
#include "fleet/events/graphql/query.hpp"

#include "fleet/access/guard.hpp"
#include "fleet/events/enums.hpp"
#include "fleet/events/graphql/connection.hpp"
#include "fleet/events/graphql/subscription.hpp"
#include "fleet/events/store.hpp"
#include "graphql/define.hpp"
#include "scalars.hpp"

namespace hub::fleet::events::graphql {

namespace {

namespace json = boost::json;
namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

// The 200 is spelled out in the text, so it has to change together with kMaxPageSize.
constexpr std::string_view kBadFirst = "Ask for between 1 and 200 entries per page.";
constexpr std::string_view kBadCursor =
    "That page cursor is not valid. Start again from the first page.";
constexpr std::string_view kBadDevice = "That device id is not valid.";

// Missing, null and non-integer values all come back empty, which paging() turns into the default
// size. The narrowing cast relies on GraphQL's Int being a 32-bit type.
std::optional<std::int32_t> int_arg(const json::value* v) {
    if (v == nullptr || v->is_null() || !v->is_int64()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(v->get_int64());
}

// The view points into the argument's own JSON string, so it must not outlive the resolve context.
std::optional<std::string_view> text_arg(const json::value* v) {
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string_view(v->get_string());
}

// Keeps "no filter" apart from "an empty filter": a missing or null list gives nullopt, while []
// gives an empty vector, which the schema promises matches nothing. Items that `read` does not
// know are left out.
template <class T>
std::optional<std::vector<T>> enum_list(const json::object& o, std::string_view name,
                                        std::optional<T> (*read)(std::string_view)) {
    const json::value* v = o.if_contains(name);
    if (v == nullptr || !v->is_array()) {
        return std::nullopt;
    }
    std::vector<T> out;
    for (const auto& item : v->get_array()) {
        if (item.is_string()) {
            if (auto value = read(item.get_string())) {
                out.push_back(*value);
            }
        }
    }
    return out;
}

// Empty for the first page. Otherwise the place is a time together with an id, since several rows
// can share one time.
std::optional<store::Position> position_of(const PageRequest& page) {
    if (!page.after) {
        return std::nullopt;
    }
    return store::Position{page.after->at, page.after->id};
}

asio::awaitable<Resolved> events_field(const gql::ResolveContext& ctx) {
    // Comes before the arguments are read, so a refused caller sees only the refusal and no
    // argument problems.
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto args = validate(ctx.arg("filter"), int_arg(ctx.arg("first")), text_arg(ctx.arg("after")));
    if (!args) {
        co_return std::unexpected(api_errors::invalid(args.error()));
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    // Lives in the coroutine frame, so the connection is held until the resolver returns,
    // including while the rows are converted.
    pg::Connection conn;
    auto acquired = co_await pool->get().acquire();
    if (!acquired) {
        co_return std::unexpected(api_errors::internal(std::move(acquired.error())));
    }
    conn = std::move(*acquired);
    // The extra row shows whether another page follows: with a size of 100 the store is asked for
    // 101, and split_page gets the 100 to divide them by. No separate count is needed.
    auto rows = co_await store::list_events(conn, args->filter, position_of(args->page),
                                            std::int64_t(args->page.size) + 1);
    if (!rows) {
        co_return std::unexpected(api_errors::internal(std::move(rows.error())));
    }
    std::vector<EventSummary> summaries;
    for (const auto& row : *rows) {
        // One row that cannot be converted fails the whole query; it is not skipped, so a page
        // never silently lacks an entry.
        auto s = store::event_summary(row);
        if (!s) {
            co_return std::unexpected(api_errors::internal(s.error().text));
        }
        summaries.push_back(std::move(*s));
    }
    co_return connection::output(
        connection::events_from(page::split_page(std::move(summaries), args->page.size)),
        "EventConnection");
}

asio::awaitable<Resolved> audit_field(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto page =
        paging(page::CursorKind::Audit, int_arg(ctx.arg("first")), text_arg(ctx.arg("after")));
    if (!page) {
        // paging() reports a single problem, while invalid() takes a list, hence the braces.
        co_return std::unexpected(api_errors::invalid({page.error()}));
    }
    // Left empty when the argument is missing or null, and the list is then not narrowed by actor.
    std::optional<ActorKind> actor;
    if (auto text = text_arg(ctx.arg("actorKind"))) {
        actor = enums::actor_kind_from_graphql(*text);
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    pg::Connection conn;
    auto acquired = co_await pool->get().acquire();
    if (!acquired) {
        co_return std::unexpected(api_errors::internal(std::move(acquired.error())));
    }
    conn = std::move(*acquired);
    // Asks for one row more than the page holds, for the same reason as in events_field.
    auto rows =
        co_await store::list_audit(conn, actor, position_of(*page), std::int64_t(page->size) + 1);
    if (!rows) {
        co_return std::unexpected(api_errors::internal(std::move(rows.error())));
    }
    std::vector<AuditRecord> records;
    for (const auto& row : *rows) {
        auto r = store::audit_record(row);
        if (!r) {
            co_return std::unexpected(api_errors::internal(r.error().text));
        }
        records.push_back(std::move(*r));
    }
    co_return connection::output(
        connection::audit_from(page::split_page(std::move(records), page->size)),
        "AuditConnection");
}

}  // namespace

// Stops at the first problem, so a bad `first` hides a bad `after`. Sizes 1 and 200 pass; 0 and
// 201 are refused.
std::expected<PageRequest, api_errors::FieldError> paging(page::CursorKind kind,
                                                          std::optional<std::int32_t> first,
                                                          std::optional<std::string_view> after) {
    std::int32_t size = first.value_or(kDefaultPageSize);
    // Must come before the cast to unsigned below, where -1 would turn into a huge size.
    if (size < 1 || size > kMaxPageSize) {
        return std::unexpected(api_errors::FieldError::make("first", kBadFirst));
    }
    PageRequest request{static_cast<std::uint32_t>(size), std::nullopt};
    if (!after) {
        return request;
    }
    auto place = page::decode_cursor(kind, *after);
    if (!place) {
        return std::unexpected(api_errors::FieldError::make("after", kBadCursor));
    }
    request.after = *place;
    return request;
}

// Unlike paging(), this collects problems, so a bad page argument and a bad device id are reported
// in one answer. A filter that is missing or null leaves every filter field unset.
std::expected<EventsArgs, std::vector<api_errors::FieldError>> validate(
    const json::value* filter, std::optional<std::int32_t> first,
    std::optional<std::string_view> after) {
    std::vector<api_errors::FieldError> problems;
    auto page = paging(page::CursorKind::Event, first, after);
    if (!page) {
        problems.push_back(page.error());
    }
    EventsArgs args;
    if (filter != nullptr && filter->is_object()) {
        const json::object& o = filter->get_object();
        // A null deviceId means no device filter. Anything else must be a string that parses as an
        // id; otherwise it is a problem, not an ignored filter.
        if (const json::value* device = o.if_contains("deviceId");
            device != nullptr && !device->is_null()) {
            std::optional<DeviceId> id;
            if (device->is_string()) {
                if (auto parsed = DeviceId::parse(device->get_string())) {
                    id = *parsed;
                }
            }
            if (!id) {
                problems.push_back(api_errors::FieldError::make("filter.deviceId", kBadDevice));
            } else {
                args.filter.device = *id;
            }
        }
        args.filter.severity = enum_list<Severity>(o, "severity", &enums::severity_from_graphql);
        args.filter.source = enum_list<Source>(o, "source", &enums::source_from_graphql);
        if (const json::value* since = o.if_contains("since"); since && since->is_string()) {
            args.filter.since = scalars::read_date_time(since->get_string());
        }
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    // Reading *page is valid only here: a failed page has put an entry in problems, and the
    // function has already returned.
    args.page = *page;
    return args;
}

// Types and fields are added to the caller's builder and list; the fields are appended, `events`
// before `audit`.
void Query::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    connection::register_types(builder);

    builder.add(gql::input_type(
        "EventFilter", {},
        {{"severity", "[Severity!]", std::nullopt,
          "Only these severities; an empty list matches nothing."},
         {"source", "[EventSource!]", std::nullopt,
          "Only these sources; an empty list matches nothing."},
         {"deviceId", "ID", std::nullopt, {}},
         {"since", "DateTime", std::nullopt, "Only events at or after this instant."}}));

    gql::Field events = gql::field("events", "EventConnection!", "The event log, newest first.");
    // The schema default fills in a `first` that is left out. An explicit null still reaches the
    // resolver, and paging() gives it the same 100.
    events.args = {{"filter", "EventFilter", std::nullopt, {}},
                   {"first", "Int", json::value(kDefaultPageSize), {}},
                   {"after", "String", std::nullopt, {}}};
    events.resolve_async = events_field;
    fields.push_back(std::move(events));

    gql::Field audit = gql::field(
        "audit", "AuditConnection!",
        "The audit log, newest first; only the entries of `actorKind` when it is\ngiven.");
    // actorKind is a direct argument here, with no filter object, which is why audit_field calls
    // paging() itself and not validate().
    audit.args = {{"first", "Int", json::value(kDefaultPageSize), {}},
                  {"after", "String", std::nullopt, {}},
                  {"actorKind", "ActorKind", std::nullopt, {}}};
    audit.resolve_async = audit_field;
    fields.push_back(std::move(audit));
}

}  // namespace hub::fleet::events::graphql
