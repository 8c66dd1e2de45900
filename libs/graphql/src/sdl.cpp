/*
 * Renders a Schema as GraphQL schema definition text. print_schema gathers one string per
 * top-level definition, the optional schema block first, then directives, then types, and joins
 * them with blank lines. Each definition is assembled from small string-returning helpers that
 * yield an empty string when their part is absent, so callers concatenate without checks.
 * Indentation is the caller's job: members reach block already indented, and description and args
 * take the indent to apply. Descriptions become block strings only if that form reads back
 * unchanged, and quoted strings otherwise.
 */
#include "graphql/sdl.hpp"

#include <fmt/format.h>

#include "detail/coercion_detail.hpp"
#include "graphql/coercion.hpp"

namespace graphql {

namespace {

bool is_white(char c) {
    return c == ' ' || c == '\t';
}

// Whether a text survives the round trip through a block string unchanged.
bool printable_as_block(std::string_view value) {
    if (value.empty())
        return true;
    bool empty_line = true;
    bool has_indent = false;
    bool common_indent = true;
    bool seen_non_empty = false;
    for (char ch : value) {
        // Without the cast, UTF-8 bytes above 0x7F would be negative where char is signed and
        // would be rejected as control characters.
        auto c = static_cast<unsigned char>(ch);
        // Carriage return is refused here too, since block strings normalise line endings to a
        // plain newline.
        if ((c < 0x20 && c != '\n' && c != '\t'))
            return false;
        if (c == '\n') {
            // Reached with both conditions true only when the first line is blank. The flag below
            // is then set by any newline, so from there on it means that the text has more than
            // one line.
            if (empty_line && !seen_non_empty)
                return false;
            seen_non_empty = true;
            empty_line = true;
            has_indent = false;
        } else if (c == '\t' || c == ' ') {
            has_indent = has_indent || empty_line;
        } else {
            // Stays true only while every non-blank line so far starts with a space or tab. "  a\n
            // b" ends with it true and is refused, while "a\n  b" clears it at the 'a'.
            common_indent = common_indent && has_indent;
            empty_line = false;
        }
    }
    // The last line is blank or only whitespace, which a reader would drop.
    if (empty_line)
        return false;
    // A lone indented line is still accepted, because block_string keeps it on the same line as
    // the opening quotes, where its indentation is not stripped.
    if (common_indent && seen_non_empty)
        return false;
    return true;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // Advancing by the size of the replacement skips the text just inserted. Both uses here insert
    // text that contains the search string, so rescanning it would never end. The search string
    // must not be empty.
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
}

// Expects text that printable_as_block accepted. Only triple quotes are escaped; the rest of the
// work is deciding where line breaks must separate the text from its delimiters.
std::string block_string(std::string_view value) {
    std::string escaped(value);
    replace_all(escaped, "\"\"\"", "\\\"\"\"");
    // These views point into escaped, so it must not be modified while they are in use.
    std::vector<std::string_view> lines;
    std::string_view rest = escaped;
    while (true) {
        auto nl = rest.find('\n');
        lines.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos)
            break;
        rest = rest.substr(nl + 1);
    }
    bool single = lines.size() == 1;
    // If every line after the first is blank or indented, the text has to start on its own line. A
    // reader ignores the first line when measuring common indentation, so "a\n  b" printed right
    // after the quotes would lose the two spaces before b.
    bool force_leading = lines.size() > 1;
    for (std::size_t i = 1; i < lines.size() && force_leading; ++i) {
        if (!lines[i].empty() && !is_white(lines[i][0]))
            force_leading = false;
    }
    bool trailing_triple = escaped.ends_with("\\\"\"\"");
    // A final quote would run into the closing delimiter, and a final backslash would escape it,
    // so either one puts the closing quotes on a new line. For example, say "hi" is printed on a
    // line of its own between the delimiters.
    bool trailing_quote = value.ends_with('"') && !trailing_triple;
    bool trailing_slash = value.ends_with('\\');
    bool force_trailing = trailing_quote || trailing_slash;
    bool multiple =
        !single || value.size() > 70 || force_trailing || force_leading || trailing_triple;
    // A single line that starts with whitespace must stay next to the opening quotes; on its own
    // line that whitespace would be stripped as common indentation.
    bool skip_leading = single && !value.empty() && is_white(value[0]);
    std::string out = "\"\"\"";
    if ((multiple && !skip_leading) || force_leading)
        out += '\n';
    out += escaped;
    if (multiple || force_trailing)
        out += '\n';
    out += "\"\"\"";
    return out;
}

// Returns the description followed by a newline, ready to be placed directly before the definition
// it documents. With a non-empty indent, every item but the first also gets a blank line ahead of
// it, to set it apart from the previous member.
std::string description(std::string_view text, std::string_view indent = "", bool first = true) {
    if (text.empty())
        return "";
    std::string printed =
        printable_as_block(text) ? block_string(text) : detail::print_string(text);
    // Indents continuation lines and the closing quotes to match the member; a reader removes this
    // shared indentation again.
    replace_all(printed, "\n", "\n" + std::string(indent));
    std::string prefix =
        !indent.empty() && !first ? "\n" + std::string(indent) : std::string(indent);
    return prefix + printed + "\n";
}

std::string deprecated(const std::optional<std::string>& reason) {
    if (!reason)
        return "";
    // This is the default reason in the GraphQL specification, so the argument can be left out.
    if (*reason == "No longer supported")
        return " @deprecated";
    return " @deprecated(reason: " + detail::print_string(*reason) + ")";
}

std::string input_value(const Schema& schema, const InputValue& v) {
    std::string out = v.name + ": " + to_string(v.type);
    if (v.default_value) {
        auto coerced = coerce_value(schema, v.type, *v.default_value, v.wide_int);
        // Falls back to the stored default when coercion to the declared type fails, so a default
        // is printed either way.
        out += " = " + print_literal(schema, v.type, coerced ? *coerced : *v.default_value);
    }
    return out;
}

// Prints all arguments on one line unless at least one has a description, in which case each goes
// on its own line. The indent is that of the owning definition: for a field at two spaces,
// arguments sit at four and the closing parenthesis returns to two.
std::string args(const Schema& schema, const std::vector<InputValue>& list,
                 std::string_view indent = "") {
    if (list.empty())
        return "";
    bool described = false;
    for (const auto& a : list)
        described = described || !a.description.empty();
    std::string out = "(";
    if (!described) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i)
                out += ", ";
            out += input_value(schema, list[i]);
        }
        return out + ")";
    }
    out += "\n";
    std::string inner = "  " + std::string(indent);
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i)
            out += "\n";
        out +=
            description(list[i].description, inner, i == 0) + inner + input_value(schema, list[i]);
    }
    return out + "\n" + std::string(indent) + ")";
}

// Items must carry their own indentation. An empty list prints no braces at all, because GraphQL
// syntax does not allow an empty pair.
std::string block(const std::vector<std::string>& items) {
    if (items.empty())
        return "";
    std::string out = " {\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += "\n";
        out += items[i];
    }
    return out + "\n}";
}

std::string fields(const Schema& schema, const Type& t) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
        const auto& f = t.fields[i];
        items.push_back(description(f.description, "  ", i == 0) + "  " + f.name +
                        args(schema, f.args, "  ") + ": " + to_string(f.type) +
                        deprecated(f.deprecation));
    }
    return block(items);
}

std::string implements(const Type& t) {
    if (t.interfaces.empty())
        return "";
    std::string out = " implements ";
    for (std::size_t i = 0; i < t.interfaces.size(); ++i) {
        if (i)
            out += " & ";
        out += t.interfaces[i];
    }
    return out;
}

// The description comes first at column zero, then the keyword form for the kind.
std::string print_type(const Schema& schema, const Type& t) {
    std::string out = description(t.description);
    switch (t.kind) {
        case TypeKind::Scalar:
            out += "scalar " + t.name;
            if (!t.specified_by.empty()) {
                out += " @specifiedBy(url: " + detail::print_string(t.specified_by) + ")";
            }
            break;
        case TypeKind::Object:
            out += "type " + t.name + implements(t) + fields(schema, t);
            break;
        case TypeKind::Interface:
            out += "interface " + t.name + implements(t) + fields(schema, t);
            break;
        case TypeKind::Union: {
            out += "union " + t.name;
            for (std::size_t i = 0; i < t.members.size(); ++i) {
                // The first member is introduced by the equals sign and later ones by a bar,
                // giving "union U = A | B"; with no members only the name is printed.
                out += (i ? " | " : " = ") + t.members[i];
            }
            break;
        }
        case TypeKind::Enum: {
            std::vector<std::string> items;
            for (std::size_t i = 0; i < t.values.size(); ++i) {
                const auto& v = t.values[i];
                items.push_back(description(v.description, "  ", i == 0) + "  " + v.name +
                                deprecated(v.deprecation));
            }
            out += "enum " + t.name + block(items);
            break;
        }
        case TypeKind::InputObject: {
            std::vector<std::string> items;
            for (std::size_t i = 0; i < t.input_fields.size(); ++i) {
                const auto& f = t.input_fields[i];
                items.push_back(description(f.description, "  ", i == 0) + "  " +
                                input_value(schema, f));
            }
            out += "input " + t.name + (t.one_of ? " @oneOf" : "") + block(items);
            break;
        }
    }
    return out;
}

// Tests the kind as well as the name, so only scalars are matched.
bool builtin_scalar(const Type& t) {
    return t.kind == TypeKind::Scalar &&
           (t.name == "Int" || t.name == "Float" || t.name == "String" || t.name == "Boolean" ||
            t.name == "ID");
}

bool builtin_directive(std::string_view name) {
    return name == "include" || name == "skip" || name == "deprecated" || name == "specifiedBy" ||
           name == "oneOf";
}

}  // namespace

std::string print_schema(const Schema& schema) {
    std::vector<std::string> parts;
    const Type* mutation = schema.mutation_type();
    const Type* subscription = schema.subscription_type();
    // The schema block may be omitted when the root types use their conventional names; an absent
    // mutation or subscription does not count against this. One unconventional name, such as a
    // mutation type called Mutations, makes the block list every root that exists.
    bool common = schema.query_type().name == "Query" &&
                  (!mutation || mutation->name == "Mutation") &&
                  (!subscription || subscription->name == "Subscription");
    if (!common) {
        std::string s = "schema {\n  query: " + schema.query_type().name + "\n";
        if (mutation)
            s += "  mutation: " + mutation->name + "\n";
        if (subscription)
            s += "  subscription: " + subscription->name + "\n";
        parts.push_back(s + "}");
    }
    for (const auto* d : schema.directives()) {
        if (builtin_directive(d->name))
            continue;
        std::string s = description(d->description) + "directive @" + d->name +
                        args(schema, d->args) + (d->repeatable ? " repeatable" : "") + " on ";
        for (std::size_t i = 0; i < d->locations.size(); ++i) {
            if (i)
                s += " | ";
            s += to_string(d->locations[i]);
        }
        parts.push_back(std::move(s));
    }
    for (const auto* t : schema.types()) {
        // Names starting with two underscores are reserved for introspection, and the built-in
        // scalars are part of every GraphQL service, so neither is printed.
        if (builtin_scalar(*t) || t->name.starts_with("__"))
            continue;
        parts.push_back(print_type(schema, *t));
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Separators go only between parts, so the result has no trailing newline.
        if (i)
            out += "\n\n";
        out += parts[i];
    }
    return out;
}

}  // namespace graphql
