#pragma once

// The hub's side of a gateway connection in tests: a blocking TCP client
// that writes instructions and reads them back with the project's decoder,
// every wait bounded by a deadline.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "guac_protocol/decoder.hpp"
#include "guac_protocol/instruction.hpp"

namespace gateway::testing {

using Instruction = guac_protocol::Instruction;
using namespace std::chrono_literals;

class GuacClient {
  public:
    GuacClient(const std::string& host, std::uint16_t port);
    // Sends `secret` (the gateway's 32 bytes) first, as the hub does.
    GuacClient(const std::string& host, std::uint16_t port, const std::string& secret);
    explicit GuacClient(int connected_fd);
    ~GuacClient();
    GuacClient(const GuacClient&) = delete;
    GuacClient& operator=(const GuacClient&) = delete;

    bool send(const Instruction& in);
    bool send_raw(const std::string& bytes);

    // The next instruction; none when the stream ended or the limit passed.
    std::optional<Instruction> next(std::chrono::milliseconds limit = 10s);
    // Reads until an instruction with this opcode; the ones before it are
    // kept in `skipped`.
    std::optional<Instruction> next_of(const std::string& opcode,
                                       std::chrono::milliseconds limit = 10s,
                                       std::vector<Instruction>* skipped = nullptr);
    // Every byte read so far, as received.
    const std::string& received() const { return raw_; }
    // True once the gateway closed the connection (within the limit), after
    // reading whatever was still coming.
    bool closed(std::chrono::milliseconds limit = 10s);
    // Raw bytes up to the peer's close.
    std::string read_to_close(std::chrono::milliseconds limit = 10s);
    // Whether the stream ended (a read returned 0).
    bool ended() const { return ended_; }
    void close_writing();
    int fd() const { return fd_; }

    // Does the handshake for VNC up to `ready` with these connect values
    // (hostname, port, username, password, disable-copy, disable-paste);
    // gives the `ready` or none.
    std::optional<Instruction> open_vnc(const std::vector<std::string>& values,
                                        std::uint32_t width = 1024, std::uint32_t height = 768,
                                        bool jpeg = false);

    // The same for RDP; `values` run on with domain, security,
    // ignore-cert, cert-fingerprints and resize-method.
    std::optional<Instruction> open_rdp(const std::vector<std::string>& values,
                                        std::uint32_t width = 1024, std::uint32_t height = 768,
                                        bool jpeg = false);

  private:
    std::optional<Instruction> open(const std::string& protocol,
                                    const std::vector<std::string>& values, std::uint32_t width,
                                    std::uint32_t height, bool jpeg);
    bool fill(std::chrono::steady_clock::time_point until);

    int fd_ = -1;
    guac_protocol::Decoder decoder_;
    std::deque<Instruction> queue_;
    std::string raw_;
    bool ended_ = false;
};

}  // namespace gateway::testing
