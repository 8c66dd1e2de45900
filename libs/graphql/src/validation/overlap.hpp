#pragma once

// Whether the fields of a selection set can be merged into one response:
// fields that share a response key must be the same field with the same
// arguments (unless their parents can never be the same object), and must
// have shapes that fit together, down through their sub-selections.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "graphql/ast.hpp"
#include "graphql/error.hpp"
#include "graphql/schema.hpp"

namespace graphql::validation {

struct Conflict {
    std::string message;
    std::vector<Location> locations;
};

class OverlapChecker {
  public:
    OverlapChecker(
        const Schema& schema,
        const std::unordered_map<std::string_view, const ast::FragmentDefinition*>& fragments);
    ~OverlapChecker();

    // The conflicts within one selection set whose parent type is `parent`
    // (null when unknown).
    std::vector<Conflict> check(const Type* parent, const ast::SelectionSet& set);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace graphql::validation
