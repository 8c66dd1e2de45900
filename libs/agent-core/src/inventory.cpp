/*
 * Turns the JSON inventory of a device into a checked record in two steps. read_inventory settles
 * the shape first: the field types and the known words for architecture and system, where one bad
 * entry fails the whole. BatchInventory::accepted then consumes that result, applies the limits on
 * counts, characters and duplicates, and maps tool names and states to enums. The word tables
 * serve both directions, so the text read and the text written for an enum value come from one
 * place.
 */
#include "agent_core/inventory.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "agent_core/wire/reader.hpp"

namespace agent_core::inventory {

namespace {

namespace reader = wire::reader;

// Each table is indexed by the numeric value of its enum, so the words must stand in the order of
// the enumerators; swapping two of them silently changes what as_str and lookup give.
constexpr std::array<std::string_view, 2> kOs{"macos", "linux"};
constexpr std::array<std::string_view, 2> kArchitectures{"aarch64", "x86_64"};
constexpr std::array<std::string_view, 4> kReasons{"timed_out", "exited", "no_version", "failed"};
// This order also fixes the order of tools in an accepted inventory, which is sorted by enum
// value: "git" comes before "rustc".
constexpr std::array<std::string_view, 13> kTools{
    "git",        "rustc",  "cargo",  "cargo-nextest", "sccache", "bun",   "node",
    "xcodebuild", "docker", "podman", "nix",           "claude",  "codex",
};

constexpr std::size_t kMaxTools = 64;
constexpr std::size_t kMaxTargets = 128;
constexpr std::size_t kMaxWord = 64;

template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& words, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == text) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

bool version_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
           c == '+' || c == '_' || c == '-';
}

// Unlike version_char this takes no upper case, so a tool named "Git" refuses the whole inventory
// instead of being skipped as unknown.
bool name_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '-';
}

template <class P>
bool of_alphabet(std::string_view text, P allowed) {
    // The empty text needs its own test because all_of is true for an empty range.
    return !text.empty() && text.size() <= kMaxWord &&
           std::all_of(text.begin(), text.end(), allowed);
}

std::optional<std::string> optional_text(const json::Value* v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    return reader::text(*v);
}

std::optional<BatchTool> read_tool(const json::Value& value) {
    auto f = reader::record(value, {{"name"}, {"version", false}, {"state", false}});
    if (!f) {
        return std::nullopt;
    }
    auto name = reader::text(*(*f)[0]);
    if (!name) {
        return std::nullopt;
    }
    BatchTool tool{std::move(*name), std::nullopt, std::nullopt};
    // A missing or null version or state stays unset, while one of the wrong type fails the tool
    // and with it the body. Whether exactly one of the two is set is left to accepted.
    for (std::size_t i : {1, 2}) {
        if ((*f)[i] == nullptr) {
            continue;
        }
        auto t = optional_text((*f)[i]);
        if (!t) {
            return std::nullopt;
        }
        (i == 1 ? tool.version : tool.state) = std::move(t);
    }
    return tool;
}

}  // namespace

std::string_view as_str(Os v) {
    return kOs[static_cast<std::size_t>(v)];
}
std::string_view as_str(Architecture v) {
    return kArchitectures[static_cast<std::size_t>(v)];
}
std::string_view as_str(Reason v) {
    return kReasons[static_cast<std::size_t>(v)];
}
std::string_view as_str(ToolName v) {
    return kTools[static_cast<std::size_t>(v)];
}

std::optional<Os> os_from_str(std::string_view text) {
    return lookup<Os>(kOs, text);
}
std::optional<Architecture> architecture_from_str(std::string_view text) {
    return lookup<Architecture>(kArchitectures, text);
}
std::optional<ToolName> tool_name_from_str(std::string_view text) {
    return lookup<ToolName>(kTools, text);
}
// An unknown state word becomes Failed rather than refusing the inventory.
Reason reason_from_str(std::string_view text) {
    auto r = lookup<Reason>(kReasons, text);
    return r ? *r : Reason::Failed;
}

// Every check runs before the first move, so a refused inventory keeps its contents.
std::optional<Inventory> BatchInventory::accepted() && {
    if (!of_alphabet(os_version, version_char) || tools.size() > kMaxTools) {
        return std::nullopt;
    }
    // The set holds views into the tools' own strings, so the list must not change while the loop
    // runs.
    std::set<std::string_view> names;
    for (const BatchTool& t : tools) {
        // Equal has_value results mean that both or neither of version and state were given, and
        // either case refuses. The dereference of the state further down relies on this.
        if (!names.insert(t.name).second || t.version.has_value() == t.state.has_value()) {
            return std::nullopt;
        }
        if ((t.version && !of_alphabet(*t.version, version_char)) ||
            !of_alphabet(t.name, name_char)) {
            return std::nullopt;
        }
    }
    if (build_targets.size() > kMaxTargets) {
        return std::nullopt;
    }
    std::set<std::string_view> targets;
    for (const std::string& t : build_targets) {
        if (!targets.insert(t).second || !of_alphabet(t, name_char)) {
            return std::nullopt;
        }
    }
    Inventory out{architecture, os, std::move(os_version), {}, std::move(build_targets)};
    for (BatchTool& t : tools) {
        // Unknown tools are dropped only here, after they have counted towards the limit and
        // passed the same checks as known ones.
        auto name = tool_name_from_str(t.name);
        if (!name) {
            continue;
        }
        Tool tool{*name, std::move(t.version), std::nullopt};
        if (!tool.version) {
            tool.reason = reason_from_str(*t.state);
        }
        out.tools.push_back(std::move(tool));
    }
    std::stable_sort(out.tools.begin(), out.tools.end(),
                     [](const Tool& a, const Tool& b) { return a.name < b.name; });
    std::sort(out.build_targets.begin(), out.build_targets.end());
    return out;
}

std::optional<BatchInventory> read_inventory(const json::Value& value) {
    auto f = reader::record(value,
                            {{"architecture"}, {"os"}, {"osVersion"}, {"tools"}, {"buildTargets"}});
    if (!f) {
        return std::nullopt;
    }
    auto arch_word = reader::text(*(*f)[0]);
    auto os_word = reader::text(*(*f)[1]);
    auto version = reader::text(*(*f)[2]);
    const json::Array* tools = reader::array(*(*f)[3]);
    const json::Array* targets = reader::array(*(*f)[4]);
    if (!arch_word || !os_word || !version || tools == nullptr || targets == nullptr) {
        return std::nullopt;
    }
    // An unknown architecture or system fails the body, unlike an unknown tool name, which passes
    // through as text.
    auto arch = architecture_from_str(*arch_word);
    auto os = os_from_str(*os_word);
    if (!arch || !os) {
        return std::nullopt;
    }
    BatchInventory out{*arch, *os, std::move(*version), {}, {}};
    out.tools.reserve(tools->size());
    for (const json::Value& t : *tools) {
        auto tool = read_tool(t);
        if (!tool) {
            return std::nullopt;
        }
        out.tools.push_back(std::move(*tool));
    }
    out.build_targets.reserve(targets->size());
    for (const json::Value& t : *targets) {
        auto target = reader::text(t);
        if (!target) {
            return std::nullopt;
        }
        out.build_targets.push_back(std::move(*target));
    }
    return out;
}

}  // namespace agent_core::inventory
