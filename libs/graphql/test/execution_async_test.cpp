// Null propagation when the resolvers are asynchronous, as nearly all of the
// hub's are: sibling fields and list items then complete concurrently, and a
// null in a non-null position must still reach its nearest nullable parent.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "graphql/dataloader.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"

namespace graphql {
namespace {

namespace json = boost::json;
using test::json_text;
using test::run;

using Result = std::expected<Output, Error>;

struct Failure {
    std::string text;
};

// Owners by name; "nobody" has none and "anonymous" has a null name.
using Owners = DataLoader<std::string, json::value, Failure>;

struct Reads {
    std::vector<std::vector<std::string>> batches;
};

Owners::Fetch read_owners(Reads& reads) {
    return
        [&reads](
            std::vector<std::string> keys) -> asio::awaitable<std::expected<Owners::Map, Failure>> {
            reads.batches.push_back(keys);
            Owners::Map out;
            for (const auto& k : keys) {
                if (k == "anonymous") {
                    out.emplace(k, json::object{{"name", nullptr}});
                } else if (k != "nobody") {
                    out.emplace(k, json::object{{"name", "owner of " + k}});
                }
            }
            co_return out;
        };
}

// Hands the executor back `times` times, so that concurrent siblings
// interleave instead of finishing in the order they were started.
asio::awaitable<void> yield(int times) {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < times; ++i) {
        auto step = asio::post(executor, asio::use_awaitable);
        co_await std::move(step);
    }
}

// An asynchronous field reading the member of its name from its JSON
// parent after `times` yields.
Field member(std::string name, TypeRef type, int times) {
    Field f{.name = name, .type = std::move(type)};
    f.resolve_async = [name, times](const ResolveContext& c) -> asio::awaitable<Result> {
        json::value v = c.parent().json().as_object().at(name);
        co_await yield(times);
        co_return Output(std::move(v));
    };
    return f;
}

json::value cell(const json::value& name, const json::value& tag, const json::value& child) {
    return json::object{{"id", "c"},     {"name", name},
                        {"tag", tag},    {"note", "n"},
                        {"owner", name}, {"child", json::object{{"id", "child"}, {"name", child}}}};
}

// Each cell made of `names`, with the given shape of nesting.
json::value cells_of(const json::value& names) {
    if (!names.is_array())
        return cell(names, "t", "c");
    json::array out;
    for (const auto& n : names.as_array())
        out.push_back(cells_of(n));
    return out;
}

Schema make_schema(const std::optional<Owners>& owners) {
    SchemaBuilder b;
    // The failing fields finish first (tag) or last (name) among their
    // siblings.
    b.add(Type{.kind = TypeKind::Object,
               .name = "Cell",
               .fields = {
                   member("id", "ID!", 1),
                   member("name", "String!", 3),
                   member("tag", "String!", 0),
                   member("note", "String", 2),
                   member("child", "Cell!", 1),
                   {.name = "owner",
                    .type = "Person!",
                    .resolve_async = [&owners](const ResolveContext& c) -> asio::awaitable<Result> {
                        std::string key(c.parent().json().at("owner").as_string());
                        auto loading = owners->load(std::move(key));
                        auto loaded = co_await std::move(loading);
                        if (!loaded)
                            co_return std::unexpected(c.error((*loaded.error()).text));
                        co_return *loaded ? Output(**loaded) : Output();
                    }},
               }});
    b.add(
        Type{.kind = TypeKind::Object, .name = "Person", .fields = {member("name", "String!", 1)}});
    auto root = [](std::string name, TypeRef type, std::vector<InputValue> args) {
        Field f{.name = std::move(name), .type = std::move(type), .args = std::move(args)};
        f.resolve_async = [](const ResolveContext& c) -> asio::awaitable<Result> {
            json::value made = c.arg("names")
                                   ? cells_of(*c.arg("names"))
                                   : cell(*c.arg("name"), *c.arg("tag"), *c.arg("childName"));
            co_await yield(1);
            co_return Output(std::move(made));
        };
        return f;
    };
    std::vector<InputValue> one = {
        {.name = "name", .type = "String", .default_value = json::value("n")},
        {.name = "tag", .type = "String", .default_value = json::value("t")},
        {.name = "childName", .type = "String", .default_value = json::value("c")}};
    b.add(Type{.kind = TypeKind::Object,
               .name = "Query",
               .fields = {
                   root("cell", "Cell", one),
                   root("sure", "Cell!", one),
                   root("cells", "[Cell!]", {{.name = "names", .type = "[String]"}}),
                   root("maybeCells", "[Cell]", {{.name = "names", .type = "[String]"}}),
                   root("grid", "[[Cell!]]", {{.name = "names", .type = "[[String]]"}}),
                   root("strictGrid", "[[Cell!]!]", {{.name = "names", .type = "[[String]]"}}),
                   {.name = "hello",
                    .type = "String",
                    .resolve_async = [](const ResolveContext&) -> asio::awaitable<Result> {
                        co_await yield(2);
                        co_return Output("world");
                    }},
               }});
    auto built = build(std::move(b));
    if (!built)
        throw std::runtime_error(to_string(built.error()));
    return *built;
}

class AsyncExecution : public ::testing::Test {
  protected:
    asio::io_context io;
    Reads reads;
    std::optional<Owners> owners;
    Schema schema = make_schema(owners);

    Response query(std::string text) {
        Request r;
        r.query = std::move(text);
        return run(io, execute(schema, std::move(r)));
    }
};

struct NullCase {
    const char* query;
    const char* data;        // the data member of the response
    const char* error_path;  // the path of its one error
};

TEST_F(AsyncExecution, PropagatesANullToTheNearestNullableParent) {
    const NullCase cases[] = {
        // Concurrent siblings of an object, the null one finishing last or first.
        {R"({ cell(name: null) { id name tag note } hello })", R"({"cell":null,"hello":"world"})",
         R"(["cell","name"])"},
        {R"({ cell(tag: null) { id name tag note } })", R"({"cell":null})", R"(["cell","tag"])"},
        // The only asynchronous field below its parent.
        {R"({ cell(name: null) { name } })", R"({"cell":null})", R"(["cell","name"])"},
        // Two levels of non-null objects.
        {R"({ cell(childName: null) { id child { id name } } })", R"({"cell":null})",
         R"(["cell","child","name"])"},
        // A non-null root field nulls the whole data.
        {R"({ sure(name: null) { id name } cell { id } })", "null", R"(["sure","name"])"},
        // List items.
        {R"({ cells(names: ["a", null, "c"]) { id name } })", R"({"cells":null})",
         R"(["cells",1,"name"])"},
        {R"({ maybeCells(names: ["a", null, "c"]) { name } })",
         R"({"maybeCells":[{"name":"a"},null,{"name":"c"}]})", R"(["maybeCells",1,"name"])"},
        // Nested lists: the inner list is nullable, or not.
        {R"({ grid(names: [["a", "b"], ["c", null]]) { name } })",
         R"({"grid":[[{"name":"a"},{"name":"b"}],null]})", R"(["grid",1,1,"name"])"},
        {R"({ strictGrid(names: [["a", "b"], ["c", null]]) { id name } })",
         R"({"strictGrid":null})", R"(["strictGrid",1,1,"name"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Response r = query(c.query);
        ASSERT_TRUE(r.data);
        EXPECT_EQ(json::serialize(*r.data), c.data);
        ASSERT_EQ(r.errors.size(), 1u) << json_text(r);
        EXPECT_EQ(to_json(r.errors[0]).at("path"), json::parse(c.error_path));
    }
}

struct LoaderCase {
    const char* query;
    std::size_t owners;  // the distinct owners it asks for
    const char* data;
    const char* error_path;
};

TEST_F(AsyncExecution, PropagatesANullGivenThroughADataLoader) {
    const LoaderCase cases[] = {
        // The loader has no owner for one key.
        {R"({ cells(names: ["a", "nobody", "c"]) { id owner { name } } })", 3, R"({"cells":null})",
         R"(["cells",1,"owner"])"},
        {R"({ maybeCells(names: ["a", "nobody", "c"]) { owner { name } } })", 3,
         R"({"maybeCells":[{"owner":{"name":"owner of a"}},null,{"owner":{"name":"owner of c"}}]})",
         R"(["maybeCells",1,"owner"])"},
        // The owner is found but its name is null.
        {R"({ maybeCells(names: ["a", "anonymous"]) { name owner { name } } })", 2,
         R"({"maybeCells":[{"name":"a","owner":{"name":"owner of a"}},null]})",
         R"(["maybeCells",1,"owner","name"])"},
        {R"({ grid(names: [["a"], ["nobody", "c"]]) { owner { name } } })", 3,
         R"({"grid":[[{"owner":{"name":"owner of a"}}],null]})", R"(["grid",1,0,"owner"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // The batch is read once it holds every owner, long before its
        // window closes: a second batch means the loads were not concurrent.
        reads.batches.clear();
        owners.emplace(io.get_executor(), read_owners(reads),
                       LoaderOptions{.window = std::chrono::seconds(2), .max_batch = c.owners});
        Response r = query(c.query);
        ASSERT_TRUE(r.data);
        EXPECT_EQ(json::serialize(*r.data), c.data);
        ASSERT_EQ(r.errors.size(), 1u) << json_text(r);
        EXPECT_EQ(to_json(r.errors[0]).at("path"), json::parse(c.error_path));
        EXPECT_EQ(reads.batches.size(), 1u);
    }
}

}  // namespace
}  // namespace graphql
