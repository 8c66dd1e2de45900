/*
 * Polls a test host's socket table through ss until something listens on a port, without
 * connecting, so the server sees no extra connection.
 */
#include "testing/listening.hpp"

#include <fmt/format.h>

#include <thread>

namespace pelko::testing {

bool wait_for_listener(const NetnsHost& host, std::uint16_t port, Transport transport,
                       std::chrono::milliseconds limit) {
    const auto command =
        fmt::format("ss -H -n {} 'sport = :{}'", transport == Transport::Tcp ? "-lt" : "-ul", port);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto r = host.run(command);
        // ss succeeds even when nothing matches; with -H dropping the header, output means a
        // listener.
        if (r.status == 0 && !r.output.empty()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        // ss cannot wait for a socket; between two looks the server gets on.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace pelko::testing
