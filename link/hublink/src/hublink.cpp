// The hub link: admission, the hand-off of device streams with their
// header, notices, the stream table with its limits, cutting devices off,
// the sweep, and the order of closing.

#include "hublink/hublink.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>

#include "runtime/blocking.hpp"
#include "runtime/time.hpp"
#include "statedir/statedir.hpp"

namespace pelko::link::hublink {

namespace {

using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;
// Errors come back as a tuple element instead of an exception. A cancelled timer wait is the
// normal wake-up in this file, so it must not throw out of a coroutine.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

const char bad_target[] =
    "hublink: the target must be the path of the hub's socket, or a loopback address and a "
    "port, for example 127.0.0.1:8443";

// Splits "host:port" or "[v6]:port"; nothing without a port.
std::optional<std::pair<std::string, std::string>> host_and_port(std::string_view text) {
    // For "[::1]:8443" the bracket closes at index 4, which gives "::1" and "8443". The port may
    // still come out empty here, as in "[::1]:"; port_of rejects that.
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        return std::pair{std::string(text.substr(1, close - 1)),
                         std::string(text.substr(close + 2))};
    }
    // More than one colon without brackets is refused, since "::1:8443" does not show where the
    // address ends and the port begins.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) {
        return std::nullopt;
    }
    return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// Takes decimal digits only, with no sign or space. The cap of five characters keeps the sum at
// 99999 or below, so it cannot overflow before the range check. Leading zeros pass within that
// length: "00080" gives 80.
std::optional<std::uint16_t> port_of(std::string_view text) {
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    unsigned port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

// Takes literal addresses only: no name is looked up, so "localhost:8443" gives nothing. This
// keeps a target from pointing at another machine.
std::optional<tcp::endpoint> loopback_endpoint(std::string_view text) {
    auto parts = host_and_port(text);
    if (!parts) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    auto address = asio::ip::make_address(parts->first, ec);
    auto port = port_of(parts->second);
    if (ec || !port || !address.is_loopback()) {
        return std::nullopt;
    }
    return tcp::endpoint(address, *port);
}

// The cause logged when the hub's socket or port cannot be reached.
std::string dial_fault(const statedir::Error& e) {
    if (e.kind == statedir::ErrorKind::OtherUsers) {
        return "other users can reach the hub's socket or its folder";
    }
    if (e.kind == statedir::ErrorKind::NoSuchFile ||
        e.cause == std::errc::no_such_file_or_directory) {
        return "the hub's socket is not there; the hub makes it when it starts";
    }
    return "no answer";
}

// The short code sent to the device and logged: the store's own code when it refused, and the
// plain "refused" for any other failure.
std::string code_of(const devices::Error& e) {
    return e.refusal() ? e.refusal()->code : "refused";
}

// Closes the stream when the timer runs out, unless it is cancelled first.
asio::awaitable<void> close_at(std::shared_ptr<asio::steady_timer> timer, mesh::Stream stream) {
    // This task holds the timer and a copy of the stream until the wait ends. A cancelled wait
    // reports an error and leaves the stream alone.
    auto [ec] = co_await timer->async_wait(as_result);
    if (!ec) {
        stream.close();
    }
}

// Gives a whole exchange one time limit, with no limit on the single reads and writes: closing the
// stream makes whichever of them is pending fail. The caller cancels the returned timer when it is
// done, or the waiting task keeps its copy of the stream until the time runs out.
std::shared_ptr<asio::steady_timer> limit_stream(const asio::any_io_executor& ex,
                                                 const mesh::Stream& stream,
                                                 std::chrono::steady_clock::duration limit) {
    auto timer = std::make_shared<asio::steady_timer>(ex, limit);
    asio::co_spawn(ex, close_at(timer, stream), asio::detached);
    return timer;
}

// Ends this side, then waits until the peer has read what was written and
// ended its own side (or the stream's time limit closes it).
asio::awaitable<void> finish_and_drain(mesh::Stream stream) {
    co_await stream.finish();
    // What the peer still sends is thrown away; only the end of its side matters. The wait has no
    // limit of its own, so a caller sets limit_stream first.
    std::array<std::uint8_t, 256> discard{};
    for (;;) {
        const auto into = asio::buffer(discard);
        auto n = co_await stream.read_some(into);
        if (!n || *n == 0) {
            break;
        }
    }
}

// One line of at most `longest` bytes, line feed included; nothing when the
// stream ends or fails first or the line is longer.
asio::awaitable<std::optional<std::string>> read_line(mesh::Stream stream, std::size_t longest) {
    std::string line;
    std::array<std::uint8_t, 1024> chunk{};
    for (;;) {
        const auto into = asio::buffer(chunk);
        auto n = co_await stream.read_some(into);
        if (!n || *n == 0) {
            co_return std::nullopt;
        }
        line.append(reinterpret_cast<const char*>(chunk.data()), *n);
        auto end = line.find('\n');
        if (end != std::string::npos) {
            // With a limit of 100, 99 bytes and the line feed pass (end is 99), while 100 bytes
            // and a line feed do not. Checked here too, because one chunk may carry the line past
            // the limit together with its line feed.
            if (end + 1 > longest) {
                co_return std::nullopt;
            }
            // Drops the line feed and whatever arrived behind it in the same chunk; one request is
            // read per stream.
            line.resize(end);
            co_return line;
        }
        // No line feed yet and the limit is already reached, so the line can only be too long.
        // Stopping here bounds the memory a peer can make the hub hold.
        if (line.size() >= longest) {
            co_return std::nullopt;
        }
    }
}

// The text is taken by value so that it lives in the coroutine's frame: the buffer only points at
// it and must stay valid until the write ends.
asio::awaitable<bool> write_text(mesh::Stream stream, std::string text) {
    const auto bytes = asio::buffer(text);
    auto w = co_await stream.write(bytes);
    co_return w.has_value();
}

}  // namespace

std::expected<Target, Error> parse_target(std::string_view text) {
    if (!text.empty() && text.front() == '/') {
        // "/run/a/../hub/" becomes "/run/hub/", and the loop then takes off the last slash. A lone
        // "/" stays as it is. Nothing is looked up on disk, so the socket need not exist yet.
        std::string clean = std::filesystem::path(text).lexically_normal().string();
        while (clean.size() > 1 && clean.back() == '/') {
            clean.pop_back();
        }
        return Target{clean, {}};
    }
    auto endpoint = loopback_endpoint(text);
    if (!endpoint) {
        return std::unexpected(Error{bad_target});
    }
    const auto a = endpoint->address();
    std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return Target{{}, host + ":" + std::to_string(endpoint->port())};
}

std::array<std::uint8_t, header_size> device_header(const devices::Address& source,
                                                    std::uint16_t source_port,
                                                    std::uint16_t destination_port) {
    std::array<std::uint8_t, header_size> h{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51,
                                            0x55, 0x49, 0x54, 0x0A, 0x21, 0x21, 0x00, 0x24};
    // After the 16 fixed bytes come the source address (16 to 31), the destination address (32 to
    // 47) and the two ports (48 to 51), 52 bytes in all.
    std::copy(source.begin(), source.end(), h.begin() + 16);
    // Bytes 32 to 47, the destination address, stay zero: a mesh stream has
    // no IP address on the hub's side.
    h[48] = static_cast<std::uint8_t>(source_port >> 8);
    h[49] = static_cast<std::uint8_t>(source_port & 0xff);
    h[50] = static_cast<std::uint8_t>(destination_port >> 8);
    h[51] = static_cast<std::uint8_t>(destination_port & 0xff);
    return h;
}

Link::Counter::Counter(asio::any_io_executor ex) : wake(ex) {}

// The test of n keeps an extra call from wrapping the unsigned count. Reaching zero cancels the
// timer, and that is what wakes zero().
void Link::Counter::done() {
    if (n > 0 && --n == 0) {
        wake.cancel();
    }
}

asio::awaitable<void> Link::Counter::zero() {
    while (n > 0) {
        // The timer is never meant to run out; it only serves as something to wait on that done()
        // can cancel. The count is tested again after each wake, since a task may have been added
        // in between.
        wake.expires_at(asio::steady_timer::time_point::max());
        co_await wake.async_wait(as_result);
    }
}

// Members are set in the order the class declares them. own_key_ is declared before identity_, so
// it reads the key before identity_ moves it out of the settings; swapping the two declarations
// would break that.
Link::Link(asio::any_io_executor executor, Settings settings, Target target)
    : executor_(executor),
      own_key_(settings.identity.key.public_key()),
      target_(std::move(target)),
      log_(std::move(settings.log)),
      devices_(settings.devices),
      invites_(settings.invites),
      now_(std::move(settings.now)),
      sweep_interval_(settings.sweep_interval),
      identity_(std::move(settings.identity)),
      debug_(std::move(settings.debug)),
      direct_host_(std::move(settings.direct_host)),
      active_(executor),
      accepting_(executor),
      enrolments_(executor),
      stopped_(executor),
      close_done_(executor) {
    if (!now_) {
        now_ = [] { return std::chrono::system_clock::now(); };
    }
    // A negative interval is treated like zero, since the sweep would otherwise run without a
    // pause.
    if (sweep_interval_ <= std::chrono::steady_clock::duration::zero()) {
        sweep_interval_ = default_sweep_interval;
    }
}

Link::~Link() {
    // For a Link that goes away without close(). The node's callbacks hold a plain pointer to this
    // Link, so the node is closed while the members they read still exist. hub_ is empty when the
    // node did not start.
    if (hub_) {
        hub_->close();
    }
}

// Bad settings are refused before anything runs. Then the order is: announced address, mesh node,
// listeners, and last the accept loops and the sweep. Those tasks each hold the Link, so dropping
// the returned pointer does not stop it; close() does.
asio::awaitable<std::expected<std::shared_ptr<Link>, Error>> Link::start(
    asio::any_io_executor executor, Settings settings,
    std::chrono::steady_clock::time_point deadline) {
    auto target = parse_target(settings.target);
    if (!target) {
        co_return std::unexpected(target.error());
    }
    if (settings.devices == nullptr) {
        co_return std::unexpected(Error{"hublink: a hub link needs its permitted devices"});
    }
    auto given_up = std::move(settings.given_up);
    std::shared_ptr<Link> link(new Link(executor, std::move(settings), std::move(*target)));
    // Done before the node starts, so that the first notice already carries the address.
    if (!link->identity_.next_relay.is_zero()) {
        link->announce(link->identity_.next_relay);
    }

    tunnel::HubConfig config;
    // Clones, because identity_ keeps its key and psk: announce needs them later to work out the
    // hub's address on another relay.
    config.key = link->identity_.key.clone();
    config.psk = link->identity_.psk.clone();
    config.relay = link->identity_.relay;
    // A plain pointer, because the Link owns the node: a shared one would make a cycle that keeps
    // both alive.
    config.admit = [l = link.get()](const DeviceKey& key) { return l->admitted(key); };
    config.debug = link->debug_;
    config.warn = [l = link.get()](std::string_view text) { l->log(Level::Warning, text, {}); };
    config.direct_host = link->direct_host_;
    config.given_up = std::move(given_up);
    auto starting = tunnel::Hub::start(std::move(config), deadline);
    auto hub = co_await std::move(starting);
    if (!hub) {
        co_return std::unexpected(Error{tunnel::display(hub.error())});
    }
    link->hub_ = std::move(*hub);

    std::vector<std::uint16_t> ports{invites::stream_port, invites::notice_port};
    if (link->invites_ != nullptr) {
        ports.push_back(invites::enrol_port);
    }
    for (auto port : ports) {
        auto listener = link->hub_->listen(port);
        if (!listener) {
            // Some listeners may already be open, so the whole closing order runs before the error
            // is given back.
            co_await link->close();
            co_return std::unexpected(Error{"hublink: the link cannot listen on mesh port " +
                                            std::to_string(port) + ": " +
                                            std::string(mesh::display(listener.error()))});
        }
        link->listeners_.push_back(std::move(*listener));
    }
    // Starts only once the list is complete, since the loops index into it while they run. Each
    // loop is counted before it is spawned, so close() cannot find a count of zero while a loop
    // has yet to run.
    for (std::size_t i = 0; i < link->listeners_.size(); ++i) {
        link->accepting_.add();
        asio::co_spawn(executor, accept(link, i), asio::detached);
    }
    asio::co_spawn(executor, sweep(link), asio::detached);
    co_return link;
}

Time Link::now() const {
    return now_();
}

void Link::log(Level level, std::string_view message, std::vector<Attribute> attributes) const {
    if (log_) {
        log_(level, message, std::move(attributes));
    }
}

// The test the mesh node asks on its own thread; enrol and the sweep use it too. A key passes as a
// permitted device, as a temporary key whose enrolment is being finished, or as the key of an open
// invite.
bool Link::admitted(const DeviceKey& key) const {
    if (devices_->address_of(key)) {
        return true;
    }
    {
        std::lock_guard lock(joining_mu_);
        if (joining_.contains(key)) {
            return true;
        }
    }
    return invites_ != nullptr && invites_->admits(now(), key);
}

// Whether a key may become a device's key. The hub's own key may not, nor may the temporary key of
// an open invite, which would otherwise count as invite and device at once.
bool Link::device_key(const DeviceKey& key) const {
    if (key == own_key_) {
        return false;
    }
    return invites_ == nullptr || !invites_->admits(now(), key);
}

tunnel::Address Link::address() const {
    return hub_->address();
}

tunnel::Relay Link::relay() const {
    return hub_->relay();
}

// Announcing the same address again keeps the record of who has read it; a different one starts it
// afresh. That record lives in memory only, so after a restart the devices count as not told until
// they read a notice again.
tunnel::Address Link::announce(const tunnel::Relay& relay) {
    tunnel::Address next = tunnel::address_on(relay, identity_.key, identity_.psk);
    std::lock_guard lock(next_mu_);
    // Who read the address announced before has not read this one.
    if (!next_ || next_->reveal() != next.reveal()) {
        told_.clear();
    }
    next_ = next.clone();
    next_relay_ = relay;
    return next;
}

tunnel::Relay Link::next_relay() const {
    std::lock_guard lock(next_mu_);
    return next_relay_;
}

std::vector<devices::Device> Link::not_told() const {
    std::vector<devices::Device> behind;
    std::lock_guard lock(next_mu_);
    if (!next_) {
        return behind;
    }
    for (auto& d : devices_->all()) {
        // An expired device is let in no more, here or on the next relay.
        if (!devices_->address_of(d.key)) {
            continue;
        }
        // While a renewal is pending the device may connect with either key, so a notice read
        // under one of them is enough.
        if (!told_.contains(d.key) && (d.next_key.is_zero() || !told_.contains(d.next_key))) {
            behind.push_back(std::move(d));
        }
    }
    return behind;
}

std::optional<tunnel::Address> Link::next() const {
    std::lock_guard lock(next_mu_);
    if (!next_) {
        return std::nullopt;
    }
    return next_->clone();
}

std::map<DeviceKey, tunnel::Path> Link::paths() const {
    return hub_->paths();
}

// Counts table entries. A stream that was closed still counts until its forward task has ended.
int Link::streams_of(const DeviceKey& key) const {
    std::lock_guard lock(streams_.mu);
    auto at = streams_.open.find(key);
    return at == streams_.open.end() ? 0 : static_cast<int>(at->second.size());
}

// Enters a stream and gives the id to remove it with, or nothing when it is refused. With 128
// streams open a device's next one is refused; eight devices at that limit fill the 1024 of the
// whole link. Each success must be matched by one remove, or close() would wait for ever.
std::optional<std::uint64_t> Link::add(const DeviceKey& key, const mesh::Stream& stream) {
    std::lock_guard lock(streams_.mu);
    // close() sets this flag before it closes the streams in the table, so a stream that arrives
    // late cannot slip in behind that pass.
    if (streams_.closed || streams_.total >= stream_limit) {
        return std::nullopt;
    }
    auto& of_device = streams_.open[key];
    if (of_device.size() >= device_stream_limit) {
        if (of_device.empty()) {
            streams_.open.erase(key);
        }
        return std::nullopt;
    }
    const std::uint64_t id = streams_.next_id++;
    of_device.emplace(id, stream);
    ++streams_.total;
    active_.add();
    return id;
}

void Link::remove(const DeviceKey& key, std::uint64_t id) {
    {
        std::lock_guard lock(streams_.mu);
        auto at = streams_.open.find(key);
        if (at != streams_.open.end() && at->second.erase(id) > 0) {
            --streams_.total;
            if (at->second.empty()) {
                streams_.open.erase(at);
            }
        }
    }
    // Outside the test above, so that each add is answered by one done whatever the table holds.
    active_.done();
}

int Link::close_of(const DeviceKey& key) {
    std::lock_guard lock(streams_.mu);
    auto at = streams_.open.find(key);
    if (at == streams_.open.end()) {
        return 0;
    }
    // Closes the streams but leaves them in the table: each forward task takes its own entry out
    // as it ends, and total is lowered there. A second call soon after may therefore count the
    // same streams again.
    for (auto& [id, stream] : at->second) {
        stream.close();
    }
    return static_cast<int>(at->second.size());
}

// Cuts a key off in two steps: its streams close now and its mesh connection goes after
// drop_delay. Works for a key with no streams too, and then gives 0.
int Link::disconnect(const DeviceKey& key) {
    const int closed = close_of(key);
    // A weak pointer, so that a pending drop does not keep a Link alive.
    asio::co_spawn(executor_, drop_later(weak_from_this(), key), asio::detached);
    return closed;
}

asio::awaitable<void> Link::drop_later(std::weak_ptr<Link> self, DeviceKey key) {
    asio::steady_timer timer(co_await asio::this_coro::executor, drop_delay);
    co_await timer.async_wait(as_result);
    auto link = self.lock();
    if (!link) {
        co_return;
    }
    {
        std::lock_guard lock(link->joining_mu_);
        // Comes before the node's disconnect: if the key were still in the set, the admission test
        // would let it straight back in. For a key that is no temporary key this does nothing.
        link->joining_.erase(key);
    }
    if (link->close_began_) {
        co_return;
    }
    link->hub_->disconnect(key);
}

std::optional<invites::EnrolReply> Link::join_keeping(const DeviceKey& peer,
                                                      const DeviceKey& requested) {
    // The temporary key stays let in from the use of its invite until it is
    // cut off: the mesh asks again when the device opens another path, and
    // the reply must still reach it.
    {
        std::lock_guard lock(joining_mu_);
        joining_.insert(peer);
    }
    auto reply = join(peer, requested);
    // No reply means that no invite was used, so the key gets no extra stay. A refusal such as
    // "bad_key" is a reply too: the key stays until enrol has sent it and disconnect runs.
    if (!reply) {
        std::lock_guard lock(joining_mu_);
        joining_.erase(peer);
    }
    return reply;
}

std::expected<int, devices::Error> Link::revoke(const DeviceKey& key) {
    // The device leaves the store before it is cut off, so a reconnect in between is no longer
    // admitted through it. The store gives back the device with both keys, whichever of them was
    // passed in.
    auto removed = devices_->revoke(key);
    if (!removed) {
        return std::unexpected(removed.error());
    }
    int closed = disconnect(removed->key);
    if (!removed->next_key.is_zero()) {
        closed += disconnect(removed->next_key);
    }
    log(Level::Info, "a device was revoked",
        {{"device", removed->key.fingerprint()},
         {"name", removed->name},
         {"streams", std::to_string(closed)}});
    return closed;
}

asio::awaitable<void> Link::accept(std::shared_ptr<Link> self, std::size_t listener) {
    // The port alone decides what a stream is for. Each stream gets a task of its own, so a slow
    // one does not hold up the next accept.
    const std::uint16_t port = self->listeners_[listener].port();
    for (;;) {
        auto stream = co_await self->listeners_[listener].accept();
        if (!stream) {
            break;
        }
        if (port == invites::stream_port) {
            asio::co_spawn(self->executor_, forward(self, std::move(*stream)), asio::detached);
        } else if (port == invites::notice_port) {
            asio::co_spawn(self->executor_, notify(self, std::move(*stream)), asio::detached);
        } else {
            asio::co_spawn(self->executor_, enrol(self, std::move(*stream)), asio::detached);
        }
    }
    bool closing = false;
    {
        std::lock_guard lock(self->streams_.mu);
        // close() sets the flag before it closes the listeners, so a loop that ends with the flag
        // unset ended for another reason, and that is logged as an error.
        closing = self->streams_.closed;
    }
    if (!closing) {
        self->log(Level::Error, "the hub link accepts no more streams",
                  {{"cause", "a listener of the link ended"}});
    }
    self->accepting_.done();
}

asio::awaitable<void> Link::forward(std::shared_ptr<Link> self, mesh::Stream stream) {
    const DeviceKey key{stream.peer()};
    if (key.is_zero()) {
        stream.close();
        co_return;
    }
    // The stream enters the table before the device is looked up and the hub dialled. A revoke
    // during the dial then finds it there and closes it.
    auto id = self->add(key, stream);
    if (!id) {
        self->log(Level::Warning,
                  "a stream was refused: the hub link has stopped or a stream limit is reached",
                  {{"device", key.fingerprint()}});
        stream.close();
        co_return;
    }
    // The stream leaves the table however this ends.
    struct Removal {
        // A plain pointer is enough: self is a parameter of the coroutine and outlives its local
        // variables.
        Link* link;
        DeviceKey key;
        std::uint64_t id;
        ~Removal() { link->remove(key, id); }
    } removal{self.get(), key, *id};

    // The peer may be connected without being a permitted device, for example with an invite's
    // temporary key. Such a key has no link address and gets no stream to the hub.
    auto address = self->devices_->address_of(key);
    if (!address) {
        stream.close();
        co_return;
    }
    auto refused = [&](std::string cause) {
        self->log(Level::Warning, "the hub did not accept a connection from the link",
                  {{"device", key.fingerprint()}, {"cause", std::move(cause)}});
        stream.close();
    };

    if (!self->target_.socket.empty()) {
        std::string path = self->target_.socket;
        // Runs on the blocking pool, because waiting for the dial here would stop the executor's
        // single thread and every other stream with it. The path is copied, so the pool's thread
        // touches nothing of the Link.
        auto dial = [path] {
            return statedir::dial_owned(
                path, std::chrono::duration_cast<std::chrono::milliseconds>(target_dial_limit));
        };
        auto dialling = runtime::blocking(runtime::blocking_pool(), std::move(dial));
        auto dialled = co_await std::move(dialling);
        if (!dialled) {
            refused(dial_fault(dialled.error()));
            co_return;
        }
        unix_socket::socket hub(self->executor_);
        boost::system::error_code ec;
        hub.assign(unix_socket(), dialled->get(), ec);
        if (ec) {
            refused("no answer");
            co_return;
        }
        // Given up only after assign has succeeded, so the descriptor has one owner at each point:
        // before this the dialled handle closes it, afterwards the socket does.
        dialled->release();
        const auto header = device_header(*address, stream.remote_port(), stream.local_port());
        auto writing = asio::async_write(hub, asio::buffer(header), as_result);
        // Written in full before the copy starts, so the hub reads it ahead of the device's first
        // byte. The limit frees the stream's slot when the hub accepts a connection but does not
        // read.
        auto written = co_await runtime::timeout(header_write_limit, std::move(writing));
        if (!written || std::get<0>(*written)) {
            stream.close();
            hub.close(ec);
            co_return;
        }
        auto copying = mesh::copy(std::move(stream), std::move(hub));
        // Waits here until the copy ends. The entry in the table thus lasts as long as the stream,
        // and closing the stream through the table is what ends the copy early.
        co_await std::move(copying);
        co_return;
    }

    // Used without a test, because parse_target has already accepted this text and rebuilt it in
    // the form read here.
    auto endpoint = loopback_endpoint(self->target_.loopback);
    tcp::socket hub(self->executor_);
    auto connecting = hub.async_connect(*endpoint, as_result);
    auto connected = co_await runtime::timeout(target_dial_limit, std::move(connecting));
    if (!connected || std::get<0>(*connected)) {
        refused("no answer");
        co_return;
    }
    // What the device sent goes on to the hub at once, as on its own side.
    boost::system::error_code unset;
    hub.set_option(tcp::no_delay(true), unset);
    auto copying = mesh::copy(std::move(stream), std::move(hub));
    co_await std::move(copying);
}

asio::awaitable<void> Link::notify(std::shared_ptr<Link> self, mesh::Stream stream) {
    const DeviceKey key{stream.peer()};
    // Only permitted devices learn where the hub will be next; an invite's temporary key has no
    // address in the store and gets no notice.
    if (key.is_zero() || !self->devices_->address_of(key)) {
        stream.close();
        co_return;
    }
    auto limit = limit_stream(self->executor_, stream, notice_limit);
    invites::Notice notice;
    {
        std::lock_guard lock(self->next_mu_);
        if (self->next_) {
            // Copied under the lock and written without it, so that no mutex is held across a
            // wait. With nothing announced, the device still gets a line.
            notice.next_hub = self->next_->clone();
        }
    }
    auto writing = write_text(stream, notice.line());
    const bool written = co_await std::move(writing);
    if (written) {
        co_await finish_and_drain(stream);
    }
    // The device has the address once it ended the stream after the line,
    // within the notice's time (past it, the limit ended the stream).
    const bool read = written && limit->expiry() > std::chrono::steady_clock::now();
    limit->cancel();
    stream.close();
    if (read && !notice.next_hub.is_zero()) {
        std::lock_guard lock(self->next_mu_);
        // Another address may have been announced while this notice was under way, and announce
        // then cleared told_. Marking the device now would claim that it knows an address it has
        // not read.
        if (self->next_ && self->next_->reveal() == notice.next_hub.reveal()) {
            self->told_.insert(key);
        }
    }
}

asio::awaitable<void> Link::enrol(std::shared_ptr<Link> self, mesh::Stream stream) {
    const DeviceKey peer{stream.peer()};
    // Admission is asked again, because the key may have lost its permission since its connection
    // was let in. With 16 enrolments running, the next one is closed without a reply.
    if (peer.is_zero() || !self->admitted(peer) || self->enrolling_ >= enrolment_slots) {
        stream.close();
        co_return;
    }
    ++self->enrolling_;
    self->enrolments_.add();
    // Frees the slot and the count on every way out, including the early returns below.
    struct Slot {
        Link* link;
        ~Slot() {
            --link->enrolling_;
            link->enrolments_.done();
        }
    } slot{self.get()};
    auto limit = limit_stream(self->executor_, stream, enrolment_limit);

    auto line = co_await read_line(stream, invites::longest_enrol_request);
    auto request = line ? invites::EnrolRequest::parse(*line) : std::nullopt;
    if (!request) {
        limit->cancel();
        stream.close();
        co_return;
    }
    // A key the store knows belongs to a device that renews or confirms; another key can only join
    // with an invite. If neither applies, the stream closes without a reply.
    if (self->devices_->address_of(peer)) {
        auto reply = self->renew_or_confirm(peer, request->key);
        auto writing = write_text(stream, reply.line());
        if (co_await std::move(writing)) {
            co_await finish_and_drain(stream);
        }
    } else if (auto reply = self->join_keeping(peer, request->key)) {
        auto writing = write_text(stream, reply->line());
        if (co_await std::move(writing)) {
            co_await finish_and_drain(stream);
        }
        limit->cancel();
        stream.close();
        // Only after the reply was drained or given up: the temporary key has done its work, and
        // the device goes on with the key it asked for.
        self->disconnect(peer);
        co_return;
    }
    limit->cancel();
    stream.close();
}

std::optional<invites::EnrolReply> Link::join(const DeviceKey& peer, const DeviceKey& requested) {
    if (invites_ == nullptr) {
        return std::nullopt;
    }
    const Time at = now();
    // Using the invite comes first and decides the rest: without one there is no reply at all. The
    // requested key is looked at only afterwards, so a request with a bad key has used its invite
    // too.
    auto used = invites_->use(at, peer);
    if (!used) {
        return std::nullopt;
    }
    // The peer's own key is compared separately, because device_key asks about open invites and
    // this one has just been used.
    if (requested == peer || !device_key(requested)) {
        log(Level::Warning, "an invite was used with a key that cannot be a device key",
            {{"name", used->name}});
        return invites::EnrolReply{false, {}, "bad_key"};
    }
    devices::Device device;
    device.key = requested;
    device.name = used->name;
    device.permitted = at;
    auto permitted = devices_->permit(std::move(device));
    if (!permitted) {
        const std::string code = code_of(permitted.error());
        log(Level::Warning, "an invite was used, but the device was not permitted",
            {{"name", used->name}, {"cause", code}});
        return invites::EnrolReply{false, {}, code};
    }
    log(Level::Info, "a device joined with an invite",
        {{"device", requested.fingerprint()}, {"name", used->name}});
    return invites::EnrolReply{true, permitted->expires, {}};
}

// Renewal takes two exchanges. A device on key A asks for key B: B is stored as its next key and
// the reply carries no expiry. The device then connects with B: promote makes B its key, A is cut
// off, and the reply carries the new expiry.
invites::EnrolReply Link::renew_or_confirm(const DeviceKey& peer, const DeviceKey& requested) {
    auto promoted = devices_->promote(peer);
    if (!promoted) {
        log(Level::Error, "a renewed key could not be saved", {{"device", peer.fingerprint()}});
        return invites::EnrolReply{false, {}, code_of(promoted.error())};
    }
    // An empty result is no error: the peer is not a pending next key, so the request is for a new
    // one. When it does hold a device, the requested key is not looked at.
    if (*promoted) {
        const auto& p = **promoted;
        log(Level::Info, "a device renewed its key",
            {{"device", p.device.key.fingerprint()},
             {"replaced", p.replaced.fingerprint()},
             {"name", p.device.name}});
        disconnect(p.replaced);
        return invites::EnrolReply{true, p.device.expires, {}};
    }
    if (!device_key(requested)) {
        return invites::EnrolReply{false, {}, "bad_key"};
    }
    auto renewed = devices_->renew(peer, requested);
    if (!renewed) {
        return invites::EnrolReply{false, {}, code_of(renewed.error())};
    }
    log(Level::Info, "a device gave its next key",
        {{"device", peer.fingerprint()}, {"name", renewed->name}});
    return invites::EnrolReply{true, {}, {}};
}

asio::awaitable<void> Link::sweep(std::shared_ptr<Link> self) {
    for (;;) {
        self->stopped_.expires_after(self->sweep_interval_);
        co_await self->stopped_.async_wait(as_result);
        // The wait ends when the interval is over or when close() cancels the timer; this flag
        // tells the two apart.
        if (self->close_began_) {
            co_return;
        }
        for (const auto& [key, path] : self->hub_->paths()) {
            // A peer with neither a path nor a stream has nothing to cut off; skipping it avoids
            // logging it again at each sweep.
            if (path.kind == tunnel::PathKind::None && self->streams_of(key) == 0) {
                continue;
            }
            // Finds what no call announces, such as a device whose permission ran out while it
            // stayed connected.
            if (!self->admitted(key)) {
                self->log(Level::Info, "a device that is not permitted any more was disconnected",
                          {{"device", key.fingerprint()}});
                self->disconnect(key);
            }
        }
    }
}

asio::awaitable<void> Link::close() {
    // Set before the first wait, so a second caller sees it at once. That caller does no closing
    // of its own and waits until the first has finished.
    if (close_began_) {
        while (!closed_) {
            close_done_.expires_at(asio::steady_timer::time_point::max());
            co_await close_done_.async_wait(as_result);
        }
        co_return;
    }
    close_began_ = true;
    {
        std::lock_guard lock(streams_.mu);
        streams_.closed = true;
    }
    stopped_.cancel();
    for (auto& listener : listeners_) {
        listener.close();
    }
    // With the accept loops gone no new task starts, so the counts waited for below can only fall.
    co_await accepting_.zero();
    {
        std::lock_guard lock(streams_.mu);
        // The lock is released before the wait that follows: each forward task needs it to take
        // its stream out of the table.
        for (auto& [key, of_device] : streams_.open) {
            for (auto& [id, stream] : of_device) {
                stream.close();
            }
        }
    }
    co_await active_.zero();
    // Enrolments are not cut short, so a device whose invite was just used can still get its
    // reply; enrolment_limit bounds each exchange. The node has to outlast them, as their streams
    // run on it.
    co_await enrolments_.zero();
    if (hub_) {
        hub_->close();
    }
    closed_ = true;
    close_done_.cancel();
}

}  // namespace pelko::link::hublink
