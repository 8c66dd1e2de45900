/*
 * Finds pairs of fields that share a response key but cannot be merged into one result, and words
 * a message with locations for each. check groups a selection set's fields by key and compares
 * them with each other, with the fields of spread fragments, and those fragments among themselves.
 * find_conflict judges one pair and goes through sub_selections for nested sets. Collected sets
 * and records of finished comparisons live in State and last across calls to check, so later calls
 * skip what earlier ones covered. The records also end the walk on fragments that spread
 * themselves.
 */
#include "validation/overlap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory_resource>
#include <tuple>
#include <variant>

#include "graphql/printer.hpp"
#include "validation/types.hpp"

namespace graphql::validation {

namespace {

struct FieldEntry {
    const Type* parent;  // null when unknown
    const ast::Field* node;
    const Field* def;  // null for unknown fields and __typename
};

// Fields by response key, in the order the keys first appear. Most
// selection sets are small, so keys are looked up by a scan until there are
// enough of them for an index to pay. Everything lives in the checker's
// arena.
struct FieldMap {
    static constexpr std::size_t index_from = 16;
    std::pmr::vector<std::pair<std::string_view, std::pmr::vector<FieldEntry>>> groups;
    std::pmr::unordered_map<std::string_view, std::size_t> index;

    explicit FieldMap(std::pmr::memory_resource* arena) : groups(arena), index(arena) {}

    // Returns the key's place in groups, or groups.size() when it is absent; add and find both
    // rely on that end value.
    std::size_t position(std::string_view key) const {
        if (groups.size() < index_from) {
            for (std::size_t i = 0; i < groups.size(); ++i) {
                if (groups[i].first == key)
                    return i;
            }
            return groups.size();
        }
        auto it = index.find(key);
        return it == index.end() ? groups.size() : it->second;
    }
    void add(std::string_view key, FieldEntry entry) {
        // Taken before the new group is appended, so for a new key it equals the index that group
        // is about to get.
        const std::size_t at = position(key);
        if (at == groups.size()) {
            // The allocator reaches the key's list through the pair.
            groups.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                std::forward_as_tuple());
            // On reaching 16 keys, position stops scanning and trusts the index alone, so all 16
            // have to be entered at this moment. From the 17th on, each new key is entered as it
            // arrives.
            if (groups.size() == index_from) {
                for (std::size_t i = 0; i < groups.size(); ++i)
                    index.emplace(groups[i].first, i);
            } else if (groups.size() > index_from) {
                index.emplace(key, at);
            }
        }
        groups[at].second.push_back(entry);
    }
    // The pointer refers into groups, so a later add may invalidate it.
    const std::pmr::vector<FieldEntry>* find(std::string_view key) const {
        const std::size_t at = position(key);
        return at == groups.size() ? nullptr : &groups[at].second;
    }
};

// What one selection set holds directly, with inline fragments folded in. Spread fragments are
// kept by name only and are resolved during comparison, so a fragment's fields are collected once
// however often it is spread.
struct Collected {
    FieldMap fields;
    std::pmr::vector<std::string_view> fragment_names;  // distinct, in order

    explicit Collected(std::pmr::memory_resource* arena) : fields(arena), fragment_names(arena) {}
};

// A reason is either a sentence or the list of the sub-field conflicts.
struct Reason {
    std::string text;
    std::vector<std::pair<std::string_view, Reason>> sub;
};

struct Found {
    std::string_view key;
    Reason reason;
    // Locations are kept apart by side: the first field and its conflicting sub-fields here, the
    // second field and its own below. check joins them only at the end.
    std::vector<Location> fields1;
    std::vector<Location> fields2;
};

// Nested reasons unfold into one sentence. A clash on x below a key reads: subfields "x" conflict
// because "a" and "b" are different fields. Several clashes are joined with "and".
std::string reason_message(const Reason& r) {
    if (r.sub.empty())
        return r.text;
    std::string out;
    for (std::size_t i = 0; i < r.sub.size(); ++i) {
        if (i)
            out += " and ";
        out += fmt::format("subfields \"{}\" conflict because {}", r.sub[i].first,
                           reason_message(r.sub[i].second));
    }
    return out;
}

// A value printed with object fields sorted by name, so that argument
// values compare as equal when only their field order differs.
void canonical(const ast::Value& v, std::string& out) {
    switch (v.kind) {
        case ast::ValueKind::List:
            out += '[';
            for (std::size_t i = 0; i < v.list.size(); ++i) {
                if (i)
                    out += ", ";
                canonical(v.list[i], out);
            }
            out += ']';
            return;
        case ast::ValueKind::Object: {
            std::vector<const ast::ObjectField*> fields;
            for (const auto& f : v.fields)
                fields.push_back(&f);
            // {b: 1, a: 2} and {a: 2, b: 1} both come out as {a: 2, b: 1}. List items are not
            // sorted, since their order is part of the value.
            std::stable_sort(fields.begin(), fields.end(),
                             [](const auto* a, const auto* b) { return a->name < b->name; });
            out += '{';
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (i)
                    out += ", ";
                out += fields[i]->name;
                out += ": ";
                canonical(fields[i]->value, out);
            }
            out += '}';
            return;
        }
        default:
            out += print(v);
    }
}

// Values are compared as written, without coercion: an Int 1 and a Float 1.0 differ by kind, and
// two variables are equal only when their text is the same.
bool same_value(const ast::Value& a, const ast::Value& b) {
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
        case ast::ValueKind::Variable:
        case ast::ValueKind::Int:
        case ast::ValueKind::Float:
        case ast::ValueKind::Enum:
            return a.text == b.text;
        case ast::ValueKind::String:
            return a.text == b.text;
        case ast::ValueKind::Boolean:
            return a.boolean == b.boolean;
        case ast::ValueKind::Null:
            return true;
        // Lists and objects may hold nested objects at any level, so both sides are brought to
        // canonical text first.
        default: {
            std::string x;
            std::string y;
            canonical(a, x);
            canonical(b, y);
            return x == y;
        }
    }
}

// Order does not matter: f(a: 1, b: 2) equals f(b: 2, a: 1). The size check comes first because
// the loop only looks for the first field's arguments in the second and would not notice an extra
// one there.
bool same_arguments(const ast::Field& a, const ast::Field& b) {
    if (a.arguments.size() != b.arguments.size())
        return false;
    for (const auto& x : a.arguments) {
        const ast::Argument* match = nullptr;
        for (const auto& y : b.arguments) {
            if (y.name == x.name) {
                match = &y;
                break;
            }
        }
        if (!match || !same_value(x.value, match->value))
            return false;
    }
    return true;
}

// Strips the wrappers of both types in step and reports a conflict as soon as only one side has a
// list or non-null wrapper. [Int] against Int conflicts at once; [Int] against [String] conflicts
// after one step, at the named types.
bool types_conflict(Ty a, Ty b) {
    for (;;) {
        if (a.list()) {
            if (!b.list())
                return true;
            a = a.inner();
            b = b.inner();
            continue;
        }
        if (b.list())
            return true;
        if (a.non_null()) {
            if (!b.non_null())
                return true;
            a = a.inner();
            b = b.inner();
            continue;
        }
        if (b.non_null())
            return true;
        // If either side is a leaf, the named types must be identical. Two composite types do not
        // conflict here even when they differ, because find_conflict goes on to compare their
        // sub-fields.
        if ((a.named && a.named->is_leaf()) || (b.named && b.named->is_leaf()))
            return a.named != b.named;
        return false;
    }
}

}  // namespace

struct OverlapChecker::State {
    // Declared first: what the maps below hold lives here, and goes at once
    // with the checker instead of one allocation at a time.
    std::pmr::monotonic_buffer_resource arena{kArenaBlock};
    // The schema and the fragment map are held by reference, so both must outlive the checker.
    const Schema& schema;
    const std::unordered_map<std::string_view, const ast::FragmentDefinition*>& fragments;
    // Built from schema, so it has to stay declared after it.
    TypeCache types{schema};
    // Keyed by the address of the selection set alone. The parent type is not part of the key, so
    // callers must pass the same parent for the same set.
    std::pmr::unordered_map<const ast::SelectionSet*, Collected*> cache{&arena};
    // Fragment pairs already compared: the value says whether the comparison
    // was made with mutually exclusive parents (which covers less).
    std::pmr::map<std::pair<std::string_view, std::string_view>, bool> compared{&arena};

    // The collected fields of a few kilobytes of document fit in one block.
    static constexpr std::size_t kArenaBlock = 16 * 1024;

    State(const Schema& s,
          const std::unordered_map<std::string_view, const ast::FragmentDefinition*>& f)
        : schema(s), fragments(f) {}
    // The arena's memory is released as a whole; what it holds has no other
    // resource to give back.
    ~State() {
        // The objects were made with new_object and the arena runs no destructors, so they are
        // called here, while the cache and the arena still exist.
        for (auto& [set, collected] : cache)
            collected->~Collected();
    }

    // The names are put in order, so (A, B) and (B, A) share one entry. A comparison without
    // exclusive parents checks more and answers for both kinds. One made with exclusive parents
    // answers only for its own kind, so a later request with exclusive false gets false and the
    // pair is compared again.
    bool has_pair(std::string_view a, std::string_view b, bool exclusive) const {
        auto it = compared.find(a < b ? std::pair{a, b} : std::pair{b, a});
        if (it == compared.end())
            return false;
        return exclusive ? true : !it->second;
    }
    // Callers ask has_pair first, so an existing entry is only ever changed from true to false,
    // the stricter record, and never back.
    void add_pair(std::string_view a, std::string_view b, bool exclusive) {
        compared[a < b ? std::pair{a, b} : std::pair{b, a}] = exclusive;
    }
    // Field sets already compared with a fragment, likewise. Without it a
    // fragment that spreads itself below a field ("fragment F on T { a {
    // ...F } }") compares that field with itself again and again, one stack
    // frame deeper each time.
    std::pmr::map<std::pair<const FieldMap*, std::string_view>, bool> compared_with_fragment{
        &arena};

    // Records the comparison; false when it was made already.
    bool first_comparison(const FieldMap& map, std::string_view fragment, bool exclusive) {
        // The key uses the map's address, which stays fixed because each Collected is allocated
        // once in the arena and not moved.
        auto [it, fresh] = compared_with_fragment.try_emplace({&map, fragment}, exclusive);
        if (fresh)
            return true;
        if (exclusive || !it->second)
            return false;
        // The earlier comparison was made with exclusive parents and this one is not, so it is
        // recorded as the stricter kind and runs once more. A third request of either kind then
        // returns false.
        it->second = false;
        return true;
    }

    void collect(const Type* parent, const ast::SelectionSet& set, Collected& out) {
        // At most one new key per selection: room for them all at once, so
        // that the list of keys does not move its lists while it grows.
        auto& groups = out.fields.groups;
        // At least doubling keeps repeated calls for nested inline fragments from copying the list
        // each time: with 4 groups in a capacity of 4 and one more selection, 8 places are
        // reserved instead of 5.
        if (const std::size_t need = groups.size() + set.selections.size();
            need > groups.capacity())
            groups.reserve(std::max(need, 2 * groups.capacity()));
        for (const auto& s : set.selections) {
            if (const auto* f = std::get_if<ast::Field>(&s)) {
                const Field* def = nullptr;
                // Without a parent, or with one that is neither object nor interface, the
                // definition stays null. The field is still entered, so its name and arguments are
                // compared, but its return type is not.
                if (parent &&
                    (parent->kind == TypeKind::Object || parent->kind == TypeKind::Interface)) {
                    def = parent->field(f->name);
                }
                out.fields.add(f->response_key(), {parent, f, def});
            } else if (const auto* spread = std::get_if<ast::FragmentSpread>(&s)) {
                auto& names = out.fragment_names;
                if (std::find(names.begin(), names.end(), spread->name) == names.end())
                    names.push_back(spread->name);
            } else {
                const auto& inl = std::get<ast::InlineFragment>(s);
                const Type* t =
                    inl.type_condition.empty() ? parent : types.find(inl.type_condition);
                // Goes into the same output, so fields of an inline fragment meet the surrounding
                // fields under their shared keys while keeping their own parent type.
                collect(t, inl.selection_set, out);
            }
        }
    }

    // Collects a set on first use. The result lives in the arena, so references to it hold while
    // later calls add more entries to the cache.
    const Collected& fields_of(const Type* parent, const ast::SelectionSet& set) {
        auto& slot = cache[&set];
        if (!slot) {
            slot = std::pmr::polymorphic_allocator<>(&arena).new_object<Collected>(&arena);
            collect(parent, set, *slot);
        }
        return *slot;
    }

    // Null for a fragment that is not defined; both walks below skip such names.
    const Collected* fields_of_fragment(std::string_view name) {
        auto it = fragments.find(name);
        if (it == fragments.end())
            return nullptr;
        const auto* frag = it->second;
        return &fields_of(types.find(frag->type_condition), frag->selection_set);
    }

    // Compares each pair of fields under one key once: three fields a, b, c give (a, b), (a, c)
    // and (b, c). Exclusive starts as false, and find_conflict works it out from the parents.
    void within(std::vector<Found>& out, const FieldMap& map) {
        for (const auto& [key, fields] : map.groups) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                for (std::size_t j = i + 1; j < fields.size(); ++j) {
                    find_conflict(out, false, key, fields[i], fields[j]);
                }
            }
        }
    }

    // Compares across the two maps only. Fields that share a key inside one map are not compared
    // with each other here.
    void between(std::vector<Found>& out, bool exclusive, const FieldMap& a, const FieldMap& b) {
        for (const auto& [key, fields1] : a.groups) {
            const auto* fields2 = b.find(key);
            if (!fields2)
                continue;
            for (const auto& f1 : fields1) {
                for (const auto& f2 : *fields2)
                    find_conflict(out, exclusive, key, f1, f2);
            }
        }
    }

    // Both walks below follow chains of fragments with a work list rather
    // than recursion: a chain can be as long as the document allows.
    void fields_and_fragment(std::vector<Found>& out, bool exclusive, const FieldMap& map,
                             std::string_view fragment) {
        std::vector<std::string_view> pending{fragment};
        while (!pending.empty()) {
            const auto name = pending.back();
            pending.pop_back();
            const Collected* frag = fields_of_fragment(name);
            // A map is not compared with the fragment it came from. first_comparison stands last
            // because it also makes a record, which must not happen for a name skipped by the
            // earlier tests.
            if (!frag || &frag->fields == &map || !first_comparison(map, name, exclusive))
                continue;
            between(out, exclusive, map, frag->fields);
            // Pushed in reverse, so that the names are taken from the back of the list in the
            // order they were spread.
            for (auto r = frag->fragment_names.rbegin(); r != frag->fragment_names.rend(); ++r) {
                if (has_pair(*r, name, exclusive))
                    continue;
                add_pair(*r, name, exclusive);
                pending.push_back(*r);
            }
        }
    }

    void fragments_pair(std::vector<Found>& out, bool exclusive, std::string_view first,
                        std::string_view second) {
        std::vector<std::pair<std::string_view, std::string_view>> pending{{first, second}};
        while (!pending.empty()) {
            // Copied, not referenced, because pop_back destroys the element.
            const auto [a, b] = pending.back();
            pending.pop_back();
            // Besides saving work, this test ends the loop when fragments spread each other in a
            // cycle.
            if (a == b || has_pair(a, b, exclusive))
                continue;
            add_pair(a, b, exclusive);
            const Collected* fa = fields_of_fragment(a);
            const Collected* fb = fields_of_fragment(b);
            if (!fa || !fb)
                continue;
            between(out, exclusive, fa->fields, fb->fields);
            // Each fragment spread in one side is paired with the other side itself. If A spreads
            // C and B spreads D, (A, B) leads to (C, B) and (A, D), and from either of those to
            // (C, D).
            for (auto ra = fa->fragment_names.rbegin(); ra != fa->fragment_names.rend(); ++ra) {
                pending.emplace_back(*ra, b);
            }
            for (auto rb = fb->fragment_names.rbegin(); rb != fb->fragment_names.rend(); ++rb) {
                pending.emplace_back(a, *rb);
            }
        }
    }

    // Compares two nested sets as if they were merged: direct fields with direct fields, each
    // side's fields with the other side's fragments, then fragments with fragments. Leaving out
    // one of these steps would miss conflicts hidden behind a spread.
    std::vector<Found> sub_selections(bool exclusive, const Type* p1, const ast::SelectionSet& s1,
                                      const Type* p2, const ast::SelectionSet& s2) {
        std::vector<Found> out;
        const Collected& c1 = fields_of(p1, s1);
        const Collected& c2 = fields_of(p2, s2);
        between(out, exclusive, c1.fields, c2.fields);
        for (auto f2 : c2.fragment_names)
            fields_and_fragment(out, exclusive, c1.fields, f2);
        for (auto f1 : c1.fragment_names)
            fields_and_fragment(out, exclusive, c2.fields, f1);
        for (auto f1 : c1.fragment_names) {
            for (auto f2 : c2.fragment_names)
                fragments_pair(out, exclusive, f1, f2);
        }
        return out;
    }

    void find_conflict(std::vector<Found>& out, bool parents_exclusive, std::string_view key,
                       const FieldEntry& a, const FieldEntry& b) {
        // One object cannot have two different object types, so fields under such parents never
        // appear together and may differ in name and arguments. An interface or unknown parent
        // proves nothing, so the pair is then treated as able to overlap. Once true, the flag is
        // passed down to the nested comparisons.
        const bool exclusive = parents_exclusive || (a.parent != b.parent && a.parent && b.parent &&
                                                     a.parent->kind == TypeKind::Object &&
                                                     b.parent->kind == TypeKind::Object);
        if (!exclusive) {
            if (a.node->name != b.node->name) {
                out.push_back({key,
                               {fmt::format("\"{}\" and \"{}\" are different fields", a.node->name,
                                            b.node->name),
                                {}},
                               {a.node->location},
                               {b.node->location}});
                return;
            }
            if (!same_arguments(*a.node, *b.node)) {
                out.push_back({key,
                               {"they have differing arguments", {}},
                               {a.node->location},
                               {b.node->location}});
                return;
            }
        }
        Ty t1;
        Ty t2;
        if (a.def)
            t1 = ty_of(types, a.def->type);
        if (b.def)
            t2 = ty_of(types, b.def->type);
        // Checked for exclusive parents as well: under "... on Dog { x: age } ... on Cat { x: name
        // }" the differing names are allowed, but an Int and a String under x still conflict.
        if (a.def && b.def && types_conflict(t1, t2)) {
            out.push_back({key,
                           {fmt::format("they return conflicting types \"{}\" and \"{}\"",
                                        to_string(t1), to_string(t2)),
                            {}},
                           {a.node->location},
                           {b.node->location}});
            return;
        }
        // An unknown field passes a null parent, so its sub-fields are compared by name and
        // arguments without types.
        if (!a.node->selection_set.empty() && !b.node->selection_set.empty()) {
            auto subs = sub_selections(exclusive, a.def ? t1.named : nullptr, a.node->selection_set,
                                       b.def ? t2.named : nullptr, b.node->selection_set);
            if (subs.empty())
                return;
            // However many sub-fields clash, the outer pair yields one entry under its own key. It
            // carries all their reasons, and its location lists begin with the two outer fields.
            Found f{key, {}, {a.node->location}, {b.node->location}};
            for (auto& s : subs) {
                f.reason.sub.emplace_back(s.key, std::move(s.reason));
                f.fields1.insert(f.fields1.end(), s.fields1.begin(), s.fields1.end());
                f.fields2.insert(f.fields2.end(), s.fields2.begin(), s.fields2.end());
            }
            out.push_back(std::move(f));
        }
    }
};

OverlapChecker::OverlapChecker(
    const Schema& schema,
    const std::unordered_map<std::string_view, const ast::FragmentDefinition*>& fragments)
    : state_(std::make_unique<State>(schema, fragments)) {}

// Defined here because destroying state_ needs the complete State type.
OverlapChecker::~OverlapChecker() = default;

// Reports conflicts for this one set and what is merged into it. As the records outlast the call,
// two fragments already compared in an earlier call are not compared again, and their conflicts
// are not repeated.
std::vector<Conflict> OverlapChecker::check(const Type* parent, const ast::SelectionSet& set) {
    auto& s = *state_;
    std::vector<Found> found;
    const Collected& c = s.fields_of(parent, set);
    s.within(found, c.fields);
    for (std::size_t i = 0; i < c.fragment_names.size(); ++i) {
        s.fields_and_fragment(found, false, c.fields, c.fragment_names[i]);
        // Starting after i takes each pair of fragments once and leaves out pairing a fragment
        // with itself.
        for (std::size_t j = i + 1; j < c.fragment_names.size(); ++j) {
            s.fragments_pair(found, false, c.fragment_names[i], c.fragment_names[j]);
        }
    }
    std::vector<Conflict> out;
    out.reserve(found.size());
    for (auto& f : found) {
        Conflict c2;
        c2.message = fmt::format(
            "Fields \"{}\" conflict because {}. Use different aliases on the fields to fetch both "
            "if this was "
            "intentional.",
            f.key, reason_message(f.reason));
        // All locations of the first side come before those of the second.
        c2.locations = std::move(f.fields1);
        c2.locations.insert(c2.locations.end(), f.fields2.begin(), f.fields2.end());
        out.push_back(std::move(c2));
    }
    return out;
}

}  // namespace graphql::validation
