#include "fleet/events/redaction/text.hpp"

#include <gtest/gtest.h>

namespace hub::fleet::events::redaction::text {
namespace {

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

const Case cases[] = {
    // Whole-text replacement.
    {"PrivateKeyBlock", "key:\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n-----END", "[redacted]"},
    {"PuttyKeyFile", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none", "[redacted]"},
    {"OtpauthUri", "scan OTPAUTH://totp/pelko:op?secret=JBSWY3DP", "[redacted]"},
    {"DumpedAuthorizationHeader", "headers: AUTHORIZATION: whatever", "[redacted]"},
    {"PublicKeyBlockStays", "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----",
     "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----"},
    // Credentials in addresses.
    {"DatabasePassword", "postgres://hub:s3cret@db.local:5432/pelko",
     "postgres://hub:[redacted]@db.local:5432/pelko"},
    {"EmptyPassword", "postgres://hub:@db:5432", "postgres://hub:[redacted]@db:5432"},
    {"TokenUserName", "https://ab12cd34ef@github.com/x", "https://[redacted]@github.com/x"},
    {"PlainUserNameStays", "ssh://deploy@host", "ssh://deploy@host"},
    {"DottedUserNameStays", "ssh://john.smith@host", "ssh://john.smith@host"},
    {"SevenCharacterUserStays", "https://ab1cd2e@host", "https://ab1cd2e@host"},
    {"PasswordWithSlash", "redis://u:pa/ss@cache:6379 next",
     "redis://u:[redacted]@cache:6379 next"},
    {"HostAndPortStay", "http://127.0.0.1:8080/x and http://[::1]:8443/y",
     "http://127.0.0.1:8080/x and http://[::1]:8443/y"},
    {"UnclosedLiteralStays", "http://[::1:80", "http://[::1:80"},
    {"PasswordWithHashesUpToTheLastAt",
     "https://deploy:3#ZXVnSR5NNzq2#@git.example.com/org/app.git",
     "https://deploy:[redacted]@git.example.com/org/app.git"},
    {"PasswordWithAtAndHashUpToTheLastAt", "https://u:p@ss#w@host/x",
     "https://u:[redacted]@host/x"},
    {"PathAtAfterPortStays", "https://registry.example.com:4873/@types/node",
     "https://registry.example.com:4873/@types/node"},
    {"QueryAtAfterPortStays", "http://localhost:8080?next=ops@example.com",
     "http://localhost:8080?next=ops@example.com"},
    {"PathAtAfterCredentialsStays", "https://u:p@host/@scope/pkg",
     "https://u:[redacted]@host/@scope/pkg"},
    // Webhook addresses of chat services.
    {"SlackWebhook", "POST https://hooks.slack.com/services/T0A/B0B/pLIix6MEOLeMa61E done",
     "POST https://hooks.slack.com/services/[redacted] done"},
    {"DiscordWebhook", "'https://discord.com/api/webhooks/1234567890123/tok-EN_1'",
     "'https://discord.com/api/webhooks/[redacted]'"},
    {"TeamsWebhook", "https://contoso.webhook.office.com/webhookb2/a@b/IncomingWebhook/c/d",
     "https://contoso.webhook.office.com/webhookb2/[redacted]"},
    {"TelegramBot", "https://api.telegram.org/bot123456:AAHdqTcvCH1vGWJxfSeofSAs0K5PAL/sendMessage",
     "https://api.telegram.org/bot[redacted]"},
    {"SelfHostedChatHook", "https://chat.example.com/hooks/xq8j3nb5rpfm7yb1e9ktc4hwoa",
     "https://chat.example.com/hooks/[redacted]"},
    {"RepositoryHookIdStays", "https://api.github.com/repos/o/r/hooks/123456789",
     "https://api.github.com/repos/o/r/hooks/123456789"},
    {"LookalikeHookHostStays", "https://hooks.slack.com.example.org/services/T0A/B0B/x1",
     "https://hooks.slack.com.example.org/services/T0A/B0B/x1"},
    {"HookHostWithoutHookStays", "see https://hooks.slack.com/ for help",
     "see https://hooks.slack.com/ for help"},
    // The agent's own secrets, by their prefix alone.
    {"AgentTokenAnywhere", "sent pelko_agent_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_x once",
     "sent [redacted] once"},
    {"EnrolmentCodeInParentheses", "(pelko_enrol_AAAAAAAAAAAAAAAAAAAAAA)", "([redacted])"},
    {"AgentPrefixAfterALetterStays", "xpelko_agent_abcdefghijklmnopqrstuvwxyz",
     "xpelko_agent_abcdefghijklmnopqrstuvwxyz"},
    {"ShortAgentRunStays", "pelko_enrol_abc", "pelko_enrol_abc"},
    // Authorization words.
    {"BearerCredential", "sent Bearer abcdefgh1 to it", "sent Bearer [redacted] to it"},
    {"BearerLowerWordStays", "Bearer abcdefgh here", "Bearer abcdefgh here"},
    {"BearerShortStays", "bearer ab1cdef", "bearer ab1cdef"},
    {"BearerAfterLetterStays", "xbearer abcdefgh1", "xbearer abcdefgh1"},
    {"QuotedBasic", "Basic: 'dXNlcjpwYXNz'", "Basic: '[redacted]'"},
    {"TokenEqualsIsAPair", "token=abcdefgh1", "token=[redacted]"},
    // Secret-named pairs.
    {"PasswordPair", "password=hunter2 rest", "password=[redacted] rest"},
    {"JsonPair", R"({"password": "hunter2", "user": "x"})",
     R"({"password": "[redacted]", "user": "x"})"},
    {"EmptyQuotedStays", R"({"password":""})", R"({"password":""})"},
    {"BooleanWordsStay", "password=TRUE hasPassword: false", "password=TRUE hasPassword: false"},
    {"SingleQuotedApiKey", "api_key: 'k-123'", "api_key: '[redacted]'"},
    {"HolderNameCounts", "credentials=abc", "credentials=[redacted]"},
    {"StructuredValueStays", "secret={a} token: [x]", "secret={a} token: [x]"},
    {"AlreadyRedactedNotAgain", "token: Abcdefgh12", "token: [redacted]"},
    {"ValueStopsAtAmpersand", "?user=me&password=pw1&x=1", "?user=me&password=[redacted]&x=1"},
    {"PaddingIsNoValue", "sum x+DPw== ok", "sum x+DPw== ok"},
    {"UnclosedQuoteIsUnquoted", "password=\"abc def", "password=\"[redacted] def"},
    // Web tokens.
    {"WebToken", "jwt eyJhbGci.eyJzdWIi.c2ln ok", "jwt [redacted] ok"},
    {"UnsignedWebToken", "t eyJhbGci.eyJzdWIi.", "t [redacted]"},
    {"WebTokenKeepsFullStop", "It was eyJhbGci.eyJzdWIi.c2ln.", "It was [redacted]."},
    {"WebTokenAfterLetterStays", "xeyJhbGci.eyJzdWIi.c2ln", "xeyJhbGci.eyJzdWIi.c2ln"},
    {"TwoPartsStay", "eyJhbGci.eyJzdWIi", "eyJhbGci.eyJzdWIi"},
    // Nothing to hide.
    {"PlainTextUnchanged", "Gerät „Küche“ ist wieder erreichbar — 100 % ✓",
     "Gerät „Küche“ ist wieder erreichbar — 100 % ✓"},
    {"Empty", "", ""},
};

class RedactText : public testing::TestWithParam<Case> {};

TEST_P(RedactText, ReplacesSecretsByTheirForm) {
    EXPECT_EQ(redact_text(GetParam().input), GetParam().expected) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(Cases, RedactText, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hub::fleet::events::redaction::text
