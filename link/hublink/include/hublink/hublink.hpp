#pragma once

// The hub side of the link mesh: runs the hub's mesh node, lets in only
// permitted devices (and, while they enrol, the temporary keys of open
// invites), hands every stream a device opens to the hub behind a header
// that names the device, tells devices where the hub will be next, counts
// each device's streams, cuts off devices that are revoked or no longer
// permitted, and serves the enrolment exchange.
//
// A Link lives on one single-threaded executor: every task of it runs
// there. The mesh node runs on a thread of its own and asks the admission
// test there.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "devices/devices.hpp"
#include "identity/identity.hpp"
#include "invites/invites.hpp"
#include "invites/wire.hpp"
#include "mesh/node.hpp"
#include "tunnel/node.hpp"

namespace pelko::link::hublink {

namespace asio = boost::asio;
using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;
using tunnel::DeviceKey;

// The streams one device, and all devices together, may hold open.
inline constexpr std::size_t device_stream_limit = 128;
inline constexpr std::size_t stream_limit = 1024;
// Enrolments in progress at once; more are closed at once.
inline constexpr std::size_t enrolment_slots = 16;
inline constexpr auto default_sweep_interval = std::chrono::seconds(30);
// Reaching the hub's socket or loopback port for one stream.
inline constexpr auto target_dial_limit = std::chrono::seconds(5);
inline constexpr auto header_write_limit = std::chrono::seconds(5);
inline constexpr auto notice_limit = std::chrono::seconds(10);
inline constexpr auto enrolment_limit = std::chrono::seconds(10);
// A cut-off device's streams close at once; its mesh connection goes after
// this delay, so that a reply written just before still reaches it.
inline constexpr auto drop_delay = std::chrono::milliseconds(500);

inline constexpr std::size_t header_size = 52;

enum class Level { Info, Warning, Error };
struct Attribute {
    std::string_view name;
    std::string value;
};
using Log = std::function<void(Level, std::string_view message, std::vector<Attribute>)>;

struct Error {
    std::string text;
};

// Where streams go: the cleaned absolute path of the hub's link socket, or
// a loopback address and port; exactly one is set.
struct Target {
    std::string socket;
    std::string loopback;
};

// A path beginning with "/" (cleaned lexically), or a loopback address and
// a port other than 0 (in its canonical form).
std::expected<Target, Error> parse_target(std::string_view text);

// The PROXY protocol version 2 header naming the device: its link address
// and the stream's ports; no destination address travels on a mesh stream.
std::array<std::uint8_t, header_size> device_header(const devices::Address& source,
                                                    std::uint16_t source_port,
                                                    std::uint16_t destination_port);

struct Settings {
    identity::Hub identity;
    std::string target;
    devices::Store* devices = nullptr;
    invites::Store* invites = nullptr;  // none: no enrolment port, devices only
    Clock now;                          // none: the system clock
    std::string relay_map_url;
    std::chrono::steady_clock::duration sweep_interval{};  // zero: 30 seconds
    Log log;                                               // none: discarded
    tunnel::Logf debug;
    // Where the mesh node's direct port listens.
    std::string direct_host = "0.0.0.0";
    // True once the start is given up (the program stopping); it then ends
    // with the mesh node's start error.
    std::function<bool()> given_up;
};

class Link : public std::enable_shared_from_this<Link> {
  public:
    // Starts the mesh node (bounded by the deadline), its listeners, accept
    // loops and the sweep, all on the executor.
    static asio::awaitable<std::expected<std::shared_ptr<Link>, Error>> start(
        asio::any_io_executor executor, Settings settings,
        std::chrono::steady_clock::time_point deadline);
    ~Link();

    // Stops everything: no new stream, the sweep and pending disconnects
    // end, the accept loops end, every device stream closes and is waited
    // for, then the enrolments in progress, then the mesh node. Later calls
    // return at once.
    asio::awaitable<void> close();

    // The hub's address on the relay it runs on.
    tunnel::Address address() const;
    tunnel::Relay relay() const;
    // Announces the hub's address on that relay in every notice from now
    // on; gives the address.
    tunnel::Address announce(const tunnel::Relay& relay);
    // The announced address, when there is one, and its relay (none when
    // nothing is announced).
    std::optional<tunnel::Address> next() const;
    tunnel::Relay next_relay() const;
    // The permitted devices that have not read the announced address in a
    // notice since it was announced: those a move to it now would leave
    // behind. Empty while nothing is announced.
    std::vector<devices::Device> not_told() const;
    // Removes the permitted device of that key (or pending next key) and
    // cuts off both its keys; gives how many streams were closed.
    std::expected<int, devices::Error> revoke(const DeviceKey& key);

    // The mesh node's peers now, and a device key's open streams.
    std::map<DeviceKey, tunnel::Path> paths() const;
    int streams_of(const DeviceKey& key) const;

  private:
    struct Streams {
        mutable std::mutex mu;
        std::map<DeviceKey, std::map<std::uint64_t, mesh::Stream>> open;
        std::size_t total = 0;
        bool closed = false;
        std::uint64_t next_id = 0;
    };
    // Counts tasks on the link's executor and wakes whoever waits for none.
    struct Counter {
        explicit Counter(asio::any_io_executor ex);
        void add() { ++n; }
        void done();
        asio::awaitable<void> zero();
        std::size_t n = 0;
        asio::steady_timer wake;
    };

    Link(asio::any_io_executor executor, Settings settings, Target target);

    bool admitted(const DeviceKey& key) const;
    bool device_key(const DeviceKey& key) const;
    Time now() const;
    void log(Level level, std::string_view message, std::vector<Attribute> attributes) const;

    std::optional<std::uint64_t> add(const DeviceKey& key, const mesh::Stream& stream);
    void remove(const DeviceKey& key, std::uint64_t id);
    int close_of(const DeviceKey& key);
    int disconnect(const DeviceKey& key);

    static asio::awaitable<void> accept(std::shared_ptr<Link> self, std::size_t listener);
    static asio::awaitable<void> forward(std::shared_ptr<Link> self, mesh::Stream stream);
    static asio::awaitable<void> notify(std::shared_ptr<Link> self, mesh::Stream stream);
    static asio::awaitable<void> enrol(std::shared_ptr<Link> self, mesh::Stream stream);
    static asio::awaitable<void> sweep(std::shared_ptr<Link> self);
    static asio::awaitable<void> drop_later(std::weak_ptr<Link> self, DeviceKey key);

    std::optional<invites::EnrolReply> join(const DeviceKey& peer, const DeviceKey& requested);
    std::optional<invites::EnrolReply> join_keeping(const DeviceKey& peer,
                                                    const DeviceKey& requested);
    invites::EnrolReply renew_or_confirm(const DeviceKey& peer, const DeviceKey& requested);

    asio::any_io_executor executor_;
    std::shared_ptr<tunnel::Hub> hub_;
    DeviceKey own_key_;
    Target target_;
    Log log_;
    devices::Store* devices_;
    invites::Store* invites_;
    Clock now_;
    std::chrono::steady_clock::duration sweep_interval_;
    identity::Hub identity_;
    tunnel::Logf debug_;
    std::string direct_host_;

    Streams streams_;
    Counter active_;
    Counter accepting_;
    Counter enrolments_;
    std::size_t enrolling_ = 0;

    // Temporary keys whose invite was used, until they are cut off.
    mutable std::mutex joining_mu_;
    std::set<DeviceKey> joining_;

    mutable std::mutex next_mu_;
    std::optional<tunnel::Address> next_;
    tunnel::Relay next_relay_;
    // The device keys that read a notice carrying next_.
    std::set<DeviceKey> told_;

    std::vector<mesh::Listener> listeners_;
    bool close_began_ = false;
    bool closed_ = false;
    asio::steady_timer stopped_;
    asio::steady_timer close_done_;
};

}  // namespace pelko::link::hublink
