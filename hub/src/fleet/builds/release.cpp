/*
 * Applies the rules for new releases without touching the database. validate() turns raw input
 * into a ValidRelease, and check_new() then compares that version with the builds already known
 * for each target. next_version() proposes a number from the same list. Both rely on
 * takes_version() to decide which builds still occupy their version.
 */
#include "fleet/builds/release.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "fleet/builds/detail/utf8.hpp"
#include "text.hpp"

namespace hub::fleet::builds::release {

namespace {

constexpr std::string_view kBadVersion = "Use three numbers with dots between, such as 0.1.12.";
constexpr std::string_view kBadCommit = "Use the 40 hex digits of a commit of main.";
constexpr std::string_view kNoTarget = "Select at least one target.";
constexpr std::size_t kCommitDigits = 40;
constexpr std::uint32_t kLastPatch = 999999999;

// Trims, then requires exactly 40 hex digits and lowers A to F, so that one commit has one stored
// spelling whichever case was typed.
std::optional<std::string> commit_of(std::string_view typed) {
    const std::string_view commit = detail::trim(typed);
    if (commit.size() != kCommitDigits) {
        return std::nullopt;
    }
    std::string out(commit);
    for (char& c : out) {
        if (hub::text::hex_value(c) < 0) {
            return std::nullopt;
        }
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

bool takes_version(const Built& b) {
    return counts_as_build(b.state) || (b.state == JobState::Failed && b.feed_sent);
}

std::expected<ValidRelease, std::vector<api_errors::FieldError>> validate(
    const ReleaseInput& input) {
    std::vector<api_errors::FieldError> errors;
    auto version = version::parse(detail::trim(input.version));
    if (!version) {
        errors.push_back(api_errors::FieldError::make("version", kBadVersion));
    }
    auto commit = commit_of(input.commit);
    if (!commit) {
        errors.push_back(api_errors::FieldError::make("commit", kBadCommit));
    }
    std::vector<Target> targets = input.targets;
    // std::unique drops only adjacent equals, so the sort must come first: B, A, B becomes A, B, B
    // and then A, B.
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    if (targets.empty()) {
        errors.push_back(api_errors::FieldError::make("targets", kNoTarget));
    }
    if (!errors.empty()) {
        return std::unexpected(std::move(errors));
    }
    // Both dereferences hold because a failed version or commit has added an error and returned
    // above.
    return ValidRelease{*version, std::move(*commit), std::move(targets)};
}

// Targets are checked in the order given and the first refusal ends the search, so later targets
// go unreported.
std::optional<api_errors::FieldError> check_new(const Version& version,
                                                const std::vector<Target>& targets,
                                                const std::vector<Built>& built) {
    for (Target target : targets) {
        std::optional<Version> published;
        for (const Built& b : built) {
            if (b.target == target && b.state == JobState::Published) {
                published = std::max(published.value_or(b.version), b.version);
            }
        }
        // With 0.1.12 published, 0.1.12 and 0.1.11 are refused here and 0.1.13 goes on to the next
        // check.
        if (published && version <= *published) {
            return api_errors::FieldError::make(
                "version", fmt::format("{} has published {}. Use a later version.", stored(target),
                                       version::to_string(*published)));
        }
        // Unpublished builds block only their own version: while 0.1.14 is building, 0.1.13 may
        // still be made if nothing that late is published.
        for (const Built& b : built) {
            if (b.target == target && takes_version(b) && b.version == version) {
                return api_errors::FieldError::make(
                    "version", fmt::format("{} already has a build of {}.", stored(target),
                                           version::to_string(version)));
            }
        }
    }
    return std::nullopt;
}

// Looks across all targets together: with 0.1.12 on one and 0.1.9 on another it proposes 0.1.13.
// Major and minor are carried over unchanged.
std::optional<Version> next_version(const std::vector<Built>& built) {
    std::optional<Version> highest;
    for (const Built& b : built) {
        if (takes_version(b)) {
            highest = std::max(highest.value_or(b.version), b.version);
        }
    }
    if (!highest || highest->patch == kLastPatch) {
        return std::nullopt;
    }
    return Version{highest->major, highest->minor, highest->patch + 1};
}

}  // namespace hub::fleet::builds::release
