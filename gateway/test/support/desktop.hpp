#pragma once

// Real VNC desktops for the tests: an Xvnc (TigerVNC) on a display it picks
// itself among the free ones (X lock files in /tmp are machine-wide), with
// its RFB port on the loopback, and X clients run against it; and a canvas
// that rebuilds the desktop from the gateway's drawing instructions.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guac_protocol/instruction.hpp"

namespace gateway::testing {

struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;
};

enum class Server { Xvnc, X11vncOnXvfb };

class Xvnc {
  public:
    // `password` empty: security type None only; otherwise VncAuth only.
    // With X11vncOnXvfb, an Xvfb served by x11vnc (no password).
    Xvnc(std::uint32_t width, std::uint32_t height, const std::string& password = "",
         Server server = Server::Xvnc);
    ~Xvnc();
    Xvnc(const Xvnc&) = delete;
    Xvnc& operator=(const Xvnc&) = delete;

    bool running() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    const std::string& display() const { return display_; }
    void kill();

    // Runs an X client command (one simple command, ended after a minute)
    // against the display; its status and output.
    std::pair<int, std::string> run(const std::string& command) const;
    // Starts an X client in the background; stopped with the server.
    void start(const std::string& command);
    // The root window as `xwd -root` gives it, as RGB.
    std::optional<RgbImage> screenshot() const;

  private:
    pid_t start_x(std::vector<std::string> args, std::string& display);

    pid_t pid_ = -1;
    pid_t x11vnc_ = -1;
    std::vector<pid_t> clients_;
    std::uint16_t port_ = 0;
    std::string display_;
    std::string folder_;
};

// The desktop as the hub would draw it from the gateway's instructions.
class Canvas {
  public:
    // Applies one instruction; false when it is malformed.
    bool apply(const guac_protocol::Instruction& in);
    const RgbImage& image() const { return image_; }
    std::size_t copies() const { return copies_; }
    std::size_t sizes() const { return sizes_; }

  private:
    RgbImage image_;
    std::optional<guac_protocol::Instruction> rect_;
    std::string mimetype_;
    std::uint64_t img_x_ = 0, img_y_ = 0;
    std::string blob_;
    std::size_t copies_ = 0;
    std::size_t sizes_ = 0;
};

// The image of an `xwd -root` dump of a 32-bit display.
std::optional<RgbImage> read_xwd(const std::string& xwd);

// Decodes a PNG or JPEG into RGB.
std::optional<RgbImage> decode_image(const std::string& mimetype, const std::string& bytes);

}  // namespace gateway::testing
