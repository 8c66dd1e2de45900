/*
 * Carries a change through three steps and reports how far it got. `invite` and `revocation` fill
 * an `Ask` with the verb, its argument and two functions, and `run` sends it, builds the trail
 * entry from the reply and hands that to `write`. The `Outcome` index tells the caller the end
 * reached: 0 is a recorded change, 1 the agent's error with nothing recorded, 2 a change without
 * its record, with the sentence that `withdrawal` chose. Parameters are taken by value because
 * each coroutine's frame must own what it uses after a suspension.
 */
#include "fleet/link/graphql/change.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <vector>

#include "text.hpp"

namespace hub::fleet::link::graphql::change {

namespace {

namespace json = boost::json;

// Passed to `text::clean` before a text enters an entry, so the message and the JSON carry the
// same shortened form.
constexpr std::size_t kEntryLimit = 64;

// "2026-03-01T10:15:00Z": the fraction of a second left out.
std::string whole_seconds(model::Instant at) {
    // `floor` rounds towards the past on both sides of 1970, where a cast would round towards
    // zero: 10:15:00.999999 gives 10:15:00Z.
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(at));
}

// `MadeInvite` carries no id, so the invite is found again by its name and expiry; wiping the text
// leaves `expires` usable for that.
asio::awaitable<std::string_view> withdraw_invite(socket::Control control, model::MadeInvite made,
                                                  std::string name) {
    // Never shown now: its text goes before anything else is tried.
    made.invite.wipe();
    auto withdrawing = withdrawn(std::move(control), std::move(name), made.expires);
    const bool cancelled = co_await std::move(withdrawing);
    // False covers a failed listing, no matching invite and a refused cancel alike, so the
    // sentence for all three says the invite is left to expire.
    co_return cancelled ? kInviteCancelled : kInviteLeft;
}

// Asks nothing of the agent: the revocation stands, and both parameters exist to fit the signature
// of `Ask::withdrawal`.
asio::awaitable<std::string_view> keep_revocation(socket::Control, model::Revoked) {
    co_return kRevokedUnrecorded;
}

}  // namespace

Unwritten Unwritten::database(pg::Error cause) {
    return Unwritten(Kind::Database, std::make_shared<const api_errors::detail::Wrapped<pg::Error>>(
                                         std::move(cause)));
}

// Its own text says the event store is unavailable: the database's failure
// is the cause below it.
Unwritten Unwritten::trail(events::Error cause) {
    // Keeps just the database error out of the trail's error; the kind supplies the text that
    // `display` gives.
    return Unwritten(Kind::Trail, std::make_shared<const api_errors::detail::Wrapped<pg::Error>>(
                                      std::move(cause.database)));
}

std::string Unwritten::display() const {
    return kind_ == Kind::Database ? "database error" : "the event store is unavailable";
}

events::TrailEntry invite_made(std::string_view name, const model::MadeInvite& made) {
    const std::string shown = text::clean(name, kEntryLimit);
    events::TrailEntry e;
    e.message = fmt::format("Made a link invite for the device {}.", shown);
    e.action = events::AuditAction::Create;
    e.target = events::AuditTarget::link();
    e.severity = events::Severity::Info;
    e.source = events::Source::Access;
    e.change = json::object{{"device", shown}, {"expiresAt", whole_seconds(made.expires)}};
    return e;
}

// The name and fingerprint come from the listing read before the revocation, since the agent's
// reply holds nothing but the stream count.
events::TrailEntry device_revoked(const model::ListedDevice& device, std::int64_t streams_closed) {
    const std::string name = text::clean(device.name, kEntryLimit);
    const std::string fingerprint = text::clean(device.fingerprint, kEntryLimit);
    events::TrailEntry e;
    e.message = fmt::format("Revoked the device {} ({}) from the link.", name, fingerprint);
    e.action = events::AuditAction::Delete;
    e.target = events::AuditTarget::link();
    e.severity = events::Severity::Info;
    e.source = events::Source::Access;
    e.change = json::object{
        {"device", name}, {"fingerprint", fingerprint}, {"streamsClosed", streams_closed}};
    return e;
}

asio::awaitable<std::expected<void, Unwritten>> write(pg::Pool pool, events::Trail trail,
                                                      events::TrailEntry entry) {
    auto begun = co_await pool.begin();
    if (!begun) {
        co_return std::unexpected(Unwritten::database(std::move(begun.error())));
    }
    pg::Transaction tx = std::move(*begun);
    // `tx` is passed as an lvalue and is needed again for the commit, so it has to live in this
    // frame across both awaits.
    auto writing = events::Trail::write(std::move(trail), tx, std::move(entry));
    auto written = co_await std::move(writing);
    if (!written) {
        // Dropping the transaction rolls both rows back.
        co_return std::unexpected(Unwritten::trail(std::move(written.error())));
    }
    // The commit takes what the write returned as well as the transaction. A failure here is
    // reported as `Database`, not `Trail`.
    auto committed = co_await events::commit(tx, *written);
    if (!committed) {
        co_return std::unexpected(Unwritten::database(std::move(committed.error())));
    }
    co_return std::expected<void, Unwritten>();
}

asio::awaitable<bool> withdrawn(socket::Control control, std::string name, model::Instant expires) {
    auto listing = control.call<std::vector<model::ListedInvite>>(wire::Request::invites_list());
    auto open = co_await std::move(listing);
    if (!open) {
        co_return false;
    }
    for (const model::ListedInvite& invite : *open) {
        // Both must match: two open invites can share a name, and the exact expiry, to the
        // microsecond, tells the new one from an older one. The name is compared as it was sent to
        // the agent, so a cleaned or shortened one could miss.
        if (invite.name == name && invite.expires == expires) {
            const std::string id = invite.id;
            auto cancelling = control.call<void>(wire::Request::invites_cancel(id));
            auto cancelled = co_await std::move(cancelling);
            co_return cancelled.has_value();
        }
    }
    co_return false;
}

template <class T>
asio::awaitable<Outcome<T>> run(socket::Control control, Ask<T> ask, pg::Pool pool,
                                events::Trail trail) {
    const wire::Request request{ask.verb, ask.argument};
    auto asking = control.call<T>(request);
    auto done = co_await std::move(asking);
    if (!done) {
        co_return Outcome<T>(std::in_place_index<1>, done.error());
    }
    // Built while `*done` is still whole; both later paths move the reply away.
    events::TrailEntry entry = ask.entry(*done);
    auto writing = write(std::move(pool), std::move(trail), std::move(entry));
    auto written = co_await std::move(writing);
    if (written) {
        co_return Outcome<T>(std::in_place_index<0>, std::move(*done));
    }
    // `control` is moved only here, because the request above still needed it and a withdrawal may
    // call the agent again.
    auto withdrawing = ask.withdrawal(std::move(control), std::move(*done));
    const std::string_view sentence = co_await std::move(withdrawing);
    co_return Outcome<T>(std::in_place_index<2>, Unrecorded{sentence, std::move(written.error())});
}

Ask<model::MadeInvite> invite(std::string name) {
    Ask<model::MadeInvite> ask;
    ask.verb = wire::Request::Verb::InvitesMake;
    ask.argument = name;
    ask.entry = [name](const model::MadeInvite& made) { return invite_made(name, made); };
    // The lambda is no coroutine itself: it copies the name into the parameters of
    // `withdraw_invite`, so the awaitable refers to nothing in the closure.
    ask.withdrawal = [name](socket::Control control, model::MadeInvite made) {
        return withdraw_invite(std::move(control), std::move(made), name);
    };
    return ask;
}

Ask<model::Revoked> revocation(model::ListedDevice device) {
    Ask<model::Revoked> ask;
    ask.verb = wire::Request::Verb::DevicesRevoke;
    ask.argument = device.key;
    ask.entry = [device](const model::Revoked& revoked) {
        return device_revoked(device, revoked.streams_closed);
    };
    ask.withdrawal = keep_revocation;
    return ask;
}

// The template's body is in this source file, so a change with another reply type needs its own
// instantiation here or it will not link.
template asio::awaitable<Outcome<model::MadeInvite>> run(socket::Control, Ask<model::MadeInvite>,
                                                         pg::Pool, events::Trail);
template asio::awaitable<Outcome<model::Revoked>> run(socket::Control, Ask<model::Revoked>,
                                                      pg::Pool, events::Trail);

}  // namespace hub::fleet::link::graphql::change
