/*
 * Declares the source fields of the GraphQL schema and resolves the queries and the account
 * subscription; the mutation fields point at the resolvers of changes.hpp. A query passes the
 * holder guard, collects its services from the context, reads the consumer switches and the clock
 * once, and builds its views from those. A subscription keeps its state in one Following shared by
 * its stream. It waits on the account feed and reads the account again for each id, so the feed
 * itself carries no account data.
 */
#include "engine/sources/graphql/graphql.hpp"

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "api_subscriptions.hpp"
#include "engine/sources/graphql/changes.hpp"
#include "engine/sources/graphql/views.hpp"
#include "engine/sources/run.hpp"
#include "engine/sources/store.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/events/process_log.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "graphql/subscription.hpp"
#include "runtime/task.hpp"
#include "schema/area.hpp"

namespace hub::engine::sources::graphql {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

namespace {

constexpr fleet::events::process_log::Logger logger{"pelko_hub::engine::sources"};

// Names the type both in the schema and in parse errors. The argument of connectGithubApp spells
// the name out again, so the two must stay equal.
constexpr std::string_view kInputType = "GithubAppInput";

}  // namespace

// Reads every member before it looks at the outcome, and changes the JSON it is given: the text of
// privateKey is overwritten.
std::expected<GithubAppInput, input_shape::Failure> GithubAppInput::parse(json::value* raw) {
    input_shape::Members m(raw, kInputType);
    GithubAppInput out;
    if (!m.ok()) {
        return std::unexpected(std::move(m).failure());
    }
    m.required("label", "String!", out.label, input_shape::read_string);
    m.required("appId", "String!", out.app_id, input_shape::read_string);
    m.required("installationId", "String!", out.installation_id, input_shape::read_string);
    std::string key;
    m.required("privateKey", "String!", key, input_shape::read_string);
    out.private_key = fleet::credentials::secret::Secret(std::string_view(key));
    std::fill(key.begin(), key.end(), '\0');
    // The zeros keep the length of the text, so this value cannot be parsed a second time for its
    // key. The step stands before the last check so that input with a bad label or id passes
    // through it as well.
    if (raw != nullptr && raw->is_object()) {
        if (auto* k = raw->get_object().if_contains("privateKey"); k && k->is_string()) {
            auto& s = k->get_string();
            std::fill(s.begin(), s.end(), '\0');
        }
    }
    if (!m.ok()) {
        return std::unexpected(std::move(m).failure());
    }
    return out;
}

// A malformed id is the client's mistake, so it becomes a field error on id and not an internal
// one.
api_errors::Result<SourceAccountId> account_id(std::string_view text) {
    auto id = SourceAccountId::parse(text);
    if (!id) {
        return std::unexpected(
            api_errors::invalid({api_errors::FieldError::make("id", "That id is not valid.")}));
    }
    return *id;
}

// Takes each service from the schema's dependencies and stops at the first that is missing. It
// does not check permission, so callers run the holder guard first.
api_errors::Result<Scheduling> scheduling(const gql::ResolveContext& context,
                                          asio::any_io_executor executor) {
    auto pool = api_errors::schema_dependency<pg::Pool>(context);
    if (!pool) {
        return std::unexpected(std::move(pool.error()));
    }
    auto bus = api_errors::schema_dependency<fleet::events::Bus>(context);
    if (!bus) {
        return std::unexpected(std::move(bus.error()));
    }
    auto clock = api_errors::schema_dependency<clock::SharedClock>(context);
    if (!clock) {
        return std::unexpected(std::move(clock.error()));
    }
    auto vault =
        api_errors::schema_dependency<std::shared_ptr<const fleet::credentials::vault::Vault>>(
            context);
    if (!vault) {
        return std::unexpected(std::move(vault.error()));
    }
    auto reach = api_errors::schema_dependency<Reach>(context);
    if (!reach) {
        return std::unexpected(std::move(reach.error()));
    }
    // A dependency can be present and still hold a null pointer. The resolvers follow both
    // pointers without asking, so null is refused here.
    if (!clock->get() || !vault->get()) {
        return std::unexpected(
            api_errors::internal(std::string_view("the clock or the vault is not set up")));
    }
    return Scheduling::make(std::move(executor), pool->get(), bus->get(), clock->get(),
                            vault->get(), reach->get());
}

namespace {

// Takes its arguments by value because it runs on after start has returned; references would
// dangle. Nobody waits for the result, so an error can only be logged.
asio::awaitable<void> run_one(Scheduling scheduling, SourceAccountId account, Trigger trigger) {
    auto done = co_await run::run(std::move(scheduling), account, trigger);
    if (!done) {
        logger.warn("source sync could not be written", {{"error", display(done.error())}});
    }
}

}  // namespace

void start(Scheduling scheduling, SourceAccountId account, Trigger trigger) {
    // Copied before scheduling is moved into the coroutine in the same call.
    auto executor = scheduling.executor;
    runtime::spawn(std::move(executor), run_one(std::move(scheduling), account, trigger));
}

namespace {

// One reading of the switches and the clock for a whole answer, so that all its accounts are
// judged by the same state and instant.
struct Services {
    Scheduling scheduling;
    extensions::OnSet on;
    Instant now;
};

asio::awaitable<api_errors::Result<Services>> services_of(const gql::ResolveContext& ctx) {
    if (auto allowed = fleet::access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto executor = co_await asio::this_coro::executor;
    auto s = scheduling(ctx, executor);
    if (!s) {
        co_return std::unexpected(std::move(s.error()));
    }
    // Held only inside this coroutine, for the one read of the switches. The account reads that
    // follow take the pool and find their own connection.
    auto connection = co_await s->pool.acquire();
    if (!connection) {
        co_return std::unexpected(into_graphql(Error::database(std::move(connection.error()))));
    }
    auto on = co_await switched_on(*connection);
    if (!on) {
        co_return std::unexpected(into_graphql(on.error()));
    }
    const Instant now = s->clock->now();
    co_return Services{std::move(*s), std::move(*on), now};
}

asio::awaitable<Resolved> list_sources(const gql::ResolveContext& ctx) {
    auto services = co_await services_of(ctx);
    if (!services) {
        co_return std::unexpected(std::move(services.error()));
    }
    const Registry& registry = services->scheduling.registry;
    std::vector<SourceView> views;
    // Goes by declaration, so a source is listed whether or not it has accounts. Each source costs
    // one read of accounts, and the first that fails fails the whole answer.
    for (const Declaration& d : registry.declarations()) {
        SourceView v;
        v.declaration = &d;
        v.registry = registry;
        for (extensions::Key k : registry.consumers(d.key)) {
            v.consumers.emplace_back(k.text());
        }
        auto accounts_of = co_await accounts(services->scheduling.pool, registry, services->on,
                                             services->now, std::string(d.key));
        if (!accounts_of) {
            co_return std::unexpected(into_graphql(accounts_of.error()));
        }
        v.accounts = std::move(*accounts_of);
        views.push_back(std::move(v));
    }
    co_return output(std::move(views));
}

asio::awaitable<Resolved> list_accounts(const gql::ResolveContext& ctx) {
    std::optional<std::string> key;
    // An absent or null sourceKey leaves key empty, and the accounts are then read without naming
    // a source.
    if (const json::value* given = ctx.arg("sourceKey"); given != nullptr && given->is_string()) {
        key.emplace(given->get_string());
    }
    auto services = co_await services_of(ctx);
    if (!services) {
        co_return std::unexpected(std::move(services.error()));
    }
    auto found = co_await accounts(services->scheduling.pool, services->scheduling.registry,
                                   services->on, services->now, std::move(key));
    if (!found) {
        co_return std::unexpected(into_graphql(found.error()));
    }
    co_return output(std::move(*found));
}

void register_input(gql::SchemaBuilder& builder) {
    auto input = gql::input_type(
        std::string(kInputType), "A GitHub App installation to connect. The key is a secret.",
        {{"label", "String!", std::nullopt, {}},
         {"appId", "String!", std::nullopt, "Digits only."},
         {"installationId", "String!", std::nullopt, "Digits only."},
         {"privateKey", "String!", std::nullopt,
          "SECRET. The App's private key as PEM text. Never returned, logged or put in the audit\n"
          "log."}});
    // The parsed struct travels to the resolver as std::any. connect_github_app asks for it as
    // GithubAppInput, so the type stored here must be exactly that one.
    input.parse_input = [](json::value& raw) -> std::expected<std::any, gql::InputFailure> {
        auto parsed = GithubAppInput::parse(&raw);
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        return gql::parsed_input(std::move(*parsed));
    };
    builder.add(schema::shared_type<GithubAppInput>(std::move(input)));
}

// The state of one subscription, owned by its stream: the refusal to give
// first, or the services and the receiver, taken at the first poll.
struct Following {
    // Given as the first and only event, because the stream is created before anyone can be told
    // of an error.
    std::optional<gql::Error> refusal;
    std::optional<Scheduling> scheduling;
    // Empty when no id was given; changes of every account are then passed on.
    std::optional<SourceAccountId> only;
    std::optional<runtime::BroadcastReceiver<SourceAccountId>> receiver;
    bool ended = false;
};

// Gives one event per poll and keeps its place in the Following. Once ended is set, each further
// poll gives the end of the stream again.
asio::awaitable<gql::SubscriptionStream::Event> next_change(std::shared_ptr<Following> f) {
    if (f->ended) {
        co_return std::nullopt;
    }
    if (f->refusal) {
        f->ended = true;
        co_return std::expected<gql::Output, gql::Error>(std::unexpected(std::move(*f->refusal)));
    }
    // Subscribed at the first poll, not when the stream is made, so a change published between the
    // two is not seen.
    if (!f->receiver) {
        f->receiver.emplace(f->scheduling->feed.subscribe());
    }
    for (;;) {
        auto got = co_await f->receiver->recv();
        if (!got) {
            // Closed means that no further signal can come, so the stream ends without an error.
            if (std::holds_alternative<runtime::Closed>(got.error())) {
                f->ended = true;
                f->receiver.reset();
                co_return std::nullopt;
            }
            continue;  // fell behind: those changes are lost
        }
        const SourceAccountId id = *got;
        if (f->only && *f->only != id) {
            continue;
        }
        // Reads the account as it is now, not as it was when the signal was sent, so two quick
        // signals can give the same state twice. If the read fails, as for an account removed
        // meanwhile, this signal gives no event and the wait goes on.
        auto view_of = co_await view(*f->scheduling, id);
        if (!view_of) {
            continue;
        }
        co_return std::expected<gql::Output, gql::Error>(output(std::move(*view_of)));
    }
}

gql::SubscriptionStream stream_of(std::shared_ptr<Following> f) {
    return gql::SubscriptionStream([f = std::move(f)]() {
        // The coroutine gets a share of its own, so the state stays alive during a wait even if
        // the stream is dropped.
        std::shared_ptr<Following> held = f;
        return next_change(held);
    });
}

}  // namespace

std::optional<gql::SubscriptionStream> Subscription::create_field_stream(
    const gql::ResolveContext& context) {
    // Nothing means that the field is not one of this component's, which differs from a stream
    // that opens with a refusal.
    if (context.definition().name != "sourceAccountChanged") {
        return std::nullopt;
    }
    auto f = std::make_shared<Following>();
    // Checked before the id is parsed, so a caller without permission learns nothing about the id.
    // As with the failures below, the refusal becomes the stream's first event.
    if (auto allowed = fleet::access::guard::holder_verdict(context, false); !allowed) {
        f->refusal = std::move(allowed.error());
        return stream_of(std::move(f));
    }
    if (const json::value* given = context.arg("id"); given != nullptr && given->is_string()) {
        auto id = account_id(given->get_string());
        if (!id) {
            f->refusal = std::move(id.error());
            return stream_of(std::move(f));
        }
        f->only = *id;
    }
    // Background runs are never started from here: the executor is unused.
    auto s = scheduling(context, asio::any_io_executor());
    if (!s) {
        f->refusal = std::move(s.error());
        return stream_of(std::move(f));
    }
    f->scheduling.emplace(std::move(*s));
    return stream_of(std::move(f));
}

// Each of the three components registers the shared types itself, so none relies on another having
// run first.
void Query::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    gql::Field sources = gql::field("sources", "[Source!]!");
    sources.resolve_async = list_sources;
    fields.push_back(std::move(sources));
    gql::Field accounts_field = gql::field("sourceAccounts", "[SourceAccount!]!");
    accounts_field.args = {{"sourceKey", "String", std::nullopt, {}}};
    accounts_field.resolve_async = list_accounts;
    fields.push_back(std::move(accounts_field));
}

void Mutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    // Registered here alone, since only a mutation takes this input.
    register_input(builder);
    gql::Field connect = gql::field("connectGithubApp", "SourceAccount!",
                                    "Checks the key with GitHub before it stores it.");
    connect.args = {{"input", "GithubAppInput!", std::nullopt, {}}};
    connect.resolve_async = connect_github_app;
    fields.push_back(std::move(connect));
    gql::Field sync = gql::field(
        "syncSourceAccount", "SourceAccount!",
        "Starts a sync now and returns at once. `CONFLICT` while paused or while no consumer is\n"
        "on; a run that already holds the account is not started twice.");
    // The resolvers fetch arguments by these names and answer with an internal error if one is
    // absent or of another type, so a change here needs the same change there.
    sync.args = {{"id", "ID!", std::nullopt, {}}};
    sync.resolve_async = sync_source_account;
    fields.push_back(std::move(sync));
    gql::Field pause = gql::field("setSourceAccountPaused", "SourceAccount!");
    pause.args = {{"id", "ID!", std::nullopt, {}}, {"paused", "Boolean!", std::nullopt, {}}};
    pause.resolve_async = set_source_account_paused;
    fields.push_back(std::move(pause));
    gql::Field remove = gql::field(
        "removeSourceAccount", "ID!",
        "Deletes the account and its stored key; `deleteRecords` false keeps what it imported.\n"
        "Returns the id.");
    remove.args = {{"id", "ID!", std::nullopt, {}},
                   {"deleteRecords", "Boolean!", std::nullopt, {}}};
    remove.resolve_async = remove_source_account;
    fields.push_back(std::move(remove));
}

void Subscription::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    // create_field_stream compares against this very name; if the two differ, the field gets no
    // stream.
    gql::Field changed = gql::field(
        "sourceAccountChanged", "SourceAccount!",
        "Each change of an account (of `id` only, when given): a sync that starts or ends, a\n"
        "pause, a new key. A removed account sends nothing more.");
    changed.args = {{"id", "ID", std::nullopt, {}}};
    changed.subscribe = api_subscriptions::subscribe<Subscription>;
    fields.push_back(std::move(changed));
}

}  // namespace hub::engine::sources::graphql
