/*
 * Checks an executable document against a schema and returns the errors found, after first
 * refusing documents over the complexity or depth limits. One Validator serves one document: it
 * indexes the fragments, applies the document-wide rules, walks fragments and then operations, and
 * finally looks for unused fragments. The walk carries the schema type of the current position
 * downwards and records variable uses on the way; these are judged per operation, once its own
 * selections and the fragments have been walked. Errors gather in one bucket per definition, so
 * the result follows the order of definitions rather than the order of checking.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "graphql/printer.hpp"
#include "graphql/schema.hpp"
#include "graphql/validation.hpp"
#include "validation/overlap.hpp"
#include "validation/suggest.hpp"
#include "validation/types.hpp"

namespace graphql {

namespace {

using validation::to_string;
using validation::Ty;
using validation::ty_of;

// Appended after the reported errors when at least one more was dropped, so a full result can hold
// max_errors + 1 entries.
constexpr std::string_view too_many_errors =
    "Too many validation errors, error limit reached. Validation aborted.";

// One variable reference, as the variable rules need it.
struct Usage {
    const ast::Value* node;
    Ty type;                       // invalid when the position's type is unknown
    bool position_has_default;     // the argument or input field has a default
    const Type* one_of = nullptr;  // the one-of input object it is the only field of
    Location one_of_at;            // where that object is written
};

// Holds the state of one run: out_ names the bucket that report() writes to, and usages_ the list
// that value() records variables in. Both must point at the right target before a definition is
// walked. The schema, document and options are held by reference and must outlive the object; the
// string views used as map keys also rely on the document staying put.
class Validator {
  public:
    // One bucket per definition, created up front: out_ holds pointers into buckets_, so the
    // vector must not be resized during the run.
    Validator(const Schema& schema, const ast::Document& doc, const ValidationOptions& options)
        : schema_(schema), doc_(doc), options_(options), buckets_(doc.definitions().size()) {
        for (const auto& d : doc.definitions()) {
            // try_emplace keeps the first definition of a repeated name, so spreads resolve to
            // that one throughout.
            if (const auto* f = std::get_if<ast::FragmentDefinition>(&d))
                fragments_.try_emplace(f->name, f);
        }
        overlap_.emplace(schema_, fragments_);
    }

    Errors run() {
        document_rules();
        const auto& defs = doc_.definitions();
        // Fragments first, so that their variable usages are known when each
        // operation's variables are checked.
        for (std::size_t i = 0; i < defs.size(); ++i) {
            if (const auto* f = std::get_if<ast::FragmentDefinition>(&defs[i])) {
                out_ = &buckets_[i];
                fragment_definition(*f);
            }
        }
        for (std::size_t i = 0; i < defs.size(); ++i) {
            if (const auto* op = std::get_if<ast::OperationDefinition>(&defs[i])) {
                out_ = &buckets_[i];
                operation(*op);
            }
        }
        unused_fragments();
        Errors all;
        for (auto& b : buckets_) {
            for (auto& e : b) {
                if (all.size() == options_.max_errors) {
                    Error stop;
                    stop.message = std::string(too_many_errors);
                    all.push_back(std::move(stop));
                    return all;
                }
                all.push_back(std::move(e));
            }
        }
        // With max_errors at 2 and three failed rules, report() stored two errors and set
        // dropped_, so the notice becomes the third entry. With exactly two failures dropped_
        // stays false and no notice is added.
        if (dropped_ && all.size() == options_.max_errors) {
            Error stop;
            stop.message = std::string(too_many_errors);
            all.push_back(std::move(stop));
        }
        return all;
    }

  private:
    // Files the error in the bucket out_ points at, so out_ must be set beforehand. The limit
    // counts errors in the order they are found, so which ones survive depends on the order of the
    // checks, while their place in the result depends on the definition they belong to.
    void report(std::string message, std::vector<Location> locations) {
        // Past the limit nothing more is shown, so the texts need not be made.
        if (reported_ >= options_.max_errors) {
            dropped_ = true;
            return;
        }
        ++reported_;
        Error e;
        e.message = std::move(message);
        e.locations = std::move(locations);
        out_->push_back(std::move(e));
    }
    bool suggestions() const { return options_.suggestions; }

    // ---- rules over the whole document --------------------------------

    void document_rules() {
        const auto& defs = doc_.definitions();
        // Counted before the main loop, because an anonymous operation is wrong when another
        // stands after it as well as before.
        std::size_t operations = 0;
        for (const auto& d : defs)
            operations += std::holds_alternative<ast::OperationDefinition>(d);
        std::unordered_map<std::string_view, Location> op_names;
        std::unordered_map<std::string_view, Location> frag_names;
        for (std::size_t i = 0; i < defs.size(); ++i) {
            out_ = &buckets_[i];
            if (const auto* t = std::get_if<ast::TypeSystemDefinition>(&defs[i])) {
                using Kind = ast::TypeSystemDefinition::Kind;
                const bool schema = t->kind == Kind::Schema || t->kind == Kind::SchemaExtension;
                report(fmt::format("The {} definition is not executable.",
                                   schema ? std::string("schema") : fmt::format("\"{}\"", t->name)),
                       {t->location});
            } else if (const auto* op = std::get_if<ast::OperationDefinition>(&defs[i])) {
                if (op->name.empty()) {
                    if (operations > 1) {
                        report("This anonymous operation must be the only defined operation.",
                               {op->location});
                    }
                } else if (auto [it, fresh] = op_names.try_emplace(op->name, op->name_location);
                           !fresh) {
                    report(fmt::format("There can be only one operation named \"{}\".", op->name),
                           {it->second, op->name_location});
                }
            } else {
                const auto& f = std::get<ast::FragmentDefinition>(defs[i]);
                if (auto [it, fresh] = frag_names.try_emplace(f.name, f.name_location); !fresh) {
                    report(fmt::format("There can be only one fragment named \"{}\".", f.name),
                           {it->second, f.name_location});
                }
            }
        }
    }

    // The names of the fragments a selection set spreads, through inline
    // fragments and sub-selections, in order.
    static void spreads_in(const ast::SelectionSet& set, std::vector<std::string_view>& out) {
        for (const auto& s : set.selections) {
            if (const auto* f = std::get_if<ast::Field>(&s)) {
                spreads_in(f->selection_set, out);
            } else if (const auto* spread = std::get_if<ast::FragmentSpread>(&s)) {
                out.push_back(spread->name);
            } else {
                spreads_in(std::get<ast::InlineFragment>(s).selection_set, out);
            }
        }
    }

    // Gathers a fragment's spreads on the first request and keeps them, since several operations
    // may reach the same fragment. The reference stays good while the map grows, because
    // unordered_map does not move its elements.
    const std::vector<std::string_view>& spreads_of(const ast::FragmentDefinition& f) {
        auto [it, fresh] = fragment_spreads_.try_emplace(&f);
        if (fresh)
            spreads_in(f.selection_set, it->second);
        return it->second;
    }

    // The fragments an operation reaches, each once.
    std::vector<const ast::FragmentDefinition*> reached_from(const ast::SelectionSet& set) {
        std::vector<const ast::FragmentDefinition*> out;
        std::unordered_set<std::string_view> seen;
        std::vector<std::string_view> pending;
        spreads_in(set, pending);
        // The stack pops from the back, so names go in reversed to come out in document order. If
        // the set spreads A then B, and A spreads C, the result is A, C, B.
        std::reverse(pending.begin(), pending.end());
        while (!pending.empty()) {
            const auto name = pending.back();
            pending.pop_back();
            // Marking names as they are popped ends cycles: with A spreading B and B spreading A,
            // the second A is dropped here.
            if (!seen.insert(name).second)
                continue;
            auto it = fragments_.find(name);
            if (it == fragments_.end())
                continue;
            out.push_back(it->second);
            const auto& next = spreads_of(*it->second);
            for (auto n = next.rbegin(); n != next.rend(); ++n)
                pending.push_back(*n);
        }
        return out;
    }

    // Starts from the operations alone, so a fragment that is spread only by another unused
    // fragment counts as unused too.
    void unused_fragments() {
        std::unordered_set<const ast::FragmentDefinition*> used;
        for (const auto* op : doc_.operations()) {
            for (const auto* f : reached_from(op->selection_set))
                used.insert(f);
        }
        const auto& defs = doc_.definitions();
        for (std::size_t i = 0; i < defs.size(); ++i) {
            const auto* f = std::get_if<ast::FragmentDefinition>(&defs[i]);
            if (!f)
                continue;
            auto it = fragments_.find(f->name);
            // A repeated name is reported by its own rule; the spreads reach
            // the first definition only, so judge the name as a whole.
            if (!used.count(it->second)) {
                out_ = &buckets_[i];
                report(fmt::format("Fragment \"{}\" is never used.", f->name), {f->location});
            }
        }
    }

    // Like spreads_in(), but keeps the nodes, because a cycle report needs the locations of the
    // spreads as well as their names.
    static void spread_nodes(const ast::SelectionSet& set,
                             std::vector<const ast::FragmentSpread*>& out) {
        for (const auto& sel : set.selections) {
            if (const auto* f = std::get_if<ast::Field>(&sel)) {
                spread_nodes(f->selection_set, out);
            } else if (const auto* sp = std::get_if<ast::FragmentSpread>(&sel)) {
                out.push_back(sp);
            } else {
                spread_nodes(std::get<ast::InlineFragment>(sel).selection_set, out);
            }
        }
    }

    // Walks the spreads depth first; a spread of a fragment already on the
    // path closes a cycle, reported with the spreads that make it. The walk
    // keeps its own stack: chains of fragments can be as long as the
    // document allows.
    void fragment_cycles(const ast::FragmentDefinition& start) {
        // A fragment being walked, its spreads, and the index of the next one to follow; it stands
        // in for a recursive call.
        struct Frame {
            const ast::FragmentDefinition* fragment;
            std::vector<const ast::FragmentSpread*> spreads;
            std::size_t next = 0;
        };
        std::vector<Frame> stack;
        // Starts a fragment unless it was visited before or has no spreads, and tells whether a
        // frame was pushed. cycle_visited_ lasts across calls, so a fragment's spreads are
        // followed once per document, and a cycle found from one member is not reported again when
        // another member is the start.
        auto open = [&](const ast::FragmentDefinition& f) {
            if (!cycle_visited_.insert(f.name).second)
                return false;
            std::vector<const ast::FragmentSpread*> spreads;
            spread_nodes(f.selection_set, spreads);
            if (spreads.empty())
                return false;
            // The index is the path length at entry, so the path entries from there on are the
            // spreads taken since this fragment was opened.
            cycle_index_[f.name] = cycle_path_.size();
            stack.push_back({&f, std::move(spreads), 0});
            return true;
        };
        open(start);
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next == top.spreads.size()) {
                cycle_index_.erase(top.fragment->name);
                stack.pop_back();
                // The spread that led into the closed fragment leaves the path.
                if (!stack.empty())
                    cycle_path_.pop_back();
                continue;
            }
            // next moves on before open() runs, because pushing a frame may reallocate the stack
            // and leave top dangling.
            const auto* spread = top.spreads[top.next++];
            cycle_path_.push_back(spread);
            auto on_path = cycle_index_.find(spread->name);
            if (on_path == cycle_index_.end()) {
                // If the fragment opens, its spread stays on the path until its frame closes. If
                // it is unknown, already visited or without spreads, control falls through to the
                // pop at the end of the loop.
                auto it = fragments_.find(spread->name);
                if (it != fragments_.end() && open(*it->second))
                    continue;
            } else {
                // For A spreading B and B spreading A, the path is [B, A] and the index of A is 0.
                // Both spreads give locations, but the last is left out of the names, so the
                // message ends in: within itself via "B". A fragment that spreads itself has one
                // entry and so no via part.
                std::string via;
                std::vector<Location> locations;
                for (std::size_t i = on_path->second; i < cycle_path_.size(); ++i) {
                    locations.push_back(cycle_path_[i]->location);
                    if (i + 1 < cycle_path_.size()) {
                        if (!via.empty())
                            via += ", ";
                        via += fmt::format("\"{}\"", cycle_path_[i]->name);
                    }
                }
                report(fmt::format("Cannot spread fragment \"{}\" within itself{}", spread->name,
                                   via.empty() ? std::string(".") : " via " + via + "."),
                       std::move(locations));
            }
            cycle_path_.pop_back();
        }
    }

    // ---- definitions ------------------------------------------------------

    void fragment_definition(const ast::FragmentDefinition& f) {
        // Variable uses are kept per fragment, since the definitions they must match belong to the
        // operations that reach it. The pointer survives later insertions into the map.
        usages_ = &fragment_usages_[&f];
        const Type* t = types_.find(f.type_condition);
        if (!t) {
            unknown_type(f.type_condition, f.type_condition_location);
        } else if (!validation::is_composite(t)) {
            report(fmt::format("Fragment \"{}\" cannot condition on non composite type \"{}\".",
                               f.name, f.type_condition),
                   {f.type_condition_location});
        }
        fragment_cycles(f);
        directives(f.directives, DirectiveLocation::FragmentDefinition);
        // A missing or non-composite type gives a null parent: fields are then not looked up, but
        // their arguments and sub-selections are still walked, so variable uses are not lost.
        selection_set(f.selection_set, validation::is_composite(t) ? t : nullptr);
    }

    // Walks an operation, then judges its variables. The operation's own uses live in a local
    // list, so variable_rules() must come after the walk that fills it, and usages_ is reset
    // before the list goes away.
    void operation(const ast::OperationDefinition& op) {
        std::vector<Usage> usages;
        usages_ = &usages;
        const Type* root = nullptr;
        DirectiveLocation where = DirectiveLocation::Query;
        switch (op.operation) {
            case ast::OperationType::Query:
                root = &schema_.query_type();
                break;
            case ast::OperationType::Mutation:
                root = schema_.mutation_type();
                where = DirectiveLocation::Mutation;
                break;
            case ast::OperationType::Subscription:
                root = schema_.subscription_type();
                where = DirectiveLocation::Subscription;
                break;
        }
        variable_definitions(op);
        directives(op.directives, where);
        if (op.operation == ast::OperationType::Subscription && root)
            single_root_field(op, *root);
        selection_set(op.selection_set, root);
        variable_rules(op, usages);
        usages_ = nullptr;
    }

    void variable_definitions(const ast::OperationDefinition& op) {
        // Repeated names: one error per name, at every definition of it.
        std::vector<std::pair<std::string_view, std::vector<Location>>> names;
        for (const auto& v : op.variables) {
            auto it = std::find_if(names.begin(), names.end(),
                                   [&](const auto& n) { return n.first == v.name; });
            if (it == names.end()) {
                names.push_back({v.name, {v.name_location}});
            } else {
                it->second.push_back(v.name_location);
            }
        }
        for (const auto& [name, locations] : names) {
            if (locations.size() > 1) {
                report(fmt::format("There can be only one variable named \"${}\".", name),
                       locations);
            }
        }
        for (const auto& v : op.variables) {
            const Ty type = ty_of(types_, v.type);
            if (!type.valid()) {
                unknown_type(v.type.name, v.type.location);
            } else if (!type.named->is_input()) {
                report(fmt::format("Variable \"${}\" cannot be non-input type \"{}\".", v.name,
                                   print(v.type)),
                       {v.type.location});
            }
            if (v.default_value) {
                // A default is compared only with a known input type. Otherwise an empty Ty is
                // passed, so a bad variable type does not lead to a second error about its default
                // not fitting.
                value(*v.default_value, type.valid() && type.named->is_input() ? type : Ty{}, false,
                      true);
            }
            directives(v.directives, DirectiveLocation::VariableDefinition);
        }
    }

    // Joins the operation's own uses with those of the fragments it reaches, so a shared fragment
    // is judged anew for each operation, against that operation's definitions. Own uses come
    // first, then fragments in the order reached_from() gives.
    void variable_rules(const ast::OperationDefinition& op, const std::vector<Usage>& own) {
        std::vector<const std::vector<Usage>*> all{&own};
        for (const auto* f : reached_from(op.selection_set)) {
            auto it = fragment_usages_.find(f);
            if (it != fragment_usages_.end())
                all.push_back(&it->second);
        }
        auto definition = [&](std::string_view name) -> const ast::VariableDefinition* {
            for (const auto& v : op.variables) {
                if (v.name == name)
                    return &v;
            }
            return nullptr;
        };
        std::unordered_set<std::string_view> used;
        for (const auto* list : all) {
            for (const auto& u : *list) {
                // Marked as used before the type checks, so a misused variable is not also
                // reported as unused.
                used.insert(u.node->text);
                const auto* def = definition(u.node->text);
                if (!def) {
                    report(op.name.empty()
                               ? fmt::format("Variable \"${}\" is not defined.", u.node->text)
                               : fmt::format("Variable \"${}\" is not defined by operation \"{}\".",
                                             u.node->text, op.name),
                           {u.node->location, op.location});
                    continue;
                }
                const Ty var_type = ty_of(types_, def->type);
                if (u.type.valid() && var_type.valid() && !allowed(var_type, *def, u)) {
                    report(fmt::format("Variable \"${}\" of type \"{}\" used in position expecting "
                                       "type \"{}\".",
                                       u.node->text, print(def->type), to_string(u.type)),
                           {def->location, u.node->location});
                }
                // A one-of object needs a real value for its field, and a nullable variable could
                // supply null. The variable's declared type itself must therefore be non-null; a
                // default does not lift this.
                if (u.one_of && !def->type.is_non_null()) {
                    report(fmt::format("Variable \"{}\" must be non-nullable to be used for OneOf "
                                       "Input Object "
                                       "\"{}\".",
                                       u.node->text, u.one_of->name),
                           {u.one_of_at});
                }
            }
        }
        for (const auto& v : op.variables) {
            if (used.count(v.name))
                continue;
            report(op.name.empty()
                       ? fmt::format("Variable \"${}\" is never used.", v.name)
                       : fmt::format("Variable \"${}\" is never used in operation \"{}\".", v.name,
                                     op.name),
                   {v.location});
        }
    }

    // Decides whether the variable's type fits the position. A nullable variable may fill a
    // non-null position if a default stands in on either side: $n: Int = 5 at Int! compares Int
    // with Int and passes, while $n: Int with no default fails. A default of null does not count
    // on the variable's side. Just the outermost non-null is lifted, so $n: [Int] = [] still fails
    // at [Int!]!.
    bool allowed(Ty var_type, const ast::VariableDefinition& def, const Usage& u) const {
        if (u.type.non_null() && !var_type.non_null()) {
            const bool var_default =
                def.default_value && def.default_value->kind != ast::ValueKind::Null;
            if (!var_default && !u.position_has_default)
                return false;
            return validation::is_sub_type(schema_, var_type, u.type.inner());
        }
        return validation::is_sub_type(schema_, var_type, u.type);
    }

    // A subscription selects exactly one root field, and not an
    // introspection one.
    void single_root_field(const ast::OperationDefinition& op, const Type& root) {
        std::vector<std::pair<std::string_view, std::vector<const ast::Field*>>> fields;
        std::unordered_set<std::string_view> visited;
        // Fields come back grouped by response key, so selecting the same field twice counts as
        // one and passes the first test below.
        collect_root_fields(root, op.selection_set, fields, visited);
        const std::string who = op.name.empty() ? std::string("Anonymous Subscription")
                                                : fmt::format("Subscription \"{}\"", op.name);
        if (fields.size() > 1) {
            std::vector<Location> extra;
            for (std::size_t i = 1; i < fields.size(); ++i) {
                for (const auto* f : fields[i].second)
                    extra.push_back(f->location);
            }
            report(who + " must select only one top level field.", std::move(extra));
        }
        for (const auto& [key, nodes] : fields) {
            if (nodes.front()->name.starts_with("__")) {
                std::vector<Location> locations;
                for (const auto* f : nodes)
                    locations.push_back(f->location);
                report(who + " must not select an introspection top level field.",
                       std::move(locations));
            }
        }
    }

    // Tells whether a literal condition already rules the selection out: skip with true, or
    // include with false. A condition given by a variable is not of the Boolean kind, so the
    // selection then counts as present.
    static bool skipped(const ast::List<ast::Directive>& directives) {
        for (const auto& d : directives) {
            if (d.name != "skip" && d.name != "include")
                continue;
            for (const auto& a : d.arguments) {
                if (a.name == "if" && a.value.kind == ast::ValueKind::Boolean &&
                    a.value.boolean == (d.name == "skip")) {
                    return true;
                }
            }
        }
        return false;
    }

    // An empty condition, as on an inline fragment without a type, matches whatever the type is;
    // an unknown one matches nothing. Otherwise the condition must name the type itself or an
    // abstract type that has it among its possible types.
    bool condition_matches(std::string_view condition, const Type& type) const {
        if (condition.empty())
            return true;
        const Type* t = types_.find(condition);
        if (!t)
            return false;
        if (t == &type)
            return true;
        return t->is_abstract() && schema_.is_possible(*t, type);
    }

    // Gathers the root fields by response key in order of first appearance, looking into fragments
    // that can apply to the root type. visited is shared by the whole recursion, which ends cycles
    // and keeps a fragment from being collected twice.
    void collect_root_fields(
        const Type& root, const ast::SelectionSet& set,
        std::vector<std::pair<std::string_view, std::vector<const ast::Field*>>>& out,
        std::unordered_set<std::string_view>& visited) {
        for (const auto& s : set.selections) {
            if (const auto* f = std::get_if<ast::Field>(&s)) {
                if (skipped(f->directives))
                    continue;
                auto it = std::find_if(out.begin(), out.end(),
                                       [&](const auto& e) { return e.first == f->response_key(); });
                if (it == out.end()) {
                    out.push_back({f->response_key(), {f}});
                } else {
                    it->second.push_back(f);
                }
            } else if (const auto* spread = std::get_if<ast::FragmentSpread>(&s)) {
                // The skip test comes first, so a skipped spread does not mark its fragment: a
                // later spread of it without the directive is still followed.
                if (skipped(spread->directives) || !visited.insert(spread->name).second)
                    continue;
                auto it = fragments_.find(spread->name);
                if (it == fragments_.end() || !condition_matches(it->second->type_condition, root))
                    continue;
                collect_root_fields(root, it->second->selection_set, out, visited);
            } else {
                const auto& inl = std::get<ast::InlineFragment>(s);
                if (skipped(inl.directives) || !condition_matches(inl.type_condition, root))
                    continue;
                collect_root_fields(root, inl.selection_set, out, visited);
            }
        }
    }

    // ---- selections -------------------------------------------------------

    void selection_set(const ast::SelectionSet& set, const Type* parent) {
        // Merge conflicts of this set are reported before the errors of its selections. The loop
        // below then recurses through field() and inline_fragment(), while a spread is checked
        // where it stands and its contents are left to fragment_definition().
        for (auto& c : overlap_->check(parent, set))
            report(std::move(c.message), std::move(c.locations));
        for (const auto& s : set.selections) {
            if (const auto* f = std::get_if<ast::Field>(&s)) {
                field(*f, parent);
            } else if (const auto* spread = std::get_if<ast::FragmentSpread>(&s)) {
                fragment_spread(*spread, parent);
            } else {
                inline_fragment(std::get<ast::InlineFragment>(s), parent);
            }
        }
    }

    // Checks one field and passes its named type down as the parent of its sub-selections. With a
    // null parent or an unknown field there is no definition, so the rules on its shape and its
    // expected arguments are skipped, while its contents are still walked.
    void field(const ast::Field& f, const Type* parent) {
        const Field* def = parent ? schema_.field_of(*parent, f.name) : nullptr;
        if (parent && !def)
            unknown_field(f, *parent);
        const Type* named = nullptr;
        if (def) {
            const Ty type = ty_of(types_, def->type);
            named = type.named;
            // A leaf must have no sub-selection and other types must have one. Wrappers play no
            // part in the choice: [Int!]! is a leaf as much as Int.
            if (named && named->is_leaf()) {
                if (!f.selection_set.empty()) {
                    report(fmt::format("Field \"{}\" must not have a selection since type \"{}\" "
                                       "has no subfields.",
                                       f.name, to_string(type)),
                           {f.selection_set.location});
                }
            } else if (named && f.selection_set.empty()) {
                report(fmt::format("Field \"{}\" of type \"{}\" must have a selection of "
                                   "subfields. Did you mean "
                                   "\"{} {{ ... }}\"?",
                                   f.name, to_string(type), f.name),
                       {f.location});
            }
        }
        arguments(f.arguments, def ? &def->args : nullptr, f.location,
                  def ? ArgumentsOf{parent->name, def->name, false} : ArgumentsOf{});
        directives(f.directives, DirectiveLocation::Field);
        // Entered even below a leaf, with a null parent, so that variables used there are still
        // recorded.
        if (!f.selection_set.empty())
            selection_set(f.selection_set, validation::is_composite(named) ? named : nullptr);
    }

    // On an abstract type, the name of a type that has the field is the better hint, so field
    // names of similar spelling are offered only when there is none. A union has no fields of its
    // own to offer.
    void unknown_field(const ast::Field& f, const Type& parent) {
        std::string hint;
        if (suggestions()) {
            hint = did_you_mean_types(f.name, parent);
            if (hint.empty() &&
                (parent.kind == TypeKind::Object || parent.kind == TypeKind::Interface)) {
                std::vector<std::string_view> names;
                for (const auto& fd : parent.fields)
                    names.push_back(fd.name);
                hint = validation::did_you_mean(validation::suggestion_list(f.name, names));
            }
        }
        report(
            fmt::format("Cannot query field \"{}\" on type \"{}\".{}", f.name, parent.name, hint),
            {f.location});
    }

    // For an abstract type: the types below it that have the field, the
    // most used first.
    std::string did_you_mean_types(std::string_view field_name, const Type& parent) const {
        if (!parent.is_abstract())
            return {};
        std::vector<const Type*> suggested;
        // An object type scores 1; an interface scores one for each possible type that lists it
        // and has the field. If a union of Cat and Dog is asked for a name that both have, and
        // both implement Pet, which has it too, Pet scores 2 and comes before Cat and Dog.
        std::unordered_map<const Type*, int> usage;
        for (const auto* possible : parent.possible_types) {
            if (!possible->field(field_name))
                continue;
            if (std::find(suggested.begin(), suggested.end(), possible) == suggested.end()) {
                suggested.push_back(possible);
            }
            usage[possible] = 1;
            for (const auto& iname : possible->interfaces) {
                const Type* i = types_.find(iname);
                if (!i || !i->field(field_name))
                    continue;
                if (std::find(suggested.begin(), suggested.end(), i) == suggested.end())
                    suggested.push_back(i);
                ++usage[i];
            }
        }
        std::stable_sort(suggested.begin(), suggested.end(), [&](const Type* a, const Type* b) {
            if (usage[a] != usage[b])
                return usage[a] > usage[b];
            if (a->kind == TypeKind::Interface && validation::is_sub(schema_, *a, *b))
                return true;
            if (b->kind == TypeKind::Interface && validation::is_sub(schema_, *b, *a))
                return false;
            return a->name < b->name;
        });
        std::vector<std::string_view> names;
        for (const auto* t : suggested)
            names.push_back(t->name);
        return validation::did_you_mean(names, "to use an inline fragment on");
    }

    // Shared by variable definitions and both kinds of fragment condition. The hint draws on the
    // schema's whole list of types, whether or not they would fit the position.
    void unknown_type(std::string_view name, Location at) {
        std::string hint;
        if (suggestions()) {
            std::vector<std::string_view> names;
            for (const auto* t : schema_.types())
                names.push_back(t->name);
            hint = validation::did_you_mean(validation::suggestion_list(name, names));
        }
        report(fmt::format("Unknown type \"{}\".{}", name, hint), {at});
    }

    // Tells whether some object could be of both types. Two distinct object types do not overlap;
    // an object and an abstract type do if the object is among the possible types; two abstract
    // types do if they share at least one possible type.
    static bool overlap(const Schema& schema, const Type& a, const Type& b) {
        if (&a == &b)
            return true;
        if (a.is_abstract()) {
            if (b.is_abstract()) {
                for (const auto* t : a.possible_types) {
                    if (schema.is_possible(b, *t))
                        return true;
                }
                return false;
            }
            return schema.is_possible(a, b);
        }
        if (b.is_abstract())
            return schema.is_possible(b, a);
        return false;
    }

    // Without a type condition the fragment keeps its parent's type. With one, its selections are
    // walked under the named type even after a mismatch with the parent was reported; an unknown
    // or non-composite type gives them a null parent.
    void inline_fragment(const ast::InlineFragment& f, const Type* parent) {
        const Type* type = parent;
        if (!f.type_condition.empty()) {
            type = types_.find(f.type_condition);
            if (!type) {
                unknown_type(f.type_condition, f.type_condition_location);
            } else if (!validation::is_composite(type)) {
                report(fmt::format("Fragment cannot condition on non composite type \"{}\".",
                                   f.type_condition),
                       {f.type_condition_location});
            } else if (parent && !overlap(schema_, *type, *parent)) {
                report(fmt::format("Fragment cannot be spread here as objects of type \"{}\" can "
                                   "never be of type "
                                   "\"{}\".",
                                   parent->name, type->name),
                       {f.location});
            }
        }
        directives(f.directives, DirectiveLocation::InlineFragment);
        selection_set(f.selection_set, validation::is_composite(type) ? type : nullptr);
    }

    // Checks the spread alone. The fragment's selections are checked at its definition, however
    // often it is spread, and a bad type condition is likewise left to that place.
    void fragment_spread(const ast::FragmentSpread& s, const Type* parent) {
        auto it = fragments_.find(s.name);
        if (it == fragments_.end()) {
            report(fmt::format("Unknown fragment \"{}\".", s.name), {s.name_location});
        } else if (parent) {
            const Type* type = types_.find(it->second->type_condition);
            if (validation::is_composite(type) && !overlap(schema_, *type, *parent)) {
                report(fmt::format("Fragment \"{}\" cannot be spread here as objects of type "
                                   "\"{}\" can never be of "
                                   "type \"{}\".",
                                   s.name, parent->name, type->name),
                       {s.location});
            }
        }
        directives(s.directives, DirectiveLocation::FragmentSpread);
    }

    // ---- arguments and directives ------------------------------------------

    struct ArgumentsOf {
        std::string_view type;  // field arguments: the parent type and field
        std::string_view name;  // the field, or the directive
        bool directive = false;
    };

    // Lists of names up to this long are checked for repeats by comparing
    // each with those before it; longer ones through a hash table, so that
    // a document cannot make the check quadratic.
    static constexpr std::size_t kScanLimit = 16;

    // Checks the arguments of a field or a directive: repeated names first, then each argument's
    // name and value, then required arguments left out. defs is null when the field or directive
    // is unknown; names and requirements then go unchecked, but values are still walked for the
    // variables in them. owner is where a missing argument is reported.
    void arguments(const ast::List<ast::Argument>& args, const std::vector<InputValue>* defs,
                   Location owner, ArgumentsOf of) {
        // Repeated names: one error per name, at each of its arguments, in
        // the order the names first appear. Nothing is gathered unless a
        // name repeats; a long list is indexed rather than scanned.
        if (args.size() > kScanLimit) {
            std::unordered_map<std::string_view, std::size_t> index;
            std::vector<std::vector<Location>> places;
            for (const auto& a : args) {
                auto [it, fresh] = index.try_emplace(a.name, places.size());
                if (fresh)
                    places.emplace_back();
                places[it->second].push_back(a.location);
            }
            for (std::size_t i = 0; i < args.size(); ++i) {
                auto& locations = places[index.at(args[i].name)];
                // The report is made at the argument that stands first for its name, which keeps
                // the errors in order of first appearance.
                if (locations.size() < 2 || locations.front() != args[i].location)
                    continue;
                report(fmt::format("There can be only one argument named \"{}\".", args[i].name),
                       std::move(locations));
                // After the move the vector's contents are unspecified; emptying it makes later
                // arguments of the same name stop at the size test.
                locations.clear();
            }
        }
        for (std::size_t i = 0; args.size() <= kScanLimit && i < args.size(); ++i) {
            const auto named_here = [&](const ast::Argument& a) { return a.name == args[i].name; };
            // For a, b, a the first pass collects places 0 and 2, and the last pass stops here
            // because an a stands before it.
            if (std::any_of(args.begin(), args.begin() + i, named_here))
                continue;
            std::vector<Location> locations;
            for (std::size_t j = i + 1; j < args.size(); ++j) {
                if (named_here(args[j])) {
                    if (locations.empty())
                        locations.push_back(args[i].location);
                    locations.push_back(args[j].location);
                }
            }
            if (!locations.empty()) {
                report(fmt::format("There can be only one argument named \"{}\".", args[i].name),
                       std::move(locations));
            }
        }
        for (const auto& a : args) {
            const InputValue* def = nullptr;
            if (defs) {
                for (const auto& d : *defs) {
                    if (d.name == a.name) {
                        def = &d;
                        break;
                    }
                }
                if (!def) {
                    std::string hint;
                    if (suggestions()) {
                        std::vector<std::string_view> known;
                        for (const auto& d : *defs)
                            known.push_back(d.name);
                        hint = validation::did_you_mean(validation::suggestion_list(a.name, known));
                    }
                    report(of.directive
                               ? fmt::format("Unknown argument \"{}\" on directive \"@{}\".{}",
                                             a.name, of.name, hint)
                               : fmt::format("Unknown argument \"{}\" on field \"{}.{}\".{}",
                                             a.name, of.type, of.name, hint),
                           {a.location});
                }
            }
            // An unknown argument is passed with an empty Ty, so its value raises no type errors
            // of its own. Whether the argument has a default matters to allowed(), which lets a
            // nullable variable fill a non-null position that has one.
            value(a.value, def ? ty_of(types_, def->type) : Ty{},
                  def && def->default_value.has_value(), true, nullptr, def && def->wide_int);
        }
        if (!defs)
            return;
        for (const auto& d : *defs) {
            // An argument may be left out if it is nullable or has a default. Being written at all
            // is enough here; a literal null for a non-null type is reported by value().
            if (!d.type.is_non_null() || d.default_value)
                continue;
            const bool given = std::any_of(
                args.begin(), args.end(), [&](const ast::Argument& a) { return a.name == d.name; });
            if (given)
                continue;
            report(
                of.directive
                    ? fmt::format("Directive \"@{}\" argument \"{}\" of type \"{}\" is required, "
                                  "but it was not "
                                  "provided.",
                                  of.name, d.name, graphql::to_string(d.type))
                    : fmt::format(
                          "Field \"{}\" argument \"{}\" of type \"{}\" is required, but it was not "
                          "provided.",
                          of.name, d.name, graphql::to_string(d.type)),
                {owner});
        }
    }

    // Checks each directive at one place for being known, allowed there and, unless declared
    // repeatable, not repeated. The arguments of an unknown directive are still walked, so that
    // variables in them count as used.
    void directives(const ast::List<ast::Directive>& list, DirectiveLocation where) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const ast::Directive& d = list[i];
            const Directive* def = schema_.find_directive(d.name);
            if (!def) {
                report(fmt::format("Unknown directive \"@{}\".", d.name), {d.location});
            } else {
                if (std::find(def->locations.begin(), def->locations.end(), where) ==
                    def->locations.end()) {
                    report(fmt::format("Directive \"@{}\" may not be used on {}.", d.name,
                                       graphql::to_string(where)),
                           {d.location});
                }
                if (!def->repeatable) {
                    // Each repeat is reported with the first use of the name.
                    auto first = std::find_if(list.begin(), list.begin() + i,
                                              [&](const auto& e) { return e.name == d.name; });
                    // The search stops before i, so ending there means no earlier use. Three uses
                    // in a row give two errors, both with the first location.
                    if (first != list.begin() + i) {
                        report(fmt::format(
                                   "The directive \"@{}\" can only be used once at this location.",
                                   d.name),
                               {first->location, d.location});
                    }
                }
            }
            arguments(d.arguments, def ? &def->args : nullptr, d.location,
                      ArgumentsOf{{}, d.name, true});
        }
    }

    // ---- values -------------------------------------------------------------

    // Checks a value against the type of its position (invalid: unknown).
    // `check` is false where an enclosing value already failed, so that only
    // variable uses and repeated input field names are still looked for.
    // `wide`: the position is an `Int` that carries 64 bits.
    void value(const ast::Value& v, Ty type, bool position_has_default, bool check,
               const Type* one_of = nullptr, bool wide = false) {
        switch (v.kind) {
            case ast::ValueKind::Variable:
                // The variable's own type depends on the operation, so just the expected type is
                // noted here, and variable_rules() makes the comparison later. one_of_at_ matters
                // when one_of is set, and object() sets it right before passing that on.
                if (usages_)
                    usages_->push_back({&v, type, position_has_default, one_of, one_of_at_});
                return;
            case ast::ValueKind::Null:
                if (check && type.valid() && type.non_null()) {
                    report(
                        fmt::format("Expected value of type \"{}\", found null.", to_string(type)),
                        {v.location});
                }
                return;
            case ast::ValueKind::List: {
                if (!type.valid()) {
                    for (const auto& item : v.list)
                        value(item, {}, false, false);
                    return;
                }
                // The outer non-null says nothing about the items: [Int!]! becomes [Int!], and its
                // inner type Int! is what the items are checked against.
                const Ty list = type.nullable();
                if (list.list()) {
                    for (const auto& item : v.list)
                        value(item, list.inner(), false, check, nullptr, wide);
                    return;
                }
                // A list where a single value is expected.
                if (check)
                    leaf(v, list, wide);
                // The mismatch is reported once for the whole literal, so the items go in with
                // check off. They still carry a type, so variables inside are compared later.
                for (const auto& item : v.list)
                    value(item, list, false, false);
                return;
            }
            case ast::ValueKind::Object:
                object(v, type, check);
                return;
            // A single value may stand where a list is expected, as GraphQL coerces it to a list
            // of one. leaf() decides by the named type, so 5 passes for [Int!]! as it does for
            // Int.
            default:
                if (check && type.valid())
                    leaf(v, type, wide);
                return;
        }
    }

    // Checks an object literal: repeated names, then, for an input object type, missing fields,
    // the one-of rule and the fields' values. Wrappers are ignored when picking the input type, so
    // a lone object is accepted where a list of them is expected. When check is false, repeated
    // names are still reported and the values still walked.
    void object(const ast::Value& v, Ty type, bool check) {
        // An error at each repeated name, with the name's first place.
        const auto repeated = [&](const ast::ObjectField& f, Location first) {
            report(fmt::format("There can be only one input field named \"{}\".", f.name),
                   {first, f.location});
        };
        std::unordered_map<std::string_view, Location> names;  // for long lists only
        std::size_t distinct = 0;
        if (v.fields.size() <= kScanLimit) {
            for (std::size_t i = 0; i < v.fields.size(); ++i) {
                std::size_t j = 0;
                // For a, b, a the third field stops at j = 0, below i = 2, and is reported with
                // the first; distinct ends at 2.
                while (j < i && v.fields[j].name != v.fields[i].name)
                    ++j;
                if (j < i) {
                    repeated(v.fields[i], v.fields[j].location);
                } else {
                    ++distinct;
                }
            }
        } else {
            for (const auto& f : v.fields) {
                if (auto [it, fresh] = names.try_emplace(f.name, f.location); !fresh)
                    repeated(f, it->second);
            }
            distinct = names.size();
        }
        // Must use the same limit as the branch above, because names is filled for long lists
        // alone.
        const auto given = [&](std::string_view name) {
            if (v.fields.size() > kScanLimit)
                return names.count(name) > 0;
            return std::any_of(v.fields.begin(), v.fields.end(),
                               [&](const ast::ObjectField& f) { return f.name == name; });
        };
        const Type* input =
            type.valid() && type.named->kind == TypeKind::InputObject ? type.named : nullptr;
        if (!input) {
            // An object literal for a built-in scalar or an enum is reported by leaf(), while a
            // custom scalar draws no error there. The fields have no known types in this case, so
            // their values are walked with check off.
            if (check && type.valid())
                leaf(v, type);
            for (const auto& f : v.fields)
                value(f.value, {}, false, false);
            return;
        }
        if (check) {
            for (const auto& fd : input->input_fields) {
                if (!fd.type.is_non_null() || fd.default_value || given(fd.name))
                    continue;
                report(fmt::format("Field \"{}.{}\" of required type \"{}\" was not provided.",
                                   input->name, fd.name, graphql::to_string(fd.type)),
                       {v.location});
            }
        }
        const Type* one_of = nullptr;
        if (check && input->one_of) {
            // distinct counts names, not fields: { a: 1, a: 2 } has one key and passes here,
            // though the repeat itself was reported above. An empty object has none and is
            // reported, so back() below has a field to read.
            if (distinct != 1) {
                report(fmt::format("OneOf Input Object \"{}\" must specify exactly one key.",
                                   input->name),
                       {v.location});
            } else {
                // The last field of that name is the one that counts.
                const ast::ObjectField* only = &v.fields.back();
                if (only->value.kind == ast::ValueKind::Null) {
                    report(
                        fmt::format("Field \"{}.{}\" must be non-null.", input->name, only->name),
                        {v.location});
                } else if (only->value.kind == ast::ValueKind::Variable) {
                    // Passed on with the value so that the recorded use carries the one-of type;
                    // variable_rules() then demands a non-null variable.
                    one_of = input;
                }
            }
        }
        for (const auto& f : v.fields) {
            const InputValue* fd = input->input_field(f.name);
            if (!fd) {
                if (check) {
                    std::string hint;
                    if (suggestions()) {
                        std::vector<std::string_view> known;
                        for (const auto& d : input->input_fields)
                            known.push_back(d.name);
                        hint = validation::did_you_mean(validation::suggestion_list(f.name, known));
                    }
                    report(fmt::format("Field \"{}\" is not defined by type \"{}\".{}", f.name,
                                       input->name, hint),
                           {f.location});
                }
                value(f.value, {}, false, check);
                continue;
            }
            // Set again for each field, because a nested object in the previous value overwrites
            // it with its own location.
            one_of_at_ = v.location;
            value(f.value, ty_of(types_, fd->type), fd->default_value.has_value(), check, one_of,
                  fd->wide_int);
        }
    }

    // A literal where a leaf (or something else that is not a list or an
    // input object) is expected.
    void leaf(const ast::Value& v, Ty type, bool wide = false) {
        // type must be valid, as type.named is read without a check; the callers see to that. Its
        // wrappers affect just the wording of the first message.
        const Type& t = *type.named;
        if (!t.is_leaf()) {
            report(
                fmt::format("Expected value of type \"{}\", found {}.", to_string(type), print(v)),
                {v.location});
            return;
        }
        if (t.kind == TypeKind::Enum) {
            enum_literal(v, t);
            return;
        }
        const auto kind = v.kind;
        if (t.name == "Int") {
            if (kind != ast::ValueKind::Int) {
                report(fmt::format("Int cannot represent non-integer value: {}", print(v)),
                       {v.location});
            } else if (wide ? !fits_int64(v.text) : !fits_int32(v.text)) {
                report(fmt::format("Int cannot represent non {}-bit signed integer value: {}",
                                   wide ? 64 : 32, v.text),
                       {v.location});
            }
        } else if (t.name == "Float") {
            if (kind != ast::ValueKind::Int && kind != ast::ValueKind::Float) {
                report(fmt::format("Float cannot represent non numeric value: {}", print(v)),
                       {v.location});
            }
        } else if (t.name == "String") {
            if (kind != ast::ValueKind::String) {
                report(fmt::format("String cannot represent a non string value: {}", print(v)),
                       {v.location});
            }
        } else if (t.name == "Boolean") {
            if (kind != ast::ValueKind::Boolean) {
                report(fmt::format("Boolean cannot represent a non boolean value: {}", print(v)),
                       {v.location});
            }
        } else if (t.name == "ID") {
            if (kind != ast::ValueKind::String && kind != ast::ValueKind::Int) {
                report(fmt::format("ID cannot represent a non-string and non-integer value: {}",
                                   print(v)),
                       {v.location});
            }
        }
        // A custom scalar's literal is read by the scalar's own reader when
        // the field runs, where a failure is reported at the argument as the
        // reader words it ("Failed to parse …"), so validation leaves it be.
    }

    static bool fits_int32(std::string_view text) {
        // An Int literal is digits with an optional minus: only its size can fail.
        const bool negative = !text.empty() && text.front() == '-';
        std::string_view digits = negative ? text.substr(1) : text;
        // Ten digits are as many as the limit has, and this bound also keeps n from overflowing:
        // the largest it can reach is 9999999999.
        if (digits.size() > 10)
            return false;
        std::uint64_t n = 0;
        for (char c : digits)
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Two's complement reaches one further below zero: -2147483648 passes and 2147483648 does
        // not.
        return negative ? n <= 2147483648ull : n <= 2147483647ull;
    }

    static bool fits_int64(std::string_view text) {
        const bool negative = !text.empty() && text.front() == '-';
        std::string_view digits = negative ? text.substr(1) : text;
        if (digits.size() > 19)
            return false;
        if (digits.size() < 19)
            return true;
        const std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
        // Digit strings of equal length sort as text in the same order as their numbers, so
        // nineteen digits can be compared without parsing a number that might overflow.
        return digits <= limit;
    }

    // Tells two failures apart: a literal of another kind, such as a string, and an enum word the
    // type does not have. Both draw their hint from the type's values, measured against the
    // literal as printed.
    void enum_literal(const ast::Value& v, const Type& t) {
        auto hint = [&](std::string_view given) {
            if (!suggestions())
                return std::string();
            std::vector<std::string_view> names;
            for (const auto& e : t.values)
                names.push_back(e.name);
            return validation::did_you_mean(validation::suggestion_list(given, names),
                                            "the enum value");
        };
        const std::string printed = print(v);
        if (v.kind != ast::ValueKind::Enum) {
            report(fmt::format("Enum \"{}\" cannot represent non-enum value: {}.{}", t.name,
                               printed, hint(printed)),
                   {v.location});
        } else if (!t.enum_value(v.text)) {
            report(fmt::format("Value \"{}\" does not exist in \"{}\" enum.{}", printed, t.name,
                               hint(printed)),
                   {v.location});
        }
    }

    // Declared before types_, whose initializer uses it; members are initialized in the order they
    // are declared.
    const Schema& schema_;
    validation::TypeCache types_{schema_};
    const ast::Document& doc_;
    const ValidationOptions& options_;
    std::vector<Errors> buckets_;
    Errors* out_ = nullptr;
    unsigned reported_ = 0;
    bool dropped_ = false;
    std::unordered_map<std::string_view, const ast::FragmentDefinition*> fragments_;
    std::unordered_map<const ast::FragmentDefinition*, std::vector<std::string_view>>
        fragment_spreads_;
    // Filled by fragment_definition() before the operations are walked. Keyed by node rather than
    // name, so two definitions of one name keep separate lists.
    std::unordered_map<const ast::FragmentDefinition*, std::vector<Usage>> fragment_usages_;
    std::vector<Usage>* usages_ = nullptr;
    Location one_of_at_;
    std::unordered_set<std::string_view> cycle_visited_;
    // The spreads followed from the start fragment to the current one. Like cycle_index_, it is
    // empty again when fragment_cycles() returns.
    std::vector<const ast::FragmentSpread*> cycle_path_;
    std::unordered_map<std::string_view, std::size_t> cycle_index_;
    // Optional because it is built in the constructor's body, once fragments_ is filled. Declared
    // after that map, so it is destroyed before it.
    std::optional<validation::OverlapChecker> overlap_;
};

}  // namespace

// Carries over the settings the schema holds; options not set here, such as max_errors, keep their
// defaults.
ValidationOptions validation_options(const Schema& schema) {
    const auto& o = schema.options();
    ValidationOptions out;
    out.complexity_limit = o.complexity_limit;
    out.depth_limit = o.depth_limit;
    out.suggestions = o.suggestions;
    return out;
}

// Tests the two limits first; going over either ends the check with a single error, so such a
// document does not reach the rules. An unset limit skips its measurement, and a document exactly
// at a limit passes.
Errors validate(const Schema& schema, const ast::Document& document,
                const ValidationOptions& options) {
    if (options.complexity_limit && complexity(schema, document) > *options.complexity_limit) {
        Error e;
        e.message = "Query is too complex.";
        return {std::move(e)};
    }
    if (options.depth_limit && depth(document) > *options.depth_limit) {
        Error e;
        e.message = "Query is nested too deep.";
        return {std::move(e)};
    }
    return Validator(schema, document, options).run();
}

}  // namespace graphql
