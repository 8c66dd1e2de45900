#pragma once

// The body of the hub's answers: text made for the one answer, or, in its
// place, a view of bytes many answers share (a page file's one copy in
// memory), written where they stand and never copied per answer.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace hub::http {

// The text of an answer is the string itself, so that routes make and read
// it as they would a string. Shared bytes are kept apart from it: the text
// is wiped once written (it may carry a secret), the shared bytes are read
// only and outlive the answer while others still send them.
class BodyText : public std::string {
  public:
    using std::string::string;
    BodyText() = default;
    BodyText(const std::string& text) : std::string(text) {}
    BodyText(std::string&& text) : std::string(std::move(text)) {}

    // Text given to the body replaces whatever it held, shared bytes too.
    BodyText& operator=(const std::string& text) {
        std::string::operator=(text);
        unshare();
        return *this;
    }
    BodyText& operator=(std::string&& text) {
        std::string::operator=(std::move(text));
        unshare();
        return *this;
    }
    BodyText& operator=(std::string_view text) {
        std::string::operator=(text);
        unshare();
        return *this;
    }
    BodyText& operator=(const char* text) {
        std::string::operator=(text);
        unshare();
        return *this;
    }

    // Sends `bytes`, which `owner` keeps alive, in place of any text.
    void share(std::shared_ptr<const void> owner, std::string_view bytes) {
        std::string::clear();
        owner_ = std::move(owner);
        shared_ = bytes;
    }
    bool shared() const noexcept { return owner_ != nullptr; }

    // What is sent: the shared bytes when there are, else the text.
    std::string_view bytes() const noexcept {
        return owner_ ? shared_ : std::string_view(data(), std::string::size());
    }

    // Nothing to send: no text, no shared bytes.
    void clear() noexcept {
        std::string::clear();
        unshare();
    }

  private:
    void unshare() noexcept {
        owner_.reset();
        shared_ = {};
    }

    std::shared_ptr<const void> owner_;
    std::string_view shared_;
};

// The Beast body type over BodyText: the string body's reader (an answer
// read back by a client of the hub's own types is text), and a writer that
// hands the serializer what `bytes` gives in one piece.
struct Body {
    using value_type = BodyText;

    static std::uint64_t size(const value_type& body) { return body.bytes().size(); }

    using reader = boost::beast::http::string_body::reader;

    class writer {
      public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
            : bytes_(body.bytes()) {}

        void init(boost::system::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
            ec = {};
            return {{const_buffers_type(bytes_.data(), bytes_.size()), false}};
        }

      private:
        std::string_view bytes_;
    };
};

}  // namespace hub::http
