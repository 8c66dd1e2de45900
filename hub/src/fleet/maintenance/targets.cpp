/*
 * Turns the target entries an operator submits into typed targets, or into the list of problems
 * with them. `validate` first refuses an empty or oversized list outright, then passes each entry
 * through `one`, which picks the rules by the entry's type. Good targets and problems are gathered
 * side by side, and a single problem means that no targets are returned.
 */
#include "fleet/maintenance/targets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "fleet/maintenance/detail/entered_text.hpp"
#include "ids.hpp"
#include "text.hpp"

namespace hub::fleet::maintenance::targets {

namespace {

using api_errors::FieldError;
using detail::characters;
using detail::trimmed;

// The target, or the sentence that says why it is not one.
std::expected<Target, std::string_view> one(const TargetEntry& entry) {
    // A view into the entry's own text, so nothing is copied until the tag is built at the end.
    const std::string_view text = trimmed(entry.text);
    switch (entry.type) {
        case TargetType::Device:
            if (auto id = ids::parse_uuid(text)) {
                return Target{DeviceId{*id}};
            }
            return std::unexpected("a device target must be a device ID.");
        case TargetType::Check:
            if (auto id = ids::parse_uuid(text)) {
                return Target{CheckId{*id}};
            }
            return std::unexpected("a check target must be a check ID.");
        case TargetType::Tag:
            // Only tags go on to the text rules below; both id kinds have returned by now.
            break;
    }
    if (text.empty()) {
        return std::unexpected("the tag is empty.");
    }
    if (!text::is_plain(text)) {
        return std::unexpected("a tag cannot contain control characters or text-direction marks.");
    }
    if (characters(text) > kLongestTag) {
        return std::unexpected("a tag is at most 32 characters.");
    }
    return Target{std::string(text)};
}

// Compares parsed values, so one UUID written in two forms counts as a repeat, while a device and
// a check with the same UUID stay two targets.
bool same(const Target& a, const Target& b) {
    return a.what == b.what;
}

}  // namespace

std::expected<std::vector<Target>, std::vector<FieldError>> validate(
    const std::vector<TargetEntry>& submitted) {
    if (submitted.empty()) {
        return std::unexpected(std::vector<FieldError>{
            FieldError::make("targets", "Choose at least one device, check or tag.")});
    }
    // Counted as submitted, before repeats go.
    if (submitted.size() > kMostTargets) {
        return std::unexpected(std::vector<FieldError>{FieldError::make(
            "targets", fmt::format("A window can have at most {} targets.", kMostTargets))});
    }
    std::vector<Target> accepted;
    std::vector<FieldError> problems;
    for (std::size_t i = 0; i < submitted.size(); ++i) {
        auto target = one(submitted[i]);
        if (!target) {
            // Positions count from 1: an empty tag at index 2 gives "Target 3: the tag is empty."
            problems.push_back(
                FieldError::make("targets", fmt::format("Target {}: {}", i + 1, target.error())));
            // Going on to the next entry lets one answer list every bad target.
            continue;
        }
        if (std::none_of(accepted.begin(), accepted.end(),
                         [&](const Target& t) { return same(t, *target); })) {
            accepted.push_back(std::move(*target));
        }
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    return accepted;
}

}  // namespace hub::fleet::maintenance::targets
