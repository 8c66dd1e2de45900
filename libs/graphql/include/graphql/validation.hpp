#pragma once

// Checking a parsed document against a schema before it runs.

#include <optional>
#include <vector>

#include "graphql/ast.hpp"
#include "graphql/error.hpp"

namespace graphql {

class Schema;

struct ValidationOptions {
    // Checked before every other rule, complexity first: a document over a
    // limit gets only the limit's error ("Query is too complex." or "Query is
    // nested too deep.").
    std::optional<unsigned> complexity_limit;
    std::optional<unsigned> depth_limit;
    // "Did you mean …?" hints in messages.
    bool suggestions = true;
    // Validation stops after this many errors.
    unsigned max_errors = 100;
};

// The options the schema was built with.
ValidationOptions validation_options(const Schema& schema);

// Every error the document has against the schema, in document order;
// empty when it is valid. Literals of the built-in scalars and of enums are
// judged here; a custom scalar's literal is left to the scalar's reader when
// the field runs.
Errors validate(const Schema& schema, const ast::Document& document,
                const ValidationOptions& options);

// The measures the limits apply to, over the document's operations (the
// largest of them): depth counts a top-level field as 1; complexity counts
// each selected field as its declared cost (1 without one) plus the
// complexity of what it selects. Fragments are counted where they are spread.
unsigned complexity(const Schema& schema, const ast::Document& document);
unsigned depth(const ast::Document& document);

}  // namespace graphql
