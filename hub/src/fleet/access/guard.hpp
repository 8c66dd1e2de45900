#pragma once

// What a caller of the GraphQL API may do, judged twice: once per document
// by the `SignInRequired` request extension over its root fields, then by
// every root resolver through `holder_verdict` (and `operator_only` for some
// operator-only fields) before any other work, which also refuses a NUL in
// any text argument:
//
//     if (auto allowed = guard::holder_verdict(ctx, false); !allowed)
//         co_return std::unexpected(allowed.error());
//
// The builder mutations pass true. The sign-in mutations `login` and
// `signInBrowser` are the only root fields that do not call it.

#include <array>
#include <expected>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fleet/access/identity.hpp"
#include "graphql/ast.hpp"
#include "graphql/error.hpp"
#include "graphql/execution.hpp"
#include "graphql/extension.hpp"

namespace hub::fleet::access::guard {

namespace asio = boost::asio;

// The mutations of enrolled build computers.
inline constexpr std::array<std::string_view, 4> BUILDER_FIELDS = {
    "claimBuildJob", "reportBuildJob", "buildUploadUrls", "reportBuildUploaded"};

// The root fields only the operator's own session (login or browser token)
// may use.
inline constexpr std::array<std::string_view, 46> OPERATOR_ONLY_FIELDS = {
    "createApiKey",
    "revokeApiKey",
    "apiKeys",
    "signInBrowser",
    "logout",
    "startSession",
    "openFiles",
    "setSshCredential",
    "clearSshCredential",
    "setRdpCredential",
    "clearRdpCredential",
    "setVncCredential",
    "clearVncCredential",
    "enrolAgent",
    "revokeAgentToken",
    "acceptHostKey",
    "acceptServerCertificate",
    "acceptWebCertificate",
    "updateDevice",
    "deleteDevice",
    "setRetention",
    "enrolBuilder",
    "revokeBuilder",
    "createRelease",
    "cancelBuildJob",
    "createVpnInvite",
    "createRouterKey",
    "registerVpnNode",
    "renewVpnKey",
    "approveSiteRoute",
    "setExtension",
    "connectGithubApp",
    "removeSourceAccount",
    "startGithubConnect",
    "openGithubConnect",
    "cancelGithubConnect",
    "codeFile",
    "rerunWorkflowRun",
    "rerunFailedWorkflowJobs",
    "cancelWorkflowRun",
    "dispatchWorkflow",
    "setCommitStatus",
    "mergePullRequest",
    "mergePullRequests",
    "createLinkInvite",
    "revokeLinkDevice",
};

// How the root selections of one operation are judged (by schema field
// name, never alias; nested selections are never judged).
struct RootRule {
    enum class Kind { Any, Only, Except };
    Kind kind = Kind::Any;
    std::span<const std::string_view> names;

    static RootRule any() { return {Kind::Any, {}}; }
    // Fields only, each `__typename` or named in the list.
    static RootRule only(std::span<const std::string_view> names) { return {Kind::Only, names}; }
    // Fields only, none named in the list.
    static RootRule except(std::span<const std::string_view> names) {
        return {Kind::Except, names};
    }
};

std::vector<const graphql::ast::OperationDefinition*> operations(
    const graphql::ast::Document& document);
// Every operation admitted by the rule for its type.
bool roots_admitted(const graphql::ast::Document& document, RootRule queries, RootRule mutations);
// Only `__typename`, or a mutation of exactly one `login` or `signInBrowser`.
bool signed_out_allowed(const graphql::ast::OperationDefinition& operation);

// The refusal of a whole document for this caller, if any.
std::optional<error::Error> judge(const graphql::ast::Document& document,
                                  const identity::Identity* live);

using Verdict = std::expected<void, graphql::Error>;

// What a text argument holding a NUL is refused with (VALIDATION on its
// dotted path): no text the hub stores can hold one.
inline constexpr std::string_view nul_refusal = "Give a text without a NUL character.";

// Is the caller still signed in, and may its scope use this field; then,
// since every root field asks this before it reads anything, do its
// arguments hold a NUL in any text, at any depth.
Verdict holder_verdict(const graphql::ResolveContext& context, bool builder_only);
// The caller's identity when its token kind may use this operator-only field.
std::expected<identity::Identity, graphql::Error> operator_only(
    const graphql::ResolveContext& context, std::string_view field);

// One request's (or one WebSocket operation's) sign-in check. It only looks
// at what each stage gave, so it takes the engine's lighter hooks.
class SignInCheck final : public graphql::Extension {
  public:
    void parsed(graphql::ExtensionContext& ctx,
                std::expected<graphql::ast::Document, graphql::Error>& result) override;
    void validated(graphql::ExtensionContext& ctx, graphql::Errors& errors) override;
    void responded(graphql::ExtensionContext& ctx, graphql::Response& response) override;

  private:
    void set_signed_out(bool value) {
        if (!signed_out_) {
            signed_out_ = value;
        }
    }
    std::optional<bool> signed_out_;
};

// The schema registers it third: inside the request span and the masking of
// internal errors, around the count of forge reads.
class SignInRequired final : public graphql::ExtensionFactory {
  public:
    std::shared_ptr<graphql::Extension> create() const override {
        return std::make_shared<SignInCheck>();
    }
    std::shared_ptr<graphql::Extension> create(std::pmr::memory_resource& memory) const override {
        return std::allocate_shared<SignInCheck>(std::pmr::polymorphic_allocator<>(&memory));
    }
};

}  // namespace hub::fleet::access::guard
