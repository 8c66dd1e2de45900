#pragma once

// The read-only views of a check's stored configuration: the union
// `CheckConfig`, one member object per check type. A view copies stored
// settings only and never carries a secret value: an HTTP check shows its
// sign-in by kind and a secret header by name with a null value, an SNMP
// check nothing of its secrets. Two members read more than the document: a
// push check's path (its token opened from the sealed store, shown only to
// callers that may write) and a group's member checks.

#include <string>

#include "fleet/checks/config/http.hpp"
#include "fleet/checks/model.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace hub::fleet::checks::graphql::config_view {

// A push check's view: the path is opened when the field is read.
struct PushView {
    CheckId check;
};

// A group's view: its members are read when the field is read.
struct GroupView {
    CheckId group;
    DeviceId device;
};

// The error of a push check without a stored token: "push check {id} has
// no token".
struct MissingToken {
    CheckId check;
};
std::string describe(const MissingToken& e);

// The view of the check's type, its object named for the union.
::graphql::Output of(const model::Check& check);

// One stored header: the value hidden for a secret header name.
boost::json::object header(const config::http::HttpHeader& stored);

// The union, its twelve members in union order, `HttpHeader` and
// `StatusRange`. `GroupConfig.children` names `Check`, which the check
// object registers.
void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::checks::graphql::config_view
