#pragma once

// The fixed environment of every build step: a few variables kept from the
// application's own, a search path of known tool folders, variables that
// keep the tools quiet and free of the user's git configuration, and the
// step's own variables.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pelko_desktop::builder {

using Variables = std::vector<std::pair<std::string, std::string>>;

struct Environment {
    Variables inherited;
    std::vector<std::filesystem::path> folders;

    static Environment from_parent(const Variables& parent);
    // The application's own environment (environ, in its order).
    static Variables of_process();

    // The whole environment of one step: a later pair of a name wins.
    Variables for_step(const Variables& step) const;
};

}  // namespace pelko_desktop::builder
