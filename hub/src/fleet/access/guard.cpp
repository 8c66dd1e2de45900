/*
 * Decides what a GraphQL caller may run, first for the whole document and then for each root
 * field. The hooks of `SignInCheck` look up the caller's live identity, pass the parsed document
 * to `judge`, and put one sign-in refusal in place of the validation and uncoded request errors a
 * signed-out caller would get. Resolvers then ask `holder_verdict`, which reads the clock anew, so
 * a token that expires after parsing is still refused. The only state kept between hooks is the
 * signed-out flag, set in `parsed` and read in `responded`.
 */
#include "fleet/access/guard.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "api_errors.hpp"
#include "clock.hpp"

namespace hub::fleet::access::guard {

namespace {

namespace ast = graphql::ast;
using identity::Identity;

// The dotted path of the first text at or below `value` that holds a NUL,
// which no text column can store; none when there is none.
std::optional<std::string> nul_at(const boost::json::value& value, const std::string& path) {
    if (const auto* text = value.if_string()) {
        // The view carries the string's length, so a NUL in the middle is found rather than ending
        // the search.
        if (std::string_view(*text).find('\0') != std::string_view::npos) {
            return path;
        }
    } else if (const auto* object = value.if_object()) {
        for (const auto& member : *object) {
            const std::string_view key = member.key();
            auto found = nul_at(member.value(), path + "." + std::string(key));
            if (found) {
                return found;
            }
        }
    } else if (const auto* array = value.if_array()) {
        // Array positions join the path from zero: under `input`, a NUL in the second text of list
        // `tags` gives `input.tags.1`.
        for (std::size_t i = 0; i < array->size(); ++i) {
            auto found = nul_at((*array)[i], path + "." + std::to_string(i));
            if (found) {
                return found;
            }
        }
    }
    return std::nullopt;
}

bool listed(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// `Any` passes before the selections are read, so it alone admits a fragment at the root. The
// other two rules refuse one, since the fields inside it are not looked at here. `Only` with an
// empty list leaves just `__typename`.
bool admitted(const ast::OperationDefinition& op, RootRule rule) {
    if (rule.kind == RootRule::Kind::Any) {
        return true;
    }
    for (const ast::Selection& selection : op.selection_set.selections) {
        const auto* field = std::get_if<ast::Field>(&selection);
        if (field == nullptr) {
            return false;
        }
        if (rule.kind == RootRule::Kind::Only) {
            if (field->name != "__typename" && !listed(rule.names, field->name)) {
                return false;
            }
        } else if (listed(rule.names, field->name)) {
            return false;
        }
    }
    return true;
}

// Whether `holds` holds for every operation of the document, in document
// order, without making a list of them (this runs for every request).
template <class Holds>
bool every_operation(const ast::Document& document, Holds holds) {
    // Fragment definitions are skipped, and a document without operations gives true.
    for (const ast::Definition& definition : document.definitions()) {
        const auto* op = std::get_if<ast::OperationDefinition>(&definition);
        if (op != nullptr && !holds(*op)) {
            return false;
        }
    }
    return true;
}

bool selects_builder_field(const ast::Document& document) {
    // The lambda answers false at the first builder field, which ends the walk, and the negation
    // turns that into a find. Root fragments are passed over; a builder field inside one meets the
    // scope test of `holder_verdict`.
    return !every_operation(document, [](const ast::OperationDefinition& op) {
        for (const ast::Selection& selection : op.selection_set.selections) {
            const auto* field = std::get_if<ast::Field>(&selection);
            if (field != nullptr && listed(BUILDER_FIELDS, field->name)) {
                return false;
            }
        }
        return true;
    });
}

// The caller's identity when it is live now; none without a clock.
template <class Context>
const Identity* live_identity(const Context& ctx) {
    const Identity* who = ctx.template data<Identity>();
    if (who == nullptr) {
        // Signed out: no clock to look for.
        return nullptr;
    }
    const clock::SharedClock* clock = ctx.template data<clock::SharedClock>();
    // The order matters: the pointer, then the shared clock it points to, must be present before
    // `now()` is called.
    if (clock == nullptr || !*clock || !who->live_at((*clock)->now())) {
        return nullptr;
    }
    return who;
}

graphql::Error refusal(const error::Error& e) {
    return e.into_response_error();
}

}  // namespace

std::vector<const ast::OperationDefinition*> operations(const ast::Document& document) {
    return document.operations();
}

bool roots_admitted(const ast::Document& document, RootRule queries, RootRule mutations) {
    return every_operation(document, [&](const ast::OperationDefinition& op) {
        // Anything that is not a mutation, subscriptions included, falls under the rule for
        // queries.
        return admitted(op, op.operation == ast::OperationType::Mutation ? mutations : queries);
    });
}

bool signed_out_allowed(const ast::OperationDefinition& op) {
    const auto& selections = op.selection_set.selections;
    bool only_typename = std::all_of(selections.begin(), selections.end(), [](const auto& s) {
        const auto* field = std::get_if<ast::Field>(&s);
        return field != nullptr && field->name == "__typename";
    });
    if (only_typename) {
        return true;
    }
    // Exactly one selection: `a: login b: login` counts as two and is refused, as is `login`
    // beside `__typename`.
    if (op.operation != ast::OperationType::Mutation || selections.size() != 1) {
        return false;
    }
    const auto* field = std::get_if<ast::Field>(&*selections.begin());
    return field != nullptr && (field->name == "login" || field->name == "signInBrowser");
}

std::optional<error::Error> judge(const ast::Document& document, const Identity* live) {
    using error::Error;
    using error::Kind;
    if (live == nullptr) {
        // Every operation in the document must pass, not just the one to be run.
        if (!every_operation(document, signed_out_allowed)) {
            return Error::of(Kind::Unauthenticated);
        }
        return std::nullopt;
    }
    static constexpr std::array<std::string_view, 0> nothing{};
    if (live->scope == AccessScope::Builder) {
        if (!roots_admitted(document, RootRule::only(nothing), RootRule::only(BUILDER_FIELDS))) {
            return Error::out_of_scope(error::builder_only_jobs);
        }
        return std::nullopt;
    }
    // Has to come before the rules by kind: an API key's `Except` list does not name
    // `claimBuildJob` and would admit it.
    if (selects_builder_field(document)) {
        return Error::out_of_scope(error::builder_token_only);
    }
    RootRule by_kind = RootRule::any();
    if (live->kind == AccessKind::ApiKey) {
        by_kind = RootRule::except(OPERATOR_ONLY_FIELDS);
    } else if (live->kind == AccessKind::Builder) {
        // Builder fields were already refused above, so a builder token without the builder scope
        // is left with `__typename` alone.
        by_kind = RootRule::only(BUILDER_FIELDS);
    }
    if (!roots_admitted(document, by_kind, by_kind)) {
        return Error::of(Kind::KindRefused);
    }
    // Asked after the kind, so a read-only API key that sends `createApiKey` gets `KindRefused`,
    // while a mutation its kind may use gets `ReadOnly`.
    if (live->scope == AccessScope::Read &&
        !roots_admitted(document, RootRule::any(), RootRule::only(nothing))) {
        return Error::of(Kind::ReadOnly);
    }
    return std::nullopt;
}

Verdict holder_verdict(const graphql::ResolveContext& context, bool builder_only) {
    using error::Error;
    using error::Kind;
    const Identity* who = context.data<Identity>();
    const clock::SharedClock* clock = context.data<clock::SharedClock>();
    // An identity without a clock is the hub's own failure here, logged and answered as such,
    // whereas `live_identity` counts it as signed out. Past this test, a non-null `who` means the
    // clock can be read.
    if (who != nullptr && (clock == nullptr || !*clock)) {
        Error missing = Error::of(Kind::Unavailable);
        missing.log();
        return std::unexpected(missing.into_graphql());
    }
    if (who == nullptr || !who->live_at((*clock)->now())) {
        return std::unexpected(Error::of(Kind::Unauthenticated).into_graphql());
    }
    bool builder = who->scope == AccessScope::Builder;
    if (builder_only && !builder) {
        return std::unexpected(Error::out_of_scope(error::builder_token_only).into_graphql());
    }
    if (!builder_only && builder) {
        return std::unexpected(Error::out_of_scope(error::builder_only_jobs).into_graphql());
    }
    // Arguments are searched only once sign-in and scope have passed, and the first NUL found is
    // the one reported.
    for (const auto& argument : context.args()) {
        auto found = nul_at(argument.value(), std::string(argument.key()));
        if (found) {
            return std::unexpected(
                api_errors::invalid({api_errors::FieldError::make(*found, nul_refusal)}));
        }
    }
    return {};
}

std::expected<Identity, graphql::Error> operator_only(const graphql::ResolveContext& context,
                                                      std::string_view field) {
    // Does not look at expiry; `holder_verdict` does that.
    auto who = api_errors::schema_dependency<Identity>(context);
    if (!who) {
        return std::unexpected(std::move(who.error()));
    }
    const Identity& identity = who->get();
    // Starts as refused, so a kind that matches no case below is not let through.
    bool allowed = false;
    switch (identity.kind) {
        case AccessKind::Login:
        case AccessKind::Browser:
            allowed = true;
            break;
        case AccessKind::ApiKey:
            allowed = !listed(OPERATOR_ONLY_FIELDS, field);
            break;
        case AccessKind::Builder:
            allowed = field == "__typename" || listed(BUILDER_FIELDS, field);
            break;
    }
    if (!allowed) {
        return std::unexpected(error::Error::of(error::Kind::KindRefused).into_graphql());
    }
    return identity;
}

void SignInCheck::parsed(graphql::ExtensionContext& ctx,
                         std::expected<ast::Document, graphql::Error>& result) {
    const Identity* live = live_identity(ctx);
    // Recorded before the parse result is looked at, so `responded` knows the caller's state even
    // when the text did not parse.
    set_signed_out(live == nullptr);
    if (!result) {
        return;
    }
    if (auto refused = judge(*result, live)) {
        result = std::unexpected(refusal(*refused));
    }
}

void SignInCheck::validated(graphql::ExtensionContext& ctx, graphql::Errors& errors) {
    if (errors.empty() || live_identity(ctx) != nullptr) {
        return;
    }
    // All the validation errors go, so nothing they say about the schema reaches a caller who is
    // not signed in.
    errors = graphql::Errors{refusal(error::Error::of(error::Kind::Unauthenticated))};
}

void SignInCheck::responded(graphql::ExtensionContext&, graphql::Response& response) {
    // With no value, because `parsed` never ran, the response is left as it is.
    if (!signed_out_.value_or(false)) {
        return;
    }
    // An empty path marks an error of the request rather than of one field; errors with a code are
    // left alone.
    bool uncoded_request_error = std::any_of(
        response.errors.begin(), response.errors.end(),
        [](const graphql::Error& e) { return e.path.empty() && !e.extensions.contains("code"); });
    if (!uncoded_request_error) {
        return;
    }
    graphql::Response replaced;
    replaced.errors.push_back(refusal(error::Error::of(error::Kind::Unauthenticated)));
    // Data and the other errors are dropped, but the HTTP headers must be moved across before
    // `response` is overwritten or they would be lost.
    replaced.http_headers = std::move(response.http_headers);
    response = std::move(replaced);
}

}  // namespace hub::fleet::access::guard
