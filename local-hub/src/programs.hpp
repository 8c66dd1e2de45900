#pragma once

// The hub's programs: those this launcher carries (in its own folder) and
// those installed in the hub folder's programs/, with their digests.

#include <filesystem>
#include <string>
#include <vector>

#include "failure.hpp"
#include "hub_folder.hpp"
#include "records.hpp"

namespace pelko::local_hub {

// The programs installed together, the launcher first.
const std::vector<std::string>& program_names();

// The folder of the running launcher.
Result<std::filesystem::path> carried_folder();

// The carried programs' version (this launcher's) and digests.
Result<Installed> carried_programs(const std::filesystem::path& folder);

// Copies the carried programs into programs.next/, then swaps it in for
// programs/ by a rename; the old programs are removed afterwards.
Result<Installed> install_programs(const HubFolder& hub, const std::filesystem::path& carried);

}  // namespace pelko::local_hub
