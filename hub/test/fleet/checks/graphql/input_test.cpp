/*
 * Checks how GraphQL arguments become the check input shapes, with requests run through the
 * GraphQL engine. run() executes a query against the schema from check_schema(), whose resolvers
 * move the shapes they get into a shared Received; a test then reads the shapes there and the
 * errors in the response. Malformed variables must give one fixed error that repeats nothing of
 * what was sent, since these inputs carry passwords and tokens. The last test prints the schema
 * and has graphql-js read it back, so the flags and defaults that clients see are checked apart
 * from the parser.
 */
#include "fleet/checks/graphql/input.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fleet/checks/graphql/defaults.hpp"
#include "fleet/events/process_log/internal_errors.hpp"
#include "fleet/events/process_log/request_span.hpp"
#include "graphql/execution.hpp"
#include "graphql/sdl.hpp"
#include "testing/async.hpp"
#include "testing/node.hpp"

namespace hub::fleet::checks::graphql::input {
namespace {

namespace bj = boost::json;
namespace gql = ::graphql;
using pelko::testing::run_async;

// What the test schema's mutations were handed.
struct Received {
    // An empty member means its resolver did not run or got no input, which is how the tests see
    // that a request was refused.
    std::optional<CreateShape> create;
    std::optional<UpdateShape> update;
    std::optional<defaults::DefaultsInput> defaults;
};

// The check inputs mounted on a small schema of their own, behind the
// hub's request extensions, as the checks API will mount them.
gql::Schema check_schema(std::shared_ptr<Received> received) {
    gql::SchemaBuilder b;
    register_types(b);
    b.add(defaults::DefaultsInput::type());
    auto answer = [](bool taken) -> std::expected<gql::Output, gql::Error> {
        return gql::Output(taken ? "taken" : "missing");
    };
    // GraphQL demands a query type; its one field is there to fill it and is not asked for.
    b.add(gql::Type{.kind = gql::TypeKind::Object,
                    .name = "Query",
                    .fields = {{.name = "ok", .type = "Boolean"}}});
    b.add(gql::Type{.kind = gql::TypeKind::Object,
                    .name = "Mutation",
                    .fields = {
                        {.name = "createCheck",
                         .type = "String",
                         .args = {{.name = "input", .type = "CreateCheckInput!"}},
                         .resolve =
                             [received, answer](const gql::ResolveContext& ctx) {
                                 // input() gives a pointer to the parsed shape, and the shape is
                                 // moved out into received. answer() tests the pointer, not the
                                 // shape, so the move does not change the reply.
                                 auto* input = ctx.input<Opaque<CreateShape>>("input");
                                 if (input)
                                     received->create = std::move(input->value);
                                 return answer(input);
                             }},
                        {.name = "updateCheck",
                         .type = "String",
                         .args = {{.name = "id", .type = "ID!"},
                                  {.name = "input", .type = "UpdateCheckInput!"}},
                         .resolve =
                             [received, answer](const gql::ResolveContext& ctx) {
                                 auto* input = ctx.input<Opaque<UpdateShape>>("input");
                                 if (input)
                                     received->update = std::move(input->value);
                                 return answer(input);
                             }},
                        {.name = "setCheckDefaults",
                         .type = "String",
                         .args = {{.name = "input", .type = "CheckDefaultsInput!"}},
                         .resolve =
                             [received, answer](const gql::ResolveContext& ctx) {
                                 // The defaults input takes another way in: the raw argument goes
                                 // to from_argument(), without the Opaque wrapper of the two check
                                 // shapes.
                                 const auto* argument = ctx.arg("input");
                                 if (argument)
                                     received->defaults =
                                         defaults::DefaultsInput::from_argument(*argument);
                                 return answer(received->defaults.has_value());
                             }},
                    }});
    b.mutation("Mutation");
    b.extension(std::make_shared<events::process_log::RequestSpan>());
    b.extension(std::make_shared<events::process_log::InternalErrors>());
    auto built = gql::build(std::move(b));
    EXPECT_TRUE(built) << (built ? "" : gql::to_string(built.error()));
    return std::move(*built);
}

// Variables must be a JSON object, as as_object() throws on anything else. The lambda captures by
// reference, which holds because run_async hands back the finished response before run() returns.
gql::Response run(const gql::Schema& schema, std::string query, std::string_view variables) {
    gql::Request r;
    r.query = std::move(query);
    r.variables = bj::parse(variables).as_object();
    return run_async([&](boost::asio::any_io_executor) -> boost::asio::awaitable<gql::Response> {
        co_return co_await gql::execute(schema, std::move(r));
    });
}

constexpr const char* create_mutation =
    "mutation($input: CreateCheckInput!) { createCheck(input: $input) }";
constexpr const char* update_mutation =
    "mutation($input: UpdateCheckInput!) { updateCheck(id: \"c\", input: $input) }";

// Puts a configuration into an otherwise sound create, so that a refusal can be laid to the
// configuration. The text is pasted in as JSON and needs no quotes around it.
std::string create_of(std::string_view config) {
    return std::string(R"({"input":{"deviceId":"d","name":"n","config":)") + std::string(config) +
           "}}";
}

TEST(CheckInputTest, AnyMalformedInputGivesTheOneShapeErrorAndNeverItsValue) {
    struct Case {
        const char* what;
        std::string variables;
        bool update = false;
    };
    // A lone header object is read as a list of one, so the row without a value fails for the
    // missing value and not for the list. 4294967296 is 2 to the power 32 and past GraphQL's
    // 32-bit Int, whose highest value is 2147483647. A null counts as missing where a value is
    // required, as for the TCP port, and a one-of member of null is refused as well. The odd
    // numbers serve as markers that the loop searches for in the reply.
    const std::vector<Case> cases = {
        {"a number as a header value",
         create_of(R"({"http":{"url":"u","headers":[{"name":"X-Trace","value":424242}]}})")},
        {"the same in a change",
         R"({"input":{"config":{"http":{"url":"u","headers":[{"name":"X-Trace","value":424242}]}}}})",
         true},
        {"a header without its value", create_of(R"({"http":{"url":"u","headers":{"name":"X"}}})")},
        {"no member", create_of("{}")},
        {"two members", create_of(R"({"icmp":{},"tcp":{"port":1}})")},
        {"a member outside the twelve", create_of(R"({"ftp":{}})")},
        {"a TCP check without its port", create_of(R"({"tcp":{}})")},
        {"a TCP port of null", create_of(R"({"tcp":{"port":null}})")},
        {"a null member", create_of(R"({"tcp":null})")},
        {"push that is no boolean", create_of(R"({"push":"yes"})")},
        {"a lower-case method", create_of(R"({"http":{"url":"u","method":"post"}})")},
        {"a time limit beyond 32 bits",
         create_of(R"({"http":{"url":"u","timeoutMs":4294967296}})")},
        {"a fraction", create_of(R"({"icmp":{"timeoutMs":1.5}})")},
        {"an empty sign-in", create_of(R"({"http":{"url":"u","auth":{}}})")},
        {"both sign-ins",
         create_of(
             R"({"http":{"url":"u","auth":{"basic":{"username":"a","password":"p"},"bearerToken":"t"}}})")},
        {"a null Basic sign-in", create_of(R"({"http":{"url":"u","auth":{"basic":null}}})")},
        {"a Basic password of null",
         create_of(R"({"http":{"url":"u","auth":{"basic":{"username":"a","password":null}}}})")},
        {"a number as bearer token",
         create_of(R"({"http":{"url":"u","auth":{"bearerToken":777777}}})")},
        {"a number as SNMP password", create_of(R"({"snmp":{"oid":"1.3","authPassword":909090}})")},
        {"an SNMP check without its OID", create_of(R"({"snmp":{}})")},
        {"a record type in lower case", create_of(R"({"dns":{"name":"n","recordType":"mx"}})")},
        {"a resolver that is a number", create_of(R"({"dns":{"name":"n","resolver":5}})")},
        {"a resolver that is no address",
         create_of(R"({"dns":{"name":"n","resolver":"dns.example"}})")},
        {"a child that is an object", create_of(R"({"group":{"childIds":[{"id":1}]}})")},
        {"a device of null", R"({"input":{"deviceId":null,"name":"n","config":{"push":true}}})"},
        {"no name", R"({"input":{"deviceId":"d","config":{"push":true}}})"},
        {"retries as text",
         R"({"input":{"deviceId":"d","name":"n","config":{"push":true},"retries":"3"}})"},
        {"the input itself a list", R"({"input":[1]})"},
    };
    // One Received serves the whole table, so a shape let through by an early row would still be
    // there at the end.
    auto received = std::make_shared<Received>();
    auto schema = check_schema(received);
    for (const auto& c : cases) {
        auto response = run(schema, c.update ? update_mutation : create_mutation, c.variables);
        ASSERT_EQ(response.errors.size(), 1u)
            << c.what << ": " << bj::serialize(gql::to_json(response));
        const auto& error = response.errors[0];
        // The message names the mutation's input type, even for a fault several levels down, such
        // as a null Basic password.
        EXPECT_EQ(error.message, std::string("Failed to parse \"") +
                                     (c.update ? "UpdateCheckInput" : "CreateCheckInput") +
                                     "\": the check input is not in the shape the API describes")
            << c.what;
        EXPECT_EQ(
            bj::serialize(error.extensions),
            R"({"code":"VALIDATION","fields":[{"field":"input","message":"Check the shape of the check input against the API reference."}]})")
            << c.what;
        // At the argument's value.
        std::string_view query = c.update ? update_mutation : create_mutation;
        ASSERT_EQ(error.locations.size(), 1u) << c.what;
        // find() skips the declaration, where a colon follows $input, and lands on the use. It
        // counts from 0 and GraphQL columns from 1, so index 57 in the create query is column 58.
        EXPECT_EQ(error.locations[0].column, query.find("$input)") + 1) << c.what;
        auto text = bj::serialize(gql::to_json(response));
        // The whole response is searched, not the message alone, since a value could also slip out
        // through the extensions. The markers come from the rows above: numbers sent as secrets, a
        // header name and a resolver's text.
        for (const char* sent : {"424242", "777777", "909090", "X-Trace", "dns.example"})
            EXPECT_EQ(text.find(sent), std::string::npos) << c.what << ": " << text;
    }
    EXPECT_FALSE(received->create);
    EXPECT_FALSE(received->update);
}

TEST(CheckInputTest, LiteralsThatBreakTheSchemaStayTheEnginesValidationErrors) {
    auto received = std::make_shared<Received>();
    auto schema = check_schema(received);
    // A literal is checked against the schema when the query is validated, before a resolver runs.
    // An empty config picks no member of the one-of, and the refusal keeps the engine's own words
    // and gives no data.
    auto response = run(
        schema, R"(mutation { createCheck(input: {deviceId: "d", name: "n", config: {}}) })", "{}");
    ASSERT_EQ(response.errors.size(), 1u);
    EXPECT_FALSE(response.data);
    EXPECT_EQ(response.errors[0].message.find("the check input is not in the shape"),
              std::string::npos);
    // A literal that keeps the schema is read like a variable.
    response = run(schema,
                   R"(mutation($v: String!) { createCheck(input: {deviceId: 7, name: "n",
                          config: {http: {url: "u", method: POST,
                                          headers: {name: "Authorization", value: $v}}}}) })",
                   R"({"v":"Bearer abc"})");
    ASSERT_TRUE(response.errors.empty()) << bj::serialize(gql::to_json(response));
    ASSERT_TRUE(received->create);
    EXPECT_EQ(received->create->deviceId, "7");
    // Two wrappers are opened on the way: config holds the variant, and its HTTP member is again
    // an Opaque around the shape.
    auto& http = std::get<Opaque<HttpShape>>(received->create->config.value.value).value;
    EXPECT_EQ(http.method, config::http::HttpMethod::Post);
    ASSERT_TRUE(http.headers);
    ASSERT_EQ(http.headers->size(), 1u);
    EXPECT_EQ((*http.headers)[0].value.value.value.text(), "Bearer abc");
}

TEST(CheckInputTest, MembersLeftOutTakeTheirDefaultsAndNullsStayUnset) {
    auto received = std::make_shared<Received>();
    auto schema = check_schema(received);
    // The reference returned points into received->create, and the next call resets that. Read a
    // result in full before asking for another. The reset also keeps an old shape from passing for
    // a new one.
    auto create = [&](std::string_view variables) -> CreateShape& {
        received->create.reset();
        auto response = run(schema, create_mutation, variables);
        EXPECT_TRUE(response.errors.empty()) << bj::serialize(gql::to_json(response));
        EXPECT_TRUE(received->create) << variables;
        return *received->create;
    };
    auto config_of = [&](std::string_view config) -> ConfigShape& {
        return create(create_of(config)).config.value;
    };

    auto& bare = create(R"({"input":{"deviceId":"d","name":"n","config":{"push":true}}})");
    EXPECT_EQ(bare.intervalSeconds, 60);
    EXPECT_EQ(bare.retries, std::nullopt);  // the form picks it by type
    EXPECT_EQ(bare.retryIntervalSeconds, 20);
    EXPECT_EQ(bare.degradedThresholdMs, 1000);
    EXPECT_EQ(bare.invert, false);
    EXPECT_FALSE(bare.parentId);
    // A null sent is not the same as a field left out: it stays unset here, and filling it is left
    // to the form.
    auto& nulls = create(
        R"({"input":{"deviceId":"d","name":"n","config":{"push":false},"parentId":null,"intervalSeconds":null,"retries":null,"retryIntervalSeconds":null,"degradedThresholdMs":null,"invert":null}})");
    EXPECT_FALSE(nulls.intervalSeconds || nulls.retries || nulls.retryIntervalSeconds ||
                 nulls.degradedThresholdMs || nulls.invert || nulls.parentId);
    // A push of false has the right shape and passes here; the form refuses it.
    EXPECT_FALSE(std::get<PushShape>(nulls.config.value.value).push);

    auto& icmp = std::get<IcmpShape>(config_of(R"({"icmp":{}})").value);
    EXPECT_EQ(icmp.timeoutMs, 2000);
    EXPECT_EQ(icmp.ipVersion, config::IpVersion::V4);
    auto& tls = std::get<TlsShape>(config_of(R"({"tls":{"timeoutMs":null}})").value);
    EXPECT_EQ(tls.port, 443);
    EXPECT_FALSE(tls.timeoutMs);
    EXPECT_FALSE(tls.serverName);
    // An unknown field, here other, does not fail the parse as long as the shape is otherwise
    // sound.
    auto& dns = std::get<DnsShape>(
        config_of(R"({"dns":{"name":"n","recordType":"MX","resolver":"::1","other":1}})").value);
    EXPECT_EQ(dns.recordType, config::DnsRecordType::MX);
    EXPECT_EQ(dns.resolver, scalars::parse_ip("::1"));

    auto& http = std::get<Opaque<HttpShape>>(config_of(R"({"http":{"url":""}})").value).value;
    EXPECT_EQ(http.method, config::http::HttpMethod::Get);
    ASSERT_TRUE(http.headers);
    EXPECT_TRUE(http.headers->empty());
    EXPECT_EQ(http.maxRedirects, 10);
    ASSERT_TRUE(http.acceptedStatus);
    ASSERT_EQ(http.acceptedStatus->size(), 1u);
    EXPECT_EQ((*http.acceptedStatus)[0].from, 200);
    EXPECT_EQ((*http.acceptedStatus)[0].to, 299);
    EXPECT_EQ(http.verifyTls, true);
    EXPECT_EQ(http.timeoutMs, 10000);
    EXPECT_FALSE(http.auth || http.body || http.keyword || http.jsonQuery || http.jsonExpected);
    auto& nulled =
        std::get<Opaque<HttpShape>>(
            config_of(
                R"({"http":{"url":"u","method":null,"headers":null,"maxRedirects":null,"acceptedStatus":null,"verifyTls":null,"timeoutMs":null,"auth":null}})")
                .value)
            .value;
    EXPECT_FALSE(nulled.method || nulled.headers || nulled.maxRedirects || nulled.acceptedStatus ||
                 nulled.verifyTls || nulled.timeoutMs || nulled.auth);
    // The shape does not weigh the values: a range from 300 down to 100 and an empty token pass.
    // The lone range object becomes a list of one.
    auto& single =
        std::get<Opaque<HttpShape>>(
            config_of(
                R"({"http":{"url":"u","acceptedStatus":{"from":300,"to":100},"auth":{"bearerToken":""}}})")
                .value)
            .value;
    ASSERT_EQ(single.acceptedStatus->size(), 1u);
    EXPECT_EQ((*single.acceptedStatus)[0].from, 300);
    ASSERT_TRUE(single.auth);
    EXPECT_TRUE(std::get<BearerShape>(single.auth->value.value).token.value.empty());

    auto& snmp = std::get<Opaque<SnmpShape>>(
                     config_of(R"({"snmp":{"oid":"1.3","version":"V3","community":""}})").value)
                     .value;
    EXPECT_EQ(snmp.port, 161);
    EXPECT_EQ(snmp.version, config::snmp::SnmpVersion::V3);
    EXPECT_EQ(snmp.timeoutMs, 5000);
    ASSERT_TRUE(snmp.community);
    // An empty community is a value that was sent, so it is set and empty, while the passwords not
    // sent are unset.
    EXPECT_TRUE(snmp.community->value.empty());
    EXPECT_FALSE(snmp.authPassword || snmp.privacyPassword || snmp.username);

    auto& group = std::get<GroupShape>(config_of(R"({"group":{"childIds":12}})").value);
    EXPECT_EQ(group.childIds, std::vector<std::string>{"12"});
}

TEST(CheckInputTest, AnUpdateKeepsLeavesOrMovesItsGroup) {
    auto received = std::make_shared<Received>();
    auto schema = check_schema(received);
    // The number is the place of the alternative in the parentId variant: 0 when left out, 1 for
    // null and 2 for an ID, so the order of the alternatives matters here.
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {R"({"input":{}})", 0},
        {R"({"input":{"parentId":null,"name":null}})", 1},
        {R"({"input":{"parentId":"g"}})", 2},
    };
    for (const auto& [variables, state] : cases) {
        received->update.reset();
        auto response = run(schema, update_mutation, variables);
        ASSERT_TRUE(response.errors.empty()) << bj::serialize(gql::to_json(response));
        ASSERT_TRUE(received->update);
        EXPECT_EQ(received->update->parentId.index(), state) << variables;
        EXPECT_FALSE(received->update->name || received->update->config);
    }
}

TEST(CheckInputTest, CheckDefaultsFailuresAreTheEnginesOwn) {
    auto received = std::make_shared<Received>();
    auto schema = check_schema(received);
    auto response = run(
        schema, "mutation($d: CheckDefaultsInput!) { setCheckDefaults(input: $d) }",
        R"({"d":{"intervalSeconds":60,"retries":3,"retryIntervalSeconds":20,"degradedThresholdMs":1000}})");
    ASSERT_TRUE(response.errors.empty()) << bj::serialize(gql::to_json(response));
    ASSERT_TRUE(received->defaults);
    EXPECT_EQ(received->defaults->retries, 3);
    // The last field is missing, and this input has no defaults to fill it. The refusal must not
    // carry the fixed message of the check inputs, which belongs to their shapes.
    response = run(schema, "mutation($d: CheckDefaultsInput!) { setCheckDefaults(input: $d) }",
                   R"({"d":{"intervalSeconds":60,"retries":3,"retryIntervalSeconds":20}})");
    ASSERT_EQ(response.errors.size(), 1u);
    EXPECT_EQ(response.errors[0].message.find("the check input is not in the shape"),
              std::string::npos);
}

TEST(CheckInputTest, ASecretTakesTheEnginesStringAndWipesIt) {
    // The text has to be too long for the string's inline buffer, so that its characters sit in an
    // allocation of their own.
    bj::value sent = "hunter2-long-enough-to-leave-the-small-buffer";
    const char* buffer = sent.get_string().data();
    auto secret = SecretText::parse(&sent);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->value.text(), "hunter2-long-enough-to-leave-the-small-buffer");
    EXPECT_TRUE(sent.get_string().empty());
    // These seven bytes held hunter2. An empty string alone would not prove the wipe, since
    // clearing can leave old characters behind. The length is given because a plain literal would
    // end at the first zero byte.
    EXPECT_EQ(std::string_view(buffer, 7), std::string_view("\0\0\0\0\0\0\0", 7));

    bj::value empty = "";
    EXPECT_TRUE(SecretText::parse(&empty));
    bj::value null = nullptr;
    auto absent = SecretText::parse_optional(&null);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    bj::value basic = bj::parse(R"({"username":"a","password":null})");
    // Parsed by itself, the shape names the innermost type, String, and then the type around it.
    // Through a mutation the same fault is reported under the mutation's input type alone.
    auto refused = BasicShape::parse(&basic);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "Failed to parse \"String\": the check input is not in the shape the API describes "
              "(occurred while parsing \"BasicAuthInput\")");
    EXPECT_EQ(bj::serialize(refused.error().extensions.at("code")), R"("VALIDATION")");
}

// graphql-js builds the schema from the SDL we print and reads back the
// one-of flags and the defaults clients see.
constexpr const char* schema_check = R"(
const { buildSchema, assertValidSchema, graphqlSync, getIntrospectionQuery } = require('graphql');
let sdl = '';
process.stdin.on('data', (d) => (sdl += d));
process.stdin.on('end', () => {
  const schema = buildSchema(sdl);
  assertValidSchema(schema);
  const result = graphqlSync({ schema, source: getIntrospectionQuery({ oneOf: true }) });
  const out = {};
  for (const t of result.data.__schema.types) {
    if (t.kind !== 'INPUT_OBJECT' || t.name.startsWith('__')) continue;
    out[t.name] = { oneOf: t.isOneOf, fields: t.inputFields.map((f) => [f.name, f.defaultValue]) };
  }
  process.stdout.write(JSON.stringify(out));
});
)";

TEST(CheckInputTest, TheReferenceReadsTheOneOfFlagsAndDefaults) {
    auto schema = check_schema(std::make_shared<Received>());
    // The script gets the SDL on stdin and writes one JSON object, keyed by input type, on stdout.
    // Judging the printed SDL catches an error in the printing too, which the parse tests above
    // cannot see.
    auto output = pelko::testing::run_node(schema_check, gql::print_schema(schema));
    ASSERT_TRUE(output) << "node could not judge the schema";
    auto types = bj::parse(*output).as_object();
    auto defaults_of = [&](std::string_view type) {
        std::string out;
        for (const auto& f : types.at(type).at("fields").as_array()) {
            // A pair is the field name and its default as GraphQL text, or null when it has none.
            // The null is written as a dash, so the TCP port gives port=- and its timeout gives
            // timeoutMs=5000.
            const auto& pair = f.as_array();
            out += std::string(pair[0].as_string()) + "=" +
                   (pair[1].is_null() ? std::string("-") : std::string(pair[1].as_string())) + " ";
        }
        return out;
    };
    // The strings keep field order and end in a space, as defaults_of() writes them. Defaults are
    // compared as printed, so an enum has no quotes. CreateCheckInput shows retries=3 here though
    // a parse leaves retries unset; the form then picks 0 for domain expiry and 3 for ICMP.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"IcmpConfigInput", "timeoutMs=2000 ipVersion=V4 "},
        {"TcpConfigInput", "port=- timeoutMs=5000 "},
        {"TlsConfigInput", "port=443 serverName=- timeoutMs=5000 "},
        {"DnsConfigInput", "name=- recordType=A resolver=- expected=- "},
        {"DockerConfigInput", "container=- timeoutMs=10000 "},
        {"SystemdConfigInput", "unit=- timeoutMs=10000 "},
        {"TailscalePingConfigInput", "target=- timeoutMs=5000 "},
        {"DomainExpiryConfigInput", "domain=- warnDays=30 timeoutMs=10000 "},
        {"HttpConfigInput",
         "url=- method=GET headers=[] body=- maxRedirects=10 acceptedStatus=[{from: 200, to: 299}] "
         "keyword=- jsonQuery=- jsonExpected=- auth=- verifyTls=true timeoutMs=10000 "},
        {"SnmpConfigInput",
         "port=161 version=V2C oid=- expected=- community=- username=- authPassword=- "
         "privacyPassword=- timeoutMs=5000 "},
        {"CreateCheckInput",
         "deviceId=- parentId=- name=- config=- intervalSeconds=60 retries=3 "
         "retryIntervalSeconds=20 degradedThresholdMs=1000 invert=false "},
        {"CheckDefaultsInput",
         "intervalSeconds=- retries=- retryIntervalSeconds=- degradedThresholdMs=- "},
    };
    for (const auto& [type, fields] : expected)
        EXPECT_EQ(defaults_of(type), fields) << type;
    // The parser's refusal of no member or two members has to match what the schema tells clients,
    // so both one-of inputs must carry the flag.
    for (std::string_view one_of : {"CheckConfigInput", "HttpAuthInput"})
        EXPECT_TRUE(types.at(one_of).at("oneOf").as_bool()) << one_of;
    // as_bool() throws unless the flag is a boolean, so plain inputs must report false and not
    // leave it out.
    for (std::string_view plain : {"HttpConfigInput", "CreateCheckInput", "UpdateCheckInput",
                                   "GroupConfigInput", "BasicAuthInput", "HttpHeaderInput"})
        EXPECT_FALSE(types.at(plain).at("oneOf").as_bool()) << plain;
}

}  // namespace
}  // namespace hub::fleet::checks::graphql::input
