/*
 * Runs small queries and a subscription through a schema built here and checks two things about
 * response data: the text it is written as, and that values copied out of it stay whole after the
 * response is gone. data_schema puts the value under test into its resolvers, and run_query
 * executes against a freshly built schema. The results are compared as JSON values, as serialized
 * text, or both.
 */
#include "graphql/response_data.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

#include "engine_support.hpp"
#include "graphql/response_json.hpp"
#include "graphql/schema.hpp"
#include "graphql/subscription.hpp"

namespace graphql {
namespace {

namespace json = boost::json;
using Result = std::expected<Output, Error>;

// A JSON scalar that hands back what its resolver gives, and objects whose
// fields read a JSON parent.
Schema data_schema(json::value given) {
    SchemaBuilder b;
    // The serialize step returns its input unchanged, so `given` reaches the response as it is.
    // Objects and arrays pass too, and a query asks for them without a selection set because JSON
    // is a scalar.
    b.add(Type{.kind = TypeKind::Scalar,
               .name = "JSON",
               .scalar = {.serialize = [](const json::value& v)
                              -> std::expected<json::value, std::string> { return v; }}});
    // A nullable field whose key the parent lacks comes out as null: the second of the items below
    // is {"id":"2"} and answers name with null.
    b.add(Type{.name = "Item",
               .fields = {{.name = "id", .type = "ID!"},
                          {.name = "name", .type = "String"},
                          {.name = "child", .type = "Item"}}});
    b.add(Type{
        .name = "Query",
        .fields = {
            {.name = "v",
             .type = "JSON",
             .resolve = [given](const ResolveContext&) -> Result { return Output(given); }},
            {.name = "text",
             .type = "String",
             .resolve = [given](const ResolveContext&) -> Result {
                 // An empty Output stands for null, so `text` is null for a given value that is
                 // not a string. A string goes out twice, once through the custom scalar and once
                 // through the built-in String.
                 return given.is_string() ? Output(given) : Output();
             }},
            {.name = "item",
             .type = "Item",
             .resolve = [](const ResolveContext&) -> Result {
                 return Output(json::parse(R"({"id":"7","name":"seven","child":{"id":"8"}})"));
             }},
            {.name = "items", .type = "[Item!]!", .resolve = [](const ResolveContext&) -> Result {
                 return Output(json::parse(R"([{"id":"1","name":"a"},{"id":"2"}])"));
             }}}});
    b.add(Type{.name = "Subscription",
               .fields = {{.name = "counted",
                           .type = "Item!",
                           .subscribe = [](const ResolveContext&)
                               -> asio::awaitable<std::expected<SubscriptionStream, Error>> {
                               // The counter belongs to one subscription and lives as long as the
                               // closure that captures it. The events are 1 with "x", 2 with "xx"
                               // and 3 with "xxx"; the fourth call ends the stream.
                               auto n = std::make_shared<int>(0);
                               co_return SubscriptionStream(
                                   [n]() -> asio::awaitable<SubscriptionStream::Event> {
                                       if (*n == 3)
                                           co_return std::nullopt;
                                       ++*n;
                                       co_return Result(
                                           Output(json::value{{"id", std::to_string(*n)},
                                                              {"name", std::string(*n, 'x')}}));
                                   });
                           }}}});
    b.subscription("Subscription");
    auto s = build(std::move(b));
    if (!s)
        throw std::runtime_error(to_string(s.error()));
    return *s;
}

Response run_query(json::value given, std::string query) {
    return test::run_query(data_schema(std::move(given)), std::move(query));
}

// Doubles go out as JavaScript writes them (float_text_test holds the rules).
TEST(ResponseData, WritesEveryKindOfValueAndDoublesAsJavaScriptDoes) {
    struct Case {
        json::value value;
        std::string text;  // when it is not the library's
    };
    // A long text is written a piece at a time: escapes on each side of the
    // pieces' edges, and a control character as the very last byte.
    std::string long_text(40000, 'a');
    // Even places get a quote and odd ones a control character, so 16384 and 32768 hold quotes
    // while 16383, 16385 and 32767 hold \x01. The two escapes differ in length, two bytes against
    // six.
    for (const std::size_t at : {16383, 16384, 16385, 32767, 32768}) {
        long_text[at] = at % 2 == 0 ? '"' : '\x01';
    }
    long_text.back() = '\n';
    // A row with an empty text expects what json::serialize writes. The doubles spell theirs out
    // because Boost.JSON has its own form for them, such as 1E-1 for 0.1.
    const Case cases[] = {
        {json::value(long_text), ""},
        {nullptr, ""},
        {true, ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
        {std::numeric_limits<std::uint64_t>::max(), ""},
        {0.1, "0.1"},
        {-0.0, "0"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {"", ""},
        {"quote \" backslash \\ slash /", ""},
        {"\b\t\n\f\r \x01\x1f \x7f", ""},
        {"caf\xc3\xa9 \xe2\x82\xac", ""},
        {json::array{}, ""},
        {json::object{}, ""},
        {json::parse(R"([1,[2,[3,{}]],{"":"empty key","a":{"b":[null,false,-1.5]}}])"),
         R"([1,[2,[3,{}]],{"":"empty key","a":{"b":[null,false,-1.5]}}])"},
        {json::parse(R"({"z":1,"a":2,"m":{"y":[],"b":"\u0000"}})"), ""},
    };
    for (const auto& c : cases) {
        const json::value& v = c.value;
        SCOPED_TRACE(json::serialize(v));
        // `v` is asked for a second time under an alias, so one value is written at two places of
        // the same response.
        Response r = run_query(v, "{ v text again: v }");
        const Response& seen = r;
        ASSERT_TRUE(seen.errors.empty()) << serialize(seen);
        json::object expected{{"v", v}, {"text", v.is_string() ? v : nullptr}, {"again", v}};
        EXPECT_EQ(*seen.data, expected);
        const std::string text = c.text.empty() ? json::serialize(v) : c.text;
        // For the value true the whole text is {"data":{"v":true,"text":null,"again":true}}.
        const std::string shown = v.is_string() ? text : "null";
        EXPECT_EQ(serialize(seen),
                  R"({"data":{"v":)" + text + R"(,"text":)" + shown + R"(,"again":)" + text + "}}");
        // The same once the data is a JSON value.
        Response copied;
        copied.data = json::value(*seen.data);
        EXPECT_EQ(serialize(copied), serialize(seen));
    }
}

TEST(ResponseData, CopiesOfTheDataAndOfItsPartsOutliveTheResponse) {
    const char* query = "{ item { id name child { id } } items { id name } }";
    const json::value expected = json::parse(
        R"({"item":{"id":"7","name":"seven","child":{"id":"8"}},"items":[{"id":"1","name":"a"},{"id":"2","name":null}]})");
    json::value whole;
    json::value part;
    json::value changed_part;
    // This copies the holder of the data and not a JSON value. It is put into a new Response at
    // the end, which must still be able to write it.
    ResponseData shared;
    {
        // The inner scope destroys the responses before the checks run, so a copy that still
        // borrowed from one of them would be dangling by then.
        const Response read = run_query(nullptr, query);
        whole = *read.data;
        part = read.data->at("item").at("child");
        shared = read.data;
        Response changed = run_query(nullptr, query);
        // The data is changed first and a part is taken from it afterwards. That part must be what
        // it was before the change, and a copy of the response must carry the added key.
        changed.data->as_object()["extra"] = "added";
        changed_part = changed.data->at("items");
        Response copy = changed;
        EXPECT_EQ(copy.data->at("extra"), "added");
    }
    EXPECT_EQ(whole, expected);
    EXPECT_EQ(part, expected.at("item").at("child"));
    EXPECT_EQ(changed_part, expected.at("items"));
    ASSERT_TRUE(shared);
    EXPECT_EQ(*shared, expected);
    Response holder;
    holder.data = shared;
    EXPECT_EQ(serialize(holder), R"({"data":)" + json::serialize(expected) + "}");
}

TEST(ResponseData, KeepsEachSubscriptionEventApartFromTheOthers) {
    asio::io_context io;
    Request request;
    request.query = "subscription { counted { id name } }";
    ResponseStream stream = execute_stream(data_schema(nullptr), std::move(request), Data{});
    std::vector<std::string> texts;
    std::vector<json::value> held;
    while (auto next = test::run(io, stream.next())) {
        texts.push_back(serialize(*next));
        // `next` dies at the end of each turn, but this part of its data is kept. Reading held[0]
        // after the loop shows that the later events did not write over the first one.
        held.push_back(next->data->at("counted"));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{R"({"data":{"counted":{"id":"1","name":"x"}}})",
                                               R"({"data":{"counted":{"id":"2","name":"xx"}}})",
                                               R"({"data":{"counted":{"id":"3","name":"xxx"}}})"}));
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0], json::parse(R"({"id":"1","name":"x"})"));
}

}  // namespace
}  // namespace graphql
