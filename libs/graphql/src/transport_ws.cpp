#include "graphql/transport_ws.hpp"

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cstring>
#include <unordered_map>

#include "detail/coercion_detail.hpp"
#include "graphql/execution.hpp"
#include "graphql/subscription.hpp"
#include "runtime/stoppable.hpp"

namespace graphql::ws {

namespace json = boost::json;

namespace detail {

// Room for outgoing messages before running operations wait for the socket.
constexpr std::size_t kOutgoingQueue = 64;

constexpr std::string_view kInvalidMessage = "Invalid message received";
constexpr std::string_view kTooManyInit = "Too many initialisation requests";
constexpr std::string_view kUnauthorized = "Unauthorized";
constexpr std::string_view kForbidden = "Forbidden";

// Turns of a session's engine that its input resumed off the session's
// strand, in this process (see Session::Incoming).
std::atomic<std::uint64_t> turns_off_strand{0};

// Whether the caller runs where the session's state may be touched: on its
// strand, when its executor is one (a context of one thread needs none).
bool on_its_strand(const asio::any_io_executor& ex) {
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
        return s->running_in_this_thread();
    }
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
        return s->running_in_this_thread();
    }
    return true;
}

json::object typed(std::string_view type) {
    json::object o;
    o["type"] = type;
    return o;
}

json::object for_operation(const std::string& id, std::string_view type) {
    json::object o;
    // The type first: servers may route outgoing texts by their opening.
    o["type"] = type;
    o["id"] = id;
    return o;
}

// An empty item marks the end of the conversation (closing the channel
// would drop what is still queued).
using Channel =
    asio::experimental::channel<void(boost::system::error_code, std::optional<Outgoing>)>;

// Operations and the read loop are stopped from wherever the session ends,
// which may be off their strand (a socket's close can complete on its own
// executor): a Stoppable keeps each signal until its coroutine, and any stop
// given to it, is done.
struct Operation {
    runtime::Stoppable running;
    bool done = false;
};

struct SessionState : std::enable_shared_from_this<SessionState> {
    Schema schema;
    Session::Incoming incoming;
    InitHook init;
    std::optional<Channel> out;
    runtime::Stoppable reading;
    bool started = false;
    bool init_received = false;
    bool acked = false;
    bool closed = false;
    bool ended = false;  // the end marker was taken
    Data connection;
    std::unordered_map<std::string, std::shared_ptr<Operation>> operations;

    SessionState(Schema s, Session::Incoming in, InitHook hook)
        : schema(std::move(s)), incoming(std::move(in)), init(std::move(hook)) {}

    asio::awaitable<void> send(Outgoing message) {
        if (closed || !out)
            co_return;
        boost::system::error_code ec;
        std::optional<Outgoing> item(std::move(message));
        auto sending = out->async_send(boost::system::error_code{}, std::move(item),
                                       asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(sending);
    }

    asio::awaitable<void> send_text(json::object message) {
        Outgoing text{.kind = Outgoing::Kind::Text, .text = json::serialize(message)};
        co_await send(std::move(text));
    }

    asio::awaitable<void> close_with(std::uint16_t code, std::string_view reason) {
        if (closed || !out)
            co_return;
        // Closed before the close is queued: while its send completes, a
        // running operation must not queue a message behind it.
        closed = true;
        end_operations();
        boost::system::error_code ec;
        std::optional<Outgoing> closing(
            Outgoing{.kind = Outgoing::Kind::Close, .text = std::string(reason), .code = code});
        auto sending = out->async_send(boost::system::error_code{}, std::move(closing),
                                       asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(sending);
    }

    void end_operations() {
        for (auto& [id, op] : operations) {
            op->done = true;
            op->running.stop();
        }
        operations.clear();
    }

    asio::awaitable<void> finish() {
        closed = true;
        end_operations();
        if (!out)
            co_return;
        boost::system::error_code ec;
        std::optional<Outgoing> end;
        auto sending = out->async_send(boost::system::error_code{}, std::move(end),
                                       asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(sending);
    }

    asio::awaitable<void> read_loop() {
        auto self = shared_from_this();
        const auto executor = co_await asio::this_coro::executor;
        while (!closed) {
            std::optional<std::string> text;
            try {
                // Made outside the co_await: GCC 12 moves a callable member
                // named inside a co_await expression out of its object.
                asio::awaitable<std::optional<std::string>> reading = std::invoke(incoming);
                auto got = co_await std::move(reading);
                text = std::move(got);
            } catch (const std::exception&) {
                text.reset();
            }
            if (!on_its_strand(executor)) {
                turns_off_strand.fetch_add(1, std::memory_order_relaxed);
            }
            if (!text || closed)
                break;
            co_await handle(*text);
            // A message may carry a secret (a password written inline, a
            // key sent as a variable, the init's token).
            explicit_bzero(text->data(), text->capacity());
        }
        co_await finish();
    }

    asio::awaitable<void> handle(const std::string& text) {
        boost::system::error_code ec;
        json::value parsed = json::parse(text, ec);
        // What was read of the message is wiped on every way out; the
        // request made from it wipes its own copy when it ends.
        ::graphql::detail::WipedOnExit<json::value> wiped{parsed};
        if (ec || !parsed.is_object()) {
            co_return co_await close_with(kCloseInvalidMessage, kInvalidMessage);
        }
        const json::object& message = parsed.get_object();
        const json::value* type = message.if_contains("type");
        if (!type || !type->is_string()) {
            co_return co_await close_with(kCloseInvalidMessage, kInvalidMessage);
        }
        std::string_view kind = type->get_string();
        const json::value* payload = message.if_contains("payload");
        if (kind == "connection_init") {
            if (init_received) {
                co_return co_await close_with(kCloseTooManyInit, kTooManyInit);
            }
            init_received = true;
            json::value given = payload ? *payload : json::value(nullptr);
            ::graphql::detail::WipedOnExit<json::value> wiped_payload{given};
            std::expected<Data, std::string> admitted = Data{};
            if (init) {
                try {
                    auto checking = init(given);
                    auto answer = co_await std::move(checking);
                    admitted = std::move(answer);
                } catch (const std::exception&) {
                    admitted = std::unexpected(std::string(kForbidden));
                }
            }
            if (!admitted)
                co_return co_await close_with(kCloseInitRefused, admitted.error());
            connection = std::move(*admitted);
            acked = true;
            json::object ack = typed("connection_ack");
            co_return co_await send_text(std::move(ack));
        }
        if (kind == "ping") {
            json::object pong = typed("pong");
            co_return co_await send_text(std::move(pong));
        }
        if (kind == "pong")
            co_return;
        const json::value* id = message.if_contains("id");
        if (!id || !id->is_string() || id->get_string().empty()) {
            co_return co_await close_with(kCloseInvalidMessage, kInvalidMessage);
        }
        std::string op_id(id->get_string());
        if (kind == "complete") {
            if (auto it = operations.find(op_id); it != operations.end()) {
                it->second->done = true;
                it->second->running.stop();
                operations.erase(it);
            }
            co_return;
        }
        if (kind != "subscribe") {
            co_return co_await close_with(kCloseInvalidMessage, kInvalidMessage);
        }
        if (!acked)
            co_return co_await close_with(kCloseUnauthorized, kUnauthorized);
        std::expected<Request, std::string> request = std::unexpected(std::string());
        if (payload)
            request = request_from_json(*payload);
        if (!request)
            co_return co_await close_with(kCloseInvalidMessage, kInvalidMessage);
        if (operations.contains(op_id)) {
            std::string reason = "Subscriber for " + op_id + " already exists";
            co_return co_await close_with(kCloseDuplicateId, reason);
        }
        auto op = std::make_shared<Operation>();
        operations.emplace(op_id, op);
        auto executor = co_await asio::this_coro::executor;
        op->running = runtime::Stoppable::spawn(executor, run(op_id, op, std::move(*request)));
    }

    asio::awaitable<void> run(std::string id, std::shared_ptr<Operation> op, Request request) {
        auto self = shared_from_this();
        ResponseStream stream = execute_stream(schema, std::move(request), connection);
        bool first = true;
        while (!op->done) {
            std::optional<Response> response;
            try {
                auto got = co_await stream.next();
                response = std::move(got);
            } catch (const std::exception&) {
                break;  // cancelled, or the stream failed
            }
            if (!response || op->done)
                break;
            if (first && !response->data) {
                // Refused before it ran: one error message, no completion.
                op->done = true;
                operations.erase(id);
                json::object message = for_operation(id, "error");
                message["payload"] = to_json(response->errors);
                co_await send_text(std::move(message));
                co_return;
            }
            first = false;
            json::object message = for_operation(id, "next");
            message["payload"] = to_json(*response);
            co_await send_text(std::move(message));
        }
        if (op->done)
            co_return;  // the client completed it, or the connection ended
        op->done = true;
        operations.erase(id);
        json::object done = for_operation(id, "complete");
        co_await send_text(std::move(done));
    }
};

}  // namespace detail

Session::Session(Schema schema, Incoming incoming, InitHook init)
    : state_(std::make_shared<detail::SessionState>(std::move(schema), std::move(incoming),
                                                    std::move(init))) {}

Session::~Session() {
    if (state_) {
        state_->reading.stop();
        state_->closed = true;
        state_->end_operations();
    }
}

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

std::uint64_t Session::turns_off_strand() {
    return detail::turns_off_strand.load(std::memory_order_relaxed);
}

std::size_t Session::operations() const {
    return state_->operations.size();
}

asio::awaitable<std::optional<Outgoing>> Session::next() {
    auto state = state_;
    if (!state->started) {
        state->started = true;
        auto executor = co_await asio::this_coro::executor;
        state->out.emplace(executor, detail::kOutgoingQueue);
        state->reading = runtime::Stoppable::spawn(executor, state->read_loop());
    }
    boost::system::error_code ec;
    if (state->ended)
        co_return std::nullopt;
    auto receiving = state->out->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    std::optional<Outgoing> message = co_await std::move(receiving);
    // A wait given up (the caller raced it with another event and the other
    // came first) leaves the conversation where it was.
    if (ec == asio::error::operation_aborted ||
        ec == asio::experimental::error::channel_cancelled) {
        co_return std::nullopt;
    }
    if (ec || !message) {
        state->ended = true;
        co_return std::nullopt;
    }
    co_return message;
}

constexpr std::string_view kAckPrefix = R"({"type":"connection_ack")";
constexpr std::string_view kInitTimeoutReason = "Connection initialisation timeout";

asio::awaitable<void> serve(TextSocket& socket, Schema schema, InitHook init,
                            ServeOptions options) {
    using namespace asio::experimental::awaitable_operators;
    Session session(
        std::move(schema), [&socket]() { return socket.read(); }, std::move(init));
    asio::steady_timer deadline(co_await asio::this_coro::executor, options.init_timeout);
    bool acked = false;
    while (true) {
        std::optional<Outgoing> message;
        if (!acked) {
            auto raced = co_await (session.next() || deadline.async_wait(asio::use_awaitable));
            if (raced.index() == 1) {
                co_await socket.close(kCloseInitTimeout, kInitTimeoutReason);
                co_return;
            }
            message = std::move(std::get<0>(raced));
        } else {
            auto got = co_await session.next();
            message = std::move(got);
        }
        if (!message)
            co_return;
        if (message->kind == Outgoing::Kind::Close) {
            co_await socket.close(message->code, message->text);
            co_return;
        }
        if (!acked && message->text.starts_with(kAckPrefix))
            acked = true;
        if (!co_await socket.write(message->text))
            co_return;
    }
}

}  // namespace graphql::ws
