#include "fleet/events/redaction.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace hub::fleet::events::redaction {
namespace {

namespace json = boost::json;

TEST(RedactionNames, SplitsKeysIntoWords) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"userName", {"user", "name"}},
        {"XMLParser", {"xml", "parser"}},
        {"userID", {"user", "id"}},
        {"APIKey", {"api", "key"}},
        {"DB_PASSWORD", {"db", "password"}},
        {"credentials", {"credential"}},
        {"access", {"access"}},
        {"pass", {"pass"}},
        {"s", {""}},
        {"pässwörd", {"password"}},
        {"ＡＰＩ＿ＫＥＹ", {"api", "key"}},
        {"ключ-key", {"key"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names::words(c.name), c.words) << c.name;
    }
    EXPECT_EQ(names::normalise("API_Key"), "apikey");
    EXPECT_EQ(names::normalise("apiKeys"), "apikey");
}

TEST(RedactionNames, ClassifiesKeyNames) {
    using names::Secrecy;
    struct Case {
        const char* name;
        Secrecy expected;
    };
    const Case cases[] = {
        {"password", Secrecy::Secret},      {"db-password", Secrecy::Secret},
        {"apiKey", Secrecy::Secret},        {"token", Secrecy::Secret},
        {"tokenId", Secrecy::Secret},       {"privKeyPath", Secrecy::Secret},
        {"otp", Secrecy::Secret},           {"pin", Secrecy::Secret},
        {"tlsPin", Secrecy::Plain},         {"certPin", Secrecy::Plain},
        {"hostKey", Secrecy::Plain},        {"publicKey", Secrecy::Plain},
        {"authorizedKeys", Secrecy::Plain}, {"key", Secrecy::Secret},
        {"sshKey", Secrecy::Secret},        {"monkey", Secrecy::Plain},
        {"credentials", Secrecy::Holder},   {"sshCredential", Secrecy::Holder},
        {"cred", Secrecy::Holder},          {"credentialId", Secrecy::Plain},
        {"credId", Secrecy::Plain},         {"passport", Secrecy::Plain},
        {"pässwörd", Secrecy::Secret},      {"name", Secrecy::Plain},
        {"pw_min_length", Secrecy::Plain},  {"TOKEN_COUNT", Secrecy::Plain},
        {"passwordFile", Secrecy::Plain},   {"secrets_dir", Secrecy::Plain},
        {"tokenTtl", Secrecy::Plain},       {"maxPassword", Secrecy::Secret},
        {"lengthToken", Secrecy::Secret},   {"privKeyFile", Secrecy::Secret},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names::secrecy(c.name), c.expected) << c.name;
    }
}

TEST(Redact, ReplacesValuesByTheirKeys) {
    struct Case {
        const char* name;
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"SecretKeysAndBooleans", R"({"password":"x","hasPassword":true,"pin":1,"token":null})",
         R"({"password":"[redacted]","hasPassword":true,"pin":"[redacted]","token":"[redacted]"})"},
        {"HolderKeepsMetadataOnly",
         R"({"credentials":{"username":"op","password":"pw","createdAt":"2026-12-15T12:00:00Z","port":22,"note":"n","enabled":false}})",
         R"({"credentials":{"username":"op","password":"[redacted]","createdAt":"2026-12-15T12:00:00Z","port":"[redacted]","note":"[redacted]","enabled":false}})"},
        {"HolderArrays", R"({"cred":[{"id":"a","secretish":"b"},"c"]})",
         R"({"cred":[{"id":"a","secretish":"[redacted]"},"[redacted]"]})"},
        {"IdsOfCredentialsStayButTokenIdsNot", R"({"credentialId":"abc","tokenId":"def"})",
         R"({"credentialId":"abc","tokenId":"[redacted]"})"},
        {"JsonPatchToPassword", R"({"op":"replace","path":"/ssh/password","value":"pw"})",
         R"({"op":"replace","path":"/ssh/password","value":"[redacted]"})"},
        {"JsonPatchToPort", R"({"op":"replace","path":"/ssh/port","value":22})",
         R"({"op":"replace","path":"/ssh/port","value":22})"},
        {"JsonPatchMovingAToken", R"({"op":"move","from":"/a","path":"/api/token"})",
         R"({"op":"move","from":"[redacted]","path":"/api/token"})"},
        {"FilePathMarksNoSibling",
         R"({"path":"t/server.key","size":4,"bytes":4,"outcome":"done","sessionId":"s"})",
         R"({"path":"t/server.key","size":4,"bytes":4,"outcome":"done","sessionId":"s"})"},
        {"NameValuePair", R"({"name":"API_TOKEN","value":"abc"})",
         R"({"name":"API_TOKEN","value":"[redacted]"})"},
        {"NameWithoutValueStays", R"({"name":"API_TOKEN","other":"abc"})",
         R"({"name":"API_TOKEN","other":"abc"})"},
        {"SettingLabel", R"({"setting":"smtp.password","enabled":true,"value":"pw"})",
         R"({"setting":"smtp.password","enabled":true,"value":"[redacted]"})"},
        {"AuthMethodStays", R"({"auth":"public-key"})", R"({"auth":"public-key"})"},
        {"AuthOtherWord", R"({"auth":"hunter2"})", R"({"auth":"[redacted]"})"},
        {"AuthObject", R"({"auth":{"user":"u","id":"i"}})",
         R"({"auth":{"user":"[redacted]","id":"i"}})"},
        {"PublicKeysStay",
         R"({"hostKey":"ssh-ed25519 AAAA","publicKey":"k","authorizedKeys":["a"]})",
         R"({"hostKey":"ssh-ed25519 AAAA","publicKey":"k","authorizedKeys":["a"]})"},
        {"KeyNamesReplacedWhole", R"({"sshKey":"k","apiKeys":["a","b"],"key":{"a":1}})",
         R"({"sshKey":"[redacted]","apiKeys":"[redacted]","key":"[redacted]"})"},
        {"PinOfTlsStays", R"({"tlsPin":"abc","pin":"1234"})",
         R"({"tlsPin":"abc","pin":"[redacted]"})"},
        {"AccentedKey", R"({"pässwörd":"x"})", R"({"pässwörd":"[redacted]"})"},
        {"StringsPassFreeText", R"({"note":"password=hunter2","list":["Bearer abcdefgh1"]})",
         R"({"note":"password=[redacted]","list":["Bearer [redacted]"]})"},
        {"TopLevelString", R"("postgres://u:p@h")", R"("postgres://u:[redacted]@h")"},
        {"TopLevelNumber", "42", "42"},
        {"TopLevelBoolean", "true", "true"},
    };
    for (const auto& c : cases) {
        auto out = redact(json::parse(c.input));
        EXPECT_EQ(json::serialize(out), json::serialize(json::parse(c.expected))) << c.name;
    }
}

}  // namespace
}  // namespace hub::fleet::events::redaction
