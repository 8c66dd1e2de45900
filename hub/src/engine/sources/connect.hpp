#pragma once

// Checking what the operator hands in to connect an account by hand, and the
// first sync of a connected account.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sources/acquisition/app_key.hpp"
#include "engine/sources/sources.hpp"

namespace hub::engine::sources::connect {

inline constexpr std::size_t label_clean_limit = 256;
inline constexpr std::size_t label_most = 64;

// The cleaned, trimmed label of 1 to 64 characters, or nothing.
std::optional<std::string> label(std::string_view text);

struct Checked {
    std::string label;
    acquisition::AppKey key;
};

// The label first, then the key; only the first problem is reported.
std::expected<Checked, Error> check(std::string_view label, std::string_view app_id,
                                    std::string_view installation_id, std::string_view pem);

// Starts the account's first sync in a task of its own and returns at once.
void first_run(Scheduling scheduling, SourceAccountId account);

}  // namespace hub::engine::sources::connect
