#pragma once

// The template language of notification titles and bodies: literal text
// with placeholders in braces ("{device}: {check} is {status}"), "{{" and
// "}}" for the braces themselves; and the operator-facing checks run before
// a template is stored.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_errors.hpp"

namespace hub::fleet::notifications::templates {

enum class Placeholder { Device, Check, Status, Previous, Message, At, Days };

// "device", "check", ... "days".
std::string_view name(Placeholder p);
// "{device}", ... "{days}", in order.
std::vector<std::string> placeholder_texts();

struct Invalid {
    enum class Kind { Unclosed, Unopened, Unknown };
    Kind kind = Kind::Unclosed;
    std::string name;  // Unknown: the name inside the braces
};

// "a { has no closing }", "a } has no opening {", "{name} is not a placeholder".
std::string display(const Invalid& e);

using Piece = std::variant<std::string, Placeholder>;

struct Template {
    std::vector<Piece> pieces;
    static std::expected<Template, Invalid> parse(std::string_view text);
};

inline constexpr std::size_t kTitleLimit = 500;
inline constexpr std::size_t kBodyLimit = 4000;

// Zero to two problems, at `template.title` then `template.body`.
std::vector<api_errors::FieldError> field_errors(std::string_view title, std::string_view body);

}  // namespace hub::fleet::notifications::templates
