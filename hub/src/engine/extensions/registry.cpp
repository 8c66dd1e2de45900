/*
 * Holds the table of extensions and decides what a switch changes or why it is refused. The table
 * is turned into entries once, on first use, and everything else looks keys up in that one list.
 * on_set merges stored texts with the fixed entries into the set of what is on, and plan reads
 * this set to return either the keys to change or a Refusal. A Refusal wrapped in an Error becomes
 * a text through display and a GraphQL error through into_graphql. The rules change no state
 * themselves; the caller has to carry out the plan.
 */
#include "engine/extensions/registry.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "api_errors.hpp"

namespace hub::engine::extensions {

// Opens the private constructor of Key to make_registry. Key::parse cannot serve there: it scans
// registry(), whose static list is still being initialized at that point. The key keeps only a
// view, so the text must outlive it, as a literal does.
struct RegistryAccess {
    static Key key(std::string_view text) { return Key(text); }
};

namespace {

using G = NavigationGroup;
using S = Sensitivity;

// One line of the table, with related extensions as plain texts because no entries exist yet. Rows
// are filled by position, so the order of the members matters, above all for the neighbours built
// and fixed, which a swap would exchange without a compile error.
struct Row {
    std::string_view key;
    std::string_view name;
    std::optional<Navigation> navigation;
    // Hard dependencies: plan and needed_by act on them. Each text must be the key of a row, or
    // Key::entry aborts when plan looks the need up.
    std::vector<std::string_view> needs;
    // Information for the client only; no switching rule reads it.
    std::vector<std::string_view> works_with;
    // First and last number of a range, or nullopt for an entry without one, such as history. The
    // ranges in the table do not overlap.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> migrations;
    bool built;
    bool fixed;
    Sensitivity data_class;
};

// The order of the rows becomes the order of the registry, and with it that of the extension list
// and of the keys from needed_by.
std::vector<Entry> make_registry() {
    const std::vector<Row> rows{
        {"map",
         "Map",
         Navigation{"Map", "/map", G::Life},
         {},
         {"health", "history", "people"},
         std::pair<std::uint16_t, std::uint16_t>{2100, 2199},
         false,
         false,
         S::B},
        {"projects",
         "Projects",
         Navigation{"Projects", "/projects", G::Infrastructure},
         {},
         {"secrets", "model_gateway", "assistant_sessions", "writing"},
         std::pair<std::uint16_t, std::uint16_t>{2200, 2299},
         true,
         false,
         S::C},
        {"writing",
         "Writing",
         Navigation{"Writing", "/writing", G::Work},
         {},
         {"projects"},
         std::pair<std::uint16_t, std::uint16_t>{2300, 2399},
         false,
         false,
         S::C},
        {"secrets",
         "Secrets",
         Navigation{"Secrets", "/secrets", G::Vault},
         {},
         {"projects"},
         std::pair<std::uint16_t, std::uint16_t>{2400, 2499},
         false,
         false,
         S::B},
        {"integrations",
         "Integrations",
         std::nullopt,
         {},
         {},
         std::pair<std::uint16_t, std::uint16_t>{2000, 2019},
         true,
         true,
         S::C},
        {"people",
         "People",
         Navigation{"People", "/people", G::Life},
         {},
         {"map", "library"},
         std::pair<std::uint16_t, std::uint16_t>{2500, 2599},
         false,
         false,
         S::C},
        {"money",
         "Money",
         Navigation{"Money", "/money", G::Life},
         {},
         {"wardrobe"},
         std::pair<std::uint16_t, std::uint16_t>{2600, 2699},
         false,
         false,
         S::B},
        {"history",
         "History",
         Navigation{"History", "/history", G::Life},
         {},
         {"map"},
         std::nullopt,
         false,
         false,
         S::B},
        {"health",
         "Health",
         Navigation{"Health", "/health", G::Life},
         {},
         {"map"},
         std::pair<std::uint16_t, std::uint16_t>{2800, 2899},
         false,
         false,
         S::B},
        {"documents",
         "Documents",
         Navigation{"Documents", "/documents", G::Vault},
         {},
         {},
         std::pair<std::uint16_t, std::uint16_t>{2900, 2999},
         false,
         false,
         S::A},
        {"reminders",
         "Reminders",
         Navigation{"Reminders", "/reminders", G::Bottom},
         {},
         {},
         std::nullopt,
         false,
         false,
         S::C},
        {"assistant_sessions",
         "AI coding sessions",
         std::nullopt,
         {},
         {"projects"},
         std::pair<std::uint16_t, std::uint16_t>{3100, 3199},
         false,
         false,
         S::B},
        {"wardrobe",
         "Wardrobe",
         Navigation{"Wardrobe", "/wardrobe", G::Belongings},
         {},
         {"money"},
         std::pair<std::uint16_t, std::uint16_t>{3200, 3299},
         false,
         false,
         S::C},
        {"library",
         "Library",
         Navigation{"Library", "/library", G::Belongings},
         {},
         {"people"},
         std::pair<std::uint16_t, std::uint16_t>{3300, 3399},
         false,
         false,
         S::C},
        {"model_gateway",
         "Model gateway",
         Navigation{"Model gateway", "/model-gateway", G::Infrastructure},
         {"secrets"},
         {"projects"},
         std::pair<std::uint16_t, std::uint16_t>{3500, 3599},
         false,
         false,
         S::C},
    };
    // Turns texts into keys without checking that a row has that key, since the entries are still
    // being built.
    auto keys = [](const std::vector<std::string_view>& texts) {
        std::vector<Key> out;
        for (std::string_view t : texts) {
            out.push_back(RegistryAccess::key(t));
        }
        return out;
    };
    std::vector<Entry> entries;
    entries.reserve(rows.size());
    for (const Row& r : rows) {
        // The setting name is derived from the key, for example "extensions.projects". Renaming a
        // key therefore renames its setting too.
        entries.push_back(Entry{RegistryAccess::key(r.key), r.name, r.navigation, keys(r.needs),
                                keys(r.works_with), fmt::format("extensions.{}", r.key),
                                r.migrations, r.built, r.fixed, r.data_class});
    }
    return entries;
}

// Joins display names for a sentence: one gives "Map", two give "Map and People", and no keys give
// an empty text.
std::string joined_names(std::span<const Key> keys) {
    std::string out;
    for (std::string_view name : switching::needed_message(keys)) {
        if (!out.empty()) {
            out += " and ";
        }
        out += name;
    }
    return out;
}

}  // namespace

// The list is built on the first call, and C++ guarantees that this happens once even with several
// threads. It never changes afterwards, so spans and entry references stay valid.
std::span<const Entry> registry() {
    // Key texts are views into literals, so they live for the whole run.
    static const std::vector<Entry> entries = make_registry();
    return entries;
}

// Returns the key held by the registry, not one made from `text`, so the result outlives the
// caller's string. The comparison is exact, including case: "Projects" is not found, "projects"
// is.
std::optional<Key> Key::parse(std::string_view text) {
    for (const Entry& e : registry()) {
        if (e.key.text() == text) {
            return e.key;
        }
    }
    return std::nullopt;
}

// The reference points into the static list and can be kept. A key without an entry is a
// programming error and ends the process.
const Entry& Key::entry() const {
    for (const Entry& e : registry()) {
        if (e.key == *this) {
            return e;
        }
    }
    // Keys are only made from entries.
    std::abort();
}

// Walks the registry rather than the stored texts, so a stored text that names no entry is
// ignored, and one stored twice counts once.
OnSet on_set(std::span<const Entry> registry, std::span<const std::string> stored_on) {
    OnSet on;
    for (const Entry& e : registry) {
        // A fixed entry is on whatever is stored, even when nothing is.
        if (e.fixed) {
            on.insert(e.key);
            continue;
        }
        for (const std::string& s : stored_on) {
            if (s == e.key.text()) {
                on.insert(e.key);
                break;
            }
        }
    }
    return on;
}

namespace switching {

// Lists only what is not on yet, the named extension first. With nothing on, model_gateway gives
// model_gateway and secrets; with secrets already on, only model_gateway. Direct needs are enough
// as long as no needed entry has needs of its own, which holds for the table: secrets needs
// nothing.
std::vector<Key> turn_on(const Entry& entry, const OnSet& on) {
    std::vector<Key> out;
    if (!on.contains(entry.key)) {
        out.push_back(entry.key);
    }
    for (Key need : entry.needs) {
        if (!on.contains(need)) {
            out.push_back(need);
        }
    }
    return out;
}

// Reads the needs backwards: with model_gateway on, the result for secrets is model_gateway; with
// it off, the result is empty. The order is that of the registry.
std::vector<Key> needed_by(Key key, const OnSet& on) {
    std::vector<Key> out;
    for (const Entry& e : registry()) {
        if (!on.contains(e.key)) {
            continue;
        }
        for (Key need : e.needs) {
            if (need == key) {
                out.push_back(e.key);
                // One match is enough, and going on could add the same key twice.
                break;
            }
        }
    }
    return out;
}

std::vector<std::string_view> needed_message(std::span<const Key> keys) {
    std::vector<std::string_view> names;
    for (Key k : keys) {
        names.push_back(k.entry().name);
    }
    return names;
}

// The order of the checks decides which reason the caller sees. An empty list is not a refusal: it
// means that the switch already stands as asked.
std::variant<std::vector<Key>, Refusal> plan(std::span<const Entry>, const OnSet& on, Key key,
                                             bool want_on) {
    const Entry& entry = key.entry();
    // Refuses both directions, also setting on what is on anyway.
    if (entry.fixed) {
        return Refusal{Fixed{key}};
    }
    if (!entry.built) {
        return Refusal{NotBuilt{key}};
    }
    if (want_on) {
        // A need that is not built refuses the whole switch, and the refusal names that need, not
        // the extension asked for. turn_on runs only after all needs have passed, so a plan never
        // contains a need that is not built.
        for (Key need : entry.needs) {
            if (!need.entry().built) {
                return Refusal{NotBuilt{need}};
            }
        }
        return turn_on(entry, on);
    }
    // Setting off does not cascade: the dependents are reported and stay on. This check comes
    // before the one for already off, so a key that an active extension needs is refused in either
    // state.
    auto by = needed_by(key, on);
    if (!by.empty()) {
        return Refusal{Needed{key, std::move(by)}};
    }
    if (on.contains(key)) {
        return std::vector<Key>{key};
    }
    return std::vector<Key>{};
}

// The last branch takes Needed without a test, since it is the only alternative left. A new
// Refusal type needs its own branch before it, or std::get throws.
std::string display(const Refusal& refusal) {
    if (const auto* r = std::get_if<NotBuilt>(&refusal)) {
        return fmt::format("{} is not built yet.", r->key.entry().name);
    }
    if (const auto* r = std::get_if<Fixed>(&refusal)) {
        return fmt::format("{} is part of the engine and always on.", r->key.entry().name);
    }
    const auto& r = std::get<Needed>(refusal);
    // Selects the verb forms. One dependent gives "Model gateway is on and needs Secrets. Set
    // Model gateway off first."; several give "are on and need".
    bool one = r.by.size() == 1;
    std::string by = joined_names(r.by);
    return fmt::format("{} {} on and {} {}. Set {} off first.", by, one ? "is" : "are",
                       one ? "needs" : "need", r.key.entry().name, by);
}

}  // namespace switching

// The database case gives a fixed text and leaves the details in error.database. The other cases
// dereference the optional that belongs to their kind, which the of_ functions fill; an Error
// built by hand must do the same.
std::string display(const Error& error) {
    switch (error.kind) {
        case Error::Kind::Database:
            return "database error";
        case Error::Kind::Off:
            return fmt::format("{} is off", error.off->entry().name);
        case Error::Kind::Refused:
            return switching::display(*error.refusal);
    }
    return "database error";
}

::graphql::Error Error::into_graphql() const {
    // Off and Refused are answers to the client and carry the Conflict code. Database errors go
    // through api_errors::internal instead.
    switch (kind) {
        case Kind::Off:
            return api_errors::coded(
                fmt::format("{} is off. Set it on in Settings.", off->entry().name),
                api_errors::ErrorCode::Conflict);
        case Kind::Refused: {
            auto e =
                api_errors::coded(switching::display(*refusal), api_errors::ErrorCode::Conflict);
            // Only this refusal has dependents to name. Their keys go into the extensions of the
            // error, for example neededBy with "model_gateway", so a client need not parse the
            // message.
            if (const auto* needed = std::get_if<switching::Needed>(&*refusal)) {
                boost::json::array by;
                for (Key k : needed->by) {
                    by.emplace_back(k.text());
                }
                e.extensions["neededBy"] = std::move(by);
            }
            return e;
        }
        case Kind::Database:
            break;
    }
    // Passes on the original database error if there is one. A default-constructed Error has the
    // kind Database but no such value, so it is passed on itself.
    if (database) {
        return api_errors::internal(*database);
    }
    return api_errors::internal(*this);
}

}  // namespace hub::engine::extensions
