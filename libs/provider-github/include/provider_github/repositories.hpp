#pragma once

// The listing phase of the repository intake: one page of the repositories
// GitHub gives the App installation, read into repository records, with the
// new and changed ones queued for inspection and, at the end of the list, the
// ids of the whole pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "provider_github/record.hpp"
#include "provider_github/state.hpp"
#include "source_exchange/exchange.hpp"

namespace provider_github::repositories {

// GET /installation/repositories?per_page=100&page=N.
source_exchange::Request request(std::uint32_t page);

state::Normalised normalise(const source_exchange::SourceReply& reply, const state::Slice& slice);
// The same, moving the slice on in place.
state::Answer normalise(const source_exchange::SourceReply& reply, state::Tracked& slice);

// One element of `repositories`, or none when it does not read as an entry.
std::optional<record::Repository> to_repository(const json::Value& element);

// The value with the NUL characters of every string and key removed, at every
// depth; of two keys that become equal, the later member stays.
json::Value without_nul(const json::Value& value);
std::string nul_free(std::string_view text);

// The pushed text of a push time: UTC, whole seconds, "Z".
std::string pushed_text(std::chrono::system_clock::time_point at);

// Whether a default branch has no piece that is exactly "." or "..".
bool usable_branch(std::string_view branch);

}  // namespace provider_github::repositories
