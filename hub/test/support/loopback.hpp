#pragma once

// A router served on a loopback port through the hub's own HTTP serving
// (the listener's connection code, its stream taking included), for tests
// whose clients are real programs. Every request carries its peer as the
// client address, as admission attaches it.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "http/router.hpp"

namespace hub::test_support {

class Loopback {
  public:
    // `send_buffer`: the kernel's send buffer of each connection, in bytes,
    // fixed; 0 leaves the kernel's own, which grows with the connection.
    Loopback(boost::asio::any_io_executor ex, http::Router router, int send_buffer = 0);
    ~Loopback();
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    unsigned short port() const { return port_; }

    struct State;

  private:
    std::shared_ptr<State> st_;
    unsigned short port_ = 0;
};

}  // namespace hub::test_support
