// Opening the updater key from its files and PELKO_UPDATER_PUBLIC_KEY, and
// the small helpers the publishing run signs with.

#include "fleet/builds/publishing/updater_key.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fleet/builds/publishing/bucket.hpp"
#include "fleet/builds/publishing/signature.hpp"
#include "fleet/events/process_log.hpp"
#include "updater_signature/bytes.hpp"

namespace {

using namespace hub::fleet::builds::publishing;
using Kind = UpdaterKeyError::Kind;
using updater_signature::SignatureError;
namespace base64 = updater_signature::base64;

// Both members hold minisign's text form: an untrusted comment line, then one line of base64.
struct KeyPair {
    std::string public_file;
    std::string secret_file;
};

// A minisign key pair; an encrypted one at N = 2^10 (ops 32768, mem 1 MiB).
KeyPair make_key(std::optional<std::string> password) {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    // Layout of the 158 bytes: algorithm at 0, key derivation at 2, checksum kind at 4, salt at 6,
    // the two limits at 38 and 46, key number at 54, secret key at 62 and checksum at 126. The
    // offsets below depend on it.
    std::vector<std::uint8_t> p(158, 0);
    p[0] = 'E';
    p[1] = 'd';
    p[4] = 'B';
    p[5] = '2';
    randombytes_buf(p.data() + 54, 8);
    // libsodium's 64-byte secret key is the 32-byte seed followed by the public key, so these two
    // copies write it whole.
    std::memcpy(p.data() + 62, sk.data(), 32);
    std::memcpy(p.data() + 94, pk.data(), 32);
    // The checksum is BLAKE2b over the algorithm, key number and secret key: 2 + 8 + 64 = 74
    // bytes. It has to be computed before the encryption below, since it covers the plain key.
    std::array<std::uint8_t, 74> sum_in{'E', 'd'};
    std::memcpy(sum_in.data() + 2, p.data() + 54, 72);
    crypto_generichash(p.data() + 126, 32, sum_in.data(), sum_in.size(), nullptr, 0);
    // The public key is 2 + 8 + 32 = 42 bytes and repeats the key number of the secret file. Its
    // leading bytes E and d are what make the base64 line start with RW.
    std::vector<std::uint8_t> pub{'E', 'd'};
    pub.insert(pub.end(), p.begin() + 54, p.begin() + 62);
    pub.insert(pub.end(), pk.begin(), pk.end());
    // No password leaves the derivation bytes at zero and the key in plain form. An empty password
    // still encrypts, so the two must stay distinct.
    if (password) {
        p[2] = 'S';
        p[3] = 'c';
        randombytes_buf(p.data() + 6, 32);
        // The limits are little-endian 64-bit numbers: 0x80 in the second byte is 0x8000 = 32768,
        // and 0x10 in the third byte is 0x100000 = 1 MiB. They must fit the scrypt parameters
        // below, where 4 * 1024 * 8 = 32768 and 128 * 1024 * 8 = 1 MiB.
        p[38 + 1] = 0x80;  // 32768
        p[46 + 2] = 0x10;  // 1 MiB
        // The stream's 104 bytes cover the key number, secret key and checksum, 8 + 64 + 32, from
        // offset 54 to the end. The salt and limits stay readable because opening the key needs
        // them first.
        std::array<std::uint8_t, 104> stream{};
        const std::uint8_t nothing = 0;
        EXPECT_EQ(crypto_pwhash_scryptsalsa208sha256_ll(
                      password->empty() ? &nothing
                                        : reinterpret_cast<const std::uint8_t*>(password->data()),
                      password->size(), p.data() + 6, 32, 1024, 8, 1, stream.data(), 104),
                  0);
        for (int i = 0; i < 104; ++i)
            p[54 + i] ^= stream[i];
    }
    return {"untrusted comment: minisign public key\n" + base64::encode(pub) + "\n",
            "untrusted comment: minisign encrypted secret key\n" + base64::encode(p) + "\n"};
}

// Owns its directory like a scope guard: the files last until the object is destroyed, so it must
// outlive the calls that read them.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/pelko-updater-key-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path write(const std::string& name, std::string_view text) const {
        std::ofstream(path / name, std::ios::binary) << text;
        return path / name;
    }
};

// Only names the two files and does not create them. A test that leaves one unwritten gets the
// missing-file error for it.
hub::config::ReleaseSettings settings_in(const TempDir& dir, std::optional<std::string> pub) {
    hub::config::ReleaseSettings s;
    s.updater_public_key = std::move(pub);
    s.updater_key_file = dir.path / "updater_key";
    s.updater_key_password_file = dir.path / "updater_key_password";
    return s;
}

// Three key pairs serve the cases: one with a password, one unencrypted and one encrypted with the
// empty password.
TEST(UpdaterKey, OpensOnlyTheConfiguredKeyWithItsPassword) {
    const auto key = make_key("s3cret");
    const auto other = make_key(std::nullopt);
    const auto empty = make_key("");

    // An empty optional means an unset public key or a file that is not written. One line end
    // after the password is dropped, but a trailing space counts as part of it. An empty password
    // file opens the key encrypted with the empty password, yet for the s3cret key it is reported
    // as a password still needed, not as a wrong one.
    struct Case {
        std::string name;
        std::optional<std::string> public_key;
        std::optional<std::string> key_file;
        std::optional<std::string> password_file;
        std::optional<std::string> error;  // none: it opens
    } cases[] = {
        {"plain", key.public_file, key.secret_file, "s3cret", std::nullopt},
        {"line feed", key.public_file, key.secret_file, "s3cret\n", std::nullopt},
        {"carriage return", key.public_file, key.secret_file, "s3cret\r\n", std::nullopt},
        {"public key as base64",
         base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(key.public_file.data()),
                                  key.public_file.size())),
         key.secret_file, "s3cret", std::nullopt},
        {"unencrypted, password ignored", other.public_file, other.secret_file, "anything",
         std::nullopt},
        {"empty password", empty.public_file, empty.secret_file, "", std::nullopt},
        {"unset", std::nullopt, key.secret_file, "s3cret", "PELKO_UPDATER_PUBLIC_KEY is unset"},
        {"blank", " \n", key.secret_file, "s3cret", "PELKO_UPDATER_PUBLIC_KEY is unset"},
        {"third line", key.public_file + "more\n", key.secret_file, "s3cret",
         "PELKO_UPDATER_PUBLIC_KEY is not a minisign public key"},
        {"no key file", key.public_file, std::nullopt, "s3cret",
         "the updater key file cannot be read (entity not found)"},
        {"key file 4097 bytes", key.public_file, key.secret_file + std::string(4097, ' '), "s3cret",
         "the updater key file cannot be read (invalid data)"},
        {"no password file", key.public_file, key.secret_file, std::nullopt,
         "the updater key password file cannot be read (entity not found)"},
        {"password file 1027 bytes", key.public_file, key.secret_file, std::string(1027, 'p'),
         "the updater key password file cannot be read (invalid data)"},
        {"password not UTF-8", key.public_file, key.secret_file, "s3cret\xff",
         "the updater key password file cannot be read (invalid data)"},
        {"needs password", key.public_file, key.secret_file, "",
         "the updater key file does not open: the key file is encrypted and needs its password"},
        {"trailing space", key.public_file, key.secret_file, "s3cret ",
         "the updater key file does not open: the password does not open the key file"},
        {"not a key", key.public_file, "untrusted comment: x\nAAAA\n", "s3cret",
         "the updater key file does not open: the file is not a minisign key"},
        {"other public key", other.public_file, key.secret_file, "s3cret",
         "the updater key is not the key of PELKO_UPDATER_PUBLIC_KEY"},
    };
    for (const auto& c : cases) {
        // A new directory for each case keeps files of an earlier case from hiding a missing one.
        TempDir dir;
        if (c.key_file)
            dir.write("updater_key", *c.key_file);
        if (c.password_file)
            dir.write("updater_key_password", *c.password_file);
        const auto opened = UpdaterKey::open(settings_in(dir, c.public_key));
        if (!c.error) {
            ASSERT_TRUE(opened) << c.name << ": " << display(opened.error());
            // It signs, and its own check takes what it signed.
            updater_signature::signature::Prehash h;
            // The same bytes are hashed twice, once here for signing and once through the stream
            // below. The stream's finish takes the version that was passed to sign.
            h.update(std::string_view("archive"));
            const auto digest = h.finish();
            const auto sig = opened->sign(digest, {"Pelko.app.tar.gz", "1.0.0", 5});
            ASSERT_TRUE(sig) << c.name;
            auto check = opened->check(*sig);
            ASSERT_TRUE(check) << c.name;
            auto stream = check->stream();
            ASSERT_TRUE(stream) << c.name;
            stream->update(std::string_view("archive"));
            EXPECT_TRUE(stream->finish("1.0.0")) << c.name;
        } else {
            ASSERT_FALSE(opened) << c.name;
            // The whole message is compared, so each refusal has to keep its own wording and name
            // the right file or variable.
            EXPECT_EQ(display(opened.error()), *c.error) << c.name;
        }
    }
}

// The bare key line `minisign -G` prints for `minisign -P` ("RW...") is
// the second line of the .pub file it writes.
std::string key_line_of(const KeyPair& key) {
    // Starts after the first line end and stops at the next, which gives the base64 line without
    // its comment. The text must have both line ends.
    const auto from = key.public_file.find('\n') + 1;
    return key.public_file.substr(from, key.public_file.find('\n', from) - from);
}

// Goes through from_parts, so no files are involved and only the form of the public key varies
// from case to case.
TEST(UpdaterKey, TakesThePublicKeyInEachFormMinisignGivesIt) {
    const auto key = make_key("s3cret");
    const auto other = make_key("s3cret");
    const std::string line = key_line_of(key);
    ASSERT_TRUE(line.starts_with("RW")) << line;
    const auto encoded = base64::encode(std::span(
        reinterpret_cast<const std::uint8_t*>(key.public_file.data()), key.public_file.size()));
    const std::string not_a_key = "PELKO_UPDATER_PUBLIC_KEY is not a minisign public key";
    // Cutting four base64 characters takes off three bytes, leaving 39 of 42 in valid base64, so
    // it is the length that gives the key away. The secret key's line is obtained by putting the
    // secret file in the public member of a KeyPair.
    struct Case {
        std::string name;
        std::string public_key;
        std::optional<std::string> error;  // none: it opens
    } cases[] = {
        {"the .pub file", key.public_file, std::nullopt},
        {"the .pub file in base64", encoded, std::nullopt},
        {"the key line", line, std::nullopt},
        {"the key line with a line end", line + "\n", std::nullopt},
        {"the key line among blanks", " \t" + line + " \r\n", std::nullopt},
        {"another key's line", key_line_of(other),
         "the updater key is not the key of PELKO_UPDATER_PUBLIC_KEY"},
        {"the key line cut short", line.substr(0, line.size() - 4), not_a_key},
        {"the key line twice", line + "\n" + line, not_a_key},
        {"a secret key's line", key_line_of({key.secret_file, {}}), not_a_key},
    };
    // Parsed straight from the .pub text, this is the value that each accepted form must produce.
    const auto expected = updater_signature::key_file::PublicKey::from_key_file(key.public_file);
    ASSERT_TRUE(expected);
    const auto secret = std::span(reinterpret_cast<const std::uint8_t*>(key.secret_file.data()),
                                  key.secret_file.size());
    // The span below borrows these bytes, so the password needs a named string that outlives the
    // loop.
    const std::string password = "s3cret";
    const auto password_bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
    for (const Case& c : cases) {
        const auto opened = UpdaterKey::from_parts(secret, password_bytes, c.public_key);
        if (!c.error) {
            ASSERT_TRUE(opened) << c.name << ": " << display(opened.error());
            EXPECT_EQ(opened->public_key(), *expected) << c.name;
        } else {
            ASSERT_FALSE(opened) << c.name;
            EXPECT_EQ(display(opened.error()), *c.error) << c.name;
        }
    }
}

// Tells three outcomes apart: a bucket, a success holding a null pointer when publishing is off,
// and an error when an access key cannot be read.
TEST(OpenBucket, PublishesOnlyWithBothAccessKeysAndAUsableUpdaterKey) {
    const auto key = make_key("s3cret");
    TempDir dir;
    dir.write("updater_key", key.secret_file);
    dir.write("updater_key_password", "s3cret\n");
    dir.write("id", "AKIDEXAMPLE\n");
    dir.write("secret", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    auto settings = settings_in(dir, key.public_file);
    settings.endpoint = "http://127.0.0.1:9000";
    settings.bucket = "pelko-releases";
    settings.public_base = "https://releases.example";
    settings.access_key_id_file = dir.path / "id";
    settings.secret_access_key_file = dir.path / "secret";

    // Without release settings the result is a success with a null pointer, so an unconfigured hub
    // is not an error.
    EXPECT_EQ(open_bucket(std::nullopt).value(), nullptr);

    const auto on = open_bucket(settings);
    // The result and the pointer inside it are asserted separately, because a success may still
    // hold null.
    ASSERT_TRUE(on);
    ASSERT_NE(*on, nullptr);
    ASSERT_NE((*on)->updater_key(), nullptr);
    EXPECT_EQ((*on)->updater_key()->public_key(),
              *updater_signature::key_file::PublicKey::from_key_file(key.public_file));

    {
        // The block limits the capture to this one call, so the later open_bucket does not add to
        // the lines counted here.
        hub::fleet::events::process_log::Capture log("warn");
        auto wrong = settings;
        // Both access keys stay readable and only the updater key's password is missing. That
        // turns publishing off with a single warning giving the reason, and open_bucket still
        // succeeds.
        wrong.updater_key_password_file = dir.path / "none";
        const auto off = open_bucket(wrong);
        ASSERT_TRUE(off);
        EXPECT_EQ(*off, nullptr);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("publishing is off: the updater key cannot be used"),
                  std::string::npos);
        EXPECT_NE(lines[0].find("builds"), std::string::npos);
        EXPECT_NE(lines[0].find("the updater key password file cannot be read (entity not found)"),
                  std::string::npos)
            << lines[0];
        EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);
    }

    // Starts again from the working settings, so the missing secret key file is the only thing
    // wrong, and this time the call fails.
    auto no_secret = settings;
    no_secret.secret_access_key_file = dir.path / "gone";
    const auto refused = open_bucket(no_secret);
    ASSERT_FALSE(refused);
    EXPECT_EQ(display(refused.error()),
              "the R2 secret access key file cannot be read (entity not found)");
}

TEST(UpdaterKey, ReadSecretRefusesMoreThanItsLimit) {
    TempDir dir;
    // The limit is inclusive: ten bytes pass with a limit of 10 and are refused with 9.
    const auto path = dir.write("f", std::string(10, 'x'));
    EXPECT_EQ(updater_key::read_secret(path, 10)->size(), 10u);
    EXPECT_EQ(updater_key::read_secret(path, 9).error().kind, "invalid data");
    EXPECT_EQ(updater_key::read_secret(dir.path / "none", 9).error().kind, "entity not found");
    // An empty file reads as zero bytes, unlike in bucket::token, which refuses it. The empty
    // updater password relies on this.
    EXPECT_EQ(updater_key::read_secret(dir.write("e", ""), 9)->size(), 0u);
}

TEST(PublishingSignature, DatesInWholeSecondsFrom1970AndNamesObjects) {
    using namespace std::chrono;
    using hub::fleet::builds::Instant;
    // Fractions of a second are dropped: 900 ms gives 0, and 999 ms past 1700000000 does not round
    // up.
    EXPECT_EQ(signature::signed_time(Instant{} + milliseconds(900)).value(), 0u);
    EXPECT_EQ(signature::signed_time(Instant{} + seconds(1700000000) + milliseconds(999)).value(),
              1700000000u);
    EXPECT_EQ(signature::signed_time(Instant{} - seconds(1)).error(),
              "The job's upload time is before 1970; the hub cannot sign it.");
    // One millisecond before 1970 would become 0 if it were cut toward zero and would pass as a
    // valid time, so the sign has to be checked before the fraction is lost.
    EXPECT_EQ(signature::signed_time(Instant{} - milliseconds(1)).error(),
              "The job's upload time is before 1970; the hub cannot sign it.");

    hub::fleet::builds::BuildJob job;
    job.target = hub::fleet::builds::Target::DarwinUniversal;
    job.version = {1, 2, 3};
    // The target's part of the path comes from stored(), so the test fixes the order of target,
    // version and file name without repeating the target's spelling.
    EXPECT_EQ(signature::object(job, "Pelko.app.tar.gz.sig"),
              fmt::format("{}/1.2.3/Pelko.app.tar.gz.sig",
                          stored(hub::fleet::builds::Target::DarwinUniversal)));
    EXPECT_EQ(signature::unsigned_message("Pelko.app.tar.gz", "1.2.3"),
              "The hub's signature of Pelko.app.tar.gz does not verify for 1.2.3 with "
              "PELKO_UPDATER_PUBLIC_KEY.");
}

}  // namespace
