/*
 * Orders devices in memory and cuts pages from that order. key_of turns a status or uptime into an
 * integer where smaller comes first, arrange filters and sorts by it, and page finds the place
 * after a cursor and copies out the edges. The sort and the page search share the same comparison,
 * so a list must be paged with the order it was arranged in. cursor and decode are inverses and
 * must change together.
 */
#include "fleet/devices/graphql/standing/ranking.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "fleet/devices/page.hpp"
#include "text.hpp"

namespace hub::fleet::devices::graphql::standing::ranking {

namespace {

// The largest key, so devices without a ratio sort after those with one; a ratio of 1.0 has the
// key 3ff0000000000000.
constexpr std::uint64_t kNoRatio = ~std::uint64_t{0};

// Worst first. These numbers are written into cursors, so renumbering them shifts the place that a
// cursor already handed out points to.
std::uint64_t status_key(Status s) {
    switch (s) {
        case Status::Down:
            return 0;
        case Status::Degraded:
            return 1;
        case Status::Unknown:
            return 2;
        case Status::Maintenance:
            return 3;
        case Status::Up:
            return 4;
    }
    return 2;
}

// Name order never gets here: cursor and decode both return before asking for a label.
std::string_view label(DeviceSort order) {
    return order == DeviceSort::Status ? "status" : "uptime";
}

bool before(std::uint64_t key, std::string_view name, std::uint64_t other_key,
            std::string_view other_name) {
    if (key != other_key) {
        return key < other_key;
    }
    return name < other_name;
}

}  // namespace

std::uint64_t key_of(DeviceSort order, const Device& device, const Readings& readings) {
    switch (order) {
        case DeviceSort::Name:
            return 0;
        case DeviceSort::Status: {
            auto it = readings.statuses.find(device.id);
            // A device without a reading ranks as Unknown, the same key 2 that status_key gives.
            return it == readings.statuses.end() ? 2 : status_key(it->second);
        }
        case DeviceSort::Uptime: {
            auto it = readings.uptimes.find(device.id);
            // For ratios of zero and above, the bits of a double sort as integers just as the
            // values do: 0.5 is 3fe0000000000000, below 1.0. The key also passes through a cursor
            // without rounding.
            return it == readings.uptimes.end() ? kNoRatio
                                                : std::bit_cast<std::uint64_t>(it->second);
        }
    }
    return 0;
}

std::vector<Ranked> arrange(std::vector<Device> devices, DeviceSort order, const Readings& readings,
                            const std::vector<Status>& statuses) {
    std::vector<Ranked> out;
    out.reserve(devices.size());
    for (Device& d : devices) {
        if (!statuses.empty()) {
            auto it = readings.statuses.find(d.id);
            // The same fallback as in key_of, so asking for Unknown also finds devices without a
            // reading.
            const Status s = it == readings.statuses.end() ? Status::Unknown : it->second;
            if (std::find(statuses.begin(), statuses.end(), s) == statuses.end()) {
                continue;
            }
        }
        // The key is taken before the device is moved into the result.
        const std::uint64_t key = key_of(order, d, readings);
        out.push_back(Ranked{key, std::move(d)});
    }
    std::stable_sort(out.begin(), out.end(), [](const Ranked& a, const Ranked& b) {
        return before(a.key, a.device.name, b.key, b.device.name);
    });
    return out;
}

RankedPage page(const std::vector<Ranked>& ranked, DeviceSort order,
                const std::optional<Place>& after, std::int32_t first) {
    auto start = ranked.begin();
    if (after) {
        // Needs the list sorted by the same comparison. The search skips entries at or before the
        // place, so the place itself need not exist any more: after key 1 and name b, the entries
        // (0, a), (1, b), (1, c) start at (1, c).
        start = std::partition_point(ranked.begin(), ranked.end(), [&](const Ranked& r) {
            return !before(after->key, after->name, r.key, r.device.name);
        });
    }
    RankedPage out;
    const auto size = static_cast<std::size_t>(std::max(first, 0));
    // Collects one edge more than asked to learn whether a next page exists. With first 2 and
    // three devices left, three are collected, has_next is set and the third is dropped. A
    // negative first counts as 0 and gives no edges.
    for (auto it = start; it != ranked.end() && out.edges.size() <= size; ++it) {
        out.edges.emplace_back(cursor(order, it->key, it->device.name), it->device);
    }
    out.has_next = out.edges.size() > size;
    if (out.has_next) {
        out.edges.pop_back();
    }
    return out;
}

std::string cursor(DeviceSort order, std::uint64_t key, std::string_view name) {
    if (order == DeviceSort::Name) {
        return page::encode_cursor(name);
    }
    // The key is padded to 16 hex digits, which decode relies on: uptime 0.5 gives
    // s1.uptime.3fe0000000000000. and then the encoded name.
    return fmt::format("s1.{}.{:016x}.{}", label(order), key, page::encode_cursor(name));
}

std::expected<Place, api_errors::FieldError> decode(DeviceSort order, std::string_view text) {
    if (order == DeviceSort::Name) {
        auto name = page::decode_cursor(text);
        if (!name) {
            return std::unexpected(std::move(name.error()));
        }
        // Key 0 matches what key_of gives under name order, leaving the name to decide.
        return Place{0, std::move(*name)};
    }
    auto bad = [] {
        return std::unexpected(api_errors::FieldError::make("after", kBadRankedCursor));
    };
    if (!text.starts_with("s1.")) {
        return bad();
    }
    std::string_view rest = text.substr(3);
    const std::size_t dot = rest.find('.');
    // A cursor made for the other ranked order is refused, as its key would mean something else
    // here.
    if (dot == std::string_view::npos || rest.substr(0, dot) != label(order)) {
        return bad();
    }
    rest = rest.substr(dot + 1);
    const std::size_t second = rest.find('.');
    // The second dot must follow exactly 16 digits. This also rejects a missing dot and keeps the
    // key within 64 bits.
    if (second != 16) {
        return bad();
    }
    std::uint64_t key = 0;
    for (char c : rest.substr(0, 16)) {
        const int v = text::hex_value(c);
        if (v < 0) {
            return bad();
        }
        key = key * 16 + static_cast<std::uint64_t>(v);
    }
    // Position 17 is just past the digits and their dot, which the check above proved to exist. A
    // bad name part gets the ranked message instead of the page module's own error.
    auto name = page::decode_cursor(rest.substr(17));
    if (!name) {
        return bad();
    }
    return Place{key, std::move(*name)};
}

}  // namespace hub::fleet::devices::graphql::standing::ranking
