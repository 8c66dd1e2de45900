/*
 * Reduces a listed repository to the fields worth comparing and decides from them, and from the
 * stored row's flags, what the intake does with it.
 */
#include "work/projects/import.hpp"

namespace hub::work::projects {

Canonical canonical(const provider_github::record::Repository& record) {
    Canonical c;
    c.full_name = record.full_name;
    c.html_url = record.html_url;
    c.default_branch = record.default_branch;
    c.description = record.description;
    // Without the floor, a time with finer digits would differ from its stored self and `step`
    // would answer Refresh at each listing.
    if (record.pushed_at) {
        // Compared with what the database gives back, which keeps microseconds.
        c.pushed_at = std::chrono::floor<std::chrono::microseconds>(*record.pushed_at);
    }
    c.is_private = record.is_private;
    c.archived = record.archived;
    c.fork = record.fork;
    return c;
}

namespace import {

ImportStep step(const std::optional<Known>& known, const Canonical& listed) {
    if (!known) {
        return ImportStep::Import;
    }
    // Tested before the comparison, so changed fields never refresh a left-out repository.
    if (known->left_out) {
        return known->gone ? ImportStep::Returned : ImportStep::Unchanged;
    }
    // A row without an account is refreshed even when its fields are equal.
    if (known->gone || !(known->canonical == listed) || !known->account_id) {
        return ImportStep::Refresh;
    }
    return ImportStep::Unchanged;
}

// "owner/name" gives "name".
std::string_view project_name(std::string_view full_name) {
    const auto slash = full_name.find('/');
    return slash == std::string_view::npos ? full_name : full_name.substr(slash + 1);
}

}  // namespace import

}  // namespace hub::work::projects
