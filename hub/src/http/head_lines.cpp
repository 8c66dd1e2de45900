/*
 * Picks lines out of a request head, giving their count and a view of the first value, valid while
 * the head stays unchanged.
 */
#include "http/head_lines.hpp"

#include <boost/beast/core/string.hpp>

namespace hub::http {

namespace {

std::string_view view(beast::string_view text) {
    return {text.data(), text.size()};
}

}  // namespace

Lines lines_named(const RequestHead& head, beast::http::field name) {
    Lines out;
    for (const auto& line : head) {
        if (line.name() == name && out.count++ == 0) {
            out.first = view(line.value());
        }
    }
    return out;
}

Lines lines_named(const RequestHead& head, std::string_view name) {
    Lines out;
    for (const auto& line : head) {
        // Lines with a Beast code are skipped, so a known name passed as text gives count 0.
        if (line.name() == beast::http::field::unknown &&
            beast::iequals(line.name_string(), name) && out.count++ == 0) {
            out.first = view(line.value());
        }
    }
    return out;
}

bool keeps_alive(const RequestHead& head) {
    if (lines_named(head, beast::http::field::connection).count == 0) {
        // HTTP/1.1 (11) persists by default, HTTP/1.0 (10) does not.
        return head.version() >= 11;
    }
    return head.keep_alive();
}

}  // namespace hub::http
