#pragma once

// The audit entries of check changes: "Check {name} on {device} added." and
// the like, with what changed. Never a secret: an HTTP check is recorded by
// its origin, method, sign-in kind and header names, a push check by its
// type alone; secrets given show as "[set]", a new push token as
// "[changed]".

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "fleet/checks/config/definition.hpp"
#include "fleet/checks/model.hpp"
#include "fleet/events/trail.hpp"

namespace hub::fleet::checks::graphql::trail {

// What a write knows besides the check.
struct Extras {
    std::optional<std::vector<CheckId>> children;  // the member list the request gave
    bool secrets_given = false;
    bool new_token = false;
};

// Whether an entered configuration carries a secret value.
bool carries_secrets(const model::Definition& definition);

boost::json::object fields(const model::Check& check);
boost::json::array child_ids(const std::vector<CheckId>& ids);
void add_extras(boost::json::object& details, const Extras& extras);

events::TrailEntry created(const model::Check& check, std::string_view device_name,
                           const Extras& extras);
// Only the audited fields whose value changed, with the new value.
events::TrailEntry updated(const model::Check& before, const model::Check& after,
                           std::string_view device_name, const Extras& extras);
events::TrailEntry paused(const model::Check& check, std::string_view device_name);
events::TrailEntry deleted(const model::Check& check, std::string_view device_name,
                           const std::vector<CheckId>& members);

}  // namespace hub::fleet::checks::graphql::trail
