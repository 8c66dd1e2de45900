// GraphQL documents: a refused document gives one syntax error with its
// place; an accepted one prints to text that reads back to the same print;
// the nesting and token limits refuse exactly the documents beyond them.

#include <algorithm>
#include <memory_resource>
#include <string>

#include "graphql/lexer.hpp"
#include "graphql/parser.hpp"
#include "graphql/printer.hpp"
#include "support/check.hpp"

namespace {

using namespace graphql;
using pelko::fuzz::require;

// These bounds apply to the second parse of each input. The entry point compares its own depth and
// token count with the same two fields, so a change here moves the parser's limit and the expected
// result together.
constexpr ParseOptions tight{.max_depth = 8, .max_tokens = 64};

// The nesting the parser counts: selection sets, list and object values and
// list type wrappers, each inside what encloses it.
struct Depth {
    // Only ever grows, so one Depth measures one document; reusing it would carry over the deepest
    // level of the last.
    unsigned most = 0;

    void at(unsigned depth) { most = std::max(most, depth); }

    // The depth passed in is the number of levels around the value. For [[1]] at depth 0 the outer
    // list records 0, the inner list 1 and the number 2, so most becomes 2.
    void value(const ast::Value& v, unsigned depth) {
        at(depth);
        for (const auto& item : v.list) {
            value(item, depth + 1);
        }
        for (const auto& field : v.fields) {
            value(field.value, depth + 1);
        }
        // An empty list or object has no items for the loops above to record, yet its brackets are
        // still a level: [] at depth 0 gives 1. For a filled one this repeats what its items
        // recorded.
        if (v.kind == ast::ValueKind::List || v.kind == ast::ValueKind::Object) {
            at(depth + 1);
        }
    }
    // A directive adds no level of its own; its argument values are measured at the depth of
    // whatever carries it.
    void directives(const ast::List<ast::Directive>& list, unsigned depth) {
        for (const auto& d : list) {
            for (const auto& a : d.arguments) {
                value(a.value, depth);
            }
        }
    }
    void selections(const ast::SelectionSet& set, unsigned depth) {
        // A leaf field has an empty set and no braces, so it must not add a level.
        if (set.empty()) {
            return;
        }
        // The braces are a level, and everything inside is measured from it: { a { b } } records 1
        // for the outer set and 2 for the inner one.
        at(depth + 1);
        for (const auto& s : set.selections) {
            std::visit(
                [&](const auto& node) {
                    using T = std::decay_t<decltype(node)>;
                    if constexpr (std::is_same_v<T, ast::Field>) {
                        for (const auto& a : node.arguments) {
                            // Arguments sit inside the enclosing braces, hence depth + 1: in {
                            // a(x: [1]) } the set is level 1 and the list brings it to 2.
                            value(a.value, depth + 1);
                        }
                        directives(node.directives, depth + 1);
                        selections(node.selection_set, depth + 1);
                    } else if constexpr (std::is_same_v<T, ast::FragmentSpread>) {
                        // A spread is not followed to its fragment. The fragment's own selections
                        // are counted once, at its definition, starting from 0.
                        directives(node.directives, depth + 1);
                    } else {
                        directives(node.directives, depth + 1);
                        selections(node.selection_set, depth + 1);
                    }
                },
                s);
        }
    }
    // Each definition starts again from 0, so the result is the deepest single definition and not
    // a sum over them.
    void document(const ast::Document& doc) {
        for (const auto& def : doc.definitions()) {
            if (const auto* op = std::get_if<ast::OperationDefinition>(&def)) {
                for (const auto& v : op->variables) {
                    // Only list wrappers count, whatever other wraps the type has: [[Int!]!]
                    // records 2.
                    at(static_cast<unsigned>(
                        std::count(v.type.wraps.begin(), v.type.wraps.end(), ast::Wrap::List)));
                    if (v.default_value) {
                        value(*v.default_value, 0);
                    }
                    directives(v.directives, 0);
                }
                directives(op->directives, 0);
                selections(op->selection_set, 0);
            } else if (const auto* f = std::get_if<ast::FragmentDefinition>(&def)) {
                directives(f->directives, 0);
                selections(f->selection_set, 0);
            }
        }
    }
};

// One such definition is enough, even among operations and fragments.
bool has_type_system(const ast::Document& doc) {
    return std::any_of(doc.definitions().begin(), doc.definitions().end(), [](const auto& d) {
        return std::holds_alternative<ast::TypeSystemDefinition>(d);
    });
}

// The significant tokens before the end, or none when the text does not lex.
std::optional<std::size_t> tokens(std::string_view source) {
    // Declared before the lexer, which is given a reference to it, so that it is destroyed after
    // the lexer.
    std::pmr::monotonic_buffer_resource arena;
    Lexer lexer(source, arena);
    std::size_t count = 0;
    while (true) {
        auto t = lexer.next();
        if (!t) {
            // A text that fails part way gives no count at all, rather than the number of tokens
            // before the failure.
            return std::nullopt;
        }
        if (t->kind == TokenKind::EndOfFile) {
            return count;
        }
        // The end marker has already returned above, so it is not counted: { a } gives 3.
        ++count;
    }
}

void syntax_error(const Error& e, std::string_view source) {
    require(e.message.starts_with("Syntax Error: "), "a refusal is a syntax error", e.message);
    require(e.locations.size() == 1, "a syntax error has one place", e.message);
    const auto lines = static_cast<unsigned>(std::count(source.begin(), source.end(), '\n') +
                                             std::count(source.begin(), source.end(), '\r') + 1);
    require(e.locations[0].line >= 1 && e.locations[0].line <= lines && e.locations[0].column >= 1,
            "a syntax error's place lies in the document", e.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto source = pelko::fuzz::text(data, size);
    auto doc = parse(source);
    auto narrow = parse(source, tight);
    if (!doc) {
        syntax_error(doc.error(), source);
        // Holds as long as the default limits are at least as wide as the tight ones.
        require(!narrow, "tighter limits accept no more than the defaults", source);
        return 0;
    }
    if (!narrow) {
        syntax_error(narrow.error(), source);
    }
    // Depth passes over these definitions as well, so the limit checks further down would not
    // count what is nested in them.
    if (has_type_system(*doc)) {
        return 0;  // kept by name only: nothing to print back
    }

    const std::string printed = print(*doc);
    auto again = parse(printed);
    // The detail text is built before the check runs, so error() may only be read when there is no
    // value.
    require(again.has_value(), "the print of a document reads back",
            printed + "\n" + (again ? "" : again.error().message));
    require(print(*again) == printed, "the print of a document is stable",
            printed + "\n---\n" + print(*again));

    Depth depth;
    depth.document(*doc);
    // Lexed separately from both parses, so the count does not lean on the parser's own
    // bookkeeping.
    const auto count = tokens(source);
    require(count.has_value(), "an accepted document lexes", source);
    // Both bounds are inclusive: 8 levels and 64 tokens are accepted, 9 levels or 65 tokens are
    // not.
    const bool within = depth.most <= tight.max_depth && *count <= tight.max_tokens;
    if (narrow) {
        require(within, "an accepted document is within the limits",
                "depth " + std::to_string(depth.most) + ", tokens " + std::to_string(*count));
        require(print(*narrow) == printed, "the limits do not change what is read", source);
    } else {
        require(!within, "a document within the limits is accepted", narrow.error().message);
        // The default parse accepted this text, so an ordinary syntax error here would mean that
        // the limits changed the grammar.
        require(narrow.error().message.find("Parsing aborted.") != std::string::npos,
                "a document past a limit is refused for the limit", narrow.error().message);
    }
    return 0;
}
