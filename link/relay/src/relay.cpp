// The relay's clients, their queues and the frames between them.

#include "relay/relay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
// From this many bytes a record is opened, or a write's records sealed, on a
// sealing thread: below it the hand-over costs more than the work it moves.
constexpr std::size_t hand_over_from = 16 * 1024;
// Records one client's reader has away on the sealing threads at most; it
// reads on meanwhile, so that opening one overlaps reading the next.
constexpr std::size_t records_away = 8;
// Record buffers kept for reuse, so that a long record's room is not taken
// from the system and given back for every record.
constexpr std::size_t spare_records = 64;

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

using Strand = asio::strand<asio::thread_pool::executor_type>;

struct Client {
    Client(mesh::SecureSocket s, mesh::Intake::Slot place, const asio::any_io_executor& ex,
           Strand sealing)
        : socket(std::move(s)),
          key(socket.remote()),
          slot(std::move(place)),
          wake(ex),
          done(ex),
          crypto(std::move(sealing)) {}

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
    // The client's records and writes away on the sealing threads, in the
    // order they went, on a strand of their own: its keys are used by one
    // thread at a time, and by this one only while none is away. `done`
    // wakes the reader when one comes back.
    std::size_t away = 0;
    asio::steady_timer done;
    Strand crypto;
    Clock::time_point heard = Clock::now();
    // It sent what it may not: nothing more of it is carried.
    bool broken = false;
    bool closed = false;
};

class Server final : public Relay {
  public:
    Server(tcp::acceptor given, Options options)
        : options_(std::move(options)),
          sealers_(std::max<std::size_t>(options_.sealers, 1)),
          acceptor_(io_),
          key_(mesh::generate_key_pair()),
          intake_(mesh::caps_for(connections(options_)), warner()),
          sweep_(io_) {
        // The listener moves to the relay's own thread.
        boost::system::error_code ec;
        local_ = given.local_endpoint(ec);
        if (!ec) {
            const auto fd = given.release(ec);
            if (!ec) {
                acceptor_.assign(local_.protocol(), fd, ec);
            }
        }
    }

    ~Server() override { stop(); }

    void begin() {
        work_.emplace(io_.get_executor());
        asio::co_spawn(io_, accept_loop(this), asio::detached);
        asio::co_spawn(io_, sweep(this), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    void stop() override {
        std::lock_guard lock(stopping_);
        if (!thread_.joinable()) {
            return;
        }
        std::promise<void> shut;
        auto shutting = shut.get_future();
        asio::post(io_, [this, &shut] {
            shutdown();
            shut.set_value();
        });
        shutting.wait();
        // What is away on the sealing threads comes back first; nothing more
        // goes there once the relay has stopped.
        sealers_.join();
        work_.reset();
        io_.stop();
        thread_.join();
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

    void shutdown() {
        stopped_ = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        sweep_.cancel();
        auto all = clients_;
        for (auto& [k, c] : all) {
            drop(*c);
        }
    }

    static asio::awaitable<void> accept_loop(Server* self) {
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
            asio::co_spawn(self->io_, serve(self, std::move(socket), std::move(*slot), seen),
                           asio::detached);
        }
    }

    // Reads a client's records: a short one is opened here when none of the
    // client's is away, a long one on the sealing threads while this reads
    // on; either way the frames are taken in the order they came.
    static asio::awaitable<void> serve(Server* self, tcp::socket socket, mesh::Intake::Slot slot,
                                       tcp::endpoint seen) {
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
        auto client =
            std::make_shared<Client>(std::move(*secured), std::move(slot), self->io_.get_executor(),
                                     asio::make_strand(self->sealers_.get_executor()));
        if (auto old = self->clients_.find(client->key); old != self->clients_.end()) {
            self->drop(*old->second);
        }
        self->clients_[client->key] = client;
        const std::string text = address_text(seen);
        self->answer(*client,
                     mesh::relay_frame(mesh::RelayFrameType::Seen,
                                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                 text.size())));
        asio::co_spawn(self->io_, write_loop(self, client), asio::detached);
        for (;;) {
            auto reading = client->socket.next_record();
            auto record = co_await std::move(reading);
            if (!record || client->closed) {
                break;
            }
            client->heard = Clock::now();
            if (client->away == 0 && (record->size() < hand_over_from || self->stopped_)) {
                auto opened = client->socket.open_record(*record);
                if (!opened || !self->take(*client, self->record_of(*opened), seen)) {
                    client->broken = true;
                    break;
                }
                continue;
            }
            self->open_away(client, self->record_of(*record), seen);
            while (client->away >= records_away && !client->closed) {
                co_await wait_back(*client);
            }
        }
        // The records still away are taken as they come back: what was read
        // before the end still goes where it was sent.
        self->drop(*client);
    }

    static asio::awaitable<void> wait_back(Client& c) {
        c.done.expires_at(asio::steady_timer::time_point::max());
        co_await c.done.async_wait(as_result);
    }

    // One of the client's records or writes came back from the sealing
    // threads.
    static void came_back(Client& c) {
        --c.away;
        c.done.cancel();
    }

    // Opens a long record on the client's strand; what it holds is taken
    // here when it comes back, after every record that went before it.
    void open_away(const std::shared_ptr<Client>& c, Bytes sealed, tcp::endpoint seen) {
        ++c->away;
        asio::post(c->crypto, [this, c, sealed = std::move(sealed), seen]() mutable {
            auto text = c->socket.open_record(sealed);
            const bool opened = text.has_value();
            sealed.resize(opened ? text->size() : 0);
            asio::post(io_,
                       [this, c = std::move(c), opened, text = std::move(sealed), seen]() mutable {
                           came_back(*c);
                           if (c->broken) {
                               return;
                           }
                           if (!opened || !take(*c, std::move(text), seen)) {
                               c->broken = true;
                               drop(*c);
                           }
                       });
        });
    }

    // Runs `f` on the client's strand and resumes here with what it gave.
    template <class R, class F>
    asio::awaitable<R> on_strand(Client& c, F f) {
        auto handing = asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
            [](auto handler, Strand* strand, F f) {
                auto back = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
                asio::post(*strand, [f = std::move(f), handler = std::move(handler),
                                     back = std::move(back)]() mutable {
                    R r = f();
                    asio::post(back, [handler = std::move(handler), r = std::move(r)]() mutable {
                        std::move(handler)(std::move(r));
                    });
                });
            },
            asio::use_awaitable, &c.crypto, std::move(f));
        auto r = co_await std::move(handing);
        co_return r;
    }

    // Carries out one frame from a client; false when it is not one a client
    // may send. A delivery takes the room of the frame it came in: `Receive`
    // and the sender's key in place of `Send` and the receiver's.
    bool take(Client& from, Bytes text, const tcp::endpoint& seen) {
        auto frame = mesh::parse_relay_frame(text);
        if (!frame) {
            return false;
        }
        if (frame->type == mesh::RelayFrameType::Send) {
            auto to = clients_.find(frame->key);
            if (to == clients_.end()) {
                answer(from, mesh::relay_frame(mesh::RelayFrameType::Gone, frame->key, {}));
                keep_spare(text);
                return true;
            }
            text[0] = static_cast<std::uint8_t>(mesh::RelayFrameType::Receive);
            std::memcpy(text.data() + 1, from.key.bytes.data(), mesh::key_size);
            if (!enqueue(*to->second, from.key, std::move(text))) {
                dropped_from(seen);
            }
            return true;
        }
        if (frame->type == mesh::RelayFrameType::Ping) {
            answer(from, mesh::relay_frame(mesh::RelayFrameType::Pong, frame->body));
        } else if (frame->type != mesh::RelayFrameType::Pong) {
            // Only the relay sends the other kinds.
            return false;
        }
        keep_spare(text);
        return true;
    }

    // Room for a record's bytes, from the spares when there are some.
    Bytes record_of(std::span<const std::uint8_t> bytes) {
        Bytes b;
        if (!spares_.empty()) {
            b = std::move(spares_.back());
            spares_.pop_back();
        }
        b.assign(bytes.begin(), bytes.end());
        return b;
    }

    void keep_spare(Bytes& b) {
        if (spares_.size() < spare_records && b.capacity() >= hand_over_from &&
            b.capacity() <= mesh::max_message) {
            b.clear();
            spares_.push_back(std::move(b));
        }
    }

    // Sends each client's waiting frames, every sender in turn: a turn
    // sends up to turn_size of a sender's frames (and what its last turn
    // left unused), so that each sender gets an equal share of the
    // client's connection however large its frames are. A long write is
    // sealed on the sealing threads.
    static asio::awaitable<void> write_loop(Server* self, std::shared_ptr<Client> client) {
        std::vector<Bytes> batch;
        std::vector<std::span<const std::uint8_t>> texts;
        // A sealed write waits to go out: the next is sealed while it does.
        bool ready = false;
        while (!client->closed) {
            if (client->turns.empty()) {
                if (ready) {
                    auto sending = client->socket.send_sealed();
                    auto w = co_await std::move(sending);
                    ready = false;
                    if (!w) {
                        self->drop(*client);
                    }
                    continue;
                }
                client->wake.expires_at(asio::steady_timer::time_point::max());
                co_await client->wake.async_wait(as_result);
                continue;
            }
            for (auto& b : batch) {
                self->keep_spare(b);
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
            mesh::SecureSocket* socket = &client->socket;
            auto seal = [socket, all] { return socket->seal_all(all); };
            auto sealing = seal_write(self, client, size, seal);
            std::expected<void, mesh::LinkError> done;
            if (ready) {
                auto both = client->socket.send_sealed_beside(std::move(sealing));
                done = co_await std::move(both);
            } else {
                done = co_await std::move(sealing);
            }
            if (!done || client->closed) {
                self->drop(*client);
                break;
            }
            ready = true;
        }
    }

    // Seals a write's records with `seal`: a long one on the client's
    // strand, a short one here when none of the client's is away.
    template <class F>
    static asio::awaitable<std::expected<void, mesh::LinkError>> seal_write(
        Server* self, std::shared_ptr<Client> c, std::size_t size, F seal) {
        if ((size < hand_over_from && c->away == 0) || self->stopped_) {
            co_return seal();
        }
        ++c->away;
        auto sealing = self->on_strand<std::expected<void, mesh::LinkError>>(*c, std::move(seal));
        auto r = co_await std::move(sealing);
        came_back(*c);
        co_return r;
    }

    // Closes the clients that have said nothing for the idle limit.
    static asio::awaitable<void> sweep(Server* self) {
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
        c.done.cancel();
        c.waiting.clear();
        c.turns.clear();
        c.queued = 0;
        if (auto it = clients_.find(c.key); it != clients_.end() && it->second.get() == &c) {
            clients_.erase(it);
        }
    }

    // The sealing threads come before the relay's own context, and that
    // before everything of it: the tasks the context still holds, and the
    // clients' strands in them, end before the threads' services go.
    Options options_;
    asio::thread_pool sealers_;
    asio::io_context io_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    tcp::acceptor acceptor_;
    mesh::KeyPair key_;
    mesh::Intake intake_;
    asio::steady_timer sweep_;
    mesh::Warnings dropped_;
    tcp::endpoint local_;
    std::map<mesh::PublicKey, std::shared_ptr<Client>> clients_;
    std::vector<Bytes> spares_;
    bool stopped_ = false;
    std::mutex stopping_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<Relay> Relay::start(tcp::acceptor acceptor, Options options) {
    auto s = std::make_shared<Server>(std::move(acceptor), std::move(options));
    s->begin();
    return s;
}

}  // namespace pelko::link::relay
