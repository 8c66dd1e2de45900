/*
 * Resolves the GitHub connect fields against the attempt registry, which is reached through the
 * schema's shared data. A resolver asks the holder guard first, then gathers its services, then
 * reads or changes the attempt, and answers with a snapshot joined to the page settings that the
 * view's field getters need. Start and cancel take their instant from the audit trail, so the
 * registry step and the audit entry share one time. A start enters the registry before its audit
 * entry is written and is taken back if that entry cannot be committed. The subscription has no
 * way to return an error directly, so it keeps a refusal in shared state and gives it as the first
 * event.
 */
#include "engine/sources/graphql/registration/registration.hpp"

#include <openssl/rand.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "api_subscriptions.hpp"
#include "engine/sources/graphql/graphql.hpp"
#include "engine/sources/graphql/registration/view.hpp"
#include "engine/sources/registration/attempts.hpp"
#include "engine/sources/registration/binding.hpp"
#include "engine/sources/registration/installation.hpp"
#include "engine/sources/registration/trail.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/events/trail.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "runtime/task.hpp"

namespace hub::engine::sources::graphql::registration {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
namespace flow = engine::sources::registration;
namespace events = fleet::events;
using Resolved = std::expected<gql::Output, gql::Error>;
using view::AttemptView;
using view::Pages;

namespace {

// Used both for an id that does not parse and for a registry refusal of `Gone`, so a caller gets
// the same answer for either.
constexpr std::string_view kGone = "No GitHub connection with this ID is open.";

// What every operation gathers after the guard.
struct Services {
    Scheduling scheduling;
    // A copy of the schema's value. The subscription subscribes through the schema's own value, so
    // copies have to lead to the same registry or changes made here would not reach it.
    Reach reach;
    Pages pages;
};

// Stops at the first dependency that fails and returns its error. The guard is not part of this,
// so a resolver has to call it before.
asio::awaitable<api_errors::Result<Services>> services_of(const gql::ResolveContext& ctx) {
    auto executor = co_await asio::this_coro::executor;
    auto s = scheduling(ctx, executor);
    if (!s) {
        co_return std::unexpected(std::move(s.error()));
    }
    auto pages = Pages::of(ctx, *s);
    if (!pages) {
        co_return std::unexpected(std::move(pages.error()));
    }
    auto reach = api_errors::schema_dependency<Reach>(ctx);
    if (!reach) {
        co_return std::unexpected(std::move(reach.error()));
    }
    // The scheduling is moved out only here, because `Pages::of` above still reads its registry.
    co_return Services{std::move(*s), reach->get(), std::move(*pages)};
}

// The schema declares `id` as `ID!`, so a missing or non-string value here is an internal error
// and not the caller's mistake. A string that is no valid id gets the not-found answer from
// `attempt_id`.
api_errors::Result<flow::AttemptId> id_argument(const gql::ResolveContext& ctx) {
    const json::value* given = ctx.arg("id");
    if (given == nullptr || !given->is_string()) {
        return std::unexpected(
            api_errors::internal(std::string_view("the id argument is missing")));
    }
    return attempt_id(given->get_string());
}

gql::Error random_failed() {
    return api_errors::internal(std::string_view("the random source failed"));
}

// Having no current attempt is a normal answer, null and not an error. The registry gets the
// present instant because an ended attempt is shown for a limited time only.
asio::awaitable<Resolved> github_connect(const gql::ResolveContext& ctx) {
    if (auto allowed = fleet::access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto services = co_await services_of(ctx);
    if (!services) {
        co_return std::unexpected(std::move(services.error()));
    }
    const clock::Instant now = services->scheduling.clock->now();
    auto current = services->reach.attempts.current(now);
    if (!current) {
        co_return gql::Output(nullptr);
    }
    co_return view::output(AttemptView{std::move(*current), std::move(services->pages)});
}

asio::awaitable<Resolved> start_github_connect(const gql::ResolveContext& ctx) {
    view::StartGithubConnectInput input;
    // The argument may be left out. `input` then keeps its empty members, which ask for no label
    // and no organisation.
    if (auto* given = ctx.input<view::StartGithubConnectInput>("input")) {
        input = *given;
    }
    if (auto allowed = fleet::access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto services = co_await services_of(ctx);
    if (!services) {
        co_return std::unexpected(std::move(services.error()));
    }
    // Checked before the registry is touched, so a bad label or organisation leaves an attempt
    // that is already open as it was.
    auto accepted = view::checked(input, services->pages);
    if (!accepted) {
        co_return std::unexpected(std::move(accepted.error()));
    }
    auto trail = events::Trail::from_context(ctx);
    if (!trail) {
        co_return std::unexpected(std::move(trail.error()));
    }
    const clock::Instant now = trail->at();
    flow::steps::Starter starter{trail->op(), trail->client_addr()};
    // `app_name` takes a span of exactly 7 bytes, so the array and the span below must change size
    // together.
    std::array<std::uint8_t, 7> bytes{};
    // OpenSSL returns 1 on success. With any other result the bytes must not be used, and the
    // start ends before anything is registered.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        co_return std::unexpected(random_failed());
    }
    // Built now because `starter` is moved into the request below, and its actor kind could not be
    // read after that.
    auto entry =
        flow::trail::started(accepted->label, accepted->organisation, starter.op.actor.kind);
    const Declaration& github = *services->pages.registration;
    std::string name = github.app_name(std::span<const std::uint8_t, 7>(bytes));
    // Made here so that the registry entry, `forget` and the watch all name the same attempt.
    const flow::AttemptId id = flow::AttemptId::make();
    flow::steps::Request request{std::move(name), std::move(starter), accepted->label,
                                 accepted->organisation};
    flow::Attempts& attempts = services->reach.attempts;
    // Comes before the audit so that a refusal, such as `Busy`, writes no entry for a start that
    // did not happen.
    auto started = attempts.start(flow::Attempt::begin(std::move(request), id, now), now);
    if (!started) {
        co_return std::unexpected(refused(started.error()));
    }
    // Declared outside the block so that the transaction is destroyed at the closing brace, before
    // the result is examined and `forget` may run.
    api_errors::Result<void> audited;
    {
        auto tx = co_await api_errors::begin(ctx);
        if (!tx) {
            audited = std::unexpected(std::move(tx.error()));
        } else {
            audited = co_await events::write_and_commit(std::move(*trail), *tx, std::move(entry));
        }
    }
    if (!audited) {
        // An attempt without an audit entry must not stay open, so it is removed by its id before
        // the error is returned.
        attempts.forget(id, now);
        co_return std::unexpected(std::move(audited.error()));
    }
    // The watch owns its copies and ends with the attempt.
    auto executor = services->scheduling.executor;
    // Spawned only once the audit entry is committed. Started any earlier, it could be left
    // watching an attempt that `forget` has just removed.
    runtime::spawn(std::move(executor),
                   flow::installation::watch(services->scheduling, attempts, id));
    co_return view::output(AttemptView{std::move(*started), std::move(services->pages)});
}

asio::awaitable<Resolved> open_github_connect(const gql::ResolveContext& ctx) {
    if (auto allowed = fleet::access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto op = api_errors::schema_dependency<events::Operator>(ctx);
    if (!op) {
        co_return std::unexpected(std::move(op.error()));
    }
    // Stands after the guard, since an agent may pass that, and before a ticket is issued. A
    // refused agent therefore does not invalidate a link the operator already holds.
    if (op->get().actor.kind == events::ActorKind::Agent) {
        co_return std::unexpected(api_errors::coded(
            "An AI agent cannot open the one-time link. Give the operator the page link instead.",
            api_errors::ErrorCode::Forbidden));
    }
    auto services = co_await services_of(ctx);
    if (!services) {
        co_return std::unexpected(std::move(services.error()));
    }
    auto id = id_argument(ctx);
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    // The ticket's text stays in this resolver and goes out in the answer. The registry receives
    // its hash alone, so the link cannot be built again later and a new call has to mint a new
    // one.
    auto ticket = flow::binding::Minted::fresh();
    if (!ticket) {
        co_return std::unexpected(random_failed());
    }
    const clock::Instant now = services->scheduling.clock->now();
    const flow::binding::Hash hash = ticket->hash();
    // The lambda borrows `hash`, which works because `step` runs it before returning: the expiry
    // it yields is already the result here.
    auto expiry = services->reach.attempts.step(
        *id, now, [&](flow::Attempt& a, clock::Instant at) { return a.issue_ticket(hash, at); });
    if (!expiry) {
        co_return std::unexpected(refused(expiry.error()));
    }
    co_return view::output(
        view::Link{services->pages.page_url() + "?ticket=" + ticket->text(), *expiry});
}

// The trail and the id are obtained before the registry step, so a failure in either leaves the
// attempt running.
asio::awaitable<Resolved> cancel_github_connect(const gql::ResolveContext& ctx) {
    if (auto allowed = fleet::access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto services = co_await services_of(ctx);
    if (!services) {
        co_return std::unexpected(std::move(services.error()));
    }
    auto id = id_argument(ctx);
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    auto trail = events::Trail::from_context(ctx);
    if (!trail) {
        co_return std::unexpected(std::move(trail.error()));
    }
    const clock::Instant now = trail->at();
    auto cancelled = services->reach.attempts.step(
        *id, now, [](flow::Attempt& a, clock::Instant at) { return a.cancel(at); });
    if (!cancelled) {
        co_return std::unexpected(refused(cancelled.error()));
    }
    // `first` tells whether this call really cancelled the attempt. If it did not, nothing is
    // audited and the caller still gets the snapshot in `second`.
    if (cancelled->first) {
        auto tx = co_await api_errors::begin(ctx);
        if (!tx) {
            co_return std::unexpected(std::move(tx.error()));
        }
        auto written =
            co_await events::write_and_commit(std::move(*trail), *tx, flow::trail::cancelled());
        if (!written) {
            co_return std::unexpected(std::move(written.error()));
        }
    }
    co_return view::output(AttemptView{std::move(cancelled->second), std::move(services->pages)});
}

// The state of one subscription, owned by its stream: the refusal to give
// first, or the pages and the receiver taken when it started.
struct Following {
    // When this is set, `pages` and `receiver` are empty, so it has to be looked at before either
    // of them.
    std::optional<gql::Error> refusal;
    // Copied into each event, not moved, because the next event needs it again.
    std::optional<Pages> pages;
    std::optional<runtime::BroadcastReceiver<flow::shown::Snapshot>> receiver;
    // Once true, every further call gives the end of the stream without touching the other
    // members.
    bool ended = false;
};

// Gives one event per call. The pointer is taken by value, so the coroutine's frame keeps the
// state alive while it waits in `recv`.
asio::awaitable<gql::SubscriptionStream::Event> next_change(std::shared_ptr<Following> f) {
    if (f->ended) {
        co_return std::nullopt;
    }
    if (f->refusal) {
        f->ended = true;
        // An event that holds an error, which differs from the empty event that ends the stream.
        // `ended` was set first, so the client gets the refusal once and then the end.
        co_return std::expected<gql::Output, gql::Error>(std::unexpected(std::move(*f->refusal)));
    }
    for (;;) {
        auto got = co_await f->receiver->recv();
        if (!got) {
            // A closed channel ends the stream for good. The other receive error only means that
            // snapshots were missed, and the loop waits for the next one; as each event carries a
            // whole snapshot, the client catches up with it.
            if (std::holds_alternative<runtime::Closed>(got.error())) {
                f->ended = true;
                f->receiver.reset();
                co_return std::nullopt;
            }
            continue;  // fell behind: the oldest snapshots are lost
        }
        co_return std::expected<gql::Output, gql::Error>(
            view::output(AttemptView{std::move(*got), *f->pages}));
    }
}

// The stream calls the lambda for each event it wants. All calls share one `Following`, so the
// receiver's position and `ended` carry over from one event to the next.
gql::SubscriptionStream stream_of(std::shared_ptr<Following> f) {
    return gql::SubscriptionStream([f = std::move(f)]() {
        std::shared_ptr<Following> held = f;
        return next_change(held);
    });
}

}  // namespace

api_errors::Result<flow::AttemptId> attempt_id(std::string_view text) {
    auto id = flow::AttemptId::parse(text);
    if (!id) {
        return std::unexpected(api_errors::coded(kGone, api_errors::ErrorCode::NotFound));
    }
    return *id;
}

api_errors::ApiError refused(flow::steps::Refusal refusal) {
    switch (refusal) {
        case flow::steps::Refusal::Gone:
            return api_errors::coded(kGone, api_errors::ErrorCode::NotFound);
        case flow::steps::Refusal::Busy:
            return api_errors::coded(
                "A GitHub App is made and waits for Install. Finish it or cancel it first.",
                api_errors::ErrorCode::Conflict);
        // Takes every refusal without a case of its own, including one added later, so the
        // compiler will not point out a new value that needs different words.
        default:
            return api_errors::coded("The GitHub connection is not at a step that allows this.",
                                     api_errors::ErrorCode::Conflict);
    }
}

std::optional<gql::SubscriptionStream> Subscription::create_field_stream(
    const gql::ResolveContext& context) {
    // An empty result means the field is not one of this component's. The text must equal the name
    // given in `Subscription::component`.
    if (context.definition().name != "githubConnectChanged") {
        return std::nullopt;
    }
    auto f = std::make_shared<Following>();
    if (auto allowed = fleet::access::guard::holder_verdict(context, false); !allowed) {
        f->refusal = std::move(allowed.error());
        return stream_of(std::move(f));
    }
    // Nothing is started from here: the executor is unused.
    auto s = scheduling(context, asio::any_io_executor());
    if (!s) {
        f->refusal = std::move(s.error());
        return stream_of(std::move(f));
    }
    auto pages = Pages::of(context, *s);
    if (!pages) {
        f->refusal = std::move(pages.error());
        return stream_of(std::move(f));
    }
    auto reach = api_errors::schema_dependency<Reach>(context);
    if (!reach) {
        f->refusal = std::move(reach.error());
        return stream_of(std::move(f));
    }
    // Both members are filled only after all checks have passed. `next_change` dereferences them
    // without a test and relies on that.
    f->pages.emplace(std::move(*pages));
    // Subscribed while the stream is being made, not at its first event, so a change in between is
    // not missed.
    f->receiver.emplace(reach->get().attempts.subscribe());
    return stream_of(std::move(f));
}

void Query::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    // All three components call this, so registering the same types again has to be harmless.
    view::register_types(builder);
    gql::Field current = gql::field("githubConnect", "GithubConnectAttempt",
                                    "The open attempt, or one that ended in the last 10 minutes.");
    current.resolve_async = github_connect;
    fields.push_back(std::move(current));
}

void Mutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    view::register_types(builder);
    gql::Field start = gql::field("startGithubConnect", "GithubConnectAttempt!",
                                  "Starts an attempt, in place of one that made no App.");
    // The type has no `!`, so both a missing and a null input reach the resolver or the parser and
    // mean a start with no choices.
    start.args = {{"input", "StartGithubConnectInput", std::nullopt, {}}};
    start.resolve_async = start_github_connect;
    fields.push_back(std::move(start));
    gql::Field open =
        gql::field("openGithubConnect", "GithubConnectLink!",
                   "A new one-time link for attempt `id`; an earlier one stops working.");
    open.args = {{"id", "ID!", std::nullopt, {}}};
    open.resolve_async = open_github_connect;
    fields.push_back(std::move(open));
    gql::Field cancel = gql::field("cancelGithubConnect", "GithubConnectAttempt!",
                                   "Cancels attempt `id` and drops any key it holds.");
    cancel.args = {{"id", "ID!", std::nullopt, {}}};
    cancel.resolve_async = cancel_github_connect;
    fields.push_back(std::move(cancel));
}

void Subscription::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    view::register_types(builder);
    gql::Field changed =
        gql::field("githubConnectChanged", "GithubConnectAttempt!",
                   "Each change of the attempt: a new one, each phase, a failure, a cancel.");
    changed.subscribe = api_subscriptions::subscribe<Subscription>;
    fields.push_back(std::move(changed));
}

}  // namespace hub::engine::sources::graphql::registration
