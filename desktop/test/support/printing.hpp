#pragma once

// What the desktop tests compare and print of results: a result's error, or
// none for a success (a success's `.error()` is never read), and each error
// enum by its code in failure messages rather than as raw bytes.

#include <concepts>
#include <expected>
#include <optional>
#include <ostream>
#include <string_view>
#include <type_traits>

namespace pelko_desktop::test_printing {

// The error of `result`; none when it holds a value.
template <class T, class E>
std::optional<E> failure_of(const std::expected<T, E>& result) {
    if (result.has_value()) {
        return std::nullopt;
    }
    return result.error();
}

template <class E>
requires std::is_enum_v<E> && requires(E e) {
    { code(e) } -> std::convertible_to<std::string_view>;
}
void PrintTo(const E& error, std::ostream* out) {
    *out << code(error);
}

}  // namespace pelko_desktop::test_printing

// The printer is found where each error type lives.
namespace pelko_desktop::builder {
using test_printing::PrintTo;
}
namespace pelko_desktop::command_line {
using test_printing::PrintTo;
}
namespace pelko_desktop::keystore {
using test_printing::PrintTo;
}
namespace pelko_desktop::link {
using test_printing::PrintTo;
}
namespace pelko_desktop::local_hub {
using test_printing::PrintTo;
}
namespace pelko_desktop::os_program {
using test_printing::PrintTo;
}
namespace pelko_desktop::process_log {
using test_printing::PrintTo;
}
namespace pelko_desktop::stay_awake {
using test_printing::PrintTo;
}
namespace pelko_desktop::web_view {
using test_printing::PrintTo;
}
