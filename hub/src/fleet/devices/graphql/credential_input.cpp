#include "fleet/devices/graphql/credential_input.hpp"

#include <boost/json/object.hpp>
#include <string>

#include "graphql/define.hpp"

namespace hub::fleet::devices::graphql::credential_input {

namespace {

namespace json = boost::json;
namespace gql = ::graphql;
namespace ssh = credentials::ssh;
using credentials::secret::Secret;

constexpr std::size_t kMostSecretBytes = 1024;
constexpr std::size_t kMostKeyBytes = 16384;

constexpr std::string_view kBoundaryStart = "-----BEGIN ";
constexpr std::string_view kBoundaryEnd = "PRIVATE KEY-----";
constexpr std::string_view kFirstLineProblem =
    "Paste a private key whose first line is -----BEGIN \u2026 PRIVATE KEY-----.";

// Space, tab, line feed, form feed and carriage return; not vertical tab.
bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool blank(std::string_view text) {
    for (char c : text) {
        if (!ascii_space(c)) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && ascii_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && ascii_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The opening boundary of a PEM private key: "-----BEGIN ", a label of
// upper-case letters, digits and spaces, "PRIVATE KEY-----".
bool private_key_boundary(std::string_view key) {
    std::string_view line = trimmed(key);
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && ascii_space(line.back())) {
        line.remove_suffix(1);
    }
    if (line.size() < kBoundaryStart.size() + kBoundaryEnd.size() ||
        !line.starts_with(kBoundaryStart) || !line.ends_with(kBoundaryEnd)) {
        return false;
    }
    std::string_view label = line.substr(kBoundaryStart.size(),
                                         line.size() - kBoundaryStart.size() - kBoundaryEnd.size());
    for (char c : label) {
        if (c != ' ' && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

std::optional<FieldError> key_problem(const Secret& key) {
    constexpr std::string_view path = "credential.privateKey.key";
    if (key.size() > kMostKeyBytes) {
        return FieldError::make(path, "Use a private key of at most 16 KiB.");
    }
    if (blank(key.text())) {
        return FieldError::make(path, "Enter a private key.");
    }
    if (!private_key_boundary(key.text())) {
        return FieldError::make(path, kFirstLineProblem);
    }
    return std::nullopt;
}

// The refusal of a credential the engine let through in a shape the
// reader cannot take.
api_errors::ApiError unreadable(std::string_view type, std::string_view reason,
                                std::string_view sentence) {
    api_errors::ApiError e = api_errors::coded(
        std::string("Failed to parse \"") + std::string(type) + "\": " + std::string(reason),
        api_errors::ErrorCode::Validation);
    json::object field;
    field["field"] = "credential";
    field["message"] = sentence;
    e.extensions["fields"] = json::array{std::move(field)};
    return e;
}

api_errors::ApiError not_ssh() {
    return unreadable("SshCredentialInput", "the credential is not a password or a private key",
                      "Send a password, or a private key with an optional passphrase.");
}

api_errors::ApiError not_password() {
    return unreadable("PasswordCredentialInput", "the credential is not a password",
                      "Send a password.");
}

Secret secret_of(const json::string& text) {
    return Secret(std::string_view(text.data(), text.size()));
}

std::optional<ssh::SshSecret> read_key(const json::value& value) {
    const json::object* o = value.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    const json::value* key = o->if_contains("key");
    if (key == nullptr || !key->is_string()) {
        return std::nullopt;
    }
    ssh::Key out{secret_of(key->get_string()), std::nullopt};
    for (const auto& member : *o) {
        if (member.key() == "key") {
            continue;
        }
        if (member.key() != "passphrase") {
            return std::nullopt;
        }
        if (member.value().is_string()) {
            out.passphrase = secret_of(member.value().get_string());
        } else if (!member.value().is_null()) {
            return std::nullopt;
        }
    }
    return ssh::SshSecret(std::move(out));
}

gql::InputValue member(std::string name, std::string type) {
    return gql::InputValue{std::move(name), gql::TypeRef(type), std::nullopt, {}};
}

}  // namespace

api_errors::Result<SshCredential> SshCredential::parse(const json::value& value) {
    const json::object* o = value.if_object();
    if (o == nullptr || o->size() != 1) {
        return std::unexpected(not_ssh());
    }
    const auto& only = *o->begin();
    if (only.key() == "password" && only.value().is_string()) {
        return SshCredential(ssh::SshSecret(ssh::Password{secret_of(only.value().get_string())}));
    }
    if (only.key() == "privateKey") {
        if (auto key = read_key(only.value())) {
            return SshCredential(std::move(*key));
        }
    }
    return std::unexpected(not_ssh());
}

std::optional<FieldError> text_problem(std::string_view path, const Secret& text) {
    if (text.size() > kMostSecretBytes) {
        return FieldError::make(path, "Use at most 1024 bytes.");
    }
    if (blank(text.text())) {
        return FieldError::make(path, "Enter a value.");
    }
    return std::nullopt;
}

std::expected<CredentialKind, std::vector<FieldError>> checked_secret(
    const ssh::SshSecret& secret) {
    std::vector<FieldError> problems;
    CredentialKind kind;
    if (const auto* password = std::get_if<ssh::Password>(&secret.value())) {
        if (auto p = text_problem("credential.password", password->password)) {
            problems.push_back(std::move(*p));
        }
    } else {
        const auto& key = std::get<ssh::Key>(secret.value());
        kind.form = CredentialKind::Form::PrivateKey;
        kind.encrypted = key.passphrase.has_value();
        if (auto p = key_problem(key.private_key)) {
            problems.push_back(std::move(*p));
        }
        if (key.passphrase) {
            if (auto p = text_problem("credential.privateKey.passphrase", *key.passphrase)) {
                problems.push_back(std::move(*p));
            }
        }
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    return kind;
}

namespace password {

api_errors::Result<PasswordCredential> PasswordCredential::parse(const json::value& value) {
    const json::object* o = value.if_object();
    const json::value* password = o != nullptr ? o->if_contains("password") : nullptr;
    if (password == nullptr || !password->is_string() || o->size() != 1) {
        return std::unexpected(not_password());
    }
    return PasswordCredential(secret_of(password->get_string()));
}

std::expected<Secret, std::vector<FieldError>> PasswordCredential::into_checked() && {
    Secret password = std::move(password_);
    if (auto problem = text_problem("credential.password", password)) {
        password.wipe();
        return std::unexpected(std::vector<FieldError>{std::move(*problem)});
    }
    return password;
}

}  // namespace password

void register_types(gql::SchemaBuilder& builder) {
    builder.add(gql::input_type("PrivateKeyInput", {},
                                {member("key", "String!"), member("passphrase", "String")}));
    gql::Type ssh =
        gql::input_type("SshCredentialInput",
                        "The schema shape of the argument. Only [`SshCredential`] parses into it.",
                        {member("password", "String"), member("privateKey", "PrivateKeyInput")});
    ssh.one_of = true;
    builder.add(std::move(ssh));
    builder.add(gql::input_type(
        "PasswordCredentialInput",
        "The schema shape of the argument. Only [`PasswordCredential`] parses into it.",
        {member("password", "String!")}));
}

}  // namespace hub::fleet::devices::graphql::credential_input
