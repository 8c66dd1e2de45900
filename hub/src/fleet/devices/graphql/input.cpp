#include "fleet/devices/graphql/input.hpp"

#include <cctype>

#include "graphql/define.hpp"

namespace hub::fleet::devices::graphql::input {

namespace {

namespace json = boost::json;
namespace gql = ::graphql;

// A member that is neither left out nor null.
const json::value* given(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) {
        return nullptr;
    }
    return v;
}

std::optional<std::string> text(const json::object& o, std::string_view key) {
    const json::value* v = given(o, key);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

std::optional<bool> flag(const json::object& o, std::string_view key) {
    const json::value* v = given(o, key);
    if (v == nullptr || !v->is_bool()) {
        return std::nullopt;
    }
    return v->get_bool();
}

// The engine keeps Int within 32 bits.
std::optional<std::int32_t> number(const json::object& o, std::string_view key) {
    const json::value* v = given(o, key);
    if (v == nullptr || !v->is_int64()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(v->get_int64());
}

// The stored word of an enum value is its GraphQL name in lower case.
template <class E, class Parse>
std::optional<E> word(const json::object& o, std::string_view key, Parse parse) {
    auto name = text(o, key);
    if (!name) {
        return std::nullopt;
    }
    for (char& c : *name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto value = parse(*name);
    if (!value) {
        return std::nullopt;
    }
    return *value;
}

const json::object* nested(const json::object& o, std::string_view key) {
    const json::value* v = given(o, key);
    if (v == nullptr || !v->is_object()) {
        return nullptr;
    }
    return &v->get_object();
}

std::optional<rules::SshSettingsInput> ssh_of(const json::object& o) {
    const json::object* s = nested(o, "ssh");
    if (s == nullptr) {
        return std::nullopt;
    }
    rules::SshSettingsInput out;
    out.enabled = flag(*s, "enabled").value_or(false);
    out.port = number(*s, "port");
    out.username = text(*s, "username").value_or("");
    out.auth = word<SshAuth>(*s, "auth", ssh_auth_from_str).value_or(SshAuth::PrivateKey);
    return out;
}

// A switch sent as null takes the default of a left-out one.
std::optional<rules::RdpSettingsInput> rdp_of(const json::object& o) {
    const json::object* r = nested(o, "rdp");
    if (r == nullptr) {
        return std::nullopt;
    }
    return RdpSettingsInput::read(*r).filled();
}

std::optional<rules::VncSettingsInput> vnc_of(const json::object& o) {
    const json::object* v = nested(o, "vnc");
    if (v == nullptr) {
        return std::nullopt;
    }
    return VncSettingsInput::read(*v).filled();
}

// Every switch left out or null is allowed.
std::optional<TransferPolicy> transfer_of(const json::object& o) {
    const json::object* t = nested(o, "transfer");
    if (t == nullptr) {
        return std::nullopt;
    }
    TransferPolicy out;
    out.upload = flag(*t, "upload").value_or(true);
    out.download = flag(*t, "download").value_or(true);
    out.copy = flag(*t, "copy").value_or(true);
    out.paste = flag(*t, "paste").value_or(true);
    return out;
}

std::optional<std::vector<std::string>> tags_of(const json::object& o) {
    const json::value* v = given(o, "tags");
    if (v == nullptr || !v->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const json::value& t : v->get_array()) {
        out.emplace_back(t.is_string() ? std::string(t.get_string()) : std::string());
    }
    return out;
}

FieldError site_problem() {
    return FieldError::make("siteId", "That site id is not valid.");
}

gql::InputValue member(std::string name, std::string type,
                       std::optional<json::value> fallback = std::nullopt,
                       std::string description = {}) {
    return gql::InputValue{std::move(name), gql::TypeRef(type), std::move(fallback),
                           std::move(description)};
}

}  // namespace

RdpSettingsInput RdpSettingsInput::read(const json::object& r) {
    RdpSettingsInput out;
    out.enabled = flag(r, "enabled").value_or(false);
    out.port = number(r, "port");
    out.username = text(r, "username").value_or("");
    out.domain = text(r, "domain");
    out.security = word<RdpSecurity>(r, "security", rdp_security_from_str);
    out.ignore_certificate = flag(r, "ignoreCertificate");
    out.resize_method = word<ResizeMethod>(r, "resizeMethod", resize_method_from_str);
    out.audio_out = flag(r, "audioOut");
    out.microphone = flag(r, "microphone");
    out.shared_drive = flag(r, "sharedDrive");
    return out;
}

rules::RdpSettingsInput RdpSettingsInput::filled() && {
    rules::RdpSettingsInput out;
    out.enabled = enabled;
    out.port = port;
    out.username = std::move(username);
    out.domain = std::move(domain);
    out.security = security.value_or(RdpSecurity::Nla);
    out.ignore_certificate = ignore_certificate.value_or(false);
    out.resize_method = resize_method.value_or(ResizeMethod::DisplayUpdate);
    out.audio_out = audio_out.value_or(true);
    out.microphone = microphone.value_or(false);
    out.shared_drive = shared_drive.value_or(false);
    return out;
}

rules::Checked<RdpSettings> RdpSettingsInput::validated() && {
    return rules::remote::rdp_settings(std::move(*this).filled());
}

VncSettingsInput VncSettingsInput::read(const json::object& v) {
    VncSettingsInput out;
    out.enabled = flag(v, "enabled").value_or(false);
    out.port = number(v, "port");
    out.username = text(v, "username");
    return out;
}

rules::VncSettingsInput VncSettingsInput::filled() && {
    return rules::VncSettingsInput{enabled, port, std::move(username)};
}

rules::Checked<VncSettings> VncSettingsInput::validated() && {
    return rules::remote::vnc_settings(std::move(*this).filled());
}

bool CreateDeviceInput::add_default_check() const {
    return flag(value, "addDefaultCheck").value_or(true);
}

std::pair<rules::NewDeviceInput, std::optional<FieldError>> CreateDeviceInput::into_form() && {
    rules::NewDeviceInput form;
    std::optional<FieldError> problem;
    const std::string site = text(value, "siteId").value_or("");
    if (auto id = SiteId::parse(site)) {
        form.site_id = *id;
    } else {
        problem = site_problem();
    }
    form.name = text(value, "name").value_or("");
    form.host = text(value, "host").value_or("");
    form.kind = text(value, "kind").value_or("server");
    form.os = word<OperatingSystem>(value, "os", operating_system_from_str)
                  .value_or(OperatingSystem::Other);
    form.tags = tags_of(value).value_or(std::vector<std::string>{});
    form.ssh = ssh_of(value);
    form.rdp = rdp_of(value);
    form.vnc = vnc_of(value);
    form.mac_address = text(value, "macAddress");
    form.session_limit = number(value, "sessionLimit");
    form.metrics_source = word<MetricsSource>(value, "metricsSource", metrics_source_from_str);
    form.transfer = transfer_of(value);
    return {std::move(form), std::move(problem)};
}

std::pair<rules::DeviceChangeInput, std::optional<FieldError>> UpdateDeviceInput::into_form() && {
    rules::DeviceChangeInput form;
    std::optional<FieldError> problem;
    if (auto site = text(value, "siteId")) {
        if (auto id = SiteId::parse(*site)) {
            form.site_id = *id;
        } else {
            problem = site_problem();
        }
    }
    form.name = text(value, "name");
    form.host = text(value, "host");
    form.kind = text(value, "kind");
    form.os = word<OperatingSystem>(value, "os", operating_system_from_str);
    form.maintenance = flag(value, "maintenance");
    form.tags = tags_of(value);
    form.ssh = ssh_of(value);
    form.rdp = rdp_of(value);
    form.vnc = vnc_of(value);
    form.mac_address = text(value, "macAddress");
    form.metrics_source = word<MetricsSource>(value, "metricsSource", metrics_source_from_str);
    form.transfer = transfer_of(value);
    form.session_limit = number(value, "sessionLimit");
    return {std::move(form), std::move(problem)};
}

void register_types(gql::SchemaBuilder& builder) {
    builder.add(
        gql::input_type("SshSettingsInput", {},
                        {member("enabled", "Boolean!"), member("port", "Int", json::value(22)),
                         member("username", "String!"), member("auth", "SshAuth!")}));
    builder.add(
        gql::input_type("RdpSettingsInput", {},
                        {member("enabled", "Boolean!"), member("port", "Int", json::value(3389)),
                         member("username", "String!"), member("domain", "String"),
                         member("security", "RdpSecurity", json::value("NLA")),
                         member("ignoreCertificate", "Boolean", json::value(false)),
                         member("resizeMethod", "RdpResizeMethod", json::value("DISPLAY_UPDATE")),
                         member("audioOut", "Boolean", json::value(true)),
                         member("microphone", "Boolean", json::value(false)),
                         member("sharedDrive", "Boolean", json::value(false))}));
    builder.add(
        gql::input_type("VncSettingsInput", {},
                        {member("enabled", "Boolean!"), member("port", "Int", json::value(5900)),
                         member("username", "String")}));
    builder.add(gql::input_type("TransferPolicyInput", {},
                                {member("upload", "Boolean", json::value(true)),
                                 member("download", "Boolean", json::value(true)),
                                 member("copy", "Boolean", json::value(true)),
                                 member("paste", "Boolean", json::value(true))}));
    builder.add(gql::input_type(
        "CreateDeviceInput", {},
        {member("siteId", "ID!"), member("name", "String!"), member("host", "String!"),
         member("kind", "String", json::value("server")),
         member("os", "OperatingSystem", json::value("OTHER")),
         member("tags", "[String!]", json::array()), member("ssh", "SshSettingsInput"),
         member("rdp", "RdpSettingsInput"), member("vnc", "VncSettingsInput"),
         member("macAddress", "String"),
         member("metricsSource", "MetricsSource", json::value("NONE")),
         member("transfer", "TransferPolicyInput"),
         member("sessionLimit", "Int", std::nullopt, "Empty is no limit; 1 to 100 sets one."),
         member("addDefaultCheck", "Boolean", json::value(true),
                "When true (the default), the hub adds one ICMP check.")}));
    builder.add(gql::input_type(
        "UpdateDeviceInput", {},
        {member("siteId", "ID"), member("name", "String"), member("host", "String"),
         member("kind", "String"), member("os", "OperatingSystem"), member("tags", "[String!]"),
         member("maintenance", "Boolean"), member("ssh", "SshSettingsInput"),
         member("rdp", "RdpSettingsInput"), member("vnc", "VncSettingsInput"),
         member("macAddress", "String", std::nullopt, "An empty string clears the address."),
         member("metricsSource", "MetricsSource"), member("transfer", "TransferPolicyInput"),
         member("sessionLimit", "Int", std::nullopt,
                "Empty keeps the limit, 0 clears it, 1 to 100 sets it.")}));
}

}  // namespace hub::fleet::devices::graphql::input
