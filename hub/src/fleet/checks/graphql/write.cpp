/*
 * Runs the GraphQL mutations that create, change, pause and delete checks and that store the
 * default check settings. Each resolver asks the access guard first, reads its arguments, opens a
 * transaction, makes its change there and ends by passing the trail entry and the transaction
 * together to one commit call. Failures reported as error values return before that call. Creating
 * and updating share the code that validates a group's children and moves them in and out. Lookups
 * through the pool are done before the transaction opens, and rows that must be current are read
 * again inside it.
 */
#include "fleet/checks/graphql/write.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <memory>
#include <unordered_map>
#include <utility>

#include "fleet/access/guard.hpp"
#include "fleet/checks/checks.hpp"
#include "fleet/checks/defaults.hpp"
#include "fleet/checks/graphql/check.hpp"
#include "fleet/checks/graphql/defaults.hpp"
#include "fleet/checks/graphql/error.hpp"
#include "fleet/checks/graphql/form.hpp"
#include "fleet/checks/graphql/input.hpp"
#include "fleet/checks/graphql/trail.hpp"
#include "fleet/checks/rules.hpp"
#include "fleet/checks/store.hpp"
#include "fleet/checks/store/sealed.hpp"
#include "fleet/checks/store/writes.hpp"
#include "fleet/checks/update.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/trail.hpp"
#include "fleet/notifications/observe.hpp"
#include "json/write.hpp"

namespace hub::fleet::checks::graphql::write {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
using api_errors::FieldError;
using VaultHandle = std::shared_ptr<const credentials::vault::Vault>;

constexpr std::string_view kBadId = "That id is not valid.";

// For an argument that is missing or not of the expected form; it becomes an internal error such
// as "the check id cannot be read". Problems with a readable value are reported as field errors
// instead.
gql::Error unreadable(std::string_view what) {
    return api_errors::internal(std::string(what) + " cannot be read");
}

// The `id` argument as a check id, or the field problem at `id`.
api_errors::Result<CheckId> id_arg(const gql::ResolveContext& ctx) {
    const json::value* v = ctx.arg("id");
    if (v == nullptr || !v->is_string()) {
        return std::unexpected(unreadable("the check id"));
    }
    auto id = CheckId::parse(v->get_string());
    if (!id) {
        return std::unexpected(api_errors::invalid({FieldError::make("id", kBadId)}));
    }
    return *id;
}

// Tells apart a handle that was never registered and one that is registered but null. The result
// is a plain reference without a share in ownership, so it must not outlive the handle in the
// schema's data.
api_errors::Result<std::reference_wrapper<const credentials::vault::Vault>> vault_of(
    const gql::ResolveContext& ctx) {
    auto vault = api_errors::schema_dependency<VaultHandle>(ctx);
    if (!vault) {
        return std::unexpected(std::move(vault.error()));
    }
    if (!vault->get()) {
        return std::unexpected(api_errors::internal(
            api_errors::UnregisteredDependency("the credential vault is not set")));
    }
    return std::cref(*vault->get());
}

// Reads through the pool, outside the mutation's transaction. The result serves to find the device
// and to fail early on an unknown id; update and remove fetch the row again once their transaction
// is open.
asio::awaitable<api_errors::Result<model::Check>> read_check(pg::Pool pool, CheckId id) {
    auto found = co_await checks::get(std::move(pool), id);
    if (!found) {
        co_return std::unexpected(error::to_graphql(found.error()));
    }
    co_return std::move(*found);
}

// A failed token draw outranks everything else: when it is flagged, the field problems are not
// reported.
gql::Error form_error(form::FormError e) {
    if (e.token_failed) {
        Error random = Error::of(Error::Kind::Random);
        random.random = "the push token could not be drawn";
        return api_errors::internal(std::move(random));
    }
    return api_errors::invalid(e.fields);
}

// Builds the change that update_check takes; a setting left unset in the form stays unset in it.
// The child list is not carried over, because update handles it separately through regroup.
model::CheckChange change_of(form::UpdateForm form) {
    model::CheckChange change;
    change.name = std::move(form.name);
    change.config = std::move(form.definition);
    change.interval_seconds = form.settings.intervalSeconds;
    change.retries = form.settings.retries;
    change.retry_interval_seconds = form.settings.retryIntervalSeconds;
    change.degraded_threshold_ms = form.settings.degradedThresholdMs;
    change.invert = form.invert;
    // The parent has three cases: Remove becomes LeaveGroup, an id becomes the new group, and
    // anything else leaves change.parent as it was.
    if (std::holds_alternative<form::Remove>(form.parent)) {
        change.parent = model::LeaveGroup{};
    } else if (const CheckId* group = std::get_if<CheckId>(&form.parent)) {
        change.parent = *group;
    }
    // Set only for changes that come from the form. The attach and detach changes made in regroup
    // leave this flag at its default.
    change.operator_edit = true;
    return change;
}

}  // namespace

// A missing device comes back as the general device error. create does its own lookup instead,
// because there the device id is the client's input and deserves a field problem.
asio::awaitable<api_errors::Result<devices::Device>> device_of(pg::Pool pool, DeviceId device) {
    auto found = co_await devices::store::get(std::move(pool), device);
    if (!found) {
        co_return std::unexpected(error::from_devices(found.error()));
    }
    co_return std::move(*found);
}

asio::awaitable<api_errors::Result<std::string>> device_name(pg::Pool pool, DeviceId device) {
    auto found = co_await device_of(std::move(pool), device);
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    co_return std::move(found->name);
}

// Checks the whole list before answering, so the client gets all problems at once, with at most
// one for each listed child. For an unknown id, a group on another device and a valid check, the
// answer holds two problems: the first does not exist, the second is on the wrong device.
asio::awaitable<api_errors::Result<void>> validate_children(pg::Pool pool,
                                                            std::vector<CheckId> children,
                                                            DeviceId device) {
    auto found = co_await store::by_ids(std::move(pool), children);
    if (!found) {
        co_return std::unexpected(error::to_graphql(found.error()));
    }
    // The map points into the rows held by found, so found must stay alive and unchanged while the
    // map is used.
    std::unordered_map<CheckId, const model::Check*> by_id;
    for (const model::Check& c : *found) {
        by_id.emplace(c.id, &c);
    }
    std::vector<FieldError> problems;
    for (const CheckId& id : children) {
        auto it = by_id.find(id);
        // The device test comes before the group test, so a child that fails both is reported only
        // for its device.
        if (it == by_id.end()) {
            problems.push_back(FieldError::make("childIds", "A child check does not exist."));
        } else if (it->second->device_id != device) {
            problems.push_back(
                FieldError::make("childIds", "A child must be on the same device as the group."));
        } else if (it->second->type() == config::CheckType::Group) {
            problems.push_back(
                FieldError::make("childIds", "A group cannot be a child of a group."));
        }
    }
    if (!problems.empty()) {
        co_return std::unexpected(api_errors::invalid(problems));
    }
    co_return api_errors::Result<void>{};
}

// Moves a group from one member list to another: with old members A and B and new members B and C,
// A is detached, then B and C are attached. An empty new list detaches everyone. A failure returns
// at once with the earlier changes already made on the transaction, so the caller must then return
// without committing.
asio::awaitable<api_errors::Result<void>> regroup(pg::Executor tx, sealing::Access access,
                                                  CheckId group, std::vector<CheckId> old_members,
                                                  std::vector<CheckId> new_members) {
    for (const CheckId& member : old_members) {
        if (std::find(new_members.begin(), new_members.end(), member) != new_members.end()) {
            continue;
        }
        // Only the parent is set, so the change asks for nothing else about the member.
        model::CheckChange detach;
        detach.parent = model::LeaveGroup{};
        auto done = co_await update_check(tx, access, member, std::move(detach));
        if (!done) {
            co_return std::unexpected(error::to_graphql(done.error()));
        }
    }
    // A member that was in the group already gets its parent set again; it is not skipped.
    for (const CheckId& member : new_members) {
        model::CheckChange attach;
        attach.parent = group;
        auto done = co_await update_check(tx, access, member, std::move(attach));
        if (!done) {
            co_return std::unexpected(error::to_graphql(done.error()));
        }
    }
    co_return api_errors::Result<void>{};
}

asio::awaitable<Resolved> create(const gql::ResolveContext& ctx) {
    // The guard comes before any argument is read, so a refused caller gets the same error
    // whatever the input holds.
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto* shape = ctx.input<input::Opaque<input::CreateShape>>("input");
    if (shape == nullptr) {
        co_return std::unexpected(unreadable("the check input"));
    }
    auto made = form::create(std::move(shape->value), form::fresh_push_token);
    if (!made) {
        co_return std::unexpected(form_error(std::move(made.error())));
    }
    model::NewCheck form = std::move(*made);
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    // The form's children are checked against the form's device, before that device itself is
    // looked up. With an unknown device, a listed child is therefore what gets reported first.
    if (!form.children.empty()) {
        auto valid = co_await validate_children(pool->get(), form.children, form.device);
        if (!valid) {
            co_return std::unexpected(std::move(valid.error()));
        }
    }
    auto device = co_await devices::store::get(pool->get(), form.device);
    if (!device) {
        // Here a missing device means the client sent a wrong id, so it is shown at deviceId.
        // Other store errors keep their general form.
        if (device.error().kind == devices::Error::Kind::NotFound) {
            co_return std::unexpected(
                api_errors::invalid({FieldError::make("deviceId", "There is no such device.")}));
        }
        co_return std::unexpected(error::from_devices(device.error()));
    }
    auto vault = vault_of(ctx);
    if (!vault) {
        co_return std::unexpected(std::move(vault.error()));
    }
    // One access is enough for the new check and for its children, since validate_children has
    // required them to be on this same device.
    const sealing::Access access{vault->get(), device->host};
    // Taken before the transaction opens, so a missing trail writer ends the call before any row
    // is written.
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    // The id is drawn here, ahead of the insert, because sealed_of needs it before the row exists.
    const CheckId id = CheckId::make();
    trail::Extras extras;
    // Must run before rules::prepare, which takes the definition by move.
    extras.secrets_given = trail::carries_secrets(form.definition);
    // The type is tested first because std::get throws on another alternative. A group records its
    // child list even when it is empty; other types record none.
    if (std::holds_alternative<config::CheckConfig>(form.definition) &&
        std::get<config::CheckConfig>(form.definition).type() == config::CheckType::Group) {
        extras.children = form.children;
    }
    // The name and the definition are both checked before returning, so one answer can list the
    // problems of both.
    std::vector<FieldError> problems;
    auto name = rules::name(form.name);
    if (!name) {
        problems.push_back(std::move(name.error()));
    }
    auto prepared = rules::prepare(std::move(form.definition), rules::StoredNothing{});
    if (!prepared) {
        problems.push_back(std::move(prepared.error()));
    }
    if (!problems.empty()) {
        co_return std::unexpected(api_errors::invalid(problems));
    }
    // Has to run while prepared is still whole, because its config is moved into the row further
    // down.
    auto sealed = sealed_of(access, id, *prepared);
    if (!sealed) {
        co_return std::unexpected(error::to_graphql(sealed.error()));
    }
    store::writes::NewCheck row;
    row.id = id;
    row.device = form.device;
    row.parent = form.parent;
    row.name = std::move(*name);
    row.interval_seconds = form.intervalSeconds;
    row.retries = form.retries;
    row.retry_interval_seconds = form.retryIntervalSeconds;
    row.degraded_threshold_ms = form.degradedThresholdMs;
    row.invert = form.invert;
    row.config = std::move(prepared->config);
    // push_digest holds a digest of the token, not the token itself. Without a token in the
    // prepared definition it keeps its default.
    if (prepared->push_token) {
        row.push_digest = store::sealed::push_digest(*prepared->push_token);
    }
    row.secrets_sealed = std::move(*sealed);
    auto inserted = co_await store::writes::insert(*tx, std::move(row));
    if (!inserted) {
        co_return std::unexpected(error::to_graphql(inserted.error()));
    }
    // Runs on the same transaction as the insert, so a failure here returns before the new check
    // is committed.
    auto adopted = co_await notifications::observe::adopt_defaults(*tx, id);
    if (!adopted) {
        co_return std::unexpected(api_errors::internal(std::move(adopted.error())));
    }
    // Follows the insert because the children will name the new id as their parent. A new group
    // has no old members, hence the empty list, and regroup only attaches.
    if (!form.children.empty()) {
        auto moved = co_await regroup(*tx, access, id, {}, form.children);
        if (!moved) {
            co_return std::unexpected(std::move(moved.error()));
        }
    }
    // Built from the row the insert returned, not from the form, and before that row is moved into
    // the output below.
    events::TrailEntry entry = trail::created(*inserted, device->name, extras);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return check::check_output(std::move(*inserted));
}

asio::awaitable<Resolved> update(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto id = id_arg(ctx);
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    // Read this early for the device id and to report an unknown check before the input is looked
    // at. The values for the trail are read later, inside the transaction.
    auto stored = co_await read_check(pool->get(), *id);
    if (!stored) {
        co_return std::unexpected(std::move(stored.error()));
    }
    auto* shape = ctx.input<input::Opaque<input::UpdateShape>>("input");
    if (shape == nullptr) {
        co_return std::unexpected(unreadable("the check change"));
    }
    auto made = form::update(std::move(shape->value), form::fresh_push_token);
    if (!made) {
        co_return std::unexpected(form_error(std::move(made.error())));
    }
    // A change without any field stops here, so it opens no transaction and leaves no trail entry.
    if (made->is_empty()) {
        co_return std::unexpected(
            api_errors::invalid({FieldError::make("input", "Send at least one field to change.")}));
    }
    auto device = co_await device_of(pool->get(), stored->device_id);
    if (!device) {
        co_return std::unexpected(std::move(device.error()));
    }
    // Copied because made is moved away into change_of, while the list is still needed afterwards.
    // No list leaves the members alone; an empty one skips validation and later removes them all.
    std::optional<std::vector<CheckId>> children = made->children;
    if (children && !children->empty()) {
        auto valid = co_await validate_children(pool->get(), *children, device->id);
        if (!valid) {
            co_return std::unexpected(std::move(valid.error()));
        }
    }
    auto vault = vault_of(ctx);
    if (!vault) {
        co_return std::unexpected(std::move(vault.error()));
    }
    const sealing::Access access{vault->get(), device->host};
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    // Filled in now because change_of takes made apart further down.
    trail::Extras extras;
    extras.children = children;
    extras.new_token = made->new_token;
    if (made->definition) {
        extras.secrets_given = trail::carries_secrets(*made->definition);
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    // The copy read through the pool may be out of date by now, so the row is fetched again in the
    // transaction. This has to happen before update_check, or the trail would have no old values
    // to compare with.
    auto before = co_await store::fetch_for_update(*tx, *id);
    if (!before) {
        co_return std::unexpected(error::to_graphql(before.error()));
    }
    auto after = co_await update_check(*tx, access, *id, change_of(std::move(*made)));
    if (!after) {
        co_return std::unexpected(error::to_graphql(after.error()));
    }
    // The current members are listed inside the transaction, so regroup works from what is stored
    // now. If A and B are stored and the client sent only B, A is detached and B attached again.
    if (children) {
        auto members = co_await store::children_for_update(*tx, *id);
        if (!members) {
            co_return std::unexpected(error::to_graphql(members.error()));
        }
        auto moved = co_await regroup(*tx, access, *id, std::move(*members), *children);
        if (!moved) {
            co_return std::unexpected(std::move(moved.error()));
        }
    }
    // Membership is not among the fields compared for the group itself, so the child list in
    // extras is what records a change of members.
    events::TrailEntry entry = trail::updated(*before, *after, device->name, extras);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return check::check_output(std::move(*after));
}

// Sets the state that was asked for instead of toggling it, so a repeated call asks for the same
// state again.
asio::awaitable<Resolved> set_paused(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto id = id_arg(ctx);
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    const json::value* flag = ctx.arg("paused");
    // Only a real JSON boolean is taken; a number or a string is refused as unreadable.
    if (flag == nullptr || !flag->is_bool()) {
        co_return std::unexpected(unreadable("the pause flag"));
    }
    const bool paused = flag->get_bool();
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto stored = co_await read_check(pool->get(), *id);
    if (!stored) {
        co_return std::unexpected(std::move(stored.error()));
    }
    // The check holds only its device's id, so the name for the trail message takes a second
    // lookup.
    auto name = co_await device_name(pool->get(), stored->device_id);
    if (!name) {
        co_return std::unexpected(std::move(name.error()));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    auto changed = co_await store::writes::set_paused(*tx, *id, paused);
    if (!changed) {
        co_return std::unexpected(error::to_graphql(changed.error()));
    }
    // The action, Pause or Resume, follows the row that came back from the write, not the
    // argument.
    events::TrailEntry entry = trail::paused(*changed, *name);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return check::check_output(std::move(*changed));
}

asio::awaitable<Resolved> remove(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto id = id_arg(ctx);
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto stored = co_await read_check(pool->get(), *id);
    if (!stored) {
        co_return std::unexpected(std::move(stored.error()));
    }
    auto name = co_await device_name(pool->get(), stored->device_id);
    if (!name) {
        co_return std::unexpected(std::move(name.error()));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    // The type that decides whether members are listed is taken from this fetch, not from the
    // earlier read through the pool.
    auto locked = co_await store::fetch_for_update(*tx, *id);
    if (!locked) {
        co_return std::unexpected(error::to_graphql(locked.error()));
    }
    // Stays empty for anything but a group, and the trail entry then has no childIds.
    std::vector<CheckId> members;
    if (locked->type() == config::CheckType::Group) {
        // The members must be listed before the delete, while the group they are looked up by
        // still exists.
        auto listed = co_await store::children_for_update(*tx, *id);
        if (!listed) {
            co_return std::unexpected(error::to_graphql(listed.error()));
        }
        members = std::move(*listed);
    }
    auto removed = co_await store::writes::remove(*tx, *id);
    if (!removed) {
        co_return std::unexpected(error::to_graphql(removed.error()));
    }
    // The name and type in the entry come from the row that the removal returned.
    events::TrailEntry entry = trail::deleted(*removed, *name, members);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    // The check is gone by now, so the answer is its id alone.
    co_return gql::Output(id->to_string());
}

asio::awaitable<Resolved> set_defaults(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    const json::value* arg = ctx.arg("input");
    // A missing argument and one that from_argument cannot read both leave this empty and end in
    // the same error.
    std::optional<defaults::DefaultsInput> sent;
    if (arg != nullptr) {
        sent = defaults::DefaultsInput::from_argument(*arg);
    }
    if (!sent) {
        co_return std::unexpected(unreadable("the check defaults"));
    }
    // Value problems are found here, before the transaction opens, and go back to the client as
    // field errors.
    auto wanted = sent->parse();
    if (!wanted) {
        co_return std::unexpected(api_errors::invalid(wanted.error()));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    auto stored = co_await write_defaults(*tx, *wanted);
    if (!stored) {
        co_return std::unexpected(error::to_graphql(stored.error()));
    }
    // Filled in by hand because the trail helpers all need a check and a device. The target is a
    // settings key, and the device is left unset.
    events::TrailEntry entry;
    entry.message = "The default check settings were changed.";
    entry.target = events::AuditTarget::setting_key("checks.defaults");
    entry.action = events::AuditAction::Update;
    // Records what write_defaults returned, as does the output below, so both reflect the stored
    // settings and not the raw input.
    entry.change = json::parse(::json::write(defaults::change(*stored)));
    entry.severity = events::Severity::Info;
    entry.source = events::Source::Check;
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return check::defaults_output(*stored);
}

}  // namespace hub::fleet::checks::graphql::write
