#include "fleet/notifications/encode/text.hpp"

#include <text.hpp>  // the hub's stored-text clean-up, not this folder's

namespace hub::fleet::notifications::encode::text {

namespace {

// One code point at `i`, moving past it; a malformed sequence is one byte
// read as U+FFFD, as the stored texts' own clean-up reads it.
char32_t next(std::string_view s, std::size_t& i) {
    return hub::text::next_code_point(s, i).value_or(U'\uFFFD');
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string single_line(std::string_view text) {
    std::u32string kept;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next(text, i);
        if (is_control(c)) {
            kept.push_back(U' ');
        } else if (!hub::text::is_hidden(c)) {
            kept.push_back(c);
        }
    }
    std::size_t first = 0;
    std::size_t last = kept.size();
    while (first < last && hub::text::is_white_space(kept[first])) {
        ++first;
    }
    while (last > first && hub::text::is_white_space(kept[last - 1])) {
        --last;
    }
    std::string out;
    out.reserve(last - first);
    for (std::size_t k = first; k < last; ++k) {
        hub::text::append_code_point(out, kept[k]);
    }
    return out;
}

std::string plain_body(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\r') {
            // CR LF and a lone CR both end one line.
            i += i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
            out.push_back('\n');
            continue;
        }
        const char32_t c = next(text, i);
        if (c == U'\t' || c == U'\n') {
            out.push_back(static_cast<char>(c));
        } else if (!hub::text::is_hidden(c)) {
            hub::text::append_code_point(out, c);
        }
    }
    return out;
}

}  // namespace hub::fleet::notifications::encode::text
