/*
 * Resolves the builds fields an operator uses: reading releases, builders and job logs, changing
 * them, and following job updates live. A resolver reads its coerced arguments, asks the access
 * guard, gathers what it needs from the schema, then calls the store or opens a transaction, and
 * shapes the outcome with `types`. The changing fields commit before they answer, so an error
 * before that point returns with nothing committed. A subscription runs through a shared `Feed`,
 * from which `step` takes one event at a time. The `component` functions at the end tie field
 * names to these resolvers.
 */
#include "fleet/builds/graphql/operator.hpp"

#include <boost/json/value.hpp>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "api_errors.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/access/identity.hpp"
#include "fleet/builds/builders.hpp"
#include "fleet/builds/graphql/error.hpp"
#include "fleet/builds/graphql/trail.hpp"
#include "fleet/builds/graphql/types.hpp"
#include "fleet/builds/publishing/bucket.hpp"
#include "fleet/builds/release.hpp"
#include "fleet/builds/releases.hpp"
#include "fleet/builds/store/builders.hpp"
#include "fleet/builds/store/logs.hpp"
#include "fleet/builds/store/releases.hpp"
#include "graphql/ast.hpp"
#include "graphql/define.hpp"

namespace hub::fleet::builds::graphql {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
using Resolved = std::expected<gql::Output, gql::Error>;

constexpr std::string_view kNoBucket = "Publishing is not set up on this hub.";
constexpr std::string_view kReleasesFirst = "Ask for 1 to 100 releases.";
constexpr std::string_view kLinesFirst = "Ask for 1 to 1000 lines.";
// Serves twice: as the default declared in the schema, and in the resolver for a caller that sends
// an explicit null.
constexpr std::int64_t kReleasesDefault = 20;
constexpr std::int64_t kLinesDefault = 500;
// The largest log page, and also what `log_cost` assumes when it cannot read the number from the
// query text.
constexpr std::int64_t kLinesMost = 1000;

// An internal error and not a validation one: the schema declares the types of these arguments, so
// a value of the wrong shape here means coercion did not deliver what the schema promises, not
// that the caller mistyped.
gql::Error unreadable_arguments() {
    return api_errors::internal(
        std::string_view("the arguments of an operator builds field cannot be read"));
}

// An integer argument as coerced: none when absent or null.
std::optional<std::int64_t> int_arg(const gql::ResolveContext& ctx, std::string_view name) {
    const json::value* v = ctx.arg(name);
    if (v == nullptr || v->is_null()) {
        return std::nullopt;
    }
    // Boost.JSON stores signed and unsigned integers as separate kinds, so both are asked for
    // before the value is read.
    if (v->is_int64()) {
        return v->get_int64();
    }
    if (v->is_uint64()) {
        return static_cast<std::int64_t>(v->get_uint64());
    }
    return std::nullopt;
}

// None covers absent, null and any value that is not a string. Fields that require the text turn
// none into `unreadable_arguments`, while `releases_field` passes it on as a missing `after`
// cursor.
std::optional<std::string> string_arg(const gql::ResolveContext& ctx, std::string_view name) {
    const json::value* v = ctx.arg(name);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

gql::InputValue argument(std::string name, gql::TypeRef type,
                         std::optional<json::value> default_value = std::nullopt) {
    gql::InputValue v;
    v.name = std::move(name);
    v.type = std::move(type);
    v.default_value = std::move(default_value);
    return v;
}

// Gives each resolver its own `pg::Pool` copy to hold across its awaits, or the schema's error
// when none is registered.
api_errors::Result<pg::Pool> pool_of(const gql::ResolveContext& ctx) {
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        return std::unexpected(std::move(pool.error()));
    }
    return pool->get();
}

// ---- queries

asio::awaitable<Resolved> releases_field(const gql::ResolveContext& ctx) {
    const std::int64_t first = int_arg(ctx, "first").value_or(kReleasesDefault);
    std::optional<std::string> after = string_arg(ctx, "after");
    // The guard comes before the range check and the database, so a refused caller learns nothing
    // about its arguments and costs no query.
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto pool = pool_of(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    // This check must stay ahead of the cast to `std::size_t` below: a `first` of -1 would
    // otherwise become an enormous page size.
    if (first < 1 || first > 100) {
        co_return std::unexpected(error::invalid_field("first", kReleasesFirst));
    }
    auto page = co_await builds::releases(*pool, static_cast<std::size_t>(first), std::move(after));
    if (!page) {
        co_return std::unexpected(error::to_graphql(std::move(page.error())));
    }
    co_return types::connection_output(types::ReleaseConnection::from(std::move(*page)));
}

asio::awaitable<Resolved> next_version_field(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto pool = pool_of(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto built = co_await store::releases::built(*pool);
    if (!built) {
        co_return std::unexpected(error::to_graphql(std::move(built.error())));
    }
    auto next = release::next_version(*built);
    // No next version is a normal answer, sent as null on the nullable field, not as an error.
    if (!next) {
        co_return gql::Output(nullptr);
    }
    co_return gql::Output(version::to_string(*next));
}

Resolved publishing_field(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        return std::unexpected(allowed.error());
    }
    auto slot = api_errors::schema_dependency<publishing::ReleaseBucket>(ctx);
    if (!slot) {
        return std::unexpected(std::move(slot.error()));
    }
    // Two cases differ here: a schema without the slot is an error above, while a slot holding a
    // null bucket answers false. `create_release_field` refuses on that same null bucket.
    return gql::Output(slot->get().bucket != nullptr);
}

asio::awaitable<Resolved> builders_field(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto pool = pool_of(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto listed = co_await store::builders::builders(*pool);
    if (!listed) {
        co_return std::unexpected(error::to_graphql(std::move(listed.error())));
    }
    std::vector<gql::Output> items;
    items.reserve(listed->size());
    for (Builder& b : *listed) {
        // Each builder is moved out of the list, which is not read again.
        items.push_back(types::builder_output(std::move(b)));
    }
    co_return gql::Output::list(std::move(items));
}

asio::awaitable<Resolved> log_field(const gql::ResolveContext& ctx) {
    // The id is required by the schema, so its absence is reported before the guard runs; whether
    // the text is a valid id is judged only after the guard has agreed.
    auto id_text = string_arg(ctx, "id");
    if (!id_text) {
        co_return std::unexpected(unreadable_arguments());
    }
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto id = error::parse_id(*id_text, "id");
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    const std::int64_t first = int_arg(ctx, "first").value_or(kLinesDefault);
    auto pool = pool_of(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    // Bounds the page before the store is called. With `first` at 1000 the request passes, with 0
    // or 1001 it is refused on the field `first`.
    if (first < 1 || first > kLinesMost) {
        co_return std::unexpected(error::invalid_field("first", kLinesFirst));
    }
    // Without `after` the page starts after sequence 0. A caller that received lines up to
    // sequence 500 passes 500 to get the next page.
    const std::int64_t after = int_arg(ctx, "after").value_or(0);
    auto lines = co_await store::logs::lines(*pool, *id, after, first);
    if (!lines) {
        co_return std::unexpected(error::to_graphql(std::move(lines.error())));
    }
    std::vector<gql::Output> items;
    items.reserve(lines->size());
    for (LogLine& line : *lines) {
        items.push_back(types::log_line_output(std::move(line)));
    }
    co_return gql::Output::list(std::move(items));
}

// ---- mutations

// The guard of every operator change: the shared rule, then the
// operator-only rule of the field (API keys may not change the queue).
api_errors::Result<void> operator_guard(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        return std::unexpected(allowed.error());
    }
    // The field's own name goes to the guard, so one helper serves the four mutations without each
    // passing its name.
    if (auto only = access::guard::operator_only(ctx, ctx.definition().name); !only) {
        return std::unexpected(std::move(only.error()));
    }
    return {};
}

asio::awaitable<Resolved> create_release_field(const gql::ResolveContext& ctx) {
    auto version = string_arg(ctx, "version");
    auto commit = string_arg(ctx, "commit");
    const json::value* raw = ctx.arg("targets");
    std::optional<std::vector<Target>> targets;
    // `read_targets` takes a reference, so an absent argument must be caught first. Absent and
    // unreadable targets both leave the optional empty and meet in the check below.
    if (raw != nullptr) {
        targets = types::read_targets(*raw);
    }
    if (!version || !commit || !targets) {
        co_return std::unexpected(unreadable_arguments());
    }
    if (auto allowed = operator_guard(ctx); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    auto slot = api_errors::schema_dependency<publishing::ReleaseBucket>(ctx);
    if (!slot) {
        co_return std::unexpected(std::move(slot.error()));
    }
    // Checked before the transaction opens, so a hub without a bucket refuses with a CONFLICT and
    // no job is queued.
    if (!slot->get().bucket) {
        co_return std::unexpected(error::to_graphql(Error::conflict(kNoBucket)));
    }
    auto trail = trail::Trail::from_context(ctx);
    if (!trail) {
        co_return std::unexpected(std::move(trail.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    release::ReleaseInput input{std::move(*version), std::move(*commit), std::move(*targets)};
    auto made = co_await create_release(*tx, std::move(*trail), std::move(input));
    // The error is already in the API's shape, so it passes through without `to_graphql`, unlike
    // the store errors in the queries above.
    if (!made) {
        co_return std::unexpected(std::move(made.error()));
    }
    // The release is returned only once the commit has succeeded; a failed commit answers with its
    // error, even though `made` already holds a value.
    auto committed = co_await api_errors::commit(*tx);
    if (!committed) {
        co_return std::unexpected(std::move(committed.error()));
    }
    co_return types::release_output(std::move(*made));
}

asio::awaitable<Resolved> cancel_field(const gql::ResolveContext& ctx) {
    auto id_text = string_arg(ctx, "id");
    if (!id_text) {
        co_return std::unexpected(unreadable_arguments());
    }
    if (auto allowed = operator_guard(ctx); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    auto id = error::parse_id(*id_text, "id");
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    auto trail = trail::Trail::from_context(ctx);
    if (!trail) {
        co_return std::unexpected(std::move(trail.error()));
    }
    // Fetched before the transaction begins: if the job updates were missing after the commit, the
    // job would be cancelled while the caller was told of an error.
    auto updates = api_errors::schema_dependency<updates::Updates>(ctx);
    if (!updates) {
        co_return std::unexpected(std::move(updates.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    auto cancelled = co_await cancel_job(*tx, std::move(*trail), *id);
    if (!cancelled) {
        co_return std::unexpected(std::move(cancelled.error()));
    }
    auto committed = co_await api_errors::commit(*tx);
    if (!committed) {
        co_return std::unexpected(std::move(committed.error()));
    }
    // Published only after the commit, so that followers never hear of a cancellation that did not
    // take hold. The job is passed unmoved here because the next line gives it away to the answer;
    // the second part is empty since no log lines come with this change.
    updates->get().publish(JobUpdate{*cancelled, {}});
    co_return types::job_output(std::move(*cancelled));
}

asio::awaitable<Resolved> enrol_field(const gql::ResolveContext& ctx) {
    auto name = string_arg(ctx, "name");
    const json::value* raw = ctx.arg("platform");
    // Stays empty when the argument is absent or `read_platform` rejects it, so the dereferences
    // of `platform` further down rely on the check that follows.
    std::optional<types::PlatformFields> platform;
    if (raw != nullptr) {
        platform = types::read_platform(*raw);
    }
    if (!name || !platform) {
        co_return std::unexpected(unreadable_arguments());
    }
    if (auto allowed = operator_guard(ctx); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    auto trail = trail::Trail::from_context(ctx);
    if (!trail) {
        co_return std::unexpected(std::move(trail.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    auto enrolled = co_await builders::enrol(*tx, std::move(*trail), std::move(*name), platform->os,
                                             platform->arch);
    if (!enrolled) {
        co_return std::unexpected(std::move(enrolled.error()));
    }
    auto committed = co_await api_errors::commit(*tx);
    if (!committed) {
        co_return std::unexpected(std::move(committed.error()));
    }
    // Built after the commit, so a token is never handed out for an enrolment that was not stored.
    // The token is moved into a shared constant, and the expiry is cut to whole microseconds.
    types::EnrolmentPayload payload{
        std::move(enrolled->builder),
        std::make_shared<const access::tokens::Token>(std::move(enrolled->token.token)),
        std::chrono::time_point_cast<std::chrono::microseconds>(enrolled->token.expires_at)};
    co_return types::enrolment_output(std::move(payload));
}

asio::awaitable<Resolved> revoke_field(const gql::ResolveContext& ctx) {
    auto id_text = string_arg(ctx, "id");
    if (!id_text) {
        co_return std::unexpected(unreadable_arguments());
    }
    if (auto allowed = operator_guard(ctx); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    // Builders have an id type of their own, so `parse_id`, which yields a job id, cannot be used;
    // the message is kept the same as the one it gives.
    auto id = BuilderId::parse(*id_text);
    if (!id) {
        co_return std::unexpected(error::invalid_field("id", "That id is not valid."));
    }
    auto trail = trail::Trail::from_context(ctx);
    if (!trail) {
        co_return std::unexpected(std::move(trail.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    auto revoked = co_await builders::revoke(*tx, std::move(*trail), *id);
    if (!revoked) {
        co_return std::unexpected(std::move(revoked.error()));
    }
    auto committed = co_await api_errors::commit(*tx);
    // Takes over the transaction, so `tx` must not be used after this line. It is awaited before
    // the commit's result is looked at, and therefore runs on a failed commit as well.
    auto ended = access::identity::tokens_ended(std::move(*tx));
    co_await std::move(ended);
    if (!committed) {
        co_return std::unexpected(std::move(committed.error()));
    }
    // Returns the text as the caller wrote it, not the parsed id printed again.
    co_return gql::Output(*id_text);
}

// ---- subscription

struct Feed {
    // Set by `refusal_stream` alone: the single error the stream delivers before it ends.
    std::optional<gql::Error> refusal;
    // Present whenever there is no refusal and the feed has not ended; `step` dereferences it on
    // that ground.
    std::optional<updates::Receiver> receiver;
    // The one job to follow, or none for the updates of every job.
    std::optional<BuildJobId> job;
    // Once true it stays true, and each later call to `step` gives the end of the stream.
    bool ended = false;
};

// Produces one event per call: an output, an error, or none for the end. The feed is taken by
// value, so the coroutine keeps it alive while it waits, even if the stream itself is dropped
// meanwhile.
asio::awaitable<gql::SubscriptionStream::Event> step(std::shared_ptr<Feed> feed) {
    if (feed->ended) {
        co_return std::nullopt;
    }
    if (feed->refusal) {
        // Marked before the error is moved out, because the optional still counts as filled
        // afterwards and a second call would otherwise send an emptied error.
        feed->ended = true;
        co_return std::expected<gql::Output, gql::Error>(
            std::unexpected(std::move(*feed->refusal)));
    }
    for (;;) {
        auto got = co_await feed->receiver->recv();
        if (!got) {
            if (std::holds_alternative<runtime::Lagged>(got.error())) {
                // A receiver that fell behind has missed some updates but can go on, so the loop
                // waits for the next one. The subscriber is not told of the gap.
                continue;
            }
            feed->ended = true;
            // Any other receive error means no more updates will come, so the receiver is dropped
            // at once and not held until the feed goes. The `ended` flag keeps later calls from
            // touching it.
            feed->receiver.reset();
            co_return std::nullopt;
        }
        // Updates of other jobs are swallowed inside the loop, so one call may receive many
        // updates before it returns one that the subscriber asked for.
        if (feed->job && got->job.id != *feed->job) {
            continue;
        }
        co_return std::expected<gql::Output, gql::Error>(types::update_output(std::move(*got)));
    }
}

gql::SubscriptionStream stream_of(std::shared_ptr<Feed> feed) {
    return gql::SubscriptionStream([feed = std::move(feed)]() {
        // Copies the pointer for each event and leaves the captured one in place, so that every
        // step works on the same feed and sees the same `ended` flag.
        std::shared_ptr<Feed> held = feed;
        return step(held);
    });
}

// Carries a refusal as a stream of one error followed by the end, so `subscribe_updates` has a
// single kind of result for all its outcomes.
gql::SubscriptionStream refusal_stream(gql::Error e) {
    auto feed = std::make_shared<Feed>();
    feed->refusal = std::move(e);
    return stream_of(std::move(feed));
}

asio::awaitable<std::expected<gql::SubscriptionStream, gql::Error>> subscribe_updates(
    const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return refusal_stream(std::move(allowed.error()));
    }
    std::optional<BuildJobId> job;
    // An absent `jobId` and an explicit null both mean every job. A value that is present must be
    // a string holding a valid id; otherwise the subscription is refused and does not widen to all
    // jobs.
    if (const json::value* given = ctx.arg("jobId"); given != nullptr && !given->is_null()) {
        std::optional<std::string> text;
        if (given->is_string()) {
            text = std::string(given->get_string());
        }
        if (!text) {
            co_return refusal_stream(unreadable_arguments());
        }
        auto id = error::parse_id(*text, "jobId");
        if (!id) {
            co_return refusal_stream(std::move(id.error()));
        }
        job = *id;
    }
    auto updates = api_errors::schema_dependency<updates::Updates>(ctx);
    if (!updates) {
        co_return refusal_stream(std::move(updates.error()));
    }
    co_return changes(updates->get().subscribe(), job);
}

}  // namespace

gql::SubscriptionStream changes(updates::Receiver receiver, std::optional<BuildJobId> job) {
    auto feed = std::make_shared<Feed>();
    feed->receiver.emplace(std::move(receiver));
    feed->job = job;
    return stream_of(std::move(feed));
}

// Prices the field from the query text, before any resolver runs, at one unit for each 50 lines
// asked for. Leaving `first` out counts as 500 lines and costs 10; a literal 1000 costs 20.
unsigned log_cost(const gql::ast::Field& field) {
    std::int64_t first = kLinesDefault;
    for (const gql::ast::Argument& a : field.arguments) {
        if (a.name != "first") {
            continue;
        }
        if (a.value.is_variable()) {
            // The value behind a variable is not looked up here, so the largest page is assumed
            // and the cost is 20.
            first = kLinesMost;
        } else if (a.value.kind == gql::ast::ValueKind::Int) {
            std::int64_t read = 0;
            const char* end = a.value.text.data() + a.value.text.size();
            // The whole text must be read as a number. One that is too long for 64 bits leaves
            // `read` unusable, so it is charged as 1000 lines.
            auto [stop, ec] = std::from_chars(a.value.text.data(), end, read);
            // A literal past 64 bits is refused by validation anyway.
            first = ec == std::errc() && stop == end ? read : kLinesMost;
        }
    }
    // A negative number must not reach the unsigned cast, so it costs 0. The cap keeps a huge
    // literal within range, at most 20971 units, and the division rounds down: 49 lines cost 0 and
    // 120 cost 2. The resolver still refuses a page outside 1 to 1000.
    return first < 0 ? 0U : static_cast<unsigned>(std::min<std::int64_t>(first, 1 << 20) / 50);
}

// Names and argument names here must match the strings the resolvers pass to `ctx.arg`; a mismatch
// would compile and show only as missing arguments at run time.
void Query::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    types::register_operator_types(builder);

    gql::Field releases = gql::field("releases", "ReleaseConnection!",
                                     "Releases, the newest first, each with all its jobs.");
    releases.args.push_back(argument("first", "Int", json::value(kReleasesDefault)));
    releases.args.push_back(argument("after", "String"));
    releases.resolve_async = releases_field;
    fields.push_back(std::move(releases));

    gql::Field next = gql::field(
        "nextReleaseVersion", "String",
        "The highest version published or under way with its patch number one higher; null "
        "before the first release.");
    next.resolve_async = next_version_field;
    fields.push_back(std::move(next));

    gql::Field publishing = gql::field(
        "releasePublishing", "Boolean!",
        "Whether this hub holds the release bucket and the updater key, so that a release it "
        "queues can be published.");
    // The only field here with a plain `resolve`, as its answer needs no await.
    publishing.resolve = publishing_field;
    fields.push_back(std::move(publishing));

    gql::Field builders =
        gql::field("builders", "[Builder!]!", "Every enrolled build computer, the oldest first.");
    builders.resolve_async = builders_field;
    fields.push_back(std::move(builders));

    gql::Field log = gql::field(
        "buildJobLog", "[BuildLogLine!]!",
        "Up to `first` (1 to 1000) of the job's stored lines after sequence `after`, the oldest "
        "first; the next page starts after the last sequence returned.");
    log.args.push_back(argument("id", "ID!"));
    gql::InputValue after = argument("after", "Int");
    // The resolver takes this sequence as a 64-bit number, whereas GraphQL's own Int stops at 32
    // bits.
    after.wide_int = true;
    log.args.push_back(std::move(after));
    log.args.push_back(argument("first", "Int", json::value(kLinesDefault)));
    log.cost_of = log_cost;
    log.resolve_async = log_field;
    fields.push_back(std::move(log));
}

void Mutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    types::register_operator_types(builder);

    gql::Field create = gql::field(
        "createRelease", "Release!",
        "Queues one build job for each target. A hub that cannot publish refuses, so that no "
        "builder runs a release that can never be published.");
    create.args.push_back(argument("version", "String!"));
    create.args.push_back(argument("commit", "String!"));
    // Non-null list of non-null items, yet an empty list still fits this type and reaches
    // `create_release`.
    create.args.push_back(argument("targets", "[BuildTarget!]!"));
    create.resolve_async = create_release_field;
    fields.push_back(std::move(create));

    gql::Field cancel =
        gql::field("cancelBuildJob", "BuildJob!", "Only a queued build job can be cancelled.");
    cancel.args.push_back(argument("id", "ID!"));
    cancel.resolve_async = cancel_field;
    fields.push_back(std::move(cancel));

    gql::Field enrol = gql::field(
        "enrolBuilder", "BuilderEnrolment!",
        "Records this computer as a builder at the request's address and returns its token, "
        "once.");
    enrol.args.push_back(argument("name", "String!"));
    enrol.args.push_back(argument("platform", "BuilderPlatformInput!"));
    enrol.resolve_async = enrol_field;
    fields.push_back(std::move(enrol));

    gql::Field revoke = gql::field("revokeBuilder", "ID!",
                                   "Deletes the builder and revokes its token; returns the id.");
    revoke.args.push_back(argument("id", "ID!"));
    revoke.resolve_async = revoke_field;
    fields.push_back(std::move(revoke));
}

void Subscription::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    types::register_operator_types(builder);
    gql::Field updated =
        gql::field("buildJobUpdated", "BuildJobUpdate!",
                   "Each change of state and each part of the log of `jobId`, or of every job when "
                   "`jobId` is null.");
    // Nullable, unlike the ids of the mutations, because leaving it out is how a caller follows
    // every job.
    updated.args.push_back(argument("jobId", "ID"));
    // Set as `subscribe` and not as a resolver: it returns a stream, whose events `step` supplies
    // one by one.
    updated.subscribe = subscribe_updates;
    fields.push_back(std::move(updated));
}

}  // namespace hub::fleet::builds::graphql
