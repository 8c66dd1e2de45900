/*
 * Carries out the GraphQL mutation that writes a commit status. The resolver reads the input,
 * passes two guards, has the values checked, looks the repository up, makes the change and answers
 * with a view of what was written. Each step returns its error at once, so the change is made only
 * after all earlier steps have passed. The check and the view work on plain values without the
 * request context, which the resolver's helpers need. The schema types are built beside them, and
 * the fields of the answer only read the finished view.
 */
#include "work/projects/history/changes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <memory>
#include <typeindex>
#include <utility>

#include "config.hpp"
#include "fleet/access/guard.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"
#include "work/projects/forge/change.hpp"
#include "work/projects/forge/fields.hpp"

namespace hub::work::projects::history::changes {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
namespace parts = source_exchange::parts;
using Resolved = std::expected<gql::Output, gql::Error>;

// Given to operator_only as the name of the guarded field. component spells the same name as a
// literal, so a rename has to touch both places.
constexpr std::string_view field_name = "setCommitStatus";

struct StateName {
    CommitState state;
    const char* api;
};
// One table serves three uses: reading the state from the input, writing it in the answer and
// listing the enum's values in the schema. A state added to CommitState needs a row here, or
// clients cannot send it and api_name answers PENDING for it.
constexpr StateName state_names[] = {
    {CommitState::Pending, "PENDING"},
    {CommitState::Success, "SUCCESS"},
    {CommitState::Failure, "FAILURE"},
    {CommitState::Error, "ERROR"},
};

const char* api_name(CommitState s) {
    for (const auto& n : state_names) {
        if (n.state == s) {
            return n.api;
        }
    }
    return "PENDING";
}

// A missing member, a JSON null and a value of another type all give none, so callers handle one
// case instead of three. The string is copied and does not depend on the life of the request's
// JSON.
std::optional<std::string> member(const json::object& o, std::string_view name) {
    const json::value* v = o.if_contains(name);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

// The coerced input; an empty description or address is none.
CommitStatusInput input_of(const gql::ResolveContext& c) {
    // No error is raised here: a missing text becomes an empty string, and judging it is left to
    // status().
    CommitStatusInput in;
    const json::value* v = c.arg("input");
    if (v == nullptr || !v->is_object()) {
        return in;
    }
    const json::object& o = v->get_object();
    in.repository = member(o, "repository").value_or(std::string());
    in.sha = member(o, "sha").value_or(std::string());
    in.context = member(o, "context").value_or(std::string());
    const std::string state = member(o, "state").value_or(std::string());
    // A word that matches no row leaves the default, Pending. The schema's enum is built from the
    // same table, so its values and the words matched here agree.
    for (const auto& n : state_names) {
        if (state == n.api) {
            in.state = n.state;
        }
    }
    in.description = member(o, "description");
    // status() repeats this test for empty text, so the rule also holds for an input that was
    // built without this function.
    if (in.description && in.description->empty()) {
        in.description.reset();
    }
    in.target_url = member(o, "targetUrl");
    if (in.target_url && in.target_url->empty()) {
        in.target_url.reset();
    }
    return in;
}

// The context hands out a pointer to a shared pointer, so two things can be missing: the entry and
// the object behind it. Either gives an empty origin instead of an error, and status() then gets
// that as the bound for the address.
std::string public_origin(const gql::ResolveContext& c) {
    if (const auto* config = c.data<std::shared_ptr<const config::Config>>();
        config != nullptr && *config != nullptr) {
        return (*config)->public_origin;
    }
    return std::string();
}

// Fails in two ways before the clock is used: the dependency cannot be found, and its error is
// passed on, or it is found but holds an empty pointer, which must not be called.
api_errors::Result<clock::Instant> now(const gql::ResolveContext& c) {
    auto clock = api_errors::schema_dependency<clock::SharedClock>(c);
    if (!clock) {
        return std::unexpected(std::move(clock.error()));
    }
    const clock::SharedClock& shared = clock->get();
    if (!shared) {
        return std::unexpected(
            api_errors::internal(api_errors::UnregisteredDependency("the shared clock is empty")));
    }
    return shared->now();
}

asio::awaitable<Resolved> set_commit_status(const gql::ResolveContext& c) {
    const CommitStatusInput input = input_of(c);
    // The guards come before the checks, so a caller who is not allowed gets the guard's error and
    // not a list of input problems.
    if (auto allowed = fleet::access::guard::holder_verdict(c, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    if (auto own = fleet::access::guard::operator_only(c, field_name); !own) {
        co_return std::unexpected(std::move(own.error()));
    }
    // Comes before the repository lookup, so bad input costs no lookup. The state is not part of
    // this check; it goes from the input straight into the change and the answer.
    auto checked = status(input, public_origin(c));
    if (!checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    auto target = co_await forge::target(c, input.repository);
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    // The change takes a parsed name and not free text, so the target's full name has to pass the
    // parser before a change can be built.
    auto name = parts::RepositoryName::parse(target->full_name);
    if (!name) {
        co_return std::unexpected(forge::failure::unnamed());
    }
    // The checked values are copied and not moved, because view() reads them again once the change
    // is made. The target is handed over without a move for the same reason.
    source_exchange::Change change{
        source_exchange::change::SetCommitStatus{*name, checked->sha, input.state, checked->context,
                                                 checked->description, checked->target_url}};
    auto made =
        co_await forge::change::make(c, *target, std::move(change), forge::failure::Noun::Commit);
    if (!made) {
        co_return std::unexpected(std::move(made.error()));
    }
    // Read after the change has succeeded, so createdAt is the hub's own time for the answer and
    // not a time reported by GitHub.
    auto at = now(c);
    if (!at) {
        co_return std::unexpected(std::move(at.error()));
    }
    co_return gql::Output::object(view(*target, input.state, *checked, *at));
}

// Null when the parent is not a CommitStatusView; on() turns that into an internal error instead
// of reading through it.
const CommitStatusView* held(const gql::ResolveContext& c) {
    return c.parent_as<CommitStatusView>();
}

// The getter is copied into the resolver because the field outlives this call. A getter must
// therefore not capture references to locals of register_types; the ones there capture nothing.
template <class F>
gql::Field on(std::string name, gql::TypeRef type, F get) {
    gql::Field f = gql::field(std::move(name), std::move(type));
    f.resolve = [get](const gql::ResolveContext& c) -> Resolved {
        const CommitStatusView* v = held(c);
        if (v == nullptr) {
            return std::unexpected(api_errors::internal(
                std::string_view("a commit status was resolved on another value")));
        }
        return get(*v);
    };
    return f;
}

// None becomes a GraphQL null, so this suits nullable fields only, here description and targetUrl.
gql::Output text_or_null(const std::optional<std::string>& value) {
    return value ? gql::Output(*value) : gql::Output(nullptr);
}

using forge::fields::input_field;

// Types refer to each other by name as plain text, so CommitStatusState has to be spelled alike in
// the enum, the input and the answer. origin records the C++ type behind each one.
void register_types(gql::SchemaBuilder& builder) {
    gql::Type state = gql::enum_type("CommitStatusState", "", {});
    for (const auto& n : state_names) {
        state.values.push_back(gql::EnumValue{.name = n.api});
    }
    state.origin = std::type_index(typeid(CommitState));
    builder.add(std::move(state));

    gql::Type input = gql::input_type(
        "CommitStatusInput", "",
        {input_field("repository", "ID!"), input_field("sha", "String!", "40 hex digits."),
         input_field("state", "CommitStatusState!"),
         input_field("context", "String!",
                     "pelko/ then 1 to 40 of a-z, 0-9 and -. Pelko cannot write the context of "
                     "another system."),
         input_field("description", "String", "At most 140 characters."),
         input_field("targetUrl", "String", "Null, or an address below the hub's public origin.")});
    input.origin = std::type_index(typeid(CommitStatusInput));
    builder.add(std::move(input));

    using V = CommitStatusView;
    std::vector<gql::Field> fields;
    fields.push_back(
        on("repository", "ID!", [](const V& v) -> Resolved { return gql::Output(v.repository); }));
    fields.push_back(
        on("sha", "String!", [](const V& v) -> Resolved { return gql::Output(v.sha); }));
    fields.push_back(
        on("context", "String!", [](const V& v) -> Resolved { return gql::Output(v.context); }));
    fields.push_back(on("state", "CommitStatusState!",
                        [](const V& v) -> Resolved { return gql::Output(api_name(v.state)); }));
    fields.push_back(on("description", "String",
                        [](const V& v) -> Resolved { return text_or_null(v.description); }));
    fields.push_back(on("targetUrl", "String",
                        [](const V& v) -> Resolved { return text_or_null(v.target_url); }));
    fields.push_back(on("createdAt", "DateTime!", [](const V& v) -> Resolved {
        return gql::Output(scalars::date_time_text(v.created_at));
    }));
    gql::Type object = gql::object_type("CommitStatus", "", std::move(fields));
    object.origin = std::type_index(typeid(V));
    builder.add(std::move(object));
}

}  // namespace

api_errors::Result<Status> status(const CommitStatusInput& input, std::string_view public_origin) {
    // Problems are gathered and not returned one at a time. A malformed sha, a good context and an
    // overlong description give one error with two entries, sha and then description.
    std::vector<api_errors::FieldError> problems;
    auto sha = parts::CommitSha::parse(input.sha);
    if (!sha) {
        problems.push_back(
            api_errors::FieldError::make("sha", "Give the commit as 40 hexadecimal digits."));
    }
    auto context = parts::StatusContext::parse(input.context);
    if (!context) {
        problems.push_back(api_errors::FieldError::make(
            "context",
            "Give pelko/ then 1 to 40 of a-z, 0-9 and -. Pelko writes only its own contexts."));
    }
    std::optional<parts::StatusDescription> description;
    if (input.description && !input.description->empty()) {
        auto read = parts::StatusDescription::parse(*input.description);
        if (!read) {
            problems.push_back(api_errors::FieldError::make(
                "description", "Give at most 140 characters on one line."));
        } else {
            description = std::move(*read);
        }
    }
    std::optional<parts::TargetUrl> target_url;
    if (input.target_url && !input.target_url->empty()) {
        auto read = parts::TargetUrl::parse(*input.target_url, public_origin);
        if (!read) {
            problems.push_back(api_errors::FieldError::make(
                "targetUrl", "Give an address below the hub's own public address, or none."));
        } else {
            target_url = std::move(*read);
        }
    }
    // Past this test sha and context surely hold values, since a failed parse of either has added
    // a problem. The dereferences below rely on that, so a new check must add its problem before
    // this point.
    if (!problems.empty()) {
        return std::unexpected(api_errors::invalid(problems));
    }
    return Status{std::move(*sha), std::move(*context), std::move(description),
                  std::move(target_url)};
}

// Turns the parsed parts back into text, so the answer shows what the parsers accepted and not the
// client's raw input.
CommitStatusView view(const forge::Target& target, CommitState state, const Status& status,
                      clock::Instant now) {
    CommitStatusView v;
    v.repository = target.repository.to_string();
    v.sha = status.sha.text();
    v.context = status.context.text();
    v.state = state;
    if (status.description) {
        v.description = status.description->text();
    }
    if (status.target_url) {
        v.target_url = status.target_url->text();
    }
    v.created_at = now;
    return v;
}

void Mutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    // The field below names its input and answer types only as text, so both are added to the same
    // builder here.
    register_types(builder);
    gql::Field set = gql::field("setCommitStatus", "CommitStatus!",
                                "Writes a commit status under a pelko/ context and an audit "
                                "entry. Login and browser tokens only.");
    set.args = {input_field("input", "CommitStatusInput!")};
    set.resolve_async = set_commit_status;
    fields.push_back(std::move(set));
}

}  // namespace hub::work::projects::history::changes
