#pragma once

// How the build queue's records appear in the API: the objects Release,
// BuildJob, Builder, BuilderPlatform, BuildLogLine and BuildJobUpdate, the
// inputs BuilderPlatformInput and BuildFileInput and the enums BuilderOs, BuilderArch,
// BuildTarget and BuildJobState. Every field is answered from the record
// alone; only `Builder.online` also reads the shared clock.

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fleet/access/tokens.hpp"
#include "fleet/builds/model.hpp"
#include "fleet/builds/page.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace hub::fleet::builds::graphql::types {

// A builder's platform, as the object shows it and the input names it.
struct PlatformFields {
    Os os = Os::Linux;
    Arch arch = Arch::X86_64;
};

// The answer of an enrolment: the builder, its token's text (the one time
// it leaves the hub; wiped when the answer is done) and the token's expiry.
struct EnrolmentPayload {
    Builder builder;
    std::shared_ptr<const access::tokens::Token> token;
    Instant expires_at{};
};

// One release of a page with the cursor of its position.
struct ReleaseEdge {
    std::string cursor;
    Release node;
};

// A page of the release list as its connection shows it.
struct ReleaseConnection {
    std::vector<ReleaseEdge> edges;
    bool more = false;

    static ReleaseConnection from(page::ReleasePage page);
};

// How long after its last call a builder counts as online.
inline constexpr std::chrono::seconds kOnlineFor{60};

// The records as the objects above.
::graphql::Output release_output(Release release);
::graphql::Output job_output(BuildJob job);
::graphql::Output builder_output(Builder builder);
::graphql::Output log_line_output(LogLine line);
::graphql::Output update_output(JobUpdate update);
::graphql::Output enrolment_output(EnrolmentPayload payload);
::graphql::Output connection_output(ReleaseConnection connection);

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
// And the operator's: BuilderEnrolment, ReleaseEdge, ReleaseConnection and
// the shared PageInfo.
void register_operator_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::builds::graphql::types
