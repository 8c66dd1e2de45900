#pragma once

// What the publishing run needs around signing: the whole seconds a
// signature is dated with, the bucket key of a job's file, and the message
// for a signature that does not verify.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "fleet/builds/model.hpp"

namespace hub::fleet::builds::publishing::signature {

// Whole Unix seconds (the fraction dropped), or "The job's upload time is
// before 1970; the hub cannot sign it."
std::expected<std::uint64_t, std::string> signed_time(Instant at);

// "<target>/<MAJOR.MINOR.PATCH>/<file>".
std::string object(const BuildJob& job, std::string_view file);

// "The hub's signature of <file> does not verify for <version> with
// PELKO_UPDATER_PUBLIC_KEY."
std::string unsigned_message(std::string_view file, std::string_view version);

}  // namespace hub::fleet::builds::publishing::signature
