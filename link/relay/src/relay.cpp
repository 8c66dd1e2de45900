// The relay's clients, their queues and the frames between them.

#include "relay/relay.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "mesh/intake.hpp"
#include "mesh/relay_wire.hpp"
#include "mesh/secure_socket.hpp"

namespace pelko::link::relay {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// At most this much goes out to one client in one write.
constexpr std::size_t write_batch = 256 * 1024;
// What one sender's turn sends at most (the largest frame fits).
constexpr std::size_t turn_size = 64 * 1024;
// How often silent clients are looked for.
constexpr auto idle_sweep = std::chrono::seconds(1);

std::string address_text(const tcp::endpoint& e) {
    const auto a = mesh::canonical(e.address());
    if (a.is_v6()) {
        return fmt::format("[{}]:{}", a.to_string(), e.port());
    }
    return fmt::format("{}:{}", a.to_string(), e.port());
}

// What one sender has waiting for a client, and what its turns have left.
struct Waiting {
    std::deque<Bytes> frames;
    std::size_t bytes = 0;
    std::size_t credit = 0;
};

struct Client {
    Client(mesh::SecureSocket s, mesh::Intake::Slot place, const asio::any_io_executor& ex)
        : socket(std::move(s)), key(socket.remote()), slot(std::move(place)), wake(ex) {}

    mesh::SecureSocket socket;
    mesh::PublicKey key;
    mesh::Intake::Slot slot;
    // By sender; the relay's own answers to the client count as the
    // client's. A sender is here while it has frames waiting, and then in
    // `turns` too.
    std::map<mesh::PublicKey, Waiting> waiting;
    std::deque<mesh::PublicKey> turns;
    std::size_t queued = 0;
    asio::steady_timer wake;
    Clock::time_point heard = Clock::now();
    bool closed = false;
};

class Server final : public Relay, public std::enable_shared_from_this<Server> {
  public:
    Server(tcp::acceptor acceptor, Options options)
        : acceptor_(std::move(acceptor)),
          options_(std::move(options)),
          key_(mesh::generate_key_pair()),
          intake_(mesh::caps_for(connections(options_)), warner()),
          sweep_(acceptor_.get_executor()) {
        boost::system::error_code ec;
        local_ = acceptor_.local_endpoint(ec);
    }

    void begin() {
        asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
        asio::co_spawn(acceptor_.get_executor(), sweep(shared_from_this()), asio::detached);
    }

    void stop() override {
        asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
            self->stopped_ = true;
            boost::system::error_code ignored;
            self->acceptor_.close(ignored);
            self->sweep_.cancel();
            auto all = self->clients_;
            for (auto& [k, c] : all) {
                self->drop(*c);
            }
        });
    }

    tcp::endpoint local_endpoint() const override { return local_; }
    const mesh::PublicKey& key() const override { return key_.public_key; }

  private:
    static std::size_t connections(const Options& o) {
        if (o.connections != 0) {
            return o.connections;
        }
        const std::size_t limit = mesh::descriptor_limit();
        return limit > 2 * kept_descriptors ? limit - kept_descriptors : limit / 2;
    }

    mesh::Warn warner() const {
        return [warn = options_.warn](std::string_view text) {
            if (warn) {
                warn(text);
            }
        };
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
        while (!self->stopped_) {
            auto accepted = co_await self->intake_.accept(self->acceptor_);
            if (!accepted) {
                co_return;
            }
            tcp::socket socket = std::move(*accepted);
            boost::system::error_code ec;
            const auto seen = socket.remote_endpoint(ec);
            if (ec) {
                continue;
            }
            auto slot = self->intake_.take(seen.address());
            if (!slot) {
                socket.close(ec);
                continue;
            }
            asio::co_spawn(self->acceptor_.get_executor(),
                           serve(self, std::move(socket), std::move(*slot), seen), asio::detached);
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<Server> self, tcp::socket socket,
                                       mesh::Intake::Slot slot, tcp::endpoint seen) {
        boost::system::error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        mesh::HandshakeOptions o;
        o.pattern = mesh::Pattern::XX;
        o.initiator = false;
        o.local = self->key_.clone();
        o.prologue = mesh::relay_prologue_bytes();
        auto secured = co_await mesh::secure(std::move(socket), std::move(o), {});
        if (!secured || self->stopped_) {
            co_return;
        }
        auto client = std::make_shared<Client>(std::move(*secured), std::move(slot),
                                               self->acceptor_.get_executor());
        if (auto old = self->clients_.find(client->key); old != self->clients_.end()) {
            self->drop(*old->second);
        }
        self->clients_[client->key] = client;
        const std::string text = address_text(seen);
        self->answer(*client,
                     mesh::relay_frame(mesh::RelayFrameType::Seen,
                                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                 text.size())));
        asio::co_spawn(self->acceptor_.get_executor(), write_loop(self, client), asio::detached);
        Bytes text_in;
        for (;;) {
            auto r = co_await client->socket.read(text_in);
            if (!r || client->closed) {
                break;
            }
            client->heard = Clock::now();
            auto frame = mesh::parse_relay_frame(text_in);
            if (!frame) {
                break;
            }
            if (frame->type == mesh::RelayFrameType::Send) {
                auto to = self->clients_.find(frame->key);
                if (to == self->clients_.end()) {
                    self->answer(*client,
                                 mesh::relay_frame(mesh::RelayFrameType::Gone, frame->key, {}));
                } else if (!self->enqueue(*to->second, client->key,
                                          mesh::relay_frame(mesh::RelayFrameType::Receive,
                                                            client->key, frame->body))) {
                    self->dropped_from(seen);
                }
            } else if (frame->type == mesh::RelayFrameType::Ping) {
                self->answer(*client, mesh::relay_frame(mesh::RelayFrameType::Pong, frame->body));
            } else if (frame->type != mesh::RelayFrameType::Pong) {
                // Only the relay sends the other kinds.
                break;
            }
        }
        self->drop(*client);
    }

    // Sends each client's waiting frames, every sender in turn: a turn
    // sends up to turn_size of a sender's frames (and what its last turn
    // left unused), so that each sender gets an equal share of the
    // client's connection however large its frames are.
    static asio::awaitable<void> write_loop(std::shared_ptr<Server> self,
                                            std::shared_ptr<Client> client) {
        std::vector<Bytes> batch;
        std::vector<std::span<const std::uint8_t>> texts;
        while (!client->closed) {
            if (client->turns.empty()) {
                client->wake.expires_at(asio::steady_timer::time_point::max());
                co_await client->wake.async_wait(as_result);
                continue;
            }
            batch.clear();
            texts.clear();
            std::size_t size = 0;
            while (!client->turns.empty() && size < write_batch) {
                const mesh::PublicKey sender = client->turns.front();
                client->turns.pop_front();
                auto it = client->waiting.find(sender);
                Waiting& w = it->second;
                w.credit += turn_size;
                while (!w.frames.empty() && w.frames.front().size() <= w.credit &&
                       size < write_batch) {
                    const std::size_t n = w.frames.front().size();
                    w.credit -= n;
                    w.bytes -= n;
                    client->queued -= n;
                    size += n;
                    batch.push_back(std::move(w.frames.front()));
                    w.frames.pop_front();
                }
                if (w.frames.empty()) {
                    client->waiting.erase(it);
                } else {
                    client->turns.push_back(sender);
                }
            }
            for (const auto& b : batch) {
                texts.emplace_back(b);
            }
            const std::span<const std::span<const std::uint8_t>> all(texts);
            auto w = co_await client->socket.write(all);
            if (!w) {
                self->drop(*client);
            }
        }
    }

    // Closes the clients that have said nothing for the idle limit.
    static asio::awaitable<void> sweep(std::shared_ptr<Server> self) {
        while (!self->stopped_) {
            self->sweep_.expires_after(idle_sweep);
            co_await self->sweep_.async_wait(as_result);
            const auto now = Clock::now();
            std::vector<std::shared_ptr<Client>> silent;
            for (const auto& [k, c] : self->clients_) {
                if (now - c->heard > self->options_.idle_limit) {
                    silent.push_back(c);
                }
            }
            for (auto& c : silent) {
                self->drop(*c);
            }
        }
    }

    // Queues a frame from `sender` for a client; false when it was dropped
    // instead: the sender is over its budget there, or the client's queue
    // is full and the sender holds more than its share of it.
    bool enqueue(Client& to, const mesh::PublicKey& sender, Bytes frame) {
        if (to.closed) {
            return true;
        }
        const std::size_t n = frame.size();
        auto it = to.waiting.find(sender);
        const std::size_t has = it == to.waiting.end() ? 0 : it->second.bytes;
        const std::size_t senders = to.turns.size() + (it == to.waiting.end() ? 1 : 0);
        if (has + n > options_.sender_budget ||
            (to.queued + n > options_.queue_limit && has + n > options_.queue_limit / senders)) {
            return false;
        }
        if (it == to.waiting.end()) {
            it = to.waiting.emplace(sender, Waiting{}).first;
            to.turns.push_back(sender);
        }
        it->second.frames.push_back(std::move(frame));
        it->second.bytes += n;
        to.queued += n;
        to.wake.cancel();
        return true;
    }

    // The relay's own answer to a client, within the client's budget.
    void answer(Client& c, Bytes frame) { enqueue(c, c.key, std::move(frame)); }

    void dropped_from(const tcp::endpoint& sender) {
        const auto a = mesh::canonical(sender.address());
        if (options_.warn && dropped_.due(a)) {
            options_.warn(fmt::format(
                "dropping messages from {}: more wait for their receiver than one sender may have",
                a.to_string()));
        }
    }

    void drop(Client& c) {
        if (c.closed) {
            return;
        }
        c.closed = true;
        c.socket.close();
        c.slot.release();
        c.wake.cancel();
        c.waiting.clear();
        c.turns.clear();
        c.queued = 0;
        if (auto it = clients_.find(c.key); it != clients_.end() && it->second.get() == &c) {
            clients_.erase(it);
        }
    }

    tcp::acceptor acceptor_;
    Options options_;
    mesh::KeyPair key_;
    mesh::Intake intake_;
    asio::steady_timer sweep_;
    mesh::Warnings dropped_;
    tcp::endpoint local_;
    std::map<mesh::PublicKey, std::shared_ptr<Client>> clients_;
    bool stopped_ = false;
};

}  // namespace

std::shared_ptr<Relay> Relay::start(tcp::acceptor acceptor, Options options) {
    auto s = std::make_shared<Server>(std::move(acceptor), std::move(options));
    s->begin();
    return s;
}

}  // namespace pelko::link::relay
