/*
 * Turns one client text into a resize, a ping or a refusal, with the cheap checks on length and
 * first character before the JSON is parsed.
 */
#include "fleet/sessions/terminal/control.hpp"

#include <optional>

#include "json/read.hpp"

namespace hub::fleet::sessions::terminal::control {

namespace {

// Nothing for a missing member, a non-number or a value above 65535, so the cast cannot truncate.
std::optional<std::uint16_t> size_of(const json::Value* v) {
    const json::Number* n = v == nullptr ? nullptr : v->if_number();
    if (n == nullptr) {
        return std::nullopt;
    }
    const auto value = n->to_uint64();
    if (!value || *value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
}

}  // namespace

Parsed parse(std::string_view text) {
    if (text.size() > kMaxText) {
        return Refusal::TooLong;
    }
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] != '{') {
        return Refusal::Unreadable;
    }
    auto value = json::parse(text);
    if (!value || value->if_object() == nullptr) {
        return Refusal::Unreadable;
    }
    const json::Object& o = *value->if_object();
    const json::Value* tag = o.find("type");
    const std::string* type = tag == nullptr ? nullptr : tag->if_string();
    if (type == nullptr) {
        return Refusal::Unreadable;
    }
    // The member count rejects extras: a ping with a second member is unreadable.
    if (*type == "ping") {
        return o.size() == 1 ? Parsed(Ping{}) : Parsed(Refusal::Unreadable);
    }
    if (*type != "resize" || o.size() != 3) {
        return Refusal::Unreadable;
    }
    const auto cols = size_of(o.find("cols"));
    const auto rows = size_of(o.find("rows"));
    if (!cols || !rows) {
        return Refusal::Unreadable;
    }
    // A size of 0 or 1001 is out of range, while 65536 was already unreadable above.
    if (*cols < 1 || *cols > kMaxCells || *rows < 1 || *rows > kMaxCells) {
        return Refusal::OutOfRange;
    }
    return Resize{*cols, *rows};
}

}  // namespace hub::fleet::sessions::terminal::control
