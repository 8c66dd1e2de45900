#pragma once

// Reading a GraphQL document. Syntax errors come back as one `Error` whose
// message begins with "Syntax Error: ", located where the reading stopped.

#include <cstddef>
#include <expected>
#include <string_view>

#include "graphql/ast.hpp"
#include "graphql/error.hpp"

namespace graphql {

struct ParseOptions {
    // Bounds on nesting (selection sets, lists, objects, type wrappers) and
    // on the number of tokens, so that a hostile document cannot exhaust the
    // stack or the processor before validation sees it.
    unsigned max_depth = 128;
    std::size_t max_tokens = 100'000;
};

// Reads an executable document. Type-system definitions are read and kept
// as `ast::TypeSystemDefinition` for validation to refuse.
std::expected<ast::Document, Error> parse(std::string_view source,
                                          const ParseOptions& options = {});

}  // namespace graphql
