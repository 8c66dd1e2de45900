#pragma once

// A schema component of test fields over the forge access layer, for the
// tests that prove the layer before any area serves fields of its own:
// `forgeTarget`, `forgeBranches` (target, paging, the provider's branches
// request, read, parsed, cut, page and stamp), `forgeSpend` (one read asked
// again and again in one field), `forgeGet` (a read of any path) and the
// mutation `forgeChange` (a provider change made through the change road).
// Give it to the hub through `GraphqlHub::added`.

#include "schema/schema.hpp"

namespace hub::test_support {

void forge_component(graphql::SchemaBuilder& builder, schema::Roots& roots);

}  // namespace hub::test_support
