#pragma once

// The template language of notification titles and bodies: literal text
// with placeholders in braces ("{device}: {check} is {status}"), "{{" and
// "}}" for the braces themselves; and the operator-facing checks run before
// a template is stored.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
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

// The placeholder values of one notice, cleaned and cut to length as they
// are read from the outbox payload; an absent value renders as nothing.
struct Values {
    std::optional<std::string> device;
    std::optional<std::string> check;
    std::optional<std::string> status;
    std::optional<std::string> previous;
    std::optional<std::string> message;
    std::optional<std::string> at;
    std::optional<std::uint32_t> days;

    // Never fails: a value of the wrong shape, or a payload that is no
    // object, is absent.
    static Values from_payload(const boost::json::value& payload);
    // The stored text, or the decimal digits of days; empty when absent.
    std::string get(Placeholder p) const;
};

struct Rendered {
    std::string title;
    std::string body;
};

// Both templates filled in, the title cut to 500 characters and the body
// to 4000; the Invalid of the first template that does not parse.
std::expected<Rendered, Invalid> render(std::string_view title, std::string_view body,
                                        const Values& values);

}  // namespace hub::fleet::notifications::templates
