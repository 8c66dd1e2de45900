#pragma once

// Sign-ins in progress at once, in all and per client: each waits for one
// of the two verification permits, which a crowd of wrong passwords could
// otherwise queue behind without end. Past the bound a sign-in is refused
// at once, with a sentence that says to try again.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

namespace hub::fleet::access::sign_ins {

// Sign-ins from the start of their procedure to the end of their
// verification, at most: in all, and per client (an IPv4 address, an IPv6
// address's /64). About half a second of verifications in all.
inline constexpr std::size_t at_once = 32;
inline constexpr std::size_t at_once_per_client = 4;

inline constexpr std::string_view kText = "Too many sign-ins at once; try again in a moment.";

// How a client is counted: by its /64 on the network, by its whole
// address behind the link socket, whose devices share one /64.
enum class Counting { Network, Address };

// A sign-in's place among those in progress; given back when dropped.
class Place {
  public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

  private:
    friend std::optional<Place> take(const boost::asio::ip::address& client, Counting counting);
    explicit Place(boost::asio::ip::address counted) : counted_(counted), held_(true) {}
    void give_back() noexcept;

    boost::asio::ip::address counted_;
    bool held_ = false;
};

// A place for a sign-in from `client`, or none when as many as may are in
// progress, in all or from the client.
std::optional<Place> take(const boost::asio::ip::address& client,
                          Counting counting = Counting::Network);

// Sign-ins in progress now (for the tests).
std::size_t in_progress();

}  // namespace hub::fleet::access::sign_ins
