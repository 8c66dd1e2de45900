#pragma once

// What a live read of a repository is asked with: the repository the access
// decision admitted and the client's `fresh` choice. Views that read GitHub
// again later (a commit's or a pull request's checks) keep a copy, so that
// those reads go to the same repository the same way.

#include "work/projects/forge/reach.hpp"

namespace hub::work::projects::forge {

struct Asked {
    Target target;
    bool fresh = false;  // a kept reply 5 seconds old or older is not used
};

}  // namespace hub::work::projects::forge
