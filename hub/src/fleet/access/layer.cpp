/*
 * Decides by network address whether a client may use the hub. admit answers from a list of
 * permitted networks cached per thread and per edge; if no fresh list is at hand, admitted loads
 * it from the database through Edge::verdict. judged then turns the verdict into the next layer's
 * reply, a refusal with its event record, or a failure. Copies of an Edge share one State, whose
 * three mutexes each guard one piece of it and are not held across a suspension.
 */
#include "fleet/access/layer.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "fleet/access/client_addr.hpp"
#include "fleet/events/events.hpp"
#include "fleet/events/process_log.hpp"
#include "graphql/cancelled.hpp"

namespace hub::fleet::access {

namespace {

namespace bh = boost::beast::http;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::access"};

constexpr std::string_view select_networks = "select cidr from access.permitted_networks";

constexpr std::string_view not_in_network = "the address is not in a permitted network.";
constexpr std::string_view container_address =
    "a container or proxy address (172.16.0.0/12) is never taken as a client address.";

std::string refusal_message(std::string_view kind, const networks::Address& client,
                            std::string_view reason) {
    return fmt::format("Refused a {} from {}: {}", kind, client.to_string(), reason);
}

}  // namespace

// Text for the client. Database and MissingContext share one general sentence; their cause goes to
// the log instead.
std::string_view message(const AccessError& error) {
    switch (error.kind) {
        case AccessError::Kind::NotPermitted:
            return "This address is not in a permitted network.";
        case AccessError::Kind::Unreachable:
            return "The hub cannot reach its database. Try again shortly.";
        case AccessError::Kind::Cancelled:
            return graphql::kCancelled;
        case AccessError::Kind::Database:
        case AccessError::Kind::MissingContext:
            break;
    }
    return "Something went wrong on the hub.";
}

// Goes into the response's extensions. A cancelled request shares UNAVAILABLE with an unreachable
// database, so a client cannot tell the two apart by the code.
std::string_view code(const AccessError& error) {
    switch (error.kind) {
        case AccessError::Kind::NotPermitted:
            return "FORBIDDEN";
        case AccessError::Kind::Unreachable:
        case AccessError::Kind::Cancelled:
            return "UNAVAILABLE";
        case AccessError::Kind::Database:
        case AccessError::Kind::MissingContext:
            break;
    }
    return "INTERNAL";
}

// The name of the error in the log. Unlike message and code it is different for each kind, so the
// two that look alike to a client can be told apart there.
std::string_view fault(const AccessError& error) {
    switch (error.kind) {
        case AccessError::Kind::NotPermitted:
            return "not_permitted";
        case AccessError::Kind::Unreachable:
            return "database_unreachable";
        case AccessError::Kind::Database:
            return "database";
        case AccessError::Kind::Cancelled:
            return "cancelled";
        case AccessError::Kind::MissingContext:
            break;
    }
    return "missing_context";
}

// Cancellation is tested first, so a query that ended because its request did is not logged as a
// database failure.
AccessError from_database(const pg::Error& error) {
    if (pg::is_cancelled(error)) {
        return {AccessError::Kind::Cancelled, pg::describe(error)};
    }
    return {pg::is_connection_error(error) ? AccessError::Kind::Unreachable
                                           : AccessError::Kind::Database,
            pg::describe(error)};
}

AccessError from_events(const fleet::events::Error& error) {
    return from_database(error.database);
}

void log(const AccessError& error) {
    if (error.kind == AccessError::Kind::Cancelled) {
        // Its client went away: the request's end, not a failure.
        logger.info("request cancelled", {{"domain", "access"}});
        return;
    }
    logger.error("access request failed",
                 {{"domain", "access"}, {"fault", fault(error)}, {"error", error.cause}});
}

namespace layer {

namespace {

// Starts at 1 because 0 is the edge of an empty ThreadCopy, so a thread that has loaded nothing
// matches no edge. Ids are not reused as a freed State's address could be, so a copy left by an
// earlier edge is not mistaken for a later one's.
std::atomic<std::uint64_t> next_edge{1};

// The permitted networks as this thread last took them from an edge's cache,
// so that the serving threads do not meet on the cache's lock for each
// request. A copy is good for as long as the cache entry it came from.
struct ThreadCopy {
    std::uint64_t edge = 0;
    std::optional<networks::Loaded> loaded;
};

// Not inlined: a coroutine reads it afresh on the thread it runs on now.
[[gnu::noinline]] ThreadCopy& thread_copy() {
    thread_local ThreadCopy copy;
    return copy;
}

}  // namespace

struct Edge::State {
    State(pg::Pool p, events::Bus b, Now n)
        : pool(std::move(p)), bus(std::move(b)), now(std::move(n)) {}
    // Relaxed order is enough: the counter has to give distinct numbers and orders no other
    // memory.
    const std::uint64_t id = next_edge.fetch_add(1, std::memory_order_relaxed);
    pg::Pool pool;
    events::Bus bus;
    Now now;
    std::mutex cache_mutex;
    // Holds the list together with the time it was loaded at. It is replaced as a whole, so a
    // thread that copied the earlier entry keeps a list that does not change under it.
    std::optional<networks::Loaded> cache;
    std::mutex refusals_mutex;
    networks::Refusals refusals;
    std::mutex unavailable_mutex;
    // When a failure was last logged; empty until the first one.
    std::optional<Time> unavailable_mark;
};

Edge::Edge(pg::Pool pool, events::Bus bus, Now now)
    : state_(std::make_shared<State>(std::move(pool), std::move(bus), std::move(now))) {}

Time Edge::now() const {
    return state_->now();
}

// Answers without suspending, or gives nothing when neither the thread's copy nor the shared cache
// is fresh. An answer may be a refusal, and making one also enters it into the shared refusals, so
// this is more than a lookup.
std::optional<Verdict> Edge::known_verdict(std::string_view kind,
                                           const networks::Address& address) const {
    auto now = state_->now();
    auto client = networks::canonical(address);
    // Tested before the list, so a container or proxy address is refused even if a permitted
    // network contains it, and even when no list is loaded.
    if (networks::untrusted(client)) {
        return Refused{refused(client, now, refusal_message(kind, client, container_address))};
    }
    // The thread's copy holds the list for the length of this call: taking
    // a handle of our own would count on the one counter that every serving
    // thread's requests share.
    const std::vector<networks::Network>* list = nullptr;
    auto& copy = thread_copy();
    if (copy.edge == state_->id && copy.loaded && copy.loaded->fresh_at(now)) {
        list = copy.loaded->networks.get();
    } else {
        // Reached when the thread's copy is old, empty or of another edge. The lock is then taken
        // once to refresh the copy, and later requests on this thread do without it while the
        // entry is fresh. With two edges on one thread, the copy goes to the one that used it
        // last.
        auto guard = lock(state_->cache_mutex);
        if (state_->cache && state_->cache->fresh_at(now)) {
            copy = ThreadCopy{state_->id, state_->cache};
            list = copy.loaded->networks.get();
        }
    }
    if (!list) {
        return std::nullopt;
    }
    if (networks::permits(*list, client)) {
        return Permitted{};
    }
    return Refused{refused(client, now, refusal_message(kind, client, not_in_network))};
}

asio::awaitable<Verdict> Edge::verdict(std::string_view kind,
                                       const networks::Address& address) const {
    // Looks again although admit has just done so: another request may have filled the cache in
    // the meantime. It also refuses the container addresses, so the code below need not test for
    // them.
    if (auto known = known_verdict(kind, address)) {
        co_return std::move(*known);
    }
    // Read before the query. The list's age then counts from before it was fetched, so a slow
    // query makes it expire earlier, not later.
    auto now = state_->now();
    auto client = networks::canonical(address);
    auto rows = co_await state_->pool.query(select_networks);
    if (!rows) {
        co_return Failed{from_database(rows.error())};
    }
    auto loaded = std::make_shared<std::vector<networks::Network>>();
    for (const auto& row : *rows) {
        auto cidr = row.get<pg::Cidr>(0);
        if (!cidr) {
            // One unreadable row fails the verdict and leaves the cache as it was. A list with a
            // network missing would refuse that network's clients until the entry ran out.
            co_return Failed{from_database(cidr.error())};
        }
        loaded->push_back(networks::canonical_net(*cidr));
    }
    {
        auto guard = lock(state_->cache_mutex);
        state_->cache = networks::Loaded{loaded, now};
        // Fetched after the await, as the coroutine may have resumed on another thread. A
        // reference taken before the query could belong to the thread it left.
        thread_copy() = ThreadCopy{state_->id, state_->cache};
    }
    // Uses the list loaded here and not the cache, which a request running at the same time may
    // have replaced.
    if (networks::permits(*loaded, client)) {
        co_return Permitted{};
    }
    co_return Refused{refused(client, now, refusal_message(kind, client, not_in_network))};
}

// Enters the refusal into the shared tally and returns the messages to be written as events, with
// their time. Nothing is stored in the database yet: the caller passes the record to write.
RefusalRecord Edge::refused(const networks::Address& client, Time now, std::string text) const {
    auto guard = lock(state_->refusals_mutex);
    return {networks::record_refusal(state_->refusals, client, now, std::move(text)), now};
}

// No device address is known at this point, so such refusals are all counted under the unspecified
// IPv6 address.
RefusalRecord Edge::unnamed() const {
    return refused(boost::asio::ip::address_v6::any(), state_->now(),
                   "Refused a connection on the link's socket: it did not start with the header "
                   "that names a device of the link.");
}

// Failures are logged and not returned, so a refusal still gets its answer when its event cannot
// be stored. Each message takes a connection of its own, and one that fails does not stop the
// next.
asio::awaitable<void> Edge::write(RefusalRecord record) const {
    for (auto& text : record.messages) {
        auto db = co_await state_->pool.acquire();
        if (!db) {
            log(from_database(db.error()));
            continue;
        }
        events::NewEvent event{record.at,
                               events::Severity::Warning,
                               events::Source::Access,
                               events::ActorKind::Hub,
                               std::nullopt,
                               std::move(text)};
        events::AfterCommit signals(state_->bus);
        auto written = co_await events::record(*db, signals, event);
        if (!written) {
            log(from_events(written.error()));
            continue;
        }
        // Signals go out after the event is recorded; a failed write leaves the loop step before
        // this and announces nothing.
        signals.publish();
    }
}

// Logs a failure at most once per interval and returns whether it did. Cancelled requests are
// logged apart and do not set the mark, so they cannot silence a real failure that follows.
bool Edge::unavailable(const AccessError& error) const {
    if (error.kind == AccessError::Kind::Cancelled) {
        log(error);
        return false;
    }
    auto now = state_->now();
    {
        auto guard = lock(state_->unavailable_mutex);
        auto& mark = state_->unavailable_mark;
        // If the clock was set back, now lies before the mark; the first comparison then lets the
        // failure be logged instead of staying silent until the clock catches up.
        if (mark && now >= *mark && now - *mark < unavailable_log_interval) {
            return false;
        }
        // Set when a failure is logged, not for those held back. A steady run of failures is
        // therefore logged again after each interval.
        mark = now;
    }
    log(error);
    return true;
}

// Gives the body the form of a GraphQL error response, with null data and one error, so a GraphQL
// client can read it like its other errors. The cause is left out.
http::Response refusal(bh::status status, const AccessError& error) {
    boost::json::object body{
        {"data", nullptr},
        {"errors", boost::json::array{boost::json::object{
                       {"message", message(error)},
                       {"extensions", boost::json::object{{"code", code(error)}}}}}}};
    http::Response response{status, 11};
    response.set(bh::field::content_type, "application/json");
    response.body() = boost::json::serialize(body);
    return response;
}

// What follows a verdict: the next layer for a permitted client, else the
// refusal (and its record) or the failure.
asio::awaitable<http::Response> judged(Edge edge, http::Request& request, const http::Next& next,
                                       Verdict verdict, networks::Address client) {
    if (std::holds_alternative<Permitted>(verdict)) {
        // Later layers find the client's address in the request's extensions. It is put there for
        // a permitted client alone, so its presence means that the check was passed.
        request.extensions.insert(ClientAddr{client});
        auto answer = next(request).task();
        co_return co_await std::move(answer);
    }
    if (auto* refused = std::get_if<Refused>(&verdict)) {
        // Awaited before the answer is returned, so the client gets its 403 after the events have
        // been tried.
        co_await edge.write(std::move(refused->record));
        co_return refusal(bh::status::forbidden, AccessError{AccessError::Kind::NotPermitted, {}});
    }
    const auto& failed = std::get<Failed>(verdict);
    edge.unavailable(failed.error);
    // Failures answer 503 whatever their kind; the code in the body tells them apart.
    co_return refusal(bh::status::service_unavailable, failed.error);
}

// A request of a client whose verdict needs the edge's networks loaded.
asio::awaitable<http::Response> admitted(Edge edge, http::Request& request,
                                         const http::Next& next) {
    auto client = networks::canonical(request.peer().client);
    auto verdict = co_await edge.verdict("request", client);
    auto answer = judged(edge, request, next, std::move(verdict), client);
    co_return co_await std::move(answer);
}

http::Layer admit(Edge edge) {
    // What needs no verdict is decided at once, and the next layer's reply
    // is returned as it is, without a frame of this layer's around it.
    return [edge](http::Request& request, const http::Next& next) -> http::Reply {
        const auto& peer = request.peer().client;
        // Without a peer address there is nothing to judge. This comes before the health path, so
        // such a request gets a 500 there too.
        if (peer.is_unspecified()) {
            AccessError missing{AccessError::Kind::MissingContext, "no peer address"};
            log(missing);
            return refusal(bh::status::internal_server_error, missing);
        }
        // Passed on from wherever it comes, with no verdict and no ClientAddr, so the handler
        // behind this path cannot count on finding one.
        if (request.path() == "/health") {
            return next(request);
        }
        // Nearly always the networks are at hand already: a permitted
        // client goes on to the next layer's reply as it is.
        auto client = networks::canonical(peer);
        auto known = edge.known_verdict("request", client);
        if (!known) {
            // The slow way, with a coroutine frame and possibly a query. Request and next are held
            // by reference, so both must live until the reply is finished; the edge is copied into
            // the frame.
            return admitted(edge, request, next);
        }
        if (std::holds_alternative<Permitted>(*known)) {
            request.extensions.insert(ClientAddr{client});
            return next(request);
        }
        // A refusal known at once still needs the coroutine, because its events are written to the
        // database.
        return judged(edge, request, next, std::move(*known), client);
    };
}

}  // namespace layer
}  // namespace hub::fleet::access
