#pragma once

// A device's drives as its listing shows them, the words of their kinds, the
// reading back of a stored drive row, the split by mount points, and the
// reader of the JSON block-device listing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace agent_core::readings::drives {

enum class DriveKind : std::uint8_t { Nvme, Ssd, Hdd, Disk };

std::string_view as_str(DriveKind kind);
// Exactly "nvme", "ssd", "hdd" or "disk"; any other text, other letter cases
// included, gives nothing.
std::optional<DriveKind> drive_kind_from_str(std::string_view stored);

// The drive columns of one stored row, as the store selects them.
struct DriveRow {
    std::string name;
    std::string kind;
    std::int64_t size_bytes = 0;
    std::vector<std::string> mounts;
};

// A stored row that names no known kind or holds a negative size.
struct Unreadable {};

struct Drive {
    std::string name;  // the kernel name exactly as listed
    DriveKind kind = DriveKind::Disk;
    std::uint64_t size_bytes = 0;
    std::vector<std::string> mounts;  // ascending by bytes, no duplicates

    static std::expected<Drive, Unreadable> try_from(DriveRow row);

    friend bool operator==(const Drive&, const Drive&) = default;
};

struct Split {
    std::vector<Drive> mounted;
    std::vector<Drive> unmounted;
};

// Both lists keep the order given.
Split split_by_mounts(std::vector<Drive> drives);

// A listing value that one version of the tool prints as a number, another
// as a boolean or a text.
struct Loose {
    std::variant<std::uint64_t, bool, std::string> value;
    friend bool operator==(const Loose&, const Loose&) = default;
};

// Why a listing was refused as a whole; the text is for logs only.
struct ListingError {
    std::string reason;
};

// The whole disks of an "lsblk -J -b" listing (with MOUNTPOINTS or the
// older MOUNTPOINT column), sorted by name, without repeated names, at most
// 32; each with the operator's mount points of its partitions to depth 8.
// Refused whole when the output is not one such JSON document.
std::expected<std::vector<Drive>, ListingError> drives(std::string_view output);

}  // namespace agent_core::readings::drives
