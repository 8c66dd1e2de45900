#pragma once

// Minting an installation token: the API path and the reader of GitHub's
// reply, which wipes the token from the parsed reply before dropping it.

#include <expected>
#include <string>
#include <string_view>

#include "source_exchange/exchange.hpp"
#include "source_exchange/registration.hpp"

namespace provider_github::app_token {

std::string mint_path(std::string_view installation_id);

std::expected<source_exchange::InstallationToken, source_exchange::Problem> parse_minted(
    std::string_view body);

}  // namespace provider_github::app_token
