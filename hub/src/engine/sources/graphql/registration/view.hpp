#pragma once

// The values behind the GitHub connect API's objects: an attempt's snapshot
// with the request's page settings (`GithubConnectAttempt`), a one-time
// link (`GithubConnectLink`), and the start's input and its check.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "api_errors.hpp"
#include "engine/sources/registration/attempt.hpp"
#include "engine/sources/sources.hpp"
#include "graphql/schema.hpp"
#include "input_shape.hpp"

namespace hub::engine::sources::graphql::registration::view {

namespace flow = engine::sources::registration;

// The hub's public origin and the GitHub source's registration facts: what
// every link of the API is made from. Copies share both.
struct Pages {
    std::shared_ptr<const std::string> origin;
    std::shared_ptr<const Declaration> registration;

    // The configuration's public origin and the first "github" source of
    // the scheduling's registry; a source without a web origin, or none, is
    // the engine's unknown-source error.
    static api_errors::Result<Pages> of(const ::graphql::ResolveContext& context,
                                        const Scheduling& scheduling);

    // The origin followed by "/connect/github".
    std::string page_url() const;
};

struct AttemptView {
    flow::shown::Snapshot snapshot;
    Pages pages;

    std::optional<std::string> install_url() const;
    std::optional<std::string> app_settings_url() const;
};

// A one-time page link; the url holds the ticket and goes nowhere else.
struct Link {
    std::string url;
    clock::Instant expires_at;
};

struct StartGithubConnectInput {
    std::optional<std::string> label;
    std::optional<std::string> organisation;

    static std::expected<StartGithubConnectInput, input_shape::Failure> parse(
        boost::json::value* raw);
};

// The accepted start: the cleaned, trimmed label and the trimmed login.
struct Checked {
    std::optional<std::string> label;
    std::optional<std::string> organisation;
};

// The label first, then the organisation: at most one field is refused.
api_errors::Result<Checked> checked(const StartGithubConnectInput& input, const Pages& pages);

// `GithubConnectAttempt`, `GithubConnectLink`, their enums and the input;
// every connect component registers them.
void register_types(::graphql::SchemaBuilder& builder);

::graphql::Output output(AttemptView view);
::graphql::Output output(Link link);

}  // namespace hub::engine::sources::graphql::registration::view
