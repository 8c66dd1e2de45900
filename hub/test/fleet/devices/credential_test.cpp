// Device credentials through the API: SSH secrets and RDP and VNC passwords
// checked as sent, sealed to the device's host, one row per kind, audited
// without the secret, and never echoed, logged or stored in clear.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/events/process_log.hpp"
#include "fleet/trust/tools.hpp"
#include "graphql/extension.hpp"
#include "pg/session.hpp"
#include "schema/schema.hpp"
#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"
#include "testing/memory.hpp"

namespace hub::fleet::devices::graphql {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using fleet::trust::test::read_text;
using fleet::trust::test::Scratch;
using fleet::trust::test::shell;
using pelko::testing::Login;

constexpr std::string_view kRefusal = "An argument has the wrong type or shape.";

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A boundary line, then filler up to `size` bytes.
std::string key_of_size(std::size_t size) {
    std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    key.resize(size, 'A');
    return key;
}

// Records each credential field's arguments as the engine holds them once
// the field has resolved.
class ArgumentsAfterResolve : public ::graphql::Extension {
  public:
    static inline std::vector<std::string> seen;

    asio::awaitable<std::expected<::graphql::Output, ::graphql::Error>> resolve(
        ::graphql::ExtensionContext& ctx, const ::graphql::ResolveInfo& info,
        const NextResolve& next) override {
        auto resolved = co_await next(ctx, info);
        if (info.field_name.ends_with("Credential")) {
            seen.push_back(json::serialize(info.context.args()));
        }
        co_return resolved;
    }
};

class RecordsArguments : public ::graphql::ExtensionFactory {
  public:
    std::shared_ptr<::graphql::Extension> create() const override {
        return std::make_shared<ArgumentsAfterResolve>();
    }
};

void record_arguments(::graphql::SchemaBuilder& builder, schema::Roots&) {
    builder.extension(std::make_shared<const RecordsArguments>());
}

class DeviceCredentials : public test_support::SignedInApi {
  protected:
    void SetUp() override {
        SignedInApi::SetUp();
        lab_ = inv::add_site(db(), "lab", "10.1.0.0/16");
        inv::DeviceSeed seed;
        seed.host = "nas.lab";
        seed.ssh_enabled = false;  // the mutations look at no setting
        seed.ssh_auth = "password";
        nas_ = inv::add_device(db(), lab_, "nas", seed);
    }

    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    std::string sql(std::string_view query) { return db().query_text(Login::Owner, query); }

    std::string kinds() {
        return sql(
            "select coalesce(string_agg(kind, ' ' order by kind), '') from credentials.secrets");
    }
    // Every audit entry as "action target change", oldest first.
    std::string audits() {
        return sql(
            "select coalesce(string_agg(action || ' ' || target_type || ' ' || change::text, "
            "' | ' order by at, id), '') from events.audit_log");
    }
    std::string messages() {
        return sql(
            "select coalesce(string_agg(message, ' | ' order by at, id), '') from "
            "events.event_log");
    }

    // "path: message" of each field problem of the only error.
    static std::vector<std::string> problems(const json::value& answer) {
        std::vector<std::string> out;
        if (!answer.as_object().contains("errors")) {
            ADD_FAILURE() << json::serialize(answer);
            return out;
        }
        const auto& error = answer.at("errors").at(0);
        EXPECT_EQ(error.at("extensions").at("code"), "VALIDATION") << json::serialize(answer);
        EXPECT_EQ(error.at("message"), "Some input is not valid.");
        for (const auto& f : error.at("extensions").at("fields").as_array()) {
            out.push_back(std::string(f.at("field").as_string()) + ": " +
                          std::string(f.at("message").as_string()));
        }
        return out;
    }

    static std::string failure(const json::value& answer) {
        if (!answer.as_object().contains("errors")) {
            ADD_FAILURE() << json::serialize(answer);
            return "";
        }
        const auto& error = answer.at("errors").at(0);
        return std::string(error.at("extensions").at("code").as_string()) + ": " +
               std::string(error.at("message").as_string());
    }

    // `protocol` is "Ssh", "Rdp" or "Vnc"; the answer's view in full.
    asio::awaitable<json::value> set(std::string protocol, std::string device,
                                     json::value credential) {
        const std::string input =
            protocol == "Ssh" ? "SshCredentialInput!" : "PasswordCredentialInput!";
        json::object vars{{"d", device}, {"c", std::move(credential)}};
        auto answer = co_await hub_.post("mutation($d: ID!, $c: " + input + ") { set" + protocol +
                                             "Credential(deviceId: $d, credential: $c) { " +
                                             selection(protocol) + " } }",
                                         vars, test_support::Headers(bearer_));
        answers_ += answer.body;
        co_return answer.json;
    }

    asio::awaitable<json::value> clear(std::string protocol, std::string device) {
        json::object vars{{"d", device}};
        auto answer =
            co_await hub_.post("mutation($d: ID!) { clear" + protocol +
                                   "Credential(deviceId: $d) { " + selection(protocol) + " } }",
                               vars, test_support::Headers(bearer_));
        co_return answer.json;
    }

    static std::string selection(const std::string& protocol) {
        if (protocol == "Ssh") {
            return "enabled port username auth credentialStored hostKey { algorithm }";
        }
        if (protocol == "Rdp") {
            return "enabled port username credentialStored serverCertificate { subject }";
        }
        return "enabled port username credentialStored";
    }

    static json::value password(std::string text) { return json::object{{"password", text}}; }
    static json::value private_key(std::string key, std::optional<std::string> passphrase) {
        json::object k{{"key", key}};
        if (passphrase) {
            k["passphrase"] = *passphrase;
        }
        return json::object{{"privateKey", std::move(k)}};
    }

    // The plain text of the device's row of `kind` as hex, opened by PyNaCl
    // with the fixture's vault key, the associated data rebuilt from its
    // layout and the context the rows are documented to be sealed under.
    std::string opened(const std::string& kind) {
        const std::string row =
            sql("select encode(nonce, 'hex') || ' ' || encode(ciphertext, 'hex') || ' ' || "
                "key_id from credentials.secrets where kind = '" +
                kind + "'");
        Scratch dir("pelko-open");
        std::ofstream(dir.path("open.py")) <<
            R"(import hashlib,struct,sys
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt as d
key=bytes(range(1,33))
nonce,ct,kid=sys.argv[1].split(' ')
label=b'pelko-hub sealed secret v01'
if hashlib.sha256(b'pelko-hub credential key v1'+key).hexdigest()[:16]!=kid:
  print('other key id'); sys.exit()
ctx=sys.argv[2].encode()
kid=kid.encode()
ad=struct.pack('>Q',len(label))+label+struct.pack('>Q',len(kid))+kid+struct.pack('>Q',len(ctx))+ctx
try:
  print(d(bytes.fromhex(ct),ad,bytes.fromhex(nonce),key).hex())
except Exception:
  print('refused')
)";
        const std::string context =
            "pelko.credentials.device_secrets.host_bound:" + nas_.to_string() + ":" + kind;
        std::string out = shell("/usr/bin/python3 " + dir.path("open.py") + " '" + row + "' '" +
                                context + "' 2>&1");
        if (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }

    // The host's two length bytes, the host, the secret: what each row seals.
    static std::string bound(std::string_view secret) {
        return "0007" + hex("nas.lab") + hex(secret);
    }

    ids::SiteId lab_;
    ids::DeviceId nas_;
    std::string answers_;  // every answer body of `set`
};

TEST_F(DeviceCredentials, HoldsEachSecretToItsLimitsAndReportsEveryProblem) {
    const std::string euro342 = [] {
        std::string s;
        for (int i = 0; i < 342; ++i) {
            s += "\u20ac";
        }
        return s;
    }();
    const std::string good = key_of_size(100);
    const struct {
        const char* what;
        std::string protocol;
        bool good_id;
        json::value credential;
        std::vector<std::string> problems;  // empty: stored
    } cases[] = {
        {"1024 bytes", "Ssh", true, password(std::string(1024, 'a')), {}},
        {"1025 bytes",
         "Ssh",
         true,
         password(std::string(1025, 'a')),
         {"credential.password: Use at most 1024 bytes."}},
        {"342 three-byte characters",
         "Ssh",
         true,
         password(euro342),
         {"credential.password: Use at most 1024 bytes."}},
        {"white space",
         "Ssh",
         true,
         password(" \t\n\r\f"),
         {"credential.password: Enter a value."}},
        {"empty", "Ssh", true, password(""), {"credential.password: Enter a value."}},
        {"a key of 16384 bytes", "Ssh", true, private_key(key_of_size(16384), std::nullopt), {}},
        {"a key of 16385 bytes",
         "Ssh",
         true,
         private_key(key_of_size(16385), std::nullopt),
         {"credential.privateKey.key: Use a private key of at most 16 KiB."}},
        {"a blank key",
         "Ssh",
         true,
         private_key(" \n ", std::nullopt),
         {"credential.privateKey.key: Enter a private key."}},
        {"an empty passphrase",
         "Ssh",
         true,
         private_key(good, ""),
         {"credential.privateKey.passphrase: Enter a value."}},
        {"three at once",
         "Ssh",
         false,
         private_key("key", " "),
         {"deviceId: That device id is not valid.",
          "credential.privateKey.key: Paste a private key whose first line is -----BEGIN \u2026 "
          "PRIVATE KEY-----.",
          "credential.privateKey.passphrase: Enter a value."}},
        {"RDP 1024 bytes", "Rdp", true, password(std::string(1024, 'r')), {}},
        {"RDP 1025 bytes",
         "Rdp",
         true,
         password(std::string(1025, 'r')),
         {"credential.password: Use at most 1024 bytes."}},
        {"RDP three-byte characters",
         "Rdp",
         true,
         password(euro342),
         {"credential.password: Use at most 1024 bytes."}},
        {"VNC spaces", "Vnc", true, password("   "), {"credential.password: Enter a value."}},
        {"VNC two at once",
         "Vnc",
         false,
         password(""),
         {"deviceId: That device id is not valid.", "credential.password: Enter a value."}},
    };
    with_hub([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            db().run_sql(Login::Owner, "delete from credentials.secrets");
            const std::string device = c.good_id ? nas_.to_string() : "x";
            auto answer = co_await set(c.protocol, device, c.credential);
            if (c.problems.empty()) {
                EXPECT_EQ(
                    answer.at("data").at("set" + c.protocol + "Credential").at("credentialStored"),
                    true)
                    << c.what << json::serialize(answer);
                EXPECT_NE(kinds(), "") << c.what;
            } else {
                EXPECT_EQ(problems(answer), c.problems) << c.what;
                EXPECT_EQ(kinds(), "") << c.what;
            }
        }
    });
    EXPECT_EQ(sql("select count(*) from events.audit_log"), "3");
}

TEST_F(DeviceCredentials, SealsExactlyWhatWasSentBoundToTheDeviceHost) {
    with_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await set("Ssh", nas_.to_string(), password("  two spaces  "));
        EXPECT_EQ(json::serialize(answer.at("data")),
                  R"({"setSshCredential":{"enabled":false,"port":22,"username":"admin",)"
                  R"("auth":"PASSWORD","credentialStored":true,"hostKey":null}})");
        EXPECT_EQ(opened("ssh_password"), bound("  two spaces  "));

        const std::string key = "\n" + key_of_size(64) + "\r\n";
        co_await set("Ssh", nas_.to_string(), private_key(key, " phrase "));
        EXPECT_EQ(opened("ssh_private_key"), bound(key));
        EXPECT_EQ(opened("ssh_passphrase"), bound(" phrase "));

        co_await set("Rdp", nas_.to_string(), password(" rdp pw "));
        EXPECT_EQ(opened("rdp_password"), bound(" rdp pw "));
        co_await set("Vnc", nas_.to_string(), password("vnc"));
        EXPECT_EQ(opened("vnc_password"), bound("vnc"));
    });
    EXPECT_EQ(sql("select count(*) from credentials.secrets where legacy_host is not null or "
                  "created_at is null or length(nonce) <> 24"),
              "0");
}

TEST_F(DeviceCredentials, KeepsOneRowPerKindAndAuditsOnlyTheKind) {
    const std::string key = key_of_size(80);
    with_hub([&]() -> asio::awaitable<void> {
        co_await set("Ssh", nas_.to_string(), private_key(key, "p"));
        EXPECT_EQ(kinds(), "ssh_passphrase ssh_private_key");
        co_await set("Ssh", nas_.to_string(), password("pw"));
        EXPECT_EQ(kinds(), "ssh_password");
        co_await set("Ssh", nas_.to_string(), private_key(key, "p"));
        co_await set("Ssh", nas_.to_string(), private_key(key, std::nullopt));
        EXPECT_EQ(kinds(), "ssh_private_key");

        co_await set("Rdp", nas_.to_string(), password("first"));
        co_await set("Rdp", nas_.to_string(), password("second"));
        EXPECT_EQ(opened("rdp_password"), bound("second"));
        co_await set("Vnc", nas_.to_string(), password("v"));
        EXPECT_EQ(kinds(), "rdp_password ssh_private_key vnc_password");
        auto cleared = co_await clear("Rdp", nas_.to_string());
        EXPECT_EQ(cleared.at("data").at("clearRdpCredential").at("credentialStored"), false);
        EXPECT_EQ(kinds(), "ssh_private_key vnc_password");
        co_await clear("Ssh", nas_.to_string());
        EXPECT_EQ(kinds(), "vnc_password");
        co_await set("Rdp", nas_.to_string(), password("again"));
        co_await clear("Vnc", nas_.to_string());
        EXPECT_EQ(kinds(), "rdp_password");
    });
    EXPECT_EQ(audits(),
              "update credential {\"kind\": \"privateKey\", \"encrypted\": true} | "
              "update credential {\"kind\": \"password\"} | "
              "update credential {\"kind\": \"privateKey\", \"encrypted\": true} | "
              "update credential {\"kind\": \"privateKey\", \"encrypted\": false} | "
              "update credential {\"kind\": \"password\", \"protocol\": \"rdp\"} | "
              "update credential {\"kind\": \"password\", \"protocol\": \"rdp\"} | "
              "update credential {\"kind\": \"password\", \"protocol\": \"vnc\"} | "
              "delete credential {\"kind\": \"password\", \"cleared\": true, \"protocol\": "
              "\"rdp\"} | "
              "delete credential {\"cleared\": true} | "
              "update credential {\"kind\": \"password\", \"protocol\": \"rdp\"} | "
              "delete credential {\"kind\": \"password\", \"cleared\": true, \"protocol\": "
              "\"vnc\"}");
    EXPECT_EQ(messages(),
              "Device nas SSH credential set. | Device nas SSH credential set. | "
              "Device nas SSH credential set. | Device nas SSH credential set. | "
              "Device nas RDP password set. | Device nas RDP password set. | "
              "Device nas VNC password set. | Device nas RDP password cleared. | "
              "Device nas SSH credential cleared. | Device nas RDP password set. | "
              "Device nas VNC password cleared.");
    EXPECT_EQ(
        sql("select count(*) from events.audit_log where target_id = '" + nas_.to_string() + "'"),
        "11");
}

TEST_F(DeviceCredentials, ClearingNothingLeavesNoTraceAndUnknownDevicesAreNotFound) {
    const std::string unknown = ids::DeviceId::make().to_string();
    with_hub([&]() -> asio::awaitable<void> {
        for (std::string protocol : {"Ssh", "Rdp", "Vnc"}) {
            auto answer = co_await clear(protocol, nas_.to_string());
            EXPECT_EQ(
                answer.at("data").at("clear" + protocol + "Credential").at("credentialStored"),
                false)
                << json::serialize(answer);
            auto missing = co_await clear(protocol, unknown);
            EXPECT_EQ(failure(missing), "NOT_FOUND: No such device " + unknown + ".") << protocol;
            const json::value credential =
                protocol == "Ssh" ? private_key(key_of_size(40), "p") : password("pw");
            auto not_set = co_await set(protocol, unknown, credential);
            EXPECT_EQ(failure(not_set), "NOT_FOUND: No such device " + unknown + ".") << protocol;
            auto bad = co_await clear(protocol, "x");
            EXPECT_EQ(problems(bad),
                      std::vector<std::string>{"deviceId: That device id is not valid."});
        }
    });
    EXPECT_EQ(kinds(), "");
    EXPECT_EQ(audits(), "");
    EXPECT_EQ(messages(), "");
}

TEST_F(DeviceCredentials, SecretsInTheWrongShapeAreRefusedWithoutTheirValue) {
    const struct {
        const char* value;     // what must be echoed nowhere
        std::string document;  // a literal, or a variable `$c`
        const char* variables;
        const char* field;
    } cases[] = {
        {"hunter2", "setSshCredential(deviceId: $d, credential: {password: hunter2})", "{}",
         "credential.password"},
        {"90817263", "setSshCredential(deviceId: $d, credential: {password: 90817263})", "{}",
         "credential.password"},
        {"424242", "setSshCredential(deviceId: $d, credential: {privateKey: {key: 424242}})", "{}",
         "credential.privateKey.key"},
        {"hunter2", "setRdpCredential(deviceId: $d, credential: {password: hunter2})", "{}",
         "credential.password"},
        {"90817263", "setSshCredential(deviceId: $d, credential: $c)",
         R"({"c": {"password": 90817263}})", "credential"},
        {"424242", "setSshCredential(deviceId: $d, credential: $c)",
         R"({"c": {"privateKey": {"key": 424242}}})", "credential"},
        {"90817263", "setVncCredential(deviceId: $d, credential: $c)",
         R"({"c": {"password": 90817263}})", "credential"},
    };
    fleet::events::process_log::Capture capture("info");
    std::string log;
    with_hub([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            const bool ssh = c.document.starts_with("setSsh");
            const std::string type = ssh ? "SshCredentialInput" : "PasswordCredentialInput";
            const std::string declared =
                std::string(c.variables) == "{}" ? "$d: ID!" : "$d: ID!, $c: " + type + "!";
            json::object vars = json::parse(c.variables).as_object();
            vars["d"] = nas_.to_string();
            auto answer = co_await hub_.post(
                "mutation(" + declared + ") { " + c.document + " { credentialStored } }", vars,
                test_support::Headers(bearer_));
            EXPECT_EQ(answer.body.find(c.value), std::string::npos) << answer.body;
            if (!answer.json.as_object().contains("errors")) {
                ADD_FAILURE() << answer.body;
                continue;
            }
            const auto& error = answer.json.at("errors").at(0);
            EXPECT_EQ(error.at("message").as_string(), kRefusal) << answer.body;
            EXPECT_EQ(json::serialize(error.at("extensions")),
                      R"({"code":"VALIDATION","fields":[{"field":")" + std::string(c.field) +
                          R"(","message":"An argument has the wrong type or shape."}]})")
                << c.document;
        }
    });
    for (const auto& line : capture.lines()) {
        for (const auto& c : cases) {
            EXPECT_EQ(line.find(c.value), std::string::npos) << line;
        }
    }
    EXPECT_EQ(kinds(), "");
    EXPECT_EQ(audits(), "");
}

TEST_F(DeviceCredentials, LeavesNoSecretInAnswersTheLogOrTheDatabase) {
    Scratch dir("pelko-key");
    shell("ssh-keygen -q -t ed25519 -N '' -f " + dir.path("id"));
    const std::string key = read_text(dir.path("id"));
    std::vector<std::string> secrets = {"marker-pass-9f3a", "marker-phrase-77c1", "marker-rdp-41d0",
                                        "marker-vnc-2be8"};
    std::istringstream lines(key);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("-----")) {
            secrets.push_back(line);  // every line of the key's body
        }
    }
    fleet::events::process_log::Capture capture("trace");
    with_hub([&]() -> asio::awaitable<void> {
        co_await set("Ssh", nas_.to_string(), private_key(key, secrets[1]));
        co_await set("Ssh", nas_.to_string(), password(secrets[0]));
        co_await set("Ssh", nas_.to_string(), private_key(key, secrets[1]));
        co_await set("Rdp", nas_.to_string(), password(secrets[2]));
        co_await set("Vnc", nas_.to_string(), password(secrets[3]));
        co_await clear("Rdp", nas_.to_string());
    });
    EXPECT_EQ(kinds(), "ssh_passphrase ssh_private_key vnc_password");
    const std::string dump = shell("pg_dump --data-only '" + db().superuser_url() + "' 2>&1");
    EXPECT_NE(dump.find("credentials.secrets"), std::string::npos);
    std::string logged;
    for (const auto& line : capture.lines()) {
        logged += line + "\n";
    }
    EXPECT_FALSE(logged.empty());
    for (const std::string& secret : secrets) {
        EXPECT_EQ(answers_.find(secret), std::string::npos) << secret;
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    }
}

// A private key and its passphrase sent as variables are nowhere in the
// hub's memory once the credential is stored or refused.
TEST_F(DeviceCredentials, LeavesNoCopyOfAKeyOnceAnswered) {
    using pelko::testing::copies_in_memory;
    const std::string id = nas_.to_string();
    const std::string mutation =
        R"({"query":"mutation($d: ID!, $c: SshCredentialInput!) { setSshCredential(deviceId: )"
        R"($d, credential: $c) { credentialStored } }","variables":{"d":")" +
        id + R"(","c":{"privateKey":{"key":"-----BEGIN OPENSSH PRIVATE KEY-----\n)";
    const std::string shaped =
        R"({"query":"mutation($d: ID!, $c: SshCredentialInput!) { setSshCredential(deviceId: )"
        R"($d, credential: $c) { credentialStored } }","variables":{"d":")" +
        id + R"(",)";
    // Key lines of 64 characters, 5 KiB of them, each ended by an escape.
    std::string escaped_lines;
    for (int i = 0; i < 80; ++i) {
        escaped_lines += std::string(64, 'B') + R"(\n)";
    }
    struct Case {
        const char* name;
        std::size_t length;  // of the secret
        std::vector<std::string> around;
        bool stored;
    };
    const Case cases[] = {
        {"stored", 40, {mutation, R"(\n","passphrase":")", R"("}}}})"}, true},
        {"a short passphrase", 12, {mutation + R"(AAAA\n","passphrase":")", R"("}}}})"}, true},
        {"refused",
         40,
         {R"({"query":"mutation($d: ID!, $c: SshCredentialInput!) { setSshCredential()"
          R"(deviceId: $d, credential: $c) { credentialStored } }","variables":{"d":")" +
              id + R"(","c":{"privateKey":{"key":"no key )",
          R"(","passphrase":")", R"("}}}})"},
         false},
        // Of the wrong shape: refused, with neither the value in the error
        // nor a copy left of what was read of it before the fault.
        {"the key as a plain string", 40, {shaped + R"("c":{"privateKey":")", R"("}}})"}, false},
        {"a passphrase beside a key of the wrong shape",
         12,
         {shaped + R"("c":{"privateKey":{"passphrase":")", R"(","key":7}}}})"},
         false},
        {"two credentials at once",
         40,
         {shaped + R"("c":{"password":")", R"(","privateKey":{"key":"k"}}}})"},
         false},
        // Over 4 KiB with escapes, as the lines of a large key come: read
        // in parts, each decoded through buffers of the reader's own.
        {"a long key with escapes",
         1000,
         {mutation + escaped_lines, R"(
	é)" + escaped_lines + R"(
","passphrase":"p"}}}})"},
         false},
        {"a long passphrase with escapes",
         1000,
         {mutation + R"(AAAA
","passphrase":")" +
              escaped_lines,
          escaped_lines + R"("}}}})"},
         false},
    };
    with_hub([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string masked = pelko::testing::masked_marker(c.length);
            auto around = c.around;
            auto answer = co_await hub_.post_in_place(std::move(around), masked,
                                                      test_support::Headers(bearer_));
            EXPECT_EQ(answer.body.find("credentialStored\":true") != std::string::npos, c.stored)
                << answer.body;
            EXPECT_EQ(copies_in_memory(masked), 0u);
        }
    });
}

TEST_F(DeviceCredentials, StoredRowsOutliveAFailedAuditAndAHostChangeAndGoWithTheDevice) {
    with_hub([&]() -> asio::awaitable<void> {
        co_await set("Rdp", nas_.to_string(), password("first"));
        co_await set("Ssh", nas_.to_string(), password("ssh"));
        db().run_sql(Login::Owner, "revoke insert on events.audit_log from pelko_runtime");
        auto failed = co_await set("Rdp", nas_.to_string(), password("second"));
        EXPECT_EQ(failure(failed), "INTERNAL: Something went wrong on the hub.");
        auto not_cleared = co_await clear("Ssh", nas_.to_string());
        EXPECT_EQ(failure(not_cleared), "INTERNAL: Something went wrong on the hub.");
        EXPECT_EQ(opened("rdp_password"), bound("first"));
        EXPECT_EQ(opened("ssh_password"), bound("ssh"));
        db().run_sql(Login::Owner, "grant insert on events.audit_log to pelko_runtime");

        // Each row stays bound to the host it was entered for.
        auto moved = co_await post("mutation { updateDevice(id: \"" + nas_.to_string() +
                                   "\", input: {host: \"nas2.lab\"}) { host } }");
        EXPECT_EQ(json::serialize(moved), R"({"data":{"updateDevice":{"host":"nas2.lab"}}})");
        EXPECT_EQ(opened("rdp_password"), bound("first"));

        co_await set("Vnc", nas_.to_string(), password("v"));
        EXPECT_EQ(kinds(), "rdp_password ssh_password vnc_password");
        auto deleted = co_await post("mutation { deleteDevice(id: \"" + nas_.to_string() + "\") }");
        EXPECT_FALSE(deleted.as_object().contains("errors")) << json::serialize(deleted);
    });
    EXPECT_EQ(kinds(), "");
}

TEST_F(DeviceCredentials, TheEnginesArgumentHoldsNoSecretOnceRead) {
    hub_.added = {record_arguments};
    const std::string id = nas_.to_string();
    with_hub([&]() -> asio::awaitable<void> {
        co_await set("Ssh", id, private_key(key_of_size(64), "phrase"));
        co_await set("Ssh", id, password(std::string(1025, 'p')));
        co_await set("Rdp", id, password("rdp"));
        co_await set("Vnc", "x", password("vnc"));
    });
    const std::string wiped_key = R"({"privateKey":{"key":"","passphrase":""}})";
    EXPECT_EQ(
        ArgumentsAfterResolve::seen,
        (std::vector<std::string>{R"({"deviceId":")" + id + R"(","credential":)" + wiped_key + "}",
                                  R"({"deviceId":")" + id + R"(","credential":{"password":""}})",
                                  R"({"deviceId":")" + id + R"(","credential":{"password":""}})",
                                  R"({"deviceId":"x","credential":{"password":""}})"}));
}

TEST_F(DeviceCredentials, ASetWaitingOnADeletionAnswersNotFoundAndStoresNothing) {
    with_hub([&]() -> asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // A connection test's transaction: it holds the device's credential
        // lock, as a deletion does, and deletes the device.
        auto tx = co_await hub_.pool().begin();
        EXPECT_TRUE(tx.has_value());
        EXPECT_TRUE(co_await tx->query(
            "SELECT pg_advisory_xact_lock(hashtextextended('credentials.secrets:' || $1::text, "
            "0))",
            nas_));
        EXPECT_TRUE(co_await tx->execute("DELETE FROM devices.devices WHERE id = $1", nas_));
        auto release = [&]() -> asio::awaitable<void> {
            auto watcher = co_await hub_.pool().acquire();
            EXPECT_TRUE(watcher.has_value());
            asio::steady_timer tick(co_await asio::this_coro::executor);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline) {
                auto waiting = co_await watcher->query_value<std::int64_t>(
                    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                    "AND database = (SELECT oid FROM pg_database WHERE datname = "
                    "current_database())");
                if (waiting && *waiting > 0) {
                    break;
                }
                tick.expires_after(std::chrono::milliseconds(5));
                co_await tick.async_wait(asio::use_awaitable);
            }
            EXPECT_TRUE(co_await tx->commit());
        };
        auto answer = co_await (set("Ssh", nas_.to_string(), password("late")) && release());
        EXPECT_EQ(failure(answer), "NOT_FOUND: No such device " + nas_.to_string() + ".");
    });
    EXPECT_EQ(kinds(), "");
    EXPECT_EQ(audits(), "");
}

}  // namespace
}  // namespace hub::fleet::devices::graphql
