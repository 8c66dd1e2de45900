/*
 * Checks which GraphQL documents a caller may send, by running a table of callers and documents
 * through the guard and comparing the exact refusal text. Each document is parsed first and then
 * judged against an identity, where a null identity stands for someone not signed in. No database
 * or server is involved, so an outcome depends on just the document, the caller's kind and its
 * scope. A second test pins the list of operator-only field names.
 */
#include "fleet/access/guard.hpp"

#include <gtest/gtest.h>

#include <set>

#include "graphql/parser.hpp"

namespace hub::fleet::access::guard {
namespace {

using identity::Identity;

Identity caller(AccessKind kind, AccessScope scope) {
    Identity who;
    who.kind = kind;
    who.scope = scope;
    return who;
}

// The sentence of the refusal, or "" when the document passes.
std::string verdict(const Identity* who, std::string_view document) {
    // A parse failure is recorded without aborting, and the text returned matches no expected
    // refusal, so a typo in a table row can't pass as an admitted document.
    auto parsed = graphql::parse(document);
    if (!parsed) {
        ADD_FAILURE() << "does not parse: " << document;
        return "unparsable";
    }
    auto refused = judge(*parsed, who);
    return refused ? error::message(*refused) : "";
}

TEST(SignInGuard, JudgesTheRootFieldsForEachCaller) {
    const std::string signin = "Sign in to continue.";
    const std::string kind = "This token cannot do that. Sign in to the hub to do it.";
    const std::string read_only = "This token may only read.";
    const std::string builder_only = "A builder token may only claim and report build jobs.";
    const std::string builder_field = "Only a builder token may do this.";
    const Identity session = caller(AccessKind::Login, AccessScope::Write);
    const Identity writer = caller(AccessKind::ApiKey, AccessScope::Write);
    const Identity reader = caller(AccessKind::ApiKey, AccessScope::Read);
    const Identity builder = caller(AccessKind::Builder, AccessScope::Builder);
    struct Case {
        const Identity* who;
        const char* document;
        std::string refusal;
    };
    // The rows also fix which refusal wins when several could apply. A read-only key sending
    // createApiKey is told its kind is wrong, not that it may only read; createCheck gets the
    // read-only sentence. Without an identity, an alias doesn't hide signInBrowser, but adding
    // __typename beside login is refused.
    const Case cases[] = {
        {nullptr, "{ __typename }", ""},
        {nullptr, "mutation { login(u: 1) { token } }", ""},
        {nullptr, "mutation { in: signInBrowser(u: 1) { ok } }", ""},
        {nullptr, "mutation { login(u: 1) __typename }", signin},
        {nullptr, "{ login }", signin},
        {nullptr, "{ __schema { types { name } } }", signin},
        {nullptr, "mutation A { login } query B { devices }", signin},
        {nullptr, "{ ... on Query { __typename } }", signin},
        {&session, "{ ... F } fragment F on Query { apiKeys { name } }", ""},
        {&session, "mutation { claimBuildJob }", builder_field},
        {&session, "mutation { ... on Mutation { claimBuildJob } }", ""},
        {&writer, "mutation { login(u: 1) }", ""},
        {&writer, "mutation { logout }", kind},
        {&writer, "{ ... on Query { devices } }", kind},
        {&writer, "{ codeFile }", kind},
        {&reader, "mutation { createApiKey }", kind},
        {&reader, "mutation { createCheck }", read_only},
        {&reader, "mutation { login }", read_only},
        {&reader, "mutation { __typename }", ""},
        {&reader, "mutation { claimBuildJob }", builder_field},
        {&reader, "{ devices } subscription { eventAdded }", ""},
        {&builder, "{ __typename }", ""},
        {&builder, "{ devices }", builder_only},
        {&builder, "mutation { createCheck }", builder_only},
        {&builder, "mutation { claimBuildJob reportBuildJob __typename }", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(verdict(c.who, c.document), c.refusal);
    }
}

TEST(SignInGuard, ListsAreExactAndWhole) {
    EXPECT_EQ(OPERATOR_ONLY_FIELDS.size(), 46u);
    // The set drops repeats: if one name were listed twice, the array would still hold 46 but the
    // set only 45.
    std::set<std::string_view> names(OPERATOR_ONLY_FIELDS.begin(), OPERATOR_ONLY_FIELDS.end());
    EXPECT_EQ(names.size(), 46u);
    // Names match by case, so this capitalised spelling isn't a listed field and even a read-only
    // key passes.
    auto parsed = graphql::parse("{ ApiKeys }");
    ASSERT_TRUE(parsed.has_value());
    const Identity reader = caller(AccessKind::ApiKey, AccessScope::Read);
    EXPECT_FALSE(judge(*parsed, &reader).has_value());
}

}  // namespace
}  // namespace hub::fleet::access::guard
