#include "provider_github/live/path.hpp"

#include <cstdint>

#include "encoding/text.hpp"
#include "provider_github/problem.hpp"

namespace provider_github::live::path {

namespace {

constexpr std::size_t max_path = 1024;
constexpr std::size_t max_pieces = 40;
constexpr std::size_t max_piece = 255;
constexpr std::size_t max_ref = 255;

bool is_control(char32_t c) {
    return c < 32 || (c >= 127 && c <= 159);
}

// Whether any code point of the text is a control character; a byte that
// does not begin a code point counts by its own value.
bool holds_control(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t at = i;
        auto c = encoding::text::next_code_point(text, i);
        const char32_t cp = c ? *c : static_cast<unsigned char>(text[at]);
        if (is_control(cp)) {
            return true;
        }
    }
    return false;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

void encode_into(std::string& out, std::string_view piece) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : piece) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

source_exchange::Problem path_unusable() {
    return problem::problem("path_unusable", "code",
                            "the path cannot be used to read the repository");
}

}  // namespace

std::expected<std::string, source_exchange::Problem> contents_tail(std::string_view path) {
    std::string tail = "/contents/";
    if (path.empty()) {
        return tail;
    }
    if (path.size() > max_path) {
        return std::unexpected(path_unusable());
    }
    std::size_t pieces = 0;
    std::string encoded;
    for (;;) {
        const auto slash = path.find('/');
        const auto piece = path.substr(0, slash);
        if (++pieces > max_pieces || piece.empty() || piece == "." || piece == ".." ||
            piece.size() > max_piece || piece.find('\\') != std::string_view::npos ||
            holds_control(piece)) {
            return std::unexpected(path_unusable());
        }
        if (!encoded.empty()) {
            encoded += '/';
        }
        encode_into(encoded, piece);
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return tail + encoded;
}

std::expected<std::string, source_exchange::Problem> ref_value(std::string_view ref,
                                                               std::string_view subject) {
    auto refused = [&] {
        return std::unexpected(problem::problem("ref_unusable", subject,
                                                "the ref cannot be used to read the repository"));
    };
    if (ref.empty() || ref.size() > max_ref || ref.front() == '-' ||
        ref.find("..") != std::string_view::npos) {
        return refused();
    }
    std::size_t i = 0;
    while (i < ref.size()) {
        const std::size_t at = i;
        auto c = encoding::text::next_code_point(ref, i);
        const char32_t cp = c ? *c : static_cast<unsigned char>(ref[at]);
        if (cp <= 32 || (cp >= 127 && cp <= 159) || encoding::text::is_white_space(cp)) {
            return refused();
        }
    }
    return std::string(ref);
}

}  // namespace provider_github::live::path
