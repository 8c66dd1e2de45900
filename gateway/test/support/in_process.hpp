#pragma once

// A session served in this process: `session::serve` on a runtime of two
// threads over a loopback connection whose other end is a GuacClient, with
// settings the test may shorten. Devices on the loopback are served, as
// every desktop of these tests is there.

#include <future>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"
#include "session/ended.hpp"
#include "session/settings.hpp"
#include "support/guac_client.hpp"

namespace gateway::testing {

class InProcessSession {
  public:
    explicit InProcessSession(session::Settings settings = {},
                              std::string connection_id = "$0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    ~InProcessSession();

    GuacClient& hub() { return *client_; }
    // The session's end reason, once it ended (at most `limit`).
    std::optional<session::Ended> ended(std::chrono::milliseconds limit = 10s);

  private:
    std::unique_ptr<runtime::Runtime> runtime_;
    std::unique_ptr<GuacClient> client_;
    std::future<session::Ended> result_;
    std::optional<session::Ended> ended_;
};

}  // namespace gateway::testing
