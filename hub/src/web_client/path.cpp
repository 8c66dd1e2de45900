/*
 * Sorts a request path into the kind of answer it gets, without touching the file system. The path
 * is decoded, then collapsed, then split into segments for the refusal check, and compared with
 * the known prefixes last. That order matters: "/%2Fa" has its double slash only after decoding.
 */
#include "web_client/path.hpp"

#include <string>

#include "text.hpp"

namespace hub::web_client::path {

namespace {

using text::hex_value;

// A "%" without two hex digits after it stays as it is.
std::string decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
            hex_value(in[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

std::string collapse(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        if (c == '/' && !out.empty() && out.back() == '/') {
            continue;
        }
        out += c;
    }
    return out;
}

// Any leading dot counts, so "..", "." and ".env" are all refused. An empty segment, as before the
// first "/", passes.
bool refused_segment(std::string_view segment) {
    return !segment.empty() &&
           (segment.front() == '.' || segment.find('\0') != std::string_view::npos);
}

}  // namespace

Wanted wanted(std::string_view raw) {
    auto path = collapse(decode(raw));
    std::string_view rest(path);
    while (!rest.empty()) {
        // A backslash also ends a segment, so "a\..\b" is refused too.
        auto cut = rest.find_first_of("/\\");
        auto segment = rest.substr(0, cut);
        if (refused_segment(segment)) {
            return Wanted::Refused;
        }
        if (cut == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(cut + 1);
    }
    std::string_view view(path);
    if (view == "/" || view == "/index.html") {
        return Wanted::Page;
    }
    // Must come before the "/_app/" test, which matches these paths as well.
    if (view.starts_with("/_app/immutable/")) {
        return Wanted::ImmutableAsset;
    }
    if (view.starts_with("/_app/")) {
        return Wanted::Asset;
    }
    return Wanted::FileOrPage;
}

}  // namespace hub::web_client::path
