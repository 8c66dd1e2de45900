#pragma once

// A deadline on one step of a connection (a TLS handshake, a link's naming
// of its device, one write): the stream's socket is closed once the time
// passes while the step is still under way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>

namespace hub::http {

// Closes the stream's socket once `until` passes, for as long as the
// deadline lives. Cancelling a timer that has just expired does not stop its
// handler, which then runs after the step ended, when the stream may have
// been handed on (the frame then holds what it was moved from), the
// connection's frame gone, or the socket be in use for what came next: so
// the handler looks at what the deadline's end sets before it touches the
// stream. Both run on the executor given (the connection's strand), the
// stream's by default.
class Deadline {
  public:
    template <class Stream>
    Deadline(Stream& stream, std::chrono::steady_clock::time_point until)
        : Deadline(stream, until, stream.get_executor()) {}
    template <class Stream>
    Deadline(Stream& stream, std::chrono::steady_clock::time_point until,
             boost::asio::any_io_executor on)
        : timer_(std::move(on), until) {
        timer_.async_wait([&stream, over = over_, passed = passed_](boost::system::error_code ec) {
            if (!ec && !*over) {
                *passed = true;
                boost::system::error_code ignored;
                boost::beast::get_lowest_layer(stream).close(ignored);
            }
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        *over_ = true;
        timer_.cancel();
    }

    // Whether the time passed first and the socket was closed.
    bool passed() const { return *passed_; }

  private:
    std::shared_ptr<bool> over_ = std::make_shared<bool>(false);
    std::shared_ptr<bool> passed_ = std::make_shared<bool>(false);
    boost::asio::steady_timer timer_;
};

}  // namespace hub::http
