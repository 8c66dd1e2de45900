// The schema's kept documents: a text sent again answers exactly as it did
// the first time and as it would without any kept, within the bounds, from
// any number of threads.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_support.hpp"
#include "graphql/execution.hpp"
#include "graphql/extension.hpp"
#include "graphql/parser.hpp"
#include "graphql/schema.hpp"

namespace graphql {
namespace {

namespace json = boost::json;
using test::json_text;
using test::run_query;

using Result = std::expected<Output, Error>;

Schema make_schema(DocumentCacheOptions cache,
                   std::vector<std::shared_ptr<const ExtensionFactory>> extensions = {},
                   bool with_shout = true) {
    SchemaBuilder b;
    b.add(Type{.kind = TypeKind::Object,
               .name = "Item",
               .fields = {{.name = "id", .type = "ID!"},
                          {.name = "child", .type = "Item"},
                          {.name = "name", .type = "String"}}});
    std::vector<Field> fields{
        {.name = "hello",
         .type = "String",
         .resolve = [](const ResolveContext&) -> Result { return Output("world"); }},
        {.name = "echo",
         .type = "String",
         .args = {{.name = "text", .type = "String!"}, {.name = "times", .type = "Int"}},
         .resolve = [](const ResolveContext& c) -> Result {
             return Output(json::serialize(c.args()));
         }},
        {.name = "item",
         .type = "Item",
         .resolve = [](const ResolveContext&) -> Result {
             return Output(json::parse(
                 R"({"id":"1","name":"one","child":{"id":"2","child":{"id":"3","child":null}}})"));
         }},
    };
    if (with_shout) {
        fields.push_back(
            {.name = "shout", .type = "String!", .resolve = [](const ResolveContext&) -> Result {
                 return Output("HEY");
             }});
    }
    b.add(Type{.kind = TypeKind::Object, .name = "Query", .fields = std::move(fields)});
    b.add(Type{.kind = TypeKind::Object,
               .name = "Mutation",
               .fields = {{.name = "touch",
                           .type = "Int!",
                           .resolve = [](const ResolveContext&) -> Result { return Output(1); }}}});
    b.mutation("Mutation");
    b.subscription("");
    b.options(SchemaOptions{.depth_limit = 4, .document_cache = cache});
    for (auto& e : extensions)
        b.extension(e);
    auto built = build(std::move(b));
    if (!built)
        throw std::runtime_error(to_string(built.error()));
    return *built;
}

constexpr DocumentCacheOptions kNone{.entries = 0};

struct Case {
    const char* query;
    const char* operation;
    const char* variables;
};

// Several requests share each text: what the text's document allows one
// operation name or one set of variables, another may be refused.
const Case kCases[] = {
    {"{ hello }", "", "{}"},
    {"{ hello shout }", "", "{}"},
    {"query A { hello } query B { shout } mutation C { touch }", "A", "{}"},
    {"query A { hello } query B { shout } mutation C { touch }", "B", "{}"},
    {"query A { hello } query B { shout } mutation C { touch }", "C", "{}"},
    {"query A { hello } query B { shout } mutation C { touch }", "D", "{}"},
    {"query A { hello } query B { shout } mutation C { touch }", "", "{}"},
    {"query E($t: String!, $n: Int = 3) { echo(text: $t, times: $n) }", "", R"({"t":"x"})"},
    {"query E($t: String!, $n: Int = 3) { echo(text: $t, times: $n) }", "", R"({"t":"y","n":7})"},
    {"query E($t: String!, $n: Int = 3) { echo(text: $t, times: $n) }", "", R"({})"},
    {"query E($t: String!, $n: Int = 3) { echo(text: $t, times: $n) }", "", R"({"t":1})"},
    {"query E($t: String!, $n: Int = 3) { echo(text: $t, times: $n) }", "E",
     R"({"t":"z","n":"no"})"},
    {"{ item { ...F child { ...F } } } fragment F on Item { id name }", "", "{}"},
    {"{ item { child { child { child { id } } } } }", "", "{}"},
    {"{ item { child { child { child { child { id } } } } } }", "", "{}"},
    {"{ nope }", "", "{}"},
    {"{ echo(text: 5) }", "", "{}"},
    {R"({ echo(text: "x") })", "", "{}"},
    {"mutation { touch }", "", "{}"},
    {"query Q { hello } query Q { shout }", "Q", "{}"},
    {"subscription S { hello }", "", "{}"},
    {"{ hello", "", "{}"},
    {"query ($a: Int) { hello }", "", R"({"a":"x"})"},
    {"{ hello } fragment Unused on Item { id }", "", "{}"},
    {"", "", "{}"},
};

Response ask(const Schema& schema, const Case& c) {
    return run_query(schema, c.query, json::parse(c.variables).as_object(), c.operation);
}

TEST(DocumentCache, AnswersATextSentAgainAsItAnsweredItFirstAndAsWithoutTheCache) {
    Schema plain = make_schema(kNone);
    Schema cached = make_schema({});
    // A text that holds a mutation or a string literal (which may be a
    // secret written inline) is answered the same but never kept.
    std::set<std::string> texts;
    for (const Case& c : kCases) {
        const std::string_view q = c.query;
        if (q.find("mutation") == q.npos && q.find('"') == q.npos)
            texts.insert(c.query);
    }
    // Three rounds: the first parses each text, the next two find it kept,
    // also for operation names and variables it was not first sent with.
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.query) + " / " + c.operation + " / " + c.variables);
            const std::string want = json_text(ask(plain, c));
            EXPECT_EQ(json_text(ask(cached, c)), want) << "round " << round;
        }
    }
    EXPECT_EQ(cached_documents(cached).entries, texts.size());
    EXPECT_EQ(cached_documents(plain).entries, 0u);
}

TEST(DocumentCache, EachSchemaKeepsItsOwnJudgement) {
    // The same text is valid against one schema and not against the other.
    Schema with = make_schema({});
    Schema without = make_schema({}, {}, false);
    for (int round = 0; round < 2; ++round) {
        Response a = run_query(with, "{ shout }");
        Response b = run_query(without, "{ shout }");
        EXPECT_EQ(json_text(a), R"({"data":{"shout":"HEY"}})");
        ASSERT_EQ(b.errors.size(), 1u);
        EXPECT_FALSE(b.data);
        EXPECT_EQ(json_text(b), json_text(run_query(make_schema(kNone, {}, false), "{ shout }")));
    }
}

// Hands on the document of another text than the one it was given, as a
// hook may: the engine must judge the document it is handed, not the one it
// parsed or kept.
class Swap : public Extension {
  public:
    asio::awaitable<std::expected<ast::Document, Error>> parse(ExtensionContext& ctx,
                                                               std::string_view query,
                                                               const NextParse& next) override {
        auto own = co_await next(ctx, query);
        if (ctx.request().extensions.contains("swap")) {
            std::string other(ctx.request().extensions.at("swap").as_string());
            co_return graphql::parse(other);
        }
        co_return own;
    }
};
class SwapFactory : public ExtensionFactory {
  public:
    std::shared_ptr<Extension> create() const override { return std::make_shared<Swap>(); }
};

TEST(DocumentCache, JudgesTheDocumentAHookHandsOnRatherThanTheOneKept) {
    Schema schema = make_schema({}, {std::make_shared<SwapFactory>()});
    Schema plain = make_schema(kNone, {std::make_shared<SwapFactory>()});
    struct Step {
        const char* query;
        const char* swap;  // empty: no swap
    };
    const Step steps[] = {
        {"{ hello }", ""},          {"{ hello }", "{ nope }"}, {"{ hello }", ""},
        {"{ nope }", ""},           {"{ nope }", "{ shout }"}, {"{ hello }", "{ hello shout }"},
        {"{ hello shout }", "{ x"}, {"{ hello shout }", ""},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Step& s : steps) {
            SCOPED_TRACE(std::string(s.query) + " -> " + s.swap);
            auto request = [&] {
                Request r;
                r.query = s.query;
                if (*s.swap)
                    r.extensions["swap"] = s.swap;
                return r;
            };
            asio::io_context io;
            auto got = test::run(io, execute(schema, request()));
            auto want = test::run(io, execute(plain, request()));
            EXPECT_EQ(json_text(got), json_text(want));
        }
    }
    // Only the texts the engine parsed itself were kept, never a swapped one.
    EXPECT_EQ(cached_documents(schema).entries, 3u);
}

TEST(DocumentCache, DropsTheLeastUsedDocumentsToStayWithinItsBounds) {
    struct Bound {
        DocumentCacheOptions options;
        std::size_t texts;
    };
    const Bound bounds[] = {
        {{.entries = 8}, 200},
        {{.entries = 1000, .bytes = 64 * 1024}, 300},
        {{.entries = 64, .bytes = 1 << 20, .max_text = 40}, 100},
    };
    for (const Bound& bound : bounds) {
        Schema schema = make_schema(bound.options);
        auto text = [](std::size_t i) {
            // Distinct texts of growing size, every fifth one invalid.
            std::string q = "{ a" + std::to_string(i) + ": hello";
            for (std::size_t k = 0; k < i % 7; ++k)
                q += " b" + std::to_string(k) + ": hello";
            return q + (i % 5 == 0 ? " nope }" : " }");
        };
        std::size_t most = 0;
        for (std::size_t i = 0; i < bound.texts; ++i) {
            Response r = run_query(schema, text(i));
            ASSERT_EQ(r.errors.empty(), i % 5 != 0) << text(i);
            auto held = cached_documents(schema);
            EXPECT_LE(held.entries, bound.options.entries);
            EXPECT_LE(held.bytes, bound.options.bytes);
            most = std::max(most, held.entries);
        }
        EXPECT_GT(most, 0u);
        // The most recently used stays; the first went long ago, and both
        // answer as they did.
        const std::string recent = text(bound.texts - 1);
        const std::size_t before = cached_documents(schema).entries;
        EXPECT_EQ(json_text(run_query(schema, recent)),
                  json_text(run_query(make_schema(kNone), recent)));
        EXPECT_EQ(cached_documents(schema).entries, before);
        EXPECT_EQ(json_text(run_query(schema, text(1))),
                  json_text(run_query(make_schema(kNone), text(1))));
    }
    // A text over the length bound is answered and never kept.
    Schema schema = make_schema({.max_text = 16});
    EXPECT_EQ(json_text(run_query(schema, "{ hello shout hello }")),
              R"({"data":{"hello":"world","shout":"HEY"}})");
    EXPECT_EQ(cached_documents(schema).entries, 0u);
}

TEST(DocumentCache, ServesThreadsAtOnceWhileItDropsAndKeeps) {
    // Few entries for many texts, so that keeping and dropping go on all
    // the time while other threads read what they were given.
    Schema schema = make_schema({.entries = 16, .bytes = 64 * 1024});
    Schema plain = make_schema(kNone);
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i)
        texts.push_back("{ x" + std::to_string(i) + ": hello }");
    std::vector<Case> cases(std::begin(kCases), std::end(kCases));
    for (const std::string& text : texts)
        cases.push_back({text.c_str(), "", "{}"});
    std::vector<std::string> want;
    for (const Case& c : cases)
        want.push_back(json_text(ask(plain, c)));
    constexpr int threads = 6;
    constexpr int rounds = 20;
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                for (std::size_t k = 0; k < cases.size(); ++k) {
                    std::size_t i = (k * 7 + static_cast<std::size_t>(t + round)) % cases.size();
                    if (json_text(ask(schema, cases[i])) != want[i])
                        ++wrong[t];
                }
            }
        });
    }
    for (auto& th : pool)
        th.join();
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
    auto held = cached_documents(schema);
    EXPECT_LE(held.entries, 16u);
    EXPECT_LE(held.bytes, 64u * 1024);
}

}  // namespace
}  // namespace graphql
