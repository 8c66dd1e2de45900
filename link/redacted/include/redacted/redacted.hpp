#pragma once

// The marker of values that hold a secret: such a value has no text form of
// its own. Formatting or printing it gives the placeholder, never its
// contents; a secret leaves only through the value's explicit reveal.

#include <fmt/format.h>

#include <concepts>
#include <ostream>
#include <string_view>

namespace pelko::link::redacted {

inline constexpr std::string_view placeholder = "[redacted]";

// The base of every secret value.
struct Secret {};

template <class T>
concept IsSecret = std::derived_from<T, Secret>;

template <IsSecret T>
std::ostream& operator<<(std::ostream& out, const T&) {
    return out << placeholder;
}

}  // namespace pelko::link::redacted

template <pelko::link::redacted::IsSecret T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const T&, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(pelko::link::redacted::placeholder, ctx);
    }
};
