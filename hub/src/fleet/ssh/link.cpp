/*
 * Opens a signed-in SSH link to a device and runs commands or an SFTP stream over it. Opening goes
 * from the accepted host key through a handshake turn, the TCP connect and the key exchange to the
 * stored secret and the sign-in, so no secret is loaded for a server whose key was refused. Time
 * limits wrap whole coroutines from outside, which is why an open channel is kept in the caller's
 * frame, where it outlives an exchange that was cut off.
 */
#include "fleet/ssh/link.hpp"

#include "fleet/credentials/credentials.hpp"
#include "fleet/credentials/host.hpp"
#include "fleet/ssh/config.hpp"
#include "fleet/ssh/handshakes.hpp"
#include "fleet/ssh/observer.hpp"
#include "fleet/ssh/sign_in.hpp"
#include "fleet/trust/store.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::ssh::link {

namespace {

using K = Error::Kind;

// Only a failed connection counts as Lost; a refusal and a channel closed before its answer both
// become CommandRefused.
Error channel_failure(ChannelError e) {
    return Error::of(e == ChannelError::Lost ? K::Lost : K::CommandRefused);
}

}  // namespace

namespace connect {

asio::awaitable<std::expected<Socket, Error>> reach(std::string host, std::uint16_t port,
                                                    targets::AddressPolicy policy,
                                                    targets::Overrides overrides) {
    std::optional<std::chrono::milliseconds> each = kPerAddress;
    auto socket =
        co_await ssh::connect(std::move(host), port, std::move(policy), each, std::move(overrides));
    if (!socket) {
        co_return std::unexpected(Error::of(socket.error()));
    }
    co_return std::move(*socket);
}

namespace {

// The database connection lives only as long as this call, so none is held here during the sign-in
// that follows.
asio::awaitable<std::expected<credentials::ssh::SshSecret, Error>> load_secret(
    pg::Pool pool, std::shared_ptr<const credentials::vault::Vault> vault,
    credentials::DeviceBinding binding) {
    auto db = co_await pool.acquire();
    if (!db) {
        co_return std::unexpected(
            Error::from_credentials(credentials::Error::database(db.error())));
    }
    auto loaded = co_await credentials::load_ssh(*db, *vault, binding);
    if (!loaded) {
        if (loaded.error().kind == credentials::Error::Kind::EnteredForOtherHost) {
            co_return std::unexpected(Error::of(K::CredentialForOtherHost));
        }
        co_return std::unexpected(Error::from_credentials(std::move(loaded.error())));
    }
    if (!*loaded) {
        co_return std::unexpected(Error::of(K::NoCredential));
    }
    co_return std::move(**loaded);
}

// Every step of opening, without the overall limit.
asio::awaitable<std::expected<SshLink, Error>> opened(
    pg::Pool pool, std::shared_ptr<const credentials::vault::Vault> vault,
    targets::AddressPolicy policy, devices::Device device) {
    if (!device.ssh.enabled) {
        co_return std::unexpected(Error::of(K::SshOff));
    }
    // Named copies throughout: GCC 12 can destroy temporaries of a co_await
    // expression twice.
    pg::Pool trust_pool = pool;
    // Checked before a turn is taken, so a device without an accepted key gets no connection and
    // holds up no other handshake.
    auto accepted = co_await trust::host_key(std::move(trust_pool), device.id);
    if (!accepted) {
        co_return std::unexpected(Error::from_trust(std::move(accepted.error())));
    }
    if (!*accepted) {
        co_return std::unexpected(Error::of(K::NoHostKey));
    }
    // Held from the connect to the end of the sign-in.
    auto taking = handshakes::take(device.host, device.ssh.port);
    // Being a local, the turn is also given back on each early return below, and it is kept
    // through the pauses between tries. Waiting for it counts against kOpenLimit.
    handshakes::Turn turn = co_await std::move(taking);
    std::expected<Connection, Handshake> connection = std::unexpected(Handshake::Dropped);
    for (int tries = 1;; ++tries) {
        std::string host = device.host;
        auto reaching = reach(std::move(host), device.ssh.port, policy);
        auto socket = co_await std::move(reaching);
        if (!socket) {
            co_return std::unexpected(std::move(socket.error()));
        }
        auto [watcher, report] = observer::Observer::expecting((*accepted)->key);
        auto opening =
            Connection::open(std::move(*socket), link::connect::config(), std::move(watcher));
        connection = co_await std::move(opening);
        // Only Dropped is tried again; a refused key or a failed key exchange ends the loop at
        // once. With 4 attempts the pauses are 150, 300 and 450 ms, 900 ms in all, and the last
        // drop leaves without a pause.
        if (connection || connection.error() != Handshake::Dropped ||
            tries == handshakes::kAttempts) {
            break;
        }
        co_await runtime::sleep_for(handshakes::kDropPause * tries);
    }
    // Anything but a refused key, a drop on the last try included, is reported as NoKeyExchange.
    if (!connection) {
        co_return std::unexpected(Error::of(
            connection.error() == Handshake::KeyRefused ? K::HostKeyChanged : K::NoKeyExchange));
    }
    credentials::DeviceBinding binding(device.id, device.host);
    auto secret = co_await load_secret(std::move(pool), std::move(vault), std::move(binding));
    if (!secret) {
        co_return std::unexpected(std::move(secret.error()));
    }
    // The secret is dropped (and wiped) at the end of this scope, whatever
    // the sign-in gave.
    const credentials::ssh::SshSecret held = std::move(*secret);
    std::string user = device.ssh.username;
    auto signed_in = co_await sign_in::authenticate(*connection, std::move(user), held);
    if (!signed_in) {
        co_return std::unexpected(Error::of(signed_in.error()));
    }
    co_return SshLink(std::move(*connection));
}

}  // namespace

}  // namespace connect

asio::awaitable<std::expected<SshLink, Error>> link(
    pg::Pool pool, std::shared_ptr<const credentials::vault::Vault> vault,
    targets::AddressPolicy policy, devices::Device device) {
    auto opening =
        connect::opened(std::move(pool), std::move(vault), std::move(policy), std::move(device));
    auto timed = co_await runtime::timeout(kOpenLimit, std::move(opening));
    // Past the limit the outer result is empty and becomes Timeout; otherwise the inner one is
    // passed on unchanged, with its own error if a step failed.
    if (!timed) {
        co_return std::unexpected(Error::of(K::Timeout));
    }
    co_return std::move(*timed);
}

namespace run {

// The exchange of one command; the channel, once open, goes to `slot` so
// that the caller closes it whatever happens here.
asio::awaitable<std::expected<CommandOutput, Error>> run(Connection* connection, std::string line,
                                                         std::optional<Channel>* slot) {
    auto opened = co_await connection->open_session();
    if (!opened) {
        co_return std::unexpected(channel_failure(opened.error()));
    }
    // Stored before the exec request, so the caller can close the channel even if the limit
    // strikes while the device has not answered.
    slot->emplace(std::move(*opened));
    Channel& channel = **slot;
    auto asked = co_await channel.exec(std::move(line));
    // A channel the device closed before it answered ends below, with
    // whatever it sent.
    if (!asked && asked.error() != ChannelError::Closed) {
        co_return std::unexpected(channel_failure(asked.error()));
    }
    CommandOutput out;
    for (;;) {
        auto m = co_await channel.next();
        if (!m) {
            co_return std::unexpected(Error::of(K::Lost));
        }
        switch (m->kind) {
            case ChannelMessage::Kind::Data: {
                // The kept output never exceeds kOutputCap, so this cannot wrap below zero. With
                // 4,194,300 bytes held, room is 4: a message of 10 bytes adds its first 4 and ends
                // the run as truncated, while one of exactly 4 fits and reading goes on.
                const std::size_t room = kOutputCap - out.standard_output.size();
                if (m->bytes.size() > room) {
                    out.standard_output.append(m->bytes, 0, room);
                    out.truncated = true;
                    out.exit_status.reset();
                    co_return out;
                }
                out.standard_output.append(m->bytes);
                break;
            }
            case ChannelMessage::Kind::ExitStatus:
                out.exit_status = m->status;
                break;
            // Only Close ends the command normally, so an exit status arriving after the end of
            // file is still taken; without one it stays empty.
            case ChannelMessage::Kind::Close:
                co_return out;
            default:
                // Standard error, end of file, an exit signal: not kept.
                break;
        }
    }
}

asio::awaitable<std::expected<ByteStream, Error>> start_sftp(Connection* connection,
                                                             std::optional<Channel>* slot) {
    auto opened = co_await connection->open_session();
    if (!opened) {
        co_return std::unexpected(channel_failure(opened.error()));
    }
    slot->emplace(std::move(*opened));
    std::string name = "sftp";
    auto asked = co_await (*slot)->subsystem(std::move(name));
    if (!asked) {
        co_return std::unexpected(channel_failure(asked.error()));
    }
    // Taken out of the slot so that the stream is its one owner; after a refused request it stays
    // in the slot and is dropped with the caller's frame.
    Channel channel = std::move(**slot);
    slot->reset();
    co_return ByteStream(std::move(channel));
}

}  // namespace run

asio::awaitable<std::expected<CommandOutput, Error>> SshLink::run(FixedCommand command,
                                                                  std::chrono::milliseconds limit) {
    std::optional<Channel> channel;
    std::string line = command.line();
    auto exchange = run::run(&connection_, std::move(line), &channel);
    auto timed = co_await runtime::timeout(limit, std::move(exchange));
    // Runs after success, failure and time limit alike, and outside the limit: a command given 5 s
    // may thus take about 6 s. The slot is empty if no channel was opened.
    if (channel) {
        co_await channel->close(kCloseWait);
    }
    if (!timed) {
        co_return std::unexpected(Error::of(K::TimeLimit));
    }
    co_return std::move(*timed);
}

asio::awaitable<std::expected<ByteStream, Error>> SshLink::sftp(std::chrono::milliseconds limit) {
    std::optional<Channel> channel;
    auto starting = run::start_sftp(&connection_, &channel);
    // A channel still in the slot past the limit is closed by its destructor, without the wait
    // that run makes.
    auto timed = co_await runtime::timeout(limit, std::move(starting));
    if (!timed) {
        co_return std::unexpected(Error::of(K::TimeLimit));
    }
    co_return std::move(*timed);
}

asio::awaitable<void> SshLink::close() {
    co_await connection_.disconnect();
}

asio::awaitable<std::expected<std::string, Error>> ByteStream::read() {
    // Once the end is seen, later reads return the empty string at once without asking the
    // channel.
    while (!ended_) {
        auto m = co_await channel_.next();
        if (!m) {
            co_return std::unexpected(Error::of(K::Lost));
        }
        switch (m->kind) {
            case ChannelMessage::Kind::Data:
                // An empty message is skipped, because an empty result tells the caller that the
                // stream has ended.
                if (!m->bytes.empty()) {
                    co_return std::move(m->bytes);
                }
                break;
            case ChannelMessage::Kind::Eof:
            case ChannelMessage::Kind::Close:
                ended_ = true;
                break;
            default:
                break;
        }
    }
    co_return std::string();
}

asio::awaitable<std::expected<void, Error>> ByteStream::write(std::string bytes) {
    auto sent = co_await channel_.write(std::move(bytes));
    // Whatever the channel error was, the caller sees Lost, also when the device merely closed the
    // channel.
    if (!sent) {
        co_return std::unexpected(Error::of(K::Lost));
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<void> ByteStream::close() {
    co_await channel_.close(kCloseWait);
}

}  // namespace hub::fleet::ssh::link
