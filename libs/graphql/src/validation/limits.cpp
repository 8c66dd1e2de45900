#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "graphql/schema.hpp"
#include "graphql/validation.hpp"

namespace graphql {

namespace {

constexpr std::uint64_t saturated = std::numeric_limits<unsigned>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return std::min(a + b, saturated);
}

// Measures selection sets with fragments counted where they are spread.
// Each fragment is measured once (its type condition fixes the types of its
// fields), so documents that spread fragments many times over cost no more
// to measure than to read. A fragment spread within itself counts nothing
// the second time; such a document is refused by validation anyway.
class Measure {
  public:
    Measure(const Schema* schema, const ast::Document& doc) : schema_(schema) {
        for (const auto& d : doc.definitions()) {
            if (const auto* f = std::get_if<ast::FragmentDefinition>(&d))
                fragments_.try_emplace(f->name, f);
        }
    }

    std::uint64_t complexity(const ast::SelectionSet& set, const Type* parent) {
        std::uint64_t total = 0;
        for (const auto& s : set.selections) {
            if (const auto* f = std::get_if<ast::Field>(&s)) {
                const Field* def = parent ? schema_->field_of(*parent, f->name) : nullptr;
                const Type* named = def ? schema_->find_type(def->type.name) : nullptr;
                const std::uint64_t own = def && def->cost ? *def->cost : 1;
                total = add(
                    total,
                    add(own, f->selection_set.empty() ? 0 : complexity(f->selection_set, named)));
            } else if (const auto* i = std::get_if<ast::InlineFragment>(&s)) {
                const Type* t =
                    i->type_condition.empty() ? parent : schema_->find_type(i->type_condition);
                total = add(total, complexity(i->selection_set, t));
            } else {
                total = add(total, fragment(std::get<ast::FragmentSpread>(s).name, true));
            }
        }
        return total;
    }

    std::uint64_t depth(const ast::SelectionSet& set) {
        std::uint64_t deepest = 0;
        for (const auto& s : set.selections) {
            if (const auto* f = std::get_if<ast::Field>(&s)) {
                deepest = std::max(deepest, add(1, depth(f->selection_set)));
            } else if (const auto* i = std::get_if<ast::InlineFragment>(&s)) {
                deepest = std::max(deepest, depth(i->selection_set));
            } else {
                deepest = std::max(deepest, fragment(std::get<ast::FragmentSpread>(s).name, false));
            }
        }
        return deepest;
    }

  private:
    std::uint64_t fragment(std::string_view name, bool complexity_wanted) {
        auto& memo = complexity_wanted ? complexity_memo_ : depth_memo_;
        if (auto m = memo.find(name); m != memo.end())
            return m->second;
        auto it = fragments_.find(name);
        if (it == fragments_.end() || !open_.insert(name).second)
            return 0;
        const auto* f = it->second;
        const std::uint64_t v =
            complexity_wanted ? complexity(f->selection_set, schema_->find_type(f->type_condition))
                              : depth(f->selection_set);
        open_.erase(name);
        memo[name] = v;
        return v;
    }

    const Schema* schema_;
    std::unordered_map<std::string_view, const ast::FragmentDefinition*> fragments_;
    std::unordered_map<std::string_view, std::uint64_t> complexity_memo_;
    std::unordered_map<std::string_view, std::uint64_t> depth_memo_;
    std::unordered_set<std::string_view> open_;
};

const Type* root_of(const Schema& schema, ast::OperationType type) {
    switch (type) {
        case ast::OperationType::Query:
            return &schema.query_type();
        case ast::OperationType::Mutation:
            return schema.mutation_type();
        case ast::OperationType::Subscription:
            return schema.subscription_type();
    }
    return nullptr;
}

}  // namespace

unsigned complexity(const Schema& schema, const ast::Document& document) {
    Measure m(&schema, document);
    std::uint64_t most = 0;
    for (const auto* op : document.operations()) {
        most = std::max(most, m.complexity(op->selection_set, root_of(schema, op->operation)));
    }
    return static_cast<unsigned>(most);
}

unsigned depth(const ast::Document& document) {
    Measure m(nullptr, document);
    std::uint64_t most = 0;
    for (const auto* op : document.operations())
        most = std::max(most, m.depth(op->selection_set));
    return static_cast<unsigned>(most);
}

}  // namespace graphql
