#pragma once

// The rules of a new release: its input checked and put into stored form,
// the refusal of a version a target has passed or is building, and the
// proposal of the next version. All pure.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "fleet/builds/model.hpp"

namespace hub::fleet::builds::release {

// The operator's input as the API received it.
struct ReleaseInput {
    std::string version;  // untrimmed
    std::string commit;   // untrimmed
    std::vector<Target> targets;
};

struct ValidRelease {
    Version version;
    std::string commit;           // 40 lower-case hexadecimal digits
    std::vector<Target> targets;  // distinct, in target order
};

// One job that binds its version.
struct Built {
    Target target = Target::LinuxX86_64;
    Version version;
    JobState state = JobState::Queued;
    // A failed job whose feed write had begun: a live feed may name its
    // files, so its version stays taken.
    bool feed_sent = false;

    friend bool operator==(const Built&, const Built&) = default;
};

// Whether the entry holds its target's version: a build under way or done,
// or a failed one whose feed went out.
bool takes_version(const Built& b);

// Every field error at once, in the order version, commit, targets.
std::expected<ValidRelease, std::vector<api_errors::FieldError>> validate(
    const ReleaseInput& input);

// The refusal on "version" of the first target that published this version
// or a later one, or already has a build of it; none when it may be made.
std::optional<api_errors::FieldError> check_new(const Version& version,
                                                const std::vector<Target>& targets,
                                                const std::vector<Built>& built);

// The highest version that binds, with its patch number one higher; none
// without one, or when the patch number cannot grow.
std::optional<Version> next_version(const std::vector<Built>& built);

}  // namespace hub::fleet::builds::release
