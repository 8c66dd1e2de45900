/*
 * Resolves the GraphQL query and mutations for maintenance windows and adds them to the schema.
 * The mutations share one order: read the arguments, pass the access guard, validate, take a trail
 * writer, begin a transaction, change the store, then write the trail entry and commit. A failure
 * at any step returns at once as a GraphQL error, so no later step runs and the commit is not
 * reached. Deleting answers with the id, the other mutations with the window as the store returned
 * it.
 */
#include "fleet/maintenance/graphql/api.hpp"

#include <optional>
#include <string>
#include <vector>

#include "fleet/access/guard.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/trail.hpp"
#include "fleet/maintenance/graphql/error.hpp"
#include "fleet/maintenance/graphql/trail.hpp"
#include "fleet/maintenance/graphql/window.hpp"
#include "fleet/maintenance/rules.hpp"
#include "fleet/maintenance/store.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"

namespace hub::fleet::maintenance::graphql {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
namespace asio = boost::asio;
using api_errors::FieldError;
using Resolved = std::expected<gql::Output, gql::Error>;

// Shared by checked_id and checked_update, so a bad id reads the same from each mutation that
// takes one.
constexpr std::string_view kBadId = "That maintenance window id is not valid.";

// The engine has coerced every argument before a body runs, so a value of
// another shape here is a fault of the hub.
gql::Error unreadable(std::string_view what) {
    return api_errors::internal(std::string(what) + " cannot be read");
}

// Empty when the argument is absent or not a string. The result is a copy, so it does not depend
// on the context's JSON value.
std::optional<std::string> text_arg(const gql::ResolveContext& ctx, std::string_view name) {
    const json::value* v = ctx.arg(name);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

std::optional<input::MaintenanceWindowInput> input_arg(const gql::ResolveContext& ctx) {
    const json::value* v = ctx.arg("input");
    if (v == nullptr) {
        return std::nullopt;
    }
    return input::MaintenanceWindowInput::read(*v);
}

// Turns a failed parse into a validation error on the "id" field, for the mutations whose id is
// the only thing to validate.
api_errors::Result<WindowId> checked_id(std::string_view text) {
    auto id = WindowId::parse(text);
    if (!id) {
        return std::unexpected(api_errors::invalid({FieldError::make("id", kBadId)}));
    }
    return *id;
}

asio::awaitable<Resolved> maintenance_windows(const gql::ResolveContext& ctx) {
    // The guard runs before the pool is fetched, so a refused caller causes no database read.
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto windows = co_await store::all(pool->get());
    if (!windows) {
        // Only a database failure can end a read of all windows.
        co_return std::unexpected(error::to_graphql(windows.error()));
    }
    std::vector<gql::Output> out;
    out.reserve(windows->size());
    // The windows are moved out one by one, in the order the store gave them; the list is not used
    // again.
    for (Window& w : *windows) {
        out.push_back(window::window_output(std::move(w)));
    }
    co_return gql::Output::list(std::move(out));
}

asio::awaitable<Resolved> create_maintenance_window(const gql::ResolveContext& ctx) {
    auto given = input_arg(ctx);
    if (!given) {
        co_return std::unexpected(unreadable("the window input"));
    }
    // The guard comes before validation, so a refused caller gets the refusal and no messages
    // about the input.
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    // Validated before a transaction is begun, so rejected input never opens one.
    auto window = rules::validate(WindowForm::from(std::move(*given)));
    if (!window) {
        co_return std::unexpected(api_errors::invalid(window.error()));
    }
    // Taken before the transaction begins, so a failure here leaves nothing to roll back.
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    const WindowId id = WindowId::make();
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    // The change uses the writer's own instant instead of reading the clock again. It has to be
    // taken here, because the writer is moved away below.
    const clock::Instant at = writer->at();
    auto inserted = co_await store::insert(*tx, id, std::move(*window), at);
    if (!inserted) {
        co_return std::unexpected(error::to_graphql(inserted.error()));
    }
    // The entry must be built while the result still holds the window, which the last line moves
    // into the output.
    events::TrailEntry entry = trail::window_added(*inserted);
    // The entry goes through the same transaction as the insert, so the two are committed together
    // or not at all. The window is answered only after this succeeds.
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return window::window_output(std::move(*inserted));
}

asio::awaitable<Resolved> update_maintenance_window(const gql::ResolveContext& ctx) {
    auto id_text = text_arg(ctx, "id");
    auto given = input_arg(ctx);
    if (!id_text || !given) {
        co_return std::unexpected(unreadable("the window arguments"));
    }
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    // Checks the id and the form in one go, unlike the other mutations with an id, which use
    // checked_id.
    auto checked = checked_update(*id_text, std::move(*given));
    if (!checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    const clock::Instant at = writer->at();
    // The store gives back the window as it was and as it is now: the trail entry needs both, the
    // answer only the second.
    auto replaced = co_await store::replace(*tx, checked->first, std::move(checked->second), at);
    if (!replaced) {
        co_return std::unexpected(error::to_graphql(replaced.error()));
    }
    events::TrailEntry entry = trail::window_updated(replaced->before, replaced->after);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return window::window_output(std::move(replaced->after));
}

asio::awaitable<Resolved> delete_maintenance_window(const gql::ResolveContext& ctx) {
    auto id_text = text_arg(ctx, "id");
    if (!id_text) {
        co_return std::unexpected(unreadable("the window id"));
    }
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto id = checked_id(*id_text);
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    // What remove gives back is what the trail entry is built from, so no separate read is needed
    // before the delete.
    auto removed = co_await store::remove(*tx, *id);
    if (!removed) {
        co_return std::unexpected(error::to_graphql(removed.error()));
    }
    events::TrailEntry entry = trail::window_deleted(*removed);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    // The answer is the parsed id written out again, not the text as it was sent.
    co_return gql::Output(id->to_string());
}

asio::awaitable<Resolved> set_manual_window_active(const gql::ResolveContext& ctx) {
    auto id_text = text_arg(ctx, "id");
    const json::value* active = ctx.arg("active");
    // A missing or non-boolean switch is an error and is not taken as false, which would switch
    // the window off.
    if (!id_text || active == nullptr || !active->is_bool()) {
        co_return std::unexpected(unreadable("the switch arguments"));
    }
    const bool on = active->get_bool();
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto id = checked_id(*id_text);
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    const clock::Instant at = writer->at();
    // Nothing above looks at the window's kind, so the refusal of a window that is not manual has
    // to come from this call. It then returns before a trail entry is built.
    auto switched = co_await store::set_manual(*tx, *id, on, at);
    if (!switched) {
        co_return std::unexpected(error::to_graphql(switched.error()));
    }
    events::TrailEntry entry = trail::manual_switched(*switched);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return window::window_output(std::move(*switched));
}

// Builds a root field with an asynchronous resolver. Each pair in args is an argument's name and
// its type, added in the order given; args is taken by value, so its strings can be moved out.
gql::Field root_field(std::string name, gql::TypeRef type,
                      std::vector<std::pair<std::string, gql::TypeRef>> args,
                      gql::AsyncResolver resolve, std::string description = {}) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    for (auto& [arg, arg_type] : args) {
        f.args.push_back({std::move(arg), std::move(arg_type), std::nullopt, {}});
    }
    f.resolve_async = std::move(resolve);
    return f;
}

}  // namespace

// Collects the problems of the id and of the form before failing, so one answer names them all: a
// bad id with two bad form fields gives three errors, the id first.
api_errors::Result<std::pair<WindowId, NewWindow>> checked_update(
    std::string_view id, input::MaintenanceWindowInput input) {
    std::vector<FieldError> problems;
    auto parsed = WindowId::parse(id);
    if (!parsed) {
        problems.push_back(FieldError::make("id", kBadId));
    }
    auto window = rules::validate(WindowForm::from(std::move(input)));
    if (!window) {
        for (FieldError& e : window.error()) {
            problems.push_back(std::move(e));
        }
    }
    // The empty list is what allows both values to be read below. This relies on a failed
    // validation bringing at least one problem with it.
    if (!problems.empty()) {
        return std::unexpected(api_errors::invalid(problems));
    }
    return std::pair<WindowId, NewWindow>{*parsed, std::move(*window)};
}

void Query::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    // Query and Mutation both register the window types, as each has fields that return them. When
    // both add to one builder, register_types must accept the second call.
    window::register_types(builder);
    fields.push_back(
        root_field("maintenanceWindows", "[MaintenanceWindow!]!", {}, maintenance_windows));
}

void Mutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    window::register_types(builder);
    // Only the mutations take the input type, so the query does not register it.
    input::register_types(builder);
    fields.push_back(root_field("createMaintenanceWindow", "MaintenanceWindow!",
                                {{"input", "MaintenanceWindowInput!"}}, create_maintenance_window));
    fields.push_back(root_field("updateMaintenanceWindow", "MaintenanceWindow!",
                                {{"id", "ID!"}, {"input", "MaintenanceWindowInput!"}},
                                update_maintenance_window,
                                "Replaces the whole window, including its targets."));
    fields.push_back(
        root_field("deleteMaintenanceWindow", "ID!", {{"id", "ID!"}}, delete_maintenance_window));
    fields.push_back(root_field(
        "setManualWindowActive", "MaintenanceWindow!", {{"id", "ID!"}, {"active", "Boolean!"}},
        set_manual_window_active,
        "Switches a MANUAL window on or off; any other kind is refused with VALIDATION."));
}

}  // namespace hub::fleet::maintenance::graphql
