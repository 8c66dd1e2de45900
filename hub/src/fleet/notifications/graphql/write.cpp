/*
 * Turns a request to add, change or delete a notification channel into one row write and one audit
 * entry, committed together. Create and update pass their prepared input through the same sealing
 * step, and both the answer and the audit entry come from its result, not from a second read.
 * Update and delete first lock the stored row, because what they record depends on its old values.
 * Each failure returns early with a GraphQL error, and write_and_commit is the only call here that
 * commits, so it has to come last.
 */
#include "fleet/notifications/graphql/write.hpp"

#include <memory>
#include <utility>

#include "fleet/access/guard.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/events/trail.hpp"
#include "fleet/notifications/channels/validation.hpp"
#include "fleet/notifications/graphql/api.hpp"
#include "fleet/notifications/graphql/form.hpp"
#include "fleet/notifications/graphql/input.hpp"
#include "fleet/notifications/graphql/node.hpp"
#include "fleet/notifications/graphql/trail.hpp"
#include "fleet/notifications/sealing.hpp"
#include "fleet/notifications/store/channels.hpp"

namespace hub::fleet::notifications::graphql::write {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
namespace asio = boost::asio;
using credentials::vault::Vault;
using store::channels::ChannelFields;
using VaultHandle = std::shared_ptr<const Vault>;

constexpr std::string_view kNoSuchChannel = "No such channel.";

// An argument that is absent or of the wrong type is reported as an internal error, not as invalid
// input.
gql::Error unreadable_argument(std::string_view what) {
    return api_errors::internal(std::string(what) + " cannot be read");
}

// Fails in two ways: the dependency is not registered, or it is registered but holds a null
// pointer. The result only borrows the vault, so it must not outlive the handle that owns it.
api_errors::Result<std::reference_wrapper<const Vault>> vault_of(const gql::ResolveContext& ctx) {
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

// Checks for a string before reading it, since get_string needs one; whether the text is a valid
// id is left to channel_id.
api_errors::Result<ChannelId> id_arg(const gql::ResolveContext& ctx) {
    const json::value* v = ctx.arg("id");
    if (v == nullptr || !v->is_string()) {
        return std::unexpected(unreadable_argument("the channel id"));
    }
    return channel_id(std::string_view(v->get_string()));
}

// The row values of a prepared channel, its secrets sealed bound to it.
struct Sealed {
    ChannelFields fields;
    channels::Settings settings;
    channels::Touched touched;
};

// The id and the settings both go into the seal, so they must be final before this call, and the
// row must be stored with exactly these. Create passes one instant twice; update passes the stored
// creation time and a new update time.
api_errors::Result<Sealed> sealed(const Vault& vault, ChannelId id, channels::Prepared prepared,
                                  Instant created, Instant updated) {
    // The settings and touched lists leave `prepared` here, so the steps below must read
    // `out.settings`; `prepared.settings` is already moved from.
    Sealed out{ChannelFields{}, std::move(prepared.settings), std::move(prepared.touched)};
    ChannelFields& f = out.fields;
    f.id = id;
    f.name = std::move(prepared.name);
    f.kind = channels::kind_of(out.settings);
    f.on_by_default = prepared.on_by_default;
    f.settings = channels::to_stored(out.settings);
    // A channel without secrets skips the vault altogether, and `f.secrets` keeps its initial
    // value.
    if (prepared.secrets) {
        auto bytes = sealing::seal(vault, id, out.settings, *prepared.secrets);
        if (!bytes) {
            return std::unexpected(api_errors::internal(std::move(bytes.error())));
        }
        f.secrets = std::move(*bytes);
    }
    // Both texts come from one optional value, so this step sets title and body together or
    // neither.
    if (prepared.templ) {
        f.title_template = std::move(prepared.templ->title);
        f.body_template = std::move(prepared.templ->body);
    }
    f.created_at = created;
    f.updated_at = updated;
    return out;
}

// Copies instead of moving, because the callers still need the row's touched lists afterwards. The
// Channel is filled by position: title and body, or the two times, could be swapped without a
// compile error.
ChannelNode node_of(const Sealed& s) {
    const ChannelFields& f = s.fields;
    return ChannelNode{Channel{f.id, f.name, f.kind, f.on_by_default, f.settings, f.secrets,
                               f.title_template, f.body_template, f.created_at, f.updated_at},
                       s.settings};
}

// The stored channel locked in `tx`, or NOT_FOUND.
asio::awaitable<api_errors::Result<Channel>> locked(pg::Transaction& tx, ChannelId id) {
    // The result has two layers: the outer one says whether the query worked, the inner one
    // whether a row was found.
    auto found = co_await store::channels::lock_channel(tx, id);
    if (!found) {
        co_return std::unexpected(to_graphql(std::move(found.error())));
    }
    if (!*found) {
        co_return std::unexpected(
            api_errors::coded(kNoSuchChannel, api_errors::ErrorCode::NotFound));
    }
    co_return std::move(**found);
}

}  // namespace

asio::awaitable<Resolved> create(const gql::ResolveContext& ctx) {
    auto* shape = ctx.input<input::Opaque<input::ChannelShape>>("input");
    if (shape == nullptr) {
        co_return std::unexpected(unreadable_argument("the channel input"));
    }
    // Asked before validation, so a refused caller gets the guard's error and no messages about
    // the input.
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    // The input is moved out of the context here and cannot be read from it again.
    auto prepared = channels::prepare_new(form::draft(std::move(shape->value)));
    if (!prepared) {
        co_return std::unexpected(api_errors::invalid(prepared.error()));
    }
    auto vault = vault_of(ctx);
    if (!vault) {
        co_return std::unexpected(std::move(vault.error()));
    }
    // The id is made here and not on insert, because the secrets are sealed with it before the row
    // exists.
    const ChannelId id = ChannelId::make();
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    // The time comes from the audit writer, so the row and its entry share one clock reading.
    const Instant at = stored_time(writer->at());
    auto row = sealed(vault->get(), id, std::move(*prepared), at, at);
    if (!row) {
        co_return std::unexpected(std::move(row.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    auto inserted = co_await store::channels::insert_channel(*tx, row->fields);
    if (!inserted) {
        co_return std::unexpected(to_graphql(std::move(inserted.error())));
    }
    // Built before the commit because the audit entry is derived from it; the same node then
    // becomes the answer.
    ChannelNode node = node_of(*row);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx,
                                                  trail::created(node, row->touched));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return channel_output(std::move(node));
}

asio::awaitable<Resolved> update(const gql::ResolveContext& ctx) {
    auto* shape = ctx.input<input::Opaque<input::ChannelShape>>("input");
    if (shape == nullptr) {
        co_return std::unexpected(unreadable_argument("the channel input"));
    }
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto id = id_arg(ctx);
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    channels::Draft draft = form::draft(std::move(shape->value));
    auto vault = vault_of(ctx);
    if (!vault) {
        co_return std::unexpected(std::move(vault.error()));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    const Instant at = stored_time(writer->at());
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    // The lock holds until the transaction ends. Of two updates to one channel, the second waits
    // here and then starts from the first one's values, so neither works from a stale copy.
    auto stored = co_await locked(*tx, *id);
    if (!stored) {
        co_return std::unexpected(std::move(stored.error()));
    }
    // Stored settings that cannot be read stop an update with an internal error, since there is
    // nothing to merge the draft into.
    auto before = ChannelNode::try_from(std::move(*stored));
    if (!before) {
        co_return std::unexpected(api_errors::internal(std::move(before.error())));
    }
    // The old secrets are read with the settings they were sealed for, so this must use the stored
    // settings and not those of the draft.
    sealing::Kept kept =
        sealing::kept(vault->get(), *id, before->settings, before->channel.secrets);
    // Unlike create, validation needs the stored settings and secrets, so it can only run once the
    // row is locked.
    auto prepared = channels::prepare_change(before->settings, std::move(kept), std::move(draft));
    if (!prepared) {
        co_return std::unexpected(api_errors::invalid(prepared.error()));
    }
    // Secrets in the prepared result are sealed anew with the new settings, even if their values
    // did not change.
    auto row = sealed(vault->get(), *id, std::move(*prepared), before->channel.created_at, at);
    if (!row) {
        co_return std::unexpected(std::move(row.error()));
    }
    auto written = co_await store::channels::update_channel(*tx, row->fields);
    if (!written) {
        co_return std::unexpected(to_graphql(std::move(written.error())));
    }
    ChannelNode after = node_of(*row);
    auto done = co_await events::write_and_commit(std::move(*writer), *tx,
                                                  trail::updated(*before, after, row->touched));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return channel_output(std::move(after));
}

asio::awaitable<Resolved> remove(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto id = id_arg(ctx);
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
    // The row is loaded before it is deleted because the audit entry still needs its values
    // afterwards.
    auto stored = co_await locked(*tx, *id);
    if (!stored) {
        co_return std::unexpected(std::move(stored.error()));
    }
    auto removed = co_await store::channels::delete_channel(*tx, *id);
    if (!removed) {
        co_return std::unexpected(to_graphql(std::move(removed.error())));
    }
    auto done = co_await events::write_and_commit(std::move(*writer), *tx, trail::deleted(*stored));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    // Only the id is returned, as there is no channel left to show.
    co_return gql::Output(id->to_string());
}

}  // namespace hub::fleet::notifications::graphql::write
