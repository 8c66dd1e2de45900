/*
 * Gives the publishing run its signing date, its bucket keys and one failure sentence, through
 * plain functions that keep no state between calls.
 */
#include "fleet/builds/publishing/signature.hpp"

#include <fmt/format.h>

#include <chrono>

#include "fleet/builds/version.hpp"

namespace hub::fleet::builds::publishing::signature {

std::expected<std::uint64_t, std::string> signed_time(Instant at) {
    // The floor goes toward minus infinity, not toward zero: half a second before 1970 becomes -1
    // and is refused, while 1.9 s after it becomes 1.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
    if (seconds < 0) {
        return std::unexpected(
            std::string("The job's upload time is before 1970; the hub cannot sign it."));
    }
    return static_cast<std::uint64_t>(seconds);
}

std::string object(const BuildJob& job, std::string_view file) {
    return fmt::format("{}/{}/{}", stored(job.target), version::to_string(job.version), file);
}

std::string unsigned_message(std::string_view file, std::string_view version) {
    return fmt::format(
        "The hub's signature of {} does not verify for {} with PELKO_UPDATER_PUBLIC_KEY.", file,
        version);
}

}  // namespace hub::fleet::builds::publishing::signature
