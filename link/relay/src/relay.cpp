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

#include "mesh/relay_wire.hpp"
#include "mesh/secure_socket.hpp"

namespace pelko::link::relay {

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// At most this much goes out to one client in one write.
constexpr std::size_t write_batch = 256 * 1024;

std::string address_text(const tcp::endpoint& e) {
    const auto a = e.address();
    if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
        return fmt::format("[{}]:{}", a.to_string(), e.port());
    }
    if (a.is_v6()) {
        return fmt::format("{}:{}",
                           asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string(),
                           e.port());
    }
    return fmt::format("{}:{}", a.to_string(), e.port());
}

struct Client {
    Client(mesh::SecureSocket s, const asio::any_io_executor& ex)
        : socket(std::move(s)), key(socket.remote()), wake(ex) {}

    mesh::SecureSocket socket;
    mesh::PublicKey key;
    std::deque<Bytes> queue;
    std::size_t queued = 0;
    asio::steady_timer wake;
    bool closed = false;
};

class Server final : public Relay, public std::enable_shared_from_this<Server> {
  public:
    Server(tcp::acceptor acceptor, Options options)
        : acceptor_(std::move(acceptor)), options_(options), key_(mesh::generate_key_pair()) {
        boost::system::error_code ec;
        local_ = acceptor_.local_endpoint(ec);
    }

    void begin() {
        asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
    }

    void stop() override {
        asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
            self->stopped_ = true;
            boost::system::error_code ignored;
            self->acceptor_.close(ignored);
            auto all = self->clients_;
            for (auto& [k, c] : all) {
                self->drop(*c);
            }
        });
    }

    tcp::endpoint local_endpoint() const override { return local_; }
    const mesh::PublicKey& key() const override { return key_.public_key; }

  private:
    static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor_.async_accept(as_result);
            if (ec) {
                if (self->stopped_ || ec == asio::error::operation_aborted) {
                    co_return;
                }
                // Out of descriptors and the like: the next accept may work.
                continue;
            }
            asio::co_spawn(self->acceptor_.get_executor(), serve(self, std::move(socket)),
                           asio::detached);
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<Server> self, tcp::socket socket) {
        boost::system::error_code ec;
        const auto seen = socket.remote_endpoint(ec);
        if (ec) {
            co_return;
        }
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
        auto client = std::make_shared<Client>(std::move(*secured), self->acceptor_.get_executor());
        if (auto old = self->clients_.find(client->key); old != self->clients_.end()) {
            self->drop(*old->second);
        }
        self->clients_[client->key] = client;
        const std::string text = address_text(seen);
        self->enqueue(
            *client, mesh::relay_frame(mesh::RelayFrameType::Seen,
                                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                 text.size())));
        asio::co_spawn(self->acceptor_.get_executor(), write_loop(self, client), asio::detached);
        Bytes text_in;
        for (;;) {
            auto r = co_await client->socket.read(text_in);
            if (!r || client->closed) {
                break;
            }
            auto frame = mesh::parse_relay_frame(text_in);
            if (!frame) {
                break;
            }
            if (frame->type == mesh::RelayFrameType::Send) {
                auto to = self->clients_.find(frame->key);
                if (to == self->clients_.end()) {
                    self->enqueue(*client,
                                  mesh::relay_frame(mesh::RelayFrameType::Gone, frame->key, {}));
                } else {
                    self->enqueue(*to->second, mesh::relay_frame(mesh::RelayFrameType::Receive,
                                                                 client->key, frame->body));
                }
            } else if (frame->type == mesh::RelayFrameType::Ping) {
                self->enqueue(*client, mesh::relay_frame(mesh::RelayFrameType::Pong, frame->body));
            } else if (frame->type != mesh::RelayFrameType::Pong) {
                // Only the relay sends the other kinds.
                break;
            }
        }
        self->drop(*client);
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Server> self,
                                            std::shared_ptr<Client> client) {
        std::vector<Bytes> batch;
        std::vector<std::span<const std::uint8_t>> texts;
        while (!client->closed) {
            if (client->queue.empty()) {
                client->wake.expires_at(asio::steady_timer::time_point::max());
                co_await client->wake.async_wait(as_result);
                continue;
            }
            batch.clear();
            texts.clear();
            std::size_t size = 0;
            while (!client->queue.empty() && size < write_batch) {
                size += client->queue.front().size();
                batch.push_back(std::move(client->queue.front()));
                client->queue.pop_front();
            }
            for (const auto& b : batch) {
                texts.emplace_back(b);
            }
            const std::span<const std::span<const std::uint8_t>> all(texts);
            auto w = co_await client->socket.write(all);
            client->queued -= std::min(client->queued, size);
            if (!w) {
                self->drop(*client);
            }
        }
    }

    void enqueue(Client& c, Bytes frame) {
        if (c.closed) {
            return;
        }
        c.queued += frame.size();
        if (c.queued > options_.queue_limit) {
            drop(c);
            return;
        }
        c.queue.push_back(std::move(frame));
        c.wake.cancel();
    }

    void drop(Client& c) {
        if (c.closed) {
            return;
        }
        c.closed = true;
        c.socket.close();
        c.wake.cancel();
        c.queue.clear();
        c.queued = 0;
        if (auto it = clients_.find(c.key); it != clients_.end() && it->second.get() == &c) {
            clients_.erase(it);
        }
    }

    tcp::acceptor acceptor_;
    Options options_;
    mesh::KeyPair key_;
    tcp::endpoint local_;
    std::map<mesh::PublicKey, std::shared_ptr<Client>> clients_;
    bool stopped_ = false;
};

}  // namespace

std::shared_ptr<Relay> Relay::start(tcp::acceptor acceptor, Options options) {
    auto s = std::make_shared<Server>(std::move(acceptor), options);
    s->begin();
    return s;
}

}  // namespace pelko::link::relay
