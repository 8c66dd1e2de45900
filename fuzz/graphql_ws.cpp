// The graphql-transport-ws engine reading a client's messages, one per input
// line: everything it sends is a protocol message of a known type, nothing
// is acknowledged before connection_init nor run before the acknowledgement,
// a close carries one of the engine's codes and ends the conversation, and
// the conversation ends once the input has.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "graphql/transport_ws.hpp"
#include "support/check.hpp"
#include "support/pets.hpp"

namespace {

using namespace graphql;
using pelko::fuzz::require;
namespace json = boost::json;

// Built on the first call and shared by all later conversations.
const Schema& schema() {
    static const Schema built = pelko::fuzz::pets_schema();
    return built;
}

// Refuses an init payload of {"refuse": <message>}.
asio::awaitable<std::expected<Data, std::string>> init(const json::value& payload) {
    // The presence of the key refuses, whatever its value: {"refuse": "no"} gives the reason "no",
    // {"refuse": 5} gives "Forbidden". A payload that is not an object, or lacks the key, is
    // accepted with empty data.
    if (payload.is_object()) {
        if (const auto* refusal = payload.as_object().if_contains("refuse")) {
            co_return std::unexpected(refusal->is_string() ? std::string(refusal->as_string())
                                                           : std::string("Forbidden"));
        }
    }
    co_return Data{};
}

// Filled by converse and read by the entry point only after the io_context has run dry.
struct Transcript {
    std::vector<ws::Outgoing> sent;
    bool ended = false;
};

// The messages are taken by value, so the coroutine owns them. The transcript is a reference, and
// the caller must keep it alive until io.run() returns.
asio::awaitable<void> converse(std::deque<std::string> messages, Transcript& transcript) {
    // Held through a shared pointer so that copies of the reader below all take from one queue.
    auto incoming = std::make_shared<std::deque<std::string>>(std::move(messages));
    ws::Session session(
        schema(),
        [incoming]() -> asio::awaitable<std::optional<std::string>> {
            // An empty queue stands for a client that has gone; this is what lets the session come
            // to its end.
            if (incoming->empty()) {
                co_return std::nullopt;
            }
            std::string next = std::move(incoming->front());
            incoming->pop_front();
            co_return next;
        },
        init);
    while (true) {
        // Pulls one outgoing message at a time until the session returns nothing, which is its
        // only sign of the end.
        auto out = co_await session.next();
        if (!out) {
            break;
        }
        transcript.sent.push_back(std::move(*out));
    }
    // Asked again after its end, the session stays ended.
    auto after = co_await session.next();
    require(!after, "an ended conversation sends nothing more");
    // Set last, so it is true only when the loop ended and the extra call returned nothing.
    transcript.ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::deque<std::string> messages;
    bool init_sent = false;
    for (auto line : pelko::fuzz::split(pelko::fuzz::text(data, size), '\n')) {
        // A plain substring test, wider than the protocol: a line that merely mentions the word
        // also sets the flag. It supports only the check that an input without the word gets no
        // acknowledgement.
        init_sent = init_sent || line.find("connection_init") != std::string_view::npos;
        messages.emplace_back(line);
    }

    Transcript transcript;
    boost::asio::io_context io;
    // A detached coroutine hands no result or exception back to the caller, so the ended flag is
    // what shows that it finished.
    boost::asio::co_spawn(io, converse(std::move(messages), transcript), boost::asio::detached);
    // Returns when no work is left. A session still waiting for something that cannot come leaves
    // ended false.
    io.run();
    require(transcript.ended, "the conversation ends once the input has");

    static const std::set<std::string> types = {"connection_ack", "pong", "next", "error",
                                                "complete"};
    static const std::set<std::uint16_t> codes = {ws::kCloseInvalidMessage, ws::kCloseUnauthorized,
                                                  ws::kCloseTooManyInit, ws::kCloseDuplicateId};
    bool acked = false;
    // Walks by index because a close has to know whether it is the last entry.
    for (std::size_t i = 0; i < transcript.sent.size(); ++i) {
        const auto& out = transcript.sent[i];
        if (out.kind == ws::Outgoing::Kind::Close) {
            require(codes.contains(out.code), "a close carries one of the engine's codes",
                    std::to_string(out.code));
            // The detail text is built even when the check holds, so the access to the next entry
            // needs its own bound.
            require(
                i + 1 == transcript.sent.size(), "nothing is sent after a close",
                out.text + (i + 1 < transcript.sent.size() ? " then " + transcript.sent[i + 1].text
                                                           : std::string()));
            // A close is judged by its code; its text is not parsed as JSON.
            continue;
        }
        boost::system::error_code ec;
        auto message = json::parse(out.text, ec);
        require(!ec && message.is_object(), "every message sent is a JSON object", out.text);
        const auto* type = message.as_object().if_contains("type");
        require(type && type->is_string() && types.contains(std::string(type->as_string())),
                "every message sent has a known type", out.text);
        const auto kind = type->as_string();
        if (kind == "connection_ack") {
            require(init_sent, "only a connection_init is acknowledged", out.text);
            require(!acked, "one acknowledgement per conversation", out.text);
            acked = true;
        } else if (kind != "pong") {
            require(acked, "no operation answers before the acknowledgement", out.text);
            const auto* id = message.as_object().if_contains("id");
            require(id && id->is_string() && !id->as_string().empty(),
                    "an operation's message names its id", out.text);
        }
    }
    return 0;
}
