// GraphQL validation against a schema with every kind of type: a document
// over a limit gets only that limit's error, the error count stays within
// its bound, and a document's errors do not depend on its layout (its
// printed form has the same ones).

#include <algorithm>
#include <string>

#include "graphql/parser.hpp"
#include "graphql/printer.hpp"
#include "graphql/schema.hpp"
#include "graphql/validation.hpp"
#include "support/check.hpp"
#include "validation_schema.hpp"

namespace {

using namespace graphql;
using pelko::fuzz::require;

// Built on the first call and reused for every later input.
const Schema& schema() {
    static const Schema built = *build(test::validation_schema_builder());
    return built;
}

constexpr unsigned complexity_limit = 60;
constexpr unsigned depth_limit = 6;
// The list returned may hold one entry more, 13, when the last is the notice that validation
// stopped.
constexpr unsigned max_errors = 12;

// Leaves out the error locations on purpose of comparison: a printed document has other lines and
// columns, but must give the same messages in the same order. No errors give an empty string.
std::string messages(const Errors& errors) {
    std::string out;
    for (const auto& e : errors) {
        out += e.message;
        out += '\n';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto source = pelko::fuzz::text(data, size);
    auto doc = parse(source);
    if (!doc) {
        return 0;
    }
    // Sets only the error bound; its errors are the baseline for the limited run and for the
    // printed document.
    const ValidationOptions open{.max_errors = max_errors};
    const Errors errors = validate(schema(), *doc, open);
    // At the bound, one more error says that validation stopped there.
    require(errors.size() <= max_errors ||
                (errors.size() == max_errors + 1 &&
                 errors.back().message.starts_with("Too many validation errors")),
            "validation stops at its error bound", messages(errors));
    for (const auto& e : errors) {
        require(!e.message.empty(), "every validation error has a message");
        for (const auto& at : e.locations) {
            require(at.line >= 1 && at.column >= 1, "error places count from 1", e.message);
        }
    }

    const ValidationOptions limited{
        .complexity_limit = complexity_limit, .depth_limit = depth_limit, .max_errors = max_errors};
    const Errors bounded = validate(schema(), *doc, limited);
    // Cost and nesting are measured outside validate, then used to predict which of its limit
    // errors must appear.
    const unsigned cost = complexity(schema(), *doc);
    const unsigned nesting = depth(*doc);
    // The order of the branches is part of what is checked: a document with cost 61 and nesting 7
    // breaks both limits and must report complexity alone. Cost 60 with nesting 6 is still within
    // both.
    if (cost > complexity_limit) {
        require(bounded.size() == 1 && bounded[0].message == "Query is too complex.",
                "a document over the complexity limit gets that error alone", messages(bounded));
    } else if (nesting > depth_limit) {
        require(bounded.size() == 1 && bounded[0].message == "Query is nested too deep.",
                "a document over the depth limit gets that error alone", messages(bounded));
    } else {
        require(messages(bounded) == messages(errors),
                "limits a document is within change none of its errors",
                messages(bounded) + "---\n" + messages(errors));
    }

    // A single type system definition rules out the round trip, since the comparison needs the
    // whole document to survive printing.
    const bool printable = std::none_of(
        doc->definitions().begin(), doc->definitions().end(),
        [](const auto& d) { return std::holds_alternative<ast::TypeSystemDefinition>(d); });
    if (printable) {
        auto again = parse(print(*doc));
        require(again.has_value(), "the print of a document reads back", print(*doc));
        require(messages(validate(schema(), *again, open)) == messages(errors),
                "a document's print has the document's errors", print(*doc));
        // Equal messages alone would not show a lost or reordered field that raises no error; the
        // measures catch a print that changes the document's cost or nesting.
        require(complexity(schema(), *again) == cost && depth(*again) == nesting,
                "a document's print has the document's measures", print(*doc));
    }
    return 0;
}
