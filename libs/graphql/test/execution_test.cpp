/*
 * Runs GraphQL requests through the engine and compares whole responses, error paths, logs and
 * headers with exact expected values. A builder function makes one schema whose resolvers read and
 * write a shared state object, and a fixture holds that state with an io_context and the schema;
 * tests of leaf values and wide integers build small schemas of their own. A request goes from its
 * text through parsing, validation and execution, and the resolvers leave a log from which the
 * order of work can be read. The later tests put recording extensions around those stages and
 * check that the awaited entry point, the immediate one and the serial-executor option all give
 * the same answers. The waiting resolvers need a fresh gate timer before each request that selects
 * them.
 */
#include "graphql/execution.hpp"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cctype>

#include "engine_support.hpp"
#include "graphql/extension.hpp"
#include "graphql/schema.hpp"

namespace graphql {
namespace {

namespace json = boost::json;
using test::json_text;
using test::run;

using Result = std::expected<Output, Error>;

// What the resolvers of the test schema share with the tests.
struct World {
    // Holds one entry per step of the resolvers that wait, in the order the steps ran. Tests
    // compare the whole vector, so a new push in a resolver changes what several of them expect.
    // It keeps growing across requests until a test assigns a fresh World.
    std::vector<std::string> log;
    int counter = 0;
    // Empty until a request is prepared, because a timer needs an executor to be built on. gateA
    // and gateB dereference it without a check, so it must be emplaced before any request that
    // selects them.
    std::optional<asio::steady_timer> gate;
};

// Stored under its own type at three levels: schema data, request data and an extension's
// execution data. The text names the level it was set at, so the answer of the `marker` field
// tells which level the lookup found first.
struct Marker {
    std::string where;
};

// Request data that lets `chosen` answer at once.
struct AtHand {
    // The text becomes the field's answer, but the choice of resolver depends only on whether an
    // AtHand is present: at_once tests the pointer and not this string.
    std::string answer;
};

// Builds the schema most tests share. The resolvers capture the world by reference, so it must
// outlive the schema and every request still running on it. Extensions are registered in the order
// given, and that order is the nesting the extension tests check: the first one is outermost.
Schema make_schema(World& world, std::vector<std::shared_ptr<const ExtensionFactory>> exts = {},
                   SchemaOptions options = {}) {
    SchemaBuilder b;
    // The order of the values is visible outside: the introspection test expects UP, DOWN and
    // DEGRADED exactly as listed here.
    b.add(Type{.kind = TypeKind::Enum,
               .name = "Status",
               .values = {{.name = "UP"}, {.name = "DOWN"}, {.name = "DEGRADED"}}});
    // Shows the difference between a field left out and one set to null. With {limit: 3} the
    // default fills in and the resolver sees {"name":"any","limit":3}; with {name: null} the null
    // stays and the default is not used. Fields without a default that are left out do not appear
    // at all.
    b.add(Type{
        .kind = TypeKind::InputObject,
        .name = "Filter",
        .input_fields = {{.name = "statuses", .type = "[Status!]"},
                         {.name = "name", .type = "String", .default_value = json::value("any")},
                         {.name = "limit", .type = "Int"}}});
    // Both fields are nullable, yet exactly one must be given and it must not be null:
    // {"a":1,"b":"x"} is refused for having two, and {"a":null} is refused although it has just
    // one.
    b.add(Type{.kind = TypeKind::InputObject,
               .name = "Choice",
               .input_fields = {{.name = "a", .type = "Int"}, {.name = "b", .type = "String"}},
               .one_of = true});
    // Only input parsing is customised. The text returned on failure reaches the client inside the
    // engine's own message, as in: Failed to parse "Cidr": Cidr must be a string.
    b.add(Type{.kind = TypeKind::Scalar,
               .name = "Cidr",
               .scalar = {.parse_value =
                              [](const json::value& v) -> std::expected<json::value, std::string> {
                   if (!v.is_string())
                       return std::unexpected("Cidr must be a string");
                   return v;
               }}});
    b.add(Type{
        .kind = TypeKind::Interface, .name = "Node", .fields = {{.name = "id", .type = "ID!"}}});
    // None of these fields has a resolver, so their values are read by name from the JSON object
    // the parent resolver returned. The non-null `must` is the lever of the null tests: a parent
    // whose data holds null there fails as soon as a query selects it.
    b.add(Type{.kind = TypeKind::Object,
               .name = "Item",
               .fields = {{.name = "id", .type = "ID!"},
                          {.name = "name", .type = "String"},
                          {.name = "status", .type = "Status"},
                          {.name = "must", .type = "String!"},
                          {.name = "child", .type = "Item"}},
               .interfaces = {"Node"}});
    b.add(Type{.kind = TypeKind::Object,
               .name = "Other",
               .fields = {{.name = "label", .type = "String"}}});
    // Neither the union nor the interface says which object type a value has, so the resolver
    // must. `node` does it by calling typed("Item") on its output, `thing` by putting a __typename
    // member in its JSON.
    b.add(Type{.kind = TypeKind::Union, .name = "Thing", .members = {"Item", "Other"}});
    b.add(Type{
        .kind = TypeKind::Object,
        .name = "Query",
        .fields = {
            {.name = "hello",
             .type = "String",
             .resolve = [](const ResolveContext&) -> Result { return Output("world"); }},
            {.name = "describe",
             .type = "String",
             .args = {{.name = "text", .type = "String"},
                      {.name = "count", .type = "Int", .default_value = json::value(2)},
                      {.name = "status", .type = "Status"},
                      {.name = "statuses", .type = "[Status!]"},
                      {.name = "filter", .type = "Filter"},
                      {.name = "choice", .type = "Choice"},
                      {.name = "net", .type = "Cidr"}},
             .resolve = [](const ResolveContext& c) -> Result {
                 // Gives the coerced arguments back as JSON text, so a test sees exactly what a
                 // resolver would receive. Keys come in the order the arguments are declared,
                 // arguments that were left out and have no default are missing, and a bare
                 // {describe} still yields {"count":2} from the default.
                 return Output(json::serialize(c.args()));
             }},
            {.name = "items",
             .type = "[Item!]!",
             .resolve = [](const ResolveContext&) -> Result {
                 // The first item has a value for `must` and the second has null, so selecting
                 // `must` fails at index 1. Both the items and the list are non-null, which leaves
                 // no nullable place below the root to stop that failure.
                 return Output(
                     json::parse(R"([{"id":"1","name":"a","must":"x"},{"id":"2","must":null}])"));
             }},
            {.name = "item",
             .type = "Item",
             .resolve = [](const ResolveContext&) -> Result {
                 // The null `must` turns the whole item into null, but only in queries that select
                 // it. The child has its own value, so { item { child { id must } } } succeeds.
                 return Output(json::parse(
                     R"({"id":"7","name":"seven","status":"UP","must":null,"child":{"id":"8","must":"m"}})"));
             }},
            {.name = "node",
             .type = "Node",
             .resolve = [](const ResolveContext&) -> Result {
                 return Output(json::parse(R"({"id":"3","name":"n","must":"m"})")).typed("Item");
             }},
            {.name = "thing",
             .type = "Thing",
             .resolve = [](const ResolveContext&) -> Result {
                 return Output(json::parse(R"({"__typename":"Other","label":"L"})"));
             }},
            {.name = "failing",
             .type = "String",
             .resolve = [](const ResolveContext& c) -> Result {
                 // The response shows this error with the field's location and path as well as the
                 // code set below, so the tests can check that a resolver's own extensions survive
                 // next to what identifies the field.
                 Error e = c.error("it failed");
                 e.extensions["code"] = "BROKEN";
                 return std::unexpected(std::move(e));
             }},
            {.name = "gateA",
             .type = "String",
             .resolve_async = [&world](const ResolveContext&) -> asio::awaitable<Result> {
                 // The gate has no reachable expiry, so the wait ends by cancellation, which
                 // completes with an error code. redirect_error puts that code into ec; with
                 // use_awaitable alone it would be thrown out of the resolver and the field would
                 // not answer "A".
                 boost::system::error_code ec;
                 co_await world.gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                 world.log.push_back("A done");
                 co_return Output("A");
             }},
            {.name = "gateB",
             .type = "String",
             .resolve_async = [&world](const ResolveContext&) -> asio::awaitable<Result> {
                 // Cancelling ends only waits that are already pending, so gateA has to be waiting
                 // by now; queries therefore name gateA before gateB. The cancelled wait completes
                 // later through the executor, and so "B done" is logged before "A done".
                 world.gate->cancel();
                 world.log.push_back("B done");
                 co_return Output("B");
             }},
            {.name = "marker",
             .type = "String",
             .resolve = [](const ResolveContext& c) -> Result {
                 // Finds the Marker set closest to the field: one in the execution data hides the
                 // request's, which hides the schema's. If none were set, the empty Output would
                 // answer null.
                 const Marker* m = c.data<Marker>();
                 return m ? Output(m->where) : Output();
             }},
            {.name = "chosen",
             .type = "String",
             .resolve = [](const ResolveContext& c) -> Result {
                 // Runs when at_once has returned true for the request, which happens exactly when
                 // an AtHand is present. The other text would show up in a response if this
                 // resolver were taken without that agreement.
                 const AtHand* at = c.data<AtHand>();
                 return at ? Output(at->answer) : Output("no answer at hand");
             },
             .resolve_async = [&world](const ResolveContext&) -> asio::awaitable<Result> {
                 // This entry is the proof that the asynchronous resolver ran; the test of the
                 // chosen resolver searches the log for it.
                 world.log.push_back("chosen waited");
                 // Even a wait of zero seconds completes through the executor, so the coroutine
                 // really suspends here and a request that takes this path cannot be answered at
                 // once.
                 asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(0));
                 co_await t.async_wait(asio::use_awaitable);
                 co_return Output("read");
             },
             .at_once = [](const ExtensionContext& c) { return c.data<AtHand>() != nullptr; }},
        }});
    b.add(Type{.kind = TypeKind::Object,
               .name = "Mutation",
               .fields = {
                   {.name = "inc",
                    .type = "Int!",
                    .resolve = [&world](const ResolveContext&) -> Result {
                        // Returns the count after adding one, so the first call on a fresh World
                        // answers 1. The numbers in a response thereby show both how often and in
                        // which order the field ran.
                        return Output(++world.counter);
                    }},
                   {.name = "slow",
                    .type = "Int",
                    .resolve_async = [&world](const ResolveContext& c) -> asio::awaitable<Result> {
                        // The response key is the alias when there is one, so `a: slow` and `b:
                        // slow` leave entries that can be told apart, such as "a start" and "b
                        // start".
                        std::string key(c.response_key());
                        world.log.push_back(key + " start");
                        // Give the other root fields every chance to start meanwhile.
                        for (int i = 0; i < 3; ++i) {
                            asio::steady_timer t(co_await asio::this_coro::executor,
                                                 std::chrono::seconds(0));
                            co_await t.async_wait(asio::use_awaitable);
                        }
                        world.log.push_back(key + " end");
                        co_return Output(1);
                    }},
                   {.name = "fail",
                    .type = "String",
                    .resolve = [](const ResolveContext& c) -> Result {
                        return std::unexpected(c.error("refused"));
                    }},
               }});
    b.mutation("Mutation");
    b.subscription("");
    b.options(options);
    for (auto& e : exts)
        b.extension(e);
    // The outermost fallback for the `marker` field: it is seen only when neither the request nor
    // an extension has set a Marker.
    b.data().set(Marker{"schema"});
    auto built = build(std::move(b));
    // Fatal gtest assertions need a function returning void, and this one also runs while the
    // fixture's members are being initialised. Throwing works in both settings, and gtest reports
    // the exception as a failure of the test that asked for the schema.
    if (!built)
        throw std::runtime_error(to_string(built.error()));
    return *built;
}

// The order of the members is also the order of their lifetimes. The schema goes first on
// destruction because its resolvers refer to the world, then the world with its timer, and last
// the context that the timer was built on. Tests that use another schema still borrow `io` and
// often `world`.
class Execution : public ::testing::Test {
  protected:
    asio::io_context io;  // first, so that it outlives the gate timer
    World world;
    Schema schema = make_schema(world);

    // Runs one request on the fixture's schema to its end and returns the response. Each call
    // installs a new gate that does not expire by itself. The log and the counter are left alone,
    // so a test that sends several requests and compares them must reset the world in between.
    Response query(std::string text, json::object vars = {}, std::string op = {},
                   ExecuteOptions options = {}) {
        world.gate.emplace(io, asio::steady_timer::time_point::max());
        Request r;
        r.query = std::move(text);
        r.variables = std::move(vars);
        r.operation_name = std::move(op);
        return run(io, execute(schema, std::move(r), options));
    }
};

struct ArgumentCase {
    const char* query;
    // Must be the text of a JSON object, as the loop calls as_object() on the parsed value; "{}"
    // stands for no variables.
    const char* variables;
    const char* expected;  // the describe field's text, or the first error's message
};

// Covers the three states of an input: absent, null and given. If $t is not sent, `text: $t`
// counts as left out and the answer is {"count":2}; if it is sent as null, the answer is
// {"text":null,"count":2}. A default on the variable beats the one on the argument, so $c = 5
// gives 5 and not 2. A single value where a list is expected becomes a list of one.
TEST_F(Execution, CoercesArgumentsAndVariables) {
    // In the refused rows the path in the message starts at the variable's name without the dollar
    // sign and counts list entries from zero: "nope" is the second status, hence f.statuses[1].
    // Each enclosing type adds its own "occurred while parsing" note, innermost first.
    const ArgumentCase cases[] = {
        {"{describe}", "{}", R"({"count":2})"},
        {"{describe(text: null)}", "{}", R"({"text":null,"count":2})"},
        {"query($t: String){describe(text: $t)}", "{}", R"({"count":2})"},
        {"query($t: String){describe(text: $t)}", R"({"t":null})", R"({"text":null,"count":2})"},
        {"query($c: Int = 5){describe(count: $c)}", "{}", R"({"count":5})"},
        {"query($s: Status){describe(status: $s)}", R"({"s":"DOWN"})",
         R"({"count":2,"status":"DOWN"})"},
        {"query($s: Status){describe(status: $s)}", R"({"s":"down"})",
         R"(Variable "$s" got invalid value; Failed to parse "Status": Enumeration type does not contain the value given.)"},
        {"query($s: Status){describe(status: $s)}", R"({"s":1})",
         R"(Variable "$s" got invalid value; Expected input type "Status", found a number.)"},
        {"{describe(statuses: UP)}", "{}", R"({"count":2,"statuses":["UP"]})"},
        {"query($s: [Status!]){describe(statuses: $s)}", R"({"s":"UP"})",
         R"({"count":2,"statuses":["UP"]})"},
        {"query($f: Filter){describe(filter: $f)}", R"({"f":{"statuses":["UP","nope"]}})",
         R"(Variable "$f" got invalid value at "f.statuses[1]"; Failed to parse "Status": Enumeration type does not contain the value given. (occurred while parsing "[Status!]") (occurred while parsing "Filter"))"},
        {"{describe(filter: {limit: 3})}", "{}",
         R"({"count":2,"filter":{"name":"any","limit":3}})"},
        {"{describe(filter: {name: null})}", "{}", R"({"count":2,"filter":{"name":null}})"},
        {"query($c: Choice){describe(choice: $c)}", R"({"c":{"a":1,"b":"x"}})",
         R"(Variable "$c" got invalid value; Failed to parse "Choice": Oneof input objects requires have exactly one field)"},
        {"query($c: Choice){describe(choice: $c)}", R"({"c":{"a":null}})",
         R"(Variable "$c" got invalid value; Failed to parse "Choice": Oneof Input Objects require that exactly one field must be supplied and that field must not be null)"},
        {"query($n: Cidr){describe(net: $n)}", R"({"n":24})",
         R"(Variable "$n" got invalid value; Failed to parse "Cidr": Cidr must be a string)"},
        {"query($c: Int){describe(count: $c)}", R"({"c":4294967296})",
         R"(Variable "$c" got invalid value; Failed to parse "Int": Only integers from -2147483648 to 2147483647 are accepted.)"},
        {"query($c: Int!){describe(count: $c)}", "{}",
         R"(Variable "$c" of required type "Int!" was not provided.)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        SCOPED_TRACE(c.variables);
        Response r = query(c.query, json::parse(c.variables).as_object());
        // The row does not say which outcome it expects; the response decides which comparison is
        // made. A mix-up still fails, because an unexpected error message does not equal the
        // argument text, nor the other way round.
        if (r.errors.empty()) {
            ASSERT_TRUE(r.data);
            EXPECT_EQ(r.data->at("describe").as_string(), c.expected);
        } else {
            EXPECT_EQ(r.errors.front().message, c.expected);
            EXPECT_FALSE(r.data) << "a refused variable stops the request before execution";
        }
    }
}

// In the first query Item.must fails, its parent `item` is nullable and becomes null, and the
// sibling `hello` is untouched. Column 13 is where `must` starts in the query text, so editing the
// query's spacing changes the expected response.
TEST_F(Execution, PropagatesNullToTheNearestNullableParent) {
    Response r = query("{ item { id must } hello }");
    EXPECT_EQ(
        json_text(r),
        R"({"errors":[{"message":"Cannot return null for non-nullable field Item.must.","locations":[{"line":1,"column":13}],"path":["item","must"]}],"data":{"item":null,"hello":"world"}})");

    // A non-null list of non-null items: the failure reaches the root.
    r = query("{ items { must } }");
    // The data is present but holds a JSON null, because execution began and the failure climbed
    // to the root. That differs from a request refused before execution, where r.data has no value
    // at all.
    ASSERT_TRUE(r.data);
    EXPECT_TRUE(r.data->is_null());
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(to_json(r.errors[0]).at("path"), json::parse(R"(["items",1,"must"])"));
}

struct LeafCase {
    const char* type;   // the field's type
    const char* value;  // what its resolver gives, as JSON
    const char* data;   // the box's data in the response
    const char* error;  // the message of both fields' errors, or empty
};

// Each built-in scalar, nullable and not, given by a resolver and read from a
// JSON parent: values already in their serialized form, values the scalar
// serializes, values it refuses (the field becomes null with an error at its
// path) and null (which a non-null field hands on to its parent).
TEST(ExecutionLeaves, SerializesBuiltInScalarsOrNullsThemWithAnError) {
    // Several rows sit on a border of the conversion rules. 2.0 is taken as the Int 2, while
    // 4294967296 is beyond 32 bits and the string "7" is not converted. An ID takes the integer 42
    // as "42" but refuses 1.5. Float turns 3 into 3.0, which the comparison tells apart from the
    // integer 3. For a non-null type that fails, the expected box is null as a whole.
    const LeafCase cases[] = {
        {"Int", "7", R"({"r":7,"d":7})", ""},
        {"Int!", "-2147483648", R"({"r":-2147483648,"d":-2147483648})", ""},
        {"Int", "true", R"({"r":1,"d":1})", ""},
        {"Int", "2.0", R"({"r":2,"d":2})", ""},
        {"Int", "4294967296", R"({"r":null,"d":null})", "Int cannot represent value: 4294967296"},
        {"Int!", "4294967296", "null", "Int cannot represent value: 4294967296"},
        {"Int", "\"7\"", R"({"r":null,"d":null})", R"(Int cannot represent value: "7")"},
        {"Int!", "null", "null", "Cannot return null for non-nullable field Box.r."},
        {"Int", "null", R"({"r":null,"d":null})", ""},
        {"Float", "1.5", R"({"r":1.5,"d":1.5})", ""},
        {"Float!", "3", R"({"r":3.0,"d":3.0})", ""},
        {"Float", "\"x\"", R"({"r":null,"d":null})", R"(Float cannot represent value: "x")"},
        {"String", "\"text\"", R"({"r":"text","d":"text"})", ""},
        {"String!", "\"a string longer than a small buffer holds\"",
         R"({"r":"a string longer than a small buffer holds","d":"a string longer than a small buffer holds"})",
         ""},
        {"String", "12", R"({"r":"12","d":"12"})", ""},
        {"String", "false", R"({"r":"false","d":"false"})", ""},
        {"String", "[1]", R"({"r":null,"d":null})", "String cannot represent value: [1]"},
        {"ID!", "\"x1\"", R"({"r":"x1","d":"x1"})", ""},
        {"ID", "42", R"({"r":"42","d":"42"})", ""},
        {"ID", "1.5", R"({"r":null,"d":null})", "ID cannot represent value: 1.5"},
        {"Boolean", "true", R"({"r":true,"d":true})", ""},
        {"Boolean!", "0", R"({"r":false,"d":false})", ""},
        {"Boolean", "\"yes\"", R"({"r":null,"d":null})",
         R"(Boolean cannot represent a non boolean value: "yes")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.value);
        const json::value value = json::parse(c.value);
        SchemaBuilder b;
        // Gives the same value two routes to the response: `r` has a resolver that returns it,
        // while `d` has none and is read from the JSON object made by the `box` resolver. Both
        // must serialize alike, so every row lists both results.
        b.add(Type{.name = "Box",
                   .fields = {{.name = "r",
                               .type = c.type,
                               .resolve = [value](const ResolveContext&) -> Result {
                                   return Output(value);
                               }},
                              {.name = "d", .type = c.type}}});
        b.add(Type{
            .name = "Query",
            .fields = {
                {.name = "box", .type = "Box", .resolve = [value](const ResolveContext&) -> Result {
                     return Output(json::value(json::object{{"d", value}}));
                 }}}});
        auto schema = build(std::move(b));
        ASSERT_TRUE(schema) << to_string(schema.error());
        Response r = test::run_query(*schema, "{ box { r d } }");
        ASSERT_TRUE(r.data);
        // Compared as JSON values: an integer and a double are told apart.
        EXPECT_EQ(r.data->at("box"), json::parse(c.data)) << json::serialize(*r.data);
        // Reads the first character of the message, which is the terminating zero for the rows
        // that expect no error.
        if (*c.error) {
            // Each field that fails has its error at its own path (a
            // non-null one makes the box null).
            ASSERT_EQ(r.errors.size(), 2u);
            EXPECT_EQ(r.errors[0].message, c.error);
            EXPECT_EQ(to_json(r.errors[0]).at("path"), json::parse(R"(["box","r"])"));
            // Only the message about a null in a non-null field names the field. There the six
            // characters "Box.r." are replaced by "Box.d."; messages that quote just the value
            // contain no such text and are expected unchanged for both fields.
            std::string of_d = c.error;
            if (auto at = of_d.find("Box.r."); at != std::string::npos)
                of_d.replace(at, 6, "Box.d.");
            EXPECT_EQ(r.errors[1].message, of_d);
            EXPECT_EQ(to_json(r.errors[1]).at("path"), json::parse(R"(["box","d"])"));
        } else {
            EXPECT_TRUE(r.errors.empty()) << json_text(r);
        }
    }
}

// Texts a C++ parent lends, read through a pointer to it: written as they
// are wherever a string is its own serialized form, else through the enum's
// check or the scalar's serializer like any other value.
TEST(ExecutionLeaves, WritesTheTextsAParentLends) {
    // A plain C++ parent instead of JSON. The fields hand out references into these objects, so
    // the vector below must stay alive and unmodified until the response has been built.
    struct Box {
        std::string text;
        std::string word;
    };
    // The second box checks two borders at once: an empty string must come out as "" and not as
    // null, and a word missing from the enum must be refused even though it is lent text.
    const std::vector<Box> boxes = {{"a text longer than a small buffer holds", "UP"},
                                    {"", "SIDEWAYS"}};
    SchemaBuilder b;
    b.add(Type{.kind = TypeKind::Enum, .name = "Status", .values = {{.name = "UP"}}});
    b.add(Type{.kind = TypeKind::Scalar,
               .name = "Loud",
               .scalar = {.serialize =
                              [](const json::value& v) -> std::expected<json::value, std::string> {
                   std::string out(v.as_string());
                   // toupper is defined only for values an unsigned char can hold and for EOF.
                   // Where char is signed, a byte above 127 would be negative, so each one is
                   // converted first.
                   for (char& c : out)
                       c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                   return json::value(out);
               }}});
    // Turns a getter into a resolver: it takes the parent back as a const Box, lets the getter
    // pick a string and passes that string to Output::borrow. The four fields below differ only in
    // the getter and the declared type, so any difference in the answers comes from the type.
    auto lent = [](auto get) {
        return [get](const ResolveContext& c) -> Result {
            return Output::borrow(get(*c.parent_as<Box>()));
        };
    };
    // The reference return type has to be written out. A deduced one would drop the reference and
    // return a copy, and the resolver would then lend a temporary that is gone when its statement
    // ends.
    auto text = [](const Box& x) -> const std::string& { return x.text; };
    auto word = [](const Box& x) -> const std::string& { return x.word; };
    b.add(Type{.name = "Box",
               .fields = {{.name = "s", .type = "String!", .resolve = lent(text)},
                          {.name = "id", .type = "ID", .resolve = lent(text)},
                          {.name = "loud", .type = "Loud", .resolve = lent(text)},
                          {.name = "status", .type = "Status", .resolve = lent(word)}}});
    b.add(Type{.name = "Query",
               .fields = {{.name = "boxes",
                           .type = "[Box!]!",
                           .resolve = [&boxes](const ResolveContext&) -> Result {
                               std::vector<Output> out;
                               // Each list entry carries the address of a box together with its
                               // type name. The loop must go by reference: with a copy in x, every
                               // stored address would be that of a loop variable whose life is
                               // already over.
                               for (const auto& x : boxes)
                                   out.push_back(Output::object(&x, "Box"));
                               return Output::list(std::move(out));
                           }}}});
    auto schema = build(std::move(b));
    ASSERT_TRUE(schema) << to_string(schema.error());
    Response r = test::run_query(*schema, "{ boxes { s id loud status } }");
    ASSERT_TRUE(r.data);
    EXPECT_EQ(r.data->at("boxes"),
              json::parse(R"([{"s":"a text longer than a small buffer holds",)"
                          R"("id":"a text longer than a small buffer holds",)"
                          R"("loud":"A TEXT LONGER THAN A SMALL BUFFER HOLDS","status":"UP"},)"
                          R"({"s":"","id":"","loud":"","status":null}])"))
        << json::serialize(*r.data);
    // One error for two boxes: "UP" passes the enum check and "SIDEWAYS" does not. Since `status`
    // is nullable, only that field becomes null and the second box keeps its three texts.
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].message, R"(Enum "Status" cannot represent value: "SIDEWAYS")");
}

// Uses 4294967296, which is 2 to the power of 32 and so does not fit a 32-bit Int. Fields marked
// wide_int write it unchanged, while the unmarked `plain` refuses it; being nullable, `plain`
// becomes null without taking the non-null box with it.
TEST(ExecutionLeaves, WritesAWideIntWhole) {
    // The same value through a marked field (sync, list, parent member) and
    // an ordinary one.
    const json::value big = json::parse("4294967296");
    SchemaBuilder b;
    Field wide{.name = "wide", .type = "Int!", .resolve = [big](const ResolveContext&) -> Result {
                   return Output(big);
               }};
    // The flag belongs to the field and not to its type, which stays "Int!". One schema can
    // therefore hold fields with and without the 32-bit limit side by side.
    wide.wide_int = true;
    Field list{
        .name = "list", .type = "[Int!]!", .resolve = [big](const ResolveContext&) -> Result {
            return Output(json::value(json::array{big, 7}));
        }};
    list.wide_int = true;
    // Has no resolver, so its number comes from the JSON object the `box` resolver returns. The
    // flag must work on that route as well as on a resolver's output.
    Field member{.name = "member", .type = "Int"};
    member.wide_int = true;
    b.add(Type{
        .name = "Box",
        .fields = {wide,
                   list,
                   member,
                   {.name = "plain",
                    .type = "Int",
                    .resolve = [big](const ResolveContext&) -> Result { return Output(big); }}}});
    b.add(
        Type{.name = "Query",
             .fields = {
                 {.name = "box", .type = "Box!", .resolve = [big](const ResolveContext&) -> Result {
                      return Output(json::value(json::object{{"member", big}}));
                  }}}});
    auto schema = build(std::move(b));
    ASSERT_TRUE(schema) << to_string(schema.error());
    Response r = test::run_query(*schema, "{ box { wide list member plain } }");
    ASSERT_TRUE(r.data);
    EXPECT_EQ(r.data->at("box"),
              json::parse(R"({"wide":4294967296,"list":[4294967296,7],"member":4294967296,)"
                          R"("plain":null})"));
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].message, "Int cannot represent value: 4294967296");
    // Introspection still calls it Int.
    Response t = test::run_query(
        *schema, R"({ __type(name: "Box") { fields { type { ofType { name } } } } })");
    ASSERT_TRUE(t.data);
    EXPECT_EQ(t.data->at("__type").at("fields").at(0),
              json::parse(R"({"type":{"ofType":{"name":"Int"}}})"));
}

TEST(ExecutionInputs, ReadsAWideIntWhole) {
    // `echo(n)` and `size(file: {size})` carry 64 bits; `plain(n)` does not.
    SchemaBuilder b;
    // Here the flag is set on a field of an input object, below on an argument. `size` reaches the
    // flagged field through the unflagged argument `file`, so the flag must also be honoured
    // inside nested input.
    InputValue size{.name = "size", .type = "Int!"};
    size.wide_int = true;
    b.add(Type{.kind = TypeKind::InputObject, .name = "File", .input_fields = {size}});
    InputValue n{.name = "n", .type = "Int"};
    n.wide_int = true;
    Field echo{.name = "echo",
               .type = "String",
               .args = {n},
               .resolve = [](const ResolveContext& c) -> Result {
                   return Output(json::serialize(*c.arg("n")));
               }};
    Field of_file{.name = "size",
                  .type = "String",
                  .args = {{.name = "file", .type = "File!"}},
                  .resolve = [](const ResolveContext& c) -> Result {
                      return Output(json::serialize(*c.arg("file")));
                  }};
    Field plain{.name = "plain",
                .type = "String",
                .args = {{.name = "n", .type = "Int"}},
                .resolve = [](const ResolveContext& c) -> Result {
                    return Output(json::serialize(*c.arg("n")));
                }};
    b.add(Type{.name = "Query", .fields = {echo, of_file, plain}});
    auto schema = build(std::move(b));
    ASSERT_TRUE(schema) << to_string(schema.error());

    struct Case {
        const char* query;
        const char* variables;
        const char* answer;  // the data, or how the first error's message begins
    };
    // The large numbers are chosen at borders. 9007199254740993 is 2 to the power of 53 plus one,
    // which a double cannot hold, so a detour through floating point would change its last digit.
    // 9223372036854775808 is one more than the largest signed 64-bit integer and is refused even
    // by `echo`. In the row with fragment F, $n is used in two places, both wide, and is accepted
    // as such.
    const Case cases[] = {
        {"{ echo(n: 1099511627776) size(file: {size: 9007199254740993}) }", "{}",
         R"({"echo":"1099511627776","size":"{\"size\":9007199254740993}"})"},
        {"query($n: Int, $f: File!) { echo(n: $n) size(file: $f) }",
         R"({"n": 1099511627776, "f": {"size": 4294967296}})",
         R"({"echo":"1099511627776","size":"{\"size\":4294967296}"})"},
        {"query($n: Int!) { size(file: {size: $n}) ...F } fragment F on Query { echo(n: $n) }",
         R"({"n": 4294967296})", R"({"size":"{\"size\":4294967296}","echo":"4294967296"})"},
        {"{ plain(n: 4294967296) }", "{}",
         "Int cannot represent non 32-bit signed integer value: 4294967296"},
        {"{ echo(n: 9223372036854775808) }", "{}",
         "Int cannot represent non 64-bit signed integer value: 9223372036854775808"},
        // A variable also used where 32 bits hold stays a 32-bit Int.
        {"query($n: Int) { echo(n: $n) plain(n: $n) }", R"({"n": 4294967296})",
         "Variable \"$n\" got invalid value; "},
    };
    for (const Case& c : cases) {
        Response r = test::run_query(*schema, c.query, json::parse(c.variables).as_object());
        // Answers are compared in full, including the order of keys, but error messages only by
        // how they begin. The last row relies on that: it gives just the start of the message
        // about $n.
        if (r.errors.empty()) {
            ASSERT_TRUE(r.data) << c.query;
            EXPECT_EQ(json::serialize(*r.data), c.answer) << c.query;
        } else {
            EXPECT_TRUE(r.errors[0].message.starts_with(c.answer)) << r.errors[0].message;
        }
    }
}

TEST_F(Execution, ResolvesSiblingsConcurrentlyAndWritesKeysInDocumentOrder) {
    // gateA only finishes once gateB has run, so one after the other would hang.
    Response r = query("{ gateA gateB hello }");
    EXPECT_EQ(json_text(r), R"({"data":{"gateA":"A","gateB":"B","hello":"world"}})");
    // The log is in the order of completion, B before A, while the response above lists gateA
    // first. Key order thus follows the query and not the time at which the fields finished.
    EXPECT_EQ(world.log, (std::vector<std::string>{"B done", "A done"}));
}

// `slow` gives up control three times between its two entries, so a `b` started too early would
// log "b start" before "a end". The failing field between them becomes null with its error and
// does not keep `b` from running.
TEST_F(Execution, RunsMutationFieldsOneAfterAnother) {
    Response r = query("mutation { a: slow fail b: slow }");
    EXPECT_EQ(world.log, (std::vector<std::string>{"a start", "a end", "b start", "b end"}));
    EXPECT_EQ(
        json_text(r),
        R"({"errors":[{"message":"refused","locations":[{"line":1,"column":20}],"path":["fail"]}],"data":{"a":1,"fail":null,"b":1}})");
}

TEST_F(Execution, AnswersAlikeOnTheCallersSerialExecutorAsOnAStrandOfIt) {
    // Concurrent siblings, serial mutations, errors, nulls reaching a parent,
    // abstract types and lists: the same answers and the same order of work.
    const char* queries[] = {
        "{ gateA gateB hello }",
        "mutation { a: slow fail b: slow x: inc }",
        "{ items { id name must } }",
        "{ item { id status child { id must } } node { id ... on Item { name } } }",
        "{ thing { ... on Other { label } } failing describe(count: 3) }",
        "{ nope }",
    };
    for (const char* q : queries) {
        SCOPED_TRACE(q);
        // Clears the log and the counter so that both runs start alike; otherwise `x: inc` would
        // answer 1 and then 2. Assigning to the existing object, instead of making another, keeps
        // the references held by the schema's resolvers valid.
        world = World{};
        const std::string on_strand = json_text(query(q));
        const auto strand_log = world.log;
        world = World{};
        // The option tells the engine that the caller's executor already runs one handler at a
        // time. That holds here because a single thread drives the context.
        const std::string serial = json_text(query(q, {}, {}, {.serial_executor = true}));
        EXPECT_EQ(serial, on_strand);
        EXPECT_EQ(world.log, strand_log);
    }
}

TEST(ExecutionExecutor, RunsOnTheCallersExecutorItselfOnlyWhenToldItIsSerial) {
    SchemaBuilder b;
    b.add(Type{.name = "Query",
               .fields = {{.name = "a",
                           .type = "Boolean",
                           .resolve_async = [](const ResolveContext&) -> asio::awaitable<Result> {
                               auto ex = co_await asio::this_coro::executor;
                               // The coroutine's executor is a type-erased wrapper, and
                               // target<T>() returns null unless the wrapped executor is exactly a
                               // T. The field is therefore true when the resolver runs directly on
                               // the io_context and false when another executor, such as a strand,
                               // stands in front of it.
                               co_return Output(ex.target<asio::io_context::executor_type>() !=
                                                nullptr);
                           }},
                          {.name = "b",
                           .type = "Int",
                           .resolve_async = [](const ResolveContext&) -> asio::awaitable<Result> {
                               co_return Output(1);
                           }}}});
    auto schema = build(std::move(b));
    ASSERT_TRUE(schema);
    asio::io_context io;
    const std::pair<bool, const char*> cases[] = {
        {false, R"({"data":{"a":false,"b":1}})"},
        {true, R"({"data":{"a":true,"b":1}})"},
    };
    for (const auto& [serial, expected] : cases) {
        Request r;
        r.query = "{ a b }";
        EXPECT_EQ(json_text(run(io, execute(*schema, std::move(r), {.serial_executor = serial}))),
                  expected);
    }
}

// The two `x: inc` selections share a response key and are merged into a single call, so x is 1
// and y is 2. The counter confirms it from the other side: two calls for three selections.
TEST_F(Execution, RunsOneFieldPerResponseKey) {
    Response r = query("mutation { x: inc x: inc y: inc }");
    EXPECT_EQ(json_text(r), R"({"data":{"x":1,"y":2}})");
    EXPECT_EQ(world.counter, 2);
}

// The `item` field is answered once with the union of both selections: id from the first, name and
// child from the second, in the order they first appear. The null `must` does no harm as neither
// selection asks for it.
TEST_F(Execution, MergesSubSelectionsOfOneResponseKey) {
    Response r = query("{ item { id } item { name child { id } } }");
    EXPECT_EQ(json_text(r), R"({"data":{"item":{"id":"7","name":"seven","child":{"id":"8"}}}})");
}

struct OperationCase {
    const char* query;
    const char* operation;
    const char* expected;  // response JSON
};

// Failing to pick an operation ends the request before execution, so those responses have no
// "data" key at all, unlike a field error, which leaves data beside the errors.
TEST_F(Execution, SelectsTheOperation) {
    const OperationCase cases[] = {
        {"query A { hello } query B { __typename }", "B", R"({"data":{"__typename":"Query"}})"},
        {"query A { hello } query B { __typename }", "",
         R"({"errors":[{"message":"Must provide operation name if query contains multiple operations."}]})"},
        {"query A { hello }", "Nope",
         R"({"errors":[{"message":"Unknown operation named \"Nope\"."}]})"},
        {"mutation { __typename }", "", R"({"data":{"__typename":"Mutation"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(json_text(query(c.query, {}, c.operation)), c.expected);
    }
}

TEST_F(Execution, AppliesSkipIncludeFragmentsAndAbstractTypes) {
    const OperationCase cases[] = {
        {"query($s: Boolean!){ hello @skip(if: $s) __typename }", "",
         R"({"data":{"__typename":"Query"}})"},
        {"{ hello @include(if: false) a: hello @include(if: true) }", "",
         R"({"data":{"a":"world"}})"},
        {"{ ...F } fragment F on Query { hello }", "", R"({"data":{"hello":"world"}})"},
        {"{ node { __typename id ... on Item { name } } }", "",
         R"({"data":{"node":{"__typename":"Item","id":"3","name":"n"}}})"},
        {"{ thing { __typename ... on Item { id } ... on Other { label } } }", "",
         R"({"data":{"thing":{"__typename":"Other","label":"L"}}})"},
        {"{ item { status } }", "", R"({"data":{"item":{"status":"UP"}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Every row is sent with the variable s, though only the first query declares it. The
        // others pass all the same, which shows that an undeclared variable in the request is no
        // error.
        EXPECT_EQ(json_text(query(c.query, json::object{{"s", true}}, c.operation)), c.expected);
    }
}

TEST_F(Execution, KeepsResolverErrorsWithTheirExtensions) {
    Response r = query("{ hello failing }");
    EXPECT_EQ(
        json_text(r),
        R"({"errors":[{"message":"it failed","locations":[{"line":1,"column":9}],"path":["failing"],"extensions":{"code":"BROKEN"}}],"data":{"hello":"world","failing":null}})");
}

// The document is valid for this schema, as the Subscription type and its `ticks` field both
// exist. The refusal therefore comes from running a subscription through the single-response entry
// point, and not from validation.
TEST_F(Execution, RefusesSubscriptionsOnSingleRequests) {
    SchemaBuilder b;
    b.add(Type{.name = "Query", .fields = {{.name = "a", .type = "Int"}}});
    b.add(Type{.name = "Subscription", .fields = {{.name = "ticks", .type = "Int"}}});
    b.subscription("Subscription");
    auto s = build(std::move(b));
    ASSERT_TRUE(s) << to_string(s.error());
    Request r;
    r.query = "subscription { ticks }";
    Response out = run(io, execute(*s, std::move(r)));
    EXPECT_EQ(json_text(out),
              R"({"errors":[{"message":"Subscriptions are not supported on this transport."}]})");
}

// With introspection disabled, __schema and __type answer null without an error, and __typename
// still works. The second half asks the fixture's own schema, built with default options, to show
// the normal answer.
TEST_F(Execution, AnswersIntrospectionWithNullWhenSwitchedOff) {
    World w;
    Schema closed = make_schema(w, {}, SchemaOptions{.introspection = Introspection::Disabled});
    Request r;
    r.query = "{ __schema { types { name } } __type(name: \"Query\") { name } __typename }";
    Response out = run(io, execute(closed, std::move(r)));
    EXPECT_EQ(json_text(out), R"({"data":{"__schema":null,"__type":null,"__typename":"Query"}})");

    Response open = query("{ __type(name: \"Status\") { kind enumValues { name } } }");
    EXPECT_EQ(
        json_text(open),
        R"({"data":{"__type":{"kind":"ENUM","enumValues":[{"name":"UP"},{"name":"DOWN"},{"name":"DEGRADED"}]}}})");
}

// Records every hook it passes, so that the nesting of extensions shows.
class Recorder : public Extension {
  public:
    // Keeps only a reference to the log, so the log must outlive every request that uses the
    // schema. With refuse_parse set, the parse hook ends the request at that stage.
    Recorder(std::string name, std::vector<std::string>& log, bool refuse_parse)
        : name_(std::move(name)), log_(log), refuse_parse_(refuse_parse) {}

    // The entry before the co_await is made on the way in, the one after it on the way out. The
    // header is also added after the inner part has returned, so an inner extension's header ends
    // up in front of an outer one's.
    asio::awaitable<Response> request(ExtensionContext& ctx, const NextRequest& next) override {
        log_.push_back(name_ + " request");
        Response r = co_await next(ctx);
        log_.push_back(name_ + " response");
        r.http_headers.emplace_back("x-" + name_, "1");
        co_return r;
    }
    asio::awaitable<std::expected<ast::Document, Error>> parse(ExtensionContext& ctx,
                                                               std::string_view query,
                                                               const NextParse& next) override {
        log_.push_back(name_ + " parse");
        // Returning an error without calling next ends the stage here: the inner parse hooks are
        // skipped, and so are validation and execution. The response still passes back through the
        // request hooks.
        if (refuse_parse_)
            co_return std::unexpected(Error{.message = "Refused before validation."});
        co_return co_await next(ctx, query);
    }
    asio::awaitable<Errors> validation(ExtensionContext& ctx, const NextValidation& next) override {
        log_.push_back(name_ + " validation");
        co_return co_await next(ctx);
    }
    asio::awaitable<Response> execute(ExtensionContext& ctx, std::string_view op,
                                      const NextExecute& next) override {
        log_.push_back(name_ + " execute");
        // Must happen before next is called, because the fields are resolved inside that call.
        // From here on the Marker hides the ones set on the request and on the schema.
        ctx.execution_data().set(Marker{"execution"});
        co_return co_await next(ctx, op);
    }
    asio::awaitable<std::expected<Output, Error>> resolve(ExtensionContext& ctx,
                                                          const ResolveInfo& info,
                                                          const NextResolve& next) override {
        // Runs around the resolver of a field. The tests show it for Query.marker but not for
        // __typename selected beside it.
        log_.push_back(name_ + " resolve " + std::string(info.parent_type) + "." +
                       std::string(info.field_name));
        co_return co_await next(ctx, info);
    }

  private:
    std::string name_;
    std::vector<std::string>& log_;
    bool refuse_parse_;
};

// Belongs to the schema and outlives single requests. Each create() makes a new Recorder, yet all
// of them write to the one log passed here, which lets a test read the interleaving of several
// extensions from one vector.
class RecorderFactory : public ExtensionFactory {
  public:
    RecorderFactory(std::string name, std::vector<std::string>& log, bool refuse = false)
        : name_(std::move(name)), log_(log), refuse_(refuse) {}
    std::shared_ptr<Extension> create() const override {
        return std::make_shared<Recorder>(name_, log_, refuse_);
    }

  private:
    std::string name_;
    std::vector<std::string>& log_;
    bool refuse_;
};

TEST_F(Execution, WrapsEveryStageInTheExtensionsFirstOutermost) {
    World w;
    std::vector<std::string> log;
    Schema s = make_schema(w, {std::make_shared<RecorderFactory>("one", log),
                               std::make_shared<RecorderFactory>("two", log)});
    Request r;
    r.query = "{ marker __typename }";
    // This Marker must not be the answer: the recorders set theirs in the execution data, and the
    // expected text "execution" shows that the nearer level wins.
    r.data.set(Marker{"request"});
    Response out = run(io, execute(s, std::move(r)));
    EXPECT_EQ(json_text(out), R"({"data":{"marker":"execution","__typename":"Query"}})");
    EXPECT_EQ(log, (std::vector<std::string>{
                       "one request", "two request", "one parse", "two parse", "one validation",
                       "two validation", "one execute", "two execute", "one resolve Query.marker",
                       "two resolve Query.marker", "two response", "one response"}));
    // Headers are added while the responses unwind, so the inner extension "two" comes first, the
    // reverse of the order in which the request entered.
    EXPECT_EQ(out.http_headers,
              (std::vector<std::pair<std::string, std::string>>{{"x-two", "1"}, {"x-one", "1"}}));
}

// The query names an unknown field on purpose. Had validation run, the response would carry its
// message; seeing only the refusal shows that parsing ended the request. "gate response" in the
// log shows that the request hook still saw the result.
TEST_F(Execution, LetsAnExtensionRefuseTheDocumentBeforeValidation) {
    World w;
    std::vector<std::string> log;
    Schema s = make_schema(w, {std::make_shared<RecorderFactory>("gate", log, true)});
    Request r;
    r.query = "{ nosuchfield }";
    Response out = run(io, execute(s, std::move(r)));
    EXPECT_EQ(json_text(out), R"({"errors":[{"message":"Refused before validation."}]})");
    EXPECT_EQ(log, (std::vector<std::string>{"gate request", "gate parse", "gate response"}));
}

// Extensions that hook some stages only, one of them through a base class:
// each stage passes through those that hook it, outermost first, and past
// the others.
class ParseOnly : public Extension {
  public:
    explicit ParseOnly(std::vector<std::string>& log) : log_(log) {}
    asio::awaitable<std::expected<ast::Document, Error>> parse(ExtensionContext& ctx,
                                                               std::string_view query,
                                                               const NextParse& next) override {
        log_.push_back("parse-only parse");
        co_return co_await next(ctx, query);
    }

  protected:
    std::vector<std::string>& log_;
};
// Overrides only validation and inherits the parse hook together with the constructor. The
// inherited hook must count as hooked too, so a schema with this class and its base logs
// "parse-only parse" twice for one request.
class ParseAndValidation : public ParseOnly {
  public:
    using ParseOnly::ParseOnly;
    asio::awaitable<Errors> validation(ExtensionContext& ctx, const NextValidation& next) override {
        log_.push_back("inherited validation");
        auto errors = co_await next(ctx);
        log_.push_back("inherited validated " + std::to_string(errors.size()));
        co_return errors;
    }
};
class RequestAndExecute : public Extension {
  public:
    explicit RequestAndExecute(std::vector<std::string>& log) : log_(log) {}
    asio::awaitable<Response> request(ExtensionContext& ctx, const NextRequest& next) override {
        log_.push_back("outer request");
        Response r = co_await next(ctx);
        log_.push_back("outer response");
        co_return r;
    }
    asio::awaitable<Response> execute(ExtensionContext& ctx, std::string_view op,
                                      const NextExecute& next) override {
        log_.push_back("outer execute");
        // Set by an outer extension, then replaced by the Recorder further in, whose execute hook
        // runs later. The field answers "execution", so the innermost writer wins.
        ctx.execution_data().set(Marker{"outer"});
        co_return co_await next(ctx, op);
    }

  private:
    std::vector<std::string>& log_;
};
// Hooks nothing of its own.
class Plain : public Extension {
  public:
    explicit Plain(std::vector<std::string>&) {}
};
// Makes any extension type that can be constructed from a reference to the log alone. That is why
// Plain accepts a log it has no use for.
template <class E>
class Made : public ExtensionFactory {
  public:
    explicit Made(std::vector<std::string>& log) : log_(log) {}
    std::shared_ptr<Extension> create() const override { return std::make_shared<E>(log_); }

  private:
    std::vector<std::string>& log_;
};

// The five extensions hook different stages, and each expected log is the path through them. For
// parsing that is ParseOnly, ParseAndValidation and the Recorder, in registration order. In the
// second row validation returns one error, so no execute or resolve entry follows, but both
// request hooks still log the response.
TEST_F(Execution, PassesEachStageThroughTheExtensionsThatHookItInTheirOrder) {
    World w;
    std::vector<std::string> log;
    Schema s = make_schema(
        w, {std::make_shared<Made<ParseOnly>>(log), std::make_shared<Made<RequestAndExecute>>(log),
            std::make_shared<Made<Plain>>(log), std::make_shared<Made<ParseAndValidation>>(log),
            std::make_shared<RecorderFactory>("last", log)});
    struct Case {
        const char* query;
        const char* answer;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"{ marker }",
         R"({"data":{"marker":"execution"}})",
         {"outer request", "last request", "parse-only parse", "parse-only parse", "last parse",
          "inherited validation", "last validation", "inherited validated 0", "outer execute",
          "last execute", "last resolve Query.marker", "last response", "outer response"}},
        {"{ nosuchfield }",
         R"({"errors":[{"message":"Cannot query field \"nosuchfield\" on type \"Query\".","locations":[{"line":1,"column":3}]}]})",
         {"outer request", "last request", "parse-only parse", "parse-only parse", "last parse",
          "inherited validation", "last validation", "inherited validated 1", "last response",
          "outer response"}},
    };
    for (const Case& c : cases) {
        // The extensions of all rows share this log, so it has to be emptied before each request.
        log.clear();
        Request r;
        r.query = c.query;
        Response out = run(io, execute(s, std::move(r)));
        EXPECT_EQ(json_text(out), c.answer);
        EXPECT_EQ(log, c.log);
    }
}

// Looks at each stage's result through the lighter hooks (Light) or
// through full ones doing the same (Full): both must act alike wherever they
// stand among other extensions.
struct Looks {
    std::string name;
    std::vector<std::string>& log;

    // Logs the result as it arrives and then may replace it: a document whose first operation is
    // called Refuse becomes an error. An extension further out therefore sees the error and logs
    // its message instead of "ok". The check for an empty list must stay in front of the call to
    // front().
    void parsed(std::expected<ast::Document, Error>& result) {
        log.push_back(name + " parsed " + (result ? "ok" : result.error().message));
        if (result) {
            auto ops = result->operations();
            if (!ops.empty() && ops.front()->name == "Refuse")
                result = std::unexpected(Error{.message = "refused by " + name});
        }
    }
    // Adds an error only where there is one already, so a valid document stays valid. The size is
    // logged before the addition, which makes the nesting visible: with one validation error the
    // inner look logs 1 and the outer one logs 2.
    void validated(Errors& errors) {
        log.push_back(name + " validated " + std::to_string(errors.size()));
        if (!errors.empty())
            errors.push_back(Error{.message = "seen by " + name});
    }
    // The header's value is the number of errors in the response at this moment, so the comparison
    // of headers also covers what each extension was shown.
    void responded(Response& response) {
        log.push_back(name + " responded");
        response.http_headers.emplace_back("x-" + name, std::to_string(response.errors.size()));
    }
};
// Changes each result in place through a reference, without a coroutine and without calling next.
// The engine alone decides when these hooks run, which is what the comparison with Full puts to
// the test.
class Light : public Extension {
  public:
    explicit Light(Looks looks) : looks_(std::move(looks)) {}
    void parsed(ExtensionContext&, std::expected<ast::Document, Error>& result) override {
        looks_.parsed(result);
    }
    void validated(ExtensionContext&, Errors& errors) override { looks_.validated(errors); }
    void responded(ExtensionContext&, Response& response) override { looks_.responded(response); }

  private:
    Looks looks_;
};
// Makes the same calls as Light, but from inside wrapping coroutines: it waits for next first and
// then changes the result on its way out. Its log is the reference that the lighter hooks have to
// match.
class Full : public Extension {
  public:
    explicit Full(Looks looks) : looks_(std::move(looks)) {}
    asio::awaitable<std::expected<ast::Document, Error>> parse(ExtensionContext& ctx,
                                                               std::string_view query,
                                                               const NextParse& next) override {
        auto result = co_await next(ctx, query);
        looks_.parsed(result);
        co_return result;
    }
    asio::awaitable<Errors> validation(ExtensionContext& ctx, const NextValidation& next) override {
        auto errors = co_await next(ctx);
        looks_.validated(errors);
        co_return errors;
    }
    asio::awaitable<Response> request(ExtensionContext& ctx, const NextRequest& next) override {
        auto response = co_await next(ctx);
        looks_.responded(response);
        co_return response;
    }

  private:
    Looks looks_;
};
template <class E>
class LooksFactory : public ExtensionFactory {
  public:
    LooksFactory(std::string name, std::vector<std::string>& log)
        : name_(std::move(name)), log_(log) {}
    std::shared_ptr<Extension> create() const override {
        return std::make_shared<E>(Looks{name_, log_});
    }

  private:
    std::string name_;
    std::vector<std::string>& log_;
};

TEST_F(Execution, RunsLighterHooksWhereFullOnesWouldSeeTheResult) {
    World w;
    // Lighter hooks alone, and among full ones (outermost, between, innermost).
    const std::vector<std::vector<std::string>> layouts = {
        {"look a", "look b"},
        {"full outer", "look a", "full mid", "look b"},
        {"look a", "full inner"},
    };
    // The five queries end at different stages: one succeeds, one fails validation, one is refused
    // by the parsed hook, one does not parse, and the last is valid but names no operation to run.
    const char* queries[] = {"{ hello }", "{ nosuchfield }", "query Refuse { hello }", "{ hello",
                             "query A { hello } query B { hello }"};
    for (const auto& layout : layouts) {
        std::vector<std::string> light_log;
        std::vector<std::string> full_log;
        // Builds one layout twice. Entries marked "full" are Recorders in both versions, while
        // "look" entries become Light or Full by the flag, so that is the only difference between
        // the two schemas.
        auto extensions = [&](bool light, std::vector<std::string>& log) {
            std::vector<std::shared_ptr<const ExtensionFactory>> out;
            for (const std::string& e : layout) {
                // Both prefixes, "look " and "full ", are five characters long, so the rest is the
                // name: "full outer" gives "outer".
                std::string name = e.substr(5);
                if (e.starts_with("full"))
                    out.push_back(std::make_shared<RecorderFactory>(name, log));
                else if (light)
                    out.push_back(std::make_shared<LooksFactory<Light>>(name, log));
                else
                    out.push_back(std::make_shared<LooksFactory<Full>>(name, log));
            }
            return out;
        };
        Schema light = make_schema(w, extensions(true, light_log));
        Schema full = make_schema(w, extensions(false, full_log));
        for (const char* q : queries) {
            SCOPED_TRACE(layout.front() + " .. " + layout.back() + ": " + q);
            light_log.clear();
            full_log.clear();
            Request a;
            a.query = q;
            Request b;
            b.query = q;
            Response from_light = run(io, execute(light, std::move(a)));
            Response from_full = run(io, execute(full, std::move(b)));
            EXPECT_EQ(json_text(from_light), json_text(from_full));
            EXPECT_EQ(from_light.http_headers, from_full.http_headers);
            EXPECT_EQ(light_log, full_log);
            // Without this, two empty logs would compare equal and the test would pass even if no
            // hook had run.
            EXPECT_FALSE(light_log.empty());
        }
    }
}

// Holds the rest of the request through the wrapping hook.
class Around : public Extension {
  public:
    Around(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}

    // Calls next straight away and then handles two cases. A finished answer is changed in place
    // and returned, so the request can still be answered at once. An unfinished one is wrapped in
    // a coroutine that does the same work after the inner task ends. Both ways go through leave(),
    // so the log and the headers agree.
    Answer around(ExtensionContext& ctx, const NextAround& next) override {
        log_.push_back(name_ + " around");
        Answer answer = next(ctx);
        if (answer.ready()) {
            leave(answer.response());
            return answer;
        }
        return after(std::move(answer).task());
    }

  protected:
    void leave(Response& response) {
        log_.push_back(name_ + " left");
        response.http_headers.emplace_back("x-" + name_, "around");
    }
    // Takes the task by value, so the coroutine's own frame keeps it alive. An asio awaitable
    // starts only when awaited, after around() has returned, and a reference parameter would then
    // point to something already gone. It also uses members after suspending, so the extension
    // must live until the request is done.
    asio::awaitable<Response> after(asio::awaitable<Response> task) {
        Response response = co_await std::move(task);
        leave(response);
        co_return response;
    }

    std::string name_;
    std::vector<std::string>& log_;
};
// The same with a lighter request hook too, and with a full one as well.
class AroundLooks : public Around {
  public:
    using Around::Around;
    // Unlike leave(), this adds no header, so each AroundLooks still contributes exactly one
    // header per response.
    void responded(ExtensionContext&, Response& response) override {
        log_.push_back(name_ + " responded " + std::to_string(response.errors.size()));
    }
};
// Combines the wrapping hook, a full request hook and the lighter one in a single extension. The
// log of one request therefore shows how the engine nests the hooks of the same object.
class AroundAll : public AroundLooks {
  public:
    using AroundLooks::AroundLooks;
    asio::awaitable<Response> request(ExtensionContext& ctx, const NextRequest& next) override {
        log_.push_back(name_ + " request");
        Response r = co_await next(ctx);
        log_.push_back(name_ + " response");
        co_return r;
    }
};
template <class E>
class AroundFactory : public ExtensionFactory {
  public:
    AroundFactory(std::string name, std::vector<std::string>& log)
        : name_(std::move(name)), log_(log) {}
    std::shared_ptr<Extension> create() const override { return std::make_shared<E>(name_, log_); }

  private:
    std::string name_;
    std::vector<std::string>& log_;
};

TEST_F(Execution, AnswersAtOnceAsItAnswersWhenAwaited) {
    // Extensions by kind and name: lighter hooks, full hooks on every stage,
    // a full hook refusing the document, the wrapping hook alone, with the
    // lighter request hook and with every request hook of one extension.
    const std::vector<std::vector<std::string>> layouts = {
        {},
        {"light a", "light b"},
        {"full a", "light b"},
        {"refuse a"},
        {"around a", "light b"},
        {"light a", "looks b", "around c"},
        {"light a", "around b", "all c", "light d"},
    };
    struct Document {
        const char* query;
        const char* operation;
        // A mutation counts as waiting even when its resolver is synchronous: { x: inc } is marked
        // true like the one that uses `slow`.
        bool waits;  // a root field that waits, or a mutation
    };
    const Document documents[] = {
        {"{ hello __typename }", "", false},
        {"{ gateA gateB hello }", "", true},
        {"{ hello item { id child { id must } } }", "", false},
        {"{ failing items { id must } }", "", false},
        {"{ nosuchfield }", "", false},
        {"{ hello", "", false},
        {"query Refuse { hello }", "", false},
        {"query A { hello } query B { hello }", "", false},
        {"query A { hello } query B { gateA gateB }", "B", true},
        {"query A { hello }", "C", false},
        {"mutation { a: slow fail b: slow x: inc }", "", true},
        {"mutation { x: inc }", "", true},
    };
    for (const auto& layout : layouts) {
        // Set as soon as one extension of the layout overrides a full coroutine hook. Such a
        // layout is expected to give no immediate answer for any document, however simple; lighter
        // hooks and the bare wrapping hook leave it false.
        bool full = false;
        std::vector<std::string> log;
        std::vector<std::shared_ptr<const ExtensionFactory>> extensions;
        for (const std::string& e : layout) {
            // The prefixes differ in length here, so the name is taken from behind the space:
            // "refuse a" and "light a" both give "a".
            const std::string name = e.substr(e.find(' ') + 1);
            if (e.starts_with("light")) {
                extensions.push_back(std::make_shared<LooksFactory<Light>>(name, log));
            } else if (e.starts_with("around")) {
                extensions.push_back(std::make_shared<AroundFactory<Around>>(name, log));
            } else if (e.starts_with("looks")) {
                extensions.push_back(std::make_shared<AroundFactory<AroundLooks>>(name, log));
            } else if (e.starts_with("all")) {
                full = true;
                extensions.push_back(std::make_shared<AroundFactory<AroundAll>>(name, log));
            } else {
                full = true;
                extensions.push_back(
                    std::make_shared<RecorderFactory>(name, log, e.starts_with("refuse")));
            }
        }
        Schema s = make_schema(world, extensions);
        for (const Document& d : documents) {
            for (bool serial : {false, true}) {
                SCOPED_TRACE((layout.empty() ? "none" : layout.front() + " .. " + layout.back()) +
                             (serial ? " serial: " : ": ") + d.query);
                // Resets all shared state and builds the request in one step, so each of the three
                // runs compared below starts alike. The gate has to be emplaced after the world is
                // replaced, since a fresh World has none.
                auto request = [&] {
                    world = World{};
                    world.gate.emplace(io, asio::steady_timer::time_point::max());
                    log.clear();
                    Request r;
                    r.query = d.query;
                    r.operation_name = d.operation;
                    return r;
                };
                Response awaited = run(io, execute(s, request(), {.serial_executor = serial}));
                // Copies, because the next call of request() clears the log and replaces the world
                // they come from.
                const auto awaited_log = log;
                const auto awaited_work = world.log;
                const int awaited_count = world.counter;
                // On a schema handle of the request's own, and on the
                // caller's.
                for (bool kept : {false, true}) {
                    SCOPED_TRACE(kept ? "kept schema" : "own schema");
                    Answer answer =
                        kept ? execute_now_kept(s, request(), {.serial_executor = serial})
                             : execute_now(s, request(), {.serial_executor = serial});
                    // Checks the immediate path itself and not just its result: an answer is ready
                    // exactly when no layout entry uses full hooks and the document does not wait.
                    // Without this check, an engine that always handed back a task would pass the
                    // comparisons below.
                    EXPECT_EQ(answer.ready(), !full && !d.waits);
                    // A ready answer is read directly and needs no executor. Otherwise the
                    // remaining work is taken out as a task and run on the context.
                    Response now = answer.ready() ? std::move(answer.response())
                                                  : run(io, std::move(answer).task());
                    EXPECT_EQ(json_text(now), json_text(awaited));
                    EXPECT_EQ(now.http_headers, awaited.http_headers);
                    EXPECT_EQ(log, awaited_log);
                    EXPECT_EQ(world.log, awaited_work);
                    EXPECT_EQ(world.counter, awaited_count);
                }
            }
        }
    }
}

// Checks the choice from two sides, the text in the answer and the log of the asynchronous
// resolver. In { gateA gateB chosen } with an AtHand the request as a whole has to wait for the
// gates, so it is not ready, yet `chosen` answers "here" and its waiting resolver does not run.
TEST_F(Execution, TakesTheResolverTheFieldChoosesForTheRequest) {
    struct Case {
        const char* query;
        bool at_hand;
        bool ready;  // answered at once by execute_now
        const char* data;
        bool waited;  // the asynchronous resolver ran
    };
    const Case cases[] = {
        {"{ chosen }", true, true, R"({"chosen":"here"})", false},
        {"{ chosen }", false, false, R"({"chosen":"read"})", true},
        {"{ hello chosen item { id } }", true, true,
         R"({"hello":"world","chosen":"here","item":{"id":"7"}})", false},
        // A sibling that waits: the chosen resolver still answers at once.
        {"{ gateA gateB chosen }", true, false, R"({"gateA":"A","gateB":"B","chosen":"here"})",
         false},
        {"{ gateA gateB chosen }", false, false, R"({"gateA":"A","gateB":"B","chosen":"read"})",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + (c.at_hand ? " at hand" : ""));
        for (bool now : {false, true}) {
            world = World{};
            world.gate.emplace(io, asio::steady_timer::time_point::max());
            Request r;
            r.query = c.query;
            // Sets the one thing at_once looks for. Without it, the same query takes the
            // asynchronous resolver and answers "read".
            if (c.at_hand) {
                r.data.set(AtHand{"here"});
            }
            Response response;
            if (now) {
                Answer answer = execute_now(schema, std::move(r), {.serial_executor = true});
                EXPECT_EQ(answer.ready(), c.ready);
                response = answer.ready() ? std::move(answer.response())
                                          : run(io, std::move(answer).task());
            } else {
                // The awaited entry point must make the same choice of resolver; only the
                // readiness is checked for the immediate one alone.
                response = run(io, execute(schema, std::move(r)));
            }
            EXPECT_EQ(json_text(response), std::string(R"({"data":)") + c.data + "}");
            const bool waited =
                std::find(world.log.begin(), world.log.end(), "chosen waited") != world.log.end();
            EXPECT_EQ(waited, c.waited);
        }
    }
}

// The expected log reads from outside in and back: one's wrapping hook encloses its request hook,
// and that encloses all of extension two. On the way out, one's full request hook resumes first,
// then its lighter hook, then its wrapping hook. The same sequence is expected whether or not the
// fields wait.
TEST_F(Execution, WrapsTheRestOfTheRequestOutsideTheExtensionsOwnHooks) {
    std::vector<std::string> log;
    Schema s = make_schema(world, {std::make_shared<AroundFactory<AroundAll>>("one", log),
                                   std::make_shared<AroundFactory<Around>>("two", log)});
    for (const char* q : {"{ hello }", "{ gateA gateB }"}) {
        SCOPED_TRACE(q);
        log.clear();
        world.gate.emplace(io, asio::steady_timer::time_point::max());
        Request r;
        r.query = q;
        Answer answer = execute_now(s, std::move(r), {.serial_executor = true});
        Response out =
            answer.ready() ? std::move(answer.response()) : run(io, std::move(answer).task());
        EXPECT_TRUE(out.errors.empty()) << json_text(out);
        EXPECT_EQ(log,
                  (std::vector<std::string>{"one around", "one request", "two around", "two left",
                                            "one response", "one responded 0", "one left"}));
        // Only leave() adds headers, and two is left before one, hence x-two in front.
        EXPECT_EQ(out.http_headers, (std::vector<std::pair<std::string, std::string>>{
                                        {"x-two", "around"}, {"x-one", "around"}}));
    }
}

// Made in the request's own memory when the engine offers it; counts the
// extensions alive and the memory they were made in.
class InMemory : public Extension {
  public:
    // The count goes up here and down in the destructor, so it returns to zero only when every
    // extension made for a request has been destroyed.
    explicit InMemory(int& alive) : alive_(alive) { ++alive_; }
    ~InMemory() override { --alive_; }
    void responded(ExtensionContext&, Response& response) override {
        response.http_headers.emplace_back("x-in-memory", "1");
    }

  private:
    int& alive_;
};
class InMemoryFactory : public ExtensionFactory {
  public:
    InMemoryFactory(int& alive, int& in_memory) : alive_(alive), in_memory_(in_memory) {}
    // The ordinary form does not touch in_memory_, so a request served through it would leave that
    // count short and fail the test.
    std::shared_ptr<Extension> create() const override {
        return std::make_shared<InMemory>(alive_);
    }
    std::shared_ptr<Extension> create(std::pmr::memory_resource& memory) const override {
        ++in_memory_;
        // allocate_shared puts the object and its reference count into one block from the given
        // resource. Releasing the last pointer gives the block back to that resource, so no
        // pointer to the extension may outlive it.
        return std::allocate_shared<InMemory>(std::pmr::polymorphic_allocator<>(&memory), alive_);
    }

  private:
    int& alive_;
    int& in_memory_;
};

TEST_F(Execution, MakesASingleRequestsExtensionsInItsOwnMemory) {
    int alive = 0;
    int in_memory = 0;
    Schema s = make_schema(world, {std::make_shared<InMemoryFactory>(alive, in_memory),
                                   std::make_shared<InMemoryFactory>(alive, in_memory)});
    const std::pair<const char*, bool> cases[] = {
        {"{ hello }", true}, {"{ gateA gateB }", true}, {"{ hello", true}, {"{ hello }", false}};
    for (const auto& [q, at_once] : cases) {
        SCOPED_TRACE(q);
        in_memory = 0;
        world.gate.emplace(io, asio::steady_timer::time_point::max());
        Request r;
        r.query = q;
        Response out;
        if (at_once) {
            // The answer lives only in this block, so whatever it holds has been released before
            // the number of living extensions is checked.
            Answer answer = execute_now(s, std::move(r));
            out = answer.ready() ? std::move(answer.response()) : run(io, std::move(answer).task());
        } else {
            out = run(io, execute(s, std::move(r)));
        }
        // Two factories are registered, so exactly two extensions must come from the memory-taking
        // overload. This is expected on the awaited path as well as the immediate one, and also
        // for "{ hello", which does not even parse.
        EXPECT_EQ(in_memory, 2);
        EXPECT_EQ(alive, 0);  // gone with the request
        // One header per extension: the responded hook ran for both, even when the request failed
        // at parsing.
        EXPECT_EQ(out.http_headers.size(), 2u);
    }
}

// The fixture's schema has no extensions, so nothing is set in the execution data and only two
// levels compete. With a Marker on the request the answer is "request"; the second request brings
// none, and the lookup falls back to "schema".
TEST_F(Execution, LooksDataUpFromRequestToSchema) {
    Request r;
    r.query = "{ marker }";
    r.data.set(Marker{"request"});
    EXPECT_EQ(json_text(run(io, execute(schema, std::move(r)))),
              R"({"data":{"marker":"request"}})");
    EXPECT_EQ(json_text(query("{ marker }")), R"({"data":{"marker":"schema"}})");
}

}  // namespace
}  // namespace graphql
