/*
 * Turns JSON values into what a schema's input types expect, and prints values back as GraphQL
 * literals. Coercion walks the type and the value together, down through lists and input objects
 * to the parse hook of a scalar. The first fault ends the walk, and each list or input object on
 * the way out adds its own type to the message. Scalars pair a strict parse hook for input with a
 * looser serialize hook for output. Faults travel as the error side of std::expected, and partly
 * built results are wiped on every way out.
 */
#include "graphql/coercion.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstring>
#include <limits>

#include "detail/coercion_detail.hpp"
#include "detail/schema_data.hpp"

namespace graphql {

namespace json = boost::json;

namespace {

// JSON serialization adds the quotes and escapes whatever the name contains, so `Int!` comes out
// as `"Int!"`.
std::string quote(std::string_view text) {
    return json::serialize(json::value(text));
}

// Reads a number as a signed 64-bit integer when nothing is lost: 3.0 gives 3, while 3.5 and
// values that are not numbers give nullopt.
std::optional<std::int64_t> as_integer(const json::value& v) {
    if (v.is_int64())
        return v.get_int64();
    if (v.is_uint64()) {
        // Beyond this bound the cast below would turn the value negative.
        if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(v.get_uint64());
    }
    if (v.is_double()) {
        double d = v.get_double();
        // Casting a double outside the int64 range is undefined, so the limit sits a little below
        // 2^63 (about 9.223e18). The finite test comes first and rules out NaN and infinities.
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

constexpr std::int64_t kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();

using Parsed = std::expected<json::value, std::string>;

// The built-in scalars answer a value of the wrong kind with the engine's
// "Expected input type" message; the reason text below marks that case.
constexpr std::string_view kWrongKind = "\x01wrong kind";

// A hook knows neither the full type nor the place of the value, so it returns only this marker.
// coerce_named recognises it by comparing the text and writes the real message.
Parsed wrong_kind() {
    return std::unexpected(std::string(kWrongKind));
}

// Once the other kinds are turned away only numbers remain. 2.0 is accepted and stored as the
// integer 2, 2.5 gets the non-integer message, and 3000000000 fits 64 bits but gets the range
// message.
Parsed parse_int(const json::value& v) {
    if (v.is_bool() || v.is_string() || v.is_array() || v.is_object() || v.is_null()) {
        return wrong_kind();
    }
    auto i = as_integer(v);
    if (!i)
        return std::unexpected(std::string("Int cannot represent a non-integer value."));
    if (*i < kIntMin || *i > kIntMax) {
        return std::unexpected("Only integers from -2147483648 to 2147483647 are accepted.");
    }
    return json::value(*i);
}

// Same kind test as parse_int but without the 32-bit range check, so 3000000000 passes.
// coerce_named picks it over the hook of `Int` when the position is wide.
Parsed parse_int64(const json::value& v) {
    if (v.is_bool() || v.is_string() || v.is_array() || v.is_object() || v.is_null()) {
        return wrong_kind();
    }
    auto i = as_integer(v);
    if (!i)
        return std::unexpected("Int cannot represent non-integer value: " +
                               print_json_as_graphql(v));
    return json::value(*i);
}

// The result is a double whatever kind of number came in, so 3 becomes 3.0. Integers beyond 2^53
// may be rounded by the conversion.
Parsed parse_float(const json::value& v) {
    if (v.is_int64())
        return json::value(static_cast<double>(v.get_int64()));
    if (v.is_uint64())
        return json::value(static_cast<double>(v.get_uint64()));
    if (v.is_double())
        return v;
    return wrong_kind();
}

Parsed parse_string(const json::value& v) {
    if (v.is_string())
        return v;
    return wrong_kind();
}

Parsed parse_boolean(const json::value& v) {
    if (v.is_bool())
        return v;
    return wrong_kind();
}

Parsed parse_id(const json::value& v) {
    if (v.is_string())
        return v;
    // as_integer would accept a whole double, so the extra test is what keeps 4.0 out, while the
    // integer 4 becomes the string "4".
    if (auto i = as_integer(v); i && !v.is_double())
        return json::value(std::to_string(*i));
    return wrong_kind();
}

// Looser than parse_int: true becomes 1 and false 0. A string has no integer reading here, so it
// ends in the same error as a number out of the 32-bit range.
Parsed serialize_int(const json::value& v) {
    if (v.is_bool())
        return json::value(v.get_bool() ? 1 : 0);
    auto i = as_integer(v);
    if (!i || *i < kIntMin || *i > kIntMax) {
        return std::unexpected("Int cannot represent value: " + print_json_as_graphql(v));
    }
    return json::value(*i);
}

Parsed serialize_float(const json::value& v) {
    if (v.is_bool())
        return json::value(v.get_bool() ? 1.0 : 0.0);
    if (v.is_number()) {
        double d = v.to_number<double>();
        // JSON has no way to write NaN or infinity, so they fall through to the error.
        if (std::isfinite(d))
            return json::value(d);
    }
    return std::unexpected("Float cannot represent value: " + print_json_as_graphql(v));
}

Parsed serialize_string(const json::value& v) {
    if (v.is_string())
        return v;
    if (v.is_bool())
        return json::value(v.get_bool() ? "true" : "false");
    if (v.is_int64() || v.is_uint64())
        return json::value(json::serialize(v));
    // Boost.JSON would write 1.5 in exponent form, as 1.5E0; fmt gives the plain 1.5.
    if (v.is_double())
        return json::value(fmt::format("{}", v.get_double()));
    return std::unexpected("String cannot represent value: " + print_json_as_graphql(v));
}

Parsed serialize_boolean(const json::value& v) {
    if (v.is_bool())
        return v;
    if (v.is_number())
        return json::value(v.to_number<double>() != 0.0);
    return std::unexpected("Boolean cannot represent a non boolean value: " +
                           print_json_as_graphql(v));
}

Parsed serialize_id(const json::value& v) {
    if (v.is_string())
        return v;
    // Same integer rule as parse_id, so an integer ID leaves as the same string it would have been
    // read as.
    if (auto i = as_integer(v); i && !v.is_double())
        return json::value(std::to_string(*i));
    return std::unexpected("ID cannot represent value: " + print_json_as_graphql(v));
}

Type scalar(std::string name, std::string description, ScalarHooks hooks) {
    Type t;
    t.kind = TypeKind::Scalar;
    t.name = std::move(name);
    t.description = std::move(description);
    t.scalar = std::move(hooks);
    return t;
}

// Called once for each enclosing level as an error travels outwards, so the innermost type comes
// first: a bad item of a `[Int]` field in input `A` ends with the note for "[Int]", then the one
// for "A".
std::string with_level(std::string message, const TypeRef& level) {
    return message + " (occurred while parsing " + quote(to_string(level.nullable())) + ")";
}

// Coerces an outside value. A message names the type that was expected and
// what kind of value came, never the value (it may be a secret sent in the
// wrong place); `failed_at` is where in the value the first fault stands
// (".credentials.password", "[2]"). What was coerced of a value that failed
// is wiped before it is freed.
struct Coercer {
    const Schema& schema;
    // The position being read is an `Int` marked wide.
    bool wide = false;
    // Each step appends its piece and cuts back to the old length when it succeeds. After a
    // failure it may stay longer, which no longer matters because fail() has copied it and the
    // walk is over.
    std::string at;         // where the value being coerced stands
    std::string failed_at;  // where the first fault stood

    // Call this only where a fault is found. Outer levels pass the error on with std::unexpected
    // directly; going through here again would replace the inner path with a shorter one.
    std::unexpected<std::string> fail(std::string message) {
        failed_at = at;
        return std::unexpected(std::move(message));
    }

    std::string found(const TypeRef& expected, const json::value& v) {
        return fmt::format("Expected input type {}, found {}.", quote(to_string(expected)),
                           detail::kind_of(v));
    }

    std::expected<json::value, std::string> run(const TypeRef& type, const json::value& v) {
        // Null is settled before lists are looked at, so null for `[Int]` stays null and does not
        // become a list holding null.
        if (v.is_null()) {
            if (type.is_non_null()) {
                return fail(
                    fmt::format("Expected input type {}, found null.", quote(to_string(type))));
            }
            return json::value(nullptr);
        }
        TypeRef t = type.nullable();
        if (t.is_list()) {
            TypeRef item = t.inner();
            json::array out;
            // Declared after `out`, so it is destroyed first and wipes the array while that still
            // exists. On success the contents have been moved into the result, and there is
            // nothing left to wipe.
            detail::WipedOnExit<json::array> wiped{out};
            if (v.is_array()) {
                const auto& in = v.get_array();
                // With room for every item up front the array does not grow while it fills.
                // Growing would move items to a new block and free the old one without wiping it.
                out.reserve(in.size());
                const std::size_t outer = at.size();
                for (std::size_t i = 0; i < in.size(); ++i) {
                    // At ".ids", item 2 is read under the path ".ids[2]"; the resize below brings
                    // back ".ids" for the next item.
                    at += fmt::format("[{}]", i);
                    auto c = run(item, in[i]);
                    at.resize(outer);
                    if (!c)
                        return std::unexpected(with_level(std::move(c.error()), t));
                    out.push_back(std::move(*c));
                }
            } else {
                // One value where a list is expected stands for a list of one.
                auto c = run(item, v);
                if (!c)
                    return std::unexpected(with_level(std::move(c.error()), t));
                // The recursion wraps once for each list level, so 5 for `[[Int]]` becomes [[5]].
                // The path gets no index, because the value that was sent has none.
                out.push_back(std::move(*c));
            }
            return json::value(std::move(out));
        }
        const Type* named = schema.find_type(t.name);
        if (!named)
            return fail(fmt::format("Unknown type {}.", quote(t.name)));
        return coerce_named(*named, v);
    }

    // Null does not get here from run(), which answers it first, so the cases need not handle it.
    std::expected<json::value, std::string> coerce_named(const Type& t, const json::value& v) {
        switch (t.kind) {
            case TypeKind::Scalar: {
                // The wide flag only matters for a scalar named "Int", and it still holds for the
                // items of a wide list. A scalar without a parse hook takes the value as it is.
                auto parsed = wide && t.name == "Int" ? parse_int64(v)
                              : t.scalar.parse_value  ? t.scalar.parse_value(v)
                                                      : Parsed(v);
                if (parsed)
                    return parsed;
                // The marker must be replaced here; otherwise its raw text would end up in the
                // message.
                if (parsed.error() == kWrongKind) {
                    return fail(found(TypeRef(t.name), v));
                }
                return fail(fmt::format("Failed to parse {}: {}", quote(t.name), parsed.error()));
            }
            case TypeKind::Enum: {
                if (!v.is_string()) {
                    return fail(found(TypeRef(t.name), v));
                }
                // An enum value arrives as a JSON string holding its name, must match exactly one
                // the type declares, and stays a string in the result.
                if (!t.enum_value(v.get_string())) {
                    return fail(fmt::format(
                        "Failed to parse {}: Enumeration type does not contain the value given.",
                        quote(t.name)));
                }
                return v;
            }
            case TypeKind::InputObject:
                return coerce_object(t, v);
            // Types that are neither scalar, enum nor input object cannot describe input.
            default:
                return fail(fmt::format("Type {} is not an input type.", quote(t.name)));
        }
    }

    std::expected<json::value, std::string> coerce_object(const Type& t, const json::value& v) {
        if (!v.is_object()) {
            return fail(found(TypeRef(t.name), v));
        }
        const auto& in = v.get_object();
        TypeRef level(t.name);
        // Unknown members are looked for before any field is coerced, so they are reported ahead
        // of a bad value in a known field. The path is then that of the object itself, since no
        // field name has been added.
        for (const auto& member : in) {
            if (!t.input_field(member.key())) {
                return fail(fmt::format("Failed to parse {}: field {} is not defined by type {}.",
                                        quote(t.name), quote(member.key()), quote(t.name)));
            }
        }
        json::object out;
        detail::WipedOnExit<json::object> wiped{out};
        // The loop below adds at most one member per declared field, so this room is enough and
        // the object is not moved to another block while it fills. Members end up in the schema's
        // order, not the order they were sent in.
        out.reserve(t.input_fields.size());
        const std::size_t outer = at.size();
        for (const auto& f : t.input_fields) {
            auto it = in.find(f.name);
            at += ".";
            at += f.name;
            // A missing field takes its default if it has one, even when its type is non-null.
            // Without a default, a non-null field is an error and a nullable one is left out,
            // which keeps "not sent" distinct from an explicit null.
            if (it == in.end()) {
                if (f.default_value) {
                    // A default is the schema's own: a fresh coercer, with
                    // no path to speak of.
                    auto c = Coercer{schema, f.wide_int, {}, {}}.run(f.type, *f.default_value);
                    if (!c)
                        return std::unexpected(with_level(std::move(c.error()), level));
                    out.emplace(f.name, std::move(*c));
                } else if (f.type.is_non_null()) {
                    // The field name is already on the path, so the fault points at the missing
                    // field, such as ".credentials.password", and not at its parent.
                    return fail(
                        fmt::format("Failed to parse {}: field {} of required type {} was not "
                                    "provided.",
                                    quote(t.name), quote(f.name), quote(to_string(f.type))));
                }
                at.resize(outer);
                continue;
            }
            // Wideness belongs to one field. It is set for the whole subtree of that field and put
            // back afterwards, so it does not leak into the caller's position; fields of a nested
            // input object set their own.
            const bool outer_wide = wide;
            wide = f.wide_int;
            auto c = run(f.type, it->value());
            wide = outer_wide;
            if (!c)
                return std::unexpected(with_level(std::move(c.error()), level));
            at.resize(outer);
            out.emplace(f.name, std::move(*c));
        }
        // Runs after every field has been coerced, so a bad field value is reported first. The
        // count includes members filled from defaults and explicit nulls: with nullable fields,
        // {a: 1, b: null} has two members and fails the first test, {a: null} passes it and fails
        // the second, and {} fails the first.
        if (t.one_of) {
            if (out.size() != 1) {
                return fail(fmt::format(
                    "Failed to parse {}: Oneof input objects requires have exactly one field",
                    quote(t.name)));
            }
            if (out.begin()->value().is_null()) {
                return fail(
                    fmt::format("Failed to parse {}: Oneof Input Objects require that exactly one "
                                "field must be supplied and that field must not be null",
                                quote(t.name)));
            }
        }
        return json::value(std::move(out));
    }
};

// Prints by JSON kind alone, without a schema: {"a":[1,"x"]} becomes {a: [1, "x"]}. Member names
// are written bare, and an enum value would come out quoted because it looks like any other
// string; print_typed handles that case.
void print_graphql(std::string& out, const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            out += "null";
            break;
        case json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case json::kind::int64:
        case json::kind::uint64:
            out += json::serialize(v);
            break;
        case json::kind::double_:
            out += fmt::format("{}", v.get_double());
            break;
        case json::kind::string:
            out += detail::print_string(v.get_string());
            break;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first)
                    out += ", ";
                first = false;
                print_graphql(out, e);
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& m : v.get_object()) {
                if (!first)
                    out += ", ";
                first = false;
                out += m.key();
                out += ": ";
                print_graphql(out, m.value());
            }
            out += '}';
            break;
        }
    }
}

// Follows the type beside the value, so that it can print what JSON alone cannot tell apart. A
// value that does not fit its type is still printed, through print_graphql, and is not reported as
// an error.
void print_typed(const Schema& schema, std::string& out, const TypeRef& type,
                 const json::value& v) {
    if (v.is_null()) {
        out += "null";
        return;
    }
    TypeRef t = type.nullable();
    if (t.is_list()) {
        // A single value standing for a list is printed without brackets: 5 for `[Int]` gives 5,
        // which list coercion reads back as [5].
        if (!v.is_array()) {
            print_typed(schema, out, t.inner(), v);
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& e : v.get_array()) {
            if (!first)
                out += ", ";
            first = false;
            print_typed(schema, out, t.inner(), e);
        }
        out += ']';
        return;
    }
    const Type* named = schema.find_type(t.name);
    // An enum name is written without quotes, RED and not "RED", since a quoted literal would be a
    // string in GraphQL.
    if (named && named->kind == TypeKind::Enum && v.is_string()) {
        out += v.get_string();
        return;
    }
    if (named && named->kind == TypeKind::InputObject && v.is_object()) {
        out += '{';
        bool first = true;
        // Walks the declared fields, not the members, so the output follows the schema's order,
        // and members the type does not declare are not printed.
        for (const auto& f : named->input_fields) {
            auto it = v.get_object().find(f.name);
            if (it == v.get_object().end())
                continue;
            if (!first)
                out += ", ";
            first = false;
            out += f.name;
            out += ": ";
            print_typed(schema, out, f.type, it->value());
        }
        out += '}';
        return;
    }
    // Reached by scalars, by names the schema does not know, and by values whose kind does not
    // match their enum or input object.
    print_graphql(out, v);
}

}  // namespace

// `wide_int` covers the outermost position, including the items of a list there; fields of input
// objects go by their own flag. `failed_at` may be null and is written only on failure. It is
// empty when the fault is the whole value.
std::expected<json::value, std::string> coerce_value(const Schema& schema, const TypeRef& type,
                                                     const json::value& value, bool wide_int,
                                                     std::string* failed_at) {
    Coercer coercer{schema, wide_int, {}, {}};
    auto c = coercer.run(type, value);
    if (!c && failed_at)
        *failed_at = std::move(coercer.failed_at);
    return c;
}

std::string print_literal(const Schema& schema, const TypeRef& type, const json::value& value) {
    std::string out;
    print_typed(schema, out, type, value);
    return out;
}

std::string print_json_as_graphql(const json::value& value) {
    std::string out;
    print_graphql(out, value);
    return out;
}

namespace detail {

// Walks the value through the object and array overloads, which call back here for each member or
// item. Numbers, booleans and null are left alone.
void wipe_strings(json::value& v) {
    switch (v.kind()) {
        case json::kind::string: {
            auto& s = v.get_string();
            // A plain memset just before the memory is freed may be optimised away; explicit_bzero
            // is not. Using the capacity also reaches bytes left past the end by longer, earlier
            // contents. The length stays as it was, so the string now reads as zero bytes.
            explicit_bzero(s.data(), s.capacity());
            break;
        }
        case json::kind::array:
            wipe_strings(v.get_array());
            break;
        case json::kind::object:
            wipe_strings(v.get_object());
            break;
        default:
            break;
    }
}

void wipe_strings(json::object& o) {
    for (auto& m : o)
        wipe_strings(m.value());
}

void wipe_strings(json::array& a) {
    for (auto& e : a)
        wipe_strings(e);
}

// The three ways JSON stores a number share one name, because a sender cannot tell them apart.
std::string_view kind_of(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return "a boolean";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_:
            return "a number";
        case json::kind::string:
            return "a string";
        case json::kind::array:
            return "a list";
        case json::kind::object:
            return "an object";
    }
    return "a value";
}

std::string print_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Where plain char is signed, bytes of 0x80 and up would be negative and pass the `c <
        // 0x20` test below. As unsigned they reach the output unchanged, which keeps UTF-8 text
        // such as "é" whole.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::expected<json::value, std::string> parse_wide_int(const json::value& v) {
    return parse_int64(v);
}

// Lets code outside this unit recognise the marker of wrong_kind() without knowing its text.
bool is_wrong_kind(std::string_view reason) {
    return reason == kWrongKind;
}

// Builds a fresh list on each call, which the caller owns. The name "Int" is also compared in
// coerce_named to find wide positions, so the two must stay the same.
std::vector<Type> builtin_scalars() {
    std::vector<Type> out;
    out.push_back(scalar("Int",
                         "The `Int` scalar type represents non-fractional signed whole numeric "
                         "values. Int can represent values between -(2^31) and 2^31 - 1.",
                         {.parse_value = parse_int, .serialize = serialize_int}));
    out.push_back(scalar("Float",
                         "The `Float` scalar type represents signed double-precision fractional "
                         "values as specified by [IEEE 754](https://en.wikipedia.org/wiki/"
                         "IEEE_floating_point).",
                         {.parse_value = parse_float, .serialize = serialize_float}));
    out.push_back(scalar("String",
                         "The `String` scalar type represents textual data, represented as UTF-8 "
                         "character sequences. The String type is most often used by GraphQL to "
                         "represent free-form human-readable text.",
                         {.parse_value = parse_string, .serialize = serialize_string}));
    out.push_back(scalar("Boolean", "The `Boolean` scalar type represents `true` or `false`.",
                         {.parse_value = parse_boolean, .serialize = serialize_boolean}));
    out.push_back(scalar("ID",
                         "The `ID` scalar type represents a unique identifier, often used to "
                         "refetch an object or as key for a cache. The ID type appears in a JSON "
                         "response as a String; however, it is not intended to be human-readable. "
                         "When expected as an input type, any string (such as `\"4\"`) or integer "
                         "(such as `4`) input value will be accepted as an ID.",
                         {.parse_value = parse_id, .serialize = serialize_id}));
    return out;
}

}  // namespace detail

}  // namespace graphql
