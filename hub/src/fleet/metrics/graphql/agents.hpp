#pragma once

// The agent part of the metrics API: `capabilities` (the tool inventory of
// each device whose agent sent one), `enrolAgent` (a one-use code) and
// `revokeAgentToken`, with their object types.

#include "graphql/schema.hpp"
#include "schema/area.hpp"

namespace hub::fleet::metrics::graphql {

struct AgentsQuery {
    // Registers `DeviceCapabilities`, `Tool`, `NotUsableReason` and
    // `AgentEnrolment` with the field.
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

struct AgentsMutation {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::fleet::metrics::graphql
