// What a request leaves in memory once answered: no copy of a string it
// carried, written inline or sent as a variable, in the documents the schema
// keeps or in the engine's own copies, whether the request succeeded,
// failed in its resolver, in validation or in parsing.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <string>

#include "engine_support.hpp"
#include "graphql/execution.hpp"
#include "graphql/response_json.hpp"
#include "graphql/schema.hpp"
#include "testing/memory.hpp"

namespace graphql {
namespace {

namespace json = boost::json;
using pelko::testing::append_unmasked;
using pelko::testing::copies_in_memory;
using pelko::testing::masked_marker;
using Result = std::expected<Output, Error>;

Schema make_schema() {
    SchemaBuilder b;
    b.add(Type{.kind = TypeKind::InputObject,
               .name = "KeyInput",
               .input_fields = {{.name = "key", .type = "String!"},
                                {.name = "passphrase", .type = "String"}}});
    b.add(Type{.kind = TypeKind::Object,
               .name = "Query",
               .fields = {{.name = "length",
                           .type = "Int",
                           .args = {{.name = "text", .type = "String!"}},
                           .resolve = [](const ResolveContext& c) -> Result {
                               return Output(static_cast<std::int64_t>(
                                   c.args().at("text").as_string().size()));
                           }}}});
    b.add(Type{
        .kind = TypeKind::Object,
        .name = "Mutation",
        .fields = {{.name = "signIn",
                    .type = "Boolean",
                    .args = {{.name = "password", .type = "String!"}},
                    .resolve = [](const ResolveContext&) -> Result {
                        return std::unexpected(Error{.message = "wrong password"});
                    }},
                   {.name = "setKey",
                    .type = "Boolean",
                    .args = {{.name = "input", .type = "KeyInput!"}},
                    .resolve = [](const ResolveContext&) -> Result { return Output(true); }}}});
    b.mutation("Mutation");
    b.subscription("");
    auto built = build(std::move(b));
    if (!built)
        throw std::runtime_error(to_string(built.error()));
    return *built;
}

TEST(Wipe, LeavesNoCopyOfARequestsSecretOnceAnswered) {
    const Schema schema = make_schema();
    struct Case {
        const char* name;
        // The text around the secret; with `in_variable`, the secret is
        // the variable `s` instead.
        std::string before;
        std::string after;
        bool in_variable = false;
        std::size_t length = 40;
    };
    const Case cases[] = {
        {"written inline", R"(mutation { signIn(password: ")", R"(") })"},
        {"inline with escapes", R"(mutation { signIn(password: "\t)", R"(\n") })"},
        {"in a block string", R"(mutation { signIn(password: """)", R"(""") })"},
        {"inline in a query", R"({ length(text: ")", R"(") })"},
        {"inline in a query, short", R"({ length(text: ")", R"(") })", false, 12},
        {"refused by validation", R"(mutation { signIn(password: ")", R"(", nope: 1) })"},
        {"not parsed", R"(mutation { signIn(password: ")", R"(" )"},
        {"a variable", "mutation($s: String!) { signIn(password: $s) }", "", true},
        {"a short variable", "mutation($s: String!) { signIn(password: $s) }", "", true, 12},
        {"a variable of a query", "query($s: String!) { length(text: $s) }", "", true},
        {"inside an input object",
         "mutation($s: String!) { setKey(input: {key: $s, passphrase: $s}) }", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string masked = masked_marker(c.length);
        Request request;
        // Built in place: a reallocation would leave a copy behind.
        request.query.reserve(c.before.size() + masked.size() + c.after.size());
        request.query += c.before;
        if (c.in_variable) {
            auto& value = request.variables["s"].emplace_string();
            value.reserve(masked.size());
            for (char m : masked)
                value.push_back(static_cast<char>(m ^ pelko::testing::kMask));
        } else {
            append_unmasked(request.query, masked);
        }
        request.query += c.after;
        {
            boost::asio::io_context io;
            auto response = test::run(io, execute(schema, std::move(request)));
            EXPECT_TRUE(!response.errors.empty() || response.data) << test::json_text(response);
        }
        EXPECT_EQ(copies_in_memory(masked), 0u);
    }

    // The scan finds a copy where there is one.
    const std::string masked = masked_marker(40);
    std::string copy;
    copy.reserve(64);
    append_unmasked(copy, masked);
    EXPECT_EQ(copies_in_memory(masked), 1u);
    explicit_bzero(copy.data(), copy.capacity());
}

// An answer may carry a secret of its own (a new token): once its text has
// been written and wiped and the response dropped, nothing of the engine's
// is left holding it, however far the answer outgrew its first room.
TEST(Wipe, LeavesNoCopyOfAnAnswersSecretOnceItsTextIsWiped) {
    const std::string masked = masked_marker(40);
    struct Case {
        const char* name;
        std::size_t before;  // texts of a hundred characters around the secret
        std::size_t after;
        bool extensions = false;  // a large one after the data
    };
    const Case cases[] = {
        {"a small answer", 0, 0},
        {"outgrown after the secret", 0, 60},
        {"the secret in a later block", 60, 0},
        {"outgrown by the extensions", 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The resolver's own text, lent to the answer and wiped by the test.
        std::string plain;
        plain.reserve(masked.size());
        append_unmasked(plain, masked);
        SchemaBuilder b;
        b.add(
            Type{.kind = TypeKind::Object,
                 .name = "Query",
                 .fields = {{.name = "issued",
                             .type = "[String!]!",
                             .resolve = [&](const ResolveContext&) -> Result {
                                 std::vector<Output> items(c.before, Output(std::string(100, 'x')));
                                 items.push_back(Output::borrow(plain));
                                 items.insert(items.end(), c.after, Output(std::string(100, 'y')));
                                 return Output::list(std::move(items));
                             }}}});
        b.mutation("");
        b.subscription("");
        auto schema = build(std::move(b));
        ASSERT_TRUE(schema.has_value());
        {
            boost::asio::io_context io;
            Request request;
            request.query = "{ issued }";
            auto response = test::run(io, execute(*schema, std::move(request)));
            if (c.extensions) {
                response.extensions["padding"] = std::string(6000, 'z');
            }
            std::string text = serialize(response);
            EXPECT_GT(text.size(), 100 * (c.before + c.after) + (c.extensions ? 6000 : 0))
                << text.substr(0, 200);
            explicit_bzero(text.data(), text.capacity());
        }
        explicit_bzero(plain.data(), plain.capacity());
        EXPECT_EQ(copies_in_memory(masked), 0u);
    }
}

}  // namespace
}  // namespace graphql
