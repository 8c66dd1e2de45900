#pragma once

// The hub's programs: those this launcher carries (in its own folder) and
// those installed in the hub folder's programs/, with their digests.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "hub_folder.hpp"
#include "records.hpp"

namespace pelko::local_hub {

// The programs installed together, the launcher first.
const std::vector<std::string>& program_names();
// Those installed with them when they are carried too.
const std::vector<std::string>& optional_program_names();

// The relay the link gets of its own where none is named: carried by a
// build, not every bundle.
inline constexpr std::string_view relay_program = "pelko-link-relay";

// The folder of the running launcher.
Result<std::filesystem::path> carried_folder();

// The carried programs' version (this launcher's) and digests.
Result<Installed> carried_programs(const std::filesystem::path& folder);

// Copies the carried programs (the optional ones that are there too) into
// programs.next/, then swaps it in for
// programs/ by a rename; the old programs are removed afterwards.
Result<Installed> install_programs(const HubFolder& hub, const std::filesystem::path& carried);

}  // namespace pelko::local_hub
