/*
 * Runs GraphQL documents through parse() and validate() and checks the errors that come back, some
 * against graphql-js and some against messages written out here. For the comparisons, one peer run
 * gets the printed schema and the whole list of documents, its answers are matched to ours by
 * index, and both sides are first turned into sorted text. The other tests cover limits,
 * suggestions, custom scalars, long or cyclic fragments and damaged input. Each test builds its
 * own schema, so they share no state and can run in any order. Work that must not recurse deeply
 * runs on a thread with a small stack, where overflowing would crash the test program instead of
 * failing an assertion.
 */
#include "graphql/validation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "graphql/parser.hpp"
#include "graphql/sdl.hpp"
#include "peer.hpp"
#include "validation_schema.hpp"

namespace graphql {
namespace {

Schema test_schema() {
    auto built = build(test::validation_schema_builder());
    EXPECT_TRUE(built) << (built ? "" : to_string(built.error()));
    return std::move(*built);
}

// Splits the corpus at lines that are exactly `---`. A file that cannot be opened yields an empty
// list, which the caller's minimum count catches.
std::vector<std::string> corpus_documents() {
    std::ifstream in(std::string(PELKO_SOURCE_DIR) +
                     "/libs/graphql/test/corpus/validation.graphql");
    std::vector<std::string> docs;
    std::string line;
    std::string current;
    // Text before the first separator is the file's header: that separator clears it without
    // storing a document.
    bool header = true;
    while (std::getline(in, line)) {
        if (line == "---") {
            // An empty document between two separators is kept, as an empty string.
            if (!header)
                docs.push_back(current);
            header = false;
            current.clear();
            continue;
        }
        // getline drops the newline; putting it back keeps line numbers in errors true to the
        // document.
        current += line + "\n";
    }
    // The last document has no separator after it, so it is stored here unless it is empty.
    if (!current.empty())
        docs.push_back(current);
    return docs;
}

// Appends each place as line:column, so a message with places 2:45 and 2:52 ends in " 2:45 2:52".
// An error in the right words at the wrong place then compares unequal.
std::string with_locations(std::string message,
                           const std::vector<std::pair<unsigned, unsigned>>& locations) {
    for (const auto& [line, column] : locations)
        message += " " + std::to_string(line) + ":" + std::to_string(column);
    return message;
}

std::vector<std::string> messages(const Errors& errors) {
    std::vector<std::string> out;
    for (const auto& e : errors) {
        std::vector<std::pair<unsigned, unsigned>> locations;
        for (const auto& l : e.locations)
            locations.emplace_back(l.line, l.column);
        out.push_back(with_locations(e.message, locations));
    }
    // Sorting makes the order in which rules report irrelevant. Duplicates stay, so an error
    // reported twice on one side still shows; the order of places within one error counts too.
    std::sort(out.begin(), out.end());
    return out;
}

// graphql-js's errors of one document (its JSON form), as messages() writes ours.
std::vector<std::string> peer_messages(const boost::json::array& errors) {
    std::vector<std::string> out;
    for (const auto& e : errors) {
        std::vector<std::pair<unsigned, unsigned>> locations;
        for (const auto& l : e.at("locations").as_array()) {
            // to_number and at() throw when a member is missing or does not fit, so a malformed
            // answer fails the test instead of comparing as zero.
            locations.emplace_back(l.at("line").to_number<unsigned>(),
                                   l.at("column").to_number<unsigned>());
        }
        out.push_back(with_locations(std::string(e.at("message").as_string()), locations));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Starts each entry on a new indented line, for failure output.
std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v)
        out += "\n    " + s;
    return out;
}

// The corpus: each document gets the same verdict from us as from
// graphql-js, and the same messages at the same locations.
TEST(Validation, AgreesWithReferenceOnCorpus) {
    const Schema schema = test_schema();
    auto docs = corpus_documents();
    // Guards against a corpus that is missing or cut short, with which the loop below would pass
    // having checked little.
    ASSERT_GE(docs.size(), 200u);
    // The first corpus entry is the comment header; keep its document too.
    const auto peer = test::run_peer(print_schema(schema), docs);
    ASSERT_TRUE(peer) << "graphql-js peer did not run";
    // Answers are paired with documents by index, so the counts have to match before the loop.
    ASSERT_EQ(peer->size(), docs.size());
    ValidationOptions options;
    std::size_t rejected = 0;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const auto& expected = (*peer)[i].as_object();
        SCOPED_TRACE("document " + std::to_string(i) + ":\n" + docs[i]);
        auto doc = parse(docs[i]);
        // A non-null `syntax` means graphql-js could not parse the document. Then ours must fail
        // to parse as well, and there are no validation errors to compare; the wording of syntax
        // errors is not compared.
        if (!expected.at("syntax").is_null()) {
            EXPECT_FALSE(doc) << "graphql-js refused its syntax";
            continue;
        }
        ASSERT_TRUE(doc) << doc.error().message;
        const auto ours = messages(validate(schema, *doc, options));
        const auto theirs = peer_messages(expected.at("errors").as_array());
        // Adds 1 when graphql-js reports validation errors. Documents refused for their syntax
        // have left the loop by now, so they count in the total but not here.
        rejected += !theirs.empty();
        // Checked apart from the full comparison so that a differing verdict stands out from a
        // mere difference in wording or place.
        EXPECT_EQ(ours.empty(), theirs.empty())
            << "ours:" << joined(ours) << "\ntheirs:" << joined(theirs);
        EXPECT_EQ(ours, theirs) << "ours:" << joined(ours) << "\ntheirs:" << joined(theirs);
    }
    // Both kinds of verdict are well represented.
    EXPECT_GT(rejected, docs.size() / 3);
    // With 200 documents, the two bounds allow 67 to 149 rejected ones.
    EXPECT_LT(rejected, docs.size() * 3 / 4);
}

// Repeated argument and input field names, in lists short enough to scan
// and long enough to index: the same messages at the same places as
// graphql-js gives.
TEST(Validation, FindsRepeatedNamesInShortAndLongListsAsTheReferenceDoes) {
    const Schema schema = test_schema();
    std::vector<std::string> docs;
    // Three repeats are added to each list, so they hold 5, 19, 20 and 43 entries. `n` must be at
    // least 2, or a0 and a1 would not be there to repeat.
    for (int n : {2, 16, 17, 40}) {
        std::string args;
        std::string fields;
        for (int i = 0; i < n; ++i) {
            args += fmt::format("a{}: {}, ", i, i);
            fields += fmt::format("f{}: {}, ", i, i);
        }
        // Repeats of the first two names, one of them twice, after the rest.
        args += "a1: 7, a0: 8, a1: 9";
        // The same lists go through three places where names must be unique: field arguments, an
        // input object literal and directive arguments.
        fields += "f1: 7, f0: 8, f1: 9";
        docs.push_back("{ __typename(" + args + ") }");
        docs.push_back("{ __typename(o: {" + fields + "}) }");
        docs.push_back("{ __typename @skip(" + args + ") }");
    }
    const auto peer = test::run_peer(print_schema(schema), docs);
    ASSERT_TRUE(peer) << "graphql-js peer did not run";
    ASSERT_EQ(peer->size(), docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE(docs[i]);
        auto doc = parse(docs[i]);
        ASSERT_TRUE(doc) << doc.error().message;
        const auto ours = messages(validate(schema, *doc, ValidationOptions{}));
        const auto theirs = peer_messages((*peer)[i].as_object().at("errors").as_array());
        EXPECT_EQ(ours, theirs) << "ours:" << joined(ours) << "\ntheirs:" << joined(theirs);
        // Equal lists could both lack the error in question, so its presence is checked too. Other
        // errors may stand beside it, hence any_of.
        EXPECT_TRUE(std::any_of(ours.begin(), ours.end(), [](const std::string& m) {
            return m.starts_with("There can be only one");
        }));
    }
}

}  // namespace
}  // namespace graphql

namespace graphql {
namespace {

// Parses and validates in one step, for texts that are meant to parse.
Errors check(const Schema& schema, const std::string& text, const ValidationOptions& options) {
    auto doc = parse(text);
    // EXPECT, since ASSERT returns without a value and cannot be used in a function that returns
    // one. The test is marked as failed here, so the empty list returned below cannot hide a parse
    // error.
    EXPECT_TRUE(doc) << doc.error().message;
    if (!doc)
        return {};
    return validate(schema, *doc, options);
}

// A selection `levels` fields deep, without the operation's braces.
std::string deep_selection(int levels) {
    // `devices` is level 1 and `id` the last, with levels - 2 `parent` fields between: 10 levels
    // have 8 of them. `levels` must be at least 2, or the braces do not balance.
    std::string s = "devices { ";
    for (int i = 2; i < levels; ++i)
        s += "parent { ";
    s += "id";
    for (int i = 1; i < levels; ++i)
        s += " }";
    return s;
}

std::string nested_devices(int levels) {
    return "{ " + deep_selection(levels) + " }";
}

// Makes `n` fields that cost 1 each, with `extra` put in before the closing brace. The aliases e0,
// e1 and so on give each its own response key.
std::string many_fields(int n, std::string_view extra = {}) {
    std::string s = "{ ";
    for (int i = 0; i < n; ++i)
        s += "e" + std::to_string(i) + ": echo ";
    return s + std::string(extra) + " }";
}

TEST(ValidationLimits, ComplexityFirstThenDepthAndNothingElse) {
    const Schema schema = test_schema();
    // Both limits are inclusive: 500 and 10 pass, 501 and 11 do not.
    const ValidationOptions limits{.complexity_limit = 500, .depth_limit = 10};
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> errors;
    };
    // A doubling chain of fragments: measuring it must not expand it.
    std::string doubling = "{ ...F0 }\n";
    // Each of F0 to F39 spreads the next one twice, so the query stands for 2^40 `echo` fields.
    // Walking them would not finish, and a 32-bit sum that wrapped around would come to 0 and
    // pass.
    for (int i = 0; i < 40; ++i) {
        doubling += "fragment F" + std::to_string(i) + " on Query { ...F" + std::to_string(i + 1) +
                    " ...F" + std::to_string(i + 1) + " }\n";
    }
    doubling += "fragment F40 on Query { echo }";
    // The sums behind the less obvious cases: 489 fields, `expensive` at 10 and its `id` make
    // exactly 500, and 490 make 501. F counts 250 and F2 counts 250 + 1, so spreading both gives
    // 501. The case over both limits has 495 + 11 = 506 fields, 11 levels deep. substr(2) drops
    // the opening "{ ", which the fragment's own text already supplies.
    const std::vector<Case> cases{
        {"depth at the limit runs", nested_devices(10), {}},
        {"one level deeper fails", nested_devices(11), {"Query is nested too deep."}},
        {"complexity at the limit runs", many_fields(500), {}},
        {"one more field fails", many_fields(501), {"Query is too complex."}},
        {"over both limits reports complexity",
         many_fields(495, deep_selection(11)),
         {"Query is too complex."}},
        {"over a limit hides other errors", many_fields(501, "nope"), {"Query is too complex."}},
        {"deep and invalid reports depth only",
         "{ nope " + deep_selection(11) + " }",
         {"Query is nested too deep."}},
        {"a declared cost counts instead of 1", many_fields(489, "expensive { id }"), {}},
        {"a declared cost over the limit",
         many_fields(490, "expensive { id }"),
         {"Query is too complex."}},
        {"fragments count where spread",
         "{ ...F ...F2 }\nfragment F on Query { " + many_fields(250).substr(2) +
             "\nfragment F2 on Query { ...F x: echo }",
         {"Query is too complex."}},
        {"doubling fragments", doubling, {"Query is too complex."}},
        {"a cycle is measured and then refused",
         "{ ...A }\nfragment A on Query { echo ...A }",
         {"Cannot spread fragment \"A\" within itself."}},
        {"the largest operation counts",
         "query A " + many_fields(400) + "\nquery B " + many_fields(501),
         {"Query is too complex."}},
    };
    for (const auto& c : cases) {
        const auto errors = check(schema, c.text, limits);
        std::vector<std::string> got;
        for (const auto& e : errors) {
            got.push_back(e.message);
            // Limit errors concern the whole query and carry no location.
            if (e.message.starts_with("Query is")) {
                EXPECT_TRUE(e.locations.empty()) << c.name;
            }
        }
        // Compares the whole list in order, so a further error beside the expected one fails the
        // case.
        EXPECT_EQ(got, c.errors) << c.name;
    }
}

TEST(ValidationLimits, MeasuresAsDeclared) {
    const Schema schema = test_schema();
    struct Case {
        std::string text;
        unsigned complexity;
        unsigned depth;
    };
    // A field adds 1 or its declared cost, and each nested selection adds one to the depth.
    // Fragments, inline or named, add their fields but no level, and both branches on `pet` count:
    // 1 + 1 + 1 = 3. `paged` costs 5 without `first`, 30 as given and 50 for a variable, plus its
    // sub-fields. With two operations the larger counts, so the last case is 3 and not 4.
    const std::vector<Case> cases{
        {"{ echo }", 1, 1},
        {"{ dog { name owner { name } } }", 4, 3},
        {"{ expensive { id name } }", 12, 2},
        {"{ paged { id } }", 6, 2},
        {"{ paged(first: 30) { id name } }", 32, 2},
        {"query Q($n: Int) { paged(first: $n) { id } }", 51, 2},
        {"{ pet { ... on Dog { name } ... on Cat { meows } } }", 3, 2},
        {"{ dog { ...F } }\nfragment F on Dog { name barks }", 3, 2},
        {"{ __typename }", 1, 1},
        {"query A { echo } query B { dog { owner { name } } }", 3, 3},
    };
    for (const auto& c : cases) {
        auto doc = parse(c.text);
        ASSERT_TRUE(doc);
        EXPECT_EQ(complexity(schema, *doc), c.complexity) << c.text;
        EXPECT_EQ(depth(*doc), c.depth) << c.text;
    }
}

TEST(ValidationLimits, TakenFromSchemaOptions) {
    auto builder = test::validation_schema_builder();
    // Options go on the builder, before build(), and are read back from the finished schema.
    builder.options(
        SchemaOptions{.depth_limit = 10, .complexity_limit = 500, .suggestions = false});
    auto schema = build(std::move(builder));
    ASSERT_TRUE(schema);
    const auto options = validation_options(*schema);
    EXPECT_EQ(options.complexity_limit, 500u);
    EXPECT_EQ(options.depth_limit, 10u);
    EXPECT_FALSE(options.suggestions);
}

TEST(Validation, NameSuggestionsCanBeSwitchedOff) {
    const Schema schema = test_schema();
    struct Case {
        std::string text;
        std::string with;     // the message with suggestions
        std::string without;  // and without
    };
    // Each text holds a single mistake, so exactly one error is due whether suggestions are on or
    // off.
    const std::vector<Case> cases{
        {"{ dog { nam } }", "Cannot query field \"nam\" on type \"Dog\". Did you mean \"name\"?",
         "Cannot query field \"nam\" on type \"Dog\"."},
        {"{ pet { name } }",
         "Cannot query field \"name\" on type \"Pet\". Did you mean to use an inline fragment on "
         "\"Named\", \"Cat\", "
         "or \"Dog\"?",
         "Cannot query field \"name\" on type \"Pet\"."},
        {"{ dog { name(uper: true) } }",
         "Unknown argument \"uper\" on field \"Dog.name\". Did you mean \"upper\"?",
         "Unknown argument \"uper\" on field \"Dog.name\"."},
        {"query ($a: Statsu) { echo(status: $a) }",
         "Unknown type \"Statsu\". Did you mean \"Status\"?", "Unknown type \"Statsu\"."},
        {"{ echo(filter: {serch: \"x\"}) }",
         "Field \"serch\" is not defined by type \"DeviceFilter\". Did you mean \"search\"?",
         "Field \"serch\" is not defined by type \"DeviceFilter\"."},
        {"{ echo(status: Up) }",
         "Value \"Up\" does not exist in \"Status\" enum. Did you mean the enum value \"UP\"?",
         "Value \"Up\" does not exist in \"Status\" enum."},
    };
    for (const auto& c : cases) {
        for (bool on : {true, false}) {
            const auto errors = check(schema, c.text, ValidationOptions{.suggestions = on});
            // Fatal, because the next line indexes the list.
            ASSERT_EQ(errors.size(), 1u) << c.text;
            EXPECT_EQ(errors[0].message, on ? c.with : c.without);
        }
    }
}

TEST(Validation, StopsAtTheErrorLimit) {
    const Schema schema = test_schema();
    std::string text = "{ dog { ";
    // 150 unknown fields, well past the default limit of 100 errors.
    for (int i = 0; i < 150; ++i)
        text += "f" + std::to_string(i) + " ";
    text += "} }";
    const auto errors = check(schema, text, ValidationOptions{});
    // 100 errors and then the notice that validation stopped. They come in document order, so the
    // last one before the notice is for f99.
    ASSERT_EQ(errors.size(), 101u);
    EXPECT_EQ(errors[99].message, "Cannot query field \"f99\" on type \"Dog\".");
    EXPECT_EQ(errors[100].message,
              "Too many validation errors, error limit reached. Validation aborted.");
    // Reaching the limit is not exceeding it: two errors with a limit of 2 bring no notice.
    EXPECT_TRUE(check(schema, "{ dog { f0 f1 } }", ValidationOptions{.max_errors = 2}).size() == 2);
}

TEST(Validation, LeavesCustomScalarLiteralsToTheirReaders) {
    SchemaBuilder b;
    Type net;
    net.kind = TypeKind::Scalar;
    net.name = "Net";
    // Refuses whatever is not a string, so a validator that reported this reader's verdict would
    // raise an error for `net: 12` below.
    net.scalar.parse_value =
        [](const boost::json::value& v) -> std::expected<boost::json::value, std::string> {
        if (!v.is_string())
            return std::unexpected("Net must be a string");
        return v;
    };
    b.add(std::move(net));
    b.add(test::object(
        "Query",
        {test::field("route", "String", {test::arg("net", "Net"), test::arg("nets", "[Net]")})}));
    auto schema = build(std::move(b));
    ASSERT_TRUE(schema) << to_string(schema.error());
    struct Case {
        std::string text;
        std::vector<std::string> errors;
    };
    // Literals of a custom scalar pass whatever their shape, also as list items. Argument names
    // are still checked around them, and null is accepted because `net` is nullable.
    const std::vector<Case> cases{
        {"{ route(net: \"10.0.0.0/8\") }", {}},
        // Refused by the reader when the field runs, not here.
        {"{ route(net: 12) }", {}},
        {"{ route(nets: [\"a\", true, {x: [1]}]) }", {}},
        // Shapes are still checked around the scalar.
        {"{ route(net: \"a\", net: \"b\") }", {"There can be only one argument named \"net\"."}},
        {"{ route(net: null, bogus: 1) }",
         {"Unknown argument \"bogus\" on field \"Query.route\"."}},
        {"query ($n: Net) { route(net: $n) }", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& e : check(*schema, c.text, ValidationOptions{}))
            got.push_back(e.message);
        EXPECT_EQ(got, c.errors) << c.text;
    }
}

TEST(Validation, FieldMergingStaysFastOnRepeatedFragments) {
    const Schema schema = test_schema();
    // Many fragments that all spread each other's fields: the comparisons of
    // fragment pairs are remembered, so this stays well within a test's time.
    std::string text = "{ dog { ";
    // The operation spreads all 60 fragments and each fragment spreads the next, so the later ones
    // are reached along many paths.
    for (int i = 0; i < 60; ++i)
        text += "...F" + std::to_string(i) + " ";
    text += "} }\n";
    for (int i = 0; i < 60; ++i) {
        text += "fragment F" + std::to_string(i) + " on Dog { name owner { name } ";
        // The last fragment spreads nothing, which keeps the chain free of a cycle.
        if (i + 1 < 60)
            text += "...F" + std::to_string(i + 1);
        text += " }\n";
    }
    EXPECT_TRUE(check(schema, text, ValidationOptions{}).empty());
    // The same with one conflicting alias deep down is found.
    text += "fragment Bad on Dog { owner { name: id } }\n";
    // The first "...F0 " is the one in the operation. Bad has to be spread there to be merged with
    // the others; its `name: id` then meets the `name` that they select under `owner`.
    text.replace(text.find("...F0 "), 6, "...F0 ...Bad ");
    const auto errors = check(schema, text, ValidationOptions{});
    ASSERT_FALSE(errors.empty());
    // Only the first error is compared; the same conflict may be reported for other pairs as well.
    EXPECT_EQ(errors[0].message,
              "Fields \"owner\" conflict because subfields \"name\" conflict because \"name\" and "
              "\"id\" are different "
              "fields. Use different aliases on the fields to fetch both if this was intentional.");
}

}  // namespace
}  // namespace graphql

#include <pthread.h>

namespace graphql {
namespace {

// Runs `work` on a thread with a small stack, as a worker of a busy server
// might have.
template <class F>
void on_small_stack(F work) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 512 KiB, so recursion that takes a frame per fragment runs out on the long chains below.
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    // pthread_create wants a plain function pointer, which a lambda without captures converts to;
    // the callable travels through the void pointer.
    auto trampoline = [](void* p) -> void* {
        (*static_cast<F*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &work), 0);
    // `work` is a local that the thread uses through a pointer, so this function must not return
    // before the thread ends. A failed ASSERT inside `work` leaves only `work` itself.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(Validation, LongFragmentChainsDoNotExhaustTheStack) {
    const Schema schema = test_schema();
    // As long a chain as the parser's token bound lets through.
    const int length = 10'000;
    std::string text = "{ dog { ...F0 } }\n";
    for (int i = 0; i < length; ++i) {
        text += "fragment F" + std::to_string(i) + " on Dog { name ...F" + std::to_string(i + 1) +
                " }\n";
    }
    // Both texts share fragments F0 to F9999 and differ in the last, F10000, which either ends the
    // chain or leads back to F0.
    const std::string closed = text + "fragment F" + std::to_string(length) + " on Dog { name }\n";
    const std::string cyclic = text + "fragment F" + std::to_string(length) + " on Dog { ...F0 }\n";
    on_small_stack([&] {
        auto doc = parse(closed);
        ASSERT_TRUE(doc) << doc.error().message;
        EXPECT_TRUE(validate(schema, *doc, ValidationOptions{}).empty());
        const auto limited =
            validate(schema, *doc, ValidationOptions{.complexity_limit = 500, .depth_limit = 10});
        // Each of the 10,001 fragments adds one `name`, which with `dog` makes 10,002 against a
        // limit of 500. The depth is only 2, so complexity is what fails.
        ASSERT_EQ(limited.size(), 1u);
        EXPECT_EQ(limited[0].message, "Query is too complex.");
        auto cycle = parse(cyclic);
        ASSERT_TRUE(cycle) << cycle.error().message;
        const auto errors = validate(schema, *cycle, ValidationOptions{});
        // The whole loop is one error, not one for each fragment on it.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].message.starts_with(
            "Cannot spread fragment \"F0\" within itself via \"F1\", \"F2\""));
        // One place for each spread in the loop: 10,000 that lead to the next fragment and one
        // from F10000 back to F0. The spread in the operation is not part of it.
        EXPECT_EQ(errors[0].locations.size(), static_cast<std::size_t>(length + 1));
    });
}

// A fragment spread below itself under fields of one response key made the
// field merging compare those fields with each other without end; graphql-js
// overflows its stack on both documents, so they are not in the corpus.
TEST(Validation, FinishesOnAFragmentSpreadBelowItself) {
    const Schema schema = test_schema();
    struct Case {
        const char* text;
        std::vector<std::string> errors;
    };
    // Expected texts are in the form and sorted order that messages() gives. In the second
    // document B is also unused and its type unknown, and the cycle must be found all the same.
    const Case cases[] = {
        {"{ human(id: 1) { ...B } }\nfragment B on Human { relative { relative { ...B } ...B } }",
         {"Cannot spread fragment \"B\" within itself. 2:45",
          "Cannot spread fragment \"B\" within itself. 2:52"}},
        {"fragment B on Q { Query { Query { ...B } ...B } }",
         {"Cannot spread fragment \"B\" within itself. 1:35",
          "Cannot spread fragment \"B\" within itself. 1:42", "Fragment \"B\" is never used. 1:1",
          "Unknown type \"Q\". 1:15"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Comparing without end would most likely show as a stack overflow, which the small stack
        // brings on sooner.
        on_small_stack([&] {
            auto doc = parse(c.text);
            ASSERT_TRUE(doc) << doc.error().message;
            EXPECT_EQ(messages(validate(schema, *doc, ValidationOptions{})), c.errors);
        });
    }
}

}  // namespace
}  // namespace graphql

namespace graphql {
namespace {

// Every prefix of every corpus document, and each with one byte replaced by
// a troublesome one, is read and (when it reads) validated without fault:
// the error paths of the lexer, parser and rules see damaged input here.
TEST(Validation, SurvivesDamagedDocuments) {
    const Schema schema = test_schema();
    const auto docs = corpus_documents();
    // Mostly punctuation that opens, closes or starts a token. The NUL is added as a counted
    // string, since appended as a C string it would vanish; 0xC3 needs a UTF-8 continuation byte
    // after it, and 0xFF cannot occur in UTF-8 at all.
    const std::string replacements =
        std::string("{}()[]$@!:=.\"\\#\n", 17) + std::string(1, '\0') + "\xC3\xFF";
    std::size_t read = 0;
    std::size_t tried = 0;
    auto attempt = [&](const std::string& text) {
        ++tried;
        auto doc = parse(text);
        if (!doc) {
            // However the text is damaged, a refusal keeps its form: the fixed prefix and exactly
            // one location.
            EXPECT_TRUE(doc.error().message.starts_with("Syntax Error: ")) << text;
            EXPECT_EQ(doc.error().locations.size(), 1u) << text;
            return;
        }
        // Validated twice because exceeding a limit ends validation before the rules run; the
        // second pass, without those limits, takes such documents through them. The errors
        // themselves do not matter here.
        ++read;
        (void)validate(schema, *doc, ValidationOptions{.complexity_limit = 500, .depth_limit = 10});
        (void)validate(schema, *doc, ValidationOptions{});
    };
    for (const auto& d : docs) {
        // Runs to d.size() inclusive, so both the empty text and the undamaged document are tried.
        for (std::size_t n = 0; n <= d.size(); ++n)
            attempt(d.substr(0, n));
        // Every third byte keeps the run short. The replacement follows from the position, so a
        // run can be repeated: position 0 gets `{`, position 3 gets `)`. A document of 10 bytes
        // makes 11 prefixes and 4 damaged copies.
        for (std::size_t i = 0; i < d.size(); i += 3) {
            std::string damaged = d;
            damaged[i] = replacements[i % replacements.size()];
            attempt(damaged);
        }
    }
    // Show that the loops did real work, and that enough damaged texts still parse to reach the
    // validation rules.
    EXPECT_GT(tried, 10'000u);
    EXPECT_GT(read, 1'000u);
}

}  // namespace
}  // namespace graphql
