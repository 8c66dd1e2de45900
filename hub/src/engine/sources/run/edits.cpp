/*
 * Changes a JSON document in place by a list of operations. Each path is split into tokens; all
 * but the last lead to the parent, and the last names the place to change in it. Operations build
 * on each other, so a later path is read against the document the earlier ones left. Nothing is
 * undone on failure, so a caller that needs the old document must keep a copy.
 */
#include "engine/sources/run/edits.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::engine::sources::run::edits {

namespace bj = boost::json;

namespace {

// The pointer's reference tokens, unescaped; none when it is not a pointer.
std::optional<std::vector<std::string>> tokens_of(std::string_view pointer) {
    std::vector<std::string> out;
    // The empty pointer names the whole document and gives no tokens, while "/" gives one empty
    // token, which names the key "".
    if (pointer.empty()) {
        return out;
    }
    if (pointer.front() != '/') {
        return std::nullopt;
    }
    std::string token;
    // Runs one step past the end so that the last token is pushed too: "/a/b" gives "a" and "b".
    for (std::size_t i = 1; i <= pointer.size(); ++i) {
        if (i == pointer.size() || pointer[i] == '/') {
            out.push_back(std::move(token));
            token.clear();
            continue;
        }
        if (pointer[i] != '~') {
            token += pointer[i];
            continue;
        }
        if (i + 1 == pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) {
            return std::nullopt;
        }
        // Both escapes are decoded in a single pass, so "~01" becomes "~1" and not "/".
        token += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
    }
    return out;
}

// An array index: digits without a leading zero.
std::optional<std::size_t> index_of(const std::string& token) {
    // Eighteen digits stay below 10^18, so the sum below cannot overflow a 64-bit size_t.
    if (token.empty() || token.size() > 18 || (token.size() > 1 && token.front() == '0')) {
        return std::nullopt;
    }
    std::size_t n = 0;
    for (char c : token) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

// Goes one level down, or gives null when there is nothing there. It creates no missing level, so
// an "add" needs its parent to exist.
bj::value* step(bj::value* at, const std::string& token) {
    if (auto* o = at->if_object()) {
        return o->if_contains(token);
    }
    if (auto* a = at->if_array()) {
        const auto i = index_of(token);
        return i && *i < a->size() ? &(*a)[*i] : nullptr;
    }
    return nullptr;
}

bool apply_one(bj::value& document, const bj::object& operation) {
    const auto* op = operation.if_contains("op");
    const auto* path = operation.if_contains("path");
    if (op == nullptr || !op->is_string() || path == nullptr || !path->is_string()) {
        return false;
    }
    const std::string_view name = op->get_string();
    const auto tokens = tokens_of(path->get_string());
    if (!tokens) {
        return false;
    }
    // A JSON null counts as a value; the pointer is null only when the key itself is missing.
    const auto* value = operation.if_contains("value");
    const bool needs_value = name == "add" || name == "replace";
    if ((needs_value && value == nullptr) || (!needs_value && name != "remove")) {
        return false;
    }
    if (tokens->empty()) {
        if (!needs_value) {
            return false;
        }
        document = *value;
        return true;
    }
    bj::value* parent = &document;
    for (std::size_t i = 0; i + 1 < tokens->size() && parent != nullptr; ++i) {
        parent = step(parent, (*tokens)[i]);
    }
    if (parent == nullptr) {
        return false;
    }
    const std::string& last = tokens->back();
    if (auto* o = parent->if_object()) {
        // On an object, "add" overwrites a key that exists, while "replace" and "remove" fail
        // without it.
        if (name == "add") {
            (*o)[last] = *value;
            return true;
        }
        auto* held = o->if_contains(last);
        if (held == nullptr) {
            return false;
        }
        if (name == "replace") {
            *held = *value;
        } else {
            o->erase(last);
        }
        return true;
    }
    if (auto* a = parent->if_array()) {
        if (name == "add" && last == "-") {
            a->push_back(*value);
            return true;
        }
        const auto i = index_of(last);
        // For [a, b, c], "add" at 3 appends, while "replace" or "remove" at 3 fails. An "add" at 1
        // moves b and c one place on.
        if (!i || *i > a->size() || (name != "add" && *i == a->size())) {
            return false;
        }
        if (name == "add") {
            a->insert(a->begin() + static_cast<std::ptrdiff_t>(*i), *value);
        } else if (name == "replace") {
            (*a)[*i] = *value;
        } else {
            a->erase(a->begin() + static_cast<std::ptrdiff_t>(*i));
        }
        return true;
    }
    return false;
}

}  // namespace

bool apply(bj::value& document, const bj::array& operations) {
    for (const auto& operation : operations) {
        const auto* o = operation.if_object();
        if (o == nullptr || !apply_one(document, *o)) {
            return false;
        }
    }
    return true;
}

}  // namespace hub::engine::sources::run::edits
