/*
 * Checks the GraphQL lexer, parser and printer, partly against graphql-js and partly against
 * results worked out by hand. A table of documents goes to graphql-js in a single run, and its
 * verdicts are matched by index with what parse returns: message and locations for a refusal,
 * printed text for an accepted document. The other tests look at the tree itself, at source
 * positions, at the limits on nesting and tokens, and at decoded string values. Round trips
 * through print and parse tie the two together. Results are asserted before they are dereferenced,
 * because parse returns either a document or an error.
 */
#include "graphql/parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "graphql/lexer.hpp"
#include "graphql/printer.hpp"
#include "peer.hpp"

namespace graphql {
namespace {

// Documents read by both our parser and graphql-js: syntax errors must agree
// on message and location, and accepted documents must print the same.
const std::vector<std::string> peer_documents = {
    // accepted
    "{ a }",
    "query { a b c }",
    "query Q($id: ID!, $list: [[Int!]]! = [[1, 2], null], $o: In = {a: 1, b: [\"x\"]}) @d(x: 1) { "
    "a(id: $id) }",
    "mutation M { a: b(c: $d, e: ENUM, f: true, g: null, h: -1.5e10, i: 0) @x @y(z: \"w\") }",
    "subscription S { s { ...F ... on T { x } ... @include(if: true) { y } } }\nfragment F on T { "
    "z }",
    "{ a(s: \"esc \\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\u{1F600} \\uD83D\\uDE00\") }",
    "\xEF\xBB\xBF# comment\r\n{ a, b,, c }\r# another\n",
    "{ a(v: \"caf\xC3\xA9 \xF0\x9F\x98\x80\") }",
    "query on { on }",
    "{ a(x: [], y: {}) }",
    "query ($a: Int = 1 @dir) { a }",
    "fragment on1 on T { a }",
    // refused
    "",
    "   # only a comment",
    "{",
    "{ a",
    "{ }",
    "query",
    "query Q(",
    "query Q() { a }",
    "query Q($a) { a }",
    "query Q($a: ) { a }",
    "query Q($a: [Int) { a }",
    "query Q($a: Int = $b) { a }",
    "query Q($a: Int = [1, $b]) { a }",
    "{ a(x: ) }",
    "{ a(x: 1 }",
    "{ a(: 1) }",
    "{ ...on }",
    "fragment on on T { a }",
    "fragment F T { a }",
    "fragment F on { a }",
    "{ a: }",
    "{ a @ }",
    "notakeyword { a }",
    "\"desc\" query { a }",
    "\"desc\" { a }",
    "{ a } }",
    "{ a(x: 00) }",
    "{ a(x: 01) }",
    "{ a(x: 1.) }",
    "{ a(x: 1.e5) }",
    "{ a(x: 1e) }",
    "{ a(x: 1.5a) }",
    "{ a(x: 1_000) }",
    "{ a(x: -) }",
    "{ a(x: --1) }",
    "{ a(x: .5) }",
    "{ a(x: \"open) }",
    "{ a(x: \"line\nbreak\") }",
    "{ a(x: \"bad \\q escape\") }",
    "{ a(x: \"\\u12G4\") }",
    "{ a(x: \"\\u{}\") }",
    "{ a(x: \"\\u{110000}\") }",
    "{ a(x: \"\\uD800\") }",
    "{ a(x: \"\\uD800\\u0041\") }",
    "{ a(x: \"\"\"never closed) }",
    "{ a(x: 'single') }",
    "{ a ? }",
    "{ a(x: \"\xF0\x9F\x98\x80\") ^ }",
    "{ \xC3\xA9 }",
    "{ a(x: ..) }",
    "{ a .. b }",
    "{ a(x: {a: 1, b}) }",
    "{ a(x: [1 2 }",
    "{ a(x: @) }",
    "{ a } extend { b }",
    "extend type",
    "extend type T",
    "extend foo T",
    "type T { a: Int } { b }",
    "directive @d on FOO",
    "enum E { true }",
    "enum E { null }",
    "schema { query Q }",
    "query Q @d(x: $v) { a }",
    "{ a\n  b\n  c(\n    x: !\n  ) }",
    "{ a(x: 1e+5, y: 0.0, z: -0.0e-0, w: 123456789012345678901234567890) }",
    "{ a(x: \"\\u{0}\") }",
    "{ a(x: \"\\u{D800}\") }",
    "{ a(x: \"\\u{10FFFF}\") }",
    "{ a(x: \"\\u{00000041}\") }",
    "{ a(x: \"\\u{000000041}\") }",
    "{ a(x: \"\\uDE00\") }",
    "{ a(x: \"\\u\") }",
    "{ a(x: \"\\",
    "{ a(x: \"tab\tinside\") }",
    "{ a # comment\r  b }",
    "{ a \xEF\xBB\xBF b }",
    "{ a(x: \"\x01\") }",
    "{ a\x01 }",
    std::string("{ a \0 }", 7),
    "{ a(x: \"\"\"a\n\n  b\n    c\n\"\"\") }",
    "{ a(x: \"\"\"short\"\"\", y: \"\"\" leading space\"\"\") }",
    "{ a(x: \"\"\"\n    indented\n      below\n  \"\"\", y: \"\"\"  first\n second\"\"\") }",
    "{ a(x: \"\"\"say \\\"\"\"\"\"\"\", y: \"\"\"x \"y\"\n\"\"\", z: \"\"\"back\\\n\"\"\") }",
    "{ a(x: \"\"\"\r\n  \\\"\"\"\r\n\"\"\", y: $) }",
    "{ a(x: 1.0e) }",
    "{ a(x: 1ee5) }",
    "{ a(x: 1.5.5) }",
    "{ a(x: 0x1F) }",
    "{ a(x: 1.5e5.5) }",
    "query Q($v: Int = 1) @skip(if: $v) { a }",
    "query Q { a } fragment F on T { b } query { c }",
    "{ a(x: [[[]]], y: {a: {b: {c: []}}}) }",
    "{ a(x: {a: 1 a: 2}) }",
    "{ ... }",
    "{ ... on }",
    "{ ...F @ }",
    "{ a @d( }",
    "query ($a: Int!!) { a }",
    "query ($a: [Int]]) { a }",
    "extend schema",
    "extend schema @d { query: Q }",
    "extend scalar S",
    "extend union U = A | B",
    "extend enum E",
    "extend input I { a: Int }",
    "interface I implements A & B { a: Int }",
    "type T implements { a: Int }",
    "directive @d repeatable on FIELD",
    "directive @d(a: Int = $x) on FIELD",
    "\"\"\"doc\"\"\" directive @d on FIELD | QUERY",
    "union U = ",
    "scalar S @d(x: 1)",
    "input I { a: Int = 1 @d }",
};

// For each document the peer gives an object whose "syntax" is null when it was accepted, with the
// text in "printed", or else holds the message and locations of the error.
TEST(Parser, AgreesWithReferenceOnSyntax) {
    const auto peer = test::run_peer(std::nullopt, peer_documents);
    ASSERT_TRUE(peer) << "graphql-js peer did not run";
    // The two lists are matched by position alone, so a missing entry would shift all later
    // comparisons.
    ASSERT_EQ(peer->size(), peer_documents.size());
    for (std::size_t i = 0; i < peer_documents.size(); ++i) {
        const auto& text = peer_documents[i];
        const auto& expected = (*peer)[i].as_object();
        const auto ours = parse(text);
        SCOPED_TRACE("document: " + text);
        if (expected.at("syntax").is_null()) {
            ASSERT_TRUE(ours) << ours.error().message;
            // Type-system definitions keep only their names, so they print
            // differently; everything else prints as graphql-js prints it.
            const bool has_type_system = std::any_of(
                ours->definitions().begin(), ours->definitions().end(),
                [](const auto& d) { return std::holds_alternative<ast::TypeSystemDefinition>(d); });
            // One type-system definition exempts the whole document: "type T { a: Int } { b }" is
            // checked for being accepted, and its query part is not compared in print.
            if (!has_type_system) {
                EXPECT_EQ(print(*ours), expected.at("printed").as_string());
            }
            continue;
        }
        const auto& syntax = expected.at("syntax").as_object();
        // Stops here if we accepted the text, since there would be no error to read below; the
        // printed tree then shows how it was understood.
        ASSERT_FALSE(ours) << "accepted: " << print(*ours);
        EXPECT_EQ(ours.error().message, syntax.at("message").as_string());
        const auto& locations = syntax.at("locations").as_array();
        // Equal counts are needed before the loop, which indexes our locations by the peer's.
        ASSERT_EQ(ours.error().locations.size(), locations.size());
        for (std::size_t k = 0; k < locations.size(); ++k) {
            // Boost.JSON parses such integers as signed, so they are converted to the unsigned
            // type in which our positions are kept.
            EXPECT_EQ(ours.error().locations[k].line,
                      locations[k].at("line").to_number<unsigned>());
            EXPECT_EQ(ours.error().locations[k].column,
                      locations[k].at("column").to_number<unsigned>());
        }
    }
}

// Starts from the value instead of from source text, so the printer has to find a layout that
// block string rules do not alter on reading.
TEST(Parser, PrintsBlockStringsThatReadBackUnchanged) {
    // The values pull in opposite directions. " leading space" must start right after the opening
    // quotes, as on a line of its own the space would be stripped as indentation. "indented\n
    // below" needs a new line first, or the two spaces of its second line would go. A final quote
    // or backslash must not touch the closing quotes, where it would run into them or escape them.
    const std::vector<std::string> values = {
        " leading space",
        "  first\nsecond",
        "indented\n  below",
        "say \"\"\"",
        "ends in a quote\"",
        "back\\",
        "\tlead\n\nb",
        std::string(80, 'x'),
        "two \"\"\" inside \"\"\"",
        "",
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        // Written the way the printer writes it, then read back.
        ast::Value v;
        // A tree node made by hand, with no source behind it. The block flag asks for the
        // triple-quoted form rather than an escaped string.
        v.kind = ast::ValueKind::String;
        v.block = true;
        v.text = value;
        // Wrapped in a field argument because parse reads whole documents, not single values.
        const std::string text = "{ a(x: " + print(v) + ") }";
        const auto read = parse(text);
        ASSERT_TRUE(read) << text << "\n" << read.error().message;
        // std::get throws if the first selection is not a field, which ends the test as a failure.
        const auto& field =
            std::get<ast::Field>(read->operations()[0]->selection_set.selections[0]);
        EXPECT_EQ(field.arguments[0].value.text, value) << text;
    }
}

// Follows one small document through the tree: operation, variable, type, field, argument and
// fragment. Lines and columns count from 1.
TEST(Parser, KeepsDefinitionsAndLocations) {
    const auto doc = parse(
        "query Q($v: [Int!]! = [1]) {\n  x: field(a: $v) @skip(if: false) {\n    ...F\n  }\n}\n"
        "fragment F on T { y }");
    ASSERT_TRUE(doc) << doc.error().message;
    ASSERT_EQ(doc->definitions().size(), 2u);
    // Operations leave out fragments, so two definitions give one operation.
    const auto ops = doc->operations();
    ASSERT_EQ(ops.size(), 1u);
    const auto& op = *ops[0];
    EXPECT_EQ(op.name, "Q");
    // The extra parentheses are needed: braces do not protect a comma from the preprocessor, which
    // would otherwise see three macro arguments.
    EXPECT_EQ(op.location, (Location{1, 1}));
    ASSERT_EQ(op.variables.size(), 1u);
    EXPECT_EQ(op.variables[0].name, "v");
    EXPECT_EQ(print(op.variables[0].type), "[Int!]!");
    // [Int!]! puts three wraps around Int: the outer non-null, the list and the inner non-null.
    // Both sides are copied into vectors so that they can be compared whatever container the tree
    // uses.
    EXPECT_EQ((std::vector<ast::Wrap>(op.variables[0].type.wraps.begin(),
                                      op.variables[0].type.wraps.end())),
              (std::vector<ast::Wrap>{ast::Wrap::NonNull, ast::Wrap::List, ast::Wrap::NonNull}));
    const auto& field = std::get<ast::Field>(op.selection_set.selections[0]);
    EXPECT_EQ(field.alias, "x");
    EXPECT_EQ(field.name, "field");
    // The key under which a field appears in the response is its alias when it has one.
    EXPECT_EQ(field.response_key(), "x");
    // Column 3 is the alias x, where the field begins, and not its name at column 6.
    EXPECT_EQ(field.location, (Location{2, 3}));
    EXPECT_EQ(field.arguments[0].value.kind, ast::ValueKind::Variable);
    EXPECT_EQ(field.arguments[0].value.text, "v");
    // Column 15 is the "$" sign, although the stored text of the variable is "v" without it.
    EXPECT_EQ(field.arguments[0].value.location, (Location{2, 15}));
    const auto& spread = std::get<ast::FragmentSpread>(field.selection_set.selections[0]);
    EXPECT_EQ(spread.location, (Location{3, 5}));
    // Lookup by name gives a pointer, null for an unknown name such as G, so it is checked before
    // the next line follows it.
    ASSERT_NE(doc->fragment("F"), nullptr);
    EXPECT_EQ(doc->fragment("F")->type_condition, "T");
    EXPECT_EQ(doc->fragment("G"), nullptr);
}

// Guards the ownership rule that a Document keeps no reference to the text it was parsed from, and
// that moving it does not upset the views inside.
TEST(Parser, DocumentOutlivesItsSourceText) {
    std::string text = "{ name(s: \"a\\nb\") }";
    auto doc = parse(text);
    ASSERT_TRUE(doc);
    // Assigning the same length overwrites the characters in place, so a name still pointing into
    // the source would now read as x's.
    text.assign(text.size(), 'x');
    // The tree is read after the move, so anything that referred to the old Document object itself
    // would show up here.
    auto moved = std::move(*doc);
    const auto& f = std::get<ast::Field>(moved.operations()[0]->selection_set.selections[0]);
    EXPECT_EQ(f.name, "name");
    // The source has a backslash and an n here; the tree holds the decoded line break.
    EXPECT_EQ(f.arguments[0].value.text, "a\nb");
}

// Puts nearly all kinds of definition into one document, with a description, directives, and the
// optional leading "&" and "|". The parser has to accept them and record a kind and a name.
TEST(Parser, ReadsTypeSystemDefinitionsForValidationToRefuse) {
    const auto doc = parse(
        "\"\"\"d\"\"\" type T implements & A & B @d { f(a: Int = 1): [T!] }\n"
        "extend schema @d\nschema { query: Q }\ndirective @x(a: Int) repeatable on | FIELD | "
        "QUERY\n"
        "union U = | A | B\nenum E { A B }\ninput I { a: Int = 1 }\nscalar S\nextend type T { g: "
        "Int }");
    ASSERT_TRUE(doc) << doc.error().message;
    using Kind = ast::TypeSystemDefinition::Kind;
    // The names are views into the document, so doc must stay alive until the comparison is done.
    std::vector<std::pair<Kind, std::string_view>> seen;
    for (const auto& d : doc->definitions()) {
        // Throws if a definition was read as an operation or a fragment.
        const auto& t = std::get<ast::TypeSystemDefinition>(d);
        seen.emplace_back(t.kind, t.name);
    }
    // Union, enum, input and scalar are all recorded as Kind::Type, just like an object type. A
    // schema and its extension have no name, hence the empty strings.
    const std::vector<std::pair<Kind, std::string_view>> expected{
        {Kind::Type, "T"},      {Kind::SchemaExtension, ""}, {Kind::Schema, ""},
        {Kind::Directive, "x"}, {Kind::Type, "U"},           {Kind::Type, "E"},
        {Kind::Type, "I"},      {Kind::Type, "S"},           {Kind::TypeExtension, "T"}};
    EXPECT_EQ(seen, expected);
}

// A parser that recurses for each level could run out of stack on such input, so the limit has to
// end the parse with an ordinary error first.
TEST(Parser, BoundsHostileNesting) {
    struct Case {
        std::string name;
        std::string text;
    };
    // Far above the limit of 128, and the texts never close what they open. The expected message
    // therefore also shows that the parse stopped at the limit and did not read on to a later
    // syntax error.
    const std::size_t deep = 200'000;
    std::vector<Case> cases{
        {"inline fragments",
         [&] {
             // The lambda is called on the spot, so the case stores the finished string.
             std::string s = "{";
             for (std::size_t i = 0; i < deep; ++i)
                 s += "...{";
             return s;
         }()},
        {"fields",
         [&] {
             std::string s = "{";
             for (std::size_t i = 0; i < deep; ++i)
                 s += "a{";
             return s;
         }()},
        {"lists", "{ a(x: " + std::string(deep, '[') + ") }"},
        {"objects",
         [&] {
             std::string s = "{ a(x: ";
             for (std::size_t i = 0; i < deep; ++i)
                 s += "{a:";
             return s;
         }()},
        {"type wrappers", "query ($a: " + std::string(deep, '[') + "Int) { a }"},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message,
                  "Syntax Error: Document is nested more than 128 levels deep. Parsing aborted.")
            << c.name;
    }
    // Nesting just within the bound reads.
    std::string ok;
    // The outer brace added below is level 1 and these 127 bring the total to exactly 128, so the
    // bound itself is still allowed.
    for (int i = 0; i < 127; ++i)
        ok += "a{";
    ok += "b" + std::string(127, '}');
    EXPECT_TRUE(parse("{" + ok + "}"));
}

// The text has 202 tokens: 200 names and two braces.
TEST(Parser, BoundsTokenCount) {
    std::string text = "{";
    for (int i = 0; i < 200; ++i)
        text += " a";
    text += " }";
    const auto r = parse(text, ParseOptions{.max_depth = 128, .max_tokens = 100});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Syntax Error: Document contains more than 100 tokens. Parsing aborted.");
    // A limit of exactly 202 passes, so the bound is inclusive and the end of the file is not
    // counted against it.
    EXPECT_TRUE(parse(text, ParseOptions{.max_depth = 128, .max_tokens = 202}));
}

// Feeds single tokens to the lexer and compares kind and decoded value. Numbers keep their source
// spelling, so "-0" stays "-0".
TEST(Lexer, DecodesStringValues) {
    struct Case {
        std::string source;
        TokenKind kind;
        std::string value;
    };
    const std::vector<Case> cases{
        {R"("plain")", TokenKind::String, "plain"},
        {R"("a\"b\\c\/d\b\f\n\r\t")", TokenKind::String, "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u0041\u00e9\u{1F600}\uD83D\uDE00")", TokenKind::String,
         "A\xC3\xA9\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
        {"\"\"", TokenKind::String, ""},
        {"\"\"\"\n    first\n      second\n    third\n  \"\"\"", TokenKind::BlockString,
         "first\n  second\nthird"},
        {"\"\"\"  one line  \"\"\"", TokenKind::BlockString, "  one line  "},
        {"\"\"\"\n\n  a\r\n\r\n  b\r  c\n\n\"\"\"", TokenKind::BlockString, "a\n\nb\nc"},
        {"\"\"\"esc \\\"\"\" quote\"\"\"", TokenKind::BlockString, "esc \"\"\" quote"},
        {"\"\"\"\n  \\\"\"\"\n    x\n\"\"\"", TokenKind::BlockString, "\"\"\"\n  x"},
        {"\"\"\"   \n\t\n\"\"\"", TokenKind::BlockString, ""},
        {"-0", TokenKind::Int, "-0"},
        {"12.5e-3", TokenKind::Float, "12.5e-3"},
        {"_name0", TokenKind::Name, "_name0"},
    };
    for (const auto& c : cases) {
        // Declared before the lexer that uses it, so it is destroyed after it, and it outlives the
        // token values compared below.
        std::pmr::monotonic_buffer_resource arena;
        Lexer lexer(c.source, arena);
        const auto token = lexer.next();
        ASSERT_TRUE(token) << c.source << ": " << token.error().message;
        EXPECT_EQ(token->kind, c.kind) << c.source;
        EXPECT_EQ(token->value, c.value) << c.source;
        // Reaching the end on the second call proves that the first token took in the whole source
        // and was not split.
        const auto end = lexer.next();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->kind, TokenKind::EndOfFile) << c.source;
    }
}

TEST(Lexer, CountsLinesThroughBlockStringsAndColumnsInUtf16Units) {
    std::pmr::monotonic_buffer_resource arena;
    Lexer lexer("\"\"\"a\r\nb\nc\"\"\" x\n# \xF0\x9F\x98\x80\n\"\xC3\xA9\xF0\x9F\x98\x80\" y",
                arena);
    std::vector<std::pair<TokenKind, Location>> seen;
    for (;;) {
        auto t = lexer.next();
        ASSERT_TRUE(t) << t.error().message;
        // Stored before the check for the end, so the position of the end of file is compared as
        // well.
        seen.emplace_back(t->kind, t->location);
        if (t->kind == TokenKind::EndOfFile)
            break;
    }
    const std::vector<std::pair<TokenKind, Location>> expected{{TokenKind::BlockString, {1, 1}},
                                                               {TokenKind::Name, {3, 6}},
                                                               {TokenKind::String, {5, 1}},
                                                               {TokenKind::Name, {5, 7}},
                                                               {TokenKind::EndOfFile, {5, 8}}};
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace graphql

namespace graphql {
namespace {

// Compares printed forms, because the source may be laid out differently from what the printer
// writes. Printing the text that was read back must give that same text again.
TEST(Printer, PrintsTextThatReadsBackToTheSameTree) {
    const std::vector<std::string> documents{
        "query Q($a: [Int!]! = [1], $b: In = {x: \"y\", z: [true, null]}) @d { a: f(x: $a, y: "
        "ENUM) @e(f: 1.5) { "
        "...F ... on T { g } ... @h { i } } }\nfragment F on T @k { l }",
        "{ f(s: \"\"\"\n    block with \\\"\"\" inside\n      and indentation\n  \"\"\") }",
        "{ f(s: \"tab\\there \\u0001 \\\"quoted\\\" back\\\\slash\") }",
        "mutation { m(o: {}) }\nsubscription S { s }",
    };
    for (const auto& text : documents) {
        const auto first = parse(text);
        ASSERT_TRUE(first) << first.error().message;
        const std::string printed = print(*first);
        const auto second = parse(printed);
        ASSERT_TRUE(second) << printed << "\n" << second.error().message;
        EXPECT_EQ(print(*second), printed);
    }
    // The block string keeps its value through the printed form.
    const auto doc = parse(documents[1]);
    const auto again = parse(print(*doc));
    // Returns a reference into the document passed in, so both documents are kept in named
    // variables.
    const auto& value = [](const ast::Document& d) -> const ast::Value& {
        return std::get<ast::Field>(d.operations()[0]->selection_set.selections[0])
            .arguments[0]
            .value;
    };
    // Checked against a literal, since the loop compares print with print and would miss a value
    // already changed by the first one. The two lines are indented by 4 and 6, so two spaces
    // remain before "and", and the escaped triple quote is plain quotes in the value.
    EXPECT_EQ(value(*again).text, "block with \"\"\" inside\n  and indentation");
    EXPECT_EQ(value(*again).text, value(*doc).text);
}

}  // namespace
}  // namespace graphql
