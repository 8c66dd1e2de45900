/*
 * Reads the raw JSON of the create and update inputs into typed shapes and declares the matching
 * input types in the schema. Parsing starts at the create or update shape, passes through the
 * configuration, where the single key present picks the reader, and ends in the shape of one check
 * type. Most shapes let a Members reader take their members in turn and ask it once at the end
 * whether all went well. Secrets are wiped from the JSON as they are read, so parsing changes its
 * input. The schema part repeats names, types and defaults for clients and has to be kept in step
 * with the parsing.
 */
#include "fleet/checks/graphql/input.hpp"

#include <fmt/format.h>
#include <string.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <typeindex>

#include "fleet/checks/graphql/enums.hpp"
#include "graphql/coercion.hpp"

namespace hub::fleet::checks::graphql::input {

namespace bj = boost::json;
namespace gql = ::graphql;

namespace {

using input_shape::Members;
using input_shape::parse_failure;
using input_shape::read_bool;
using input_shape::read_int;
using input_shape::read_list;
using input_shape::read_string;
using input_shape::shape_of;

// An ID: any string, or an integer written as its digits.
std::expected<std::string, Failure> read_id(const bj::value& v) {
    // The string "42" and the number 42 both give "42". Whether the text names a real identifier
    // is not judged here. An integer above 9223372036854775807 does not fit the signed kind, hence
    // the separate unsigned case; fractions, booleans and null are refused.
    if (v.is_string())
        return std::string(v.get_string());
    if (v.is_int64())
        return std::to_string(v.get_int64());
    if (v.is_uint64())
        return std::to_string(v.get_uint64());
    return std::unexpected(expected_type("ID", &v));
}

// The two refusals differ so that a client can tell a value of the wrong JSON type from a string
// that is no address.
std::expected<scalars::IpAddr, Failure> read_ip(const bj::value& v) {
    if (!v.is_string())
        return std::unexpected(parse_failure("IpAddr", "IpAddr must be a string"));
    auto address = scalars::parse_ip(std::string_view(v.get_string()));
    if (!address)
        return std::unexpected(parse_failure("IpAddr", "invalid IP address syntax"));
    return *address;
}

// Returns a reader for one enum, in the form Members::optional takes.
template <class E>
auto read_enum() {
    return [](const bj::value& v) { return enums::parse<E>(v); };
}

// Takes the value by mutable reference, unlike the plain readers above, because secrets inside it
// are wiped in place while it is parsed.
template <class T>
auto opaque_of() {
    return [](bj::value& v) { return Opaque<T>::parse(&v); };
}

}  // namespace

// ---------------------------------------------------------------- failures

Failure shape_error(std::string_view type_name) {
    // The answer has the form of a field error, a code and a list of fields, but its one entry
    // always names "input" and carries a fixed message. Nothing of the value sent gets into it,
    // which matters because it is the refusal for secrets.
    Failure out = parse_failure(type_name, shape_reason);
    bj::object field;
    field["field"] = "input";
    field["message"] = shape_field_message;
    out.extensions["code"] = "VALIDATION";
    out.extensions["fields"] = bj::array{std::move(field)};
    return out;
}

// ---------------------------------------------------------------- secrets

std::expected<SecretText, Failure> SecretText::parse(Raw raw) {
    // A missing value, null and a value of another type are all refused with the same error, so
    // here the secret is required. Callers that may do without one use parse_optional.
    if (!raw || !raw->is_string())
        return std::unexpected(shape_error(type_name));
    auto& text = raw->get_string();
    // Built before the wipe, since the view points into the very buffer that is zeroed next. The
    // wipe runs over the capacity, not the size, to reach bytes beyond the current end, and uses
    // explicit_bzero because a plain memset may be optimised away.
    SecretText out{Secret(std::string_view(text))};
    // The engine's copy goes at once: the Secret is the only one left.
    explicit_bzero(text.data(), text.capacity());
    // Without this the value would remain a string of zero bytes at its old length. A secret can
    // be read only once: a second parse of the same value finds an empty string.
    text.clear();
    return out;
}

std::expected<std::optional<SecretText>, Failure> SecretText::parse_optional(Raw raw) {
    // Absent and null both mean that no secret was sent. Any other value goes through the strict
    // parse, so a number is an error and not an absence.
    if (!raw || raw->is_null())
        return std::optional<SecretText>();
    auto parsed = parse(raw);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    return std::optional<SecretText>(std::move(*parsed));
}

// ---------------------------------------------------------------- probes

std::expected<IcmpShape, Failure> IcmpShape::parse(Raw raw) {
    Members m(raw, type_name);
    IcmpShape out;
    // The defaults in these shapes are announced to clients in register_types as well, so a change
    // to one, such as 2000 here, needs the same change there.
    m.optional("timeoutMs", out.timeoutMs, read_int, std::optional<std::int32_t>(2000));
    m.optional("ipVersion", out.ipVersion, read_enum<enums::IpFamily>(),
               std::optional(config::IpVersion::V4));
    if (!m.ok())
        return std::unexpected(std::move(m).failure());
    return out;
}

std::expected<TcpShape, Failure> TcpShape::parse(Raw raw) {
    Members m(raw, type_name);
    TcpShape out;
    // The port has no default, so {"port": 22} is the shortest valid input and gives port 22 with
    // a timeout of 5000 ms.
    m.required("port", "Int!", out.port, read_int);
    m.optional("timeoutMs", out.timeoutMs, read_int, std::optional<std::int32_t>(5000));
    if (!m.ok())
        return std::unexpected(std::move(m).failure());
    return out;
}

std::expected<TlsShape, Failure> TlsShape::parse(Raw raw) {
    Members m(raw, type_name);
    TlsShape out;
    // Every member may be left out: {} gives port 443, a timeout of 5000 ms and no server name.
    m.optional("port", out.port, read_int, std::optional<std::int32_t>(443));
    m.optional("serverName", out.serverName, read_string);
    m.optional("timeoutMs", out.timeoutMs, read_int, std::optional<std::int32_t>(5000));
    if (!m.ok())
        return std::unexpected(std::move(m).failure());
    return out;
}

std::expected<DnsShape, Failure> DnsShape::parse(Raw raw) {
    Members m(raw, type_name);
    DnsShape out;
    m.required("name", "String!", out.name, read_string);
    m.optional("recordType", out.recordType, read_enum<enums::RecordType>(),
               std::optional(config::DnsRecordType::A));
    // Left empty when not sent, like `expected` below; neither gets a substitute here.
    m.optional("resolver", out.resolver, read_ip);
    m.optional("expected", out.expected, read_string);
    if (!m.ok())
        return std::unexpected(std::move(m).failure());
    return out;
}

std::expected<DockerShape, Failure> DockerShape::parse(Raw raw) {
    Members m(raw, type_name);
    DockerShape out;
    m.required("container", "String!", out.container, read_string);
    m.optional("timeoutMs", out.timeoutMs, read_int, std::optional<std::int32_t>(10000));
    if (!m.ok())
        return std::unexpected(std::move(m).failure());
    return out;
}

std::expected<SystemdShape, Failure> SystemdShape::parse(Raw raw) {
    Members m(raw, type_name);
    SystemdShape out;
    m.required("unit", "String!", out.unit, read_string);
    m.optional("timeoutMs", out.timeoutMs, read_int, std::optional<std::int32_t>(10000));
    if (!m.ok())
        return std::unexpected(std::move(m).failure());
    return out;
}

std::expected<TailscalePingShape, Failure> TailscalePingShape::parse(Raw raw) {
    Members m(raw, type_name);
    TailscalePingShape out;
    // The target may be left out, unlike the container and the unit of the two shapes above.
    m.optional("target", out.target, read_string);
    m.optional("timeoutMs", out.timeoutMs, read_int, std::optional<std::int32_t>(5000));
    if (!m.ok())
        return std::unexpected(std::move(m).failure());
    return out;
}

std::expected<DomainExpiryShape, Failure> DomainExpiryShape::parse(Raw raw) {
    Members m(raw, type_name);
    DomainExpiryShape out;
    m.required("domain", "String!", out.domain, read_string);
    m.optional("warnDays", out.warnDays, read_int, std::optional<std::int32_t>(30));
    m.optional("timeoutMs", out.timeoutMs, read_int, std::optional<std::int32_t>(10000));
    if (!m.ok())
        return std::unexpected(std::move(m).failure());
    return out;
}

// ---------------------------------------------------------------- HTTP

std::expected<HeaderShape, Failure> HeaderShape::parse(Raw raw) {
    Members m(raw, type_name);
    HeaderShape out;
    m.required("name", "String!", out.name, read_string);
    // Taken as a secret and not through read_string, as a header can carry credentials.
    m.secret("value", out.value);
    if (!m.ok())
        return std::unexpected(std::move(m).failure());
    return out;
}

std::expected<StatusRangeShape, Failure> StatusRangeShape::parse(Raw raw) {
    Members m(raw, type_name);
    StatusRangeShape out;
    // Only the presence and type of both ends are checked here. A range from 299 to 200 parses as
    // well as one from 200 to 299.
    m.required("from", "Int!", out.from, read_int);
    m.required("to", "Int!", out.to, read_int);
    if (!m.ok())
        return std::unexpected(std::move(m).failure());
    return out;
}

// Gives the range in the same form that parse reads, so register_types can announce the default
// range from the shape itself.
bj::value StatusRangeShape::to_value() const {
    return bj::object{{"from", from}, {"to", to}};
}

std::expected<BasicShape, Failure> BasicShape::parse(Raw raw) {
    Members m(raw, type_name);
    BasicShape out;
    m.required("username", "String!", out.username, read_string);
    m.secret("password", out.password);
    if (!m.ok())
        return std::unexpected(std::move(m).failure());
    return out;
}

// Accepts an object with exactly one member, either `basic` or `bearerToken`. The rule is enforced
// here in code, apart from the one_of mark in the schema. Errors from the chosen member are passed
// on with this type's name added through suffixed.
std::expected<AuthShape, Failure> AuthShape::parse(Raw raw) {
    if (!raw || !raw->is_object())
        return std::unexpected(expected_type(type_name, raw));
    auto& object = raw->get_object();
    auto one_of = [&]() {
        return parse_failure(type_name, "Oneof input objects requires have exactly one field");
    };
    // Sending both ways to sign in stops here, as does an empty object. What follows can therefore
    // take the first match without looking for a second.
    if (object.size() != 1)
        return std::unexpected(one_of());
    if (auto* basic = object.if_contains("basic")) {
        auto parsed = Opaque<BasicShape>::parse(basic);
        if (!parsed)
            return std::unexpected(suffixed(std::move(parsed.error()), type_name));
        return AuthShape{std::move(*parsed)};
    }
    // SecretText::parse refuses null, so {"bearerToken": null} is an error and not a request
    // without authentication.
    if (auto* token = object.if_contains("bearerToken")) {
        auto parsed = SecretText::parse(token);
        if (!parsed)
            return std::unexpected(suffixed(std::move(parsed.error()), type_name));
        return AuthShape{BearerShape{std::move(*parsed)}};
    }
    // Reached when the single member has an unknown name; the answer is the same as for a wrong
    // number of members.
    return std::unexpected(one_of());
}

std::expected<HttpShape, Failure> HttpShape::parse(Raw raw) {
    Members m(raw, type_name);
    HttpShape out;
    m.required("url", "String!", out.url, read_string);
    m.optional("method", out.method, read_enum<enums::RequestMethod>(),
               std::optional(config::http::HttpMethod::Get));
    // Each header is read through Opaque because its value is a secret. When the list is not sent
    // it becomes an empty one.
    m.optional("headers", out.headers,
               read_list<Opaque<HeaderShape>>("[HttpHeaderInput!]", opaque_of<HeaderShape>()),
               std::optional(std::vector<Opaque<HeaderShape>>{}));
    m.optional("body", out.body, read_string);
    m.optional("maxRedirects", out.maxRedirects, read_int, std::optional<std::int32_t>(10));
    // The default is the single range 200 to 299. A list that is sent replaces it and is not added
    // to it: with only 301 to 301 listed, 200 is no longer among the ranges.
    m.optional("acceptedStatus", out.acceptedStatus,
               read_list<StatusRangeShape>("[StatusRangeInput!]", shape_of<StatusRangeShape>()),
               std::optional(std::vector<StatusRangeShape>{StatusRangeShape{200, 299}}));
    m.optional("keyword", out.keyword, read_string);
    m.optional("jsonQuery", out.jsonQuery, read_string);
    m.optional("jsonExpected", out.jsonExpected, read_string);
    // Has no default, so a request without `auth` leaves it empty. It goes through Opaque like the
    // headers, since both of its forms hold a secret.
    m.optional("auth", out.auth, opaque_of<AuthShape>());
    m.optional("verifyTls", out.verifyTls, read_bool, std::optional(true));
    m.optional("timeoutMs", out.timeoutMs, read_int, std::optional<std::int32_t>(10000));
    if (!m.ok())
        return std::unexpected(std::move(m).failure());
    return out;
}

// ---------------------------------------------------------------- SNMP

std::expected<SnmpShape, Failure> SnmpShape::parse(Raw raw) {
    Members m(raw, type_name);
    SnmpShape out;
    // Reads an optional secret by way of parse_optional, which wipes it from the JSON. It does
    // nothing once a member has failed, so after a refusal no further secret is taken out. It has
    // to be called between the other reads for the failure order to follow the member order.
    auto secret = [&](std::string_view name, std::optional<SecretText>& into) {
        if (!m.ok())
            return;
        auto parsed = SecretText::parse_optional(m.find(name));
        if (!parsed) {
            m.fail(std::move(parsed.error()));
            return;
        }
        into = std::move(*parsed);
    };
    m.optional("port", out.port, read_int, std::optional<std::int32_t>(161));
    m.optional("version", out.version, read_enum<enums::SnmpVersion>(),
               std::optional(config::snmp::SnmpVersion::V2C));
    // The only member that has to be sent. Which secrets a given version needs is not judged here:
    // a version that goes without a community parses just as well.
    m.required("oid", "String!", out.oid, read_string);
    m.optional("expected", out.expected, read_string);
    secret("community", out.community);
    m.optional("username", out.username, read_string);
    secret("authPassword", out.authPassword);
    secret("privacyPassword", out.privacyPassword);
    m.optional("timeoutMs", out.timeoutMs, read_int, std::optional<std::int32_t>(5000));
    if (!m.ok())
        return std::unexpected(std::move(m).failure());
    return out;
}

// ---------------------------------------------------------------- checks

std::expected<GroupShape, Failure> GroupShape::parse(Raw raw) {
    Members m(raw, type_name);
    GroupShape out;
    // The first type name describes the whole member, which must not be null, and the second the
    // list itself. An empty list, repeated identifiers and the number of children are not judged
    // here.
    m.required("childIds", "[ID!]!", out.childIds, read_list<std::string>("[ID!]", read_id));
    if (!m.ok())
        return std::unexpected(std::move(m).failure());
    return out;
}

std::expected<ConfigShape, Failure> ConfigShape::parse(Raw raw) {
    // The size check comes before begin() is dereferenced below, which an empty object would not
    // allow. Two configurations at once, such as `icmp` with `tcp`, are refused here too.
    if (!raw || !raw->is_object() || raw->get_object().size() != 1)
        return std::unexpected(expected_type(type_name, raw));
    auto& [key, value] = *raw->get_object().begin();
    // Turns the result of any shape's parse into a ConfigShape holding that shape, or passes its
    // error on with this type's name added. With {"tcp": {"port": 22}} the key picks TcpShape, and
    // the result holds port 22 and a timeout of 5000 ms.
    auto take = [&](auto parsed) -> std::expected<ConfigShape, Failure> {
        if (!parsed)
            return std::unexpected(suffixed(std::move(parsed.error()), type_name));
        return ConfigShape{std::move(*parsed)};
    };
    if (key == "icmp")
        return take(IcmpShape::parse(&value));
    if (key == "tcp")
        return take(TcpShape::parse(&value));
    if (key == "tls")
        return take(TlsShape::parse(&value));
    // HTTP and SNMP are the two configurations that hold secrets, and both are read through
    // Opaque; the others are parsed directly.
    if (key == "http")
        return take(Opaque<HttpShape>::parse(&value));
    if (key == "dns")
        return take(DnsShape::parse(&value));
    if (key == "push") {
        // A push configuration is a bare boolean, not an object. A failed read is dressed as a
        // failed PushShape so that take handles it like the rest.
        auto flag = read_bool(value);
        if (!flag)
            return take(std::expected<PushShape, Failure>(std::unexpected(flag.error())));
        // The flag is kept as sent, so false also gives a push shape at this stage.
        return ConfigShape{PushShape{*flag}};
    }
    if (key == "group")
        return take(GroupShape::parse(&value));
    if (key == "docker")
        return take(DockerShape::parse(&value));
    if (key == "snmp")
        return take(Opaque<SnmpShape>::parse(&value));
    if (key == "systemd")
        return take(SystemdShape::parse(&value));
    if (key == "tailscalePing")
        return take(TailscalePingShape::parse(&value));
    if (key == "domainExpiry")
        return take(DomainExpiryShape::parse(&value));
    // An unknown key gets the same refusal as a value that is no object with a single member.
    return std::unexpected(expected_type(type_name, raw));
}

std::expected<CreateShape, Failure> CreateShape::parse(Raw raw) {
    Members m(raw, type_name);
    CreateShape out;
    m.required("deviceId", "ID!", out.deviceId, read_id);
    // For a new check an absent parent is simply an empty value. The update shape below needs
    // three cases instead.
    m.optional("parentId", out.parentId, read_id);
    m.required("name", "String!", out.name, read_string);
    // Parsed through Opaque as a whole, since the configuration may hold secrets at any depth.
    m.required("config", "CheckConfigInput!", out.config, opaque_of<ConfigShape>());
    // These defaults belong to creation only; UpdateShape gives none for the same members.
    m.optional("intervalSeconds", out.intervalSeconds, read_int, std::optional<std::int32_t>(60));
    m.optional("retries", out.retries, read_int);
    m.optional("retryIntervalSeconds", out.retryIntervalSeconds, read_int,
               std::optional<std::int32_t>(20));
    m.optional("degradedThresholdMs", out.degradedThresholdMs, read_int,
               std::optional<std::int32_t>(1000));
    m.optional("invert", out.invert, read_bool, std::optional(false));
    if (!m.ok())
        return std::unexpected(std::move(m).failure());
    return out;
}

std::expected<UpdateShape, Failure> UpdateShape::parse(Raw raw) {
    Members m(raw, type_name);
    UpdateShape out;
    // parentId has three meanings that one optional could not tell apart: absent keeps the parent,
    // null leaves it, and an ID moves the check there. That is why it is looked up by hand. Null
    // has to be tested before read_id, which would refuse it as a wrong type.
    if (m.ok()) {
        if (Raw parent = m.find("parentId"); !parent) {
            out.parentId = KeepParent{};
        } else if (parent->is_null()) {
            out.parentId = LeaveParent{};
        } else if (auto id = read_id(*parent)) {
            out.parentId = std::move(*id);
        } else {
            // `id` is still in scope in this branch, holding the error of the read that failed.
            m.fail(std::move(id.error()));
        }
    }
    m.optional("name", out.name, read_string);
    m.optional("config", out.config, opaque_of<ConfigShape>());
    // No defaults here or below: a member left out has to stay empty, as a default such as 60
    // would look like a change the client asked for.
    m.optional("intervalSeconds", out.intervalSeconds, read_int);
    m.optional("retries", out.retries, read_int);
    m.optional("retryIntervalSeconds", out.retryIntervalSeconds, read_int);
    m.optional("degradedThresholdMs", out.degradedThresholdMs, read_int);
    m.optional("invert", out.invert, read_bool);
    if (!m.ok())
        return std::unexpected(std::move(m).failure());
    return out;
}

// ---------------------------------------------------------------- schema

namespace {

// Leaving default_value out means that the member has no default at all, which is not the same as
// a default of null.
gql::InputValue member(std::string name, std::string type,
                       std::optional<bj::value> default_value = std::nullopt,
                       std::string description = {}) {
    return gql::InputValue{.name = std::move(name),
                           .type = gql::TypeRef(type),
                           .default_value = std::move(default_value),
                           .description = std::move(description)};
}

// Takes the schema name from the shape's own type_name and records the C++ type as its origin, so
// one shape drives both parsing and schema. The result is a plain input object; callers set one_of
// or parse_input afterwards where needed.
template <class Shape>
gql::Type input_object(std::vector<gql::InputValue> members, std::string description = {}) {
    gql::Type t;
    t.kind = gql::TypeKind::InputObject;
    t.name = std::string(Shape::type_name);
    t.description = std::move(description);
    t.input_fields = std::move(members);
    t.origin = std::type_index(typeid(Shape));
    return t;
}

// The argument's own parse: the record behind `Opaque`, or its shape error.
template <class Shape>
gql::InputParser opaque_argument() {
    return [](bj::value& raw) -> std::expected<std::any, Failure> {
        // Parses the engine's own value and not a copy, so that the wiping of secrets reaches it.
        auto parsed = Opaque<Shape>::parse(&raw);
        if (!parsed)
            return std::unexpected(std::move(parsed.error()));
        return gql::parsed_input(std::move(*parsed));
    };
}

// Fixes the JSON kind to a signed 64-bit integer, whatever literal the caller writes.
bj::value json_int(std::int64_t v) {
    return bj::value(v);
}

}  // namespace

gql::Type HeaderShape::type() {
    return input_object<HeaderShape>({member("name", "String!"), member("value", "String!")});
}

// Adds the enums and the address scalar, then the shapes from the inside out. Members refer to
// other types by name in plain strings, such as "HttpHeaderInput", so renaming a type means
// changing its type_name and each string that mentions it.
void register_types(gql::SchemaBuilder& b) {
    b.add(enums::type<enums::RequestMethod>());
    b.add(enums::type<enums::SnmpVersion>());
    b.add(enums::type<enums::RecordType>());
    b.add(enums::type<enums::IpFamily>());
    b.add(scalars::ip_addr_type());

    // Enum defaults are given as their GraphQL names, while the parse function uses the C++ value:
    // "V4" here is config::IpVersion::V4 there.
    b.add(input_object<IcmpShape>(
        {member("timeoutMs", "Int", json_int(2000)), member("ipVersion", "IpVersion", "V4")}));
    b.add(input_object<TcpShape>(
        {member("port", "Int!"), member("timeoutMs", "Int", json_int(5000))}));
    b.add(input_object<TlsShape>({member("port", "Int", json_int(443)),
                                  member("serverName", "String"),
                                  member("timeoutMs", "Int", json_int(5000))}));
    b.add(input_object<DnsShape>({member("name", "String!"),
                                  member("recordType", "DnsRecordType", "A"),
                                  member("resolver", "IpAddr"), member("expected", "String")}));
    b.add(input_object<DockerShape>(
        {member("container", "String!"), member("timeoutMs", "Int", json_int(10000))}));
    b.add(input_object<SystemdShape>(
        {member("unit", "String!"), member("timeoutMs", "Int", json_int(10000))}));
    b.add(input_object<TailscalePingShape>(
        {member("target", "String"), member("timeoutMs", "Int", json_int(5000))}));
    b.add(input_object<DomainExpiryShape>({member("domain", "String!"),
                                           member("warnDays", "Int", json_int(30)),
                                           member("timeoutMs", "Int", json_int(10000))}));

    b.add(HeaderShape::type());
    b.add(input_object<StatusRangeShape>({member("from", "Int!"), member("to", "Int!")}));
    b.add(input_object<BasicShape>({member("username", "String!"), member("password", "String!")}));
    auto auth = input_object<AuthShape>(
        {member("basic", "BasicAuthInput"), member("bearerToken", "String")});
    // Tells clients that exactly one member may be set. GraphQL requires the members of such a
    // type to be nullable and without defaults, so neither is marked with an exclamation mark.
    auth.one_of = true;
    b.add(std::move(auth));
    // The default range is built with to_value, so its form matches what StatusRangeShape::parse
    // reads, but the numbers 200 and 299 are still written in both places.
    b.add(input_object<HttpShape>({
        member("url", "String!"),
        member("method", "HttpMethod", "GET"),
        member("headers", "[HttpHeaderInput!]", bj::array{}),
        member("body", "String"),
        member("maxRedirects", "Int", json_int(10)),
        member("acceptedStatus", "[StatusRangeInput!]",
               bj::array{StatusRangeShape{200, 299}.to_value()}),
        member("keyword", "String"),
        member("jsonQuery", "String"),
        member("jsonExpected", "String"),
        member("auth", "HttpAuthInput"),
        member("verifyTls", "Boolean", true),
        member("timeoutMs", "Int", json_int(10000)),
    }));
    b.add(input_object<SnmpShape>(
        {member("port", "Int", json_int(161)), member("version", "SnmpVersion", "V2C"),
         member("oid", "String!"), member("expected", "String"), member("community", "String"),
         member("username", "String"), member("authPassword", "String"),
         member("privacyPassword", "String"), member("timeoutMs", "Int", json_int(5000))},
        "The secrets are held as [`Secret`] from parse time; an absent one keeps the stored "
        "one."));

    b.add(input_object<GroupShape>({member("childIds", "[ID!]!")}));
    auto config = input_object<ConfigShape>({
        member("icmp", "IcmpConfigInput"),
        member("tcp", "TcpConfigInput"),
        member("tls", "TlsConfigInput"),
        member("http", "HttpConfigInput"),
        member("dns", "DnsConfigInput"),
        member("push", "Boolean"),
        member("group", "GroupConfigInput"),
        member("docker", "DockerConfigInput"),
        member("snmp", "SnmpConfigInput"),
        member("systemd", "SystemdConfigInput"),
        member("tailscalePing", "TailscalePingConfigInput"),
        member("domainExpiry", "DomainExpiryConfigInput"),
    });
    // The same rule as for HttpAuthInput; this is why `push` is "Boolean" and not "Boolean!". A
    // new check type needs a member here and a matching key in ConfigShape::parse.
    config.one_of = true;
    b.add(std::move(config));

    auto create = input_object<CreateShape>({
        member("deviceId", "ID!"),
        member("parentId", "ID"),
        member("name", "String!"),
        member("config", "CheckConfigInput!"),
        member("intervalSeconds", "Int", json_int(60)),
        member("retries", "Int", json_int(3)),
        member("retryIntervalSeconds", "Int", json_int(20)),
        member("degradedThresholdMs", "Int", json_int(1000)),
        member("invert", "Boolean", false),
    });
    // Makes the engine parse the whole argument through CreateShape, so a resolver gets the
    // finished record rather than raw JSON.
    create.parse_input = opaque_argument<CreateShape>();
    b.add(std::move(create));
    // Announces no defaults, so that clients can see that a member left out is not filled in.
    auto update = input_object<UpdateShape>({
        member("parentId", "ID", std::nullopt,
               "Absent keeps the group; null removes the check from its group."),
        member("name", "String"),
        member("config", "CheckConfigInput"),
        member("intervalSeconds", "Int"),
        member("retries", "Int"),
        member("retryIntervalSeconds", "Int"),
        member("degradedThresholdMs", "Int"),
        member("invert", "Boolean"),
    });
    update.parse_input = opaque_argument<UpdateShape>();
    b.add(std::move(update));
}

}  // namespace hub::fleet::checks::graphql::input
