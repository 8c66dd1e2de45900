/*
 * Writes a document, a single value or a type back as GraphQL text. Each `print` function makes a
 * fresh `Printer`, lets it walk the tree, and hands over the string it has built. The methods
 * return nothing and append to `out` in source order, so the order of the calls is the order of
 * the text. Definitions and selections are variants, sent by `std::visit` to the overload for
 * their type. Selection sets raise the shared indentation, which `newline` applies to every line
 * begun below them.
 */
#include "graphql/printer.hpp"

#include <fmt/format.h>

namespace graphql {

namespace {

class Printer {
  public:
    std::string out;

    void document(const ast::Document& doc) {
        bool first = true;
        for (const auto& def : doc.definitions()) {
            // The blank line goes before each definition but the first, so the text has none at
            // its end and an empty document gives an empty string.
            if (!first)
                out += "\n\n";
            first = false;
            std::visit([this](const auto& d) { definition(d); }, def);
        }
    }

    void value(const ast::Value& v) {
        switch (v.kind) {
            case ast::ValueKind::Variable:
                out += '$';
                out += v.text;
                break;
            case ast::ValueKind::Int:
            case ast::ValueKind::Float:
            case ast::ValueKind::Enum:
                // Written exactly as stored. Numbers were kept as source text, so `1.50` comes
                // back as `1.50`.
                out += v.text;
                break;
            case ast::ValueKind::String:
                v.block ? block_string(v.text) : string(v.text);
                break;
            case ast::ValueKind::Boolean:
                out += v.boolean ? "true" : "false";
                break;
            case ast::ValueKind::Null:
                out += "null";
                break;
            case ast::ValueKind::List: {
                out += '[';
                bool first = true;
                for (const auto& item : v.list) {
                    if (!first)
                        out += ", ";
                    first = false;
                    value(item);
                }
                out += ']';
                break;
            }
            case ast::ValueKind::Object: {
                out += '{';
                bool first = true;
                for (const auto& f : v.fields) {
                    if (!first)
                        out += ", ";
                    first = false;
                    out += f.name;
                    out += ": ";
                    value(f.value);
                }
                out += '}';
                break;
            }
        }
    }

    // Wraps are stored outermost first, so the opening brackets are written going forwards and the
    // closing marks going backwards. `[Int]!` is stored as NonNull, List: the first loop writes
    // `[`, then comes `Int`, and the second loop writes `]` and `!`.
    void type(const ast::Type& t) {
        for (auto w : t.wraps) {
            if (w == ast::Wrap::List)
                out += '[';
        }
        out += t.name;
        for (auto it = t.wraps.rbegin(); it != t.wraps.rend(); ++it) {
            out += *it == ast::Wrap::List ? "]" : "!";
        }
    }

  private:
    // Counted in levels, not in spaces; `newline` writes two spaces for each.
    unsigned indent_ = 0;

    void newline() {
        out += '\n';
        out.append(indent_ * 2, ' ');
    }

    void string(std::string_view s) {
        out += '"';
        for (const char c : s) {
            // Where `char` is signed, the bytes of non-ASCII characters are negative and would
            // pass the `< 0x20` test below. As unsigned values they are 0x80 or more and are
            // copied unchanged.
            const auto u = static_cast<unsigned char>(c);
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
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (u < 0x20 || u == 0x7F) {
                        out += fmt::format("\\u{:04X}", u);
                    } else {
                        out += c;
                    }
            }
        }
        out += '"';
    }

    // Laid out so that reading it back gives `s` again: a value whose first
    // line starts with white space keeps that line beside the opening quotes
    // when it is alone (reading strips the indentation common to the lines
    // below the first), and short single lines stay on one line.
    void block_string(std::string_view s) {
        const auto white = [](char c) { return c == ' ' || c == '\t'; };
        const bool single = s.find('\n') == std::string_view::npos;
        // Stays true only if no line below the first starts with something other than white space;
        // empty lines are passed over. So `a`, newline, ` b` gives true, and `a`, newline, `b`
        // gives false.
        bool indented_below = !single;
        for (auto at = s.find('\n'); at != std::string_view::npos; at = s.find('\n', at + 1)) {
            if (at + 1 < s.size() && s[at + 1] != '\n' && !white(s[at + 1]))
                indented_below = false;
        }
        // Lengths are counted as clients count them, in UTF-16 units.
        std::size_t units = 0;
        // Assumes UTF-8. Continuation bytes add nothing, and a lead byte of 0xF0 or above starts a
        // four-byte character, which takes two UTF-16 units. A two-byte `é` thus counts as 1 and a
        // four-byte emoji as 2.
        for (unsigned char c : s)
            units += (c & 0xC0) != 0x80 ? (c >= 0xF0 ? 2 : 1) : 0;
        const bool trailing_triple = s.ends_with("\"\"\"");
        // A final quote would run into the closing quotes, and a final backslash would make them
        // read as an escaped `"""`. Both put the closing quotes on a line of their own. A final
        // triple is told apart because the loop below escapes it.
        const bool trailing_quote = s.ends_with('"') && !trailing_triple;
        const bool trailing_slash = s.ends_with('\\');
        const bool trailing_newline = trailing_quote || trailing_slash;
        const bool lines =
            !single || units > 70 || trailing_newline || indented_below || trailing_triple;
        const bool leading_white = single && !s.empty() && white(s.front());
        out += "\"\"\"";
        // The text ` a"` is a single line with leading white space and a final quote: it stays
        // beside the opening quotes, and only the closing ones move to a new line.
        if ((lines && !leading_white) || indented_below)
            newline();
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\n') {
                // Lines of the text get the current indentation too, so the block lines up with
                // its surroundings; reading strips it again as common to the lines.
                newline();
            } else if (s.substr(i, 3) == "\"\"\"") {
                // Three quotes in a row would end the string, so they are written with a backslash
                // in front. `i` moves on by two here and by one in the loop header. Of four
                // quotes, the first three are escaped together and the fourth is written plainly.
                out += "\\\"\"\"";
                i += 2;
            } else {
                out += s[i];
            }
        }
        if (lines || trailing_newline)
            newline();
        out += "\"\"\"";
    }

    void directives(const ast::List<ast::Directive>& ds) {
        for (const auto& d : ds) {
            // Each directive brings its own leading space, so callers write none before this call
            // and add one after it if more follows.
            out += " @";
            out += d.name;
            arguments(d.arguments);
        }
    }

    void arguments(const ast::List<ast::Argument>& args) {
        // No brackets are written for an empty list, since `()` would not parse.
        if (args.empty())
            return;
        out += '(';
        bool first = true;
        for (const auto& a : args) {
            if (!first)
                out += ", ";
            first = false;
            out += a.name;
            out += ": ";
            value(a.value);
        }
        out += ')';
    }

    void selection_set(const ast::SelectionSet& set) {
        out += '{';
        ++indent_;
        for (const auto& s : set.selections) {
            newline();
            std::visit([this](const auto& sel) { selection(sel); }, s);
        }
        // Lowered before the last line break, so the closing brace lines up with the line that
        // opened the set, while the selections sit one level further in.
        --indent_;
        newline();
        out += '}';
    }

    void selection(const ast::Field& f) {
        if (!f.alias.empty()) {
            out += f.alias;
            out += ": ";
        }
        out += f.name;
        arguments(f.arguments);
        directives(f.directives);
        // An empty set marks a field without sub-selections. Writing `{}` for it would give text
        // that the parser refuses.
        if (!f.selection_set.empty()) {
            out += ' ';
            selection_set(f.selection_set);
        }
    }
    void selection(const ast::FragmentSpread& s) {
        out += "...";
        out += s.name;
        directives(s.directives);
    }
    void selection(const ast::InlineFragment& f) {
        out += "...";
        // An inline fragment without a type condition prints as `... {`, with any directives in
        // between.
        if (!f.type_condition.empty()) {
            out += " on ";
            out += f.type_condition;
        }
        directives(f.directives);
        out += ' ';
        selection_set(f.selection_set);
    }

    void definition(const ast::OperationDefinition& op) {
        // An unnamed query without variables or directives needs no keyword, so `query { a }` and
        // `{ a }` both print as the bare braces. One directive is enough to bring the keyword
        // back.
        const bool shorthand = op.operation == ast::OperationType::Query && op.name.empty() &&
                               op.variables.empty() && op.directives.empty();
        if (!shorthand) {
            out += ast::to_string(op.operation);
            if (!op.name.empty()) {
                out += ' ';
                out += op.name;
            }
            if (!op.variables.empty()) {
                // With a name the bracket follows directly, as in `query Q($a: Int)`; without one
                // a space parts it from the keyword, as in `query ($a: Int)`.
                if (op.name.empty())
                    out += ' ';
                out += '(';
                bool first = true;
                for (const auto& v : op.variables) {
                    if (!first)
                        out += ", ";
                    first = false;
                    out += '$';
                    out += v.name;
                    out += ": ";
                    type(v.type);
                    if (v.default_value) {
                        out += " = ";
                        value(*v.default_value);
                    }
                    directives(v.directives);
                }
                out += ')';
            }
            directives(op.directives);
            out += ' ';
        }
        selection_set(op.selection_set);
    }
    void definition(const ast::FragmentDefinition& f) {
        out += "fragment ";
        out += f.name;
        out += " on ";
        out += f.type_condition;
        directives(f.directives);
        out += ' ';
        selection_set(f.selection_set);
    }
    // Only what names a type-system definition is kept; it prints as that.
    void definition(const ast::TypeSystemDefinition& d) {
        using Kind = ast::TypeSystemDefinition::Kind;
        // The parser files scalars, interfaces, unions, enums and inputs under `Type`, so `enum
        // Color { RED }` prints as `type Color`. A schema has no name to print.
        switch (d.kind) {
            case Kind::Schema:
                out += "schema";
                break;
            case Kind::SchemaExtension:
                out += "extend schema";
                break;
            case Kind::Type:
                out += "type ";
                out += d.name;
                break;
            case Kind::TypeExtension:
                out += "extend type ";
                out += d.name;
                break;
            case Kind::Directive:
                out += "directive @";
                out += d.name;
                break;
        }
    }
};

}  // namespace

std::string print(const ast::Document& document) {
    Printer p;
    p.document(document);
    // `p.out` is a member and not a local variable, so without `std::move` the whole text would be
    // copied on return.
    return std::move(p.out);
}

// Starts at indentation level 0, so the lines of a block string in the value are not indented.
std::string print(const ast::Value& value) {
    Printer p;
    p.value(value);
    return std::move(p.out);
}

std::string print(const ast::Type& type) {
    Printer p;
    p.type(type);
    return std::move(p.out);
}

}  // namespace graphql
