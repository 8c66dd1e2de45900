/*
 * Computes two numbers for a parsed document: the cost of its most expensive operation and the
 * nesting level of its deepest one. Both entry points build a Measure, which indexes the fragments
 * by name, call prepare to store a value for each fragment, and then walk the operations, where a
 * spread is only a lookup. That order matters, because without prepare a spread counts as 0. Sums
 * stop at the largest unsigned value instead of wrapping.
 */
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

// Two operands at the cap add up to less than 2^33, so the 64-bit sum is exact before it is cut
// back.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return std::min(a + b, saturated);
}

// Measures selection sets with fragments counted where they are spread.
// Each fragment is measured once (its type condition fixes the types of its
// fields), so documents that spread fragments many times over cost no more
// to measure than to read.
class Measure {
  public:
    // The map holds pointers into the document, which must outlive this object. The schema may be
    // null when only depths are measured, as the depth walk does not read it.
    Measure(const Schema* schema, const ast::Document& doc) : schema_(schema) {
        for (const auto& d : doc.definitions()) {
            if (const auto* f = std::get_if<ast::FragmentDefinition>(&d))
                fragments_.try_emplace(f->name, f);
        }
    }

    // With a null parent no definition is found, so a field costs 1 and its children are measured
    // the same way, until a type condition names a type again. With costs of 1, { a { b c } }
    // gives 1 + (1 + 1) = 3.
    std::uint64_t complexity(const ast::SelectionSet& set, const Type* parent) {
        std::uint64_t total = 0;
        for (const auto& s : set.selections) {
            if (const auto* f = std::get_if<ast::Field>(&s)) {
                const Field* def = parent ? schema_->field_of(*parent, f->name) : nullptr;
                const Type* named = def ? schema_->find_type(def->type.name) : nullptr;
                std::uint64_t own = 1;
                // A cost function takes precedence over a fixed cost; a field with neither keeps
                // 1.
                if (def != nullptr && def->cost_of) {
                    own = def->cost_of(*f);
                } else if (def != nullptr && def->cost) {
                    own = *def->cost;
                }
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

    // Only fields add a level; inline fragments and spreads pass on what they contain. { a { ...F
    // } } with F holding { b { c } } gives 1 + 2 = 3. An empty set is 0, which makes a leaf field
    // 1.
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

    // Measures every fragment before the operations, each after the
    // fragments it spreads, with a stack of its own: chains of fragments can
    // be as long as the document allows. A fragment met again while it is
    // being measured (a cycle) counts nothing there.
    void prepare(bool complexity_wanted) {
        auto& memo = complexity_wanted ? complexity_memo_ : depth_memo_;
        enum class State : std::uint8_t { Open, Done };
        std::unordered_map<std::string_view, State> state;
        struct Frame {
            const ast::FragmentDefinition* fragment;
            std::vector<std::string_view> spreads;
            std::size_t next = 0;
        };
        for (const auto& [root_name, root] : fragments_) {
            // If A and B spread each other and A comes first, B is opened from A, finds A already
            // present and is measured with A as 0; A is then measured with B's value.
            if (state.count(root_name))
                continue;
            std::vector<Frame> stack;
            auto open = [&](const ast::FragmentDefinition* f) {
                state[f->name] = State::Open;
                Frame frame{f, {}, 0};
                spreads_in(f->selection_set, frame.spreads);
                stack.push_back(std::move(frame));
            };
            open(root);
            while (!stack.empty()) {
                Frame& top = stack.back();
                if (top.next < top.spreads.size()) {
                    // The name is copied out and the loop restarts after open, because open pushes
                    // onto the stack and may move the frame that top refers to.
                    const auto name = top.spreads[top.next++];
                    auto it = fragments_.find(name);
                    if (it != fragments_.end() && !state.count(name))
                        open(it->second);
                    continue;
                }
                const auto* f = top.fragment;
                // The fragments spread here are in the memo by now, apart from cycles and
                // undefined names, so this call recurses only through the nesting inside one
                // fragment.
                memo[f->name] =
                    complexity_wanted
                        ? complexity(f->selection_set, schema_->find_type(f->type_condition))
                        : depth(f->selection_set);
                state[f->name] = State::Done;
                stack.pop_back();
            }
        }
    }

  private:
    static void spreads_in(const ast::SelectionSet& set, std::vector<std::string_view>& out) {
        for (const auto& s : set.selections) {
            if (const auto* f = std::get_if<ast::Field>(&s)) {
                spreads_in(f->selection_set, out);
            } else if (const auto* i = std::get_if<ast::InlineFragment>(&s)) {
                spreads_in(i->selection_set, out);
            } else {
                out.push_back(std::get<ast::FragmentSpread>(s).name);
            }
        }
    }

    // A fragment's measure, once `prepare` has run; nothing for a fragment
    // that is unknown or still being measured.
    std::uint64_t fragment(std::string_view name, bool complexity_wanted) const {
        const auto& memo = complexity_wanted ? complexity_memo_ : depth_memo_;
        auto m = memo.find(name);
        return m == memo.end() ? 0 : m->second;
    }

    const Schema* schema_;
    std::unordered_map<std::string_view, const ast::FragmentDefinition*> fragments_;
    std::unordered_map<std::string_view, std::uint64_t> complexity_memo_;
    std::unordered_map<std::string_view, std::uint64_t> depth_memo_;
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
    m.prepare(true);
    std::uint64_t most = 0;
    for (const auto* op : document.operations()) {
        // Operations are compared, not summed: costs of 5 and 8 give 8, and a document without
        // operations gives 0.
        most = std::max(most, m.complexity(op->selection_set, root_of(schema, op->operation)));
    }
    // The totals went through add, so they fit in unsigned and the cast loses nothing.
    return static_cast<unsigned>(most);
}

unsigned depth(const ast::Document& document) {
    Measure m(nullptr, document);
    m.prepare(false);
    std::uint64_t most = 0;
    for (const auto* op : document.operations())
        most = std::max(most, m.depth(op->selection_set));
    return static_cast<unsigned>(most);
}

}  // namespace graphql
