#pragma once

// The tunnel's instruction filter, the security boundary between the
// browser and the gateway: the browser may send only the input, clipboard,
// file and argument instructions the device's settings allow, and only the
// sign-in values the gateway asked for; the gateway may deliver only the
// downloads and clipboard contents the settings allow. A value owned by one
// relay, changed by each call; no input or output, no time.

#include <bitset>

#include "fleet/sessions/model.hpp"
#include "fleet/sessions/tunnel/client.hpp"
#include "guac_protocol/instruction.hpp"

namespace hub::fleet::sessions::tunnel::relay {

using guac_protocol::Instruction;

// What the opening took from the device, fixed for the session.
struct Switches {
    Protocol protocol = Protocol::Vnc;  // Rdp or Vnc
    bool upload = false;
    bool download = false;
    bool copy = false;   // clipboard from the device to the browser
    bool paste = false;  // clipboard from the browser to the device
    bool microphone = false;
    bool shared_drive = false;
};

// The decision on one browser instruction: pass `instruction` to the
// gateway, reply it to the browser, drop it, pass it and end with
// `reason`, or end the session as a protocol error writing nothing.
struct ClientVerdict {
    enum class Kind { Pass, Reply, Ignore, Close, Refuse };
    Kind kind = Kind::Refuse;
    Instruction instruction;
    EndReason reason = EndReason::Operator;  // Close
};

// The decision on one gateway instruction: pass `instruction` to the
// browser, drop it, write it back to the gateway, or send it to the browser
// and end with `reason`.
struct GatewayVerdict {
    enum class Kind { Pass, Ignore, Reply, Close };
    Kind kind = Kind::Ignore;
    Instruction instruction;
    EndReason reason = EndReason::RemoteClosed;  // Close
};

class Relay {
  public:
    explicit Relay(Switches switches) : switches_(switches) {}

    ClientVerdict on_client(Instruction in);
    GatewayVerdict on_gateway(Instruction in);

    // For tests and the fuzz target: the sets as they stand.
    using Streams = std::bitset<client::kStreams>;
    const Streams& client_streams() const { return client_streams_; }
    const Streams& refused_client_streams() const { return refused_client_streams_; }
    const Streams& refused_gateway_streams() const { return refused_gateway_streams_; }

  private:
    // The sign-in values a browser may supply when asked.
    enum Argument : unsigned { Username = 1, Password = 2, Domain = 4 };

    ClientVerdict open_stream(Instruction in, std::size_t min_args, std::size_t at);
    ClientVerdict on_stream(Instruction in);
    GatewayVerdict on_gateway_stream(Instruction in);
    ClientVerdict on_argv(Instruction in);
    unsigned argument_bit(std::string_view name) const;
    void open(std::uint32_t index);
    void refuse(std::uint32_t index);

    Switches switches_;
    unsigned pending_arguments_ = 0;
    Streams client_streams_;
    Streams refused_client_streams_;
    Streams refused_gateway_streams_;
};

// The answer to a download the settings refuse.
Instruction refused_download(std::uint32_t index);

}  // namespace hub::fleet::sessions::tunnel::relay
