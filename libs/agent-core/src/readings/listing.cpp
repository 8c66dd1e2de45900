// The JSON block-device listing: read whole into nodes (a wrong type
// anywhere refuses it), then each top-level disk becomes a drive.

#include <algorithm>
#include <limits>

#include "agent_core/readings/drives.hpp"
#include "agent_core/readings/rates.hpp"
#include "agent_core/readings/readings.hpp"
#include "json/read.hpp"

namespace agent_core::readings::drives {

namespace {

// Applied at the end of drives(), after sorting and removing repeats, so the entries kept are the
// first 32 in byte order of name.
constexpr std::size_t kMaxDrives = 32;
constexpr std::size_t kMaxMounts = 32;
// Mount points of descendants this far below the disk count.
constexpr std::size_t kMountDepth = 8;
// Sizes are held unsigned, yet size_of refuses one above the signed 64-bit maximum.
constexpr std::uint64_t kMaxSize = std::numeric_limits<std::int64_t>::max();

// An empty optional stands for an absent key as well as for a null one. The Loose fields keep the
// form the listing used (number, boolean or text); size_of and rotating interpret them later.
struct Node {
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::optional<Loose> size;
    std::optional<Loose> rota;
    std::optional<std::string> tran;
    std::vector<std::string> mountpoints;  // non-null elements
    std::optional<std::string> mountpoint;
    std::vector<Node> children;
};

using Read = std::expected<void, ListingError>;

Read refuse(std::string reason) {
    return std::unexpected(ListingError{std::move(reason)});
}

Read text_or_null(const json::Value& v, std::optional<std::string>& out, std::string_view key) {
    if (v.is_null()) {
        return {};
    }
    if (const auto* s = v.if_string()) {
        out = *s;
        return {};
    }
    return refuse(std::string(key) + " is not a text");
}

// Judges the JSON type, not the meaning. A text such as "abc" for a size passes here and later
// costs just that drive, while a negative or fractional number refuses the whole listing.
Read loose_or_null(const json::Value& v, std::optional<Loose>& out, std::string_view key) {
    if (v.is_null()) {
        return {};
    }
    if (const auto* n = v.if_number()) {
        if (auto u = n->to_uint64()) {
            out = Loose{*u};
            return {};
        }
        return refuse(std::string(key) + " is not a whole number of at least 0");
    }
    if (const auto* b = v.if_bool()) {
        out = Loose{*b};
        return {};
    }
    if (const auto* s = v.if_string()) {
        out = Loose{*s};
        return {};
    }
    return refuse(std::string(key) + " is neither a number, a boolean nor a text");
}

// Fills out in place and calls itself for children. After a refusal out may be half filled, so the
// caller must drop it. Keys not named below are ignored, whatever their type.
Read node_of(const json::Value& v, Node& out) {
    const auto* object = v.if_object();
    if (object == nullptr) {
        return refuse("a block device is not an object");
    }
    for (const auto& member : *object) {
        const auto& key = member.key;
        const auto& value = member.value;
        // Starts as success, so the branches that never assign r, and unknown keys, pass the check
        // at the end of the loop.
        Read r;
        if (key == "name") {
            r = text_or_null(value, out.name, key);
        } else if (key == "type") {
            r = text_or_null(value, out.type, key);
        } else if (key == "size") {
            r = loose_or_null(value, out.size, key);
        } else if (key == "rota") {
            r = loose_or_null(value, out.rota, key);
        } else if (key == "tran") {
            r = text_or_null(value, out.tran, key);
        } else if (key == "mountpoint") {
            r = text_or_null(value, out.mountpoint, key);
        } else if (key == "mountpoints") {
            if (value.is_null()) {
                continue;
            }
            const auto* list = value.if_array();
            if (list == nullptr) {
                return refuse("mountpoints is not an array");
            }
            for (const auto& element : *list) {
                if (element.is_null()) {
                    continue;
                }
                const auto* s = element.if_string();
                if (s == nullptr) {
                    return refuse("a mount point is not a text");
                }
                out.mountpoints.push_back(*s);
            }
        } else if (key == "children") {
            // There is no null case here, unlike mountpoints: anything but an array refuses the
            // listing.
            const auto* list = value.if_array();
            if (list == nullptr) {
                return refuse("children is not an array");
            }
            // Sized before the loop, so a child can be read straight into its slot and no later
            // growth moves it. The read goes down through all levels; kMountDepth limits just the
            // collecting of mounts.
            out.children.resize(list->size());
            for (std::size_t k = 0; k < list->size(); ++k) {
                if (auto child = node_of((*list)[k], out.children[k]); !child) {
                    return child;
                }
            }
        }
        if (!r) {
            return r;
        }
    }
    return {};
}

// The leading slash drops entries that are not paths, such as "[SWAP]"; is_operator_mount then
// drops system ones, such as "/run/lock".
bool acceptable_mount(std::string_view m) {
    return label(m) && m.starts_with('/') && labels::is_operator_mount(m);
}

// The disk itself is depth 0, so nodes at depth 8 still add their mounts but their children are
// not visited. The same path can be added twice, from both mount keys or from two nodes; drive()
// removes the repeats.
void collect_mounts(const Node& node, std::size_t depth, std::vector<std::string>& out) {
    for (const auto& m : node.mountpoints) {
        if (acceptable_mount(m)) {
            out.push_back(m);
        }
    }
    if (node.mountpoint && acceptable_mount(*node.mountpoint)) {
        out.push_back(*node.mountpoint);
    }
    if (depth < kMountDepth) {
        for (const auto& child : node.children) {
            collect_mounts(child, depth + 1, out);
        }
    }
}

// Gives a size from 1 to kMaxSize or nothing. A number is taken as it is, a text is trimmed first
// (" 512 " gives 512), and a boolean leaves bytes empty.
std::optional<std::uint64_t> size_of(const std::optional<Loose>& size) {
    if (!size) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> bytes;
    if (const auto* n = std::get_if<std::uint64_t>(&size->value)) {
        bytes = *n;
    } else if (const auto* s = std::get_if<std::string>(&size->value)) {
        bytes = text::unsigned_integer(text::trim(*s));
    }
    if (!bytes || *bytes == 0 || *bytes > kMaxSize) {
        return std::nullopt;
    }
    return bytes;
}

// Answers for 0, 1, a boolean, or the texts "0" and "1". Anything else, such as 2, counts as
// unknown rather than as true.
std::optional<bool> rotating(const std::optional<Loose>& rota) {
    if (!rota) {
        return std::nullopt;
    }
    if (const auto* n = std::get_if<std::uint64_t>(&rota->value)) {
        if (*n <= 1) {
            return *n == 1;
        }
        return std::nullopt;
    }
    if (const auto* b = std::get_if<bool>(&rota->value)) {
        return *b;
    }
    // std::get throws on any other form, so this relies on loose_or_null storing a number, a
    // boolean or a text and nothing else. A new form there needs a branch here.
    const auto t = text::trim(std::get<std::string>(rota->value));
    if (t == "0" || t == "1") {
        return t == "1";
    }
    return std::nullopt;
}

// Returns nothing for a node that is no usable drive, which skips it without refusing the listing.
std::optional<Drive> drive(const Node& node) {
    if (!node.name || !label(*node.name)) {
        return std::nullopt;
    }
    const std::string_view name = *node.name;
    // An empty optional differs from "disk", so a node without a type is dropped here too.
    if (node.type != "disk" || name.starts_with("loop") || name.starts_with("ram") ||
        name.starts_with("zram")) {
        return std::nullopt;
    }
    const auto size = size_of(node.size);
    if (!size) {
        return std::nullopt;
    }
    std::vector<std::string> mounts;
    collect_mounts(node, 0, mounts);
    // std::unique removes neighbours only, hence the sort first. The cap comes last so that
    // repeats use up no places: 40 entries with 10 repeats leave 30, and none is cut.
    std::sort(mounts.begin(), mounts.end());
    mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
    if (mounts.size() > kMaxMounts) {
        mounts.resize(kMaxMounts);
    }
    // The transport decides before the rota flag. With neither a "nvme" transport nor a readable
    // flag the kind stays the general Disk.
    DriveKind kind = DriveKind::Disk;
    if (node.tran == "nvme") {
        kind = DriveKind::Nvme;
    } else if (auto r = rotating(node.rota)) {
        kind = *r ? DriveKind::Hdd : DriveKind::Ssd;
    }
    return Drive{*node.name, kind, *size, std::move(mounts)};
}

}  // namespace

std::expected<std::vector<Drive>, ListingError> drives(std::string_view output) {
    auto document = json::parse(output);
    if (!document) {
        return std::unexpected(ListingError{json::describe(document.error())});
    }
    // This pointer and the ones taken from it below point into document, which must stay alive
    // until the nodes have been read.
    const auto* listing = document->if_object();
    if (listing == nullptr) {
        return std::unexpected(ListingError{"the listing is not an object"});
    }
    const auto* devices = listing->find("blockdevices");
    if (devices == nullptr) {
        return std::unexpected(ListingError{"the listing has no blockdevices"});
    }
    const auto* list = devices->if_array();
    if (list == nullptr) {
        return std::unexpected(ListingError{"blockdevices is not an array"});
    }
    std::vector<Node> nodes(list->size());
    for (std::size_t k = 0; k < list->size(); ++k) {
        if (auto read = node_of((*list)[k], nodes[k]); !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    std::vector<Drive> out;
    for (const auto& node : nodes) {
        if (auto d = drive(node)) {
            out.push_back(std::move(*d));
        }
    }
    // The stable sort keeps equal names in listing order, so std::unique retains the drive listed
    // first. Two entries named "sda" leave the earlier one with its size and mounts.
    std::stable_sort(out.begin(), out.end(),
                     [](const Drive& a, const Drive& b) { return a.name < b.name; });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const Drive& a, const Drive& b) { return a.name == b.name; }),
              out.end());
    if (out.size() > kMaxDrives) {
        out.resize(kMaxDrives);
    }
    return out;
}

}  // namespace agent_core::readings::drives
