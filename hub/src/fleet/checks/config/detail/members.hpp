#pragma once

// Readers for the members of a stored check document: every one refuses a
// value of the wrong kind and takes the default when the member is absent.

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/checks/config/document.hpp"
#include "json/value.hpp"

namespace hub::fleet::checks::config::detail {

inline std::unexpected<ReadError> refused(std::string detail) {
    return std::unexpected(ReadError{std::move(detail)});
}

// Refuses a member whose name is not in the list.
Read<void> known_members(const json::Object& object, std::initializer_list<std::string_view> names,
                         std::string_view what);

// A whole number of at most max; the fallback when absent, refused when
// absent without one.
Read<std::uint64_t> whole(const json::Object& object, std::string_view key, std::uint64_t max,
                          std::optional<std::uint64_t> fallback);

template <class T>
Read<T> unsigned_member(const json::Object& object, std::string_view key,
                        std::optional<T> fallback) {
    std::optional<std::uint64_t> wide;
    if (fallback) {
        wide = *fallback;
    }
    auto n = whole(object, key, std::numeric_limits<T>::max(), wide);
    if (!n) {
        return std::unexpected(n.error());
    }
    return static_cast<T>(*n);
}

// A required text.
Read<std::string> text(const json::Object& object, std::string_view key);

// An optional text: absent and null both read as absent.
Read<std::optional<std::string>> optional_text(const json::Object& object, std::string_view key);

Read<bool> boolean(const json::Object& object, std::string_view key, bool fallback);

// A text member that must be one of the names; the fallback when absent.
template <class E, std::size_t N>
Read<E> enum_member(const json::Object& object, std::string_view key,
                    const std::string_view (&names)[N], std::optional<E> fallback) {
    const json::Value* v = object.find(key);
    if (v == nullptr) {
        if (fallback) {
            return *fallback;
        }
        return refused(fmt::format("the member {} is missing", key));
    }
    if (const std::string* s = v->if_string()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (*s == names[i]) {
                return static_cast<E>(i);
            }
        }
    }
    return refused(fmt::format("the member {} is not one of its names", key));
}

}  // namespace hub::fleet::checks::config::detail
