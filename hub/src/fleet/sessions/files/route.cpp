/*
 * Admits a files session by its ticket, opens the device side while watching the client, and then
 * hands both ends to the relay. The request handler checks the ticket, the terminal session and
 * the upgrade headers, takes the stream out of the request and spawns the session on the stream's
 * executor. The session races the opening against the terminal's end and the client's leaving, and
 * answers the upgrade only once the device is ready. Until then a failure can still be told as a
 * plain HTTP status; its reason goes to the log alone.
 */
#include "fleet/sessions/files/route.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "fleet/access/identity.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/sessions/admission.hpp"
#include "fleet/sessions/files/device.hpp"
#include "fleet/sessions/files/trail.hpp"
#include "fleet/sessions/upgrade/client.hpp"
#include "fleet/sessions/upgrade/route.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::sessions::files::route {

namespace {

namespace bh = boost::beast::http;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::sessions::files"};

// Both texts go word for word into the event that linked records. Both say that no credential was
// sent, so they may serve only link errors that arise before the hub signs in.
constexpr std::string_view kHostKeyChanged =
    "The device presented an SSH host key that is not the accepted one, so the hub opened no "
    "files tunnel and sent no credential. Test the connection and check the new key before "
    "accepting it.";
constexpr std::string_view kCredentialMoved =
    "The device's address changed after its SSH credential was entered, so the hub sent no "
    "credential. Enter the credential again in the device's SSH settings.";

// Tells whether the client of the taken stream left while the device side
// opened.
asio::awaitable<void> watch(std::shared_ptr<http::AnyStream> stream,
                            runtime::OneshotSender<bool> gone) {
    // Runs detached beside the session, so it holds its own share of the stream. Its answer is
    // also what tells the session that nothing waits on the stream any more.
    const bool left = co_await upgrade::left(stream);
    gone.send(left);
}

// The terminal session's end, whatever it was.
asio::awaitable<void> terminal_ended(live::SignalReceiver* signal) {
    // The signal belongs to the session's attachment, which must stay in place until the race is
    // over; it is moved into the relay only after that.
    auto has_cause = [](const std::optional<live::EndCause>& v) { return v.has_value(); };
    auto waiting = signal->wait_for(has_cause);
    co_await std::move(waiting);
}

// Ends the SFTP session before the link it runs on. Callers put a time limit around it, since a
// device that no longer answers could otherwise hold the session's coroutine.
asio::awaitable<void> release(relay::Opened opened) {
    co_await opened.remote->end();
    co_await opened.link.close();
}

// After the admission: the device side opened while the client waits, then
// the answer and the relay.
asio::awaitable<void> session(std::shared_ptr<const Files> files, tickets::FilesTicket ticket,
                              live::FilesRelay attachment, upgrade::Upgrade upgrade) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<http::AnyStream> stream(std::move(upgrade.stream));
    const unsigned version = upgrade.head.version();
    const std::string session_id = ticket.session.to_string();
    auto watching = runtime::oneshot<bool>();
    asio::co_spawn(ex, watch(stream, std::move(watching.sender)), asio::detached);

    // The ticket is copied here because the relay still needs it after the opening.
    auto opening = runtime::timeout(files->opening_limit, opened(files, ticket));
    auto ending = terminal_ended(&attachment.tunnel_signal());
    auto leaving = watching.receiver.recv();
    auto raced = co_await runtime::race(std::move(opening), std::move(ending), std::move(leaving));
    // Starts as true so that a watch which ends without an answer counts as a client that left. An
    // answer of false means the client is still there and is owed a response.
    bool gone = true;
    if (raced.index() == 2) {
        const auto& said = std::get<2>(raced);
        gone = !said || *said;
    } else {
        // The watch is still waiting on the stream. Cancelling makes it finish, and its answer is
        // awaited before anything else touches the stream; without this the upgrade answer or the
        // refusal would share the stream with a pending wait.
        stream->cancel();
        auto rest = co_await watching.receiver.recv();
        gone = !rest || *rest;
    }
    if (raced.index() == 0) {
        auto& done = std::get<0>(raced);
        std::optional<std::string> failure;
        // Two layers can fail: the outer one is empty when the time limit ran out, the inner one
        // holds the error of an opening that finished in time.
        if (!done) {
            failure = "the device side did not open in time";
        } else if (!*done) {
            failure = std::move(done->error().text);
        }
        if (failure) {
            logger.warn("the files tunnel did not open",
                        {{"session", session_id}, {"error", *failure}});
        } else if (gone) {
            // The device opened but the client left meanwhile, so the device side is let go here
            // and the stream is closed further down.
            auto releasing = release(std::move(**done));
            co_await runtime::timeout(relay::kLeaveLimit, std::move(releasing));
        } else {
            // Moves the stream out of the shared pointer, so from here on only the client may be
            // used. That is why both ways out of this branch return instead of falling through to
            // the close and the refusal below.
            upgrade::Client client(std::move(*stream));
            std::string subprotocol(kSubprotocol);
            auto accepted = client.accept(ex, std::move(upgrade.head), std::move(subprotocol));
            auto answered = co_await accepted.recv();
            if (!answered || *answered) {
                // The upgrade failed after the answer: nothing to relay to.
                auto releasing = release(std::move(**done));
                co_await runtime::timeout(relay::kLeaveLimit, std::move(releasing));
                co_return;
            }
            // Has to come before reading starts, so that the first frame already has the room in
            // front.
            client.reserve_front(relay::kFrameFront);
            client.start_reading(ex);
            relay::Services services{files->pool, files->bus, files->clock};
            auto relaying = relay::run(std::move(client), std::move(ticket), std::move(attachment),
                                       std::move(**done), std::move(services), files->limits);
            co_await std::move(relaying);
            co_return;
        }
    }
    // A client that left gets no answer. One still waiting gets a 503, whether the opening failed
    // or the terminal session ended first.
    if (gone) {
        stream->close();
        co_return;
    }
    auto refusing = upgrade::refuse(stream, bh::status::service_unavailable, version);
    co_await std::move(refusing);
}

}  // namespace

http::Router files_router(std::shared_ptr<const Files> files) {
    http::Router router;
    router.get(std::string(kPath),
               [files](http::Request& request) { return open(files, request); });
    return router;
}

http::Router files_router(const schema::Dependencies& services) {
    // Without any one of these the router stays empty and the path is not served at all. The
    // policy and the clock are optional: they fall back to the live sessions' policy and the
    // system clock.
    if (!services.pool || !services.bus || !services.vault || !services.live) {
        return http::Router();
    }
    targets::AddressPolicy policy = services.policy ? *services.policy : services.live->policy();
    clock::SharedClock clock = services.clock ? services.clock : clock::system_clock();
    Files files{services.vault,  std::move(policy), *services.live, std::chrono::seconds(15),
                relay::Limits{}, *services.pool,    *services.bus,  std::move(clock)};
    return files_router(std::make_shared<const Files>(std::move(files)));
}

asio::awaitable<http::Response> open(std::shared_ptr<const Files> files, http::Request& request) {
    const std::string_view target(request.head().target().data(), request.head().target().size());
    const auto token = admission::token_of(target);
    const auto client = access::identity::client_addr(request);
    // The ticket and the terminal session are checked before the upgrade headers, so a request
    // without a valid ticket gets 403 whatever its headers say, and 400 is seen only by a ticket
    // holder.
    if (!token || !client) {
        co_return http::empty(bh::status::forbidden);
    }
    const Instant now = files->clock->now();
    auto ticket = files->live.files_tickets<tickets::Tickets>()->redeem(*token, *client, now);
    if (!ticket) {
        co_return http::empty(bh::status::forbidden);
    }
    auto attachment = files->live.files_relay(ticket->session);
    if (!attachment) {
        co_return http::empty(bh::status::forbidden);
    }
    if (!upgrade::is_upgrade(request.head()) || !upgrade::offers(request.head(), kSubprotocol)) {
        co_return http::empty(bh::status::bad_request);
    }
    // After this the stream is no longer the request's. The session receives all it needs by
    // value, because it outlives this handler and the request reference.
    upgrade::Upgrade upgrade = upgrade::take(request, kSubprotocol);
    if (!upgrade.stream) {
        co_return http::empty(bh::status::service_unavailable);
    }
    // The session runs where the taken stream lives, which the listener may
    // have moved to a lane of its own.
    auto ex = upgrade.stream->get_executor();
    runtime::spawn(ex,
                   session(files, std::move(*ticket), std::move(*attachment), std::move(upgrade)));
    // The stream is the session's: the listener sends nothing of this.
    co_return http::empty(bh::status::switching_protocols);
}

asio::awaitable<std::expected<relay::Opened, NotOpened>> opened(std::shared_ptr<const Files> files,
                                                                tickets::FilesTicket ticket) {
    auto found = co_await devices::get(files->pool, ticket.device);
    if (!found) {
        if (found.error().kind == devices::Error::Kind::NotFound) {
            co_return std::unexpected(NotOpened{"the device is gone"});
        }
        co_return std::unexpected(NotOpened{"device store error"});
    }
    // Copied before the device is moved into linked, since the relay needs the name afterwards.
    const std::string device_name = found->name;
    auto linking = linked(files, std::move(*found), ticket.op);
    auto link = co_await std::move(linking);
    if (!link) {
        co_return std::unexpected(NotOpened{std::string(ssh::link::display(link.error()))});
    }
    const auto answer =
        std::chrono::duration_cast<std::chrono::milliseconds>(files->limits.device_answer);
    auto channel = co_await link->sftp(answer);
    if (!channel) {
        co_return std::unexpected(NotOpened{std::string(ssh::link::display(channel.error()))});
    }
    // The SFTP client's time limit is whole seconds, at least one.
    const std::chrono::milliseconds limit =
        std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(answer));
    auto remote = co_await device::start(std::move(*channel), limit);
    if (!remote) {
        co_return std::unexpected(NotOpened{"the SFTP session with the device failed"});
    }
    // The link travels with the SFTP session because dropping it would end the connection
    // underneath. On the error returns above it goes out of scope, which ends the SSH connection.
    co_return relay::Opened{std::move(*remote), std::move(*link), device_name};
}

asio::awaitable<std::expected<ssh::link::SshLink, ssh::link::Error>> linked(
    std::shared_ptr<const Files> files, devices::Device device, events::Operator op) {
    // Taken before the device is moved into the link call, as the event below still needs its id
    // and name.
    const events::EventDevice about{device.id, device.name};
    auto linking = ssh::link::link(files->pool, files->vault, files->policy, std::move(device));
    auto link = co_await std::move(linking);
    if (link) {
        co_return std::move(*link);
    }
    using K = ssh::link::Error::Kind;
    const K kind = link.error().kind;
    // Only these two failures leave an event, since an operator has to act on them: a changed host
    // key as an error, a credential entered for another address as a warning. Other link errors
    // only reach the session's log line.
    if (kind == K::HostKeyChanged || kind == K::CredentialForOtherHost) {
        events::NewEvent event;
        event.at = files->clock->now();
        event.severity =
            kind == K::HostKeyChanged ? events::Severity::Error : events::Severity::Warning;
        event.source = events::Source::Session;
        event.actor = op.actor.kind;
        event.device = about;
        event.message = std::string(kind == K::HostKeyChanged ? kHostKeyChanged : kCredentialMoved);
        auto recording = trail::record(files->pool, files->bus, std::move(event));
        // A failed write of the event is logged and nothing more; the caller still gets the link's
        // own error.
        if (auto recorded = co_await std::move(recording); !recorded) {
            logger.error("the event of a refused files tunnel could not be written",
                         {{"error", display(recorded.error())}});
        }
    }
    co_return std::unexpected(std::move(link.error()));
}

}  // namespace hub::fleet::sessions::files::route
