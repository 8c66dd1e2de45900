#pragma once

// Real RDP desktops for the tests, each in a network-namespace test host:
// xrdp (TLS with a certificate made for the test) in front of an Xvnc whose
// VNC password is the RDP one, or FreeRDP's shadow server on an Xvfb,
// network level authentication only, its users in an NTLM SAM file. X
// clients run against the desktop's display inside the host.

#include <cstdint>
#include <optional>
#include <string>

#include "support/desktop.hpp"
#include "testing/netns.hpp"

namespace gateway::testing {

enum class RdpServer { Xrdp, Shadow };

class RdpDesktop {
  public:
    // xrdp presents `certificate` ("cert.pem", or "other.pem": the same key
    // in another certificate; "expired.pem": the first, long expired). The
    // X server's screen is `width` by `height`.
    RdpDesktop(RdpServer server, const std::string& user, const std::string& password,
               const std::string& certificate = "cert.pem", std::uint32_t width = 1024,
               std::uint32_t height = 768);
    ~RdpDesktop();
    RdpDesktop(const RdpDesktop&) = delete;
    RdpDesktop& operator=(const RdpDesktop&) = delete;

    bool running() const { return running_; }
    const std::string& address() const { return host_.address(); }
    std::uint16_t port() const { return 3389; }
    // "sha256:" and the colon-separated digest of one of the certificates.
    std::string fingerprint(const std::string& certificate = "cert.pem") const;

    // Runs an X client (a shell line) on the desktop's display.
    pelko::testing::CommandResult x(const std::string& command) const;
    // Starts one in the background, its output into `log` (a file name).
    void start_x(const std::string& command, const std::string& log);
    std::string read(const std::string& log) const;
    std::optional<RgbImage> screenshot() const;
    // Ends the RDP server.
    void kill_server();

  private:
    pelko::testing::NetnsHost host_;
    std::string folder_;
    std::string display_;
    pid_t server_ = -1;
    bool running_ = false;
};

}  // namespace gateway::testing
