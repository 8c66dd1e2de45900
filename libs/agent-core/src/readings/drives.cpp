/*
 * Converts drive kinds to and from their stored words, builds drives from stored rows and splits
 * them by whether they have mounts.
 */
#include "agent_core/readings/drives.hpp"

#include <array>
#include <utility>

namespace agent_core::readings::drives {

namespace {

// Indexed by the value of DriveKind, so the order must follow the enumerators.
constexpr std::array<std::string_view, 4> kWords{"nvme", "ssd", "hdd", "disk"};

}  // namespace

std::string_view as_str(DriveKind kind) {
    return kWords[static_cast<std::size_t>(kind)];
}

std::optional<DriveKind> drive_kind_from_str(std::string_view stored) {
    for (std::size_t i = 0; i < kWords.size(); ++i) {
        if (kWords[i] == stored) {
            return static_cast<DriveKind>(i);
        }
    }
    return std::nullopt;
}

std::expected<Drive, Unreadable> Drive::try_from(DriveRow row) {
    auto kind = drive_kind_from_str(row.kind);
    // A negative size must be refused before the cast below would turn it into a huge one.
    if (!kind || row.size_bytes < 0) {
        return std::unexpected(Unreadable{});
    }
    return Drive{std::move(row.name), *kind, static_cast<std::uint64_t>(row.size_bytes),
                 std::move(row.mounts)};
}

Split split_by_mounts(std::vector<Drive> drives) {
    Split out;
    for (Drive& d : drives) {
        (d.mounts.empty() ? out.unmounted : out.mounted).push_back(std::move(d));
    }
    return out;
}

}  // namespace agent_core::readings::drives
