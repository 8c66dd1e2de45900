#pragma once

// The hub's own SSH link to a device, for its background work: opened only
// with SSH turned on, against the host key the operator accepted and with
// the stored credential, within 10 seconds; it runs only fixed commands,
// keeping at most 4 MiB of their standard output.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "fleet/credentials/ssh.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/ssh/connection.hpp"
#include "fleet/ssh/link/command.hpp"
#include "fleet/ssh/link/error.hpp"
#include "fleet/targets/targets.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::ssh::link {

using command::FixedCommand;

// Opening a link, from start to signed in.
inline constexpr std::chrono::seconds kOpenLimit{10};
// The TCP connect to one address of the device while opening.
inline constexpr std::chrono::seconds kPerAddress{3};
// Standard output kept of one command.
inline constexpr std::size_t kOutputCap = 4'194'304;
// Waiting for a command's channel to close.
inline constexpr std::chrono::seconds kCloseWait{1};

struct CommandOutput {
    std::string standard_output;  // at most kOutputCap bytes
    // None when the device reported none, or the output was cut.
    std::optional<std::uint32_t> exit_status;
    bool truncated = false;
};

// The SFTP subsystem's channel as a byte stream, for an SFTP client.
class ByteStream {
  public:
    explicit ByteStream(Channel channel) : channel_(std::move(channel)) {}

    // The next bytes the device sent; empty once the stream has ended (end
    // of file or close). Lost when the connection failed.
    asio::awaitable<std::expected<std::string, Error>> read();
    asio::awaitable<std::expected<void, Error>> write(std::string bytes);
    // The bytes from `from` on, handed over without waiting for them to be
    // sent; a failure ends the stream, so the next read tells of it.
    void queue(std::string bytes, std::size_t from = 0) {
        channel_.queue_write(std::move(bytes), from);
    }
    // Closes the channel, waiting at most kCloseWait for the device.
    asio::awaitable<void> close();

  private:
    Channel channel_;
    bool ended_ = false;
};

class SshLink {
  public:
    explicit SshLink(Connection connection) : connection_(std::move(connection)) {}

    // Runs the command on a session channel of its own under `limit`
    // (TimeLimit past it); the channel is closed afterwards in any case.
    // A non-zero exit status is the caller's to judge.
    asio::awaitable<std::expected<CommandOutput, Error>> run(FixedCommand command,
                                                             std::chrono::milliseconds limit);

    // Starts the "sftp" subsystem on a new channel under `limit`.
    asio::awaitable<std::expected<ByteStream, Error>> sftp(std::chrono::milliseconds limit);

    // Ends the link with a disconnect message and waits until it is sent.
    asio::awaitable<void> close();

  private:
    Connection connection_;
};

// Opens the link to `device` within kOpenLimit.
asio::awaitable<std::expected<SshLink, Error>> link(
    pg::Pool pool, std::shared_ptr<const credentials::vault::Vault> vault,
    targets::AddressPolicy policy, devices::Device device);

namespace connect {

// The device's host resolved under the policy for `port`, and the first of
// its addresses that accepts a TCP connection within kPerAddress. Names in
// `overrides` stand for their addresses (tests).
asio::awaitable<std::expected<Socket, Error>> reach(std::string host, std::uint16_t port,
                                                    targets::AddressPolicy policy,
                                                    targets::Overrides overrides = {});

}  // namespace connect

}  // namespace hub::fleet::ssh::link
