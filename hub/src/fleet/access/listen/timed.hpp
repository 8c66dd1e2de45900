#pragma once

// `Holding`: the stream wrapper that owns a connection's slot and lane place
// and bounds how long one write may stay blocked. Reads pass straight
// through; each write that does not complete within the stall limit fails
// with "timed out", and the connection ends. The slot and the place live
// inside the wrapper, so they are released exactly when the stream goes,
// also after a WebSocket took the stream over. Except through a request
// known to be signed in, the connection offers its slot to newer
// connections (after every signed-out connection's once one of its
// requests was signed in), and a WebSocket whose client has yet to sign in
// offers it again.

#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "fleet/access/listen/lanes.hpp"
#include "fleet/access/listen/slots.hpp"
#include "http/caller.hpp"

namespace hub::fleet::access::listen::timed {

namespace beast = boost::beast;
using error_code = boost::system::error_code;

// How long a write of the answer to a signed-out request may stay blocked
// before the connection stands as one that gave nothing: a person's client
// reads its answers as they come, and a client that reads none of it
// (say, a download whose reader left) then gives way at its address like
// one that sent nothing, until a write completes again.
inline constexpr std::chrono::milliseconds unread_answer{1000};

template <class Stream>
class Holding {
    struct State {
        State(Stream s, std::chrono::steady_clock::duration limit)
            : stream(std::move(s)), timer(stream.get_executor()), stall(limit) {}
        // Here, where the closer reaches it: a slot given up stops
        // counting once the closer closed its socket. Declared before the
        // stream, it goes after it: no slot is free again while its socket
        // is still open.
        std::optional<slots::Slot> slot;
        // The slot's standing offer, withdrawn before the slot goes.
        slots::Offer standing;
        Stream stream;
        // What the serving drops once the slot went to a newer connection
        // and the socket was closed: the routes' work for it.
        std::function<void()> gone;
        asio::steady_timer timer;
        std::chrono::steady_clock::duration stall;
        std::chrono::steady_clock::time_point blocked_since{};
        std::size_t pending = 0;
        bool armed = false;
        bool stalled = false;
        bool offers = false;     // the slot is offered between signed-in requests
        bool signed_in = false;  // a request of the connection was signed in
        bool keeping = false;    // in a signed-in request, or taken over by a route
        bool heard = false;      // offered as one that gave a whole request or hello
        bool unread = false;     // heard, it offers as signed out: its answer goes unread
    };

  public:
    using executor_type = typename Stream::executor_type;
    using next_layer_type = Stream;
    using lowest_layer_type = typename Stream::lowest_layer_type;

    Holding(Stream stream, std::chrono::steady_clock::duration stall,
            std::optional<slots::Slot> slot = std::nullopt, lanes::Place place = {})
        : state_(std::make_shared<State>(std::move(stream), stall)), place_(std::move(place)) {
        state_->slot = std::move(slot);
    }
    Holding(Holding&&) noexcept = default;
    Holding& operator=(Holding&&) noexcept = default;
    ~Holding() {
        if (state_) {
            state_->timer.cancel();
        }
    }

    executor_type get_executor() noexcept { return state_->stream.get_executor(); }
    Stream& next_layer() noexcept { return state_->stream; }
    lowest_layer_type& lowest_layer() noexcept { return state_->stream.lowest_layer(); }
    bool stalled() const noexcept { return state_->stalled; }

    // A route keeps the connection for long (a WebSocket took it over): the
    // socket moves to the lane its place gives it, if it gives one. Nothing
    // may be in flight; the caller's next operations, and the task it
    // hands the stream to, run on the stream's executor, which is then the
    // new lane's. A socket that cannot be moved is closed.
    void keep_long() {
        // The route decides from now on whether the slot is offered.
        state_->keeping = true;
        state_->standing = {};
        auto lane = place_.keep();
        if (!lane) {
            return;
        }
        error_code ec;
        const auto protocol = state_->stream.local_endpoint(ec).protocol();
        if (ec) {
            state_->stream.close(ec);
            return;
        }
        const auto fd = state_->stream.release(ec);
        if (ec) {
            state_->stream.close(ec);
            return;
        }
        Stream moved(*lane);
        moved.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
        }
        auto next = std::make_shared<State>(std::move(moved), state_->stall);
        next->slot = std::move(state_->slot);
        next->stalled = state_->stalled;
        next->offers = state_->offers;
        next->signed_in = state_->signed_in;
        next->keeping = state_->keeping;
        state_->timer.cancel();
        state_ = std::move(next);
    }

    // Offers the connection's slot to newer connections (see
    // slots::Slots::take) from now on, except through its signed-in
    // requests: a connection nobody is known to have signed in on is
    // closed when a newer one takes its slot, whatever it is doing.
    void offer_until_signed_in() {
        if (auto& slot = state_->slot) {
            state_->offers = true;
            state_->standing = slot->offer(closer());
        }
    }

    // What the serving drops when the slot goes to a newer connection
    // (run on the stream's executor, after the socket was closed, unless a
    // signed-in request or a route keeps the connection by then).
    void when_given_up(std::function<void()> gone) { state_->gone = std::move(gone); }

    // The request in progress is signed in with `credential` (its token
    // or cookie judged): the slot is not offered until its answer and
    // counts for the credential, and a newer connection that took it just
    // before leaves this one open through it, counted again (see
    // slots::Slot::keep). Crowded when the credential holds as many
    // connections as one may; Gone when this one is to end.
    http::Keeping signed_in(const http::Credential& credential) {
        if (state_->keeping) {
            return http::Keeping::Kept;
        }
        auto& slot = state_->slot;
        const auto kept = slot ? slot->keep(credential) : http::Keeping::Kept;
        if (kept == http::Keeping::Kept) {
            state_->keeping = true;
            state_->signed_in = true;
            // The pool ended the offer as it kept the slot.
            state_->standing.forget();
        }
        return kept;
    }

    // The client of a connection nobody signed in on gave a whole request
    // (or a whole TLS ClientHello): until it is answered (between_requests)
    // its slot gives way only after those of connections that gave less.
    // Nothing for a connection signed in on before, whose offer ranks
    // higher already, and no lock taken for it.
    void heard() {
        if (state_->signed_in || state_->keeping || !state_->offers) {
            return;
        }
        state_->heard = true;
        state_->unread = false;
        state_->standing = state_->slot->offer({}, slots::Standing::Heard);
    }

    // The answer went out and the connection waits for its next request:
    // after a signed-in request the slot is offered again, ranked after
    // every signed-out connection's (and by its credential's rights);
    // after a signed-out one that was heard whole, as a newcomer's.
    // False when the slot went to a newer connection meanwhile; the
    // connection is to end.
    bool between_requests() {
        if (!state_->keeping && state_->heard) {
            state_->heard = false;
            state_->unread = false;
            state_->standing = state_->slot->offer({}, slots::Standing::SignedOut);
            return static_cast<bool>(state_->standing);
        }
        if (!state_->keeping || !state_->offers) {
            return true;
        }
        state_->heard = false;
        state_->unread = false;
        state_->keeping = false;
        // The connection's closer, given with its first offer, stands.
        state_->standing = state_->slot->offer(
            {}, state_->signed_in ? slots::Standing::SignedIn : slots::Standing::SignedOut);
        return static_cast<bool>(state_->standing);
    }

    // A WebSocket's client signed in with `credential` (see signed_in):
    // the slot counts for it from now on.
    http::Keeping keep_as(const http::Credential& credential) {
        auto& slot = state_->slot;
        return slot ? slot->keep(credential) : http::Keeping::Kept;
    }

    // What closes the connection once its slot (or another of its slots,
    // its handshake's) went to a newer connection: on the stream's own
    // executor, unless a signed-in request (or a route that took the
    // stream) keeps it by then. The slot stops counting as soon as the
    // socket is closed, and the work begun for the connection is dropped:
    // a crowd whose requests keep working after they gave way holds no
    // room for anyone. Runs on any thread.
    std::function<void()> closer() {
        return [weak = std::weak_ptr<State>(state_), ex = state_->stream.get_executor()] {
            asio::post(ex, [weak] {
                if (auto s = weak.lock(); s && !s->keeping) {
                    error_code ignored;
                    beast::get_lowest_layer(s->stream).close(ignored);
                    if (s->slot) {
                        s->slot->closed();
                    }
                    if (auto gone = std::move(s->gone)) {
                        gone();
                    }
                }
            });
        };
    }

    // Offers the connection's slot to newer connections (see
    // slots::Slots::take) until the returned holder is dropped; null when
    // the stream holds no slot.
    std::shared_ptr<void> offer_slot(std::function<void()> give_up) {
        auto& slot = state_->slot;
        if (!slot) {
            return nullptr;
        }
        return std::make_shared<slots::Offer>(slot->offer(std::move(give_up)));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return state_->stream.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            [s = state_, buffers, started = false](auto& self, error_code ec = {},
                                                   std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    // `s` and `buffers` live inside `self`: what a call reads
                    // of them is named before the call that moves `self`,
                    // since its arguments may be built in any order.
                    if (s->stalled) {
                        // Completes through the handler's executor, never inline.
                        const auto ex = s->stream.get_executor();
                        asio::post(ex, [self = std::move(self)]() mutable {
                            self.complete(asio::error::timed_out, 0);
                        });
                        return;
                    }
                    if (s->pending++ == 0) {
                        s->blocked_since = std::chrono::steady_clock::now();
                    }
                    arm(s);
                    auto& stream = s->stream;
                    const Buffers sent = buffers;
                    stream.async_write_some(sent, std::move(self));
                    return;
                }
                --s->pending;
                if (s->stalled && ec) {
                    ec = asio::error::timed_out;
                }
                if (s->unread && !ec) {
                    // Its client reads again.
                    s->unread = false;
                    if (s->heard && !s->keeping && s->slot) {
                        s->standing = s->slot->offer({}, slots::Standing::Heard);
                    }
                }
                self.complete(ec, n);
            },
            token, state_->stream);
    }

  private:
    // One timer per connection, armed while some write is outstanding; a
    // completed write moves `blocked_since`, so progress never trips it.
    static void arm(const std::shared_ptr<State>& s) {
        if (s->armed) {
            return;
        }
        s->armed = true;
        // First at the time an unread answer gives way, if it would.
        const bool tells_unread = s->heard && !s->unread && !s->keeping && unread_answer < s->stall;
        s->timer.expires_at(s->blocked_since + (tells_unread ? unread_answer : s->stall));
        s->timer.async_wait([weak = std::weak_ptr<State>(s)](error_code ec) {
            auto s = weak.lock();
            if (!s) {
                return;
            }
            s->armed = false;
            if (ec || s->pending == 0) {
                return;
            }
            const auto blocked = std::chrono::steady_clock::now() - s->blocked_since;
            if (blocked >= s->stall) {
                s->stalled = true;
                error_code ignored;
                beast::get_lowest_layer(s->stream).cancel(ignored);
                return;
            }
            if (blocked >= unread_answer && s->heard && !s->unread && !s->keeping && s->slot) {
                s->unread = true;
                s->standing = s->slot->offer({}, slots::Standing::SignedOut);
            }
            arm(s);
        });
    }

    std::shared_ptr<State> state_;
    lanes::Place place_;
};

// What the HTTP serving does with a stream a route takes over and keeps
// (found beside the stream's type): plain or under TLS, the socket moves to
// the lane its place gives it.
template <class Stream>
void kept_long(Holding<Stream>& stream) {
    stream.keep_long();
}
template <class Stream>
void kept_long(asio::ssl::stream<Holding<Stream>>& stream) {
    stream.next_layer().keep_long();
}

// What the HTTP serving tells a stream when a request's caller is known to
// be signed in, and once an answer went out, and what it hears back
// (found beside the stream's type; see Holding).
template <class Stream>
http::Keeping signed_in(Holding<Stream>& stream, const http::Credential& credential) {
    return stream.signed_in(credential);
}
template <class Stream>
http::Keeping signed_in(asio::ssl::stream<Holding<Stream>>& stream,
                        const http::Credential& credential) {
    return stream.next_layer().signed_in(credential);
}
template <class Stream>
void when_given_up(Holding<Stream>& stream, std::function<void()> gone) {
    stream.when_given_up(std::move(gone));
}
template <class Stream>
void when_given_up(asio::ssl::stream<Holding<Stream>>& stream, std::function<void()> gone) {
    stream.next_layer().when_given_up(std::move(gone));
}
template <class Stream>
void heard(Holding<Stream>& stream) {
    stream.heard();
}
template <class Stream>
void heard(asio::ssl::stream<Holding<Stream>>& stream) {
    stream.next_layer().heard();
}
template <class Stream>
bool between_requests(Holding<Stream>& stream) {
    return stream.between_requests();
}
template <class Stream>
bool between_requests(asio::ssl::stream<Holding<Stream>>& stream) {
    return stream.next_layer().between_requests();
}

// What a taken stream's offer of its slot reaches (found beside the
// stream's type, see http::AnyStream::offer_slot).
template <class Stream>
std::shared_ptr<void> offered_slot(Holding<Stream>& stream, std::function<void()> give_up) {
    return stream.offer_slot(std::move(give_up));
}
template <class Stream>
std::shared_ptr<void> offered_slot(asio::ssl::stream<Holding<Stream>>& stream,
                                   std::function<void()> give_up) {
    return stream.next_layer().offer_slot(std::move(give_up));
}
template <class Stream>
http::Keeping kept_as(Holding<Stream>& stream, const http::Credential& credential) {
    return stream.keep_as(credential);
}
template <class Stream>
http::Keeping kept_as(asio::ssl::stream<Holding<Stream>>& stream,
                      const http::Credential& credential) {
    return stream.next_layer().keep_as(credential);
}

}  // namespace hub::fleet::access::listen::timed
