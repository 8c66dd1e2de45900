/*
 * Turns stored accounts, source declarations and runs into snapshot views, and defines the GraphQL
 * types that show them. Account rows pass through the store to `AccountView::make`, which fixes
 * interval, switch state and time together, so the health, pause reason and next sync of one view
 * agree. The `output` overloads wrap views as GraphQL objects, and the resolvers built by `on`
 * cast the parent back to the same view type before reading it. `runs` instead takes the pool from
 * the schema and queries when it is resolved. Loaders report failures as `Error` values, which
 * `runs_of` converts to GraphQL errors itself.
 */
#include "engine/sources/graphql/views.hpp"

#include <boost/json/array.hpp>
#include <limits>
#include <utility>

#include "engine/extensions/store.hpp"
#include "engine/sources/store.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"
#include "schema/area.hpp"

namespace hub::engine::sources::graphql {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

AccountView AccountView::make(Account account, const Registry& registry,
                              const extensions::OnSet& on, Instant now) {
    AccountView v;
    // The declaration is read here and not kept, so an account view does not depend on how long
    // the registry lives.
    const Declaration* declaration = registry.declaration(account.source);
    v.poll_interval = sources::poll_interval(
        declaration ? std::optional<std::uint32_t>(declaration->poll_interval) : std::nullopt);
    v.consumer_on = registry.consumer_on(account.source, on);
    v.now = now;
    // Moved last, because both registry lookups above still read `account.source`.
    v.account = std::move(account);
    return v;
}

// The facts are rebuilt from the row on each call but judged at the view's own `now`, so asking
// twice gives the same answer however long the request takes.
Health AccountView::health() const {
    return sources::health(HealthFacts::of(account, poll_interval, consumer_on), now);
}

// An operator's pause wins when both reasons hold. The two tests are the ones `sources::health`
// uses for Paused, so a reason is present exactly when health is Paused; change them together.
std::optional<PauseReason> AccountView::paused_by() const {
    if (account.paused()) {
        return PauseReason::Operator;
    }
    if (!consumer_on) {
        return PauseReason::ExtensionOff;
    }
    return std::nullopt;
}

// Hides the row's time instead of relying on it being cleared: a paused account, or one whose
// source has no switched-on consumer, may still carry a `next_sync_at`.
std::optional<Instant> AccountView::next_sync_at() const {
    if (account.paused() || !consumer_on) {
        return std::nullopt;
    }
    return account.next_sync_at;
}

// True only while `run_until` lies strictly after `now`. A time equal to `now`, or an old one
// still in the row, counts as not syncing.
bool AccountView::syncing() const {
    return account.run_until && *account.run_until > now;
}

// Needs `declaration` to be set, since it is followed without a null check.
std::int32_t SourceView::poll_interval_seconds() const {
    const auto seconds = sources::poll_interval(declaration->poll_interval).count();
    // The declared interval is unsigned 32-bit but a GraphQL Int is signed 32-bit. A declared
    // 3000000000 s would not fit and comes out as 2147483647; 3600 passes unchanged.
    constexpr auto most = std::numeric_limits<std::int32_t>::max();
    return seconds > most ? most : static_cast<std::int32_t>(seconds);
}

// Takes the run by value so that its texts can be moved into the view instead of copied.
RunView RunView::of(store::runs::Run run) {
    RunView v;
    v.id = run.id.to_string();
    for (auto& p : run.problems) {
        v.problems.push_back(
            ProblemView{std::move(p.code), std::move(p.subject), std::move(p.message)});
    }
    v.error = std::move(run.error);
    v.started_at = run.started_at;
    v.ended_at = run.ended_at;
    v.inserted = run.inserted;
    v.changed = run.changed;
    v.unchanged = run.unchanged;
    v.removed = run.removed;
    // The row holds the trigger as a word. A word other than those for Connect and Manual falls
    // through to Schedule, so reading a run never fails on its trigger.
    if (run.trigger == word(Trigger::Connect)) {
        v.trigger = Trigger::Connect;
    } else if (run.trigger == word(Trigger::Manual)) {
        v.trigger = Trigger::Manual;
    } else {
        v.trigger = Trigger::Schedule;
    }
    // A run without an outcome leaves the field empty, and so does a stored word that matches none
    // of the three; both are shown as null.
    if (run.outcome) {
        for (Outcome o : {Outcome::Ok, Outcome::Failed, Outcome::Stopped}) {
            if (*run.outcome == word(o)) {
                v.outcome = o;
            }
        }
    }
    return v;
}

namespace {

// One statement serves both uses: a null `$1` makes the first test true for every row, and a key
// keeps only that source's rows. The cast gives the parameter a type where `IS NULL` alone offers
// none. Ordering by id after `created_at` keeps accounts created at the same instant in a fixed
// order.
const std::string& list_sql() {
    static const std::string sql = std::string("SELECT ") + std::string(account_columns) +
                                   " FROM sources.accounts WHERE $1::text IS NULL OR source = $1 "
                                   "ORDER BY created_at, id";
    return sql;
}

}  // namespace

// The parameters are values because the coroutine suspends on the query, and references to a
// caller's locals could dangle by the time it resumes.
asio::awaitable<std::expected<std::vector<AccountView>, Error>> accounts(
    pg::Pool pool, Registry registry, extensions::OnSet on, Instant now,
    std::optional<std::string> source) {
    // A reference is enough across the suspension below: the text is a function-local static,
    // built once and kept until the program ends.
    const std::string& sql = list_sql();
    auto rows = co_await pool.query(sql, source);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    std::vector<AccountView> out;
    out.reserve(rows->size());
    for (const pg::Row& row : *rows) {
        auto account = store::read_account(row);
        if (!account) {
            // One unreadable row fails the whole list, so a caller never gets a list that is
            // silently short.
            co_return std::unexpected(Error::database(std::move(account.error())));
        }
        out.push_back(AccountView::make(std::move(*account), registry, on, now));
    }
    co_return out;
}

// Runs on the executor it is given, which lets `seen` reuse the connection it already holds. A
// failure keeps its extensions error inside `Error::Extensions` and is not reported as a database
// error.
asio::awaitable<std::expected<extensions::OnSet, Error>> switched_on(pg::Executor db) {
    auto keys = co_await extensions::store::switched_on(db);
    if (!keys) {
        co_return std::unexpected(Error{Error::Extensions{std::move(keys.error())}});
    }
    co_return extensions::on_set(extensions::registry(), *keys);
}

asio::awaitable<std::expected<Account, Error>> stored(pg::Pool pool, SourceAccountId id) {
    auto connection = co_await pool.acquire();
    if (!connection) {
        co_return std::unexpected(Error::database(std::move(connection.error())));
    }
    auto found = co_await store::account(*connection, id);
    if (!found) {
        co_return std::unexpected(Error::database(std::move(found.error())));
    }
    // Two layers are unpacked here: the outer one says whether the query worked, the inner one
    // whether a row exists. Only the second becomes NotFound.
    if (!*found) {
        co_return std::unexpected(Error{Error::NotFound{}});
    }
    co_return std::move(**found);
}

// Trusts the account it is handed and does not read the row again, so a caller that has just
// changed an account must pass the changed value.
asio::awaitable<std::expected<AccountView, Error>> seen(Scheduling scheduling, Account account) {
    auto connection = co_await scheduling.pool.acquire();
    if (!connection) {
        co_return std::unexpected(Error::database(std::move(connection.error())));
    }
    auto on = co_await switched_on(*connection);
    if (!on) {
        co_return std::unexpected(std::move(on.error()));
    }
    // The clock is read after both waits, so time spent getting a connection or reading the
    // switches does not make the view's `now` stale.
    const Instant now = scheduling.clock->now();
    co_return AccountView::make(std::move(account), scheduling.registry, *on, now);
}

// The connection used by `stored` goes out of scope before `seen` acquires its own, so one call
// never holds two. It also means the row and the switches are read separately, not in one
// transaction.
asio::awaitable<std::expected<AccountView, Error>> view(Scheduling scheduling, SourceAccountId id) {
    auto account = co_await stored(scheduling.pool, id);
    if (!account) {
        co_return std::unexpected(std::move(account.error()));
    }
    co_return co_await seen(std::move(scheduling), std::move(*account));
}

namespace {

// These overloads give the API's enum names, which must equal the value names that
// `register_types` takes from `api_enums()`. The switch has no default, so a compiler that checks
// switches can point at a new enumerator; the last return serves only values outside the enum.
std::string_view name_of(Health h) {
    switch (h) {
        case Health::Ok:
            return "OK";
        case Health::Starting:
            return "STARTING";
        case Health::Stalled:
            return "STALLED";
        case Health::NeverSynced:
            return "NEVER_SYNCED";
        case Health::Paused:
            return "PAUSED";
        case Health::NeedsReconnect:
            return "NEEDS_RECONNECT";
    }
    return "PAUSED";
}

// Whatever is not Operator is named EXTENSION_OFF, so a third reason would need its own branch
// here.
std::string_view name_of(PauseReason r) {
    return r == PauseReason::Operator ? "OPERATOR" : "EXTENSION_OFF";
}

std::string_view name_of(Trigger t) {
    switch (t) {
        case Trigger::Connect:
            return "CONNECT";
        case Trigger::Manual:
            return "MANUAL";
        case Trigger::Schedule:
            return "SCHEDULE";
    }
    return "SCHEDULE";
}

// Not the same text as `word(o)`, which `RunView::of` compares with the stored outcome.
std::string_view name_of(Outcome o) {
    switch (o) {
        case Outcome::Ok:
            return "OK";
        case Outcome::Failed:
            return "FAILED";
        case Outcome::Stopped:
            return "STOPPED";
    }
    return "STOPPED";
}

// For nullable fields: no time becomes null. The `DateTime!` fields call `date_time_text`
// directly, as they always have a time.
gql::Output time_of(const std::optional<Instant>& at) {
    if (!at) {
        return nullptr;
    }
    return gql::Output(scalars::date_time_text(*at));
}

// Keeps the order of the items, and gives an empty list rather than null for none, as `[String!]!`
// demands.
gql::Output texts(const std::vector<std::string_view>& items) {
    std::vector<gql::Output> out;
    out.reserve(items.size());
    for (auto t : items) {
        out.emplace_back(t);
    }
    return gql::Output::list(std::move(out));
}

// Builds a field whose resolver finds the parent as a `T` and hands it to `get`. `T` must be the
// exact type wrapped by `Output::object`; for another parent the resolver returns an internal
// error instead of following a null pointer. `get` is captured by value because the field outlives
// this call.
template <class T, class F>
gql::Field on(std::string name, gql::TypeRef type, std::string description, F get) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [get](const gql::ResolveContext& ctx) -> Resolved {
        const T* v = ctx.parent_as<T>();
        if (v == nullptr) {
            return std::unexpected(api_errors::internal(
                std::string_view("a Sources object was resolved on another value")));
        }
        return get(*v);
    };
    return f;
}

// The newest runs of the account, newest first.
asio::awaitable<Resolved> runs_of(const gql::ResolveContext& ctx) {
    const AccountView* v = ctx.parent_as<AccountView>();
    if (v == nullptr) {
        co_return std::unexpected(
            api_errors::internal(std::string_view("runs was resolved on another value")));
    }
    // An absent or null `first`, or one that is not an int64, leaves 20 in place.
    std::int64_t first = 20;
    if (const json::value* given = ctx.arg("first"); given != nullptr && given->is_int64()) {
        first = given->get_int64();
    }
    // Checked before a connection is taken, so a refused request costs no database work. 1 and 20
    // pass; 0 and 21 are answered with a field error, not clamped.
    if (first < 1 || first > 20) {
        co_return std::unexpected(
            api_errors::invalid({api_errors::FieldError::make("first", "Ask for 1 to 20 runs.")}));
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto connection = co_await pool->get().acquire();
    if (!connection) {
        co_return std::unexpected(into_graphql(Error::database(std::move(connection.error()))));
    }
    const SourceAccountId account = v->account.id;
    auto rows = co_await store::runs::newest(*connection, account, first);
    if (!rows) {
        co_return std::unexpected(into_graphql(Error::database(std::move(rows.error()))));
    }
    std::vector<gql::Output> out;
    out.reserve(rows->size());
    for (auto& run : *rows) {
        // Wrapped as `RunView` because the fields of `SyncRun` cast their parent to that type.
        out.push_back(gql::Output::object(RunView::of(std::move(run))));
    }
    co_return gql::Output::list(std::move(out));
}

// Each getter reads only the snapshot, so these fields resolve without waiting; `runs` is the one
// that goes to the database.
gql::Type account_type() {
    using V = AccountView;
    std::vector<gql::Field> fields;
    fields.push_back(on<V>("id", "ID!", "", [](const V& v) -> Resolved {
        return gql::Output(v.account.id.to_string());
    }));
    fields.push_back(on<V>("sourceKey", "String!", "",
                           [](const V& v) -> Resolved { return gql::Output(v.account.source); }));
    fields.push_back(on<V>("label", "String!", "",
                           [](const V& v) -> Resolved { return gql::Output(v.account.label); }));
    fields.push_back(
        on<V>("instanceKey", "String!", "For GitHub: <App ID>/<installation ID>.",
              [](const V& v) -> Resolved { return gql::Output(v.account.instance_key); }));
    fields.push_back(on<V>(
        "credentialStored", "Boolean!", "Never the value.",
        [](const V& v) -> Resolved { return gql::Output(v.account.credential_id.has_value()); }));
    fields.push_back(on<V>("health", "SourceHealth!", "", [](const V& v) -> Resolved {
        return gql::Output(name_of(v.health()));
    }));
    fields.push_back(
        on<V>("pausedBy", "PauseReason", "Set when health is PAUSED.", [](const V& v) -> Resolved {
            auto r = v.paused_by();
            return r ? gql::Output(name_of(*r)) : gql::Output(nullptr);
        }));
    fields.push_back(on<V>("lastSyncAt", "DateTime", "The last successful sync.",
                           [](const V& v) -> Resolved { return time_of(v.account.last_sync_at); }));
    fields.push_back(on<V>("lastError", "String", "", [](const V& v) -> Resolved {
        return v.account.last_error ? gql::Output(*v.account.last_error) : gql::Output(nullptr);
    }));
    // Shown as stored, whereas `HealthFacts::of` raises a negative count to zero before judging
    // it.
    fields.push_back(on<V>("failureCount", "Int!", "", [](const V& v) -> Resolved {
        return gql::Output(static_cast<int>(v.account.failure_count));
    }));
    // Goes through the method and not the row's column, which is what makes it null while paused.
    fields.push_back(on<V>("nextSyncAt", "DateTime", "Null while paused.",
                           [](const V& v) -> Resolved { return time_of(v.next_sync_at()); }));
    fields.push_back(on<V>("syncing", "Boolean!", "",
                           [](const V& v) -> Resolved { return gql::Output(v.syncing()); }));
    // Built by hand because `on` only makes synchronous resolvers. The default of 20 has to agree
    // with the starting value and the upper limit in `runs_of`.
    gql::Field runs = gql::field("runs", "[SyncRun!]!", "Newest first, 1 to 20.");
    runs.args = {{"first", "Int", json::value(20), {}}};
    runs.resolve_async = runs_of;
    fields.push_back(std::move(runs));
    fields.push_back(on<V>("createdAt", "DateTime!", "", [](const V& v) -> Resolved {
        return gql::Output(scalars::date_time_text(v.account.created_at));
    }));
    return gql::object_type("SourceAccount", "", std::move(fields));
}

// The getters follow `declaration`, which stays valid because the same view holds the registry
// that owns it.
gql::Type source_type() {
    using V = SourceView;
    std::vector<gql::Field> fields;
    fields.push_back(on<V>("key", "String!", "Stable identifier, for example github.",
                           [](const V& v) -> Resolved { return gql::Output(v.declaration->key); }));
    fields.push_back(on<V>("name", "String!", "", [](const V& v) -> Resolved {
        return gql::Output(v.declaration->name);
    }));
    // A constant: the view is ignored and each source gives the same answer.
    fields.push_back(on<V>("acquisition", "AcquisitionMethod!", "",
                           [](const V&) -> Resolved { return gql::Output("TOKEN_PULL"); }));
    fields.push_back(on<V>("scopes", "[String!]!", "",
                           [](const V& v) -> Resolved { return texts(v.declaration->scopes); }));
    fields.push_back(on<V>("writeReason", "String",
                           "Null: the source asks for read-only scopes. Otherwise why it does not.",
                           [](const V& v) -> Resolved {
                               return v.declaration->write_reason
                                          ? gql::Output(*v.declaration->write_reason)
                                          : gql::Output(nullptr);
                           }));
    fields.push_back(on<V>("gives", "[String!]!", "",
                           [](const V& v) -> Resolved { return texts(v.declaration->gives); }));
    // The method has already capped the value to 32 bits, so the cast loses nothing.
    fields.push_back(on<V>("pollIntervalSeconds", "Int!", "", [](const V& v) -> Resolved {
        return gql::Output(static_cast<int>(v.poll_interval_seconds()));
    }));
    fields.push_back(on<V>("consumers", "[String!]!", "Keys of the extensions that use it.",
                           [](const V& v) -> Resolved {
                               std::vector<gql::Output> out;
                               for (const auto& c : v.consumers) {
                                   out.emplace_back(c);
                               }
                               return gql::Output::list(std::move(out));
                           }));
    // The view is const here, so `output` receives a copy of the accounts and the field can be
    // resolved more than once, for example under two aliases.
    fields.push_back(on<V>("accounts", "[SourceAccount!]!", "",
                           [](const V& v) -> Resolved { return output(v.accounts); }));
    return gql::object_type("Source", "", std::move(fields));
}

gql::Type run_type() {
    using V = RunView;
    std::vector<gql::Field> fields;
    fields.push_back(
        on<V>("id", "ID!", "", [](const V& v) -> Resolved { return gql::Output(v.id); }));
    fields.push_back(on<V>("trigger", "SyncTrigger!", "",
                           [](const V& v) -> Resolved { return gql::Output(name_of(v.trigger)); }));
    fields.push_back(on<V>("startedAt", "DateTime!", "", [](const V& v) -> Resolved {
        return gql::Output(scalars::date_time_text(v.started_at));
    }));
    fields.push_back(on<V>("endedAt", "DateTime", "",
                           [](const V& v) -> Resolved { return time_of(v.ended_at); }));
    fields.push_back(
        on<V>("outcome", "SyncOutcome", "Null while it runs.", [](const V& v) -> Resolved {
            return v.outcome ? gql::Output(name_of(*v.outcome)) : gql::Output(nullptr);
        }));
    fields.push_back(on<V>("inserted", "Int!", "",
                           [](const V& v) -> Resolved { return gql::Output(v.inserted); }));
    fields.push_back(on<V>("changed", "Int!", "",
                           [](const V& v) -> Resolved { return gql::Output(v.changed); }));
    fields.push_back(on<V>("unchanged", "Int!", "",
                           [](const V& v) -> Resolved { return gql::Output(v.unchanged); }));
    fields.push_back(on<V>("removed", "Int!", "",
                           [](const V& v) -> Resolved { return gql::Output(v.removed); }));
    fields.push_back(on<V>("problems", "[SyncProblem!]!", "", [](const V& v) -> Resolved {
        std::vector<gql::Output> out;
        // Problems are passed as plain JSON objects, not as wrapped views, because `SyncProblem`
        // is registered without resolvers of its own. The keys must therefore match its field
        // names: code, subject and message.
        for (const auto& p : v.problems) {
            out.emplace_back(json::value(
                json::object{{"code", p.code}, {"subject", p.subject}, {"message", p.message}}));
        }
        return gql::Output::list(std::move(out));
    }));
    fields.push_back(on<V>("error", "String",
                           "Fixed words. Never a token, a key or a provider reply.",
                           [](const V& v) -> Resolved {
                               return v.error ? gql::Output(*v.error) : gql::Output(nullptr);
                           }));
    return gql::object_type("SyncRun", "One sync run.", std::move(fields));
}

void add(gql::SchemaBuilder& builder, gql::Type type) {
    builder.add(schema::shared_type<AccountView>(std::move(type)));
}

}  // namespace

// Types refer to each other by name inside texts such as "[SyncRun!]!", so renaming one here means
// changing each field that mentions it.
void register_types(gql::SchemaBuilder& builder) {
    for (const EnumType& e : api_enums()) {
        std::vector<gql::EnumValue> values;
        for (const EnumValue& v : e.values) {
            values.push_back({std::string(v.name), std::string(v.description), {}});
        }
        add(builder,
            gql::enum_type(std::string(e.name), std::string(e.description), std::move(values)));
    }
    add(builder, gql::object_type("SyncProblem", "Something wrong a run saw.",
                                  {gql::field("code", "String!"), gql::field("subject", "String!"),
                                   gql::field("message", "String!")}));
    add(builder, run_type());
    add(builder, account_type());
    add(builder, source_type());
}

gql::Output output(AccountView view) {
    return gql::Output::object(std::move(view));
}

// Each element is wrapped separately, so a `SourceAccount` inside a list resolves just like a
// single one. No views give an empty list, not null.
gql::Output output(std::vector<AccountView> views) {
    std::vector<gql::Output> out;
    out.reserve(views.size());
    for (auto& v : views) {
        out.push_back(gql::Output::object(std::move(v)));
    }
    return gql::Output::list(std::move(out));
}

// Moving a view leaves its `declaration` valid: the registry moves along with it and holds its
// lists through a shared pointer, so the declaration itself stays where it is.
gql::Output output(std::vector<SourceView> views) {
    std::vector<gql::Output> out;
    out.reserve(views.size());
    for (auto& v : views) {
        out.push_back(gql::Output::object(std::move(v)));
    }
    return gql::Output::list(std::move(out));
}

}  // namespace hub::engine::sources::graphql
