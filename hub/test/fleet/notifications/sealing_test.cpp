/*
 * Checks that a channel's secrets, once sealed, open again only for the same channel and for
 * settings that still fit them. The tests pass sample settings and secrets through seal, open and
 * kept with one fixed vault key, and compare the results as plain lists of strings. Two refusals
 * are told apart: under another channel's id the vault cannot open the bytes, which gives
 * Credentials, while bytes that decrypt but no longer fit the settings give SecretsUnbound. The
 * last test opens a sealed value with a separate Python script, which pins the byte layout and the
 * envelope inside it.
 */
#include "fleet/notifications/sealing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace hub::fleet::notifications::sealing {
namespace {

using namespace channels;

// The key is the bytes 1 to 32. The Python script below builds the same key as range(1,33), so the
// two must change together.
std::shared_ptr<const Vault> vault() {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i + 1);
    }
    return Vault::from_key(key);
}

// An id with every byte set to `n`, so different numbers give different channels and the printed
// form is easy to foresee: channel(4) is 04040404-0404-0404-0404-040404040404.
ChannelId channel(std::uint8_t n) {
    ChannelId id;
    id.bytes.fill(n);
    return id;
}

// The secret texts in their order, for comparing.
std::vector<std::string> texts(const Secrets& s) {
    std::vector<std::string> out;
    const auto add = [&](const Secret& v) { out.emplace_back(v.text()); };
    if (const auto* w = std::get_if<WebhookSecrets>(&s)) {
        add(w->url);
        for (const Secret& h : w->headers)
            add(h);
    } else if (const auto* n = std::get_if<NtfySecrets>(&s)) {
        add(n->topic);
        // A missing token makes the list shorter, so it does not compare equal to an empty one:
        // {"alerts"} against {"alerts", ""}.
        if (n->token)
            add(*n->token);
    } else if (const auto* e = std::get_if<EmailSecrets>(&s)) {
        add(e->password);
    } else {
        // Whatever is not one of the three kinds above must be apprise. A further kind would make
        // std::get throw std::bad_variant_access until it has a branch of its own.
        const auto& a = std::get<AppriseSecrets>(s);
        if (const auto* urls = std::get_if<std::vector<Secret>>(&a.value)) {
            // The mode goes first so that a single url and a key with the same text stay
            // different: "urls", "k" against "key", "k".
            out.push_back("urls");
            for (const Secret& u : *urls)
                add(u);
        } else {
            out.push_back("key");
            add(std::get<Secret>(a.value));
        }
    }
    return out;
}

std::vector<Secret> list(std::initializer_list<std::string_view> items) {
    std::vector<Secret> out;
    for (auto i : items)
        out.emplace_back(i);
    return out;
}

struct Sample {
    std::string what;
    Settings settings;
    // A function and not a value, so that a sample can be copied out of the braced list in
    // samples() without copying any secrets.
    std::function<Secrets()> secrets;
};

std::vector<Sample> samples() {
    return {
        {"webhook with headers",
         WebhookSettings{"https://h.example", WebhookMethod::Post, {"X-Token", "Cookie"}},
         [] {
             // The quotes and the accented letter here, and the line break in the email password
             // below, have to be encoded in the JSON envelope and must come back unchanged. There
             // is one header value for each header name, in the same order.
             return Secrets{
                 WebhookSecrets{Secret("https://h.example/a?t=\"1\""), list({"t", "c=\u00e9"})}};
         }},
        {"webhook without headers", WebhookSettings{"https://h.example", WebhookMethod::Put, {}},
         [] {
             return Secrets{WebhookSecrets{Secret("https://h.example/"), {}}};
         }},
        {"ntfy with token", NtfySettings{"https://ntfy.sh", 3, true},
         [] {
             return Secrets{NtfySecrets{Secret("alerts"), Secret("tk_1")}};
         }},
        {"ntfy without token", NtfySettings{"https://ntfy.sh", 3, false},
         [] {
             return Secrets{NtfySecrets{Secret("alerts"), std::nullopt}};
         }},
        {"email",
         EmailSettings{
             "mail.example", 587, SmtpSecurity::Starttls, "ops", "a@b.c", {"d@e.f"}, true},
         [] { return Secrets{EmailSecrets{Secret("pa\nss")}}; }},
        {"apprise urls", AppriseSettings{"https://a.example", AppriseMode::StatelessUrls, {}},
         [] {
             return Secrets{AppriseSecrets{list({"discord://1/2", "tgram://3/4"})}};
         }},
        {"apprise key", AppriseSettings{"https://a.example", AppriseMode::ConfigKey, {"t"}},
         [] { return Secrets{AppriseSecrets{Secret("my-config")}}; }},
    };
}

TEST(ChannelSealingTest, OpensWhatItSealedForEveryKindAndMode) {
    auto v = vault();
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.what);
        const Secrets secrets = s.secrets();
        // Sealing gets the settings as well as the secrets, because the envelope also records the
        // target and names that open compares later.
        auto bytes = seal(*v, channel(1), s.settings, secrets);
        ASSERT_TRUE(bytes);
        auto opened = open(*v, channel(1), s.settings, *bytes);
        ASSERT_TRUE(opened) << kind_word(opened.error());
        EXPECT_EQ(texts(*opened), texts(secrets));
        // Copied to another channel's row, it does not open.
        auto elsewhere = open(*v, channel(2), s.settings, *bytes);
        ASSERT_FALSE(elsewhere);
        // The channel's id is part of the context that the vault authenticates, so the bytes
        // already fail to decrypt and the settings are not what refuses them.
        EXPECT_EQ(elsewhere.error().kind, Error::Kind::Credentials);
        EXPECT_EQ(kept(*v, channel(2), s.settings, *bytes).kind, Kept::Kind::Unopened);
        EXPECT_EQ(kept(*v, channel(1), s.settings, *bytes).kind, Kept::Kind::Opened);
    }
    // Without a stored value the result is Nothing, which keeps a channel that has no secrets
    // apart from one whose secrets do not open.
    EXPECT_EQ(kept(*v, channel(1), samples()[0].settings, std::nullopt).kind, Kept::Kind::Nothing);
}

// Each row seals under one set of settings and opens under another, as if the row had been edited
// in between without sealing the secrets again.
TEST(ChannelSealingTest, RefusesSecretsSealedForOtherSettings) {
    auto v = vault();
    const auto webhook = [](std::vector<std::string> names,
                            std::string origin = "https://h.example") {
        return Settings{WebhookSettings{std::move(origin), WebhookMethod::Post, std::move(names)}};
    };
    // Header values are tied to names by position alone. Sealed for A and B, "1" belongs to A; if
    // the bytes opened for B and A, it would be sent as B. That is why even moved headers are
    // refused.
    const auto two_headers = [] {
        return Secrets{WebhookSecrets{Secret("https://h.example/x"), list({"1", "2"})}};
    };
    const EmailSettings mail{"mail.example", 587, SmtpSecurity::Starttls, "u", "a@b.c", {}, true};
    const auto password = [] { return Secrets{EmailSecrets{Secret("p")}}; };
    const auto tokened = [] { return Secrets{NtfySecrets{Secret("t"), Secret("k")}}; };
    const auto untokened = [] { return Secrets{NtfySecrets{Secret("t"), std::nullopt}}; };
    const auto urls = [] { return Secrets{AppriseSecrets{list({"discord://a/b"})}}; };
    const auto key = [] { return Secrets{AppriseSecrets{Secret("k")}}; };
    // An empty list can be sealed but does not open, although the settings in that row are the
    // same on both sides.
    const auto no_urls = [] { return Secrets{AppriseSecrets{std::vector<Secret>{}}}; };
    const AppriseSettings stateless{"https://a.example", AppriseMode::StatelessUrls, {}};
    const AppriseSettings keyed{"https://a.example", AppriseMode::ConfigKey, {}};
    EmailSettings other_host = mail;
    // Differs from the sealed host only in case and is still refused, whereas header names are
    // compared without regard to case.
    other_host.host = "Mail.example";
    EmailSettings other_port = mail;
    other_port.port = 465;
    EmailSettings no_password = mail;
    no_password.password_stored = false;
    const struct {
        std::string what;
        Settings sealed_with;
        std::function<Secrets()> secrets;
        Settings stored_now;
        bool opens;
    } cases[] = {
        {"another origin", webhook({"A", "B"}), two_headers,
         webhook({"A", "B"}, "https://g.example"), false},
        {"a header added", webhook({"A", "B"}), two_headers, webhook({"A", "B", "C"}), false},
        {"a header removed", webhook({"A", "B"}), two_headers, webhook({"A"}), false},
        {"a header renamed", webhook({"A", "B"}), two_headers, webhook({"A", "D"}), false},
        {"headers moved", webhook({"A", "B"}), two_headers, webhook({"B", "A"}), false},
        {"header case", webhook({"X-Token", "b"}), two_headers, webhook({"x-TOKEN", "B"}), true},
        {"another mail host case", mail, password, other_host, false},
        {"another mail port", mail, password, other_port, false},
        {"password flag off", mail, password, no_password, false},
        {"another ntfy server", NtfySettings{"https://ntfy.sh", 3, true}, tokened,
         NtfySettings{"https://push.example", 3, true}, false},
        {"token without the flag", NtfySettings{"https://ntfy.sh", 3, true}, tokened,
         NtfySettings{"https://ntfy.sh", 3, false}, false},
        {"flag without a token", NtfySettings{"https://ntfy.sh", 3, false}, untokened,
         NtfySettings{"https://ntfy.sh", 3, true}, false},
        {"another apprise server", stateless, urls,
         AppriseSettings{"https://b.example", AppriseMode::StatelessUrls, {}}, false},
        {"urls in key mode", stateless, urls, keyed, false},
        {"key in stateless mode", keyed, key, stateless, false},
        {"no urls", stateless, no_urls, stateless, false},
        {"another kind", mail, password, stateless, false},
        {"only the priority", NtfySettings{"https://ntfy.sh", 3, true}, tokened,
         NtfySettings{"https://ntfy.sh", 5, true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same channel seals and opens, so the vault's context matches and a refusal can come
        // only from the settings or the secrets themselves.
        auto bytes = seal(*v, channel(3), c.sealed_with, c.secrets());
        ASSERT_TRUE(bytes);
        auto opened = open(*v, channel(3), c.stored_now, *bytes);
        ASSERT_EQ(opened.has_value(), c.opens);
        if (!opened) {
            EXPECT_EQ(opened.error().kind, Error::Kind::SecretsUnbound);
        }
    }
}

// Two lowercase digits for each byte, with a leading zero where needed (10 becomes "0a"), as
// bytes.fromhex in the script expects.
std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    for (std::uint8_t c : b) {
        out += fmt::format("{:02x}", c);
    }
    return out;
}

// The envelope as an outside reader with only the vault key sees it.
std::string opened_by_python(const pg::Bytes& stored, std::string_view context) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("pelko-channel-open-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The script reads a byte that must be 1, the length n of the key id, the key id, a 24-byte
    // nonce and then the ciphertext. With n = 4 the key id is b[2:6] and the nonce b[6:30]. The
    // additional data is rebuilt from label, key id and context, each after its length as eight
    // big-endian bytes; a difference in any of them makes the decryption fail.
    std::ofstream(dir / "open.py") << R"(import json,struct,sys
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt as d
key=bytes(range(1,33))
b=bytes.fromhex(sys.argv[1])
assert b[0]==1
n=b[1]; kid=b[2:2+n]; nonce=b[2+n:26+n]; ct=b[26+n:]
label=b'pelko-hub sealed secret v01'
ctx=sys.argv[2].encode()
ad=struct.pack('>Q',len(label))+label+struct.pack('>Q',len(kid))+kid+struct.pack('>Q',len(ctx))+ctx
e=json.loads(d(ct,ad,nonce,key))
print(','.join(e.keys()), e['kind'], e['target'], e['names'], e['secrets'])
)";
    // The context is quoted for the shell and so must hold no single quote. Standard error is
    // joined to the output, so a Python traceback ends up in the returned text and shows in the
    // failed comparison.
    const std::string command = "/usr/bin/python3 " + (dir / "open.py").string() + " " +
                                hex(stored) + " '" + std::string(context) + "' 2>&1";
    std::string out;
    // If the command cannot be started the result stays empty, which does not match the expected
    // line either.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        ::pclose(p);
    }
    std::filesystem::remove_all(dir);
    return out;
}

TEST(ChannelSealingTest, TheStoredValueIsTheVaultsSealOfTheEnvelope) {
    auto v = vault();
    const Settings s = WebhookSettings{"https://h.example", WebhookMethod::Post, {"X-Token"}};
    auto bytes = seal(*v, channel(4), s,
                      Secrets{WebhookSecrets{Secret("https://h.example/q"), list({"v"})}});
    ASSERT_TRUE(bytes);
    // The context is authenticated with every sealed value, so a change to this text would leave
    // values that are already stored unable to open.
    EXPECT_EQ(context(channel(4)), "notifications.channels:04040404-0404-0404-0404-040404040404");
    // Python keeps the order of JSON keys, so the first item pins their order in the envelope.
    // X-Token is stored in lowercase, which lets a change of case still open, and the secrets hold
    // the header's value without its name.
    EXPECT_EQ(opened_by_python(*bytes, context(channel(4))),
              "kind,target,names,secrets webhook https://h.example ['x-token'] "
              "{'url': 'https://h.example/q', 'headers': ['v']}\n");
}

}  // namespace
}  // namespace hub::fleet::notifications::sealing
