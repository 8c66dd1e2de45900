// The device link: its beat, its local connections, the enrolment exchange
// and joining with an invite.

#include "devicelink/link.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <optional>

#include "devicelink/txt.hpp"
#include "invites/wire.hpp"
#include "mesh/node.hpp"

namespace pelko::link::devicelink {

namespace {

using SteadyClock = std::chrono::steady_clock;
// A local accept that failed for want of resources is tried again after this.
constexpr std::chrono::milliseconds accept_retry{100};

Error tunnel_error(const tunnel::Error& e) {
    return Error::with(Error::Kind::Tunnel, tunnel::display(e));
}

// Clamped at zero, so a deadline that has passed gives no time left rather than a negative
// duration.
Duration left_until(SteadyClock::time_point deadline) {
    const auto now = SteadyClock::now();
    return deadline > now ? deadline - now : Duration::zero();
}

// Resets the stream when its time runs out, so that a read waiting on it
// ends; cancelled when the exchange is over.
asio::awaitable<void> watch(std::shared_ptr<asio::steady_timer> timer, mesh::Stream stream) {
    // cancel() completes the wait with an error, so the stream is closed here only when the timer
    // ran to its deadline.
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
        stream.close();
    }
}

// Ties the time limit to a scope: the constructor starts watch() on its own, and leaving the scope
// cancels it. Users put only the write and the read inside the scope, keep the result in a
// variable declared outside it, and close the stream themselves afterwards.
class Watchdog {
  public:
    // The deadline is a point in time, not a length, so whatever a dial has already used up counts
    // against the same limit.
    Watchdog(asio::any_io_executor ex, const mesh::Stream& stream, SteadyClock::time_point deadline)
        : timer_(std::make_shared<asio::steady_timer>(ex, deadline)) {
        asio::co_spawn(ex, watch(timer_, stream), asio::detached);
    }
    // The watch coroutine holds its own share of the timer, so it can still finish after this
    // object is gone.
    ~Watchdog() { timer_->cancel(); }
    // A copy would share the timer, and the first of the two to be destroyed would end the watch
    // for both.
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::shared_ptr<asio::steady_timer> timer_;
};

// One line from the stream, without its line feed; nothing when the stream
// ends or fails first.
asio::awaitable<std::optional<std::string>> read_line(mesh::Stream* stream) {
    std::string line;
    // The size of one read, not a limit on the line: a longer line is gathered over several
    // rounds.
    std::vector<char> buffer(line_buffer);
    for (;;) {
        const auto into = asio::buffer(buffer);
        auto n = co_await stream->read_some(into);
        // Text without its line feed is dropped: a stream that sends "abc" and ends gives nothing,
        // not "abc".
        if (!n || *n == 0) {
            co_return std::nullopt;
        }
        const std::string_view part(buffer.data(), *n);
        const auto end = part.find('\n');
        // Whatever came after the line feed in the same read is lost with the buffer, so a stream
        // can be read for one line only: "ok\nmore" gives "ok".
        if (end != std::string_view::npos) {
            line.append(part.substr(0, end));
            co_return line;
        }
        // No line feed in this part: "o" and then "k\n" become "ok" on the next round.
        line.append(part);
    }
}

// Whether the mesh device reaches the hub and its notice port gives a line.
asio::awaitable<bool> answers_as_hub(std::shared_ptr<tunnel::Device> device, Duration limit) {
    // One deadline covers all three steps. With a limit of 600 ms and a registration that takes
    // 200 ms, about 400 ms are left for the dial and the reading together.
    const auto deadline = SteadyClock::now() + limit;
    auto pinged = co_await device->register_once(limit);
    if (!pinged) {
        co_return false;
    }
    const Duration dial_limit = left_until(deadline);
    auto stream = co_await device->dial(notice_port, dial_limit);
    if (!stream) {
        co_return false;
    }
    // A complete line is enough, even an empty one; what the notice says is not looked at here.
    bool answered = false;
    {
        Watchdog watchdog(co_await asio::this_coro::executor, *stream, deadline);
        auto line = co_await read_line(&*stream);
        answered = line.has_value();
    }
    stream->close();
    co_return answered;
}

// host:port with a loopback address; port 0 lets the system choose.
std::optional<tcp::endpoint> loopback_endpoint(std::string_view text) {
    // The last colon splits off the port, so "[::1]:0" gives the host "[::1]" and the port "0".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // Without brackets an IPv6 address cannot be told from its port: "::1:0" would split into
        // "::1" and "0", so a host that still holds a colon is refused below.
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character that is no digit, so the end has to be the end of
    // the text: "80x" is refused. The range is checked on the wider type, as 70000 would become
    // 4464 in the cast to 16 bits.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
        port > 65535) {
        return std::nullopt;
    }
    boost::system::error_code bad;
    const auto address = asio::ip::make_address(std::string(host), bad);
    // make_address reads numeric addresses only, so the name "localhost" is refused here too and
    // no look-up is needed.
    if (bad || !address.is_loopback()) {
        return std::nullopt;
    }
    return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

// The relay as the device tried it: host:port, an IPv6 address in
// brackets, and whether it is one of this computer's own addresses.
Error::Relay tried_relay(const mesh::RelayAddress& relay) {
    // A host that does not parse as an address is taken for a name and goes to the branch further
    // down.
    boost::system::error_code bad;
    const auto address = asio::ip::make_address(relay.host, bad);
    std::string host = relay.host;
    bool loopback = false;
    if (!bad) {
        loopback = address.is_loopback();
        if (address.is_v6()) {
            host = "[" + host + "]";
        }
    } else {
        // Only the comparison uses the lower-case copy; the text returned keeps the spelling of
        // the invite, so "LocalHost" is shown as written and still counts as loopback.
        std::string lower = relay.host;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        loopback = lower == "localhost" || lower.ends_with(".localhost");
    }
    return Error::Relay{host + ":" + std::to_string(relay.port), loopback};
}

}  // namespace

// Sends one request line with the key and reads one reply line. A failed dial or write, a stream
// that ends early, a timeout and a reply that does not parse all come out as NoAnswer; only a
// reply that parses and is not ok becomes a refusal with the hub's code.
asio::awaitable<std::expected<Time, Error>> enrol(std::shared_ptr<tunnel::Device> device,
                                                  tunnel::DeviceKey key, Duration limit) {
    const auto deadline = SteadyClock::now() + limit;
    auto stream = co_await device->dial(enrol_port, limit);
    if (!stream) {
        co_return std::unexpected(Error::of(Error::Kind::NoAnswer));
    }
    // Declared outside the watched scope, so that the answer outlives the watchdog.
    std::optional<invites::EnrolReply> reply;
    {
        Watchdog watchdog(co_await asio::this_coro::executor, *stream, deadline);
        const std::string request = invites::EnrolRequest{key}.line();
        auto written = co_await stream->write(asio::buffer(request));
        if (written) {
            auto line = co_await read_line(&*stream);
            if (line) {
                reply = invites::EnrolReply::parse(*line);
            }
        }
    }
    stream->close();
    if (!reply) {
        co_return std::unexpected(Error::of(Error::Kind::NoAnswer));
    }
    if (!reply->ok) {
        co_return std::unexpected(Error::refused(reply->code));
    }
    co_return reply->expires;
}

// One exchange under the fixed step limit. Renewal makes two of them with the same public key:
// first over the current device, then over the device that runs on the next key.
asio::awaitable<std::expected<Time, Error>> step(std::shared_ptr<tunnel::Device> device,
                                                 tunnel::DeviceKey key) {
    auto r = co_await enrol(std::move(device), key, step_limit);
    co_return r;
}

// Enrols over a temporary device made from the invite, which asks the hub to take in this device's
// own public key. The result is the given identity with the invite's hub and the granted expiry
// filled in; saving it is left to the caller. The invite is a reference that is read again after
// the exchange, so it must live until the coroutine ends.
asio::awaitable<std::expected<identity::Device, Error>> join(const invites::Invite& invite,
                                                             identity::Device identity,
                                                             Duration limit, Trying trying) {
    const tunnel::PrivateKey temporary = invite.temporary_key();
    auto device = tunnel::Device::create(temporary, invite.hub().reveal(), nullptr);
    if (!device) {
        co_return std::unexpected(tunnel_error(device.error()));
    }
    // Taken before the exchange, so that the callback can name the relay while the wait goes on
    // and the error can name the same one afterwards.
    const Error::Relay relay = tried_relay((*device)->relay());
    if (trying) {
        trying(relay);
    }
    // Only the public half goes into the request; the private key stays in the identity that is
    // returned.
    const tunnel::DeviceKey own = identity.key.public_key();
    auto expires = co_await enrol(*device, own, limit);
    // Without the relay the hub never heard of the invite: say where the
    // device looked rather than blame the invite.
    const bool unreached =
        !expires && expires.error().kind == Error::Kind::NoAnswer && !(*device)->relay_answered();
    (*device)->close();
    if (unreached) {
        co_return std::unexpected(Error::no_relay(relay));
    }
    if (!expires) {
        co_return std::unexpected(std::move(expires.error()));
    }
    identity.hub = invite.hub().clone();
    identity.expires = *expires;
    co_return std::move(identity);
}

// stop_ wakes the two tasks from their waits; done_ is requested by the last of them to end, and
// close() waits for it.
Link::Link(asio::any_io_executor executor, tcp::acceptor listener)
    : executor_(executor),
      listener_(std::move(listener)),
      stop_(std::make_shared<control::Stop>(executor)),
      done_(std::make_shared<control::Stop>(executor)) {}

// The two tasks hold shared pointers to the link, so this does not run while either is going.
// device_ is null until start() has filled it in.
Link::~Link() {
    boost::system::error_code ignored;
    listener_.close(ignored);
    if (device_) {
        device_->close();
    }
}

// Checks and claims everything that can fail before a Link exists: the address, the hub, the
// device and then the listener. A caller therefore gets either an error or a link whose two tasks
// are already spawned.
std::expected<std::shared_ptr<Link>, Error> Link::start(asio::any_io_executor executor,
                                                        Settings settings) {
    auto endpoint = loopback_endpoint(settings.listen);
    if (!endpoint) {
        return std::unexpected(Error::of(Error::Kind::BadListen));
    }
    if (settings.identity.hub.is_zero()) {
        return std::unexpected(Error::of(Error::Kind::NoHub));
    }
    auto device = tunnel::Device::create(settings.identity.key, settings.identity.hub.reveal(),
                                         settings.debug);
    if (!device) {
        return std::unexpected(tunnel_error(device.error()));
    }
    tcp::acceptor listener(executor);
    // Each step runs only while ec is clear, so the first failure is the one that reaches the
    // message below.
    boost::system::error_code ec;
    listener.open(endpoint->protocol(), ec);
    if (!ec) {
        // Started again at once after it ended (a service manager's
        // restart), the connections it carried still linger on the port;
        // a listener that is still live keeps it refused.
        listener.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        listener.bind(*endpoint, ec);
    }
    if (!ec) {
        listener.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        (*device)->close();
        return std::unexpected(Error::with(
            Error::Kind::System, "devicelink: the local address cannot be used: " + ec.message()));
    }
    std::shared_ptr<Link> link(new Link(executor, std::move(listener)));
    link->save_ = std::move(settings.save);
    link->lookup_txt_ = std::move(settings.lookup_txt);
    // The wrapper lets the default look-up be called with two arguments, leaving its third
    // parameter, the resolver configuration, at its default.
    if (!link->lookup_txt_) {
        link->lookup_txt_ = [](std::string name, Duration limit) {
            return lookup_txt(std::move(name), limit);
        };
    }
    link->now_ = settings.now ? std::move(settings.now) : Clock(std::chrono::system_clock::now);
    link->debug_ = std::move(settings.debug);
    // Zero or a negative number means that the setting was left open; the ping limit and the beat
    // are treated the same way.
    link->count_.notice_every =
        settings.notice_every > 0 ? settings.notice_every : default_notice_every;
    link->ping_limit_ =
        settings.ping_limit > Duration::zero() ? settings.ping_limit : Duration(default_ping_limit);
    // Registration gets twice the time of a ping: with a ping limit of 300 ms it may take 600 ms.
    link->register_limit_ = 2 * link->ping_limit_;
    link->device_ = std::move(*device);
    link->saved_ = std::move(settings.identity);
    const Duration interval =
        settings.beat > Duration::zero() ? settings.beat : Duration(default_beat);
    // One for each task below, and set before either is spawned: task_ended() counts down from it,
    // and a wrong number would release close() too early or not at all.
    link->running_ = 2;
    // Each task owns a share of the link. Dropping the caller's pointer does not end them; close()
    // does.
    asio::co_spawn(executor, keep_alive(link, interval), asio::detached);
    asio::co_spawn(executor, accept(link), asio::detached);
    return link;
}

// Once the listener is closed this gives an empty endpoint instead of an error.
tcp::endpoint Link::local_addr() const {
    boost::system::error_code ignored;
    return listener_.local_endpoint(ignored);
}

tunnel::Path Link::path() const {
    std::lock_guard lock(mu_);
    return path_;
}

// A clone, so that callers can change it and keep it across a co_await without holding the lock.
// Changes count only after save_ and set_identity() or replace_tunnel().
identity::Device Link::identity() const {
    std::lock_guard lock(mu_);
    return saved_.clone();
}

// The shared pointer keeps the device object alive for a caller that is still using it when
// another takes its place.
std::shared_ptr<tunnel::Device> Link::tunnel() const {
    std::lock_guard lock(mu_);
    return device_;
}

void Link::set_identity(identity::Device id) {
    std::lock_guard lock(mu_);
    saved_ = std::move(id);
}

// Swaps device and identity under one lock, so that no reader sees the new device with the old
// identity. The old device is returned and the caller closes it.
std::shared_ptr<tunnel::Device> Link::replace_tunnel(std::shared_ptr<tunnel::Device> device,
                                                     identity::Device id) {
    std::lock_guard lock(mu_);
    std::swap(device_, device);
    saved_ = std::move(id);
    // After the swap device_ is the device that was on trial, so it must no longer be listed as
    // one.
    if (trying_ == device_) {
        trying_.reset();
    }
    return device;
}

void Link::set_trying(std::shared_ptr<tunnel::Device> device) {
    std::lock_guard lock(mu_);
    trying_ = std::move(device);
    // close() may already have run while the candidate was being made. It could not know of this
    // device, so the device is closed here.
    if (closing_ && trying_) {
        trying_->close();
    }
}

void Link::task_ended() {
    if (--running_ == 0) {
        done_->request();
    }
}

// May be called more than once: later calls skip the shutdown and wait for the same end. It waits
// for the two tasks but not for forwarded connections, which are not counted in running_.
asio::awaitable<void> Link::close() {
    if (!closing_) {
        {
            // closing_ is set under the same lock that set_trying() takes, so a candidate is
            // closed either here or there.
            std::lock_guard lock(mu_);
            closing_ = true;
            device_->close();
            if (trying_) {
                trying_->close();
            }
        }
        // Ends the waits between beats and between accept attempts; closing the listener then ends
        // an accept that is still pending.
        stop_->request();
        boost::system::error_code ignored;
        listener_.close(ignored);
    }
    co_await done_->wait();
}

asio::awaitable<void> Link::keep_alive(std::shared_ptr<Link> self, Duration interval) {
    // The first beat runs at once; this is when the second is due.
    auto next = SteadyClock::now() + interval;
    while (!self->stopped()) {
        co_await self->beat();
        const auto now = SteadyClock::now();
        // Keeps to a fixed rhythm and skips beats that were missed instead of making them up. With
        // an interval of 100 ms and a beat that ends 250 ms after the start, next goes from 100
        // over 200 to 300, and the wait is 50 ms.
        while (next <= now) {
            next += interval;
        }
        if (co_await self->stop_->wait_for(next - now)) {
            break;
        }
    }
    self->task_ended();
}

asio::awaitable<void> Link::accept(std::shared_ptr<Link> self) {
    while (!self->stopped()) {
        auto [ec, local] =
            co_await self->listener_.async_accept(asio::as_tuple(asio::use_awaitable));
        // Looked at before ec, because closing the listener also shows as an error and must not
        // lead to another try.
        if (self->stopped()) {
            break;
        }
        if (ec) {
            // Out of descriptors or a connection that went before it was taken.
            if (co_await self->stop_->wait_for(accept_retry)) {
                break;
            }
            continue;
        }
        // On a coroutine of its own, so that a slow dial does not hold up the next local client.
        asio::co_spawn(self->executor_, forward(self, std::move(local)), asio::detached);
    }
    self->task_ended();
}

asio::awaitable<void> Link::forward(std::shared_ptr<Link> self, tcp::socket local) {
    // What the mesh brings goes out to the local client at once: held back
    // until the last short write is acknowledged, an answer stalls a client
    // that waits for each one before asking again.
    boost::system::error_code unset;
    local.set_option(tcp::no_delay(true), unset);
    // The connection stays with the device it started on. When renewal or a move puts another in
    // its place, the old one is closed and later connections take the new one.
    auto device = self->tunnel();
    auto stream = co_await device->dial(stream_port, local_dial_limit);
    // The client learns of a failed dial only by its connection being closed; no bytes are written
    // to it.
    if (!stream) {
        boost::system::error_code ignored;
        local.close(ignored);
        co_return;
    }
    co_await mesh::copy(std::move(*stream), std::move(local));
}

// One beat: measure the path, count the outcome, then act on the count. A good beat may renew the
// key and read the notice; a run of failed ones looks for the hub elsewhere.
asio::awaitable<void> Link::beat() {
    auto device = tunnel();
    tunnel::Path measured;
    auto first = co_await device->path(ping_limit_);
    if (first) {
        // The answer to the first ping is enough. Without one the device registers once and pings
        // again, so a single lost ping is not yet a failed beat.
        measured = *first;
    } else if (!stopped()) {
        auto reached = co_await device->register_once(register_limit_);
        if (reached && !stopped()) {
            auto again = co_await device->path(ping_limit_);
            if (again) {
                measured = *again;
            }
        }
    }
    // close() closes the device under the ping, so a failure seen now says nothing about the hub
    // and must not be counted.
    if (stopped()) {
        co_return;
    }
    {
        std::lock_guard lock(mu_);
        path_ = measured;
    }
    if (measured.kind == tunnel::PathKind::None) {
        // failed() gives true from the third failed beat in a row on, and then on each further one
        // until a good beat.
        if (count_.failed()) {
            co_await follow_hub();
        }
        co_return;
    }
    // Renewal runs before the notice of the same beat, so both see one count.
    const bool notice = count_.good();
    co_await renew_if_due();
    if (notice && !stopped()) {
        co_await read_notice();
    }
}

asio::awaitable<void> Link::renew_if_due() {
    // With nowhere to save it, a new key would be lost at the next start, so nothing is renewed.
    if (!save_) {
        co_return;
    }
    identity::Device id = identity();
    // A default time stands for an identity without an expiry.
    if (id.expires == Time{}) {
        co_return;
    }
    // A next key that is already there comes from an attempt that did not finish. It is used again
    // whatever the date, since the hub may already know it.
    if (id.next_key.is_zero()) {
        if (!renewal_due(id.expires, now_())) {
            co_return;
        }
        // The next key is saved before the hub hears of it, so a key the hub
        // may have registered is never lost.
        id.next_key = tunnel::PrivateKey::generate();
        if (!save_(id)) {
            co_return;
        }
        set_identity(id.clone());
    }
    auto next = tunnel::Device::create(id.next_key, id.hub.reveal(), debug_);
    if (!next) {
        co_return;
    }
    // Lets close() reach this device while the exchanges below are waiting on it.
    set_trying(*next);
    const tunnel::DeviceKey next_public = id.next_key.public_key();
    auto current = tunnel();
    // The first reply is not needed: without it the hub does not let the
    // next key in, and the second exchange fails.
    auto given = co_await step(current, next_public);
    (void)given;
    // This exchange runs over the next key itself, so a good reply shows that the hub lets that
    // key in, and its expiry is the new one.
    auto promoted = co_await step(*next, next_public);
    // The saved next key stays, so the next good beat tries again with the same one.
    if (!promoted || stopped()) {
        set_trying(nullptr);
        (*next)->close();
        co_return;
    }
    identity::Device renewed = id.clone();
    renewed.key = id.next_key.clone();
    renewed.next_key = tunnel::PrivateKey();
    renewed.expires = *promoted;
    // Saved before the switch: when saving fails, the link goes on with the old device and the
    // identity that still holds the next key.
    if (!save_(renewed)) {
        set_trying(nullptr);
        (*next)->close();
        co_return;
    }
    // The new device is in place before the old one is closed, so a connection accepted from now
    // on does not dial over a closed one.
    auto old = replace_tunnel(*next, std::move(renewed));
    old->close();
}

asio::awaitable<void> Link::read_notice() {
    if (!save_) {
        co_return;
    }
    auto device = tunnel();
    const auto deadline = SteadyClock::now() + ping_limit_;
    auto stream = co_await device->dial(notice_port, ping_limit_);
    if (!stream) {
        co_return;
    }
    std::optional<std::string> line;
    {
        Watchdog watchdog(co_await asio::this_coro::executor, *stream, deadline);
        line = co_await read_line(&*stream);
    }
    stream->close();
    if (!line) {
        co_return;
    }
    auto notice = invites::Notice::parse(*line);
    // A notice without a next hub is the ordinary case: nothing has been announced.
    if (!notice || notice->next_hub.is_zero()) {
        co_return;
    }
    const std::string& next = notice->next_hub.reveal();
    identity::Device id = identity();
    // Only news about this same hub is kept: the address must parse, differ from both the current
    // and the saved next one, and belong to the hub this device knows. An announcement repeated on
    // each read is thus saved once.
    if (!tunnel::parse_address(next) || next == id.next_hub.reveal() || next == id.hub.reveal() ||
        !tunnel::Address::same_hub(next, id.hub.reveal())) {
        co_return;
    }
    // `next` refers into the notice, so it must not be read after this move.
    id.next_hub = std::move(notice->next_hub);
    if (save_(id)) {
        set_identity(std::move(id));
    }
}

asio::awaitable<std::vector<tunnel::Address>> Link::addresses_of_name(std::string name,
                                                                      std::string hub) {
    std::vector<tunnel::Address> found;
    if (name.empty()) {
        co_return found;
    }
    // For the hub name "hub.test" the question is for "_pelko-link.hub.test". A failed look-up
    // counts the same as a name without records.
    auto texts = co_await lookup_txt_(std::string(txt_prefix) + name, ping_limit_);
    if (!texts) {
        co_return found;
    }
    // The pre-shared key is never published: a record's address is
    // completed with the one of the hub this device knows.
    auto own = tunnel::parse_address(hub);
    for (const std::string& text : *texts) {
        auto facts = tunnel::parse_address(text);
        if (!facts) {
            continue;
        }
        // A record that does carry a pre-shared key is taken as it stands. Whether an address
        // belongs to this hub is not decided here but in move_to().
        if (!facts->psk.is_zero()) {
            found.emplace_back(text);
        } else if (own) {
            auto completed = tunnel::with_psk(text, own->psk);
            if (completed) {
                found.push_back(std::move(*completed));
            }
        }
    }
    co_return found;
}

// Tries the announced next address first and then those of the hub's name in the order of the
// records, and stops at the first that works. If none does, the identity is unchanged and the next
// failed beat starts over.
asio::awaitable<void> Link::follow_hub() {
    if (!save_) {
        co_return;
    }
    identity::Device id = identity();
    std::vector<tunnel::Address> candidates;
    if (!id.next_hub.is_zero()) {
        candidates.push_back(id.next_hub.clone());
    }
    auto named = co_await addresses_of_name(id.hub_name, id.hub.reveal());
    for (auto& a : named) {
        // The current address has just failed and the announced one is already in the list, so
        // neither is tried twice.
        if (a.reveal() != id.hub.reveal() && a.reveal() != id.next_hub.reveal()) {
            candidates.push_back(std::move(a));
        }
    }
    for (auto& candidate : candidates) {
        if (stopped()) {
            co_return;
        }
        const bool moved = co_await move_to(std::move(candidate));
        if (moved) {
            co_return;
        }
    }
}

// Builds a second device with the same key on the new address and switches only after the hub has
// answered there and the identity is saved. Until then the old device stays in use.
asio::awaitable<bool> Link::move_to(tunnel::Address address) {
    identity::Device id = identity();
    // Names and records come from outside the mesh, so an address of some other hub is turned away
    // before anything is sent to it.
    if (!tunnel::Address::same_hub(address.reveal(), id.hub.reveal())) {
        co_return false;
    }
    auto device = tunnel::Device::create(id.key, address.reveal(), debug_);
    if (!device) {
        co_return false;
    }
    set_trying(*device);
    const bool answers = co_await answers_as_hub(*device, register_limit_);
    if (!answers || stopped()) {
        set_trying(nullptr);
        (*device)->close();
        co_return false;
    }
    id.hub = std::move(address);
    // Cleared whichever way the address was found: an announcement made at the old place is
    // settled by the move.
    id.next_hub = tunnel::Address();
    // Without a saved address the next start would go back to the old one, so the move is given
    // up.
    if (!save_(id)) {
        set_trying(nullptr);
        (*device)->close();
        co_return false;
    }
    auto old = replace_tunnel(*device, std::move(id));
    old->close();
    co_return true;
}

}  // namespace pelko::link::devicelink
