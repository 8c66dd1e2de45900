// The control server: the accept loop, a task per connection, the request
// lines and their replies, and the wait for replies in progress at the stop.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <utility>

#include "control/control.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace pelko::link::control {

namespace {

using boost::system::error_code;

// Accepts connections and answers their request lines until the stop. serve() starts a task per
// accepted connection; each task reads a line, lets answer_line() run the verb, and writes the
// reply before it reads the next line. Stop and Progress join the tasks together: the stop closes
// the listener, which ends the accept loop, and Progress then holds serve() back until started
// replies are written. Their flags and counters have no locks, so everything must run on one
// executor thread.
Error not_json() {
    return Error{"bad_request", "the request is not valid JSON"};
}
Error unknown_verb() {
    return Error{"unknown_verb", "no such verb"};
}
// The client gets only this fixed text; the verb's own failure text goes to the log.
Error request_failed() {
    return Error{"failed", "the request failed; see the log of pelko-link"};
}

std::string refusal_line(const Error& error) {
    json::Object inner;
    inner.insert("code", json::Value(error.code));
    inner.insert("message", json::Value(error.message));
    json::Object reply;
    reply.insert("ok", json::Value(false));
    reply.insert("error", json::Value(std::move(inner)));
    return write_escaped(json::Value(std::move(reply))) + "\n";
}

// Requests whose replies are not written yet; the server's end waits for none
// to be left.
class Progress {
  public:
    // The timer is set to the end of time and so does not fire by itself; it serves as a signal,
    // where cancel() wakes whoever waits on it.
    explicit Progress(asio::any_io_executor executor)
        : idle_(executor, asio::steady_timer::time_point::max()) {}
    void begin() { ++active_; }
    void end() {
        if (--active_ == 0) {
            idle_.cancel();
        }
    }
    asio::awaitable<void> idle() {
        // The count is checked before waiting because a cancel wakes only those already waiting,
        // and again afterwards because a wake-up alone does not prove that the count is zero.
        while (active_ > 0) {
            error_code ignored;
            co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

  private:
    std::size_t active_ = 0;
    asio::steady_timer idle_;
};

// Closing the listener makes the pending accept fail, which is what brings serve() out of its
// loop.
asio::awaitable<void> close_at_stop(std::shared_ptr<Stop> stop,
                                    std::shared_ptr<unix_socket::acceptor> listener) {
    co_await stop->wait();
    error_code ignored;
    listener->close(ignored);
}

asio::awaitable<void> answer_connection(unix_socket::socket socket, std::shared_ptr<Stop> stop,
                                        std::shared_ptr<Progress> progress,
                                        std::shared_ptr<const Verbs> verbs, FailureLog log) {
    // Lives across requests because a read may take in more than one line; what follows the line
    // feed is the start of the next request.
    std::string buffer;
    buffer.reserve(first_buffer);
    for (;;) {
        error_code read_error;
        std::size_t n = co_await asio::async_read_until(
            socket, asio::dynamic_buffer(buffer, longest_line), '\n',
            asio::redirect_error(asio::use_awaitable, read_error));
        // The end of input, a line over the limit or a read error: no reply
        // for an unfinished line.
        if (read_error) {
            break;
        }
        // n includes the line feed: for "{}" and a line feed it is 3, and the line is the first 2
        // characters.
        std::string line = buffer.substr(0, n - 1);
        buffer.erase(0, n);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Once the server stops, a new request is not answered, so the wait
        // for replies in progress cannot grow after it began.
        if (stop->requested()) {
            break;
        }
        // Nothing suspends between the check of the stop and this call, so a request that passed
        // the check is counted before serve() can look at the count.
        progress->begin();
        std::string reply = co_await answer_line(std::move(line), verbs, log);
        error_code write_error;
        co_await asio::async_write(socket, asio::buffer(reply),
                                   asio::redirect_error(asio::use_awaitable, write_error));
        // Reached after a failed write too; a request left counted would keep serve() waiting
        // forever.
        progress->end();
        if (write_error) {
            break;
        }
    }
    error_code ignored;
    socket.close(ignored);
}

// EMFILE is the limit of the process and ENFILE that of the system; both can pass once descriptors
// are closed, so accepting is worth another try.
bool out_of_descriptors(const error_code& e) {
    return e.category() == boost::system::system_category() &&
           (e.value() == EMFILE || e.value() == ENFILE);
}

}  // namespace

Stop::Stop(asio::any_io_executor executor)
    : stopped_(std::move(executor), asio::steady_timer::time_point::max()) {}

void Stop::request() {
    if (requested_) {
        return;
    }
    // Set before the timers are cancelled, so that a woken task finds the flag true. Cancelled
    // waits resume later through the executor, not inside cancel(), so sleepers_ does not change
    // during the loop.
    requested_ = true;
    stopped_.cancel();
    for (auto* sleeper : sleepers_) {
        sleeper->cancel();
    }
}

asio::awaitable<void> Stop::wait() {
    while (!requested_) {
        error_code ignored;
        co_await stopped_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

asio::awaitable<bool> Stop::wait_for(std::chrono::steady_clock::duration delay) {
    if (requested_) {
        co_return true;
    }
    asio::steady_timer sleeper(co_await asio::this_coro::executor, delay);
    // The list holds a pointer to a local of this coroutine, so it must be erased before the
    // coroutine ends.
    sleepers_.push_back(&sleeper);
    error_code ignored;
    co_await sleeper.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::erase(sleepers_, &sleeper);
    // Answers from the flag and not from the timer's error, so a stop that arrives just as the
    // delay runs out is still reported.
    co_return requested_;
}

Error bad_arguments() {
    return Error{"bad_request", "the arguments of this verb are not valid"};
}

std::expected<std::map<std::string, std::string, std::less<>>, Error> text_arguments(
    std::string_view args, std::initializer_list<std::string_view> keys) {
    std::map<std::string, std::string, std::less<>> found;
    // Every allowed key is entered first, so callers may look one up without checking, and a
    // member not found here is known to be foreign.
    for (auto key : keys) {
        found.emplace(std::string(key), std::string());
    }
    // answer_line() passes empty text when the request has no args at all; an explicit null
    // arrives as "null" and is accepted below.
    if (args.empty()) {
        return std::unexpected(bad_arguments());
    }
    auto value = json::parse(args);
    if (!value) {
        return std::unexpected(bad_arguments());
    }
    if (value->is_null()) {
        return found;
    }
    const json::Object* object = value->if_object();
    if (object == nullptr) {
        return std::unexpected(bad_arguments());
    }
    for (const auto& member : *object) {
        auto at = found.find(member.key);
        if (at == found.end()) {
            return std::unexpected(bad_arguments());
        }
        if (const std::string* text = member.value.if_string()) {
            at->second = *text;
        } else if (!member.value.is_null()) {
            return std::unexpected(bad_arguments());
        }
    }
    return found;
}

std::string write_escaped(const json::Value& value) {
    std::string text = json::write(value);
    // Outside strings compact JSON holds none of these, so each one found is
    // inside a string and may be written as its escape.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
            out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

asio::awaitable<std::string> answer_line(std::string line, std::shared_ptr<const Verbs> verbs,
                                         FailureLog log) {
    auto request = json::parse(line);
    if (!request || request->if_object() == nullptr) {
        co_return refusal_line(not_json());
    }
    const json::Object& object = *request->if_object();
    // A missing or null verb leaves the name empty and goes on to the table lookup; only a verb of
    // another type is refused as malformed.
    std::string name;
    if (const json::Value* verb = object.find("verb")) {
        if (const std::string* text = verb->if_string()) {
            name = *text;
        } else if (!verb->is_null()) {
            co_return refusal_line(not_json());
        }
    }
    std::string args;
    if (const json::Value* given = object.find("args")) {
        args = json::write(*given);
    }
    auto found = verbs->find(name);
    if (found == verbs->end()) {
        co_return refusal_line(unknown_verb());
    }
    // The coroutine may use what the callable captured, so this copy stays in the frame until the
    // verb has finished.
    Verb verb = found->second;
    VerbResult result = co_await verb(std::move(args));
    if (!result) {
        if (const Error* refusal = std::get_if<Error>(&result.error())) {
            co_return refusal_line(*refusal);
        }
        if (log) {
            log(name, std::get<Failure>(result.error()).text);
        }
        co_return refusal_line(request_failed());
    }
    json::Object reply;
    reply.insert("ok", json::Value(true));
    reply.insert("result", std::move(*result));
    co_return write_escaped(json::Value(std::move(reply))) + "\n";
}

asio::awaitable<std::expected<unix_socket::socket, std::error_code>> accept_patiently(
    std::shared_ptr<Stop> stop, std::shared_ptr<unix_socket::acceptor> listener, FailureLog log) {
    // Local to the call, so each accepted connection resets the delay. A lasting shortage waits 5,
    // 10, 20 ms and so on to 640, and then 1000, since 1280 is over the limit.
    std::chrono::milliseconds delay = first_accept_delay;
    for (;;) {
        error_code failure;
        unix_socket::socket socket =
            co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, failure));
        if (!failure) {
            co_return std::move(socket);
        }
        // The closing of the listener at the stop also leaves here, as an ordinary accept error.
        if (!out_of_descriptors(failure)) {
            co_return std::unexpected(std::error_code(failure));
        }
        if (log) {
            log("accept", failure.message() + "; accepting again in " +
                              std::to_string(delay.count()) + " ms");
        }
        // Waits through the stop, since with no accept pending the closing of the listener would
        // go unnoticed until the delay ended.
        bool stopped = co_await stop->wait_for(delay);
        if (stopped) {
            co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        }
        delay = std::min(delay * 2, last_accept_delay);
    }
}

asio::awaitable<std::expected<void, std::error_code>> serve(
    std::shared_ptr<Stop> stop, std::shared_ptr<unix_socket::acceptor> listener,
    std::shared_ptr<const Verbs> verbs, FailureLog log) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, close_at_stop(stop, listener), asio::detached);
    auto progress = std::make_shared<Progress>(executor);
    std::error_code failure;
    for (;;) {
        auto accepted = co_await accept_patiently(stop, listener, log);
        if (!accepted) {
            failure = accepted.error();
            break;
        }
        // Detached, so the next accept does not wait for this connection. The task shares
        // ownership of what it uses, because an idle connection is not counted in progress and may
        // outlive serve().
        asio::co_spawn(executor,
                       answer_connection(std::move(*accepted), stop, progress, verbs, log),
                       asio::detached);
    }
    co_await progress->idle();
    // After a stop the accept error is only the result of the closed listener, so it is reported
    // as success.
    if (stop->requested()) {
        co_return std::expected<void, std::error_code>{};
    }
    co_return std::unexpected(failure);
}

}  // namespace pelko::link::control
