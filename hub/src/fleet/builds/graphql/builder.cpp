/*
 * Resolves the GraphQL fields a builder calls to claim a job, report on it, ask for upload URLs
 * and hand over its files. Each resolver first reads its arguments into plain values, then passes
 * the access guard, then loads the calling builder through caller(), and only then fetches the
 * schema's dependencies and hands over to jobs or publishing. caller() reads the clock once, so
 * the builder check and the job change work with the same instant. Failures travel back as
 * std::unexpected values, and component() puts the fields into the schema.
 */
#include "fleet/builds/graphql/builder.hpp"

#include <string>
#include <utility>

#include "fleet/access/client_addr.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/access/identity.hpp"
#include "fleet/builds/graphql/error.hpp"
#include "fleet/builds/graphql/types.hpp"
#include "fleet/builds/graphql/uploads.hpp"
#include "fleet/builds/publishing.hpp"
#include "fleet/builds/publishing/bucket.hpp"
#include "fleet/builds/store/builders.hpp"
#include "fleet/events/process_log.hpp"
#include "graphql/define.hpp"

namespace hub::fleet::builds::graphql::builder {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
using Resolved = std::expected<gql::Output, gql::Error>;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::builds::graphql::builder"};

constexpr std::string_view kOnlyBuilders = "Only a builder token may do this.";
constexpr std::string_view kNotEnrolled = "This builder is not enrolled.";
constexpr std::string_view kElsewhere = "This builder must call from the address it enrolled from.";
constexpr std::string_view kOtherPlatform = "This builder enrolled with another platform.";
constexpr std::string_view kNoBucket = "Publishing is not set up on this hub.";

gql::Error unreadable_arguments() {
    return api_errors::internal(
        std::string_view("the arguments of a builder field cannot be read"));
}

// One refusal of the caller check, logged without naming whom or why.
api_errors::ApiError refused(std::string_view text) {
    logger.warn("builder request refused", {{"domain", "builds"}});
    return error::to_graphql(Error::forbidden(text));
}

// Absent, null and non-string arguments all come back as nullopt, so code that must tell them
// apart has to read ctx.arg itself.
std::optional<std::string> string_arg(const gql::ResolveContext& ctx, std::string_view name) {
    const json::value* v = ctx.arg(name);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

// Declared here because caller() needs it before its definition, which follows in a second unnamed
// namespace; within one source file both blocks are the same namespace.
asio::awaitable<api_errors::Result<Builder>> checked_builder(const gql::ResolveContext& ctx,
                                                             Instant now);

// The builder check at the call's one instant, read here once.
struct Caller {
    Builder builder;
    Instant now{};
};

// Runs the whole builder check, including the write of the last-seen time, so a resolver calls it
// once and uses the returned `now` for the job change too.
asio::awaitable<api_errors::Result<Caller>> caller(const gql::ResolveContext& ctx) {
    auto now = error::now(ctx);
    if (!now) {
        co_return std::unexpected(std::move(now.error()));
    }
    auto b = co_await checked_builder(ctx, *now);
    if (!b) {
        co_return std::unexpected(std::move(b.error()));
    }
    co_return Caller{std::move(*b), *now};
}

// Turns the three outcomes of jobs::claim into an answer: an error, null when it gives no job, or
// the job itself. `ctx` is held by reference across each co_await, so it must live until the
// coroutine ends.
asio::awaitable<Resolved> claim_field(const gql::ResolveContext& ctx) {
    const json::value* raw = ctx.arg("platform");
    std::optional<types::PlatformFields> platform;
    if (raw != nullptr) {
        platform = types::read_platform(*raw);
    }
    if (!platform) {
        co_return std::unexpected(unreadable_arguments());
    }
    // The guard comes before the builder's row is read, so a caller it refuses leaves no last-seen
    // mark.
    if (auto allowed = access::guard::holder_verdict(ctx, true); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto who = co_await caller(ctx);
    if (!who) {
        co_return std::unexpected(std::move(who.error()));
    }
    // Both parts must match the enrolled builder: the same system with another architecture is
    // refused too. By now caller() has already marked the builder as seen.
    if (platform->os != who->builder.os || platform->arch != who->builder.arch) {
        co_return std::unexpected(error::invalid_field("platform", kOtherPlatform));
    }
    auto queue = build_queue(ctx);
    if (!queue) {
        co_return std::unexpected(std::move(queue.error()));
    }
    auto claimed = co_await jobs::claim(std::move(*queue), std::move(who->builder), who->now);
    if (!claimed) {
        co_return std::unexpected(error::to_graphql(std::move(claimed.error())));
    }
    if (!*claimed) {
        co_return gql::Output(nullptr);
    }
    co_return types::job_output(std::move(**claimed));
}

// Fills the log lines, state and reason before the first co_await, so a malformed line or state
// refuses the whole report and none of its lines reach jobs::report.
asio::awaitable<Resolved> report_field(const gql::ResolveContext& ctx) {
    auto id = string_arg(ctx, "id");
    const json::value* lines = ctx.arg("logLines");
    if (!id || lines == nullptr || !lines->is_array()) {
        co_return std::unexpected(unreadable_arguments());
    }
    Report report;
    for (const json::value& line : lines->get_array()) {
        if (!line.is_string()) {
            co_return std::unexpected(unreadable_arguments());
        }
        report.log_lines.emplace_back(line.get_string());
    }
    // An absent or null state leaves report.state as it was made, so a builder can send log lines
    // alone; a string that state_from_graphql does not know is refused, not ignored.
    if (const json::value* state = ctx.arg("state"); state != nullptr && !state->is_null()) {
        std::optional<JobState> read;
        if (state->is_string()) {
            read = state_from_graphql(state->get_string());
        }
        if (!read) {
            co_return std::unexpected(unreadable_arguments());
        }
        report.state = *read;
    }
    // Unlike the state, a reason that is not a string is passed over without an error. A string is
    // copied whatever the state is, so whether it counts is left to jobs::report.
    if (const json::value* reason = ctx.arg("failureReason");
        reason != nullptr && reason->is_string()) {
        report.failure_reason = std::string(reason->get_string());
    }
    if (auto allowed = access::guard::holder_verdict(ctx, true); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    // Parsed after the guard, so a refused caller gets the guard's error even when the id is
    // malformed too.
    auto job = error::parse_id(*id, "id");
    if (!job) {
        co_return std::unexpected(std::move(job.error()));
    }
    report.job = *job;
    auto who = co_await caller(ctx);
    if (!who) {
        co_return std::unexpected(std::move(who.error()));
    }
    auto queue = build_queue(ctx);
    if (!queue) {
        co_return std::unexpected(std::move(queue.error()));
    }
    auto reported = co_await jobs::report(std::move(*queue), std::move(who->builder),
                                          std::move(report), who->now);
    if (!reported) {
        co_return std::unexpected(error::to_graphql(std::move(reported.error())));
    }
    co_return types::job_output(std::move(reported->job));
}

asio::awaitable<Resolved> upload_urls_field(const gql::ResolveContext& ctx) {
    auto id = string_arg(ctx, "id");
    const json::value* raw = ctx.arg("files");
    std::optional<std::vector<UploadedFile>> files;
    if (raw != nullptr) {
        files = types::read_files(*raw);
    }
    if (!id || !files) {
        co_return std::unexpected(unreadable_arguments());
    }
    if (auto allowed = access::guard::holder_verdict(ctx, true); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto job = error::parse_id(*id, "id");
    if (!job) {
        co_return std::unexpected(std::move(job.error()));
    }
    auto who = co_await caller(ctx);
    if (!who) {
        co_return std::unexpected(std::move(who.error()));
    }
    auto slot = api_errors::schema_dependency<publishing::ReleaseBucket>(ctx);
    if (!slot) {
        co_return std::unexpected(std::move(slot.error()));
    }
    // The slot can be in the schema with no bucket in it: that is a hub that does not publish,
    // answered as a conflict. A slot missing altogether has already returned its own error above.
    if (!slot->get().bucket) {
        co_return std::unexpected(error::to_graphql(Error::conflict(kNoBucket)));
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto urls =
        co_await publishing::upload_urls(slot->get().bucket, pool->get(), *job,
                                         std::move(who->builder), std::move(*files), who->now);
    if (!urls) {
        co_return std::unexpected(error::to_graphql(std::move(urls.error())));
    }
    std::vector<gql::Output> items;
    items.reserve(urls->size());
    for (publishing::UploadUrl& url : *urls) {
        items.push_back(uploads::upload_url_output(std::move(url)));
    }
    co_return gql::Output::list(std::move(items));
}

// The feed is only checked to be a string here, and an empty one passes; id, files and feed then
// go to jobs::report_uploaded as one Upload.
asio::awaitable<Resolved> report_uploaded_field(const gql::ResolveContext& ctx) {
    auto id = string_arg(ctx, "id");
    auto feed = string_arg(ctx, "feed");
    const json::value* raw = ctx.arg("files");
    std::optional<std::vector<UploadedFile>> files;
    if (raw != nullptr) {
        files = types::read_files(*raw);
    }
    if (!id || !feed || !files) {
        co_return std::unexpected(unreadable_arguments());
    }
    if (auto allowed = access::guard::holder_verdict(ctx, true); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto job = error::parse_id(*id, "id");
    if (!job) {
        co_return std::unexpected(std::move(job.error()));
    }
    auto who = co_await caller(ctx);
    if (!who) {
        co_return std::unexpected(std::move(who.error()));
    }
    auto queue = build_queue(ctx);
    if (!queue) {
        co_return std::unexpected(std::move(queue.error()));
    }
    jobs::Upload upload{*job, std::move(*files), std::move(*feed)};
    auto handed = co_await jobs::report_uploaded(std::move(*queue), std::move(who->builder),
                                                 std::move(upload), who->now);
    if (!handed) {
        co_return std::unexpected(error::to_graphql(std::move(handed.error())));
    }
    co_return types::job_output(std::move(*handed));
}

gql::InputValue argument(std::string name, gql::TypeRef type) {
    gql::InputValue v;
    v.name = std::move(name);
    v.type = std::move(type);
    return v;
}

}  // namespace

// Fails at the first dependency the schema lacks, in the order pool, bus, updates. The resolvers
// call it after the builder check, so such a failure shows only to a builder that passed.
api_errors::Result<jobs::BuildQueue> build_queue(const gql::ResolveContext& ctx) {
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        return std::unexpected(std::move(pool.error()));
    }
    auto bus = api_errors::schema_dependency<events::Bus>(ctx);
    if (!bus) {
        return std::unexpected(std::move(bus.error()));
    }
    auto updates = api_errors::schema_dependency<updates::Updates>(ctx);
    if (!updates) {
        return std::unexpected(std::move(updates.error()));
    }
    return jobs::BuildQueue{pool->get(), bus->get(), updates->get()};
}

// An unknown client address gives false, so the caller is refused. The comparison is exact: an
// IPv4 address and its IPv4-mapped IPv6 form do not match.
bool calls_from(const Builder& builder, const std::optional<boost::asio::ip::address>& client) {
    return client && *client == builder.client_addr;
}

// Gives the builder without the instant and reads the clock on each call; like caller(), it also
// records the builder as seen.
asio::awaitable<api_errors::Result<Builder>> signed_builder(const gql::ResolveContext& ctx) {
    auto now = error::now(ctx);
    if (!now) {
        co_return std::unexpected(std::move(now.error()));
    }
    co_return co_await checked_builder(ctx, *now);
}

namespace {

// Goes from the token's scope to the builder row enrolled with its id, then to the address. The
// last-seen time is written only after all of these pass, so a refused call does not make a
// builder look alive.
asio::awaitable<api_errors::Result<Builder>> checked_builder(const gql::ResolveContext& ctx,
                                                             Instant at) {
    auto who = api_errors::schema_dependency<access::identity::Identity>(ctx);
    if (!who) {
        co_return std::unexpected(std::move(who.error()));
    }
    // A token of another scope stops here before any builder row is read, and without the warning
    // that refused() logs.
    if (who->get().scope != access::AccessScope::Builder) {
        co_return std::unexpected(error::to_graphql(Error::forbidden(kOnlyBuilders)));
    }
    const pg::Uuid token = who->get().token_id.value;
    std::optional<boost::asio::ip::address> client;
    // With no ClientAddr in the context `client` stays empty, which calls_from() below turns into
    // a refusal.
    if (const auto* addr = ctx.data<access::ClientAddr>()) {
        client = addr->address;
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto row = co_await store::builders::by_token(pool->get(), token);
    if (!row) {
        co_return std::unexpected(error::to_graphql(std::move(row.error())));
    }
    if (!*row) {
        co_return std::unexpected(refused(kNotEnrolled));
    }
    auto builder = store::builders::to_builder(std::move(**row));
    if (!builder) {
        co_return std::unexpected(error::to_graphql(std::move(builder.error())));
    }
    if (!calls_from(*builder, client)) {
        co_return std::unexpected(refused(kElsewhere));
    }
    auto seen = co_await store::builders::seen(pool->get(), builder->id, at);
    if (!seen) {
        co_return std::unexpected(error::to_graphql(std::move(seen.error())));
    }
    builder->last_seen_at = at;
    co_return std::move(*builder);
}

}  // namespace

// The argument names must equal the strings the resolvers pass to ctx.arg; a type ending in "!" is
// required and cannot be null.
void component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    types::register_types(builder);
    uploads::register_types(builder);

    // The 90 seconds are only words for clients here; changing them does not change the lease.
    gql::Field claim = gql::field(
        "claimBuildJob", "BuildJob",
        "The oldest queued job this builder's platform builds, under a lease of 90 seconds; "
        "null when none waits or while the builder still holds a lease.");
    claim.args.push_back(argument("platform", "BuilderPlatformInput!"));
    claim.resolve_async = claim_field;
    fields.push_back(std::move(claim));

    gql::Field report = gql::field(
        "reportBuildJob", "BuildJob!",
        "Extends the lease, records the change of state and appends the log lines. Only the "
        "lease holder may report; `failureReason` is read only for FAILED.");
    report.args.push_back(argument("id", "ID!"));
    // Without a "!", this and `failureReason` may be left out or null, and report_field has to
    // accept both.
    report.args.push_back(argument("state", "BuildJobState"));
    report.args.push_back(argument("logLines", "[String!]!"));
    report.args.push_back(argument("failureReason", "String"));
    report.resolve_async = report_field;
    fields.push_back(std::move(report));

    gql::Field urls = gql::field(
        "buildUploadUrls", "[BuildUploadUrl!]!",
        "One presigned PUT URL for each named file of an UPLOADING job this builder holds; the "
        "named files become the job's grant. CONFLICT when this hub does not publish releases. "
        "No error names a URL.");
    urls.args.push_back(argument("id", "ID!"));
    urls.args.push_back(argument("files", "[BuildFileInput!]!"));
    urls.resolve_async = upload_urls_field;
    fields.push_back(std::move(urls));

    gql::Field uploaded = gql::field(
        "reportBuildUploaded", "BuildJob!",
        "Records the uploaded files and the proposed updater feed of an UPLOADING job and ends "
        "its lease; the hub then checks and publishes the release files in the background.");
    uploaded.args.push_back(argument("id", "ID!"));
    uploaded.args.push_back(argument("files", "[BuildFileInput!]!"));
    uploaded.args.push_back(argument("feed", "String!"));
    uploaded.resolve_async = report_uploaded_field;
    fields.push_back(std::move(uploaded));
}

}  // namespace hub::fleet::builds::graphql::builder
