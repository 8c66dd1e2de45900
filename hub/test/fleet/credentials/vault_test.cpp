#include "fleet/credentials/vault.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/golden_vault.hpp"

namespace hub::fleet::credentials::vault {
namespace {

namespace fs = std::filesystem;

// 32 bytes 0..31 in base64.
constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

class KeyFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("pelko-vault-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(std::string_view content) {
        auto p = dir_ / ("key" + std::to_string(n_++));
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    fs::path dir_;
    int n_ = 0;
};

TEST_F(KeyFiles, LoadsOnlyBase64OfExactly32Bytes) {
    struct Case {
        std::string content;
        bool loads;
    } cases[] = {
        {std::string(kKey), true},
        {std::string(kKey) + "\n", true},
        {" \t\r\n" + std::string(kKey) + " \r\n\f", true},
        {std::string(kKey.substr(0, 43)), false},                   // "=" missing
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", false},    // 31 bytes
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", false},    // 33 bytes
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", false},    // trailing bits
        {"AAECAwQFBgcICQoLDA0O DxAREhMUFRYXGBkaGxwdHh8=", false},   // inner space
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\v", false},  // not stripped
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-h8=", false},    // URL alphabet
        {"", false},
    };
    for (const auto& c : cases) {
        auto v = Vault::from_key_file(write(c.content));
        ASSERT_EQ(v.has_value(), c.loads) << c.content;
        if (!c.loads) {
            EXPECT_EQ(v.error().kind, Error::Kind::KeyFormat);
            EXPECT_EQ(display(v.error()),
                      "the credential key file does not hold a base64-encoded 32-byte key");
        }
    }
}

TEST_F(KeyFiles, MissingFileNamesTheReason) {
    auto v = Vault::from_key_file(dir_ / "absent");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, Error::Kind::KeyFile);
    EXPECT_EQ(display(v.error()),
              "the credential key file cannot be read (No such file or directory)");
}

TEST_F(KeyFiles, KeyIdFollowsTheKey) {
    auto a = Vault::from_key_file(write(kKey));
    auto b = Vault::from_key_file(write(std::string(kKey) + "\n"));
    auto other = Vault::from_key_file(write("AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));
    ASSERT_TRUE(a && b && other);
    EXPECT_EQ((*a)->key_id().size(), 16u);
    EXPECT_EQ((*a)->key_id().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ((*a)->key_id(), (*b)->key_id());
    EXPECT_NE((*a)->key_id(), (*other)->key_id());
}

std::array<std::uint8_t, 32> key_bytes(std::uint8_t first) {
    std::array<std::uint8_t, 32> k{};
    for (int i = 0; i < 32; ++i) {
        k[i] = static_cast<std::uint8_t>(i);
    }
    k[0] = first;
    return k;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Vault, OpensOnlyUnderTheSameKeyAndContext) {
    auto vault = Vault::from_key(key_bytes(0));
    auto other = Vault::from_key(key_bytes(1));
    auto sealed = vault->seal(as_bytes("hunter2"), "ctx:a");
    ASSERT_TRUE(sealed);
    auto opened = vault->open(*sealed, "ctx:a");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->text(), "hunter2");

    auto again = vault->seal(as_bytes("hunter2"), "ctx:a");
    EXPECT_NE(again->nonce(), sealed->nonce());
    EXPECT_NE(again->ciphertext(), sealed->ciphertext());

    EXPECT_EQ(other->open(*sealed, "ctx:a").error().kind, Error::Kind::WrongKey);
    EXPECT_EQ(vault->open(*sealed, "ctx:b").error().kind, Error::Kind::Decrypt);
}

TEST(Vault, EmptySecretSealsToTheTagAlone) {
    auto vault = Vault::from_key(key_bytes(0));
    auto sealed = vault->seal({}, "ctx");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->ciphertext().size(), 16u);
    EXPECT_EQ(sealed->to_bytes().size(), 26u + 16 + 16);
    auto opened = vault->open(*sealed, "ctx");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

TEST(Vault, AnyFlippedBitFailsToOpen) {
    auto vault = Vault::from_key(key_bytes(0));
    auto sealed = vault->seal(as_bytes("s3cret"), "ctx");
    auto bytes = sealed->to_bytes();
    const std::size_t nonce_at = 2 + sealed->key_id().size();
    for (std::size_t i = nonce_at; i < bytes.size(); ++i) {
        for (int bit = 0; bit < 8; bit += 3) {
            auto changed = bytes;
            changed[i] ^= static_cast<std::uint8_t>(1 << bit);
            auto read = Sealed::from_bytes(changed);
            ASSERT_TRUE(read);
            EXPECT_EQ(vault->open(*read, "ctx").error().kind, Error::Kind::Decrypt) << i;
        }
    }
}

TEST(Sealed, ByteFormReadsBackAndRefusesMalformedValues) {
    auto vault = Vault::from_key(key_bytes(0));
    auto sealed = vault->seal(as_bytes("x"), "ctx");
    auto bytes = sealed->to_bytes();
    EXPECT_EQ(Sealed::from_bytes(bytes), *sealed);

    auto with = [&](auto edit) {
        auto b = bytes;
        edit(b);
        return b;
    };
    const std::vector<std::uint8_t> bad[] = {
        {},
        with([](auto& b) { b[0] = 0; }),
        with([](auto& b) { b[0] = 2; }),
        with([](auto& b) { b[1] = 0; }),
        with([](auto& b) { b[2] = 0xFF; }),                                     // key id not UTF-8
        std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 2 + 16 + 23),  // short nonce
        std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 2 + 16 + 24 + 15),
    };
    for (const auto& b : bad) {
        auto r = Sealed::from_bytes(b);
        ASSERT_FALSE(r) << b.size();
        EXPECT_EQ(r.error().kind, Error::Kind::Malformed);
    }
}

TEST(Vault, OpensAValueSealedUnderAFixedKeyAndContext) {
    auto vault = Vault::from_key(test::golden::vault_key());
    EXPECT_EQ(vault->key_id(), test::golden::kKeyId);
    auto sealed = Sealed::from_bytes(
        test::golden::bytes("0110306339363939353633663333366336634041424344454647"
                            "48494a4b4c4d4e4f5051525354555657a0516050a08c187fe1d4"
                            "f3dbd7e812767e9b46284fe426870f7e1fb473e2"));
    ASSERT_TRUE(sealed);
    auto opened = vault->open(*sealed, "golden:generic");
    ASSERT_TRUE(opened) << display(opened.error());
    EXPECT_EQ(opened->text(), "the plain text");
}

std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    for (auto c : b) {
        out += fmt::format("{:02x}", c);
    }
    return out;
}

// Runs python3 with PyNaCl on the sealed value; returns its output. The
// key id and the associated data are rebuilt from their layout and literal
// labels, so that a changed label in the vault shows here.
std::string open_with_pynacl(const std::array<std::uint8_t, 32>& key, const Sealed& sealed,
                             std::string_view context) {
    std::string script = fmt::format(
        "import hashlib,struct,sys\n"
        "from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt as d\n"
        "key=bytes.fromhex('{}')\n"
        "label=b'pelko-hub sealed secret v01'\n"
        "kid=hashlib.sha256(b'pelko-hub credential key v1'+key).hexdigest()[:16].encode()\n"
        "if kid!=b'{}':\n"
        "  print('other key id')\n"
        "  sys.exit()\n"
        "ctx=b'{}'\n"
        "ad=struct.pack('>Q',len(label))+label+struct.pack('>Q',len(kid))+kid+"
        "struct.pack('>Q',len(ctx))+ctx\n"
        "try:\n"
        "  print(d(bytes.fromhex('{}'),ad,bytes.fromhex('{}'),key).decode())\n"
        "except Exception as e:\n"
        "  print('refused')\n",
        hex(key), sealed.key_id(), context, hex(sealed.ciphertext()), hex(sealed.nonce()));
    // Debian's interpreter, which carries python3-nacl.
    std::string cmd = "/usr/bin/python3 -c \"$PELKO_SCRIPT\"";
    ::setenv("PELKO_SCRIPT", script.c_str(), 1);
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) {
            out.append(buf, n);
        }
        ::pclose(p);
    }
    return out;
}

TEST(Vault, AnIndependentImplementationOpensWhatItSealed) {
    auto key = key_bytes(7);
    auto vault = Vault::from_key(key);
    auto sealed = vault->seal(as_bytes("correct horse"), "pelko.test:device:ssh_password");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(open_with_pynacl(key, *sealed, "pelko.test:device:ssh_password"), "correct horse\n");
    EXPECT_EQ(open_with_pynacl(key, *sealed, "pelko.test:device:rdp_password"), "refused\n");
}

}  // namespace
}  // namespace hub::fleet::credentials::vault
