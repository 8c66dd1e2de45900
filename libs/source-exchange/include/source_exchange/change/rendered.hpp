#pragma once

// A change as the request to send: method, path under the API origin and an
// optional JSON body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "source_exchange/parts/names.hpp"
#include "source_exchange/parts/numbers.hpp"

namespace source_exchange::change {

// The path while it is built: each step appends "/" and one segment, which
// is a validated part or a fixed word, so nothing is encoded.
class ChangePath {
  public:
    explicit ChangePath(std::string_view root) : text_("/") { text_ += root; }

    ChangePath& repository(const parts::RepositoryName& r) {
        return fixed(r.owner()).fixed(r.name());
    }
    ChangePath& number(std::uint64_t n) { return fixed(std::to_string(n)); }
    ChangePath& workflow(std::string_view id) { return fixed(id); }
    ChangePath& fixed(std::string_view word) {
        text_ += '/';
        text_ += word;
        return *this;
    }

    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

enum class Method : std::uint8_t { Post, Put, Patch };

// "POST", "PUT", "PATCH"
std::string_view method_text(Method m);

struct Rendered {
    Method method = Method::Post;
    ChangePath path{"repos"};
    std::optional<json::Object> body;
};

}  // namespace source_exchange::change
