#pragma once

// A loopback listener of another user (nobody), for tests of what a client
// sends to a port its own user does not hold. Needs root.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pelko::testing {

// Listens on `address` ("127.0.0.1" or "::1") at a free port as nobody; to
// each connection that sends something it answers one HTTP/1.1 error, as a
// stray web server would, and keeps what it was sent.
class OtherUsersListener {
  public:
    explicit OtherUsersListener(std::string_view address = "127.0.0.1");
    ~OtherUsersListener();
    OtherUsersListener(const OtherUsersListener&) = delete;
    OtherUsersListener& operator=(const OtherUsersListener&) = delete;

    // 0 when it could not start.
    std::uint16_t port() const { return port_; }

    // Stops it, and gives every byte that connections sent it.
    std::string received();

  private:
    void stop();

    pid_t child_ = -1;
    int data_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace pelko::testing
