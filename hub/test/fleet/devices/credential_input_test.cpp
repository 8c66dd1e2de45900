// The checks a pasted private key passes before it is sealed, on keys made
// by the real tools, and the reading of the RDP and VNC settings inputs the
// connection test shares with the device paths.

#include "fleet/devices/graphql/credential_input.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "fleet/devices/graphql/input.hpp"
#include "fleet/trust/tools.hpp"

namespace hub::fleet::devices::graphql {
namespace {

namespace json = boost::json;
namespace ssh = credentials::ssh;
using credentials::secret::Secret;
using fleet::trust::test::read_text;
using fleet::trust::test::Scratch;
using fleet::trust::test::shell;

constexpr std::string_view kFirstLine =
    "Paste a private key whose first line is -----BEGIN \u2026 PRIVATE KEY-----.";

ssh::SshSecret key(const std::string& text, std::optional<std::string> passphrase = {}) {
    ssh::Key k{Secret(text), std::nullopt};
    if (passphrase) {
        k.passphrase = Secret(*passphrase);
    }
    return ssh::SshSecret(std::move(k));
}

// "path: message" of each problem, or "ok".
std::vector<std::string> judged(const ssh::SshSecret& secret) {
    auto kind = credential_input::checked_secret(secret);
    if (kind) {
        return {"ok"};
    }
    std::vector<std::string> out;
    for (const auto& p : kind.error()) {
        out.push_back(p.field + ": " + p.message);
    }
    return out;
}

TEST(CredentialInput, TheFirstLineMessageHasItsFixedLength) {
    EXPECT_EQ(kFirstLine.size(), 72U);
}

TEST(CredentialInput, KeysOfTheRealToolsPassAndOtherFirstLinesAreRefused) {
    Scratch dir("pelko-keys");
    shell("ssh-keygen -q -t ed25519 -N '' -f " + dir.path("ed25519"));
    shell("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " + dir.path("rsa"));
    shell("openssl genpkey -algorithm ed25519 -out " + dir.path("pkcs8") + " 2>&1");
    shell("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:phrase -in " + dir.path("pkcs8") +
          " -out " + dir.path("encrypted") + " 2>&1");
    shell("openssl pkey -in " + dir.path("pkcs8") + " -pubout -out " + dir.path("public") +
          " 2>&1");
    const std::string ed25519 = read_text(dir.path("ed25519"));
    ASSERT_TRUE(ed25519.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    const std::string body = ed25519.substr(ed25519.find('\n'));

    std::string crlf;
    for (char c : read_text(dir.path("rsa"))) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    const struct {
        const char* what;
        std::string key;
        bool passes;
    } cases[] = {
        {"OpenSSH", ed25519, true},
        {"RSA", read_text(dir.path("rsa")), true},
        {"PKCS #8", read_text(dir.path("pkcs8")), true},
        {"encrypted PKCS #8", read_text(dir.path("encrypted")), true},
        {"after blank lines", "\n \t\r\n\n" + ed25519, true},
        {"with CRLF", crlf, true},
        {"the boundary alone", "-----BEGIN PRIVATE KEY-----", true},
        {"a garbage body", "-----BEGIN RSA PRIVATE KEY-----\nnot base64 at all\n", true},
        {"a public key", read_text(dir.path("public")), false},
        {"a lower-case label", "-----BEGIN rsa PRIVATE KEY-----" + body, false},
        {"text after the dashes", "-----BEGIN OPENSSH PRIVATE KEY----- x" + body, false},
        {"a missing dash", "----BEGIN OPENSSH PRIVATE KEY-----" + body, false},
        {"a key's body alone", body, false},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> want =
            c.passes
                ? std::vector<std::string>{"ok"}
                : std::vector<std::string>{"credential.privateKey.key: " + std::string(kFirstLine)};
        EXPECT_EQ(judged(key(c.key)), want) << c.what;
    }
}

TEST(CredentialInput, ReportsTheKeyBeforeThePassphraseAndNamesTheKind) {
    const std::string good = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n";
    EXPECT_EQ(judged(key(" \n\t", "")),
              (std::vector<std::string>{"credential.privateKey.key: Enter a private key.",
                                        "credential.privateKey.passphrase: Enter a value."}));
    EXPECT_EQ(
        judged(key(std::string(16385, '-'), std::string(1025, 'p'))),
        (std::vector<std::string>{"credential.privateKey.key: Use a private key of at most 16 KiB.",
                                  "credential.privateKey.passphrase: Use at most 1024 bytes."}));

    auto encrypted = credential_input::checked_secret(key(good, " p "));
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(encrypted->form, credential_input::CredentialKind::Form::PrivateKey);
    EXPECT_TRUE(encrypted->encrypted);
    auto plain = credential_input::checked_secret(key(good));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->encrypted);
    auto password = credential_input::checked_secret(ssh::SshSecret(ssh::Password{Secret("\v")}));
    ASSERT_TRUE(password);  // a vertical tab is no white space here
    EXPECT_EQ(password->form, credential_input::CredentialKind::Form::Password);
}

TEST(CredentialInput, ReadsOnlyAPasswordOrAPrivateKey) {
    for (const char* text : {R"({"password": "pw"})", R"({"privateKey": {"key": "k"}})",
                             R"({"privateKey": {"key": "k", "passphrase": null}})"}) {
        EXPECT_TRUE(credential_input::SshCredential::parse(json::parse(text))) << text;
    }
    for (const char* text :
         {R"("pw")", R"({})", R"({"password": "a", "privateKey": null})", R"({"password": 1})",
          R"({"privateKey": {"passphrase": "p"}})", R"({"token": "t"})"}) {
        auto refused = credential_input::SshCredential::parse(json::parse(text));
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().message,
                  "Failed to parse \"SshCredentialInput\": the credential is not a password or "
                  "a private key");
        EXPECT_EQ(
            json::serialize(refused.error().extensions),
            R"({"code":"VALIDATION","fields":[{"field":"credential","message":"Send a password, or a private key with an optional passphrase."}]})");
    }
    auto no_password =
        credential_input::password::PasswordCredential::parse(json::parse(R"({"password": null})"));
    ASSERT_FALSE(no_password);
    EXPECT_EQ(no_password.error().message,
              "Failed to parse \"PasswordCredentialInput\": the credential is not a password");
}

// The connection test's entry points: an input object as the engine
// coerced it (left-out fields hold their published defaults, nulls stay).
TEST(SettingsInput, RdpAndVncInputsValidateWithTheirDefaults) {
    const struct {
        const char* rdp;
        const char* want;  // the settings, or the problems
    } rdp_cases[] = {
        {R"({"enabled": false, "username": "", "port": 3389, "security": "NLA",
             "ignoreCertificate": false, "resizeMethod": "DISPLAY_UPDATE", "audioOut": true,
             "microphone": false, "sharedDrive": false})",
         "off 3389 '' - nla ign=0 display_update audio=1 mic=0 drive=0"},
        {R"({"enabled": true, "username": "  ", "port": null, "security": null,
             "audioOut": null})",
         "rdp.username: Enter the RDP user name."},
        {R"({"enabled": true, "username": " ann ", "port": null, "security": null,
             "audioOut": null, "domain": "  ", "resizeMethod": "RECONNECT"})",
         "on 3389 'ann' - nla ign=0 reconnect audio=1 mic=0 drive=0"},
        {R"({"enabled": true, "username": "a b", "port": 0, "domain": "c d"})",
         "rdp.port: The RDP port must be between 1 and 65535. | rdp.username: The RDP user "
         "name cannot contain spaces. | rdp.domain: The domain cannot contain spaces."},
        {R"({"enabled": false, "username": "", "port": 65536})",
         "rdp.port: The RDP port must be between 1 and 65535."},
        {R"({"enabled": false, "username": "", "port": 65535, "domain": " lab ",
             "security": "TLS", "sharedDrive": true})",
         "off 65535 '' lab tls ign=0 display_update audio=1 mic=0 drive=1"},
    };
    auto problems_text = [](const std::vector<api_errors::FieldError>& problems) {
        std::string out;
        for (const auto& p : problems) {
            out += (out.empty() ? "" : " | ") + p.field + ": " + p.message;
        }
        return out;
    };
    for (const auto& c : rdp_cases) {
        auto validated = input::RdpSettingsInput::read(json::parse(c.rdp).as_object()).validated();
        std::string got;
        if (validated) {
            const RdpSettings& r = *validated;
            got = std::string(r.enabled ? "on " : "off ") + std::to_string(r.port) + " '" +
                  r.username + "' " + r.domain.value_or("-") + " " +
                  std::string(stored(r.security)) + " ign=" + std::to_string(r.ignore_certificate) +
                  " " + std::string(stored(r.resize_method)) +
                  " audio=" + std::to_string(r.audio_out) + " mic=" + std::to_string(r.microphone) +
                  " drive=" + std::to_string(r.shared_drive);
        } else {
            got = problems_text(validated.error());
        }
        EXPECT_EQ(got, c.want) << c.rdp;
    }

    const struct {
        const char* vnc;
        const char* want;
    } vnc_cases[] = {
        {R"({"enabled": true, "port": 5900})", "on 5900 -"},
        {R"({"enabled": false, "port": null, "username": "   "})", "off 5900 -"},
        {R"({"enabled": true, "port": 1, "username": " mac "})", "on 1 mac"},
        {R"({"enabled": true, "port": -1, "username": "a b"})",
         "vnc.port: The VNC port must be between 1 and 65535. | vnc.username: The VNC user name "
         "cannot contain spaces."},
    };
    for (const auto& c : vnc_cases) {
        auto validated = input::VncSettingsInput::read(json::parse(c.vnc).as_object()).validated();
        std::string got;
        if (validated) {
            got = std::string(validated->enabled ? "on " : "off ") +
                  std::to_string(validated->port) + " " + validated->username.value_or("-");
        } else {
            got = problems_text(validated.error());
        }
        EXPECT_EQ(got, c.want) << c.vnc;
    }
}

}  // namespace
}  // namespace hub::fleet::devices::graphql
