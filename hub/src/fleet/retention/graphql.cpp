/*
 * Offers the retention periods over GraphQL, with a query that lists them and a mutation that
 * changes one. Both resolvers ask the access guard before they touch the database. The mutation
 * then checks the range, updates the period, writes an audit entry holding the old and new values
 * on the same transaction, and commits last. The component functions at the end register the
 * shared types and attach the resolvers to their fields.
 */
#include "fleet/retention/graphql.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "fleet/access/guard.hpp"
#include "fleet/events/bus.hpp"
#include "graphql/define.hpp"

namespace hub::fleet::retention::graphql {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

// The CTE reads and locks the row before the update, so old.days is the value being replaced;
// returning p.days would give the new one. The lock makes a concurrent change wait, which keeps
// the recorded previous value right. A subject without a row yields an empty result.
constexpr std::string_view set_sql =
    "WITH old AS (SELECT days FROM retention.periods WHERE subject = $1 FOR UPDATE) UPDATE "
    "retention.periods p SET days = $2 FROM old WHERE p.subject = $1 RETURNING old.days";

// The audit targets' keys live as long as the program.
std::string_view setting_key(Subject s) {
    // Must stay in the order of model::index, which picks the entry.
    constexpr std::string_view keys[] = {"retention.heartbeats", "retention.metrics",
                                         "retention.events", "retention.deliveries"};
    return keys[model::index(s)];
}

// Builds the object behind RetentionPeriod for both resolvers. The keys have to match the field
// names given in register_types.
gql::Output period_output(Subject s, std::int32_t days) {
    const model::Range r = model::range(s);
    json::object o;
    o["subject"] = model::api_name(s);
    o["days"] = days;
    o["minDays"] = static_cast<std::int32_t>(r.min);
    o["maxDays"] = static_cast<std::int32_t>(r.max);
    o["defaultDays"] = static_cast<std::int32_t>(r.fallback);
    return gql::Output(json::value(std::move(o)));
}

asio::awaitable<Resolved> list_periods(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    const pg::Pool shared = pool->get();
    auto read = co_await periods(shared);
    if (!read) {
        co_return std::unexpected(to_graphql(std::move(read.error())));
    }
    std::vector<gql::Output> items;
    // Walks the model's subjects, so the order of the list is fixed and each subject gets exactly
    // one item.
    for (Subject s : model::subjects) {
        items.push_back(period_output(s, read->days(s)));
    }
    co_return gql::Output::list(std::move(items));
}

asio::awaitable<Resolved> set_period(const gql::ResolveContext& ctx) {
    const json::value* subject_arg = ctx.arg("subject");
    const json::value* days_arg = ctx.arg("days");
    std::optional<Subject> subject;
    if (subject_arg != nullptr && subject_arg->is_string()) {
        subject = model::from_api_name(subject_arg->get_string());
    }
    // The schema declares both arguments as non-null and typed, so a mismatch here is not an
    // operator's mistake and is answered as an internal error instead of a validation one.
    if (!subject || days_arg == nullptr || !days_arg->is_int64()) {
        co_return std::unexpected(
            api_errors::internal(std::string_view("the arguments of setRetention cannot be read")));
    }
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    // Runs after the guard, so a caller who is refused gets that verdict whatever value was sent.
    // A value out of range becomes a Validation error on its field.
    auto days = bounds::checked(*subject, days_arg->get_int64());
    if (!days) {
        co_return std::unexpected(to_graphql(Error{Error::Validation{{std::move(days.error())}}}));
    }
    // Fetched before the transaction begins, so a request without a usable writer ends here with
    // nothing started.
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    // The database knows the subject by its stored word, not by the API name that the argument and
    // the answer use.
    const std::string_view word = model::stored(*subject);
    const std::int32_t wanted = *days;
    auto previous = co_await tx->query(set_sql, word, wanted);
    if (!previous) {
        co_return std::unexpected(to_graphql(Error{Error::Database{std::move(previous.error())}}));
    }
    // The statement only updates and never inserts, so a missing period row ends as Unreadable
    // instead of being created.
    if (previous->empty()) {
        co_return std::unexpected(to_graphql(Error{Error::Unreadable{}}));
    }
    auto was = previous->front().get<std::int32_t>(0);
    if (!was) {
        co_return std::unexpected(to_graphql(Error{Error::Database{std::move(was.error())}}));
    }
    auto entry = trail::changed(*subject, *days, *was);
    // Written on the same transaction as the update, so the period and its audit entry are
    // committed together. A failure up to this point returns before the commit.
    auto written = co_await events::Trail::write(std::move(*writer), *tx, std::move(entry));
    if (!written) {
        co_return std::unexpected(api_errors::internal(std::move(written.error())));
    }
    auto committed = co_await events::commit(*tx, *written);
    if (!committed) {
        co_return std::unexpected(api_errors::internal(std::move(committed.error())));
    }
    // Answers with the value just committed, without reading the row again.
    co_return period_output(*subject, wanted);
}

}  // namespace

namespace trail {

// `days` has passed the range check, while `previous` is the number as the database held it. Going
// from 90 to 30 gives a message ending "set to 30 days (was 90)."
events::TrailEntry changed(Subject subject, std::uint16_t days, std::int32_t previous) {
    events::TrailEntry e;
    e.message = fmt::format("Retention of {} set to {} days (was {}).", model::stored(subject),
                            days, previous);
    e.action = events::AuditAction::Update;
    e.target = events::AuditTarget::setting_key(setting_key(subject));
    e.source = events::Source::Hub;
    e.severity = events::Severity::Info;
    // Repeats the numbers from the message as separate values, so a reader of the entry need not
    // parse the text.
    json::object change;
    change["days"] = days;
    change["previousDays"] = previous;
    change["subject"] = model::stored(subject);
    e.change = std::move(change);
    return e;
}

}  // namespace trail

// Only a Validation error reaches the caller as field problems; the other kinds are wrapped as
// internal errors.
api_errors::ApiError to_graphql(Error error) {
    if (auto* v = std::get_if<Error::Validation>(&error.kind)) {
        return api_errors::invalid(v->fields);
    }
    return api_errors::internal(std::move(error));
}

namespace {

// Both components register these: they keep one origin.
void add(gql::SchemaBuilder& builder, gql::Type type) {
    builder.add(schema::shared_type<Periods>(std::move(type)));
}

// The enum values come from model::api_name, the same names that period_output writes, so the
// schema and the answers cannot drift apart.
void register_types(gql::SchemaBuilder& builder) {
    std::vector<gql::EnumValue> values;
    for (Subject s : model::subjects) {
        values.push_back({std::string(model::api_name(s)), {}, {}});
    }
    add(builder, gql::enum_type("RetentionSubject",
                                "What a retention period applies to, in the order the operator "
                                "sees them.",
                                std::move(values)));
    add(builder,
        gql::object_type("RetentionPeriod", "One subject's period and the range it may be set in.",
                         {gql::field("subject", "RetentionSubject!"), gql::field("days", "Int!"),
                          gql::field("minDays", "Int!"), gql::field("maxDays", "Int!"),
                          gql::field("defaultDays", "Int!")}));
}

}  // namespace

void Query::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    gql::Field list = gql::field("retention", "[RetentionPeriod!]!");
    list.resolve_async = list_periods;
    fields.push_back(std::move(list));
}

void Mutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    gql::Field set = gql::field("setRetention", "RetentionPeriod!",
                                "A value outside the subject's range is refused with `VALIDATION` "
                                "on `days`.");
    // Both arguments are required and have no default. set_period looks them up by these names, so
    // a rename has to be made in both places.
    set.args = {{"subject", "RetentionSubject!", std::nullopt, {}},
                {"days", "Int!", std::nullopt, {}}};
    set.resolve_async = set_period;
    fields.push_back(std::move(set));
}

}  // namespace hub::fleet::retention::graphql
