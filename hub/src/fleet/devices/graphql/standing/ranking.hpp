#pragma once

// Ranking a device list by worst status or lowest uptime in memory, with
// the name as tie-break, and the ranked cursor "s1.<order>.<key>.<name
// cursor>" that marks a place in that order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api_errors.hpp"
#include "fleet/devices/model.hpp"
#include "status.hpp"

namespace hub::fleet::devices::graphql {

enum class DeviceSort { Name, Status, Uptime };

namespace standing::ranking {

using hub::status::Status;

inline constexpr std::string_view kBadRankedCursor =
    "That page cursor is not valid for this order. Start again from the first page.";

struct Readings {
    std::unordered_map<DeviceId, Status> statuses;
    std::unordered_map<DeviceId, double> uptimes;
};

struct Ranked {
    std::uint64_t key = 0;
    Device device;
};

// A decoded `after`: a name cursor is key 0 with its name.
struct Place {
    std::uint64_t key = 0;
    std::string name;
};

std::uint64_t key_of(DeviceSort order, const Device& device, const Readings& readings);

// Drops the devices whose status is not asked for (an empty list asks for
// all) and sorts the rest by key, then name bytes.
std::vector<Ranked> arrange(std::vector<Device> devices, DeviceSort order, const Readings& readings,
                            const std::vector<Status>& statuses);

struct RankedPage {
    std::vector<std::pair<std::string, Device>> edges;  // cursor and device
    bool has_next = false;
};
RankedPage page(const std::vector<Ranked>& ranked, DeviceSort order,
                const std::optional<Place>& after, std::int32_t first);

std::string cursor(DeviceSort order, std::uint64_t key, std::string_view name);
std::expected<Place, api_errors::FieldError> decode(DeviceSort order, std::string_view text);

}  // namespace standing::ranking
}  // namespace hub::fleet::devices::graphql
