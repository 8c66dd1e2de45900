/*
 * Describes the build queue's records to the GraphQL schema and converts values in both
 * directions. The `*_type` functions define objects, inputs and enums; the `*_output` functions
 * wrap a record as the parent value that the object's field resolvers later read. The C++ type
 * wrapped there must therefore be the type the resolvers ask for. The `read_*` functions turn an
 * argument's JSON into model values, or into nullopt when its shape does not fit.
 * `register_operator_types` includes `register_types`, so a schema needs a call to only one of
 * them.
 */
#include "fleet/builds/graphql/types.hpp"

#include <boost/json/string.hpp>
#include <typeindex>
#include <utility>

#include "api_errors.hpp"
#include "clock.hpp"
#include "fleet/credentials/secret_json.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "paging.hpp"
#include "scalars.hpp"

namespace hub::fleet::builds::graphql::types {

namespace {

namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

// Ties a GraphQL type to the C++ type behind it. The definition is taken and returned by value so
// that a call can wrap a whole definition in one expression.
template <class T>
gql::Type with_origin(gql::Type t) {
    t.origin = std::type_index(typeid(T));
    return t;
}

// A field answered from the parent record of type V alone.
template <class V, class F>
gql::Field member(std::string name, gql::TypeRef type, std::string description, F pick) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    // The resolver keeps its own copy of `pick`, because it runs long after this function has
    // returned. `pick` sees only the record and cannot report an error; a field that needs the
    // context or may fail has to set its resolver itself, as `online` does.
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        const V* parent = c.parent_as<V>();
        // Without this test a field resolved on a parent that is not a V would read through a null
        // pointer; now it answers with an internal error.
        if (!parent) {
            return std::unexpected(api_errors::internal(
                api_errors::UnregisteredDependency("a builds object without its record")));
        }
        return pick(*parent);
    };
    return f;
}

// The times in this file all pass through here, which keeps their text in one format.
gql::Output time_of(const Instant& at) {
    return gql::Output(scalars::date_time_text(at));
}

// An absent time becomes an explicit null, so a field answered by this must be declared "DateTime"
// without the exclamation mark.
gql::Output optional_time(const std::optional<Instant>& at) {
    if (!at) {
        return gql::Output(nullptr);
    }
    return time_of(*at);
}

// Only an absent text becomes null; a text that is present but empty stays an empty string.
gql::Output optional_text(const std::optional<std::string>& text) {
    if (!text) {
        return gql::Output(nullptr);
    }
    return gql::Output(*text);
}

// Works for any id type with a `to_string()`, so that a nullable id prints the same way as the
// required ones.
template <class Id>
gql::Output optional_id(const std::optional<Id>& id) {
    if (!id) {
        return gql::Output(nullptr);
    }
    return gql::Output(id->to_string());
}

// Gives an enum value as its GraphQL name. Callers pass the result of `graphql_name()`, the same
// function `value_of` uses for the schema, so an answer matches a declared value by construction.
gql::Output name_of(std::string_view value) {
    return gql::Output(value);
}

// Takes the value's name from `graphql_name()` rather than from a literal, so the schema and the
// resolvers cannot drift apart.
template <class E>
gql::EnumValue value_of(E v, std::string description = {}) {
    return gql::EnumValue{std::string(graphql_name(v)), std::move(description), std::nullopt};
}

// The values are listed by hand: a new `Os` enumerator has to be added here too, or a builder with
// it would answer with a name the schema does not declare. The same holds for `arch_enum` and
// `target_enum`.
gql::Type os_enum() {
    return with_origin<Os>(gql::enum_type("BuilderOs", "A builder's operating system.",
                                          {value_of(Os::Linux), value_of(Os::Macos)}));
}

gql::Type arch_enum() {
    return with_origin<Arch>(
        gql::enum_type("BuilderArch",
                       "A builder's processor architecture, named as the desktop app's shell names "
                       "architectures.",
                       {value_of(Arch::X86_64), value_of(Arch::Aarch64)}));
}

gql::Type target_enum() {
    return with_origin<Target>(gql::enum_type(
        "BuildTarget", "What a release is built for.",
        {value_of(Target::LinuxX86_64, "An `AppImage`, built on Linux on `x86_64`."),
         value_of(Target::DarwinUniversal, "An app and a DMG, built on macOS on `aarch64`.")}));
}

gql::Type state_enum() {
    std::vector<gql::EnumValue> values;
    // Walks the model's own list instead of naming the states, so a state added to
    // `all_job_states` appears in the API without a change here.
    for (JobState s : all_job_states) {
        values.push_back(value_of(s));
    }
    return with_origin<JobState>(
        gql::enum_type("BuildJobState",
                       "Where a build job is. The queue's rules decide which changes of state "
                       "are permitted.",
                       std::move(values)));
}

gql::Type release_type() {
    using R = Release;
    return with_origin<R>(gql::object_type(
        "Release", "",
        {member<R>("id", "ID!", "", [](const R& r) { return gql::Output(r.id.to_string()); }),
         member<R>("version", "String!", "",
                   [](const R& r) { return gql::Output(version::to_string(r.version)); }),
         member<R>("commit", "String!", "40 lower-case hex digits.",
                   [](const R& r) { return gql::Output(r.commit_sha); }),
         member<R>("createdAt", "DateTime!", "", [](const R& r) { return time_of(r.created_at); }),
         member<R>("createdBy", "String!", "The operator who started it.",
                   [](const R& r) { return gql::Output(r.created_by_name); }),
         member<R>("jobs", "[BuildJob!]!", "One job for each selected target.", [](const R& r) {
             // Each job is copied, since the parent release is const and may be asked for its jobs
             // again. The order is that of `r.jobs`, and a release without jobs gives an empty
             // list, never null, as "[BuildJob!]!" demands.
             std::vector<gql::Output> items;
             items.reserve(r.jobs.size());
             for (const BuildJob& job : r.jobs) {
                 items.push_back(job_output(job));
             }
             return gql::Output::list(std::move(items));
         })}));
}

gql::Type job_type() {
    using J = BuildJob;
    return with_origin<J>(gql::object_type(
        "BuildJob", "",
        {member<J>("id", "ID!", "", [](const J& j) { return gql::Output(j.id.to_string()); }),
         member<J>("releaseId", "ID!", "",
                   [](const J& j) { return gql::Output(j.release_id.to_string()); }),
         member<J>("target", "BuildTarget!", "",
                   [](const J& j) { return name_of(graphql_name(j.target)); }),
         member<J>("version", "String!", "",
                   [](const J& j) { return gql::Output(version::to_string(j.version)); }),
         member<J>("commit", "String!", "", [](const J& j) { return gql::Output(j.commit_sha); }),
         member<J>("state", "BuildJobState!", "",
                   [](const J& j) { return name_of(graphql_name(j.state)); }),
         member<J>("failureReason", "String", "",
                   [](const J& j) { return optional_text(j.failure_reason); }),
         member<J>("attempts", "Int!", "Leases that ended without a report.",
                   [](const J& j) { return gql::Output(static_cast<int>(j.attempts)); }),
         member<J>("builderId", "ID", "", [](const J& j) { return optional_id(j.builder_id); }),
         member<J>("builderName", "String", "The builder that last claimed it.",
                   [](const J& j) { return optional_text(j.builder_name); }),
         member<J>("leaseEndsAt", "DateTime", "",
                   [](const J& j) { return optional_time(j.lease_ends_at); }),
         member<J>("queuedAt", "DateTime!", "", [](const J& j) { return time_of(j.queued_at); }),
         member<J>("claimedAt", "DateTime", "",
                   [](const J& j) { return optional_time(j.claimed_at); }),
         member<J>("buildingAt", "DateTime", "",
                   [](const J& j) { return optional_time(j.building_at); }),
         member<J>("uploadingAt", "DateTime", "",
                   [](const J& j) { return optional_time(j.uploading_at); }),
         member<J>("publishedAt", "DateTime", "",
                   [](const J& j) { return optional_time(j.published_at); }),
         member<J>("failedAt", "DateTime", "",
                   [](const J& j) { return optional_time(j.failed_at); }),
         member<J>("cancelledAt", "DateTime", "",
                   [](const J& j) { return optional_time(j.cancelled_at); }),
         member<J>("stateChangedAt", "DateTime!", "When it entered its current state.",
                   [](const J& j) { return time_of(j.state_changed_at); })}));
}

// Answers `Builder.online` from the record and the shared clock. It is written out instead of
// built with `member` because the clock comes from the resolve context, which `member` does not
// hand on.
Resolved online_field(const gql::ResolveContext& c) {
    const Builder* b = c.parent_as<Builder>();
    auto shared = api_errors::schema_dependency<clock::SharedClock>(c);
    if (!shared) {
        return std::unexpected(std::move(shared.error()));
    }
    // Both pointers are read in the last line, so neither the clock nor the builder may be null
    // beyond this point.
    if (!shared->get() || !b) {
        return std::unexpected(
            api_errors::internal(api_errors::UnregisteredDependency("the shared clock is empty")));
    }
    // The clock is read when the field is resolved, not when the builder was loaded, so the answer
    // reflects the moment of the query's execution.
    return gql::Output(online(b->last_seen_at, shared->get()->now()));
}

gql::Type builder_type() {
    using B = Builder;
    // Inside this function the local `online` hides the free function of that name; the call to
    // the function is in `online_field`, outside its reach. The resolver must be set before the
    // field is moved into the list at the end.
    gql::Field online = gql::field("online", "Boolean!", "It called within the last 60 seconds.");
    online.resolve = online_field;
    return with_origin<B>(gql::object_type(
        "Builder", "",
        {member<B>("id", "ID!", "", [](const B& b) { return gql::Output(b.id.to_string()); }),
         member<B>("name", "String!", "", [](const B& b) { return gql::Output(b.name); }),
         member<B>("platform", "BuilderPlatform!", "",
                   [](const B& b) {
                       // A builder stores os and arch side by side. They are packed into a new
                       // `PlatformFields` here, which becomes the parent that the fields of
                       // BuilderPlatform read.
                       return gql::Output::object(PlatformFields{b.os, b.arch}, "BuilderPlatform");
                   }),
         member<B>("clientAddr", "IpAddr!", "The VPN address it enrolled from and must call from.",
                   [](const B& b) { return gql::Output(scalars::print_ip(b.client_addr)); }),
         member<B>("enrolledAt", "DateTime!", "",
                   [](const B& b) { return time_of(b.enrolled_at); }),
         member<B>("lastSeenAt", "DateTime", "",
                   [](const B& b) { return optional_time(b.last_seen_at); }),
         std::move(online)}));
}

gql::Type platform_type() {
    using P = PlatformFields;
    return with_origin<P>(gql::object_type(
        "BuilderPlatform", "",
        {member<P>("os", "BuilderOs!", "", [](const P& p) { return name_of(graphql_name(p.os)); }),
         member<P>("arch", "BuilderArch!", "",
                   [](const P& p) { return name_of(graphql_name(p.arch)); })}));
}

// An empty tag that gives the input type an origin of its own. `PlatformFields` cannot serve,
// because it is already the origin of the output type BuilderPlatform.
struct PlatformInputOrigin {};

gql::Type platform_input_type() {
    gql::InputValue os;
    os.name = "os";
    os.type = "BuilderOs!";
    gql::InputValue arch;
    arch.name = "arch";
    arch.type = "BuilderArch!";
    return with_origin<PlatformInputOrigin>(
        gql::input_type("BuilderPlatformInput", "", {std::move(os), std::move(arch)}));
}

// A second tag, so that the two input types do not share one origin.
struct FileInputOrigin {};

gql::Type file_input_type() {
    gql::InputValue name;
    name.name = "name";
    name.type = "String!";
    name.description = "The file's name as it is uploaded.";
    gql::InputValue sha256;
    sha256.name = "sha256";
    sha256.type = "String!";
    sha256.description = "The SHA-256 of the file's content: 64 hex digits.";
    gql::InputValue size;
    size.name = "size";
    size.type = "Int!";
    size.description = "The file's length in bytes.";
    // Release files may be larger than 2 GiB.
    size.wide_int = true;
    return with_origin<FileInputOrigin>(
        gql::input_type("BuildFileInput", "One release file of a job.",
                        {std::move(name), std::move(sha256), std::move(size)}));
}

gql::Type log_line_type() {
    using L = LogLine;
    // Built ahead of the object because `wide_int` has to be set on the finished field before it
    // is moved into the field list.
    gql::Field sequence =
        member<L>("sequence", "Int!", "", [](const L& l) { return gql::Output(l.sequence); });
    // A job's log may number past 2^31 lines in all.
    sequence.wide_int = true;
    return with_origin<L>(gql::object_type(
        "BuildLogLine", "",
        {std::move(sequence), member<L>("text", "String!", "Redacted before it was stored.",
                                        [](const L& l) { return gql::Output(l.text); })}));
}

gql::Type update_type() {
    using U = JobUpdate;
    return with_origin<U>(gql::object_type(
        "BuildJobUpdate", "",
        {member<U>("job", "BuildJob!", "", [](const U& u) { return job_output(u.job); }),
         member<U>("logLines", "[BuildLogLine!]!", "The log lines this change added.",
                   [](const U& u) {
                       // A change that added no lines, such as a mere change of state, gives an
                       // empty list rather than null.
                       std::vector<gql::Output> items;
                       items.reserve(u.log_lines.size());
                       for (const LogLine& line : u.log_lines) {
                           items.push_back(log_line_output(line));
                       }
                       return gql::Output::list(std::move(items));
                   })}));
}

// The payload's `token` must point to a token by the time this field is resolved, since the
// resolver reads the text through it.
gql::Type enrolment_type() {
    using E = EnrolmentPayload;
    return with_origin<E>(gql::object_type(
        "BuilderEnrolment", "",
        {member<E>("builder", "Builder!", "", [](const E& e) { return builder_output(e.builder); }),
         member<E>("token", "String!",
                   "The builder token, shown this once: keep it in the builder's key store.",
                   [](const E& e) {
                       // On memory zeroed when freed: the engine drops it at its own time.
                       return gql::Output(boost::json::value(boost::json::string(
                           e.token->text(), credentials::secret::wiped_storage())));
                   }),
         member<E>("expiresAt", "DateTime!", "When the token stops working.",
                   [](const E& e) { return time_of(e.expires_at); })}));
}

gql::Type edge_type() {
    using E = ReleaseEdge;
    return with_origin<E>(gql::object_type(
        "ReleaseEdge", "",
        {member<E>("cursor", "String!", "", [](const E& e) { return gql::Output(e.cursor); }),
         member<E>("node", "Release!", "", [](const E& e) { return release_output(e.node); })}));
}

// The type of `pageInfo` is passed in, not spelled out, because `paging::register_page_end`
// decides how the shared type is referred to.
gql::Type connection_type(gql::TypeRef page_info) {
    using C = ReleaseConnection;
    return with_origin<C>(
        gql::object_type("ReleaseConnection", "",
                         {member<C>("edges", "[ReleaseEdge!]!", "",
                                    [](const C& c) {
                                        std::vector<gql::Output> items;
                                        items.reserve(c.edges.size());
                                        for (const ReleaseEdge& e : c.edges) {
                                            // The edge is copied with its release, as the
                                            // connection is const here. The cursor was fixed in
                                            // `ReleaseConnection::from` and is not computed again.
                                            items.push_back(gql::Output::object(e, "ReleaseEdge"));
                                        }
                                        return gql::Output::list(std::move(items));
                                    }),
                          member<C>("pageInfo", std::move(page_info), "", [](const C& c) {
                              paging::PageEnd end;
                              end.has_next_page = c.more;
                              // `back()` on an empty vector is undefined, so an empty page leaves
                              // `end_cursor` at its default. With three edges and `more` set, the
                              // end cursor is that of the third edge and `has_next_page` is true.
                              if (!c.edges.empty()) {
                                  end.end_cursor = c.edges.back().cursor;
                              }
                              return paging::output(std::move(end));
                          })}));
}

}  // namespace

// Turns a page of releases into edges in the same order and carries over whether more follow. The
// page is taken by value, so its releases can be moved instead of copied with all their jobs.
ReleaseConnection ReleaseConnection::from(page::ReleasePage page) {
    ReleaseConnection out;
    out.more = page.more;
    out.edges.reserve(page.releases.size());
    for (Release& r : page.releases) {
        // The cursor has to be made first: the next line moves the release away, and a cursor read
        // from it afterwards would come from a moved-from record.
        std::string at = page::cursor(r);
        out.edges.push_back(ReleaseEdge{std::move(at), std::move(r)});
    }
    return out;
}

// In this and the functions below, the name must be that of a registered object type, and the
// wrapped C++ type must be the one its `member` fields were built for. A mismatch would still
// compile and show up only when a field is resolved.
gql::Output enrolment_output(EnrolmentPayload payload) {
    return gql::Output::object(std::move(payload), "BuilderEnrolment");
}

gql::Output connection_output(ReleaseConnection connection) {
    return gql::Output::object(std::move(connection), "ReleaseConnection");
}

gql::Output release_output(Release release) {
    return gql::Output::object(std::move(release), "Release");
}

gql::Output job_output(BuildJob job) {
    return gql::Output::object(std::move(job), "BuildJob");
}

gql::Output builder_output(Builder builder) {
    return gql::Output::object(std::move(builder), "Builder");
}

gql::Output log_line_output(LogLine line) {
    return gql::Output::object(std::move(line), "BuildLogLine");
}

gql::Output update_output(JobUpdate update) {
    return gql::Output::object(std::move(update), "BuildJobUpdate");
}

// A builder that has never called is offline. With `now` at 12:01:00, a last call at 12:00:00 is
// exactly 60 seconds old and still counts; one at 11:59:59 does not. A last call ahead of `now`
// gives a negative difference, which also passes.
bool online(const std::optional<Instant>& last_seen, clock::Instant now) {
    if (!last_seen) {
        return false;
    }
    const clock::Instant seen = *last_seen;
    return now - seen <= kOnlineFor;
}

// Gives nullopt when the value is not an object, when either key is absent or not a string, or
// when a name is unknown. Each half is checked by itself; whether the pair of os and arch makes
// sense together is not decided here.
std::optional<PlatformFields> read_platform(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (!object) {
        return std::nullopt;
    }
    const auto* os = object->if_contains("os");
    const auto* arch = object->if_contains("arch");
    // `get_string` below needs a value that holds a string, so presence and kind are settled for
    // both keys first.
    if (!os || !arch || !os->is_string() || !arch->is_string()) {
        return std::nullopt;
    }
    auto o = os_from_graphql(os->get_string());
    auto a = arch_from_graphql(arch->get_string());
    if (!o || !a) {
        return std::nullopt;
    }
    return PlatformFields{*o, *a};
}

// All or nothing: one malformed entry rejects the whole list, so a caller never works on part of
// the files. An empty array is well formed and gives an empty vector, which is not the same as
// nullopt.
std::optional<std::vector<UploadedFile>> read_files(const boost::json::value& value) {
    const auto* items = value.if_array();
    if (!items) {
        return std::nullopt;
    }
    std::vector<UploadedFile> out;
    out.reserve(items->size());
    for (const auto& item : *items) {
        const auto* object = item.if_object();
        if (!object) {
            return std::nullopt;
        }
        const auto* name = object->if_contains("name");
        const auto* sha256 = object->if_contains("sha256");
        const auto* size = object->if_contains("size");
        // The kind of `size` is left out of this test because a JSON integer can be held in two
        // ways, which the branches below tell apart.
        if (!name || !sha256 || !size || !name->is_string() || !sha256->is_string()) {
            return std::nullopt;
        }
        std::int64_t bytes = 0;
        // Boost.JSON keeps an integer as int64 or uint64. 3000000000 fits either way and is taken;
        // 9223372036854775808, one more than INT64_MAX, exists only as uint64 and is refused,
        // since the cast would not keep its value. A number held as a double is refused as well,
        // even 5.0.
        if (size->is_int64()) {
            bytes = size->get_int64();
        } else if (size->is_uint64() &&
                   size->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
            bytes = static_cast<std::int64_t>(size->get_uint64());
        } else {
            return std::nullopt;
        }
        out.push_back(UploadedFile{std::string(name->get_string()),
                                   std::string(sha256->get_string()), bytes});
    }
    return out;
}

// Follows the same rule as `read_files`: one unknown name rejects the list, and an empty array
// gives an empty vector. Duplicates are kept, so a target named twice appears twice in the result.
std::optional<std::vector<Target>> read_targets(const boost::json::value& value) {
    const auto* items = value.if_array();
    if (!items) {
        return std::nullopt;
    }
    std::vector<Target> out;
    out.reserve(items->size());
    for (const auto& item : *items) {
        if (!item.is_string()) {
            return std::nullopt;
        }
        auto t = target_from_graphql(item.get_string());
        if (!t) {
            return std::nullopt;
        }
        out.push_back(*t);
    }
    return out;
}

// The fields above refer to their types by name, so a type that one of them names has to be
// registered here or elsewhere in the same schema.
void register_types(gql::SchemaBuilder& builder) {
    builder.add(scalars::ip_addr_type());
    builder.add(os_enum());
    builder.add(arch_enum());
    builder.add(target_enum());
    builder.add(state_enum());
    builder.add(platform_type());
    builder.add(platform_input_type());
    builder.add(file_input_type());
    builder.add(job_type());
    builder.add(release_type());
    builder.add(builder_type());
    builder.add(log_line_type());
    builder.add(update_type());
}

void register_operator_types(gql::SchemaBuilder& builder) {
    register_types(builder);
    // Comes before `connection_type`, which needs the reference this call returns for its
    // `pageInfo` field.
    gql::TypeRef page_info = paging::register_page_end(builder);
    builder.add(enrolment_type());
    builder.add(edge_type());
    builder.add(connection_type(std::move(page_info)));
}

}  // namespace hub::fleet::builds::graphql::types
