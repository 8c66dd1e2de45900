// The control client: one request line written and one reply line read on a
// connected socket, both before one deadline, the result kept as the agent
// wrote it.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "control/control.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace pelko::link::control {

namespace {

// Performs one request and reply on a connected socket that the caller owns. call() writes the
// request line, collects bytes up to the first line feed and hands the line to read_reply(), which
// parses it to check its shape and then cuts the result out of the original text with the skip
// functions. One absolute deadline covers both directions, since ready() works out the remaining
// time before each send and receive. Connection errors come back as error codes, while refusals
// and unusable replies come back as Error.
Error client_failure(std::string message) {
    return Error{"failed", std::move(message)};
}

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// Waits until the socket is ready for the events or the deadline passes.
std::optional<std::error_code> ready(int fd, short events,
                                     std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Rounds up so that a remainder of 0.4 ms waits 1 ms; rounding down would give 0 and
        // report a timeout too early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::make_error_code(std::errc::timed_out);
        }
        pollfd waiting{fd, events, 0};
        int n = ::poll(&waiting, 1, static_cast<int>(left.count()));
        // The returned events are not looked at: a hang-up or socket error also counts as ready,
        // and the send or receive that follows reports it.
        if (n > 0) {
            return std::nullopt;
        }
        // A poll that timed out or was interrupted by a signal goes round again, where the time
        // left is computed afresh.
        if (n < 0 && errno != EINTR) {
            return last_error();
        }
    }
}

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
        ++at;
    }
    return at;
}

// Starts on the opening quote and returns the place just after the closing one. A backslash skips
// the character behind it, so in "a\"b" the inner quote does not end the string and the result is
// 6.
std::size_t skip_string(std::string_view text, std::size_t at) {
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == '"') {
            return at + 1;
        }
    }
    return at;
}

// The end of the value that starts at `at` in a text already read as JSON.
std::size_t skip_value(std::string_view text, std::size_t at) {
    if (text[at] == '"') {
        return skip_string(text, at);
    }
    if (text[at] == '{' || text[at] == '[') {
        // One counter serves both kinds of bracket because the text has already parsed, so they
        // are known to pair up. Strings are jumped over whole: in {"a":"}"} the brace inside the
        // string is not counted and the end is 9.
        int depth = 0;
        while (at < text.size()) {
            char c = text[at];
            if (c == '"') {
                at = skip_string(text, at);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) {
                    return at + 1;
                }
            }
            ++at;
        }
        return at;
    }
    // Numbers, true, false and null have no closing mark, so they run up to a delimiter, white
    // space or the end of the text.
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
           text[at] != ' ' && text[at] != '\t' && text[at] != '\n' && text[at] != '\r') {
        ++at;
    }
    return at;
}

// The text of the top-level member's value, as written, in an object that
// has already been read as JSON.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view key) {
    std::size_t at = skip_space(text, 0) + 1;  // past the opening brace
    for (;;) {
        at = skip_space(text, at);
        if (at >= text.size() || text[at] != '"') {
            return std::nullopt;
        }
        std::size_t key_end = skip_string(text, at);
        // The key is parsed, not compared raw, so that one written with escapes still matches. The
        // first match wins, and the returned view points into text, which must outlive it.
        auto name = json::parse(text.substr(at, key_end - at));
        at = skip_space(text, key_end) + 1;  // past the colon
        at = skip_space(text, at);
        std::size_t value_end = skip_value(text, at);
        if (name && name->if_string() != nullptr && *name->if_string() == key) {
            return text.substr(at, value_end - at);
        }
        at = skip_space(text, value_end);
        if (at >= text.size() || text[at] != ',') {
            return std::nullopt;
        }
        ++at;
    }
}

}  // namespace

std::string CallError::text() const {
    if (const Error* refusal = std::get_if<Error>(&what)) {
        return refusal->message;
    }
    return std::get<std::error_code>(what).message();
}

std::expected<std::string, CallError> call(int fd, std::string_view verb, const json::Value& args,
                                           std::chrono::steady_clock::time_point deadline) {
    json::Object request;
    request.insert("verb", json::Value(verb));
    request.insert("args", args);
    std::string line = json::write(json::Value(std::move(request))) + "\n";

    std::string_view unsent = line;
    while (!unsent.empty()) {
        if (auto failed = ready(fd, POLLOUT, deadline)) {
            return std::unexpected(CallError{*failed});
        }
        // MSG_DONTWAIT keeps a blocking socket from holding the call past the deadline; when
        // nothing can be taken, the loop goes back to ready().
        ssize_t n = ::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return std::unexpected(CallError{last_error()});
        }
        unsent.remove_prefix(static_cast<std::size_t>(n));
    }

    std::string reply;
    std::size_t newline = std::string::npos;
    char chunk[4096];
    while (newline == std::string::npos) {
        if (auto failed = ready(fd, POLLIN, deadline)) {
            return std::unexpected(CallError{*failed});
        }
        ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return std::unexpected(CallError{last_error()});
        }
        if (n == 0) {
            break;
        }
        // Only the new bytes are searched for the line feed, so a long reply is not scanned again
        // with each chunk.
        std::size_t before = reply.size();
        reply.append(chunk, static_cast<std::size_t>(n));
        newline = reply.find('\n', before);
        if (newline == std::string::npos && reply.size() >= longest_line) {
            return std::unexpected(CallError{std::make_error_code(std::errc::message_size)});
        }
    }
    // Bytes after the line feed are dropped. If the peer closed without one, whatever arrived is
    // still judged by read_reply(), so a complete JSON object passes and a cut one is refused.
    if (newline != std::string::npos) {
        reply.resize(newline);
    } else if (reply.empty()) {
        return std::unexpected(
            CallError{client_failure("pelko-link closed the connection with no reply")});
    }
    return read_reply(reply);
}

std::expected<std::string, CallError> read_reply(std::string_view line) {
    std::string reply(line);
    if (!reply.empty() && reply.back() == '\r') {
        reply.pop_back();
    }
    auto parsed = json::parse(reply);
    const json::Object* object = parsed ? parsed->if_object() : nullptr;
    if (object == nullptr) {
        return std::unexpected(CallError{client_failure("the reply is not valid JSON")});
    }
    // The agent always writes "ok" as a boolean; a reply without one is not
    // its reply, so its "error" is not taken for the agent's refusal.
    const json::Value* given = object->find("ok");
    const bool* ok = given != nullptr ? given->if_bool() : nullptr;
    if (ok == nullptr) {
        return std::unexpected(CallError{client_failure("the reply is not valid JSON")});
    }
    if (*ok) {
        // Takes the text as written instead of writing the parsed value again. It is copied
        // because the view points into the local reply; a missing result reads as "null".
        auto result = raw_member(reply, "result");
        return std::string(result ? *result : "null");
    }
    const json::Value* error = object->find("error");
    if (error == nullptr || error->is_null()) {
        return std::unexpected(CallError{client_failure("the reply has no error")});
    }
    const json::Object* fields = error->if_object();
    if (fields == nullptr) {
        return std::unexpected(CallError{client_failure("the reply is not valid JSON")});
    }
    // A code or message that is missing or null stays empty, while one of another type makes the
    // whole reply invalid.
    Error refusal;
    for (auto [key, target] :
         {std::pair{"code", &refusal.code}, std::pair{"message", &refusal.message}}) {
        if (const json::Value* v = fields->find(key)) {
            if (const std::string* text = v->if_string()) {
                *target = *text;
            } else if (!v->is_null()) {
                return std::unexpected(CallError{client_failure("the reply is not valid JSON")});
            }
        }
    }
    return std::unexpected(CallError{std::move(refusal)});
}

}  // namespace pelko::link::control
