#include "fleet/access/connection/connection.hpp"

#include <openssl/crypto.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/value.hpp>

#include "fleet/access/client_addr.hpp"
#include "fleet/access/connection/intake.hpp"
#include "fleet/credentials/secret_json.hpp"
#include "http/deadline.hpp"
#include "http/stream.hpp"

namespace hub::fleet::access::connection {

namespace {

namespace bh = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace json = boost::json;
using Ws = websocket::stream<http::AnyStream>;
using Outgoing = graphql::ws::Outgoing;
using SharedVerdict = std::shared_ptr<std::optional<Verdict>>;
// The connection's slot as offered to newer connections while its client has
// yet to sign in; emptied when the sign-in is admitted.
using OfferedSlot = std::shared_ptr<std::shared_ptr<void>>;
using boost::system::error_code;

// A frame header may announce more than a message may hold; the message
// limit is kept by the reader itself, so that its refusal is ours (1008).
constexpr std::size_t frame_guard_bytes = 16 * 1024 * 1024;

bool offers_subprotocol(const http::RequestHead& head) {
    auto [begin, end] = head.equal_range(bh::field::sec_websocket_protocol);
    for (auto it = begin; it != end; ++it) {
        std::string_view rest(it->value().data(), it->value().size());
        while (true) {
            auto comma = rest.find(',');
            auto item = rest.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
                item.remove_prefix(1);
            }
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
                item.remove_suffix(1);
            }
            if (item == subprotocol) {
                return true;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

bool ended_by_peer_or_us(const error_code& ec) {
    return ec == websocket::error::closed || ec == boost::asio::error::eof ||
           ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor;
}

// Appends to a message that may hold a secret: a buffer outgrown is wiped
// before it is freed.
void append_wiping(std::string& message, const char* bytes, std::size_t n) {
    if (message.size() + n > message.capacity()) {
        std::string larger;
        larger.reserve(std::max(message.capacity() * 2, message.size() + n));
        larger.append(message);
        OPENSSL_cleanse(message.data(), message.capacity());
        message = std::move(larger);
    }
    message.append(bytes, n);
}

// The engine's input: whole messages, each judged by the intake. Every
// message may carry a secret (an inline password, a key as a variable):
// what it passed through here is wiped, and the engine wipes the text it is
// given once handled.
asio::awaitable<std::optional<std::string>> incoming(std::shared_ptr<Ws> ws,
                                                     std::shared_ptr<intake::Intake> intake) {
    auto ex = co_await asio::this_coro::executor;
    std::array<char, 16384> chunk{};
    struct WipedChunk {
        std::array<char, 16384>& bytes;
        ~WipedChunk() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wiped_chunk{chunk};
    while (true) {
        intake::Received item;
        std::string message;
        struct WipedMessage {
            std::string& text;
            ~WipedMessage() { OPENSSL_cleanse(text.data(), text.capacity()); }
        } wiped_message{message};
        while (true) {
            auto [ec, n] = co_await ws->async_read_some(boost::asio::buffer(chunk),
                                                        boost::asio::as_tuple(asio::use_awaitable));
            // A read that met the client's close completes on the stream's
            // own executor: back to the connection's strand before the
            // engine (which ends its operations from here) goes on.
            co_await boost::asio::dispatch(ex, asio::use_awaitable);
            if (ec) {
                if (ended_by_peer_or_us(ec)) {
                    co_return std::nullopt;
                }
                item.kind = intake::Received::Kind::Failed;
                break;
            }
            append_wiping(message, chunk.data(), n);
            OPENSSL_cleanse(chunk.data(), n);
            if (message.size() > max_message_bytes) {
                item.kind = intake::Received::Kind::Failed;
                break;
            }
            if (ws->is_message_done()) {
                item.text = std::move(message);
                break;
            }
        }
        struct WipedItem {
            std::string& text;
            ~WipedItem() { OPENSSL_cleanse(text.data(), text.capacity()); }
        } wiped_item{item.text};
        switch (intake->take(item)) {
            case intake::Take::Stop:
                co_return std::nullopt;
            case intake::Take::Skip:
                continue;
            case intake::Take::Pass:
                co_return std::move(item.text);
        }
    }
}

// How a connection whose sign-in was not admitted closes.
Reason refusal(const Verdict& verdict) {
    if (std::holds_alternative<Failed>(verdict)) {
        return Reason{Closing::Unchecked};
    }
    if (std::holds_alternative<Crowded>(verdict)) {
        return Reason{Closing::Crowded};
    }
    if (std::holds_alternative<Gone>(verdict)) {
        return Reason{Closing::Displaced};
    }
    if (const auto* reserved = std::get_if<Reserved>(&verdict)) {
        return Reason{.closing = Closing::Reserved, .share = reserved->share};
    }
    return Reason{Closing::Forbidden};
}

// The engine's connection_init hook.
asio::awaitable<std::expected<graphql::Data, std::string>> on_init(SocketAccess access,
                                                                   SharedVerdict verdict,
                                                                   OfferedSlot offered,
                                                                   std::weak_ptr<Ws> ws,
                                                                   json::value payload) {
    // The payload carries the bearer token.
    struct WipedPayload {
        json::value& value;
        ~WipedPayload() { credentials::secret::wipe_strings(value); }
    } wiped_payload{payload};
    auto now = access.now ? access.now() : std::chrono::system_clock::now();
    const json::object* object = payload.if_object();
    const json::value* authorization =
        object != nullptr ? object->if_contains("authorization") : nullptr;
    std::optional<std::string> token;
    bool from_cookie = false;
    if (access.cookie && authorization == nullptr) {
        token = std::string(access.cookie->text());
        from_cookie = true;
    } else if (authorization != nullptr) {
        token = sign_in::bearer(*authorization);
    }
    std::expected<std::optional<sign_in::SocketIdentity>, AccessError> who =
        std::optional<sign_in::SocketIdentity>();
    if (token && access.identify) {
        who = co_await access.identify(*token, from_cookie, now);
    }
    if (token) {
        OPENSSL_cleanse(token->data(), token->size());
    }
    if (!who) {
        log(who.error());
        *verdict = Failed{};
        co_return std::unexpected(std::string("Unavailable"));
    }
    if (!*who) {
        *verdict = Refused{};
        co_return std::unexpected(std::string("Forbidden"));
    }
    // Counted for its credential before it is admitted: a credential that
    // holds as many connections as one may is refused here.
    auto credential = (*who)->credential;
    credential.name = (*who)->credential_name;
    const auto socket = ws.lock();
    const auto kept = socket ? socket->next_layer().keep_as(credential) : http::Keeping::Kept;
    if (kept == http::Keeping::Crowded) {
        *verdict = Crowded{};
        co_return std::unexpected(std::string("Crowded"));
    }
    if (kept == http::Keeping::Gone) {
        *verdict = Gone{};
        co_return std::unexpected(std::string("Displaced"));
    }
    if (kept == http::Keeping::Reserved) {
        *verdict = Reserved{credential.share};
        co_return std::unexpected(std::string("Reserved"));
    }
    auto data = std::move((*who)->data);
    if (access.client_addr) {
        data.set(ClientAddr{*access.client_addr});
    }
    if (access.declare) {
        access.declare(data, payload);
    }
    *verdict = Admitted{(*who)->expires, (*who)->token};
    // Signed in: no newer connection takes this one's slot from here on.
    offered->reset();
    co_return data;
}

enum class Delivery { Written, Failed, Stalled };

// Writes one message within the write limit; a peer that does not read is
// cut off by closing the socket under the write. A limit that passes just as
// the write completes either closed the socket before the write's end was
// taken (the delivery then counts as stalled) or finds the delivery over
// and leaves the socket alone.
// Arguments by reference: the caller awaits at once and keeps them.
asio::awaitable<Delivery> deliver(const std::shared_ptr<Ws>& ws, const std::string& text) {
    if (text.size() > max_pending_output) {
        co_return Delivery::Stalled;
    }
    auto ex = co_await asio::this_coro::executor;
    const http::Deadline limit(*ws, std::chrono::steady_clock::now() + write_limit, ex);
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(boost::asio::buffer(text),
                                            boost::asio::as_tuple(asio::use_awaitable));
    // As with a read, the write's last step may complete off the strand.
    co_await boost::asio::dispatch(ex, asio::use_awaitable);
    if (limit.passed()) {
        co_return Delivery::Stalled;
    }
    co_return ec ? Delivery::Failed : Delivery::Written;
}

Reason from_delivery(Delivery d) {
    return Reason{d == Delivery::Stalled ? Closing::Stalled : Closing::Ended, 0};
}

using SignedIn = std::variant<Reason, Admitted>;
// Why a connection must end, told from outside its exchange: the hub's
// stop, a displacement, the lapse of its token. The reason is kept as state
// and the channel only wakes the loop that waits: a wait that another event
// won at the same moment takes the wake-up with it, and the reason must not
// go with it (a stop lost so kept the socket open to the drain's limit).
struct Lapse {
    explicit Lapse(const asio::any_io_executor& ex) : wake(ex, 1) {}
    // The hub's stop outranks a displacement, which an admitted connection
    // no longer ends on.
    void tell(Closing c) {
        if (!told || *told == Closing::Displaced) {
            told = c;
        }
        wake.try_send(error_code{});
    }
    std::optional<Closing> told;
    boost::asio::experimental::channel<void(error_code)> wake;
    // Set once the connection's close began: a displacement then closes
    // the socket at once instead of leaving the close to wait for an
    // answer that a crowd never gives.
    std::weak_ptr<Ws> closing;
};

// The session's next message raced with two other events (a timer, a wake).
// What the session gave is kept even when another event came first: else a
// message on its way, a connection_ack among them, would be lost.
struct Raced {
    std::size_t first = 0;            // 0 the session, else the other event's place
    std::optional<Outgoing> message;  // the session's, when it gave one
};

template <class Other, class Wake>
asio::awaitable<Raced> next_or(graphql::ws::Session& session, Other other, Wake wake) {
    auto ex = co_await asio::this_coro::executor;
    auto racing = boost::asio::experimental::make_parallel_group(
                      asio::co_spawn(ex, session.next(), boost::asio::deferred), std::move(other),
                      std::move(wake))
                      .async_wait(boost::asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, failed, message, other_ec, wake_ec] = co_await std::move(racing);
    if (failed) {
        std::rethrow_exception(failed);
    }
    co_return Raced{order[0], std::move(message)};
}

asio::awaitable<SignedIn> signing_in(std::shared_ptr<Ws> ws, graphql::ws::Session& session,
                                     intake::Intake& intake, SharedVerdict verdict,
                                     std::chrono::steady_clock::duration window, Lapse& stopping) {
    auto ex = co_await asio::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + window;
    boost::asio::steady_timer timer(ex, deadline);
    while (true) {
        if (*verdict) {
            if (auto* admitted = std::get_if<Admitted>(&**verdict)) {
                co_return *admitted;
            }
            co_return refusal(**verdict);
        }
        if (stopping.told) {
            co_return Reason{*stopping.told};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return Reason{Closing::InitTimeout};
        }
        auto racing = next_or(session, timer.async_wait(boost::asio::deferred),
                              stopping.wake.async_receive(boost::asio::deferred));
        auto raced = co_await std::move(racing);
        if (raced.first == 1) {
            co_return Reason{Closing::InitTimeout};
        }
        auto out = std::move(raced.message);
        if (!out && raced.first == 0) {
            co_return Reason{Closing::Ended};
        }
        if (!out) {
            continue;
        }
        if (out->kind == Outgoing::Kind::Close) {
            if (*verdict && !std::holds_alternative<Admitted>(**verdict)) {
                co_return refusal(**verdict);
            }
            co_return Reason{Closing::EngineClosed, out->code};
        }
        intake.sent(out->text);
        auto delivered = co_await deliver(ws, out->text);
        bool admitted = *verdict && std::holds_alternative<Admitted>(**verdict);
        if (!admitted && std::chrono::steady_clock::now() >= deadline) {
            co_return Reason{Closing::InitTimeout};
        }
        if (delivered != Delivery::Written) {
            co_return from_delivery(delivered);
        }
    }
}

// The token watch's own state, so that the conversation can stop it.
struct Watch {
    explicit Watch(const asio::any_io_executor& ex) : timer(ex), result(ex) {}
    boost::asio::steady_timer timer;
    Lapse result;
    bool stopped = false;
};

asio::awaitable<std::optional<Closing>> lapse_on(SocketAccess access, Time expires, pg::Uuid token,
                                                 std::shared_ptr<Watch> watch) {
    auto now = [&] { return access.now ? access.now() : std::chrono::system_clock::now(); };
    while (!watch->stopped) {
        if (now() >= expires) {
            co_return Closing::Forbidden;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(expires - now());
        watch->timer.expires_after(std::min(access.recheck, left));
        co_await watch->timer.async_wait(boost::asio::as_tuple(asio::use_awaitable));
        if (watch->stopped) {
            break;
        }
        if (now() >= expires) {
            co_return Closing::Forbidden;
        }
        if (!access.token_exists) {
            continue;
        }
        auto exists = co_await access.token_exists(token);
        if (!exists) {
            log(exists.error());
            co_return Closing::Unchecked;
        }
        if (!*exists) {
            co_return Closing::Forbidden;
        }
    }
    co_return std::nullopt;
}

asio::awaitable<void> watch_token(SocketAccess access, Admitted admitted,
                                  std::shared_ptr<Watch> watch) {
    auto ended = co_await lapse_on(std::move(access), admitted.expires, admitted.token, watch);
    if (ended && !watch->stopped) {
        watch->result.tell(*ended);
    }
}

asio::awaitable<Reason> conversing(std::shared_ptr<Ws> ws, graphql::ws::Session& session,
                                   intake::Intake& intake, const SocketAccess& access,
                                   Admitted admitted, Lapse& stopping) {
    auto ex = co_await asio::this_coro::executor;
    auto watch = std::make_shared<Watch>(ex);
    asio::co_spawn(ex, watch_token(access, admitted, watch), boost::asio::detached);
    struct Stop {
        std::shared_ptr<Watch> watch;
        ~Stop() {
            watch->stopped = true;
            watch->timer.cancel();
        }
    } stop{watch};
    while (true) {
        if (watch->result.told) {
            co_return Reason{*watch->result.told};
        }
        // A displacement told before the sign-in was admitted may stand
        // still: an admitted connection ends only for the hub's stop.
        if (stopping.told && *stopping.told != Closing::Displaced) {
            co_return Reason{*stopping.told};
        }
        auto racing = next_or(session, watch->result.wake.async_receive(boost::asio::deferred),
                              stopping.wake.async_receive(boost::asio::deferred));
        auto raced = co_await std::move(racing);
        auto out = std::move(raced.message);
        if (!out && raced.first == 0) {
            co_return Reason{Closing::Ended};
        }
        if (!out) {
            continue;
        }
        if (out->kind == Outgoing::Kind::Close) {
            co_return Reason{Closing::EngineClosed, out->code};
        }
        intake.sent(out->text);
        auto delivered = co_await deliver(ws, out->text);
        if (delivered != Delivery::Written) {
            co_return from_delivery(delivered);
        }
    }
}

asio::awaitable<void> send_close(std::shared_ptr<Ws> ws, CloseFrame frame,
                                 std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, limit);
    timer->async_wait([ws, timer](error_code ec) {
        if (!ec) {
            ws->next_layer().close();
        }
    });
    co_await ws->async_close(
        websocket::close_reason(static_cast<websocket::close_code>(frame.code), frame.reason),
        boost::asio::as_tuple(asio::use_awaitable));
    // The close's last step may complete on the stream's own executor:
    // come back to the connection's strand before touching anything.
    co_await boost::asio::post(ex, asio::use_awaitable);
    timer->cancel();
}

// The close of a connection that gave way: its frame written (within
// `limit`) straight to the stream, and no answer waited for.
asio::awaitable<void> send_close_only(std::shared_ptr<Ws> ws, CloseFrame frame,
                                      std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    // A server's frame is not masked; a close's payload is at most 125
    // bytes, its code and reason.
    std::string bytes;
    const auto reason = frame.reason.substr(0, 123);
    bytes += '\x88';
    bytes += static_cast<char>(2 + reason.size());
    bytes += static_cast<char>(frame.code >> 8);
    bytes += static_cast<char>(frame.code & 0xff);
    bytes.append(reason);
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, limit);
    timer->async_wait([ws, timer](error_code ec) {
        if (!ec) {
            ws->next_layer().close();
        }
    });
    auto writing = boost::asio::async_write(ws->next_layer(), boost::asio::buffer(bytes),
                                            boost::asio::as_tuple(asio::use_awaitable));
    co_await std::move(writing);
    co_await boost::asio::post(ex, asio::use_awaitable);
    timer->cancel();
}

asio::awaitable<void> serve(std::shared_ptr<Ws> ws, graphql::Schema schema, SocketAccess access,
                            std::shared_ptr<Lapse> stopping, OfferedSlot offered) {
    auto intake = std::make_shared<intake::Intake>();
    auto verdict = std::make_shared<std::optional<Verdict>>();
    graphql::ws::Session session(
        std::move(schema), [ws, intake] { return incoming(ws, intake); },
        [access, verdict, offered, weak = std::weak_ptr<Ws>(ws)](const json::value& payload) {
            return on_init(access, verdict, offered, weak, payload);
        });

    Reason reason;
    auto signed_in =
        co_await signing_in(ws, session, *intake, verdict, access.init_window, *stopping);
    if (auto* admitted = std::get_if<Admitted>(&signed_in)) {
        reason = co_await conversing(ws, session, *intake, access, *admitted, *stopping);
    } else {
        reason = std::get<Reason>(signed_in);
    }
    reason = intake->reason(reason);
    stopping->closing = ws;
    if (auto frame = close_frame(reason); frame && reason.closing == Closing::Displaced) {
        co_await send_close_only(ws, *frame, displaced_close_limit);
    } else if (frame) {
        co_await send_close(ws, *frame, close_limit);
    }
    ws->next_layer().close();
}

// `counted` keeps the connection among the server's live ones until it
// has closed; `stopping` gets HubStopping when the hub's stop begins.
asio::awaitable<void> run(std::shared_ptr<Ws> ws, http::RequestHead head, graphql::Schema schema,
                          SocketAccess access, std::shared_ptr<Lapse> stopping,
                          std::shared_ptr<void> counted, OfferedSlot offered) {
    ws->set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(bh::field::sec_websocket_protocol, subprotocol);
    }));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = handshake_limit;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->set_option(timeouts);
    ws->read_message_max(frame_guard_bytes);
    ws->write_buffer_bytes(write_buffer_bytes);
    auto [ec] = co_await ws->async_accept(head, boost::asio::as_tuple(asio::use_awaitable));
    if (ec) {
        ws->next_layer().close();
        co_return;
    }
    co_await serve(ws, std::move(schema), std::move(access), std::move(stopping), offered);
    counted.reset();
}

}  // namespace

SocketAccess SocketAccess::with_upgrade(const http::RequestHead& headers,
                                        const origin::PublicOrigin& origin) && {
    cookie = sign_in::CookieToken::of(headers, origin);
    return std::move(*this);
}

asio::awaitable<Closing> lapse(SocketAccess access, Time expires, pg::Uuid token) {
    auto ex = co_await asio::this_coro::executor;
    // Coroutine arguments are named values: GCC 12 destroys a temporary
    // passed to a coroutine's by-value parameter twice.
    auto watch = std::make_shared<Watch>(ex);
    auto ended = co_await lapse_on(std::move(access), expires, token, watch);
    co_return ended.value_or(Closing::Forbidden);
}

asio::awaitable<http::Response> accept_socket(http::Request& request, graphql::Schema schema,
                                              SocketAccess access) {
    if (!offers_subprotocol(request.head())) {
        co_return http::text(bh::status::bad_request, "Use the graphql-transport-ws subprotocol.");
    }
    auto stream = request.exchange.take_stream ? request.exchange.take_stream() : nullptr;
    if (!stream) {
        co_return http::empty(bh::status::internal_server_error);
    }
    auto strand = boost::asio::make_strand(stream->get_executor());
    // The hub's stop closes the connection with 1001, and the drain waits
    // for that close; past the drain limit the socket is closed under it.
    auto stopping = std::make_shared<Lapse>(strand);
    // Until its client signs in, the connection's slot goes to a newer
    // connection when every slot is held, so that sockets nobody signs in
    // on cannot keep the hub's operators out; this one then closes with
    // 4408 at once, as at the end of its window.
    // A displacement that reaches the strand after the sign-in was admitted
    // (the offer is dropped then) is no longer this connection's to end on.
    auto offered = std::make_shared<std::shared_ptr<void>>();
    *offered = stream->offer_slot([strand, weak = std::weak_ptr<Lapse>(stopping),
                                   standing = std::weak_ptr<std::shared_ptr<void>>(offered)] {
        boost::asio::post(strand, [weak, standing] {
            auto s = weak.lock();
            auto offer = standing.lock();
            if (!s || !offer || !*offer) {
                return;
            }
            if (auto closing = s->closing.lock()) {
                closing->next_layer().close();
                return;
            }
            s->tell(Closing::Displaced);
        });
    });
    auto ws = std::make_shared<Ws>(std::move(*stream));
    std::shared_ptr<void> counted;
    if (request.exchange.remain) {
        counted = request.exchange.remain(
            [strand, weak = std::weak_ptr<Lapse>(stopping)] {
                boost::asio::post(strand, [weak] {
                    if (auto s = weak.lock()) {
                        s->tell(Closing::HubStopping);
                    }
                });
            },
            [strand, weak = std::weak_ptr<Ws>(ws)] {
                boost::asio::post(strand, [weak] {
                    if (auto w = weak.lock()) {
                        w->next_layer().close();
                    }
                });
            });
    }
    asio::co_spawn(strand,
                   run(ws, request.head(), std::move(schema), std::move(access),
                       std::move(stopping), std::move(counted), std::move(offered)),
                   boost::asio::detached);
    co_return http::empty(bh::status::switching_protocols);
}

}  // namespace hub::fleet::access::connection
