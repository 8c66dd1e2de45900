#pragma once

// How the build queue's records appear in the API: the objects Release,
// BuildJob, Builder, BuilderPlatform, BuildLogLine and BuildJobUpdate, the
// inputs BuilderPlatformInput and BuildFileInput and the enums BuilderOs, BuilderArch,
// BuildTarget and BuildJobState. Every field is answered from the record
// alone; only `Builder.online` also reads the shared clock.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet/builds/model.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace hub::fleet::builds::graphql::types {

// A builder's platform, as the object shows it and the input names it.
struct PlatformFields {
    Os os = Os::Linux;
    Arch arch = Arch::X86_64;
};

// How long after its last call a builder counts as online.
inline constexpr std::chrono::seconds kOnlineFor{60};

// The records as the objects above.
::graphql::Output release_output(Release release);
::graphql::Output job_output(BuildJob job);
::graphql::Output builder_output(Builder builder);
::graphql::Output log_line_output(LogLine line);
::graphql::Output update_output(JobUpdate update);

// Whether a builder last seen at `last_seen` is online at `now`: within 60
// seconds, or seen ahead of the clock.
bool online(const std::optional<Instant>& last_seen, clock::Instant now);

// The coerced value of a `BuilderPlatformInput` argument.
std::optional<PlatformFields> read_platform(const boost::json::value& value);
// The coerced value of a `[BuildTarget!]!` argument, in the given order.
std::optional<std::vector<Target>> read_targets(const boost::json::value& value);

// The coerced value of a `[BuildFileInput!]!` argument, each entry as an
// `UploadedFile`, in the given order.
std::optional<std::vector<UploadedFile>> read_files(const boost::json::value& value);

// Registers every type above (and the scalars they use).
void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::builds::graphql::types
