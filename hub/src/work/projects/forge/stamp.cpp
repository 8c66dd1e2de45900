/*
 * Turns the outcome of a live read into the small status object shown beside a list, and defines
 * the GraphQL types for that status and for the list filter. `stamp` builds the value, `output`
 * hands it to the executor under the type's name, and the field resolvers then read it back
 * through `held`.
 */
#include "work/projects/forge/stamp.hpp"

#include <typeindex>

#include "graphql/execution.hpp"
#include "scalars.hpp"
#include "work/projects/forge/failure.hpp"

namespace hub::work::projects::forge {

namespace {

using Resolved = std::expected<graphql::Output, graphql::Error>;

const ForgeRead& held(const graphql::ResolveContext& c) {
    // Dereferenced without a check: these resolvers must run only under a parent made by `output`.
    return *c.parent_as<ForgeRead>();
}

}  // namespace

ForgeRead stamp(const Outcome& outcome) {
    ForgeRead read;
    read.at = outcome.at;
    // Sets both fields together, which keeps `problem` present exactly when `stale` is true.
    if (outcome.stale) {
        read.stale = true;
        read.problem = failure::words(*outcome.stale);
    }
    return read;
}

graphql::TypeRef register_forge_read(graphql::SchemaBuilder& builder) {
    graphql::Type type;
    type.kind = graphql::TypeKind::Object;
    type.name = "ForgeRead";
    type.description = "When the hub read an answer from GitHub.";
    type.origin = std::type_index(typeid(ForgeRead));

    graphql::Field at;
    at.name = "at";
    at.type = "DateTime!";
    at.description = "When GitHub gave this answer.";
    at.resolve = [](const graphql::ResolveContext& c) -> Resolved {
        return graphql::Output(scalars::date_time_text(held(c).at));
    };
    graphql::Field stale;
    stale.name = "stale";
    stale.type = "Boolean!";
    stale.description =
        "True: the newest read failed and this is the last good answer, at most one hour old.";
    stale.resolve = [](const graphql::ResolveContext& c) -> Resolved {
        return graphql::Output(held(c).stale);
    };
    graphql::Field problem;
    problem.name = "problem";
    problem.type = "String";
    problem.description = "Set when stale. Fixed words; never a provider reply.";
    problem.resolve = [](const graphql::ResolveContext& c) -> Resolved {
        const auto& p = held(c).problem;
        if (!p) {
            return graphql::Output(nullptr);
        }
        return graphql::Output(*p);
    };
    type.fields = {std::move(at), std::move(stale), std::move(problem)};
    builder.add(std::move(type));
    // The name here, in `type.name` and in `output` must stay the same text.
    return graphql::TypeRef("ForgeRead!");
}

graphql::Output output(ForgeRead read) {
    return graphql::Output::object(std::move(read), "ForgeRead");
}

graphql::TypeRef register_open_or_closed(graphql::SchemaBuilder& builder) {
    graphql::Type type;
    type.kind = graphql::TypeKind::Enum;
    type.name = "OpenOrClosed";
    // `open_or_closed` compares against these same words; a word added only here would be read
    // there as OPEN.
    for (const char* name : {"OPEN", "CLOSED", "ALL"}) {
        type.values.push_back(graphql::EnumValue{.name = name});
    }
    type.origin = std::type_index(typeid(OpenOrClosed));
    builder.add(std::move(type));
    // Nullable, so a client may omit the filter or send null.
    return graphql::TypeRef("OpenOrClosed");
}

OpenOrClosed open_or_closed(const boost::json::value* argument) {
    if (argument == nullptr || !argument->is_string()) {
        return OpenOrClosed::Open;
    }
    const auto& name = argument->get_string();
    if (name == "CLOSED") {
        return OpenOrClosed::Closed;
    }
    if (name == "ALL") {
        return OpenOrClosed::All;
    }
    return OpenOrClosed::Open;
}

}  // namespace hub::work::projects::forge
