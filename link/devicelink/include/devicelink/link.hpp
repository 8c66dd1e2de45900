#pragma once

// A device's link to its hub: a loopback listener whose connections go over
// the mesh to the hub's stream port, and a beat that measures the path,
// reads the hub's notices, follows the hub to its next address and renews
// the device's key before it expires.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/control.hpp"
#include "devicelink/beat.hpp"
#include "devicelink/error.hpp"
#include "identity/identity.hpp"
#include "invites/invites.hpp"
#include "invites/wire.hpp"
#include "tunnel/node.hpp"

namespace pelko::link::devicelink {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::chrono::seconds default_beat{15};
inline constexpr std::chrono::seconds default_ping_limit{5};
inline constexpr int default_notice_every = 20;
// How long one local connection waits for the hub's stream port.
inline constexpr std::chrono::seconds local_dial_limit{15};
using invites::enrol_port;
using invites::notice_port;
using invites::stream_port;
// The read buffer of a notice or a reply line (the line itself is not bounded).
inline constexpr std::size_t line_buffer = 4096;
// The limit of each renewal exchange.
inline constexpr std::chrono::seconds step_limit{5};
// Where a hub name's TXT records are: this, then the name.
inline constexpr std::string_view txt_prefix = "_pelko-link.";

// Stores a changed identity; the link takes the change only when it was saved.
using Save = std::function<identity::Result<void>(const identity::Device&)>;
using LookupTxt = std::function<asio::awaitable<std::expected<std::vector<std::string>, Error>>(
    std::string name, Duration limit)>;
using Clock = std::function<Time()>;

struct Settings {
    identity::Device identity;
    std::string listen;
    Duration beat{};        // 15 s when zero or less
    Duration ping_limit{};  // 5 s when zero or less
    Save save;              // none: no notices, no following, no renewal
    int notice_every = 0;   // 20 when zero or less
    LookupTxt lookup_txt;   // the system's resolver when none
    Clock now;              // the system clock when none
    tunnel::Logf debug;
};

// One exchange on the hub's enrolment port over the mesh device, sending
// the key, within the limit: the expiry the hub gave (zero when none).
asio::awaitable<std::expected<Time, Error>> enrol(std::shared_ptr<tunnel::Device> device,
                                                  tunnel::DeviceKey key, Duration limit);
// enrol within 5 seconds.
asio::awaitable<std::expected<Time, Error>> step(std::shared_ptr<tunnel::Device> device,
                                                 tunnel::DeviceKey key);
// Hears the relay a join tries, before the join waits on it.
using Trying = std::function<void(const Error::Relay& relay)>;
// Joins with the invite: the identity with the invite's hub address and the
// expiry of its key, everything else as it was.
asio::awaitable<std::expected<identity::Device, Error>> join(const invites::Invite& invite,
                                                             identity::Device identity,
                                                             Duration limit, Trying trying = {});

class Link : public std::enable_shared_from_this<Link> {
  public:
    // Starts the beat and the accept loop on the executor, which must run
    // on one thread.
    static std::expected<std::shared_ptr<Link>, Error> start(asio::any_io_executor executor,
                                                             Settings settings);
    ~Link();

    tcp::endpoint local_addr() const;
    tunnel::Path path() const;
    // A copy of the identity the link runs with now.
    identity::Device identity() const;
    // Stops the tasks, the listener and the mesh device; waits for the beat
    // and the accept loop (not for relays of open connections).
    asio::awaitable<void> close();

  private:
    Link(asio::any_io_executor executor, tcp::acceptor listener);

    static asio::awaitable<void> keep_alive(std::shared_ptr<Link> self, Duration interval);
    static asio::awaitable<void> accept(std::shared_ptr<Link> self);
    static asio::awaitable<void> forward(std::shared_ptr<Link> self, tcp::socket local);
    asio::awaitable<void> beat();
    asio::awaitable<void> renew_if_due();
    asio::awaitable<void> read_notice();
    asio::awaitable<void> follow_hub();
    asio::awaitable<bool> move_to(tunnel::Address address);
    asio::awaitable<std::vector<tunnel::Address>> addresses_of_name(std::string name,
                                                                    std::string hub);
    void task_ended();
    bool stopped() const { return stop_->requested(); }

    std::shared_ptr<tunnel::Device> tunnel() const;
    void set_identity(identity::Device id);
    std::shared_ptr<tunnel::Device> replace_tunnel(std::shared_ptr<tunnel::Device> device,
                                                   identity::Device id);
    // A mesh device being tried (a move or a renewal), closed by close().
    void set_trying(std::shared_ptr<tunnel::Device> device);

    asio::any_io_executor executor_;
    tcp::acceptor listener_;
    std::shared_ptr<control::Stop> stop_;
    std::shared_ptr<control::Stop> done_;
    int running_ = 0;
    bool closing_ = false;
    Save save_;
    LookupTxt lookup_txt_;
    Clock now_;
    tunnel::Logf debug_;
    BeatCount count_;
    Duration ping_limit_{};
    Duration register_limit_{};

    mutable std::mutex mu_;
    std::shared_ptr<tunnel::Device> device_;
    std::shared_ptr<tunnel::Device> trying_;
    identity::Device saved_;
    tunnel::Path path_;
};

}  // namespace pelko::link::devicelink
