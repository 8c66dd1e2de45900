/*
 * Turns the four build enums into their stored words and GraphQL names and back, and sorts job
 * states into two groups. Each enum has two tables indexed by enumerator value; one pair of
 * templates serves them all, at() going from value to text and find() from text to value. Both
 * directions read the same table, so a word written by stored() reads back as the same value. The
 * tables are constant, so calls need no order.
 */
#include "fleet/builds/model.hpp"

#include <cstddef>

namespace hub::fleet::builds {

namespace {

constexpr std::array<std::string_view, 2> kTargetWords = {"linux-x86_64", "darwin-universal"};
constexpr std::array<std::string_view, 2> kTargetNames = {"LINUX_X86_64", "DARWIN_UNIVERSAL"};
constexpr std::array<std::string_view, 2> kOsWords = {"linux", "macos"};
constexpr std::array<std::string_view, 2> kOsNames = {"LINUX", "MACOS"};
constexpr std::array<std::string_view, 2> kArchWords = {"x86_64", "aarch64"};
constexpr std::array<std::string_view, 2> kArchNames = {"X86_64", "AARCH64"};
// Entries follow JobState's declaration order; swapping two would make words already stored read
// back as the wrong state.
constexpr std::array<std::string_view, 7> kStateWords = {
    "queued", "claimed", "building", "uploading", "published", "failed", "cancelled"};
constexpr std::array<std::string_view, 7> kStateNames = {
    "QUEUED", "CLAIMED", "BUILDING", "UPLOADING", "PUBLISHED", "FAILED", "CANCELLED"};

// E appears only in the return type, so callers must name it. For example, "building" matches at
// index 2 and gives JobState::Building.
template <class E, std::size_t N>
std::optional<E> find(const std::array<std::string_view, N>& words, std::string_view word) {
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == word) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

// The index is unchecked: v must be a declared enumerator, so a new one needs its entry in both
// tables.
template <class E, std::size_t N>
std::string_view at(const std::array<std::string_view, N>& words, E v) {
    return words[static_cast<std::size_t>(v)];
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole program.
std::string_view stored(Target v) {
    return at(kTargetWords, v);
}
std::string_view stored(Os v) {
    return at(kOsWords, v);
}
std::string_view stored(Arch v) {
    return at(kArchWords, v);
}
std::string_view stored(JobState v) {
    return at(kStateWords, v);
}

std::string_view graphql_name(Target v) {
    return at(kTargetNames, v);
}
std::string_view graphql_name(Os v) {
    return at(kOsNames, v);
}
std::string_view graphql_name(Arch v) {
    return at(kArchNames, v);
}
std::string_view graphql_name(JobState v) {
    return at(kStateNames, v);
}

std::optional<Target> target_from_stored(std::string_view word) {
    return find<Target>(kTargetWords, word);
}
std::optional<Os> os_from_stored(std::string_view word) {
    return find<Os>(kOsWords, word);
}
std::optional<Arch> arch_from_stored(std::string_view word) {
    return find<Arch>(kArchWords, word);
}
std::optional<JobState> state_from_stored(std::string_view word) {
    return find<JobState>(kStateWords, word);
}

std::optional<Target> target_from_graphql(std::string_view name) {
    return find<Target>(kTargetNames, name);
}
std::optional<Os> os_from_graphql(std::string_view name) {
    return find<Os>(kOsNames, name);
}
std::optional<Arch> arch_from_graphql(std::string_view name) {
    return find<Arch>(kArchNames, name);
}
std::optional<JobState> state_from_graphql(std::string_view name) {
    return find<JobState>(kStateNames, name);
}

bool is_leased(JobState state) {
    // States are listed by name, so a newly added one is not leased until it is named here.
    return state == JobState::Claimed || state == JobState::Building ||
           state == JobState::Uploading;
}

bool counts_as_build(JobState state) {
    // Tests by exclusion, so a newly added state counts by default.
    return state != JobState::Failed && state != JobState::Cancelled;
}

}  // namespace hub::fleet::builds
