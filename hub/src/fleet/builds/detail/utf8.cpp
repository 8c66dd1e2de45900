/*
 * Walks text by code point through next_code_point, which moves the index it is given, and returns
 * views into the caller's text, which must outlive them.
 */
#include "fleet/builds/detail/utf8.hpp"

#include "text.hpp"

namespace hub::fleet::builds::detail {

namespace {

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

}  // namespace

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t i = begin;
        auto c = hub::text::next_code_point(text, i);
        if (!c || !hub::text::is_white_space(*c)) {
            break;
        }
        begin = i;
    }
    std::size_t end = begin;
    std::size_t i = begin;
    while (i < text.size()) {
        auto c = hub::text::next_code_point(text, i);
        if (!c || !hub::text::is_white_space(*c)) {
            // `end` moves only past a character that is not white space, so blanks inside the text
            // stay and trailing ones fall off.
            end = i;
        }
    }
    return text.substr(begin, end - begin);
}

std::string_view cut_bytes(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    std::size_t end = bytes;
    // Steps back while the first byte left out is a continuation byte: "aé" has 3 bytes, and cut
    // at 2 it gives "a".
    while (end > 0 && is_continuation(text[end])) {
        --end;
    }
    return text.substr(0, end);
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        hub::text::next_code_point(text, i);
    }
    return text.substr(0, i);
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) {
        hub::text::next_code_point(text, i);
    }
    return n;
}

bool has_visible(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = hub::text::next_code_point(text, i);
        // A byte that cannot be decoded counts as visible.
        if (!c || !hub::text::is_white_space(*c)) {
            return true;
        }
    }
    return false;
}

}  // namespace hub::fleet::builds::detail
