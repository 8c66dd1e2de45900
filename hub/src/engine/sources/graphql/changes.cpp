/*
 * Resolves the operator's four account mutations and stores an installation's key in a transaction
 * that the caller owns. Each mutation passes the holder guard before anything else. Pausing and
 * removing lock the account, change it and write the audit entry in one transaction, and publish
 * to the feed only after the commit, so that listeners read committed state. Connecting asks for a
 * token before it opens its transaction, so no transaction stays open during the network call.
 * Syncing writes nothing here: it decides from the stored account and starts a run.
 */
#include "engine/sources/graphql/changes.hpp"

#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>

#include "engine/sources/acquisition/mint.hpp"
#include "engine/sources/acquisition/stored_key.hpp"
#include "engine/sources/acquisition/tokens.hpp"
#include "engine/sources/connect.hpp"
#include "engine/sources/controls.hpp"
#include "engine/sources/graphql/graphql.hpp"
#include "engine/sources/graphql/views.hpp"
#include "engine/sources/live/live.hpp"
#include "engine/sources/store.hpp"
#include "engine/sources/trail.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/credentials/host.hpp"
#include "fleet/credentials/store.hpp"
#include "graphql/execution.hpp"

namespace hub::engine::sources::graphql {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
namespace events = fleet::events;
using Resolved = std::expected<gql::Output, gql::Error>;

namespace {

// On a conflict no row comes back, and store_installation takes that as the sign of an existing
// account. $5 fills both next_sync_at and created_at, so a new account is due at once.
constexpr std::string_view kInsert =
    "INSERT INTO sources.accounts (id, source, label, instance_key, next_sync_at, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $5) ON CONFLICT (source, instance_key) DO NOTHING RETURNING id";
// paused_at is not in the list, so a paused account that is connected again with a new key stays
// paused.
constexpr std::string_view kRekey =
    "UPDATE sources.accounts SET label = $3, last_error_kind = NULL, last_error = NULL, "
    "failure_count = 0, next_sync_at = $4 WHERE source = $1 AND instance_key = $2 RETURNING id";
constexpr std::string_view kDelete = "DELETE FROM sources.accounts WHERE id = $1";

// Built on the first call and kept, since the column list is joined at run time. It returns the
// account columns so that one_account can read the row.
const std::string& link_sql() {
    static const std::string sql =
        "UPDATE sources.accounts SET credential_id = $2 WHERE id = $1 RETURNING " +
        std::string(account_columns);
    return sql;
}

// The right-hand sides see the row as it was before the update. Paused at 10:00 and again at
// 11:00, paused_at stays 10:00; resumed at 12:00 it becomes NULL and next_sync_at 12:00; resumed
// again at 13:00, next_sync_at stays 12:00, because paused_at was already NULL.
const std::string& pause_sql() {
    static const std::string sql =
        "UPDATE sources.accounts SET paused_at = CASE WHEN $2 THEN coalesce(paused_at, $3) ELSE "
        "NULL END, next_sync_at = CASE WHEN $2 OR paused_at IS NULL THEN next_sync_at ELSE $3 END "
        "WHERE id = $1 RETURNING " +
        std::string(account_columns);
    return sql;
}

gql::Error failed(const Error& e) {
    return into_graphql(e);
}

gql::Error database(pg::Error e) {
    return into_graphql(Error::database(std::move(e)));
}

// The one account a statement returning the account columns gave.
std::expected<Account, gql::Error> one_account(const pg::Rows& rows) {
    // The statements choose by id, so an empty result means that the account no longer exists.
    if (rows.size() != 1) {
        return std::unexpected(failed(Error{Error::NotFound{}}));
    }
    auto account = store::read_account(rows[0]);
    if (!account) {
        return std::unexpected(database(std::move(account.error())));
    }
    return std::move(*account);
}

// The `id` argument, read.
api_errors::Result<SourceAccountId> id_argument(const gql::ResolveContext& ctx) {
    // An absent or non-string id is reported as an internal error, while text that does not parse
    // becomes a field error from account_id.
    const json::value* given = ctx.arg("id");
    if (given == nullptr || !given->is_string()) {
        return std::unexpected(
            api_errors::internal(std::string_view("the id argument is missing")));
    }
    return account_id(given->get_string());
}

// What the mutations on an existing account need before they touch the database.
struct Gathered {
    Scheduling scheduling;
    SourceAccountId id;
};

// The guard comes before the id is read, so a caller without permission gets the refusal even when
// the id is malformed too. The executor is that of the running coroutine, and runs started later
// are spawned on it.
asio::awaitable<api_errors::Result<Gathered>> gather(const gql::ResolveContext& ctx) {
    if (auto allowed = fleet::access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto executor = co_await asio::this_coro::executor;
    auto services = scheduling(ctx, executor);
    if (!services) {
        co_return std::unexpected(std::move(services.error()));
    }
    auto id = id_argument(ctx);
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    co_return Gathered{std::move(*services), *id};
}

}  // namespace

// Works in steps that build on each other: settle the account id, seal the key for that id, store
// the sealed key, link it, then write the audit entry. Any failure returns with earlier statements
// already done in tx, so the caller must not commit after an error. The trail is used up by the
// call.
asio::awaitable<std::expected<StoredInstallation, api_errors::ApiError>> store_installation(
    pg::Transaction& tx, const fleet::credentials::vault::Vault& vault, events::Trail trail,
    std::string_view source, std::string_view label, const acquisition::AppKey& key,
    std::string_view pem, Instant now) {
    const std::string instance_key = key.instance_key();
    const std::string source_text(source);
    const std::string label_text(label);
    const pg::Timestamp at = store::stored(now);
    // Used only if the insert succeeds; on a conflict it is dropped for the id of the existing
    // row.
    const SourceAccountId fresh = SourceAccountId::make();
    auto inserted = co_await tx.query(kInsert, fresh, source_text, label_text, instance_key, at);
    if (!inserted) {
        co_return std::unexpected(database(std::move(inserted.error())));
    }
    const bool created = inserted->size() == 1;
    SourceAccountId id = fresh;
    if (!created) {
        auto rekeyed = co_await tx.query(kRekey, source_text, instance_key, label_text, at);
        if (!rekeyed) {
            co_return std::unexpected(database(std::move(rekeyed.error())));
        }
        // The insert does not lock the row it collided with, so another transaction can delete
        // that row before this update. The answer is then not found, and no second insert is
        // tried.
        if (rekeyed->size() != 1) {
            co_return std::unexpected(failed(Error{Error::NotFound{}}));
        }
        auto found = (*rekeyed)[0].get<SourceAccountId>("id");
        if (!found) {
            co_return std::unexpected(database(std::move(found.error())));
        }
        id = *found;
    }
    const std::string app_id = std::to_string(key.signer().app_id());
    // Optional only so that it can be filled inside the scope below and used after it.
    std::optional<fleet::credentials::vault::Sealed> sealed;
    {
        // The scope destroys the assembled plain secret before the coroutine waits for the
        // database again. Sealing takes the settled id, so it has to follow the insert or re-key;
        // sealing with the fresh id would be wrong for an existing account.
        auto secret = acquisition::stored_key::to_secret(app_id, key.installation_id(), pem);
        auto s = fleet::credentials::source::seal(vault, id, secret);
        if (!s) {
            co_return std::unexpected(failed(Error{Error::Credentials{std::move(s.error())}}));
        }
        sealed.emplace(std::move(*s));
    }
    auto secret_id = co_await fleet::credentials::store::upsert_source(tx, id, *sealed);
    if (!secret_id) {
        co_return std::unexpected(failed(Error{Error::Credentials{std::move(secret_id.error())}}));
    }
    const SourceSecretId secret_row = *secret_id;
    // The link comes after the upsert because only the upsert tells the id of the secret row. Its
    // returned row already holds the new label and schedule, so the account needs no further read.
    auto linked = co_await tx.query(link_sql(), id, secret_row);
    if (!linked) {
        co_return std::unexpected(database(std::move(linked.error())));
    }
    auto account = one_account(*linked);
    if (!account) {
        co_return std::unexpected(std::move(account.error()));
    }
    // The created flag lets the entry tell a new account from one whose key was replaced.
    auto entry = trail::connected(id, source_text, label_text, instance_key, created);
    auto written = co_await events::Trail::write(std::move(trail), tx, std::move(entry));
    if (!written) {
        co_return std::unexpected(api_errors::internal(std::move(written.error())));
    }
    co_return StoredInstallation{std::move(*account), created, std::move(*written)};
}

// Reads the account without a lock and answers with the view taken before the run starts, so the
// answer need not show the new run. The run itself reports through the feed.
asio::awaitable<Resolved> sync_source_account(const gql::ResolveContext& ctx) {
    auto gathered = co_await gather(ctx);
    if (!gathered) {
        co_return std::unexpected(std::move(gathered.error()));
    }
    auto account = co_await stored(gathered->scheduling.pool, gathered->id);
    if (!account) {
        co_return std::unexpected(failed(account.error()));
    }
    auto seen_view = co_await seen(gathered->scheduling, std::move(*account));
    if (!seen_view) {
        co_return std::unexpected(failed(seen_view.error()));
    }
    auto go = controls::sync_now(seen_view->account, seen_view->consumer_on, seen_view->now);
    if (!go) {
        co_return std::unexpected(failed(go.error()));
    }
    // False means that a run already holds the lease. That is no error: the caller gets the same
    // kind of answer and no second run is started.
    if (*go) {
        start(gathered->scheduling, gathered->id, Trigger::Manual);
    }
    co_return output(std::move(*seen_view));
}

asio::awaitable<Resolved> set_source_account_paused(const gql::ResolveContext& ctx) {
    auto gathered = co_await gather(ctx);
    if (!gathered) {
        co_return std::unexpected(std::move(gathered.error()));
    }
    const json::value* paused_arg = ctx.arg("paused");
    if (paused_arg == nullptr || !paused_arg->is_bool()) {
        co_return std::unexpected(
            api_errors::internal(std::string_view("the paused argument is missing")));
    }
    const bool paused = paused_arg->get_bool();
    auto trail = events::Trail::from_context(ctx);
    if (!trail) {
        co_return std::unexpected(std::move(trail.error()));
    }
    // One instant serves the stored times and the returned view. It is read here because the trail
    // is moved away further down.
    const Instant now = trail->at();
    const pg::Timestamp at = store::stored(now);
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    // The lock keeps the row still between reading the old pause state and the update, so that the
    // audit entry below is written exactly when the state changes.
    auto locked = co_await store::lock(*tx, gathered->id);
    if (!locked) {
        co_return std::unexpected(database(std::move(locked.error())));
    }
    if (!*locked) {
        co_return std::unexpected(failed(Error{Error::NotFound{}}));
    }
    const bool was_paused = (*locked)->paused();
    auto rows = co_await tx->query(pause_sql(), gathered->id, paused, at);
    if (!rows) {
        co_return std::unexpected(database(std::move(rows.error())));
    }
    auto account = one_account(*rows);
    if (!account) {
        co_return std::unexpected(std::move(account.error()));
    }
    std::optional<events::AfterCommit> signals;
    // Pausing a paused account, or resuming a running one, still runs the update but leaves no
    // audit entry and no signals.
    if (was_paused != paused) {
        auto entry = trail::paused(*account, paused);
        auto written = co_await events::Trail::write(std::move(*trail), *tx, std::move(entry));
        if (!written) {
            co_return std::unexpected(api_errors::internal(std::move(written.error())));
        }
        signals.emplace(std::move(*written));
    }
    // Read before the commit, so that a failure gives up the change too, and the operator does not
    // get an error for a pause that was stored.
    auto on = co_await switched_on(*tx);
    if (!on) {
        co_return std::unexpected(failed(on.error()));
    }
    // Only a commit with an audit entry has signals to send; without one the plain commit is
    // enough.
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
    // Published even when the pause state did not change. A listener then just reads the same
    // account again.
    gathered->scheduling.feed.publish(gathered->id);
    co_return output(
        AccountView::make(std::move(*account), gathered->scheduling.registry, *on, now));
}

// Removes the imported records if asked, then the account row, then its stored key, all in one
// transaction with the audit entry. A failure at any step returns before the commit, so the
// account is not left half removed.
asio::awaitable<Resolved> remove_source_account(const gql::ResolveContext& ctx) {
    auto gathered = co_await gather(ctx);
    if (!gathered) {
        co_return std::unexpected(std::move(gathered.error()));
    }
    const json::value* delete_arg = ctx.arg("deleteRecords");
    if (delete_arg == nullptr || !delete_arg->is_bool()) {
        co_return std::unexpected(
            api_errors::internal(std::string_view("the deleteRecords argument is missing")));
    }
    const bool delete_records = delete_arg->get_bool();
    // gather has already turned away an id that is absent or not a string, so the pointer can be
    // followed. The answer repeats the text as the client wrote it.
    const std::string answer(ctx.arg("id")->get_string());
    auto trail = events::Trail::from_context(ctx);
    if (!trail) {
        co_return std::unexpected(std::move(trail.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    auto locked = co_await store::lock(*tx, gathered->id);
    if (!locked) {
        co_return std::unexpected(database(std::move(locked.error())));
    }
    if (!*locked) {
        co_return std::unexpected(failed(Error{Error::NotFound{}}));
    }
    // Kept as a copy outside the database, because the source, the credential id and the audit
    // entry are needed after the row is deleted.
    const Account account = std::move(**locked);
    std::uint64_t records = 0;
    // Each intake of the source deletes its own records and reports how many. Two intakes that
    // forget 3 and 4 give 7 in the audit entry; with deleteRecords false the count stays 0.
    if (delete_records) {
        for (const SharedIntake& intake :
             gathered->scheduling.registry.intakes_of(account.source)) {
            auto forgotten = co_await intake->forget(*tx, account.id);
            if (!forgotten) {
                co_return std::unexpected(
                    failed(Error{Error::Intake{std::move(forgotten.error())}}));
            }
            records += *forgotten;
        }
    }
    auto deleted = co_await tx->execute(kDelete, account.id);
    if (!deleted) {
        co_return std::unexpected(database(std::move(deleted.error())));
    }
    // An account without a linked key has nothing more to delete. The id comes from the row as it
    // was locked, since the row itself is gone by now.
    if (account.credential_id) {
        auto gone = co_await fleet::credentials::store::delete_source(*tx, *account.credential_id,
                                                                      account.id);
        if (!gone) {
            co_return std::unexpected(failed(Error{Error::Credentials{std::move(gone.error())}}));
        }
    }
    auto entry = trail::removed(account, delete_records, records);
    auto written = co_await events::Trail::write(std::move(*trail), *tx, std::move(entry));
    if (!written) {
        co_return std::unexpected(api_errors::internal(std::move(written.error())));
    }
    auto committed = co_await events::commit(*tx, *written);
    if (!committed) {
        co_return std::unexpected(api_errors::internal(std::move(committed.error())));
    }
    // These steps do not belong to the transaction and could not be rolled back with it, so they
    // wait for the commit. The cached token and the live state go first, then listeners are told.
    const Scheduling& s = gathered->scheduling;
    s.transport.tokens().forget(account.id);
    live::forget_account(s.transport, account.id);
    s.feed.publish(account.id);
    co_return gql::Output(answer);
}

// Proves the key by minting a token with it before anything is stored. An input error, a refused
// key or an unreachable service therefore leaves the database as it was.
asio::awaitable<Resolved> connect_github_app(const gql::ResolveContext& ctx) {
    if (auto allowed = fleet::access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    GithubAppInput* input = ctx.input<GithubAppInput>("input");
    if (input == nullptr) {
        co_return std::unexpected(
            api_errors::internal(std::string_view("the input argument is missing")));
    }
    auto executor = co_await asio::this_coro::executor;
    auto services = scheduling(ctx, executor);
    if (!services) {
        co_return std::unexpected(std::move(services.error()));
    }
    auto trail = events::Trail::from_context(ctx);
    if (!trail) {
        co_return std::unexpected(std::move(trail.error()));
    }
    auto checked = connect::check(input->label, input->app_id, input->installation_id,
                                  input->private_key.text());
    if (!checked) {
        co_return std::unexpected(failed(checked.error()));
    }
    const Declaration* declaration = services->registry.declaration("github");
    if (declaration == nullptr) {
        co_return std::unexpected(failed(Error{Error::UnknownSource{}}));
    }
    auto& tokens = services->transport.tokens();
    // Drawn before the request goes out and handed back with the token in keep, so it dates from
    // before the mint.
    const std::uint64_t ticket = tokens.ticket();
    const Instant asked_at = services->clock->now();
    // mint takes the key for itself, and the checked one is still needed for store_installation.
    acquisition::AppKey key = checked->key;
    auto minted =
        co_await acquisition::mint(services->transport, declaration, std::move(key), asked_at);
    if (!minted) {
        // Only a refusal blames the operator's key. A token that could not be signed is an
        // internal error, and every other kind counts as the service being out of reach, so a new
        // kind of failure lands there too.
        switch (minted.error().kind) {
            case acquisition::MintFailure::Kind::Refused:
                co_return std::unexpected(failed(Error{Error::KeyRefused{}}));
            case acquisition::MintFailure::Kind::Unsigned:
                co_return std::unexpected(
                    api_errors::internal(std::string_view("the App token could not be signed")));
            default:
                co_return std::unexpected(failed(Error{Error::Unreachable{}}));
        }
    }
    // Read now because store_installation takes the trail by move.
    const Instant now = trail->at();
    const std::string source(declaration->key);
    std::optional<StoredInstallation> done;
    // done and on are declared outside the scope because the view needs them after the transaction
    // object is gone. The scope ends the transaction before the feed and the first run, which may
    // read the account on other connections.
    extensions::OnSet on;
    {
        auto tx = co_await api_errors::begin(ctx);
        if (!tx) {
            co_return std::unexpected(std::move(tx.error()));
        }
        auto stored_one = co_await store_installation(*tx, *services->vault, std::move(*trail),
                                                      source, checked->label, checked->key,
                                                      input->private_key.text(), now);
        if (!stored_one) {
            co_return std::unexpected(std::move(stored_one.error()));
        }
        auto switches = co_await switched_on(*tx);
        if (!switches) {
            co_return std::unexpected(failed(switches.error()));
        }
        on = std::move(*switches);
        // The signals are used here, before stored_one is moved into done.
        auto committed = co_await events::commit(*tx, stored_one->signals);
        if (!committed) {
            co_return std::unexpected(api_errors::internal(std::move(committed.error())));
        }
        done.emplace(std::move(*stored_one));
    }
    const SourceAccountId id = done->account.id;
    services->feed.publish(id);
    // With no consumer switched on, the account stays stored but no run starts and the minted
    // token is not kept.
    if (services->registry.consumer_on(source, on)) {
        // Kept before the run is started, so that the run can find this token instead of minting
        // another.
        tokens.keep(id, ticket, std::move(minted->token), minted->expires);
        connect::first_run(*services, id);
    }
    co_return output(AccountView::make(std::move(done->account), services->registry, on, now));
}

}  // namespace hub::engine::sources::graphql
