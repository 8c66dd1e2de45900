/*
 * Sends a test notice to one stored channel and keeps a record of the outcome. `send` first
 * collects what it needs from the request context, loads the channel and the settings, and gives
 * the connection back. It then spawns `run_test`, which sends, builds the `Delivery` and passes it
 * to `record` for one transaction. `send` joins that task and turns its delivery into the answer.
 */
#include "fleet/notifications/graphql/test_send.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/notifications/egress.hpp"
#include "fleet/notifications/graphql/api.hpp"
#include "fleet/notifications/graphql/delivery.hpp"
#include "fleet/notifications/graphql/trail.hpp"
#include "fleet/notifications/store/channels.hpp"
#include "fleet/notifications/store/deliveries.hpp"
#include "fleet/notifications/store/settings.hpp"
#include "fleet/targets/targets.hpp"
#include "runtime/task.hpp"

namespace hub::fleet::notifications::graphql::test_send {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
namespace asio = boost::asio;
using dispatch::sender::Sender;
using VaultHandle = std::shared_ptr<const credentials::vault::Vault>;

gql::Error unreadable_id() {
    return api_errors::internal(std::string_view("the channel id cannot be read"));
}

gql::Error no_such_channel() {
    return api_errors::coded("No such channel.", api_errors::ErrorCode::NotFound);
}

// For a task that could not be joined to a result, as opposed to one that ran and returned an
// error of its own.
gql::Error task_failed(runtime::JoinError e) {
    return api_errors::internal(std::string(runtime::display(e)));
}

// For a handle that is registered but holds a null pointer; a handle that is not registered at all
// fails earlier, in `schema_dependency`.
gql::Error no_vault() {
    return api_errors::internal(
        api_errors::UnregisteredDependency("the credential vault is not set"));
}

std::string whole_seconds(Instant at) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(at));
}

// Sends, then records; the request waits for it but does not own it.
asio::awaitable<api_errors::Result<Delivery>> run_test(Channel channel,
                                                       InstallationSettings settings, Sender sender,
                                                       Instant at, pg::Pool pool,
                                                       events::Trail trail) {
    templates::Values values = test_values(whole_seconds(at));
    // The settings and values are given away, but the channel is not moved: its id and name are
    // read below and `record` needs it whole.
    auto sent = co_await sender.send(channel, std::move(settings), std::move(values),
                                     NotificationKind::Test, at);
    Delivery d;
    d.id = DeliveryId::make();
    d.channel_id = channel.id;
    d.channel_name = channel.name;
    d.kind = NotificationKind::Test;
    d.at = at;
    // A failed send does not return early. It becomes a delivery with `ok` false plus the reason
    // and code, and is recorded like a successful one.
    d.ok = sent.has_value();
    if (!sent) {
        d.reason = sent.error().reason;
        d.code = sent.error().code;
    }
    // `d` is passed as a copy because it is also the task's result. When the recording fails the
    // caller gets that error, even if the notice itself went out.
    auto recorded = co_await record(std::move(pool), std::move(trail), std::move(channel), d);
    if (!recorded) {
        co_return std::unexpected(std::move(recorded.error()));
    }
    co_return d;
}

}  // namespace

// `status` and `previous` are both "up", so a template that shows the two describes no change of
// state.
templates::Values test_values(std::string at) {
    templates::Values v;
    v.device = "Pelko";
    v.check = "Test notification";
    v.status = "up";
    v.previous = "up";
    v.message = "This is a test notification from Pelko.";
    v.at = std::move(at);
    return v;
}

// The parameters are taken by value because a coroutine keeps only references to what it takes by
// reference, and those could end while it is suspended. Any early return comes before the commit,
// so a delivery is not kept without its audit entry.
asio::awaitable<api_errors::Result<void>> record(pg::Pool pool, events::Trail trail,
                                                 Channel channel, Delivery delivery) {
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(api_errors::internal(std::move(tx.error())));
    }
    auto logged = co_await store::deliveries::insert_delivery(*tx, delivery);
    if (!logged) {
        co_return std::unexpected(to_graphql(std::move(logged.error())));
    }
    auto written =
        co_await events::Trail::write(std::move(trail), *tx, trail::tested(channel, delivery));
    if (!written) {
        co_return std::unexpected(api_errors::internal(std::move(written.error())));
    }
    auto committed = co_await events::commit(*tx, *written);
    if (!committed) {
        co_return std::unexpected(api_errors::internal(std::move(committed.error())));
    }
    co_return api_errors::Result<void>{};
}

asio::awaitable<Resolved> send(const gql::ResolveContext& ctx) {
    const json::value* id_arg = ctx.arg("id");
    if (id_arg == nullptr || !id_arg->is_string()) {
        co_return std::unexpected(unreadable_id());
    }
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto id = channel_id(std::string_view(id_arg->get_string()));
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    auto vault = api_errors::schema_dependency<VaultHandle>(ctx);
    if (!vault) {
        co_return std::unexpected(std::move(vault.error()));
    }
    // Registration and content are separate checks: the dependency can be found and its shared
    // pointer still be null.
    if (!vault->get()) {
        co_return std::unexpected(no_vault());
    }
    auto policy = api_errors::schema_dependency<targets::AddressPolicy>(ctx);
    if (!policy) {
        co_return std::unexpected(std::move(policy.error()));
    }
    auto bus = api_errors::schema_dependency<events::Bus>(ctx);
    if (!bus) {
        co_return std::unexpected(std::move(bus.error()));
    }
    // The operator, the client address and the clock's now, read once.
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    // A copy, not a reference, so the task can be given a pool of its own that does not depend on
    // the request's context.
    const pg::Pool shared = pool->get();
    std::vector<ChannelId> one{*id};
    auto db = co_await shared.acquire();
    if (!db) {
        co_return std::unexpected(api_errors::internal(std::move(db.error())));
    }
    // Asks the list query for a single id, so an unknown channel shows up as an empty list and not
    // as an error.
    auto found = co_await store::channels::list_channels(*db, std::move(one));
    if (!found) {
        co_return std::unexpected(to_graphql(std::move(found.error())));
    }
    if (found->empty()) {
        co_return std::unexpected(no_such_channel());
    }
    auto settings = co_await store::settings::installation_settings(*db);
    if (!settings) {
        co_return std::unexpected(to_graphql(std::move(settings.error())));
    }
    // The send holds no connection.
    db = {};
    // One instant serves the message text, the delivery and the audit trail, so the three agree.
    // The cast only brings it to the duration type the trail's constructor takes.
    const Instant at = stored_time(writer->at());
    events::Trail trail(writer->op(), writer->client_addr(), bus->get(),
                        std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
    Sender sender{vault->get(), egress::Egress{policy->get(), {}, {}}};
    auto executor = co_await asio::this_coro::executor;
    // Everything is moved or copied into the task and `ctx` is not passed on, because the task may
    // outlive the request. `front()` is valid since the empty list was turned away above.
    auto task = runtime::spawn(executor, run_test(std::move(found->front()), std::move(*settings),
                                                  std::move(sender), at, shared, std::move(trail)));
    auto joined = co_await task.join();
    if (!joined) {
        co_return std::unexpected(task_failed(joined.error()));
    }
    // The result has two layers: `joined` tells whether the task itself finished, and the value
    // inside it whether the recording worked. A failed send is in neither; it arrives as a
    // delivery with `ok` false.
    if (!*joined) {
        co_return std::unexpected(std::move(joined->error()));
    }
    co_return delivery_output(DeliveryNode::from(std::move(**joined)));
}

}  // namespace hub::fleet::notifications::graphql::test_send
