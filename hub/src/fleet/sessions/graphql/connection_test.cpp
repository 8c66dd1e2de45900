/*
 * Turns the JSON argument of `testConnection` into a checked subject, runs the test on it and
 * shapes the answer. The engine first calls the input's own parse, which compares the JSON with
 * static shape tables, copies out what the test needs and wipes the strings. The resolver then
 * asks for the caller's permission, converts the input into a subject under the protocol's rules,
 * gathers its services from the schema and awaits the test. Faults of shape give one fixed
 * failure, while faults of meaning come back as field errors. The shape tables and the published
 * input type describe the same members twice and must be changed together.
 */
#include "fleet/sessions/graphql/connection_test.hpp"

#include <boost/json/object.hpp>
#include <initializer_list>
#include <typeindex>

#include "clock.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/credentials/secret_json.hpp"
#include "fleet/trust/graphql/host_key.hpp"
#include "fleet/trust/graphql/server_certificate.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"

namespace hub::fleet::sessions::graphql::connection_test {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
using Resolved = std::expected<gql::Output, gql::Error>;
// The connection test's own error, not the sessions one of the enclosing area.
using Error = fleet::sessions::connection_test::Error;
using devices::graphql::credential_input::SshCredential;
using devices::graphql::credential_input::password::PasswordCredential;

// Which part of the input a field belongs to.
struct ProtocolTag {};

// ---- The shape of the input, checked by hand: the engine hands an own-parse
// type's value over as sent, with nothing coerced and no defaults filled.

struct Shape {
    // Id takes a string or an integer, and Secret is checked exactly as String is; the separate
    // name only marks which members carry secrets.
    enum class Leaf { Boolean, Int, String, Id, Enum, Object, Secret };
    std::string_view name;
    Leaf leaf;
    // An optional member may be left out or sent as null; a required one fails in both cases.
    bool required = false;
    std::initializer_list<std::string_view> values = {};   // Enum
    const std::initializer_list<Shape>* fields = nullptr;  // Object
};

using L = Shape::Leaf;

// Boost.JSON keeps an integer as signed or unsigned, so both forms are tested against the 32-bit
// range: 2147483647 passes, 2147483648 does not. A double such as 22.0 is refused, even when it
// has no fraction.
bool is_int32(const json::value& v) {
    if (v.is_int64()) {
        const auto n = v.get_int64();
        return n >= INT32_MIN && n <= INT32_MAX;
    }
    if (v.is_uint64()) {
        return v.get_uint64() <= static_cast<std::uint64_t>(INT32_MAX);
    }
    return false;
}

// Declared ahead because `fits` and `fits_object` call each other. The depth of that recursion is
// set by the tables, not by how deeply the sent value is nested.
bool fits(const json::value& v, const Shape& s);

// Works in two passes: the first refuses any member the table does not name, the second checks the
// named ones. With `kVncSettings`, {"enabled": true, "prot": 5900} fails in the first pass on
// "prot", and {"port": 5900} fails in the second because "enabled" is missing.
bool fits_object(const json::value& v, const std::initializer_list<Shape>& fields) {
    const json::object* o = v.if_object();
    if (o == nullptr) {
        return false;
    }
    for (const auto& member : *o) {
        bool known = false;
        for (const Shape& f : fields) {
            known = known || member.key() == f.name;
        }
        if (!known) {
            return false;
        }
    }
    for (const Shape& f : fields) {
        const json::value* given = o->if_contains(f.name);
        // Null counts as left out here, before the type check, so {"port": null} has the right
        // shape although null is no integer. Code that reads the members later must therefore
        // expect null in optional ones.
        if (given == nullptr || given->is_null()) {
            if (f.required) {
                return false;
            }
            continue;
        }
        if (!fits(*given, f)) {
            return false;
        }
    }
    return true;
}

bool fits(const json::value& v, const Shape& s) {
    switch (s.leaf) {
        case L::Boolean:
            return v.is_bool();
        case L::Int:
            return is_int32(v);
        case L::String:
        case L::Secret:
            return v.is_string();
        case L::Id:
            return v.is_string() || v.is_int64() || v.is_uint64();
        case L::Enum:
            if (!v.is_string()) {
                return false;
            }
            // Enum values are compared exactly, so "ssh" is refused where "SSH" is listed.
            for (std::string_view value : s.values) {
                if (v.get_string() == value) {
                    return true;
                }
            }
            return false;
        case L::Object:
            // Relies on each Object row of the tables giving a `fields` pointer; it is followed
            // without a test.
            return fits_object(v, *s.fields);
    }
    return false;
}

// These rows, like those of the tables below, give name, kind, required, enum values and nested
// fields, in that order; what is left out takes the defaults of `Shape`. Ranges are not checked at
// this level: port 70000 fits an Int and is refused only when the subject is built.
const std::initializer_list<Shape> kSshSettings = {
    {"enabled", L::Boolean, true},
    {"port", L::Int},
    {"username", L::String, true},
    {"auth", L::Enum, true, {"PASSWORD", "PRIVATE_KEY"}},
};
const std::initializer_list<Shape> kPrivateKey = {
    {"key", L::Secret, true},
    {"passphrase", L::Secret},
};
// Neither member is required, so the shape alone admits an empty credential, or both kinds at
// once. `SshCredential::parse` and `checked_secret` see the value after this table.
const std::initializer_list<Shape> kSshCredential = {
    {"password", L::Secret},
    {"privateKey", L::Object, false, {}, &kPrivateKey},
};
// The lists of `security` and `resizeMethod` are the only enum values that get as far as
// `RdpSettingsInput::read`; a new value has to be added here too, or the whole input is refused.
const std::initializer_list<Shape> kRdpSettings = {
    {"enabled", L::Boolean, true},
    {"port", L::Int},
    {"username", L::String, true},
    {"domain", L::String},
    {"security", L::Enum, false, {"ANY", "NLA", "NLA_EXT", "TLS", "VMCONNECT", "RDP"}},
    {"ignoreCertificate", L::Boolean},
    {"resizeMethod", L::Enum, false, {"DISPLAY_UPDATE", "RECONNECT"}},
    {"audioOut", L::Boolean},
    {"microphone", L::Boolean},
    {"sharedDrive", L::Boolean},
};
const std::initializer_list<Shape> kVncSettings = {
    {"enabled", L::Boolean, true},
    {"port", L::Int},
    {"username", L::String},
};
const std::initializer_list<Shape> kPasswordCredential = {
    {"password", L::Secret, true},
};
// Nothing is required at the top, so {} has the right shape. It becomes an SSH input with neither
// device nor host, which `into_subject` then refuses with a field error at deviceId.
const std::initializer_list<Shape> kConnectionTest = {
    {"deviceId", L::Id},
    {"host", L::String},
    {"ssh", L::Object, false, {}, &kSshSettings},
    {"credential", L::Object, false, {}, &kSshCredential},
    {"protocol", L::Enum, false, {"SSH", "RDP", "VNC"}},
    {"rdp", L::Object, false, {}, &kRdpSettings},
    {"vnc", L::Object, false, {}, &kVncSettings},
    {"password", L::Object, false, {}, &kPasswordCredential},
};

constexpr std::string_view kShapeMessage =
    "Failed to parse \"ConnectionTestInput\": the connection test input does not have the "
    "expected shape.";
constexpr std::string_view kShapeField =
    "Send deviceId, or host with optional settings for the protocol, and for SSH optionally a "
    "password or a private key as the credential.";

// Takes no argument on purpose of its callers: the answer is the same whichever member was wrong,
// and nothing of the sent value, which may hold a secret, can slip into the text.
gql::InputFailure shape_failure() {
    json::object extensions;
    extensions["code"] = "VALIDATION";
    extensions["fields"] = json::array{json::object{{"field", "input"}, {"message", kShapeField}}};
    return gql::InputFailure{std::string(kShapeMessage), std::move(extensions)};
}

// Folds left out and null into one null pointer, for members where the two mean the same. Where
// they differ, as for a port, `with_default` has to run first.
const json::value* given(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
}

// A left-out member takes the published default; a null one stays null.
json::object with_default(json::object o, std::string_view key, json::value fallback) {
    // Tests for presence, not for null. An `ssh` object without "port" gets 22, while {"port":
    // null} keeps its null, leaves `ssh_port` empty and ends as a port error.
    if (!o.contains(key)) {
        o[key] = std::move(fallback);
    }
    return o;
}

// Brings both ways of sending an ID to text, so the integer 42 and the string "42" give the same
// id. The value must have passed the Id check, since whatever is neither string nor signed is read
// as unsigned.
std::string id_text(const json::value& v) {
    if (v.is_string()) {
        return std::string(v.get_string());
    }
    return v.is_int64() ? std::to_string(v.get_int64()) : std::to_string(v.get_uint64());
}

constexpr std::string_view kOtherProtocol =
    "This field belongs to another protocol. Send ssh and credential with SSH, rdp and password "
    "with RDP, vnc and password with VNC.";

// A bare narrowing: 65536 would turn into 0. Callers check the range of 1 to 65535 first.
std::uint16_t port_of(std::int32_t p) {
    return static_cast<std::uint16_t>(p);
}

// ---- The result object.

const ConnectionTest* parent(const gql::ResolveContext& ctx) {
    // Null when the parent value is not a ConnectionTest; `result_field` turns that into an
    // internal error.
    return ctx.parent_as<ConnectionTest>();
}

gql::Error unreadable() {
    return api_errors::internal(
        std::string_view("a connection test field was asked of another value"));
}

// Builds a field of the result type around `read`, which gets the finished test by const
// reference. The check of the parent sits here once, so the readers below can rely on having a
// test. `read` is captured by value because the resolver runs long after this call has returned.
template <class Read>
gql::Field result_field(std::string name, std::string type, std::string description, Read read) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [read](const gql::ResolveContext& ctx) -> Resolved {
        const ConnectionTest* test = parent(ctx);
        if (test == nullptr) {
            return std::unexpected(unreadable());
        }
        return read(*test);
    };
    return f;
}

// Registers the host key and certificate types before the result type whose fields name them. The
// strings given as descriptions are part of the published schema, so changing one changes what
// clients see.
void register_result(gql::SchemaBuilder& builder) {
    trust::graphql::host_key::register_type(builder);
    trust::graphql::server_certificate::register_type(builder);
    std::vector<gql::Field> fields;
    fields.push_back(result_field("reachable", "Boolean!", {}, [](const ConnectionTest& t) {
        return gql::Output(t.reachable);
    }));
    fields.push_back(result_field("authenticated", "Boolean!", {}, [](const ConnectionTest& t) {
        return gql::Output(t.authenticated);
    }));
    fields.push_back(result_field(
        "hostKey", "HostKey", "Present when the host key is not yet accepted or has changed.",
        [](const ConnectionTest& t) {
            // An empty Output stands for null, which the nullable type `HostKey` allows; the
            // fields marked with "!" return a plain value in every case.
            return t.host_key ? trust::graphql::host_key::output(*t.host_key) : gql::Output();
        }));
    fields.push_back(result_field("hostKeyChanged", "Boolean!", {}, [](const ConnectionTest& t) {
        return gql::Output(t.host_key_changed);
    }));
    fields.push_back(result_field(
        "serverCertificate", "ServerCertificate",
        "Present when no server certificate is accepted (`certificateChanged` false) or the RDP\n"
        "server presented another (`certificateChanged` true); null when it is the accepted one.",
        [](const ConnectionTest& t) {
            return t.server_certificate
                       ? trust::graphql::server_certificate::output(*t.server_certificate)
                       : gql::Output();
        }));
    fields.push_back(
        result_field("certificateChanged", "Boolean!", {},
                     [](const ConnectionTest& t) { return gql::Output(t.certificate_changed); }));
    fields.push_back(result_field(
        "certificateMatched", "Boolean!",
        "True only when the hub read the RDP server certificate and it equals the accepted pin;\n"
        "a null `serverCertificate` alone is no proof of a match.",
        [](const ConnectionTest& t) { return gql::Output(t.certificate_matched); }));
    fields.push_back(result_field("message", "String",
                                  "A fixed text for the operator; never the host's banner or error "
                                  "text.",
                                  [](const ConnectionTest& t) { return gql::Output(t.message); }));
    gql::Type type = gql::object_type("ConnectionTestResult", {}, std::move(fields));
    type.origin = std::type_index(typeid(ConnectionTest));
    builder.add(std::move(type));
}

// ---- The mutation.

template <class T>
std::expected<T, gql::Error> service(const gql::ResolveContext& ctx) {
    // Looks the service up by its C++ type, so T must be the exact type it was registered under,
    // including `shared_ptr` and const. The caller gets its own T, built from the registered one.
    auto found = api_errors::schema_dependency<T>(ctx);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    return found->get();
}

// Only a missing device is told to the caller, with its id. Any other kind goes through
// `api_errors::internal` with its description.
gql::Error to_graphql(const Error& error) {
    if (error.kind == Error::Kind::NotFound) {
        return api_errors::coded("No such device " + error.device.to_string() + ".",
                                 api_errors::ErrorCode::NotFound);
    }
    return api_errors::internal(describe(error));
}

// The resolver of `testConnection`. Its steps run from cheap to costly: input, permission, field
// rules, services, and only then the test itself, so a request that fails early never gets as far
// as the network.
asio::awaitable<Resolved> test_connection(const gql::ResolveContext& ctx) {
    ConnectionTestInput* input = ctx.input<ConnectionTestInput>("input");
    if (input == nullptr) {
        co_return std::unexpected(
            api_errors::internal(std::string_view("the connection test input cannot be read")));
    }
    // Permission comes before the field rules, so a caller who is refused gets that verdict and
    // not a list of what is wrong with the input.
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    // Consumes the parsed input: a credential moves on into the subject or is dropped. `input`
    // must not be read after this line.
    auto subject = std::move(*input).into_subject();
    if (!subject) {
        co_return std::unexpected(api_errors::invalid(subject.error()));
    }
    auto clock = service<clock::SharedClock>(ctx);
    if (!clock) {
        co_return std::unexpected(std::move(clock.error()));
    }
    // A dependency can be registered and still be an empty pointer. That is tested apart from a
    // missing registration, because the next step dereferences it; the vault gets the same
    // treatment below.
    if (!*clock) {
        co_return std::unexpected(
            api_errors::internal(api_errors::UnregisteredDependency("the clock is empty")));
    }
    // The clock is read once and the instant handed down, so the whole test works from one time.
    const auto now = (*clock)->now();
    auto pool = service<pg::Pool>(ctx);
    auto vault = service<std::shared_ptr<const credentials::vault::Vault>>(ctx);
    auto policy = service<targets::AddressPolicy>(ctx);
    auto sightings = service<trust::sightings::Sightings>(ctx);
    // The lookups have all been made by now; the loop reports the first failure in the order pool,
    // vault, policy, sightings. The pointers refer to errors inside the local results, which
    // outlive the loop.
    for (const gql::Error* missing :
         {pool ? nullptr : &pool.error(), vault ? nullptr : &vault.error(),
          policy ? nullptr : &policy.error(), sightings ? nullptr : &sightings.error()}) {
        if (missing != nullptr) {
            co_return std::unexpected(*missing);
        }
    }
    if (!*vault) {
        co_return std::unexpected(
            api_errors::internal(api_errors::UnregisteredDependency("the vault is empty")));
    }
    Services services{*pool, *vault, *policy, *sightings};
    auto tested = co_await ssh_test::test_connection(std::move(services), std::move(*subject), now);
    // The result has two layers. The outer error is a failure of the test's machinery, such as an
    // unknown device, and goes through `to_graphql`; the inner one is a list of field errors and
    // is answered as invalid input. Only when both layers hold a value is there a ConnectionTest
    // to return.
    if (!tested) {
        co_return std::unexpected(to_graphql(tested.error()));
    }
    if (!*tested) {
        co_return std::unexpected(api_errors::invalid(tested->error()));
    }
    co_return output(std::move(**tested));
}

}  // namespace

std::expected<ConnectionTestInput, gql::InputFailure> ConnectionTestInput::parse(json::value& raw) {
    // Whatever happens, no secret stays in the engine's value.
    struct Wipe {
        json::value& v;
        ~Wipe() { credentials::secret::wipe_strings(v); }
    } wipe{raw};
    // Checks the whole tree before anything is read. The unchecked reads below, such as
    // `get_object` and `get_string`, depend on this and on the tables naming the right kinds.
    if (!fits_object(raw, kConnectionTest)) {
        return std::unexpected(shape_failure());
    }
    const json::object& o = raw.get_object();
    // Starts from the member defaults, so a left-out or null protocol stays SSH, in line with the
    // default published in `component`.
    ConnectionTestInput out;
    if (const auto* v = given(o, "deviceId")) {
        out.device_id = id_text(*v);
    }
    if (const auto* v = given(o, "host")) {
        out.host = std::string(v->get_string());
    }
    if (const auto* v = given(o, "ssh")) {
        // Records that `ssh` was sent at all, which the rules on foreign fields need. Of its
        // contents only the port is kept; `enabled`, `username` and `auth` are checked for shape
        // and then left behind.
        out.has_ssh = true;
        const json::object filled = with_default(v->get_object(), "port", json::value(22));
        if (const auto* port = given(filled, "port")) {
            out.ssh_port = static_cast<std::int32_t>(port->to_number<std::int64_t>());
        }
    }
    if (const auto* v = given(o, "credential")) {
        // The nested parser may refuse what the table let through. Its own reason is dropped in
        // favour of the fixed failure, so the client sees a single kind of shape error.
        auto parsed = SshCredential::parse(*v);
        if (!parsed) {
            return std::unexpected(shape_failure());
        }
        out.credential.emplace(std::move(*parsed));
    }
    if (const auto* v = given(o, "protocol")) {
        // The enum check admits three names, so what is neither RDP nor VNC is SSH here. A fourth
        // protocol in the table would silently be taken for SSH until this choice knows it.
        out.protocol = v->get_string() == "RDP"   ? TestProtocol::Rdp
                       : v->get_string() == "VNC" ? TestProtocol::Vnc
                                                  : TestProtocol::Ssh;
    }
    if (const auto* v = given(o, "rdp")) {
        json::object filled = with_default(v->get_object(), "port", json::value(3389));
        out.rdp = devices::graphql::input::RdpSettingsInput::read(filled);
    }
    if (const auto* v = given(o, "vnc")) {
        json::object filled = with_default(v->get_object(), "port", json::value(5900));
        out.vnc = devices::graphql::input::VncSettingsInput::read(filled);
    }
    if (const auto* v = given(o, "password")) {
        auto parsed = PasswordCredential::parse(*v);
        if (!parsed) {
            return std::unexpected(shape_failure());
        }
        out.password.emplace(std::move(*parsed));
    }
    return out;
}

// Applies the rules in stages, and a stage that fails ends the work: foreign fields, then deviceId
// against form values, then the SSH credential, then the lack of any target. Stages that gather
// several faults return them together. The object is used up, since its members are moved into the
// subject.
std::expected<TestSubject, std::vector<FieldError>> ConnectionTestInput::into_subject() && {
    // Never read: the hub signs in to no RDP or VNC server during a test.
    const bool has_password = password.has_value();
    // Dropped at the very start, so the password is gone on each path out of here; only the fact
    // that it was sent is kept for the table below.
    password.reset();
    const bool ssh_protocol = protocol == TestProtocol::Ssh;
    std::vector<FieldError> problems;
    // One row for each protocol-bound field: was it sent, and may it be. With protocol VNC,
    // sending `ssh` and `rdp` gives two errors in one answer, in the order of the rows. `password`
    // is allowed for both desktop protocols.
    const struct {
        std::string_view field;
        bool present;
        bool allowed;
    } belonging[] = {
        {"ssh", has_ssh, ssh_protocol},
        {"credential", credential.has_value(), ssh_protocol},
        {"rdp", rdp.has_value(), protocol == TestProtocol::Rdp},
        {"vnc", vnc.has_value(), protocol == TestProtocol::Vnc},
        {"password", has_password, !ssh_protocol},
    };
    for (const auto& b : belonging) {
        if (b.present && !b.allowed) {
            problems.push_back(FieldError::make(b.field, kOtherProtocol));
        }
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    // A saved device brings its own settings, so form values beside it would be ambiguous.
    // `credential` and `password` are absent from the condition: either may come with a deviceId.
    if (device_id && (has_ssh || rdp || vnc || host)) {
        return std::unexpected(std::vector{FieldError::make(
            "deviceId", "Send deviceId alone, or host and its settings without deviceId.")});
    }
    if (ssh_protocol && credential) {
        // Runs for a form's host too, although the credential is dropped there later, so a
        // malformed one is reported in both cases.
        auto checked = devices::graphql::credential_input::checked_secret(credential->secret());
        if (!checked) {
            return std::unexpected(std::move(checked.error()));
        }
    }
    if (!device_id && !host) {
        return std::unexpected(std::vector{FieldError::make(
            "deviceId",
            "Send deviceId to test a saved device, or host to test the form's values.")});
    }
    if (device_id) {
        auto id = device(*device_id);
        if (!id) {
            return std::unexpected(std::vector{std::move(id.error())});
        }
        if (ssh_protocol) {
            SavedSsh saved{*id, std::nullopt};
            // Without a credential `secret` stays empty. With one, the secret is moved, not
            // copied, into the subject.
            if (credential) {
                saved.secret.emplace(std::move(*credential).into_secret());
            }
            return saved;
        }
        return DesktopSubject{protocol == TestProtocol::Rdp ? Desktop::Rdp : Desktop::Vnc, *id};
    }
    // Since one of the two targets is present and it is not the device, `host` holds a value here.
    // A bad host does not return at once: its error is kept so that a bad port can be reported
    // with it.
    auto checked = checked_host(*host);
    if (!checked) {
        problems.push_back(std::move(checked.error()));
    }
    if (ssh_protocol) {
        // A form's host has no accepted key: its credential is never sent.
        credential.reset();
        // Three cases: no `ssh` at all gives 22; `ssh` without a port also gives 22, filled in by
        // `parse`; a null port or one such as 0 or 70000 leaves `port` empty and becomes an error.
        std::optional<std::uint16_t> port = 22;
        if (has_ssh) {
            port.reset();
            if (ssh_port && *ssh_port >= 1 && *ssh_port <= 65535) {
                port = port_of(*ssh_port);
            }
        }
        if (!port) {
            problems.push_back(
                FieldError::make("ssh.port", "The SSH port must be between 1 and 65535."));
        }
        // Must stay ahead of the return below: an empty list is the proof that both `checked` and
        // `port` hold values.
        if (!problems.empty()) {
            return std::unexpected(std::move(problems));
        }
        return FormSsh{std::move(*checked), *port};
    }
    FormDesktop form;
    if (protocol == TestProtocol::Rdp) {
        // These values apply when no `rdp` was sent. When it was, they are replaced by the
        // validated settings, or the errors join the host's and the form is never used.
        form.port = 3389;
        form.security = devices::RdpSecurity::Nla;
        if (rdp) {
            auto settings = std::move(*rdp).validated();
            if (!settings) {
                for (FieldError& e : settings.error()) {
                    problems.push_back(std::move(e));
                }
            } else {
                form.port = settings->port;
                form.security = settings->security;
            }
        }
    } else {
        // The VNC branch follows the same pattern, but only the port matters; `security` keeps the
        // default of `FormDesktop`.
        form.port = 5900;
        if (vnc) {
            auto settings = std::move(*vnc).validated();
            if (!settings) {
                for (FieldError& e : settings.error()) {
                    problems.push_back(std::move(e));
                }
            } else {
                form.port = settings->port;
            }
        }
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    // `checked` is dereferenced only after the list proved empty, as a failed host check always
    // leaves an entry in it.
    form.host = std::move(*checked);
    return DesktopSubject{protocol == TestProtocol::Rdp ? Desktop::Rdp : Desktop::Vnc,
                          std::move(form)};
}

std::expected<std::string, FieldError> checked_host(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    const std::string_view trimmed =
        first == std::string_view::npos ? std::string_view() : text.substr(first, last - first + 1);
    bool ok = !trimmed.empty() && trimmed.size() <= 253;
    for (char c : trimmed) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':');
    }
    if (!ok) {
        return std::unexpected(FieldError::make(
            "host", "Enter a host name or IP address, without scheme, port or path."));
    }
    return std::string(trimmed);
}

// Turns a parse failure into a field error at `deviceId`. It says only that the text is no id;
// whether such a device exists is found out during the test.
std::expected<devices::DeviceId, FieldError> device(std::string_view text) {
    auto id = devices::DeviceId::parse(text);
    if (!id) {
        return std::unexpected(FieldError::make("deviceId", "That device id is not valid."));
    }
    return *id;
}

void register_protocol(gql::SchemaBuilder& builder) {
    gql::Type type =
        gql::enum_type("Protocol", "The remote protocol of a session, stored as lower-case text.",
                       {{"SSH", {}, {}}, {"RDP", {}, {}}, {"VNC", {}, {}}});
    // `ProtocolTag` is an empty type whose only use is to give this enum an origin of its own.
    type.origin = std::type_index(typeid(ProtocolTag));
    builder.add(std::move(type));
}

// The name must equal the one used in `register_result`; the moved-in test is what the field
// resolvers there get back as their parent.
gql::Output output(ConnectionTest test) {
    return gql::Output::object(std::move(test), "ConnectionTestResult");
}

// Registers the types before handing over the field. The nested settings and credential inputs are
// referred to by name only and are not registered here, so the schema needs them from elsewhere.
void component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_protocol(builder);
    register_result(builder);
    // Describes the input to clients, while `kConnectionTest` is what is enforced. The default
    // "SSH" is likewise only published: the engine does not fill it in for a type with its own
    // parse.
    gql::Type input = gql::input_type(
        "ConnectionTestInput", {},
        {{"deviceId", gql::TypeRef("ID"), std::nullopt,
          "Tests a saved device; the alternative is unsaved values from the form."},
         {"host", gql::TypeRef("String"), std::nullopt, {}},
         {"ssh", gql::TypeRef("SshSettingsInput"), std::nullopt, {}},
         {"credential", gql::TypeRef("SshCredentialInput"), std::nullopt, {}},
         {"protocol", gql::TypeRef("Protocol"), json::value("SSH"), {}},
         {"rdp", gql::TypeRef("RdpSettingsInput"), std::nullopt, {}},
         {"vnc", gql::TypeRef("VncSettingsInput"), std::nullopt, {}},
         {"password", gql::TypeRef("PasswordCredentialInput"), std::nullopt,
          "Accepted for the form's sake and dropped unread: the hub does not sign in during an "
          "RDP or VNC test."}});
    // Puts the parsed input into the engine's type-erased holder. `test_connection` takes it out
    // again with the same C++ type; asking for another would give null and an internal error.
    input.parse_input = [](json::value& raw) -> std::expected<std::any, gql::InputFailure> {
        auto parsed = ConnectionTestInput::parse(raw);
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        return gql::parsed_input(std::move(*parsed));
    };
    input.origin = std::type_index(typeid(ConnectionTestInput));
    builder.add(std::move(input));

    gql::Field field = gql::field(
        "testConnection", "ConnectionTestResult!",
        "Tests SSH, RDP or VNC to a saved device or to the form's values. For SSH a credential is "
        "sent only to the device's accepted host key; an RDP or VNC test sends none, and RDP "
        "reads the server certificate.");
    field.args = {{"input", "ConnectionTestInput!", std::nullopt, {}}};
    field.resolve_async = test_connection;
    fields.push_back(std::move(field));
}

}  // namespace hub::fleet::sessions::graphql::connection_test
