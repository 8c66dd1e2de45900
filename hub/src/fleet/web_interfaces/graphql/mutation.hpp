#pragma once

// The web interface mutations: create, replace and delete an interface,
// accept or dismiss a suggestion drawn from an HTTP check, and pin an https
// interface's certificate. Each asks the guard, parses its id, runs in one
// transaction and writes one audit entry filed under the device; the
// event's signal goes out once the change has committed.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <string_view>

#include "api_errors.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/web_interfaces/model.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "schema/area.hpp"

namespace hub::fleet::web_interfaces::graphql {

// The id in any form a UUID is written in, or VALIDATION "That id is not
// valid." at the argument's name.
template <class Id>
api_errors::Result<Id> parse_id(const boost::json::value* given, std::string_view name) {
    if (given != nullptr && given->is_string()) {
        if (auto id = Id::parse(given->get_string())) {
            return *id;
        }
    }
    return std::unexpected(
        api_errors::invalid({api_errors::FieldError::make(name, "That id is not valid.")}));
}

// The device an audit entry names, read on the pool; any failure is
// INTERNAL.
boost::asio::awaitable<api_errors::Result<devices::Device>> device_of(
    const ::graphql::ResolveContext& ctx, DeviceId device);

struct Mutation {
    // Registers `WebInterfaceInput` and adds the six fields; `WebInterface`
    // and `OpenIn` come with the device object.
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::fleet::web_interfaces::graphql
