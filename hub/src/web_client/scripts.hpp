#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hub::web_client::scripts {

// The CSP hash sources ("'sha256-…='") of the inline scripts of an HTML
// page, in document order; scripts with a src attribute are not hashed.
std::vector<std::string> inline_script_hashes(std::string_view html);

}  // namespace hub::web_client::scripts
