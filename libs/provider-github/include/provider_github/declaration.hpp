#pragma once

// GitHub's provider declaration: the source's key, name and origins, and the
// provider's functions through which the engine and the connect flow reach
// everything GitHub-specific.

#include <string>

#include "source_exchange/declaration.hpp"

namespace provider_github {

// `api_origin` is where the REST API is served (https://api.github.com),
// `web_origin` where GitHub's pages are (https://github.com).
source_exchange::Declaration declaration(std::string api_origin, std::string web_origin);

}  // namespace provider_github
