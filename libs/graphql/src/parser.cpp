/*
 * Reads GraphQL text by recursive descent and builds its syntax tree, or returns the first syntax
 * error found. `parse` gives the source to a new document, then runs a `Parser` over it, which
 * appends one definition after another until the end of the file. The grammar methods share a
 * single current token: each tests it, moves on through `advance`, and calls the methods for its
 * parts. A failure at any depth is thrown and turned into the returned error in one place, so the
 * grammar methods carry no error results. Limits on tokens and on nesting are checked while
 * reading.
 */
#include "graphql/parser.hpp"

#include <fmt/format.h>

#include <array>

#include "graphql/lexer.hpp"

namespace graphql {

namespace {

// Thrown inside the parser only, to unwind a failed read to `parse`.
struct SyntaxFault {
    Error error;
};

// A grammar method is entered with `token_` on the first token of its construct and leaves it on
// the first token after that. Keep this when adding one, since the callers go straight on to test
// `token_`.
class Parser {
  public:
    // Keeps references to the document's definitions and to the options, so both must outlive the
    // parser. No token is read here; `document` reads the first.
    Parser(ast::Document& doc, const ParseOptions& options)
        : definitions_(ast::DocumentBuilder::definitions(doc)),
          arena_(doc.arena()),
          options_(options),
          lexer_(doc.source(), *doc.arena()) {}

    void document() {
        // Loads the first token. Until this has run, `token_` holds nothing from the source.
        advance();
        // A document holds at least one definition.
        do {
            // For an empty source the first token is already the end of the file, so `definition`
            // finds no keyword and fails with an "Unexpected" error.
            definitions_.push_back(definition());
        } while (token_.kind != TokenKind::EndOfFile);
    }

  private:
    template <class T>
    ast::List<T> list() {
        return ast::List<T>(arena_);
    }

    // Every grammar error raised by the parser itself passes through here, which gives it the
    // common prefix and exactly one location. Errors that come from the lexer are thrown on as
    // they are.
    [[noreturn]] void fail_at(const Token& at, std::string message) {
        Error e;
        e.message = "Syntax Error: " + std::move(message);
        e.locations.push_back(at.location);
        throw SyntaxFault{std::move(e)};
    }
    [[noreturn]] void unexpected(const Token& at) {
        fail_at(at, fmt::format("Unexpected {}.", describe(at)));
    }

    // The one place where `token_` changes. The count is raised before it is compared, so with a
    // limit of 3 the third token passes and the fourth fails, with the error placed at that fourth
    // token. The end of the file is not counted.
    void advance() {
        auto next = lexer_.next();
        if (!next)
            throw SyntaxFault{std::move(next.error())};
        token_ = *next;
        if (token_.kind != TokenKind::EndOfFile && ++tokens_ > options_.max_tokens) {
            fail_at(token_, fmt::format("Document contains more than {} tokens. Parsing aborted.",
                                        options_.max_tokens));
        }
    }
    // The token after the current one, without moving past the current one.
    Token lookahead() {
        // Lexing twice is cheap and keeps the lexer free of a token queue:
        // copy the lexer, read one token, and drop the copy.
        Lexer copy = lexer_;
        // The token read here is not added to `tokens_`; it is counted once, when `advance`
        // reaches it. A lexer error in it is thrown from here already.
        auto next = copy.next();
        if (!next)
            throw SyntaxFault{std::move(next.error())};
        return *next;
    }

    bool peek(TokenKind kind) const { return token_.kind == kind; }
    // The check comes before the move, so on a mismatch the error describes and points at the
    // token that was found instead.
    void expect(TokenKind kind) {
        if (token_.kind != kind) {
            fail_at(token_,
                    fmt::format("Expected {}, found {}.", describe(kind), describe(token_)));
        }
        advance();
    }
    // `expect`, giving the token: most callers only need it to be there.
    Token take(TokenKind kind) {
        // Copied first, because `expect` replaces `token_` with the following token.
        Token t = token_;
        expect(kind);
        return t;
    }
    // Tells whether the token was there and consumed. Loops of the form `while (!skip(close))`
    // still end on a missing closer: at the end of the file the next item cannot be read and
    // fails.
    bool skip(TokenKind kind) {
        if (token_.kind != kind)
            return false;
        advance();
        return true;
    }
    // Keywords are plain Name tokens compared by text, so a word such as `query` or `type` can
    // still serve as the name of a field or argument.
    bool peek_keyword(std::string_view word) const {
        return token_.kind == TokenKind::Name && token_.value == word;
    }
    void expect_keyword(std::string_view word) {
        if (!peek_keyword(word)) {
            fail_at(token_, fmt::format("Expected \"{}\", found {}.", word, describe(token_)));
        }
        advance();
    }
    bool skip_keyword(std::string_view word) {
        if (!peek_keyword(word))
            return false;
        advance();
        return true;
    }
    std::string_view name() {
        // The text has to be saved before `expect`, which moves `token_` on to the next token.
        const std::string_view value = token_.value;
        expect(TokenKind::Name);
        return value;
    }

    // Counts one level of nesting for the duration of a scope.
    struct Nest {
        // Made while `token_` is still on the opening bracket, so that the error points at it.
        // With a limit of 2, `{a{b}}` is accepted and `{a{b{c}}}` fails at the third brace. This
        // also bounds how deep the recursive methods can go.
        Parser& p;
        explicit Nest(Parser& parser) : p(parser) {
            // When this throws, the destructor does not run and `depth_` stays raised. Nothing
            // reads it afterwards, since the fault leaves the parser for good.
            if (++p.depth_ > p.options_.max_depth) {
                p.fail_at(
                    p.token_,
                    fmt::format("Document is nested more than {} levels deep. Parsing aborted.",
                                p.options_.max_depth));
            }
        }
        ~Nest() { --p.depth_; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;
    };

    // Picks the kind of definition without consuming anything, so that the chosen method can
    // record the location of its own first token. A leading string is a description, and the
    // deciding word is then the token after it.
    ast::Definition definition() {
        if (peek(TokenKind::BraceL))
            return operation();
        const bool described = peek(TokenKind::String) || peek(TokenKind::BlockString);
        const Token keyword = described ? lookahead() : token_;
        if (keyword.kind == TokenKind::Name) {
            static constexpr std::array<std::string_view, 8> type_system{
                "schema", "scalar", "type", "interface", "union", "enum", "input", "directive"};
            // These words are tried first because they are the only ones that may follow a
            // description.
            for (auto w : type_system) {
                if (keyword.value == w)
                    return type_system_definition();
            }
            // The error is placed at the description rather than at the word after it: `"text"
            // query` is reported at `"text"`. This also turns away a described `extend`.
            if (described) {
                fail_at(
                    token_,
                    "Unexpected description, descriptions are supported only on type definitions.");
            }
            if (keyword.value == "query" || keyword.value == "mutation" ||
                keyword.value == "subscription") {
                return operation();
            }
            if (keyword.value == "fragment")
                return fragment_definition();
            if (keyword.value == "extend")
                return type_system_extension();
        }
        // Reached for a token that is not a name and for an undescribed name that starts no
        // definition.
        unexpected(keyword);
    }

    ast::OperationType operation_type() {
        // Taken before it is checked, so the error below has to use the copy `t`; `token_` is one
        // further by then.
        const Token t = take(TokenKind::Name);
        if (t.value == "query")
            return ast::OperationType::Query;
        if (t.value == "mutation")
            return ast::OperationType::Mutation;
        if (t.value == "subscription")
            return ast::OperationType::Subscription;
        unexpected(t);
    }

    ast::OperationDefinition operation() {
        // Starts as an unnamed query with empty lists, which is already the right result for the
        // short form `{ a }` apart from its selections.
        ast::OperationDefinition op{.operation = ast::OperationType::Query,
                                    .name = {},
                                    .location = token_.location,
                                    .variables = list<ast::VariableDefinition>(),
                                    .directives = list<ast::Directive>(),
                                    .selection_set = {{}, list<ast::Selection>()}};
        if (peek(TokenKind::BraceL)) {
            op.selection_set = selection_set();
            return op;
        }
        op.operation = operation_type();
        if (peek(TokenKind::Name)) {
            // Stored only when a name is present, just before `name` moves past it.
            op.name_location = token_.location;
            op.name = name();
        }
        // The body runs before the closing bracket is looked for, so an empty `()` fails on the
        // missing `$`.
        if (skip(TokenKind::ParenL)) {
            do {
                op.variables.push_back(variable_definition());
            } while (!skip(TokenKind::ParenR));
        }
        // Directives on the operation may use its variables, hence `false`; those on a variable
        // definition are constant and pass `true`.
        directives(op.directives, false);
        op.selection_set = selection_set();
        return op;
    }

    ast::VariableDefinition variable_definition() {
        ast::VariableDefinition v{.name = {},
                                  .location = token_.location,
                                  .type = {.name = {}, .wraps = list<ast::Wrap>()},
                                  .default_value = std::nullopt,
                                  .directives = list<ast::Directive>()};
        // `$` and the name are separate tokens, which is why the variable has one location for the
        // `$` and another for its name.
        expect(TokenKind::Dollar);
        v.name_location = token_.location;
        v.name = name();
        expect(TokenKind::Colon);
        v.type = type_reference();
        // A default is read as a constant, so `$a: Int = $b` is refused.
        if (skip(TokenKind::Equals))
            v.default_value = value(true);
        directives(v.directives, true);
        return v;
    }

    // Counts the opening brackets, reads the name, then matches one `]` per bracket. The wraps end
    // up outermost first: `[Int]!` is collected as List, NonNull and stored as NonNull, List,
    // while `[Int!]` is stored as List, NonNull.
    ast::Type type_reference() {
        ast::Type t{.name = {}, .wraps = list<ast::Wrap>(), .location = token_.location};
        unsigned lists = 0;
        while (peek(TokenKind::BracketL)) {
            // The brackets are read in a loop and take no `Nest`, so they are added to the current
            // depth by hand. At depth 0 with a limit of 2, `[[[Int]]]` fails at its third bracket.
            if (depth_ + ++lists > options_.max_depth) {
                fail_at(token_,
                        fmt::format("Document is nested more than {} levels deep. Parsing aborted.",
                                    options_.max_depth));
            }
            advance();
        }
        t.name = name();
        // Read from the innermost type outwards: "!" then "]" per level.
        ast::List<ast::Wrap> inside_out = list<ast::Wrap>();
        if (skip(TokenKind::Bang))
            inside_out.push_back(ast::Wrap::NonNull);
        for (unsigned i = 0; i < lists; ++i) {
            // Runs once per opening bracket, so `[Int` fails here. A surplus `]` is left in
            // `token_` for the caller to refuse.
            expect(TokenKind::BracketR);
            inside_out.push_back(ast::Wrap::List);
            if (skip(TokenKind::Bang))
                inside_out.push_back(ast::Wrap::NonNull);
        }
        t.wraps.assign(inside_out.rbegin(), inside_out.rend());
        return t;
    }

    ast::SelectionSet selection_set() {
        // Comes before the brace is consumed, so a set nested too deep is reported at its own `{`.
        Nest nest(*this);
        ast::SelectionSet set{token_.location, list<ast::Selection>()};
        // Room for a typical set, so that it is rarely moved while it grows.
        set.selections.reserve(kTypicalSelections);
        expect(TokenKind::BraceL);
        // At least one selection is required: in `{}` the closing brace is taken for the start of
        // a field and fails as a missing name.
        do {
            selection(set.selections);
        } while (!skip(TokenKind::BraceR));
        return set;
    }

    // Only a first reservation, not a limit; a set of five selections simply grows.
    static constexpr std::size_t kTypicalSelections = 4;

    // One selection, added to `into`. A field is made in its place there: one
    // moved in would move each of its lists and then destroy them.
    void selection(ast::List<ast::Selection>& into) {
        if (peek(TokenKind::Spread)) {
            const Location at = token_.location;
            advance();
            // After `...`, the word `on` starts a type condition, another name is a fragment
            // spread, and anything else begins an inline fragment without a condition, such as
            // `... @include(if: $x) { a }`.
            const bool has_condition = skip_keyword("on");
            if (!has_condition && peek(TokenKind::Name)) {
                const Location name_at = token_.location;
                ast::FragmentSpread spread{fragment_name(), at, list<ast::Directive>(), name_at};
                directives(spread.directives, false);
                into.emplace_back(std::move(spread));
                return;
            }
            ast::InlineFragment inline_fragment{
                {}, at, {}, list<ast::Directive>(), {{}, list<ast::Selection>()}};
            // Without a condition the name stays empty, and that is how later code, such as the
            // printer, tells the two forms apart.
            if (has_condition) {
                inline_fragment.type_condition_location = token_.location;
                inline_fragment.type_condition = name();
            }
            directives(inline_fragment.directives, false);
            inline_fragment.selection_set = selection_set();
            into.emplace_back(std::move(inline_fragment));
            return;
        }
        // `into` does not change while the field's own parts are read.
        auto& field = std::get<ast::Field>(into.emplace_back(
            std::in_place_type<ast::Field>, std::string_view(), std::string_view(), token_.location,
            list<ast::Argument>(), list<ast::Directive>(),
            ast::SelectionSet{{}, list<ast::Selection>()}));
        field.name = name();
        // Only the colon shows that the first name was an alias. For `big: photo`, `big` is read
        // as the name, moved to the alias, and replaced by `photo`. Without a colon the alias
        // stays empty.
        if (skip(TokenKind::Colon)) {
            field.alias = field.name;
            field.name = name();
        }
        arguments(field.arguments, false);
        directives(field.directives, false);
        // The selection set is optional here, unlike in operations and fragments. A field without
        // one keeps an empty set, which cannot arise from `{}` because that is a syntax error.
        if (peek(TokenKind::BraceL))
            field.selection_set = selection_set();
    }

    std::string_view fragment_name() {
        // `...on` is read as a type condition, so a fragment called `on` could not be spread.
        // Refusing the name here covers `fragment on on T` as well.
        if (peek_keyword("on"))
            unexpected(token_);
        return name();
    }

    ast::FragmentDefinition fragment_definition() {
        ast::FragmentDefinition f{.name = {},
                                  .type_condition = {},
                                  .location = token_.location,
                                  .type_condition_location = {},
                                  .directives = list<ast::Directive>(),
                                  .selection_set = {{}, list<ast::Selection>()}};
        // The order is fixed: keyword, name, `on`, type, directives, selections. Unlike in an
        // inline fragment, the type condition is required.
        expect_keyword("fragment");
        f.name_location = token_.location;
        f.name = fragment_name();
        expect_keyword("on");
        f.type_condition_location = token_.location;
        f.type_condition = name();
        directives(f.directives, false);
        f.selection_set = selection_set();
        return f;
    }

    // Leaves `out` untouched when there is no `(`. Once it is open, at least one argument is
    // needed, so `()` fails. `is_const` is handed on to each value, where variables are then
    // refused.
    void arguments(ast::List<ast::Argument>& out, bool is_const) {
        if (!skip(TokenKind::ParenL))
            return;
        do {
            const Location at = token_.location;
            const std::string_view argument = name();
            expect(TokenKind::Colon);
            out.push_back(ast::Argument{argument, at, value(is_const)});
        } while (!skip(TokenKind::ParenR));
    }

    // Reads as many directives as follow, possibly none, and appends them to `out`. The same
    // directive given twice is kept twice, in source order.
    void directives(ast::List<ast::Directive>& out, bool is_const) {
        while (peek(TokenKind::At)) {
            ast::Directive d{{}, token_.location, list<ast::Argument>()};
            advance();
            d.name = name();
            arguments(d.arguments, is_const);
            out.push_back(std::move(d));
        }
    }

    // Every list of the tree lives in the arena, also those a value is
    // built in before it is moved to its place: a list moved into one on
    // another resource would copy its items there one by one.
    ast::Value value(bool is_const) {
        // The kind decides which other members carry meaning; those it does not use keep their
        // empty state. The switch below sets the kind from the first token, and lists and objects
        // call this method again for their items.
        ast::Value v{.kind = ast::ValueKind::Null,
                     .location = token_.location,
                     .list = list<ast::Value>(),
                     .fields = list<ast::ObjectField>()};
        switch (token_.kind) {
            case TokenKind::BracketL: {
                Nest nest(*this);
                v.kind = ast::ValueKind::List;
                advance();
                // Tests for the closer first, so an empty `[]` is a valid list, and the same goes
                // for `{}` as an object. No separator is looked for between items.
                while (!skip(TokenKind::BracketR))
                    v.list.push_back(value(is_const));
                return v;
            }
            case TokenKind::BraceL: {
                Nest nest(*this);
                v.kind = ast::ValueKind::Object;
                advance();
                while (!skip(TokenKind::BraceR)) {
                    const Location at = token_.location;
                    const std::string_view field = name();
                    expect(TokenKind::Colon);
                    // Fields are kept in source order, and a repeated name is not refused here.
                    v.fields.push_back(ast::ObjectField{field, at, value(is_const)});
                }
                return v;
            }
            case TokenKind::Int:
            case TokenKind::Float:
                v.kind =
                    token_.kind == TokenKind::Int ? ast::ValueKind::Int : ast::ValueKind::Float;
                // Numbers stay as source text and are not converted, so a large integer cannot
                // overflow here and a float keeps its digits.
                v.text = token_.value;
                advance();
                return v;
            case TokenKind::String:
            case TokenKind::BlockString:
                v.kind = ast::ValueKind::String;
                // Remembered so that the printer can write the value back in the same style.
                v.block = token_.kind == TokenKind::BlockString;
                v.text = token_.value;
                advance();
                return v;
            case TokenKind::Name:
                // `true`, `false` and `null` are ordinary names to the lexer and are sorted out
                // here. Any other bare name is an enum value.
                if (token_.value == "true" || token_.value == "false") {
                    v.kind = ast::ValueKind::Boolean;
                    v.boolean = token_.value == "true";
                } else if (token_.value == "null") {
                    v.kind = ast::ValueKind::Null;
                } else {
                    v.kind = ast::ValueKind::Enum;
                    v.text = token_.value;
                }
                advance();
                return v;
            case TokenKind::Dollar:
                if (is_const) {
                    // The `$` is kept because the error belongs there, while the parser moves one
                    // token further to see whether a name follows that the message can quote.
                    const Token dollar = token_;
                    advance();
                    if (peek(TokenKind::Name)) {
                        fail_at(dollar,
                                fmt::format("Unexpected variable \"${}\" in constant value.",
                                            token_.value));
                    }
                    unexpected(dollar);
                }
                advance();
                v.kind = ast::ValueKind::Variable;
                v.text = name();
                return v;
            default:
                unexpected(token_);
        }
    }

    // Type-system definitions: their syntax is read in full so that a
    // malformed one gets the same syntax error as anywhere else, then only
    // their kind and name are kept.
    void description() {
        // Descriptions are optional and dropped, so a caller may call this without testing first.
        if (peek(TokenKind::String) || peek(TokenKind::BlockString))
            advance();
    }
    void const_directives() {
        // Filled and thrown away: reading the directives is what checks their syntax, including
        // that their arguments hold no variables.
        ast::List<ast::Directive> ignored = list<ast::Directive>();
        directives(ignored, true);
    }
    void named_types(TokenKind separator) {
        // A leading separator is allowed, so `= | A | B` and `= A | B` read alike. A trailing one
        // fails, because a name must follow it.
        skip(separator);
        do {
            name();
        } while (skip(separator));
    }
    // Serves both arguments of fields or directives and fields of input types, which share the
    // form `"text" size: Int = 1 @d`.
    void input_value_definition() {
        description();
        name();
        expect(TokenKind::Colon);
        type_reference();
        if (skip(TokenKind::Equals))
            value(true);
        const_directives();
    }
    bool argument_definitions() {
        // The reading methods from here on that return `bool` do so to tell whether their part was
        // present. On `false` nothing has been consumed. Once opened, the part needs at least one
        // item.
        if (!skip(TokenKind::ParenL))
            return false;
        do {
            input_value_definition();
        } while (!skip(TokenKind::ParenR));
        return true;
    }
    bool fields_definition() {
        if (!skip(TokenKind::BraceL))
            return false;
        do {
            description();
            name();
            argument_definitions();
            expect(TokenKind::Colon);
            type_reference();
            const_directives();
        } while (!skip(TokenKind::BraceR));
        return true;
    }
    bool input_fields_definition() {
        if (!skip(TokenKind::BraceL))
            return false;
        do {
            input_value_definition();
        } while (!skip(TokenKind::BraceR));
        return true;
    }
    bool enum_values_definition() {
        if (!skip(TokenKind::BraceL))
            return false;
        do {
            description();
            // Checked before `name`, which would accept these words. In a value they are read as
            // Boolean or Null, so an enum value with such a name could not be written.
            if (peek_keyword("true") || peek_keyword("false") || peek_keyword("null")) {
                fail_at(token_, fmt::format("{} is reserved and cannot be used for an enum value.",
                                            describe(token_)));
            }
            name();
            const_directives();
        } while (!skip(TokenKind::BraceR));
        return true;
    }
    bool implements() {
        if (!skip_keyword("implements"))
            return false;
        named_types(TokenKind::Amp);
        return true;
    }
    bool union_members() {
        if (!skip(TokenKind::Equals))
            return false;
        named_types(TokenKind::Pipe);
        return true;
    }
    // The braces are optional here for the sake of `extend schema @d`; a plain `schema` definition
    // insists on them in its own code.
    bool operation_types() {
        if (!skip(TokenKind::BraceL))
            return false;
        do {
            operation_type();
            expect(TokenKind::Colon);
            name();
        } while (!skip(TokenKind::BraceR));
        return true;
    }
    bool has_directives() {
        // Noted beforehand, as the directives are consumed and dropped by the next call.
        const bool any = peek(TokenKind::At);
        const_directives();
        return any;
    }

    ast::TypeSystemDefinition type_system_definition() {
        using Kind = ast::TypeSystemDefinition::Kind;
        // The location is taken before the description is skipped, so a described definition is
        // located at its description. `Type` stands for scalars, interfaces, unions, enums and
        // inputs as well.
        ast::TypeSystemDefinition def{Kind::Type, {}, token_.location};
        description();
        // Kept because `advance` replaces `token_`, while the branches further down still compare
        // this word.
        const std::string_view word = token_.value;
        if (word == "schema") {
            advance();
            def.kind = Kind::Schema;
            const_directives();
            expect(TokenKind::BraceL);
            do {
                operation_type();
                expect(TokenKind::Colon);
                name();
            } while (!skip(TokenKind::BraceR));
            return def;
        }
        if (word == "directive") {
            advance();
            def.kind = Kind::Directive;
            expect(TokenKind::At);
            def.name = name();
            argument_definitions();
            // Optional, and not recorded in the result.
            skip_keyword("repeatable");
            expect_keyword("on");
            skip(TokenKind::Pipe);
            do {
                const Token t = take(TokenKind::Name);
                static constexpr std::array<std::string_view, 19> locations{
                    "QUERY",
                    "MUTATION",
                    "SUBSCRIPTION",
                    "FIELD",
                    "FRAGMENT_DEFINITION",
                    "FRAGMENT_SPREAD",
                    "INLINE_FRAGMENT",
                    "VARIABLE_DEFINITION",
                    "SCHEMA",
                    "SCALAR",
                    "OBJECT",
                    "FIELD_DEFINITION",
                    "ARGUMENT_DEFINITION",
                    "INTERFACE",
                    "UNION",
                    "ENUM",
                    "ENUM_VALUE",
                    "INPUT_OBJECT",
                    "INPUT_FIELD_DEFINITION"};
                bool known = false;
                for (auto l : locations)
                    known = known || l == t.value;
                // Locations are matched by exact spelling, so `field` in lower case is refused,
                // and the error points at the offending name.
                if (!known)
                    unexpected(t);
            } while (skip(TokenKind::Pipe));
            return def;
        }
        // Only the six words that introduce a named type get here, because `definition` let in
        // just the eight listed words and two have returned above. The last branch can therefore
        // take `input` for granted.
        advance();
        def.name = name();
        if (word == "scalar") {
            const_directives();
        } else if (word == "type" || word == "interface") {
            implements();
            const_directives();
            fields_definition();
        } else if (word == "union") {
            const_directives();
            union_members();
        } else if (word == "enum") {
            const_directives();
            enum_values_definition();
        } else {  // input
            const_directives();
            input_fields_definition();
        }
        return def;
    }

    ast::TypeSystemDefinition type_system_extension() {
        using Kind = ast::TypeSystemDefinition::Kind;
        ast::TypeSystemDefinition def{Kind::TypeExtension, {}, token_.location};
        // Looks past `extend` while `token_` still stands on it. Each branch then advances twice,
        // once over `extend` and once over the keyword.
        const Token keyword = lookahead();
        if (keyword.kind != TokenKind::Name)
            unexpected(keyword);
        const std::string_view word = keyword.value;
        bool any = false;
        if (word == "schema") {
            advance();
            advance();
            def.kind = Kind::SchemaExtension;
            any = has_directives();
            // The call stands left of `||` on purpose. With `any || operation_types()` a directive
            // found earlier would skip the call and leave the braces unread.
            any = operation_types() || any;
        } else if (word == "scalar" || word == "type" || word == "interface" || word == "union" ||
                   word == "enum" || word == "input") {
            advance();
            advance();
            def.name = name();
            if (word == "scalar") {
                any = has_directives();
            } else if (word == "type" || word == "interface") {
                any = implements();
                any = has_directives() || any;
                any = fields_definition() || any;
            } else if (word == "union") {
                any = has_directives();
                any = union_members() || any;
            } else if (word == "enum") {
                any = has_directives();
                any = enum_values_definition() || any;
            } else {
                any = has_directives();
                any = input_fields_definition() || any;
            }
        } else {
            unexpected(keyword);
        }
        // An extension has to add something: `extend type A` alone fails at whatever token
        // follows, while `extend type A @d` is enough.
        if (!any)
            unexpected(token_);
        return def;
    }

    // Refers to the list inside the document being built, so definitions land there directly.
    ast::List<ast::Definition>& definitions_;
    std::pmr::memory_resource* arena_;
    const ParseOptions& options_;
    Lexer lexer_;
    // The current token: already read from the lexer but not yet consumed by the grammar.
    Token token_;
    // Tokens read so far by `advance`, compared with `max_tokens`.
    std::size_t tokens_ = 0;
    // Selection sets, list values and object values open at this moment. Changed only by `Nest`.
    unsigned depth_ = 0;
};

}  // namespace

std::expected<ast::Document, Error> parse(std::string_view source, const ParseOptions& options) {
    // Declared outside the `try` so that it outlives the parser, which holds references into it.
    ast::Document doc(source.size());
    // Must come before the parser is made, because the parser's lexer is started on
    // `doc.source()`.
    ast::DocumentBuilder::adopt_source(doc, source);
    try {
        Parser parser(doc, options);
        parser.document();
    } catch (SyntaxFault& fault) {
        // Only syntax faults become a returned error; other exceptions, such as a failed
        // allocation, pass through to the caller. The partly filled document is dropped.
        return std::unexpected(std::move(fault.error));
    }
    return doc;
}

}  // namespace graphql
