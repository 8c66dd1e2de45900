// The minisign key files, signing and checking, against key files made here
// at a low scrypt cost and against minisign itself.

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "updater_signature/bytes.hpp"
#include "updater_signature/key_file.hpp"
#include "updater_signature/signature.hpp"

namespace {

using namespace updater_signature;
using key_file::PublicKey;
using key_file::SecretKey;
using signature::CommentFields;
using signature::Prehash;
using signature::SignatureCheck;

// Tests the library against key files built by hand and, where installed, against the minisign
// program. make_key writes both files of a pair with a low scrypt cost, open and check run the
// library's reading and checking paths in one call, and forged signs texts the library itself
// would not write. Most refusal tests are tables that change one thing in otherwise valid input,
// so the expected error points at the rule being tested.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Adds the outer base64 layer that key files may have and signature texts must have.
std::string b64(std::string_view s) {
    return base64::encode(as_bytes(s));
}

// Writes the 8 bytes that the reader's little_endian takes back: 32768 becomes 00 80 and six
// zeros.
void put_le(std::vector<std::uint8_t>& p, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A key pair in minisign's formats. An encrypted one uses the given limits
// (ops 32768 and mem 1 MiB come to N = 2^10).
struct Made {
    // Both files are a comment line and a base64 line, each ended by a newline.
    std::string public_file;
    std::string secret_file;
    // With a password, bytes 54 to 157 are encrypted here, so tests that edit or reuse the id,
    // seed or public key take a key made without one.
    std::vector<std::uint8_t> payload;  // the secret payload as written
};

// log2n must be the value the reader derives from ops and mem. It is not checked here, and a
// mismatch would give another stream and a key that does not open.
Made make_key(std::optional<std::string> password, std::uint64_t ops = 32768,
              std::uint64_t mem = 1u << 20, unsigned log2n = 10) {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    std::array<std::uint8_t, 8> id{};
    randombytes_buf(id.data(), id.size());

    std::vector<std::uint8_t> p(158, 0);
    p[0] = 'E';
    p[1] = 'd';
    p[4] = 'B';
    p[5] = '2';
    std::memcpy(p.data() + 54, id.data(), 8);
    // libsodium's 64-byte secret key begins with the 32-byte seed, the only half copied here.
    std::memcpy(p.data() + 62, sk.data(), 32);
    std::memcpy(p.data() + 94, pk.data(), 32);
    std::array<std::uint8_t, 74> sum_in{'E', 'd'};
    // The sum is taken over the plain id, seed and public key. It has to come before the
    // encryption below, which covers the sum as well.
    std::memcpy(sum_in.data() + 2, p.data() + 54, 72);
    crypto_generichash(p.data() + 126, 32, sum_in.data(), sum_in.size(), nullptr, 0);
    // Without a password bytes 2 and 3 stay zero, which the reader takes as not encrypted.
    if (password) {
        p[2] = 'S';
        p[3] = 'c';
        randombytes_buf(p.data() + 6, 32);
        put_le(p, 38, ops);
        put_le(p, 46, mem);
        std::array<std::uint8_t, 104> stream{};
        EXPECT_EQ(crypto_pwhash_scryptsalsa208sha256_ll(
                      reinterpret_cast<const std::uint8_t*>(password->data()), password->size(),
                      p.data() + 6, 32, std::uint64_t{1} << log2n, 8, 1, stream.data(), 104),
                  0);
        for (int i = 0; i < 104; ++i)
            p[54 + i] ^= stream[i];
    }
    std::vector<std::uint8_t> pub{'E', 'd'};
    pub.insert(pub.end(), id.begin(), id.end());
    pub.insert(pub.end(), pk.begin(), pk.end());
    Made m;
    m.public_file = "untrusted comment: minisign public key\n" + base64::encode(pub) + "\n";
    // The comment says encrypted even for a key without a password; the reader goes by bytes 2 and
    // 3 of the payload, not by this text.
    m.secret_file = "untrusted comment: minisign encrypted secret key\n" + base64::encode(p) + "\n";
    m.payload = p;
    return m;
}

// Wraps an edited payload in a valid file, so that a refusal comes from the payload and not from
// the text around it.
std::string secret_file_of(const std::vector<std::uint8_t>& payload) {
    return "untrusted comment: x\n" + base64::encode(payload) + "\n";
}

std::expected<SecretKey, SignatureError> open(std::string_view file,
                                              std::optional<std::string_view> password) {
    return SecretKey::from_key_file(as_bytes(file), password);
}

signature::Digest digest_of(std::string_view bytes) {
    Prehash h;
    h.update(bytes);
    return h.finish();
}

// Finished for the version, and for the file when one is named.
std::expected<void, SignatureError> check(const PublicKey& key, std::string_view sig,
                                          std::string_view bytes, std::string_view version,
                                          std::optional<std::string_view> name = std::nullopt) {
    // Errors of parsing, of opening the stream and of finishing are all passed on unchanged, so a
    // test sees just the error and not the stage it came from.
    auto c = SignatureCheck::make(key, sig);
    if (!c)
        return std::unexpected(c.error());
    auto s = c->stream();
    if (!s)
        return std::unexpected(s.error());
    s->update(bytes);
    // The two overloads differ only in the file name check, so leaving the name out accepts a
    // signature for any file.
    return name ? s->finish(version, *name) : s->finish(version);
}

// A shell command's standard output, or nothing when it fails.
std::optional<std::string> run(const std::string& command) {
    FILE* f = popen(command.c_str(), "r");
    if (!f)
        return std::nullopt;
    std::string out;
    char buf[4096];
    std::size_t n;
    // Reads until the command closes its output; the byte count is used, so zero bytes in the
    // output survive.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    // A non-zero exit status discards the output, so a caller that gets a value knows the command
    // succeeded.
    if (pclose(f) != 0)
        return std::nullopt;
    return out;
}

// A fresh directory for one test, deleted with its contents when the object goes out of scope,
// also after a failed ASSERT returns early.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/pelko-updater-signature-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path write(const std::string& name, std::string_view text) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before minisign gets to open the file.
        std::ofstream(path / name, std::ios::binary) << text;
        return path / name;
    }
};

// Opened in binary so that the comparison with the library's text is byte for byte.
std::string read(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// "QR==" and "QUJ=" have non-zero bits below the last byte kept, "-_==" uses the URL alphabet, and
// "QQ==QQ==" and "QUJD====" have padding outside the places allowed. The space and the newline
// make their texts five characters long.
TEST(Base64, RefusesAnythingButTheStrictForm) {
    struct Case {
        std::string_view text;
        bool ok;
    } cases[] = {
        {"", true},      {"QQ==", true},      {"QUI=", true},   {"QUJD", true},
        {"QQ=", false},  {"QQ", false},       {"QR==", false},  {"QUJ=", false},
        {"Q===", false}, {"QQ==QQ==", false}, {"QU I=", false}, {"QUI=\n", false},
        {"-_==", false}, {"QUJD====", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64::decode(c.text).has_value(), c.ok) << c.text;
    const std::string all = "\x00\xff\x10 any bytes";
    EXPECT_EQ(base64::decode(b64(all))->text(), all);
}

TEST(PublicKeyFile, ReadsBothFormsAndRefusesOtherShapes) {
    const auto m = make_key(std::nullopt);
    const auto plain = PublicKey::from_key_file(m.public_file);
    ASSERT_TRUE(plain);
    EXPECT_EQ(PublicKey::from_key_file(b64(m.public_file)), plain);
    // The key line with its newline, to be put under other comment lines.
    const auto lines = m.public_file.substr(m.public_file.find('\n') + 1);
    // Blank lines between the comment and the key are skipped, as are those around the file in the
    // next check.
    EXPECT_EQ(PublicKey::from_key_file("untrusted comment: a\n\n  \n" + lines), plain);
    EXPECT_EQ(PublicKey::from_key_file("  \n" + m.public_file + "\n\n"), plain);
    // The comment without its trailing space fails at once, and the one with nothing after the
    // space loses it to trimming. The key line cut by three and given "A==" is 54 + 3 = 57
    // characters, no multiple of four. The next two decode to a wrong tag and to 43 bytes, and the
    // last is not UTF-8 once decoded.
    for (const std::string& bad : std::vector<std::string>{
             m.public_file + "third line\n",
             "untrusted comment:\n" + lines,
             "untrusted comment: \n" + lines,
             "trusted comment: a\n" + lines,
             std::string(lines),
             "untrusted comment: a\n" + lines.substr(0, lines.size() - 3) + "A==\n",
             std::string("untrusted comment: a\n") + b64(std::string(42, 'x')),
             std::string("untrusted comment: a\n") + b64("Ed" + std::string(41, 'x')),
             b64("\xff\xfe"),
         })
        EXPECT_EQ(PublicKey::from_key_file(bad).error(), SignatureError::NotAKey) << bad;
}

// The bare line is refused by from_key_file, as the test above shows, and accepted only through
// from_setting.
TEST(PublicKeyFile, ASettingAlsoTakesTheBareKeyLine) {
    const auto m = make_key(std::nullopt);
    const auto plain = PublicKey::from_key_file(m.public_file);
    ASSERT_TRUE(plain);
    const auto from = m.public_file.find('\n') + 1;
    // The key line without its newline: 56 characters for 42 bytes, hence no padding.
    const std::string line = m.public_file.substr(from, m.public_file.find('\n', from) - from);
    for (const std::string& form : {m.public_file, b64(m.public_file), line, " \t" + line + "\r\n"})
        EXPECT_EQ(PublicKey::from_setting(form), plain) << form;
    // Four characters fewer leave 52, which decode to 39 bytes. The 42 bytes of 'x' have the right
    // size but not the tag "Ed".
    for (const std::string& bad : {line.substr(0, line.size() - 4), b64(std::string(42, 'x')),
                                   line + " " + line, std::string()})
        EXPECT_EQ(PublicKey::from_setting(bad).error(), SignatureError::NotAKey) << bad;
}

TEST(SecretKeyFile, OpensAndRefusesAsTheKeyAndPasswordSay) {
    const auto none = make_key(std::nullopt);
    const auto encrypted = make_key("correct horse");
    // Encrypted with an empty password, unlike `none`, which is not encrypted at all. It must open
    // both with no password and with an empty one.
    const auto empty_password = make_key("");
    const auto pub = *PublicKey::from_key_file(encrypted.public_file);

    auto opened = open(encrypted.secret_file, "correct horse");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->public_part(), pub);
    EXPECT_TRUE(open(b64(encrypted.secret_file), "correct horse"));
    // The reader stops after the second line of a secret key file, while a public key file with a
    // third line is refused.
    EXPECT_TRUE(open(encrypted.secret_file + "further lines\nare ignored\n", "correct horse"));
    // A password given for an unencrypted key is ignored, not treated as an error.
    EXPECT_TRUE(open(none.secret_file, "ignored"));
    EXPECT_TRUE(open(none.secret_file, std::nullopt));
    EXPECT_TRUE(open(empty_password.secret_file, std::nullopt));
    EXPECT_TRUE(open(empty_password.secret_file, ""));

    auto short_payload = none.payload;
    short_payload.pop_back();
    auto long_payload = none.payload;
    long_payload.push_back(0);
    auto bad_sum = none.payload;
    // Byte 130 lies within the checksum, which starts at 126.
    bad_sum[130] ^= 1;
    auto bad_kdf = none.payload;
    // The tag is now neither "Sc" nor two zeros, the only two forms accepted.
    bad_kdf[2] = 'X';
    auto log2n_21 = encrypted.payload;
    // Ops 2^26 is below mem / 32 = 2^27, so ops sets N: 2^26 / 32 / 2 is 2^20, and the first power
    // above it is 2^21, one step past the bound.
    put_le(log2n_21, 38, 67108864);
    put_le(log2n_21, 46, 4294967296);
    auto parallel_2 = encrypted.payload;
    // With mem 2^30 the memory sets N to 2^20, which is within the bound, but rp is 2^24 >> 20 =
    // 16 and 16 / 8 gives parallelism 2.
    put_le(parallel_2, 38, 67108864);
    put_le(parallel_2, 46, 1073741824);
    auto other_public = none.payload;  // the stored public key is not the seed's
    // Byte 100 lies within the public key, at 94 to 125.
    other_public[100] ^= 1;
    // The checksum recomputed so that only the seed's public key differs.
    std::array<std::uint8_t, 74> sum_in{'E', 'd'};
    std::memcpy(sum_in.data() + 2, other_public.data() + 54, 72);
    crypto_generichash(other_public.data() + 126, 32, sum_in.data(), 74, nullptr, 0);

    // No password and an empty one both give NeedsPassword; any other text that fails gives
    // WrongPassword. The trailing space in "correct horse " counts, since passwords are not
    // trimmed. The two cost cases carry the right password, yet are refused before it is used.
    struct Case {
        std::string name;
        std::string file;
        std::optional<std::string> password;
        SignatureError error;
    } cases[] = {
        {"needs password", encrypted.secret_file, std::nullopt, SignatureError::NeedsPassword},
        {"empty password", encrypted.secret_file, "", SignatureError::NeedsPassword},
        {"wrong password", encrypted.secret_file, "correct horse ", SignatureError::WrongPassword},
        {"password too long", encrypted.secret_file, std::string(1025, 'p'),
         SignatureError::WrongPassword},
        {"157 bytes", secret_file_of(short_payload), std::nullopt, SignatureError::NotAKey},
        {"159 bytes", secret_file_of(long_payload), std::nullopt, SignatureError::NotAKey},
        {"checksum", secret_file_of(bad_sum), std::nullopt, SignatureError::NotAKey},
        {"derivation tag", secret_file_of(bad_kdf), std::nullopt, SignatureError::NotAKey},
        {"log2 N 21", secret_file_of(log2n_21), "correct horse", SignatureError::NotAKey},
        {"parallelism 2", secret_file_of(parallel_2), "correct horse", SignatureError::NotAKey},
        {"public key", secret_file_of(other_public), std::nullopt, SignatureError::NotAKey},
        {"one line", "untrusted comment: only", std::nullopt, SignatureError::NotAKey},
        {"no comment", "comment: x\n" + base64::encode(none.payload), std::nullopt,
         SignatureError::NotAKey},
        {"not UTF-8", "untrusted comment: \xff\n" + base64::encode(none.payload), std::nullopt,
         SignatureError::NotAKey},
    };
    for (const auto& c : cases) {
        const auto r = open(c.file, c.password);
        // Must stop the test here: reading error() of a result that holds a value is undefined.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(display(SignatureError::NeedsPassword),
              "the key file is encrypted and needs its password");
}

TEST(Checksum, HoldsOnlyForA158BytePayloadWithItsSum) {
    const auto m = make_key(std::nullopt);
    EXPECT_TRUE(sealed::checksum_holds(m.payload));
    auto p = m.payload;
    // Byte 60 is in the key id, which the sum covers although it is not secret.
    p[60] ^= 0x80;
    EXPECT_FALSE(sealed::checksum_holds(p));
    p = m.payload;
    // All 158 bytes are still right, so only the size test can refuse this one.
    p.push_back(0);
    EXPECT_FALSE(sealed::checksum_holds(p));
}

TEST(Signature, SignsAndChecksTheVersionAndKey) {
    const auto m = make_key(std::nullopt);
    const auto other = make_key(std::nullopt);
    const auto key = *open(m.secret_file, std::nullopt);
    const auto pub = *PublicKey::from_key_file(m.public_file);
    const std::string file = "the archive's bytes";
    // The digest is computed by the caller; sign never sees the file itself.
    const auto sig = key.sign(digest_of(file), {"Pelko.app.tar.gz", "1.2.3", 1700000000});
    ASSERT_TRUE(sig);

    EXPECT_TRUE(check(pub, *sig, file, "1.2.3"));
    EXPECT_TRUE(check(pub, "  " + *sig + "\n", file, "1.2.3"));
    // Fed in pieces of any size.
    auto c = SignatureCheck::make(pub, *sig);
    auto s = c->stream();
    // One byte at a time has to give the same digest as a single update.
    for (char ch : file)
        s->update(std::string_view(&ch, 1));
    EXPECT_TRUE(s->finish("1.2.3"));

    // Only the expected version differs, so both signatures hold and the comment decides. With a
    // byte added to the file the signature itself fails.
    EXPECT_EQ(check(pub, *sig, file, "1.2.4").error(), SignatureError::OtherVersion);
    EXPECT_EQ(check(pub, *sig, file + "x", "1.2.3").error(), SignatureError::NotVerified);
    // The one key signs every platform's file: a check for a file takes
    // only a signature naming that file.
    EXPECT_TRUE(check(pub, *sig, file, "1.2.3", "Pelko.app.tar.gz"));
    EXPECT_EQ(check(pub, *sig, file, "1.2.3", "Pelko_1.2.3_amd64.AppImage").error(),
              SignatureError::OtherFile);
    // Pins the order of the checks: the version is compared before the file name.
    EXPECT_EQ(check(pub, *sig, file, "1.2.4", "Pelko.app.tar.gz").error(),
              SignatureError::OtherVersion);
    // The other key has its own random id, so this is refused when the stream is opened, before
    // any hashing.
    EXPECT_EQ(check(*PublicKey::from_key_file(other.public_file), *sig, file, "1.2.3").error(),
              SignatureError::NotVerified);
    // A tab in the file name or a newline in the version would break the comment apart, so sign
    // refuses instead of escaping them.
    EXPECT_EQ(key.sign(digest_of(file), {"a\tb", "1.2.3", 1}).error(), SignatureError::NotVerified);
    EXPECT_EQ(key.sign(digest_of(file), {"a", "1.2.3\n", 1}).error(), SignatureError::NotVerified);
    EXPECT_EQ(signature::trusted_comment({"f", "1.0.0", 7}).value(),
              "timestamp:7\tfile:f\tversion:1.0.0");
    // Deterministic: the same inputs give the same bytes.
    EXPECT_EQ(key.sign(digest_of(file), {"Pelko.app.tar.gz", "1.2.3", 1700000000}), sig);
}

// A signature text re-signed with another trusted comment or payload.
std::string forged(const std::vector<std::uint8_t>& secret_payload, std::string_view file,
                   std::string_view algorithm, std::string_view comment,
                   std::optional<std::array<std::uint8_t, 8>> key_id = std::nullopt) {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    // The seed is read straight from the payload at 62, so the key must have been made without a
    // password.
    crypto_sign_seed_keypair(pk.data(), sk.data(), secret_payload.data() + 62);
    std::vector<std::uint8_t> payload(algorithm.begin(), algorithm.end());
    if (key_id)
        payload.insert(payload.end(), key_id->begin(), key_id->end());
    else
        payload.insert(payload.end(), secret_payload.begin() + 54, secret_payload.begin() + 62);
    std::array<std::uint8_t, 64> sig{};
    // "ED" signs the digest and any other tag the bytes themselves, so the signature is genuine
    // for the algorithm it names.
    if (algorithm == "ED") {
        const auto d = digest_of(file);
        crypto_sign_detached(sig.data(), nullptr, d.data(), d.size(), sk.data());
    } else {
        crypto_sign_detached(sig.data(), nullptr, as_bytes(file).data(), file.size(), sk.data());
    }
    payload.insert(payload.end(), sig.begin(), sig.end());
    // Signed over whatever comment is given, which lets a test reach the field checks with
    // comments trusted_comment would not write.
    std::vector<std::uint8_t> g(sig.begin(), sig.end());
    g.insert(g.end(), comment.begin(), comment.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, g.data(), g.size(), sk.data());
    return b64("untrusted comment: x\n" + base64::encode(payload) +
               "\ntrusted comment: " + std::string(comment) + "\n" + base64::encode(global) + "\n");
}

// The forged cases carry genuine signatures, so each refusal comes from the comment's fields, the
// algorithm or the key id.
TEST(Signature, RefusesTheShapesItDoesNotSign) {
    const auto m = make_key(std::nullopt);
    const auto pub = *PublicKey::from_key_file(m.public_file);
    const std::string file = "bytes";
    std::array<std::uint8_t, 8> other_id{1, 2, 3, 4, 5, 6, 7, 8};
    // The loop below asks for version 9.9.9. Two equal version fields are refused although both
    // match, since exactly one is required. "plain" parses but is turned down by stream(), as is
    // the other key id.
    struct Case {
        std::string name;
        std::string sig;
        SignatureError error;
    } cases[] = {
        {"good", forged(m.payload, file, "ED", "timestamp:1\tfile:f\tversion:1.2.3"),
         SignatureError::OtherVersion},  // expected 9.9.9 below
        {"two versions", forged(m.payload, file, "ED", "timestamp:1\tversion:9.9.9\tversion:9.9.9"),
         SignatureError::OtherVersion},
        {"no version", forged(m.payload, file, "ED", "timestamp:1\tfile:f"),
         SignatureError::OtherVersion},
        {"plain", forged(m.payload, file, "Ed", "version:9.9.9"), SignatureError::NotVerified},
        {"other key id", forged(m.payload, file, "ED", "version:9.9.9", other_id),
         SignatureError::NotVerified},
        {"4097 bytes", std::string(4097, 'A'), SignatureError::NotVerified},
        {"not base64", "not base64!", SignatureError::NotVerified},
        {"three lines", b64("untrusted comment: x\nAAAA\ntrusted comment: y\n"),
         SignatureError::NotVerified},
    };
    for (const auto& c : cases) {
        const auto r = check(pub, c.sig, file, "9.9.9");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // The order of the fields does not matter, and a comment without a timestamp is accepted.
    EXPECT_TRUE(check(pub, forged(m.payload, file, "ED", "version:9.9.9\tfile:f"), file, "9.9.9"));

    // Finished for the file "f" as well: exactly one "file:" field, naming
    // it byte for byte.
    const struct {
        // An empty `checked` means success. "f.tar.gz" begins with "f" but is not equal to it, and
        // of two file fields even a matching last one does not help.
        std::string_view name, comment;
        std::expected<void, SignatureError> checked;
    } files[] = {
        {"the file", "timestamp:1\tfile:f\tversion:9.9.9", {}},
        {"another file", "timestamp:1\tfile:g\tversion:9.9.9",
         std::unexpected(SignatureError::OtherFile)},
        {"a longer name", "timestamp:1\tfile:f.tar.gz\tversion:9.9.9",
         std::unexpected(SignatureError::OtherFile)},
        {"no file", "timestamp:1\tversion:9.9.9", std::unexpected(SignatureError::OtherFile)},
        {"two files", "file:g\tfile:f\tversion:9.9.9", std::unexpected(SignatureError::OtherFile)},
        {"another version", "file:f\tversion:9.9.8", std::unexpected(SignatureError::OtherVersion)},
    };
    for (const auto& c : files) {
        // Compares whole results, so success and the exact error are covered by one check.
        EXPECT_EQ(check(pub, forged(m.payload, file, "ED", c.comment), file, "9.9.9", "f"),
                  c.checked)
            << c.name;
    }
}

TEST(Minisign, VerifiesTheLibrarysSignatureAndSignsAlikeWithAnEncryptedKey) {
    // The exit status alone tells whether the program can be run; without it the test is skipped,
    // not failed.
    if (!run("minisign -v >/dev/null 2>&1"))
        GTEST_SKIP() << "minisign is not installed";
    TempDir dir;
    // A key encrypted here (N = 2^10); minisign reads its password piped.
    const auto made = make_key("pipe me");
    // The same pair goes to minisign as files and to the library as text, so both sign with one
    // key.
    dir.write("k.key", made.secret_file);
    dir.write("k.pub", made.public_file);
    const auto key = open(made.secret_file, "pipe me");
    ASSERT_TRUE(key);
    const auto pub = PublicKey::from_key_file(made.public_file);
    ASSERT_TRUE(pub);

    const std::string file(100000, 'z');
    const auto archive = dir.write("Pelko.app.tar.gz", file);
    const auto sig = key->sign(digest_of(file), {"Pelko.app.tar.gz", "1.2.3", 1700000000});
    ASSERT_TRUE(sig);
    const auto text = base64::decode(*sig);
    // minisign reads the four-line text itself, so the library's outer base64 layer is removed
    // first.
    dir.write("ours.minisig", text->text());
    const auto verified =
        run("minisign -V -p " + (dir.path / "k.pub").string() + " -m " + archive.string() + " -x " +
            (dir.path / "ours.minisig").string() + " 2>&1");
    // A value here already means that minisign accepted the signature. The next check is about the
    // comment it read from the text.
    ASSERT_TRUE(verified);
    EXPECT_NE(verified->find("Trusted comment: timestamp:1700000000\tfile:Pelko.app.tar.gz\t"
                             "version:1.2.3"),
              std::string::npos)
        << *verified;

    // minisign's own signature with the same comment: lines 2-4 alike.
    ASSERT_TRUE(run("printf 'pipe me\\n' | minisign -S -s " + (dir.path / "k.key").string() +
                    " -m " + archive.string() + " -x " + (dir.path / "theirs.minisig").string() +
                    " -t 'timestamp:1700000000\tfile:Pelko.app.tar.gz\tversion:1.2.3' "
                    ">/dev/null 2>&1"));
    const auto theirs = read(dir.path / "theirs.minisig");
    const std::string ours(text->text());
    // Compared from the first newline on, because the untrusted comments differ. The rest can be
    // equal because Ed25519 signatures are deterministic for the same key and message.
    EXPECT_EQ(ours.substr(ours.find('\n')), theirs.substr(theirs.find('\n')));
    // The other direction: minisign's text, wrapped in base64, passes the library's check.
    EXPECT_TRUE(check(*pub, b64(theirs), file, "1.2.3"));
}

}  // namespace
