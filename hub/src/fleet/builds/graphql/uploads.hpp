#pragma once

// The upload addresses as the API shows them: BuildUploadUrl with its
// BuildUploadHeader list, answered from the address record alone.

#include "fleet/builds/publishing/bucket.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace hub::fleet::builds::graphql::uploads {

::graphql::Output upload_url_output(publishing::UploadUrl url);

// Registers BuildUploadUrl and BuildUploadHeader.
void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::builds::graphql::uploads
