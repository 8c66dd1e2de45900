#pragma once

// The commands that act on the hub for the person at the command line:
// `pelko check create --from-file` and `pelko notify deliveries`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "failure.hpp"
#include "hub/client.hpp"

namespace cli::commands {

// The largest check file that is read.
inline constexpr std::size_t max_check_file_bytes = 1'048'576;

// A field of a check file, and what it holds.
struct CheckField {
    std::string_view key;
    std::string_view holds;
    bool timing = false;  // passed to the hub as it is
};
inline constexpr CheckField check_fields[] = {
    {"device", "the device's id, or its name exactly as the hub's Devices screen shows it"},
    {"name", "the check's name, unique on the device"},
    {"config", "the kind of check: an object of one key, the kind, holding its settings"},
    {"parent", "optional: a group check of the device that holds this one, its id or exact name"},
    {"intervalSeconds", "optional: seconds between runs (60)", true},
    {"retries", "optional: failed runs in a row before the check is DOWN (3)", true},
    {"retryIntervalSeconds", "optional: seconds between retries (20)", true},
    {"degradedThresholdMs",
     "optional: the response time in milliseconds above which the check is DEGRADED (1000)", true},
    {"invert", "optional: true counts a failure as UP and a success as DOWN", true},
};

// Adds the check a JSON file describes: {"device": id or exact name, "name",
// "config": a CheckConfigInput, and optionally "parent" and the timing
// fields}. Unlike the assistant's tool it takes the fields that hold
// secrets; it never prints them. `again` is the command as typed, which a
// refusal of a value the file holds suggests next; a file not of a check's
// shape (a field or a kind of check there is not) suggests the help.
Outcome<std::string> check_create_from_file(const hub::Client& hub,
                                            const std::filesystem::path& file, const Next& again);

// How many deliveries one listing shows: at most, and when not told.
inline constexpr int most_deliveries = 200;
inline constexpr int default_deliveries = 25;

// The latest deliveries, newest first, with the reason of each failure.
// `again` is the command as typed, with a limit of 1 to 200 in place of one
// out of that range: what a failure suggests next.
Outcome<std::string> notify_deliveries(const hub::Client& hub,
                                       const std::optional<std::string>& channel, int limit,
                                       const Next& again);

}  // namespace cli::commands
