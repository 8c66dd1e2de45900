/*
 * Checks "owner/repo" names and percent-encodes branch names for use in URLs.
 */
#include "provider_github/name.hpp"

namespace provider_github::name {

namespace {

bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Dots are allowed inside a piece, but "." and ".." alone are refused because in a URL path they
// mean the current and parent level.
bool usable_piece(std::string_view piece) {
    if (piece.empty() || piece == "." || piece == "..") {
        return false;
    }
    for (char c : piece) {
        if (!name_byte(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool check(std::string_view full_name) {
    const auto slash = full_name.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    // Splitting at the first slash is enough: "a/b/c" leaves "b/c", which fails on its slash.
    return usable_piece(full_name.substr(0, slash)) && usable_piece(full_name.substr(slash + 1));
}

std::string encode_branch(std::string_view ref) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(ref.size());
    for (char c : ref) {
        // Unsigned, so that bytes above 127 index kHex correctly. '#' is 0x23 and becomes "%23";
        // slashes are kept as they are.
        const auto b = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '/' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

}  // namespace provider_github::name
