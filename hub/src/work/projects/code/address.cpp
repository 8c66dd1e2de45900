/*
 * Builds the page address of a file from three texts: the ref and the path are percent-encoded
 * byte by byte, while the repository's own address goes in as given, less its trailing slashes.
 */
#include "work/projects/code/address.hpp"

namespace hub::work::projects::code::address {

namespace {

bool kept(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '_' || c == '~';
}

}  // namespace

std::string encoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Without the cast, a byte such as 0xC3 could be a negative char and index outside the
        // digits; unsigned, it gives 12 and 3, so "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (kept(c)) {
            out += ch;
            continue;
        }
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

std::string file(std::string_view repository_address, std::string_view ref, std::string_view path) {
    while (repository_address.ends_with('/')) {
        repository_address.remove_suffix(1);
    }
    std::string out(repository_address);
    out += "/blob/";
    out += encoded(ref);
    out += '/';
    out += encoded(path);
    return out;
}

}  // namespace hub::work::projects::code::address
