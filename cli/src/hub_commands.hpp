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
                                            const std::filesystem::path& file,
                                            std::string_view again);

// The latest deliveries, newest first, with the reason of each failure.
Outcome<std::string> notify_deliveries(const hub::Client& hub,
                                       const std::optional<std::string>& channel, int limit);

}  // namespace cli::commands
