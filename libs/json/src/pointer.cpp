/*
 * Resolves a pointer by walking down the document one token at a time, into objects by key and
 * into arrays by index, until the tokens run out or a step finds nothing. find() checks the whole
 * pointer first, because unescape() reads the character after a "~" without a bounds check. The
 * result points into the caller's document and lives no longer than it.
 */
#include "json/pointer.hpp"

#include <string>

namespace json {
namespace {

// One reference token with "~1" read as "/" and "~0" as "~".
std::string unescape(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~') {
            // Each pair is read once, left to right, so "~01" becomes "~1" and not "/".
            out += token[++i] == '1' ? '/' : '~';
        } else {
            out += token[i];
        }
    }
    return out;
}

const Value* element(const Array& array, std::string_view token) {
    if (token.empty() || (token.size() > 1 && token[0] == '0')) {
        return nullptr;
    }
    std::size_t index = 0;
    for (char c : token) {
        if (c < '0' || c > '9') {
            return nullptr;
        }
        if (index > array.size()) {
            return nullptr;  // far past the end; stops an overflow as well
        }
        index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return index < array.size() ? &array[index] : nullptr;
}

}  // namespace

bool is_pointer(std::string_view text) {
    if (text.empty()) {
        return true;
    }
    if (text[0] != '/') {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '~' &&
            (i + 1 == text.size() || (text[i + 1] != '0' && text[i + 1] != '1'))) {
            return false;
        }
    }
    return true;
}

const Value* find(const Value& document, std::string_view pointer) {
    if (!is_pointer(pointer)) {
        return nullptr;
    }
    const Value* at = &document;
    std::size_t pos = 0;
    // pos rests on the "/" before the next token: for "/a/0" it goes 0, 2, 4. A lone "/" still
    // gives one token, the empty key.
    while (at && pos < pointer.size()) {
        const std::size_t start = pos + 1;
        std::size_t end = pointer.find('/', start);
        if (end == std::string_view::npos) {
            end = pointer.size();
        }
        const std::string_view token = pointer.substr(start, end - start);
        if (const Object* o = at->if_object()) {
            at = o->find(unescape(token));
        } else if (const Array* a = at->if_array()) {
            at = element(*a, token);
        } else {
            at = nullptr;
        }
        pos = end;
    }
    return at;
}

}  // namespace json
