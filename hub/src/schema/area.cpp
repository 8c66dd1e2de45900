/*
 * Joins the fields of several components into one GraphQL object, and ends the process when their
 * names conflict. merge first checks the object names of the slots, then runs each component on a
 * list of its own, checks that list against the names already taken, registers it as the
 * component's object and appends it to the shared list. Fields the caller has already put there
 * are claimed first, for the merged object.
 */
#include "schema/area.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "graphql/define.hpp"
#include "schema/detail/refuse.hpp"

namespace hub::schema {
namespace detail {

// Does not return, and merge relies on that. The length is passed along because a string_view need
// not end in a NUL.
void refuse(std::string_view what) {
    std::fprintf(stderr, "pelko-hub: the GraphQL schema cannot be built: %.*s\n",
                 static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace detail

namespace {

// GraphQL names are ASCII: two that differ only in letter case fold alike.
std::string folded(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The name is a copy because the fields it comes from are moved away while later slots still need
// it. The owner may be a view, since the names of the object and slots outlast the merge.
struct Owned {
    std::string name;
    std::string_view owner;
};

}  // namespace

void merge(graphql::SchemaBuilder& builder, std::string_view merged, std::span<const Slot> slots,
           std::vector<graphql::Field>& fields) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].object == merged) {
            detail::refuse(fmt::format("the component {} of {} has the name of the object itself",
                                       slots[i].object, merged));
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (slots[j].object == slots[i].object) {
                detail::refuse(fmt::format("slots {} and {} of {} both hold the object {}", j + 1,
                                           i + 1, merged, slots[i].object));
            }
        }
    }

    // Each name, folded, with the field that took it and its component.
    std::unordered_map<std::string, Owned> taken;
    for (const graphql::Field& f : fields) {
        taken.emplace(folded(f.name), Owned{f.name, merged});
    }
    for (const Slot& slot : slots) {
        // An empty slot adds nothing, though its object name was checked above.
        if (slot.component == nullptr) {
            continue;
        }
        std::vector<graphql::Field> given;
        slot.component(builder, given);
        for (const graphql::Field& f : given) {
            // emplace leaves an existing entry as it is, so on a conflict at points to the first
            // owner. A component that declares a field twice is caught too, named on both sides.
            auto [at, added] = taken.emplace(folded(f.name), Owned{f.name, slot.object});
            if (added) {
                continue;
            }
            const Owned& first = at->second;
            if (first.name == f.name) {
                detail::refuse(fmt::format("{} and {} both declare the field {}.{}", first.owner,
                                           slot.object, merged, f.name));
            }
            detail::refuse(fmt::format(
                "{} declares the field {}.{} and {} the field {}.{}, names that differ only in "
                "letter case",
                first.owner, merged, first.name, slot.object, merged, f.name));
        }
        // The object must be built before the loop below moves the fields out of given. A
        // component without fields gets no object, as GraphQL allows none without a field.
        if (!given.empty()) {
            builder.add(graphql::object_type(std::string(slot.object), {}, given));
        }
        for (graphql::Field& f : given) {
            fields.push_back(std::move(f));
        }
    }
}

}  // namespace hub::schema
