/*
 * Finds the inline scripts of an HTML page by a plain text scan and gives the CSP hash of each.
 * The scan runs on a lower-cased copy, while the hashed text is cut from the original at the same
 * offsets. Each script's newlines are normalised before hashing, because a browser hashes the text
 * its parser produced, not the bytes sent.
 */
#include "web_client/scripts.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>

namespace hub::web_client::scripts {

namespace {

// The white space of HTML, which has no vertical tab; `std::isspace` would accept one.
bool space(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Changes ASCII letters only and keeps the length, which lets offsets in the copy be used on the
// original.
std::string lower(std::string_view in) {
    std::string out(in);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// End of the opening tag: the first ">" outside a quoted value.
std::size_t tag_end(std::string_view text, std::size_t from) {
    // Holds the open quote character, or 0 outside a value. In `data-x="a>b">` the first ">" is
    // passed over and the last one is returned.
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

// Whether the attributes (the lower-cased text between "<script" and ">")
// name a src attribute.
bool has_src(std::string_view attrs) {
    std::size_t i = 0;
    while (i < attrs.size()) {
        while (i < attrs.size() && (space(attrs[i]) || attrs[i] == '/')) {
            ++i;
        }
        std::size_t start = i;
        while (i < attrs.size() && !space(attrs[i]) && attrs[i] != '/' && attrs[i] != '=' &&
               attrs[i] != '>') {
            ++i;
        }
        // The whole name is compared, so "data-src" does not count, and values are skipped below,
        // so "src" inside one is not seen.
        if (attrs.substr(start, i - start) == "src") {
            return true;
        }
        while (i < attrs.size() && space(attrs[i])) {
            ++i;
        }
        if (i < attrs.size() && attrs[i] == '=') {
            ++i;
            while (i < attrs.size() && space(attrs[i])) {
                ++i;
            }
            if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
                char quote = attrs[i++];
                while (i < attrs.size() && attrs[i] != quote) {
                    ++i;
                }
                // Steps over the closing quote. With no closing quote this goes one past the end,
                // which the loop conditions allow for.
                ++i;
            } else {
                while (i < attrs.size() && !space(attrs[i])) {
                    ++i;
                }
            }
        }
        if (start == i) {
            ++i;  // a lone character that starts no name
        }
    }
    return false;
}

// CR LF and a lone CR each become one LF, as in an HTML parser: "a\r\nb\rc" gives "a\nb\nc".
std::string normalise_newlines(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r') {
            out += '\n';
            if (i + 1 < in.size() && in[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += in[i];
        }
    }
    return out;
}

std::string hash_source(std::string_view script) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest.data());
    // Base64 of the 32-byte digest takes 4 * 11 = 44 characters, plus one for the NUL that
    // EVP_EncodeBlock writes but leaves out of its returned length.
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
    int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded.data()), n) + "'";
}

}  // namespace

std::vector<std::string> inline_script_hashes(std::string_view text) {
    std::vector<std::string> out;
    const std::string folded = lower(text);
    const std::string_view low(folded);
    std::size_t pos = 0;
    while (true) {
        auto open = low.find("<script", pos);
        if (open == std::string_view::npos) {
            break;
        }
        std::size_t after = open + 7;
        if (after >= low.size()) {
            break;
        }
        char next = low[after];
        // A longer name such as "<scripts" is not a script tag; the search goes on behind it.
        if (!space(next) && next != '/' && next != '>') {
            pos = after;
            continue;
        }
        auto end = tag_end(low, after);
        if (end == std::string_view::npos) {
            break;
        }
        auto close = low.find("</script", end + 1);
        // A script that is never closed ends the scan and is not hashed.
        if (close == std::string_view::npos) {
            break;
        }
        if (!has_src(low.substr(after, end - after))) {
            out.push_back(hash_source(normalise_newlines(text.substr(end + 1, close - end - 1))));
        }
        // 8 is the length of "</script", as 7 above is that of "<script".
        pos = close + 8;
    }
    return out;
}

}  // namespace hub::web_client::scripts
