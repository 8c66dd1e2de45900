#pragma once

// What the objects of the area's views are made of: the view a field
// resolves on, a field that hands back what its view holds, the outputs of
// an optional text and of an instant, a type registered as made from its
// view, and the arguments of fields and members of input objects.

#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>

#include "clock.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace hub::work::projects::forge::fields {

using Resolved = std::expected<::graphql::Output, ::graphql::Error>;

// A view held by the object output itself, or by pointer into its parent's
// view (the items of a list, the edges of a page), which outlives the
// selection below it; none on any other value.
template <class T>
const T* held(const ::graphql::ResolveContext& c) {
    if (const T* v = c.parent_as<T>()) {
        return v;
    }
    if (const T* const* p = c.parent_as<const T*>()) {
        return *p;
    }
    return nullptr;
}

// A field of the object whose view is a `T`: `get(view)`, or the error
// `misplaced()` when it is resolved on any other value.
template <class T, class F, class Misplaced>
::graphql::Field on(std::string name, ::graphql::TypeRef type, std::string description, F get,
                    Misplaced misplaced) {
    ::graphql::Field f = ::graphql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [get, misplaced](const ::graphql::ResolveContext& c) -> Resolved {
        const T* v = held<T>(c);
        if (v == nullptr) {
            return std::unexpected(misplaced());
        }
        return get(*v);
    };
    return f;
}

// The text, or null for none.
::graphql::Output text_or_null(const std::optional<std::string>& value);

// The instant as DateTime text.
::graphql::Output time(clock::Instant at);

// The instant as DateTime text, or null for none.
::graphql::Output time_or_null(const std::optional<clock::Instant>& at);

// Adds the type as the one made from the view `origin`.
void add(::graphql::SchemaBuilder& builder, ::graphql::Type type, std::type_index origin);

// A field's argument, with its default value when it has one.
::graphql::InputValue argument(std::string name, std::string type,
                               std::optional<boost::json::value> default_value = std::nullopt);

// A member of an input object, with its description and its default value
// when it has one.
::graphql::InputValue input_field(std::string name, std::string type, std::string description = {},
                                  std::optional<boost::json::value> default_value = std::nullopt);

}  // namespace hub::work::projects::forge::fields
