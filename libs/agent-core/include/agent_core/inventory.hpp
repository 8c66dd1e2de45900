#pragma once

// A device's inventory as an agent reports it inside a batch: processor,
// operating system and version, the developer tools it looked for and the
// build targets installed, with the rules that accept it. Tool names this
// version does not know are accepted when well formed and then dropped, so
// that a later agent is not refused by this hub.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace agent_core::inventory {

enum class Os : std::uint8_t { Macos, Linux };
enum class Architecture : std::uint8_t { Aarch64, X86_64 };
// Why a tool gave no version; Failed stands for every reason this hub does
// not know.
enum class Reason : std::uint8_t { TimedOut, Exited, NoVersion, Failed };
// In this order, which also sorts tools.
enum class ToolName : std::uint8_t {
    Git,
    Rustc,
    Cargo,
    CargoNextest,
    Sccache,
    Bun,
    Node,
    Xcodebuild,
    Docker,
    Podman,
    Nix,
    Claude,
    Codex,
};

// The words, the same on the wire and in storage.
std::string_view as_str(Os v);
std::string_view as_str(Architecture v);
std::string_view as_str(Reason v);
std::string_view as_str(ToolName v);
// Exact, case-sensitive.
std::optional<Os> os_from_str(std::string_view text);
std::optional<Architecture> architecture_from_str(std::string_view text);
std::optional<ToolName> tool_name_from_str(std::string_view text);
// "timed_out", "exited", "no_version"; Failed for any other text.
Reason reason_from_str(std::string_view text);

struct Tool {
    ToolName name = ToolName::Git;
    // Exactly one of the two: the version of a usable tool, or why not.
    std::optional<std::string> version;
    std::optional<Reason> reason;
    friend bool operator==(const Tool&, const Tool&) = default;
};

struct Inventory {
    Architecture architecture = Architecture::X86_64;
    Os os = Os::Linux;
    std::string os_version;
    std::vector<Tool> tools;                 // by ToolName order
    std::vector<std::string> build_targets;  // ascending by bytes
    friend bool operator==(const Inventory&, const Inventory&) = default;
};

struct BatchTool {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> state;
};

struct BatchInventory {
    Architecture architecture = Architecture::X86_64;
    Os os = Os::Linux;
    std::string os_version;
    std::vector<BatchTool> tools;
    std::vector<std::string> build_targets;

    // Nothing when a rule fails: no trimming, no partial inventory.
    std::optional<Inventory> accepted() &&;
};

// The "inventory" record of a batch; nothing when it does not read (an
// unknown "os" or "architecture" word included).
std::optional<BatchInventory> read_inventory(const json::Value& value);

}  // namespace agent_core::inventory
