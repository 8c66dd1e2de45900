#pragma once

// Reading GraphQL input objects that parse themselves (those holding
// secrets, never coerced by the engine): the engine's own failure texts, the
// built-in kinds, the members of one object in declared order, and lists.

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graphql/schema.hpp"

namespace hub::input_shape {

using Failure = ::graphql::InputFailure;
// What a parse is handed: nothing when the member is absent.
using Raw = boost::json::value*;

// The text as a JSON string, quotes and escapes included.
std::string quote(std::string_view text);
// "Failed to parse \"T\": <reason>"
Failure parse_failure(std::string_view type_name, std::string_view reason);
// "Expected input type \"T\", found <value>."
Failure expected_type(std::string_view type_name, const boost::json::value* value);
// The member's failure with " (occurred while parsing \"T\")" appended,
// unless it already names T; the extensions stay.
Failure suffixed(Failure failure, std::string_view type_name);

std::expected<std::int32_t, Failure> read_int(const boost::json::value& v);
std::expected<std::string, Failure> read_string(const boost::json::value& v);
std::expected<bool, Failure> read_bool(const boost::json::value& v);
// The position of the value among the names of the enum type `type_name`.
std::expected<std::size_t, Failure> read_enum(std::string_view type_name,
                                              std::span<const std::string_view> names,
                                              const boost::json::value& v);

// Reads the members of one input object in declared order. After the first
// failure every later read is skipped, and the failure (with the type's
// suffix) is what the parse gives; what was read is dropped with the shape.
class Members {
  public:
    Members(Raw raw, std::string_view type_name) : type_(type_name) {
        if (raw == nullptr || !raw->is_object()) {
            failure_ = expected_type(type_name, raw);
        } else {
            object_ = &raw->get_object();
        }
    }

    bool ok() const { return !failure_; }
    Failure failure() && { return std::move(*failure_); }

    Raw find(std::string_view name) {
        auto it = object_->find(name);
        return it == object_->end() ? nullptr : &it->value();
    }

    // Absent gives `absent`, null gives nothing, a value its parse.
    template <class T, class Parse>
    void optional(std::string_view name, std::optional<T>& out, Parse parse,
                  std::optional<T> absent = std::nullopt) {
        if (failure_) {
            return;
        }
        Raw member = find(name);
        if (member == nullptr) {
            out = std::move(absent);
        } else if (member->is_null()) {
            out.reset();
        } else if (auto parsed = parse(*member)) {
            out = std::move(*parsed);
        } else {
            fail(std::move(parsed.error()));
        }
    }

    // Absent and null both fail.
    template <class T, class Parse>
    void required(std::string_view name, std::string_view type_text, T& out, Parse parse) {
        if (failure_) {
            return;
        }
        Raw member = find(name);
        if (member == nullptr) {
            failure_ =
                parse_failure(type_, fmt::format("field {} of required type {} was not provided.",
                                                 quote(name), quote(type_text)));
        } else if (member->is_null()) {
            fail(Failure{.message =
                             fmt::format("Expected input type {}, found null.", quote(type_text))});
        } else if (auto parsed = parse(*member)) {
            out = std::move(*parsed);
        } else {
            fail(std::move(parsed.error()));
        }
    }

    // A required secret: absent and null are the secret's own failure,
    // `Secret::parse` being handed the member or nothing.
    template <class Secret>
    void secret(std::string_view name, Secret& out) {
        if (failure_) {
            return;
        }
        if (auto parsed = Secret::parse(find(name))) {
            out = std::move(*parsed);
        } else {
            fail(std::move(parsed.error()));
        }
    }

    // A failure of a member's own parse, given the type's suffix.
    void fail(Failure member_failure) {
        if (!failure_) {
            failure_ = suffixed(std::move(member_failure), type_);
        }
    }

  private:
    std::string_view type_;
    boost::json::object* object_ = nullptr;
    std::optional<Failure> failure_;
};

// A list of items: an array item by item, or one item standing for a list
// of one. The first failing item fails the list.
template <class Item, class Parse>
auto read_list(std::string_view list_type, Parse parse) {
    return [list_type, parse](boost::json::value& v) -> std::expected<std::vector<Item>, Failure> {
        std::vector<Item> out;
        auto one = [&](boost::json::value& item) -> std::optional<Failure> {
            if (item.is_null()) {
                return Failure{.message = "Expected non-null value, found null."};
            }
            auto parsed = parse(item);
            if (!parsed) {
                return std::move(parsed.error());
            }
            out.push_back(std::move(*parsed));
            return std::nullopt;
        };
        if (v.is_array()) {
            out.reserve(v.get_array().size());
            for (auto& item : v.get_array()) {
                if (auto failed = one(item)) {
                    return std::unexpected(suffixed(std::move(*failed), list_type));
                }
            }
        } else if (auto failed = one(v)) {
            return std::unexpected(suffixed(std::move(*failed), list_type));
        }
        return out;
    };
}

// T's own parse as a member's parse.
template <class T>
auto shape_of() {
    return [](boost::json::value& v) { return T::parse(&v); };
}

}  // namespace hub::input_shape
