#pragma once

// The API's `Check` object: the check record's settings as stored, its
// configuration view, and the figures other tables give (last heartbeat,
// heartbeat pages) through shared batch loaders, so that a list of checks
// costs one statement per loader; only `device` and `parent` read one row
// each. Also the `CheckDefaults` object and a device's `checks` field.

#include "fleet/checks/config/check_defaults.hpp"
#include "fleet/checks/model.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace hub::fleet::checks::graphql::check {

::graphql::Output check_output(model::Check check);
::graphql::Output defaults_output(model::CheckDefaults defaults);

// `Check` with the types its fields name (the views, the heartbeat pages,
// the enums) and `CheckDefaults`. `Device`, which `Check.device` names,
// registers this along with itself: register the device object instead.
void register_types(::graphql::SchemaBuilder& builder);

// `Device.checks`: the device's checks by name bytewise, through the
// `ChecksOf` loader.
::graphql::Field device_checks_field();

}  // namespace hub::fleet::checks::graphql::check
