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

// Adds the check a JSON file describes: {"device": id or exact name, "name",
// "config": a CheckConfigInput, and optionally "parent" and the timing
// fields}. Unlike the assistant's tool it takes the fields that hold
// secrets; it never prints them. `again` is the command as typed, which a
// refusal of what the file holds suggests next.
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
