/*
 * Builds the `Extension` views and resolves the query and the mutation that read and switch them.
 * Both resolvers check access first and then load the stored on set, which on_set turns into the
 * effective one; view_of makes one JSON object per entry from it. The list takes its change times
 * from the store, the mutation from the moment of its own switch. The mutation runs the switch and
 * its audit entries in one transaction, commits, and only then reads the state that it returns.
 * The two components register the same types and attach one root field each.
 */
#include "engine/extensions/graphql.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "api_errors.hpp"
#include "engine/extensions/store.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/trail.hpp"
#include "graphql/define.hpp"
#include "scalars.hpp"

namespace hub::engine::extensions::graphql {

namespace {

namespace json = boost::json;
namespace gql = ::graphql;
namespace events = fleet::events;
using Changed = std::unordered_map<std::string, pg::Timestamp>;
using Resolved = std::expected<gql::Output, gql::Error>;

// The texts are the values of the `NavigationGroup` enum in register_types and must stay spelled
// the same, since view_of puts them into a field of that type. A new group needs a case here and a
// name there.
std::string_view group_value(NavigationGroup g) {
    switch (g) {
        case NavigationGroup::Infrastructure:
            return "INFRASTRUCTURE";
        case NavigationGroup::Life:
            return "LIFE";
        case NavigationGroup::Belongings:
            return "BELONGINGS";
        case NavigationGroup::Vault:
            return "VAULT";
        case NavigationGroup::Work:
            return "WORK";
        case NavigationGroup::Bottom:
            return "BOTTOM";
    }
    // Reached only by a value that is none of the enumerators. The switch has no default, so a
    // compiler can warn about a group without a case.
    return "BOTTOM";
}

// Same contract as group_value, with the `DataClass` enum of register_types.
std::string_view class_value(Sensitivity s) {
    switch (s) {
        case Sensitivity::A:
            return "A";
        case Sensitivity::B:
            return "B";
        case Sensitivity::C:
            return "C";
    }
    return "C";
}

// No keys give an empty array, not null, as the `[String!]!` fields that carry the result require.
json::array texts(const std::vector<Key>& keys) {
    json::array out;
    for (Key k : keys) {
        out.emplace_back(k.text());
    }
    return out;
}

// Keeps the order of the views, so each caller decides it: registry order for the list, switch
// order for the mutation. The views are copied into the output.
gql::Output list_of(const std::vector<json::object>& views) {
    std::vector<gql::Output> items;
    for (const auto& v : views) {
        items.emplace_back(json::value(v));
    }
    return gql::Output::list(std::move(items));
}

// One audit entry of one changed switch.
events::TrailEntry switched(Key key, bool on) {
    const Entry& entry = key.entry();
    events::TrailEntry e;
    // For projects set on this reads "Extension Projects set on.": the message has the display
    // name, the change below has the key.
    e.message = fmt::format("Extension {} set {}.", entry.name, on ? "on" : "off");
    e.severity = events::Severity::Info;
    e.source = events::Source::Hub;
    e.action = on ? events::AuditAction::Activate : events::AuditAction::Deactivate;
    // The target is the full setting name, such as "extensions.projects", not the bare key that
    // the change holds.
    e.target = events::AuditTarget::setting_key(entry.setting);
    e.change = json::object{{"key", key.text()}, {"on", on}};
    return e;
}

asio::awaitable<Resolved> list_extensions(const gql::ResolveContext& ctx) {
    // Runs before the pool is fetched, so a refused caller causes no query here.
    if (auto allowed = fleet::access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto stored = co_await store::switched_on(pool->get());
    if (!stored) {
        co_return std::unexpected(Error::of_database(std::move(stored.error())).into_graphql());
    }
    auto rows = co_await store::changes(pool->get());
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())).into_graphql());
    }
    // The stored texts alone are not the answer: on_set adds the fixed entries and drops texts
    // that name no registry key.
    OnSet on = on_set(registry(), *stored);
    Changed changed(rows->begin(), rows->end());
    std::vector<json::object> views;
    // Walks the registry, not the stored rows, so an extension that was never switched is still
    // listed, with a null changedAt.
    for (const Entry& e : registry()) {
        views.push_back(view_of(e, on, changed));
    }
    co_return list_of(views);
}

// The steps go from cheap checks to effects: argument shape, access, key, then the transaction.
// Each failure returns at once, and nothing is reported as changed before the commit has
// succeeded.
asio::awaitable<Resolved> set_extension(const gql::ResolveContext& ctx) {
    const json::value* key_arg = ctx.arg("key");
    const json::value* on_arg = ctx.arg("on");
    // The null tests come first because the type tests dereference the pointers. Both arguments
    // are declared non-null with these types, so a mismatch is reported as an internal error and
    // not as invalid input.
    if (key_arg == nullptr || !key_arg->is_string() || on_arg == nullptr || !on_arg->is_bool()) {
        co_return std::unexpected(
            api_errors::internal(std::string_view("the arguments of setExtension cannot be read")));
    }
    bool want_on = on_arg->get_bool();
    if (auto allowed = fleet::access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    // A second condition on top of the holder check. Both come before the key is parsed, so a
    // caller without the right gets the access error even for an unknown key.
    if (auto who = fleet::access::guard::operator_only(ctx, "setExtension"); !who) {
        co_return std::unexpected(std::move(who.error()));
    }
    // From here on the key is the registry's own and no longer depends on the argument text. An
    // unknown text is the caller's mistake and becomes a field error on `key`.
    auto key = Key::parse(key_arg->get_string());
    if (!key) {
        co_return std::unexpected(api_errors::invalid(
            {api_errors::FieldError::make("key", "No extension has this key.")}));
    }
    // This trail supplies the time and the operator id for the switch. The audit entries below
    // each take a trail of their own.
    auto trail = events::Trail::from_context(ctx);
    if (!trail) {
        co_return std::unexpected(std::move(trail.error()));
    }
    // PostgreSQL timestamps hold microseconds. Cutting finer digits here, for example .123456789
    // to .123456, keeps the changedAt of the answer equal to what such a column can hold.
    pg::Timestamp at = std::chrono::floor<std::chrono::microseconds>(trail->at());
    std::string changed_by = trail->op().id.to_string();
    // The switch and its audit entries share this transaction, so that neither is committed
    // without the other.
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    auto changed = co_await switch_(*tx, *key, want_on, at, changed_by);
    if (!changed) {
        co_return std::unexpected(changed.error().into_graphql());
    }
    // Stays empty until the first audit entry is written, because an AfterCommit comes only from a
    // write. That also makes it the mark, further down, of whether anything was audited.
    std::optional<events::AfterCommit> signals;
    // One entry per changed key, not per request: setting on an extension together with one it
    // needs writes two, both with the same want_on.
    for (Key k : *changed) {
        // Trail::write takes its trail by move, so every pass needs a fresh one.
        auto writer = events::Trail::from_context(ctx);
        if (!writer) {
            co_return std::unexpected(std::move(writer.error()));
        }
        auto written = co_await events::Trail::write(std::move(*writer), *tx, switched(k, want_on));
        if (!written) {
            co_return std::unexpected(api_errors::internal(std::move(written.error())));
        }
        // The signals of later entries are merged into those of the first, so one commit handles
        // them all.
        if (signals) {
            signals->merge(std::move(*written));
        } else {
            signals.emplace(std::move(*written));
        }
    }
    // With signals the commit has to go through events::commit, which receives them along with the
    // transaction. Without any, the plain commit ends the transaction.
    if (signals) {
        auto committed = co_await events::commit(*tx, *signals);
        if (!committed) {
            co_return std::unexpected(api_errors::internal(std::move(committed.error())));
        }
    } else {
        auto committed = co_await api_errors::commit(*tx);
        if (!committed) {
            co_return std::unexpected(std::move(committed.error()));
        }
    }
    // The extension already was as asked. The answer is an empty list, and no second read is
    // needed.
    if (changed->empty()) {
        co_return gql::Output::list({});
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    // Read after the commit and through the pool, because another connection does not see
    // uncommitted changes. The `on` and `neededBy` of the views must show the state after the
    // switch.
    auto stored = co_await store::switched_on(pool->get());
    if (!stored) {
        co_return std::unexpected(Error::of_database(std::move(stored.error())).into_graphql());
    }
    OnSet on = on_set(registry(), *stored);
    // Holds just the keys that this call changed, all with the same time. The views below are made
    // for exactly these keys, so each finds its changedAt.
    Changed when;
    for (Key k : *changed) {
        when.emplace(std::string(k.text()), at);
    }
    std::vector<json::object> views;
    // Keeps the order in which switch_ returned the keys, which the field description promises to
    // clients.
    for (Key k : *changed) {
        views.push_back(view_of(k.entry(), on, when));
    }
    co_return list_of(views);
}

// The values of an enum that describes none of them.
std::vector<gql::EnumValue> named_values(std::vector<std::string> names) {
    std::vector<gql::EnumValue> values;
    for (auto& name : names) {
        values.push_back({std::move(name), {}, {}});
    }
    return values;
}

}  // namespace

// Every key is written on every call, with an explicit null where there is no value. The names
// must match the fields of `Extension` in register_types.
json::object view_of(const Entry& entry, const OnSet& on, const Changed& changed) {
    json::object o;
    o["key"] = entry.key.text();
    o["name"] = entry.name;
    o["dataClass"] = class_value(entry.data_class);
    o["built"] = entry.built;
    o["fixed"] = entry.fixed;
    o["on"] = on.contains(entry.key);
    o["needs"] = texts(entry.needs);
    o["worksWith"] = texts(entry.works_with);
    // Depends on the on set, unlike `needs`, which is fixed by the registry: an extension that
    // needs this one but is off does not appear.
    o["neededBy"] = texts(switching::needed_by(entry.key, on));
    if (entry.navigation) {
        o["navigation"] = json::object{{"group", group_value(entry.navigation->group)},
                                       {"label", entry.navigation->label},
                                       {"route", entry.navigation->route}};
    } else {
        o["navigation"] = nullptr;
    }
    // The map is keyed by owned strings, so the view is copied for the lookup.
    auto found = changed.find(std::string(entry.key.text()));
    if (found != changed.end()) {
        o["changedAt"] = scalars::date_time_text(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(found->second));
    } else {
        o["changedAt"] = nullptr;
    }
    return o;
}

namespace {

// Both components register these (`Extension` answers the list and the switch):
// they keep one origin.
void add(gql::SchemaBuilder& builder, gql::Type type) {
    builder.add(schema::shared_type<Entry>(std::move(type)));
}

// Runs once for each component, so each type reaches the builder twice. New types shared by both
// must go through `add` as well, to keep the one origin.
void register_types(gql::SchemaBuilder& builder) {
    add(builder, gql::enum_type("DataClass", "How sensitive the data of an extension is.",
                                named_values({"A", "B", "C"})));
    add(builder, gql::enum_type("NavigationGroup", "The navigation group an extension appears in.",
                                named_values({"INFRASTRUCTURE", "LIFE", "BELONGINGS", "VAULT",
                                              "WORK", "BOTTOM"})));

    add(builder, gql::object_type(
                     "NavigationEntry", "Where the client shows an extension.",
                     {gql::field("group", "NavigationGroup!"), gql::field("label", "String!"),
                      gql::field("route", "String!", "A client route, for example /projects.")}));

    // No field sets a resolver here; the values come from the object that view_of builds under the
    // same names. Only `navigation` and `changedAt` may be null, matching the two places where
    // view_of writes null.
    add(builder,
        gql::object_type(
            "Extension", "One extension and whether it is on.",
            {
                gql::field("key", "String!", "Stable identifier, for example projects."),
                gql::field("name", "String!"),
                gql::field("dataClass", "DataClass!"),
                gql::field("built", "Boolean!",
                           "False: listed, not built. setExtension refuses it with CONFLICT."),
                gql::field("fixed", "Boolean!",
                           "True: part of the engine, always on, no switch (Integrations)."),
                gql::field("on", "Boolean!"),
                gql::field("needs", "[String!]!",
                           "Keys this one cannot work without. Setting it on sets them on too."),
                gql::field("worksWith", "[String!]!"),
                gql::field(
                    "neededBy", "[String!]!",
                    "Keys that are on and need this one. Not empty: setting it off is refused."),
                gql::field("navigation", "NavigationEntry", "Show it only while `on`."),
                gql::field("changedAt", "DateTime", "Null: never changed."),
            }));
}

}  // namespace

void Query::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    gql::Field list =
        gql::field("extensions", "[Extension!]!", "All fifteen, in the order of the registry.");
    // The resolver is a coroutine because it waits for the database, hence the async slot.
    list.resolve_async = list_extensions;
    fields.push_back(std::move(list));
}

void Mutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    gql::Field set = gql::field(
        "setExtension", "[Extension!]!",
        "Switches one extension. On also sets on each extension it needs; off is refused with "
        "CONFLICT while an extension that is on needs it. The result is each switch that "
        "changed, the named one first.");
    // The names are the ones set_extension looks up with ctx.arg; renaming one here alone makes
    // every call fail there.
    set.args = {{"key", "String!", std::nullopt, {}}, {"on", "Boolean!", std::nullopt, {}}};
    set.resolve_async = set_extension;
    fields.push_back(std::move(set));
}

}  // namespace hub::engine::extensions::graphql
