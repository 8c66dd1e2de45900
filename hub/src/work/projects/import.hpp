#pragma once

// What the intake does with one listed repository: import it as a new
// project, refresh its row, bring a left-out one back from gone, or leave it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "provider_github/record.hpp"
#include "work/projects/model.hpp"

namespace hub::work::projects {

// The part of a repository that decides whether its row changed.
struct Canonical {
    std::string full_name;
    std::string html_url;
    std::optional<std::string> default_branch;
    std::optional<std::string> description;
    std::optional<clock::Instant> pushed_at;  // to the microsecond, as stored
    bool is_private = false;
    bool archived = false;
    bool fork = false;
    friend bool operator==(const Canonical&, const Canonical&) = default;
};

// A stored repository, read for update.
struct Known {
    Canonical canonical;
    RepositoryId id;
    ProjectId project_id;
    std::optional<SourceAccountId> account_id;
    bool left_out = false;
    bool gone = false;
};

Canonical canonical(const provider_github::record::Repository& record);

namespace import {

enum class ImportStep : std::uint8_t { Import, Refresh, Returned, Unchanged };

ImportStep step(const std::optional<Known>& known, const Canonical& listed);

// The text after the first "/", or the whole text without one.
std::string_view project_name(std::string_view full_name);

}  // namespace import

}  // namespace hub::work::projects
