// The catalogue's order, its set words and the dispatch to each set's
// definitions.

#include "mcp/catalogue.hpp"

namespace cli::mcp {
namespace {

// Builds the tool catalogue from a set and a position within that set. Tool::all walks the sets in
// enum order and counts positions up to the number given here, definition() turns each pair into
// its text and schemas, and catalogue() packs the results as entries. Both tables are indexed by
// the numeric value of ToolSet, so a new set or tool means changing the enum, its count and its
// word together.
constexpr std::array<std::uint8_t, tool_set_count> counts = {10, 5, 5, 2, 2, 3, 3, 5,
                                                             2,  2, 1, 2, 7, 4, 14};
// Read both ways: word() indexes it by set, and tool_set_named() turns a matching index back into
// a set. The order must therefore follow the ToolSet enum.
constexpr std::array<std::string_view, tool_set_count> words = {
    "devices",       "checks",     "maintenance", "events",   "sessions",
    "notifications", "web",        "releases",    "vpn",      "retention",
    "link",          "extensions", "sources",     "projects", "repositories"};

template <class Items>
std::string join(const Items& items) {
    if (items.empty()) {
        return "none";
    }
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) {
            out += ", ";
        }
        out += item;
    }
    return out;
}

}  // namespace

const std::array<ToolSet, tool_set_count>& tool_sets() {
    // Filled on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::array<ToolSet, tool_set_count> sets = [] {
        std::array<ToolSet, tool_set_count> s{};
        for (std::size_t i = 0; i < tool_set_count; ++i) {
            s[i] = static_cast<ToolSet>(i);
        }
        return s;
    }();
    return sets;
}

std::vector<Tool> Tool::all() {
    std::vector<Tool> out;
    // The sum of counts. A different total would cost only spare room or a reallocation, since the
    // loops below decide how many tools come out.
    out.reserve(67);
    for (ToolSet set : tool_sets()) {
        for (std::uint8_t i = 0; i < counts[static_cast<std::size_t>(set)]; ++i) {
            out.push_back(Tool{set, i});
        }
    }
    return out;
}

// The position is cast straight to the set's own enum, so the order of enumerators in the header
// is the catalogue order: position 2 in checks is CheckTool::update.
Definition Tool::definition() const {
    switch (set) {
        case ToolSet::devices:
            return tools::devices(static_cast<DeviceTool>(position));
        case ToolSet::checks:
            return tools::checks(static_cast<CheckTool>(position));
        case ToolSet::maintenance:
            return tools::maintenance(static_cast<MaintenanceTool>(position));
        case ToolSet::events:
            return tools::events(position);
        case ToolSet::sessions:
            return tools::sessions(position);
        case ToolSet::notifications:
            return tools::notifications(static_cast<NotificationTool>(position));
        case ToolSet::web:
            return tools::web(static_cast<WebTool>(position));
        case ToolSet::releases:
            return tools::releases(static_cast<ReleaseTool>(position));
        case ToolSet::vpn:
            return tools::vpn(position);
        case ToolSet::retention:
            return tools::retention(position);
        case ToolSet::link:
            return tools::link();
        case ToolSet::extensions:
            return tools::extensions(position);
        case ToolSet::sources:
            return tools::sources(static_cast<SourceTool>(position));
        case ToolSet::projects:
            return tools::projects(static_cast<ProjectTool>(position));
        case ToolSet::repositories:
            return tools::repositories(static_cast<RepositoryTool>(position));
    }
    // Reached only when set holds a value outside the enum.
    return tools::link();
}

std::vector<Entry> catalogue() {
    std::vector<Entry> out;
    out.reserve(67);
    for (Tool t : Tool::all()) {
        Definition d = t.definition();
        // The name is a view of text the definition does not own, so it stays valid after d is
        // moved.
        std::string_view name = d.name;
        out.push_back(Entry{name, std::move(d), t, t.set});
    }
    return out;
}

std::string_view word(ToolSet set) {
    return words[static_cast<std::size_t>(set)];
}

std::string_view word(Kind kind) {
    return kind == Kind::read ? "read" : "change";
}

// The match is exact, case included: "vpn" is found at index 8 and gives ToolSet::vpn, while "VPN"
// gives nothing.
std::optional<ToolSet> tool_set_named(std::string_view text) {
    for (std::size_t i = 0; i < tool_set_count; ++i) {
        if (words[i] == text) {
            return static_cast<ToolSet>(i);
        }
    }
    return std::nullopt;
}

std::optional<Kind> kind_named(std::string_view text) {
    if (text == "read") {
        return Kind::read;
    }
    if (text == "change") {
        return Kind::change;
    }
    return std::nullopt;
}

std::string joined(std::span<const std::string> items) {
    return join(items);
}

std::string joined(std::span<const std::string_view> items) {
    return join(items);
}

}  // namespace cli::mcp
