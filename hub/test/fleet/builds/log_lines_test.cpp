// Builder text as the hub keeps it: key files made here by the real tools
// dropped whole (also over two reports), control sequences and invisible
// characters read away without hiding a secret, signature values redacted,
// and the bounds on lines and reports.

#include "fleet/builds/log_lines.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/builds/draw.hpp"
#include "fleet/builds/hidden_text.hpp"

namespace hub::fleet::builds::log_lines {
namespace {

namespace fs = std::filesystem;
using hidden_text::Mode;

constexpr std::string_view kKeyBlock = "[redacted: private key block]";

// A folder of its own for the key files, removed afterwards.
class KeyFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pelko-keys-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        sh("gpgconf --homedir " + (dir_ / "gpg").string() + " --kill gpg-agent");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Runs the command in the folder; its standard output.
    std::string sh(const std::string& command) {
        const std::string line = "cd " + dir_.string() + " && (" + command + ") 2>/dev/null";
        std::string out;
        FILE* p = ::popen(line.c_str(), "r");
        if (!p) {
            return out;
        }
        std::array<char, 4096> buffer{};
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0) {
            out.append(buffer.data(), n);
        }
        ::pclose(p);
        return out;
    }

    std::string file(const std::string& name) {
        std::ifstream in(dir_ / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line)) {
        out.push_back(line);
    }
    return out;
}

TEST_F(KeyFiles, AreDroppedWholeWhateverTheTool) {
    sh("openssl genrsa -traditional -aes128 -passout pass:build-pass -out rsa.pem 2048");
    sh("ssh-keygen -q -t ed25519 -N '' -C ci@builder -f ed");
    sh("puttygen ed -O private -o ed.ppk");
    // SSH.COM files hold RSA keys, not Ed25519 ones.
    sh("ssh-keygen -q -t rsa -b 2048 -N '' -f rsa && puttygen rsa -O private-sshcom -o rsa.sshcom");
    sh("mkdir -m 700 gpg && gpg --homedir gpg --batch --pinentry-mode loopback --passphrase '' "
       "--quick-gen-key 'CI <ci@example.org>' default default never && gpg --homedir gpg "
       "--batch --pinentry-mode loopback --passphrase '' --armor --export-secret-keys > gpg.asc");
    sh("minisign -G -W -p minisign.pub -s minisign.key");

    for (const char* name : {"rsa.pem", "ed", "ed.ppk", "rsa.sshcom", "gpg.asc", "minisign.key"}) {
        const std::vector<std::string> key = lines_of(file(name));
        ASSERT_GE(key.size(), 2u) << name << " was not made";
        std::vector<std::string> report{"signing the release"};
        report.insert(report.end(), key.begin(), key.end());
        report.push_back("upload done");

        auto cleaned = clean_all(report, std::nullopt);
        ASSERT_TRUE(cleaned) << name;
        EXPECT_FALSE(cleaned->block) << name;
        std::size_t markers = 0;
        for (const std::string& kept : cleaned->lines) {
            if (kept == kKeyBlock) {
                ++markers;
            }
        }
        EXPECT_EQ(markers, 1u) << name;
        EXPECT_EQ(cleaned->lines.front(), "signing the release") << name;
        EXPECT_EQ(cleaned->lines.back(), "upload done") << name;
        // Nothing else stays but the public head of a PuTTY file, which
        // comes before its private lines.
        const auto secret_from = std::find_if(key.begin(), key.end(), [](const std::string& l) {
            return l.starts_with("Private-Lines:");
        });
        for (const std::string& kept : cleaned->lines) {
            if (kept == kKeyBlock || kept == "signing the release" || kept == "upload done") {
                continue;
            }
            EXPECT_EQ(std::string(name), "ed.ppk") << kept;
            EXPECT_EQ(std::find(secret_from, key.end(), kept), key.end()) << kept;
        }
    }
}

TEST_F(KeyFiles, SpanTwoReports) {
    sh("openssl genrsa -traditional -aes128 -passout pass:build-pass -out rsa.pem 2048");
    const std::vector<std::string> key = lines_of(file("rsa.pem"));
    ASSERT_GT(key.size(), 10u);
    const std::vector<std::string> first(key.begin(), key.begin() + 8);
    std::vector<std::string> second(key.begin() + 8, key.end());
    second.push_back("notarising");

    auto a = clean_all(first, std::nullopt);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->lines, std::vector<std::string>{std::string(kKeyBlock)});
    ASSERT_TRUE(a->block);
    EXPECT_EQ(*a->block, 200 - 7);

    auto b = clean_all(second, a->block);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->lines, std::vector<std::string>{"notarising"});
    EXPECT_FALSE(b->block);
}

TEST_F(KeyFiles, EncodedMinisignSecretKeysAreRedacted) {
    sh("minisign -G -W -p minisign.pub -s minisign.key");
    const std::string secret = sh("base64 -w0 minisign.key");
    const std::string pub = sh("base64 -w0 minisign.pub");
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(redact("MINISIGN_SECRET_KEY " + secret), "[redacted]");
    // A public key file so encoded is no secret: rule out the whole-line refusal.
    EXPECT_TRUE(redact("pub " + pub).starts_with("pub ")) << redact("pub " + pub);
    // The raw secret key line alone.
    const std::vector<std::string> raw = lines_of(file("minisign.key"));
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(redact("key " + raw[1]), "[redacted]");
}

TEST(KeyBlock, EndsAfterTwoHundredBodyLines) {
    std::vector<std::string> report{"-----BEGIN PRIVATE KEY-----"};
    for (int i = 0; i < 200; ++i) {
        report.push_back(std::string(64, 'A'));
    }
    report.push_back("line201");
    report.push_back("-----END PRIVATE KEY-----");
    auto cleaned = clean_all(report, std::nullopt);
    ASSERT_TRUE(cleaned);
    ASSERT_EQ(cleaned->lines.size(), 3u);
    EXPECT_EQ(cleaned->lines[0], kKeyBlock);
    EXPECT_EQ(cleaned->lines[1], "line201");
    EXPECT_FALSE(cleaned->block);
}

// Key files printed after prefixes of many shapes (times, step numbers,
// services, names in brackets, labels, log levels, two of them, blanks;
// loggers that quote each line or glue their prefix to it, JSON loggers
// and log files, compose services without a number, coloured as compose
// colours them),
// each line's own, in one report or split over two at any line: every
// line of the block goes, and the line after it stays. The seed is
// printed so that a failure can be drawn again.
TEST(KeyBlock, DropsBlocksAfterPrefixesDrawnAtRandom) {
    test::Draw pick;
    SCOPED_TRACE(testing::Message() << "seed " << pick.seed());
    const auto digits = [&](std::size_t n) {
        std::string out;
        while (out.size() < n) {
            out.push_back(static_cast<char>('0' + pick(10)));
        }
        return out;
    };
    const std::array<std::string_view, 4> names = {"build", "remote", "stdout", "deploy"};
    // What a line's own text stands between.
    struct Shape {
        std::function<std::string()> before;
        std::string after;
    };
    const auto time = [&] { return "2027-01-02T09:22:" + digits(2) + "." + digits(3) + "Z"; };
    const std::array<Shape, 19> shapes = {{
        {[&] { return "2027-01-02T09:" + digits(2) + ":" + digits(2) + "." + digits(7) + "Z "; }},
        {[&] {
            return "#" + digits(1 + pick(2)) + " " + digits(1 + pick(3)) + "." + digits(3) + " ";
        }},
        {[&] { return std::string(names[pick(names.size())]) + "-" + digits(1) + "  | "; }},
        {[&] { return "[" + std::string(names[pick(names.size())]) + "] "; }},
        {[&] { return std::string(names[pick(names.size())]) + ": "; }},
        {[&] { return "2027-01-02 09:22:" + digits(2) + "," + digits(3) + " INFO "; }},
        {[&] { return "[2027-01-02T09:22:" + digits(2) + "." + digits(3) + "Z] "; }},
        {[&] { return "2027-01-02T09:22:01." + digits(7) + "Z app-" + digits(1) + "  | "; }},
        {[&] { return std::string(pick(2) == 0 ? "\t" : "    "); }},
        {[&] { return "time=\"" + time() + "\" level=info msg=\""; }, "\""},
        {[&] { return std::string("level=info msg="); }},
        {[&] { return std::string("level=info msg="); }, " caller=main.go:12 took=1.2s"},
        {[&] {
            return std::string(names[pick(names.size())]) + std::string(1 + pick(6), ' ') + "| ";
        }},
        {[&] { return "{\"level\":\"info\",\"ts\":\"" + time() + "\",\"msg\":\""; }, "\"}"},
        {[&] { return std::string("INFO:root:"); }},
        {[&] { return "time=\"" + time() + "\" level=info msg=\""; },
         "\" caller=main.go:12 took=1.2s"},
        {[&] { return std::string("{\"level\":\"info\",\"msg\":\""); }, "\",\"ts\":1767345721.2}"},
        {[&] { return std::string("{\"log\":\""); },
         "\\n\",\"stream\":\"stdout\",\"time\":\"2027-01-02T09:22:01.123456789Z\"}"},
        {[&] {
            return std::string("\x1b[36m") + std::string(names[pick(names.size())]) + "  |\x1b[0m ";
        }},
    }};
    const std::array<std::string_view, 6> kinds = {
        "RSA PRIVATE KEY", "OPENSSH PRIVATE KEY",   "EC PRIVATE KEY",
        "PRIVATE KEY",     "ENCRYPTED PRIVATE KEY", "PGP PRIVATE KEY BLOCK"};
    const std::string_view base64 =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto material = [&](std::size_t n) {
        std::string out;
        while (out.size() < n) {
            out.push_back(base64[pick(base64.size())]);
        }
        return out;
    };
    for (int i = 0; i < 1000; ++i) {
        const Shape& shape = shapes[pick(shapes.size())];
        const auto shaped = [&](const std::string& own) {
            return shape.before() + own + shape.after;
        };
        const std::string_view kind = kinds[pick(kinds.size())];
        std::vector<std::string> lines{shaped("-----BEGIN " + std::string(kind) + "-----")};
        std::vector<std::string> secret;
        const auto add = [&](const std::string& own) {
            lines.push_back(shaped(own));
            // The prefix alone stands for a blank line, which runners may
            // print without its last blank.
            if (own.empty() && pick(2) == 0) {
                lines.back().erase(lines.back().find_last_not_of(" \t") + 1);
            }
        };
        if (kind == "PGP PRIVATE KEY BLOCK") {
            if (pick(2) == 0) {
                add("Version: GnuPG v2");
            }
            add("");
        } else if (kind == "RSA PRIVATE KEY" && pick(2) == 0) {
            add("Proc-Type: 4,ENCRYPTED");
            add("DEK-Info: AES-128-CBC," + material(32));
            add("");
        }
        const std::size_t width = kind == "OPENSSH PRIVATE KEY" ? 70 : 64;
        for (std::size_t n = 1 + pick(30); n > 0; --n) {
            secret.push_back(material(width));
            add(secret.back());
        }
        // The last line ends in padding or not, as the key's length makes it.
        secret.push_back(material(4 + pick(width - 8)) + std::string(pick(3), '='));
        add(secret.back());
        if (kind == "PGP PRIVATE KEY BLOCK") {
            secret.push_back("=" + material(4));
            add(secret.back());
        }
        lines.push_back(shaped("-----END " + std::string(kind) + "-----"));
        const std::string after = shaped("key written");
        lines.push_back(after);

        // One report, or two split at a line drawn.
        const std::size_t split = pick(lines.size() + 1);
        auto first = clean_all({lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(split)},
                               std::nullopt);
        ASSERT_TRUE(first);
        auto second = clean_all({lines.begin() + static_cast<std::ptrdiff_t>(split), lines.end()},
                                first->block);
        ASSERT_TRUE(second);
        std::vector<std::string> stored = first->lines;
        stored.insert(stored.end(), second->lines.begin(), second->lines.end());
        ASSERT_EQ(stored,
                  (std::vector<std::string>{std::string(kKeyBlock), Readings::of(after).texts[0]}))
            << lines[0] << " split at " << split;
        EXPECT_FALSE(second->block);
    }
}

// A block after a logger's prefix reaches as far as a plain one: its 201st
// line after the BEGIN line is no longer dropped, and a body line there is
// masked where it stands in the logger's message.
TEST(KeyBlock, ReachesTwoHundredLinesAfterALoggersPrefix) {
    const std::string body = "MIIEowIBAAKCAQEAx8aZr1Q2vB7n+3kP0sYtLmN9wE5uJ4hG6fD2cX1zR8bT7yVq";
    for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
             {"level=info msg=", ""}, {"time=\"2027-01-02T09:22:01Z\" level=info msg=\"", "\""}}) {
        std::vector<std::string> report{before + "-----BEGIN RSA PRIVATE KEY-----" + after};
        for (int i = 0; i < 200; ++i) {
            report.push_back(before + body + after);
        }
        report.push_back(before + body + after);
        auto cleaned = clean_all(report, std::nullopt);
        ASSERT_TRUE(cleaned);
        EXPECT_EQ(cleaned->lines, (std::vector<std::string>{std::string(kKeyBlock),
                                                            before + "[redacted]" + after}));
        EXPECT_FALSE(cleaned->block);
    }
}

TEST(KeyBlock, OpensWhereTheLineAsShownBeginsOne) {
    // Colours, or an invisible character, split the marks of the raw line.
    for (const std::string begin : {"\x1b[1;31m-----BEGIN OPENSSH \x1b[0mPRIVATE KEY-----",
                                    "-----BEGIN OPENSSH PRIV\u200bATE KEY-----",
                                    "-----BEGIN OPENSSH PRIV\u180bATE KEY-----"}) {
        auto cleaned =
            clean_all({begin, "b3BlbnNzaC1rZXk=", "-----END OPENSSH PRIVATE KEY-----", "after"},
                      std::nullopt);
        ASSERT_TRUE(cleaned);
        EXPECT_EQ(cleaned->lines, (std::vector<std::string>{std::string(kKeyBlock), "after"}))
            << begin;
    }
}

// One raw line and what the log keeps of it.
struct Kept {
    std::string raw;
    std::string kept;
};

void expect_kept(std::span<const Kept> cases) {
    for (const Kept& c : cases) {
        auto cleaned = clean_all({c.raw}, std::nullopt);
        ASSERT_TRUE(cleaned);
        ASSERT_EQ(cleaned->lines.size(), 1u) << c.raw;
        EXPECT_EQ(cleaned->lines[0], c.kept) << c.raw;
    }
}

TEST(Cleaning, ReadsTextAsATerminalShowsIt) {
    const Kept cases[] = {
        {"\x1b[1;32mok\x1b[0m 12 tests", "ok 12 tests"},
        {"\x1b]0;window title\x07step 3", "step 3"},
        {"abc\u200bdef", "abcdef"},
        {"a\tb", "a\tb"},
        {"a\rb\x07"
         "c\x7f"
         "d",
         "a b c d"},
        // A backspace lets the next character take the place before it, as
        // man's bold and a spinner write them.
        {"N\bNA\bAM\bME\bE", "NAME"},
        {"abc\b\bX", "aXc"},
        {"\b\bab\b", "ab"},
        // The plain reading reads "paword", the letters reading "password".
        {"pa\x1b[1ssword=hunter22", "[redacted]"},
        {"GET /r?signature=abc123&expires=1", "GET /r?signature=[redacted]&expires=1"},
        {"Signature: 'abc123'", "Signature: '[redacted]'"},
        {"u?X-Sig%3D1&Signature%3Dabc123%26x=1", "u?X-Sig%3D1&Signature%3D[redacted]%26x=1"},
        {"the signature check passed", "the signature check passed"},
    };
    expect_kept(cases);
    // A line that cleans down to white space is not kept.
    auto blank = clean_all({"\x1b[0m  \u200b"}, std::nullopt);
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->lines.empty());
}

TEST(Cleaning, RedactsBareCloudAccessKeys) {
    const Kept cases[] = {
        {"AKIAIOSFODNN7EXAMPLE wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "[redacted] [redacted]"},
        {"session ASIAY34FZKBOKMUTVV7A in use", "session [redacted] in use"},
        {"s3://b/AKIAIOSFODNN7EXAMPLE/x", "s3://b/[redacted]/x"},
        {"creds (wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY).", "creds ([redacted])."},
        // Wherever they stand: in a path, after a word, before padding.
        {"creds/wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "creds/[redacted]"},
        {"s3://bucket/wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY/x", "s3://bucket/[redacted]/x"},
        {"v=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY=", "v=[redacted]="},
        {"keyAKIAIOSFODNN7EXAMPLE", "key[redacted]"},
        {"id=AKIAIOSFODNN7EXAMPLEkey", "id=[redacted]key"},
        // A key id inside a secret key: one marker covers both.
        {"creds wJalrXUt/AKIAIOSFODNN7EXAMPLE/bPxRfiCYEX done", "creds [redacted] done"},
        // Of other lengths, alphabets or mixes they are something else.
        {"AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"},
        {"AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPL"},
        {"AKIAiOSFODNN7EXAMPLE", "AKIAiOSFODNN7EXAMPLE"},
        {"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEYxyz",
         "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEYxyz"},
        {"commit 9fceb02d0ae598e95dc970b74767f19372d61af8",
         "commit 9fceb02d0ae598e95dc970b74767f19372d61af8"},
        {"sha1 DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
         "sha1 DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"integrity sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=",
         "integrity sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
        {"src/fleet/builds/publishing/transfer/abc", "src/fleet/builds/publishing/transfer/abc"},
        // One padded base64 value: 40 characters after a '/' inside it are no key.
        {"sha256-47/EQpj8HBSaTImW+5JCeuQeRkm5NMpJWZG3hSuFUab=",
         "sha256-47/EQpj8HBSaTImW+5JCeuQeRkm5NMpJWZG3hSuFUab="},
        {"checkout 9fceb02d0ae598e95dc970b74767f19372d61af8/src",
         "checkout 9fceb02d0ae598e95dc970b74767f19372d61af8/src"},
    };
    expect_kept(cases);
}

// Keys and commits made as the shared table says, so that the front end's
// test reads the same ones.
class TableBytes {
  public:
    explicit TableBytes(std::uint32_t seed) : x_(seed) {}

    std::vector<unsigned char> take(std::size_t n) {
        std::vector<unsigned char> out(n);
        for (auto& b : out) {
            x_ ^= x_ << 13;
            x_ ^= x_ >> 17;
            x_ ^= x_ << 5;
            b = static_cast<unsigned char>(x_ >> 24);
        }
        return out;
    }

  private:
    std::uint32_t x_;
};

std::string base64(const std::vector<unsigned char>& bytes) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) {
            out.push_back(alphabet[(v >> shift) & 63]);
        }
    }
    return out;
}

std::string hex(const std::vector<unsigned char>& bytes, bool upper) {
    const std::string_view digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

boost::json::object read_table(const std::string& name) {
    std::ifstream in(std::string(PELKO_SOURCE_DIR) + "/hub/test/fleet/builds/" + name);
    std::stringstream read;
    read << in.rdbuf();
    return boost::json::parse(read.str()).as_object();
}

std::string with(std::string line, std::string_view key) {
    line.replace(line.find("KEY"), 3, key);
    return line;
}

// Whether the key in the line went under one marker in what the log kept
// of it, which may also cover a path segment beside it that the key could
// not be told apart from.
bool masked_in(std::string_view out, std::string_view line) {
    const std::string_view before = line.substr(0, line.find("KEY"));
    const std::string_view after = line.substr(line.find("KEY") + 3);
    const std::size_t at = out.find("[redacted]");
    return at != std::string_view::npos && before.starts_with(out.substr(0, at)) &&
           after.ends_with(out.substr(at + std::string_view("[redacted]").size()));
}

bool masked(std::string_view line, std::string_view key) {
    auto cleaned = clean_all({with(std::string(line), key)}, std::nullopt);
    return cleaned && cleaned->lines.size() == 1 && masked_in(cleaned->lines[0], line);
}

TEST(Cleaning, RedactsGeneratedSecretKeysWhereverTheyStand) {
    const auto table = read_table("cloud_keys.json");

    TableBytes bytes(static_cast<std::uint32_t>(table.at("seed").as_int64()));
    std::vector<std::string> keys;
    for (std::int64_t i = 0; i < table.at("keys").as_int64(); ++i) {
        keys.push_back(base64(bytes.take(30)));
    }
    std::vector<std::string> commits;
    for (std::int64_t i = 0; i < table.at("commits").as_int64(); ++i) {
        commits.push_back(hex(bytes.take(20), i % 2 == 1));
    }
    ASSERT_EQ(keys.front(), table.at("firstKey").as_string());

    const auto slash_ended = [](std::string_view k) { return k.front() == '/' || k.back() == '/'; };
    const auto separator_ended = [](std::string_view k) {
        return k.front() == '/' || k.back() == '/' || k.front() == '+' || k.back() == '+';
    };
    const auto digitless = [](std::string_view k) {
        return std::none_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // About one key in 32 begins or ends with '/', as many with '+', and one
    // in 900 holds no digit: the corpus must hold some of each.
    ASSERT_GT(std::count_if(keys.begin(), keys.end(), slash_ended), 20);
    ASSERT_GT(std::count_if(keys.begin(), keys.end(), separator_ended) -
                  std::count_if(keys.begin(), keys.end(), slash_ended),
              20);
    ASSERT_GT(std::count_if(keys.begin(), keys.end(), digitless), 0);

    for (const auto& entry : table.at("lines").as_array()) {
        const auto& shape = entry.as_object();
        const std::string line(shape.at("line").as_string());
        // Where a key's '/' or '+' may read as what stands beside it.
        const auto* skip = shape.if_contains("skipSignAt");
        const auto sign_at = [&](std::string_view k) {
            const auto sign = [](char c) { return c == '/' || c == '+'; };
            return skip != nullptr && ((skip->as_string() != "end" && sign(k.front())) ||
                                       (skip->as_string() != "start" && sign(k.back())));
        };
        std::vector<std::string> leaks;
        for (const std::string& key : keys) {
            if (sign_at(key)) {
                continue;
            }
            if (!masked(line, key)) {
                leaks.push_back(with(line, key));
            }
        }
        EXPECT_TRUE(leaks.empty())
            << shape.at("name").as_string() << ": " << leaks.size() << " keys kept, the first "
            << (leaks.empty() ? std::string() : leaks.front());
        for (const std::string& commit : commits) {
            auto cleaned = clean_all({with(line, commit)}, std::nullopt);
            ASSERT_TRUE(cleaned);
            // Kept as a terminal shows it.
            EXPECT_EQ(cleaned->lines,
                      std::vector<std::string>{Readings::of(with(line, commit)).texts[0]});
        }
    }
}

// A key drawn as the table of spelt keys says, and how much likelier a key
// of equally likely characters is to be spelt by its kinds.
struct SpeltKey {
    std::string text;
    double weight = 1;
};

std::vector<SpeltKey> spelt_keys(const boost::json::object& table) {
    std::vector<std::string> kinds;
    for (const auto& k : table.at("kinds").as_array()) {
        kinds.emplace_back(k.as_string());
    }
    const auto row = [](const boost::json::value& v) {
        std::vector<int> out;
        for (const auto& w : v.as_array()) {
            out.push_back(static_cast<int>(w.as_int64()));
        }
        return out;
    };
    const std::vector<int> first = row(table.at("first"));
    std::vector<std::vector<int>> after;
    for (const auto& r : table.at("after").as_array()) {
        after.push_back(row(r));
    }
    TableBytes bytes(static_cast<std::uint32_t>(table.at("seed").as_int64()));
    std::vector<SpeltKey> keys(static_cast<std::size_t>(table.at("keys").as_int64()));
    for (SpeltKey& key : keys) {
        const std::vector<int>* weights = &first;
        while (key.text.size() < 40) {
            int pick = bytes.take(1)[0];
            std::size_t kind = 0;
            while (pick >= (*weights)[kind]) {
                pick -= (*weights)[kind++];
            }
            const std::string& chars = kinds[kind];
            key.text.push_back(chars[bytes.take(1)[0] % chars.size()]);
            key.weight *= (static_cast<double>(chars.size()) / 64) / ((*weights)[kind] / 256.0);
            weights = &after[kind];
        }
    }
    return keys;
}

std::uint32_t fnv1a(std::uint32_t hash, std::string_view text) {
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return hash;
}

// Keys spelt much as names are, most of them with the slashes of a path:
// how often one is left unmasked, weighed back to keys of equally likely
// characters, stays at what the spelling score promises, and the lines
// kept are those the front end keeps.
TEST(Cleaning, LeavesFewRandomKeysInPathLikeWindowsUnmasked) {
    const auto table = read_table("spelt_keys.json");
    const std::vector<SpeltKey> keys = spelt_keys(table);
    ASSERT_EQ(keys.front().text, table.at("firstKey").as_string());
    const auto path_like = [](const SpeltKey& k) {
        return std::count(k.text.begin() + 1, k.text.end() - 1, '/') >= 2;
    };
    ASSERT_GT(std::count_if(keys.begin(), keys.end(), path_like), keys.size() / 2);
    const double at_most = 1.0 / static_cast<double>(table.at("atMostOneIn").as_int64());

    for (const auto& entry : table.at("lines").as_array()) {
        const auto& shape = entry.as_object();
        const std::string line(shape.at("line").as_string());
        std::int64_t kept = 0;
        double unmasked = 0;
        std::uint32_t digest = 2166136261u;
        for (const SpeltKey& key : keys) {
            auto cleaned = clean_all({with(line, key.text)}, std::nullopt);
            ASSERT_TRUE(cleaned);
            ASSERT_EQ(cleaned->lines.size(), 1u);
            digest = fnv1a(fnv1a(digest, cleaned->lines[0]), "\n");
            if (!masked_in(cleaned->lines[0], line)) {
                ++kept;
                unmasked += key.weight;
            }
        }
        const double rate = unmasked / static_cast<double>(keys.size());
        EXPECT_LT(rate, at_most) << shape.at("name").as_string() << ": one random key in "
                                 << 1 / rate << " is left unmasked";
        EXPECT_EQ(kept, shape.at("kept").as_int64()) << shape.at("name").as_string();
        EXPECT_EQ(digest, shape.at("digest").as_int64()) << shape.at("name").as_string();
    }
}

std::vector<std::string> strings(const boost::json::value& list) {
    std::vector<std::string> out;
    for (const auto& v : list.as_array()) {
        out.emplace_back(v.as_string());
    }
    return out;
}

// What the log keeps of each line of a report, cleaned one after another
// with the job's key block (and a public key file's block) carried from
// line to line, as the front end
// redacts the lines of a job: the marker for a line that opens or lies
// inside a key block (the hub stores the block's marker for the first and
// nothing for the others).
std::vector<std::string> kept_line_by_line(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    KeyBlock block;
    PublicBlock public_block = 0;
    for (const std::string& line : lines) {
        auto cleaned = clean_all({line}, block, public_block);
        EXPECT_TRUE(cleaned);
        if (!cleaned) {
            return out;
        }
        block = cleaned->block;
        public_block = cleaned->public_block;
        out.push_back(cleaned->lines.empty() || cleaned->lines[0] == kKeyBlock
                          ? std::string(kMarker)
                          : cleaned->lines[0]);
    }
    return out;
}

// Lines that mix a secret of one of 102 kinds with ordinary text, made as
// the table says: every secret goes under a marker, and what is kept hashes
// to the table's digest, as what the front end's redaction keeps does.
TEST(Cleaning, MasksGeneratedMixedLinesAsTheFrontEndDoes) {
    const auto table = read_table("mixed_lines.json");
    const auto& kinds = table.at("kinds").as_array();
    ASSERT_EQ(kinds.size(), 102u);
    TableBytes bytes(static_cast<std::uint32_t>(table.at("seed").as_int64()));
    std::vector<std::int64_t> leaks(kinds.size(), 0);
    std::vector<std::string> first_leak(kinds.size());
    std::uint32_t digest = 2166136261u;
    for (std::int64_t i = 0; i < table.at("lines").as_int64(); ++i) {
        const std::size_t pick = bytes.take(1)[0] % kinds.size();
        const auto& kind = kinds[pick].as_object();
        const std::string alphabet(kind.at("alphabet").as_string());
        std::string secret;
        while (secret.size() < static_cast<std::size_t>(kind.at("length").as_int64())) {
            secret.push_back(alphabet[bytes.take(1)[0] % alphabet.size()]);
        }
        std::string written = secret;
        // What stays readable of the secret: all of it, or where it is
        // overstruck, either part.
        std::vector<std::string> readable{secret};
        if (const auto* at = kind.if_contains("overstrikeAt")) {
            const auto k = static_cast<std::size_t>(at->as_int64());
            written.insert(k, "x\b");
            readable = {secret.substr(0, k), secret.substr(k)};
        }
        std::string line(kind.at("line").as_string());
        line.replace(line.find("SECRET"), 6, written);
        // Some kinds stand inside a report of several lines.
        std::vector<std::string> report;
        if (const auto* before = kind.if_contains("before")) {
            report = strings(*before);
        }
        report.push_back(line);
        if (const auto* after = kind.if_contains("after")) {
            const std::vector<std::string> rest = strings(*after);
            report.insert(report.end(), rest.begin(), rest.end());
        }
        for (const std::string& kept : kept_line_by_line(report)) {
            digest = fnv1a(fnv1a(digest, kept), "\n");
            if (std::any_of(
                    readable.begin(), readable.end(),
                    [&](const std::string& r) { return kept.find(r) != std::string::npos; }) &&
                leaks[pick]++ == 0) {
                first_leak[pick] = kept;
            }
        }
    }
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        EXPECT_EQ(leaks[k], 0) << kinds[k].as_object().at("name").as_string() << ", the first "
                               << first_leak[k];
    }
    EXPECT_EQ(digest, table.at("digest").as_int64());
}

// The table of lines that the front end's redaction keeps alike.
TEST(Cleaning, KeepsWhatTheSharedTableSays) {
    const auto table = read_table("redaction_cases.json");
    const auto& cases = table.at("cases").as_array();
    ASSERT_FALSE(cases.empty());
    for (const auto& entry : cases) {
        const auto& row = entry.as_object();
        const std::string line(row.at("line").as_string());
        auto cleaned = clean_all({line}, std::nullopt);
        ASSERT_TRUE(cleaned);
        EXPECT_EQ(cleaned->lines, std::vector<std::string>{std::string(row.at("kept").as_string())})
            << row.at("name").as_string();
    }
}

// The shared table's lines with colours drawn around their words, and
// around the whole line, as tools colour what they print: each is kept as
// the same line plain. The seed is printed so that a failure can be drawn
// again.
TEST(Cleaning, KeepsColouredLinesAsTheSameLinesPlainDrawnAtRandom) {
    const auto table = read_table("redaction_cases.json");
    test::Draw pick;
    SCOPED_TRACE(testing::Message() << "seed " << pick.seed());
    const std::array<std::string_view, 6> colours = {"\x1b[32m",       "\x1b[1;31m", "\x1b[0m",
                                                     "\x1b[38;5;208m", "\x1b[m",     "\x1b[01;34m"};
    for (int round = 0; round < 4; ++round) {
        for (const auto& entry : table.at("cases").as_array()) {
            const std::string plain(entry.as_object().at("line").as_string());
            if (plain.find('\x1b') != std::string::npos || Readings::of(plain).texts[0] != plain) {
                continue;
            }
            // A colour before or after a word, where blanks part them.
            std::string coloured;
            for (std::size_t i = 0; i <= plain.size(); ++i) {
                const bool edge =
                    i == 0 || i == plain.size() || plain[i] == ' ' || plain[i - 1] == ' ';
                if (edge && pick(3) == 0) {
                    coloured += colours[pick(colours.size())];
                }
                if (i < plain.size()) {
                    coloured.push_back(plain[i]);
                }
            }
            auto as_plain = clean_all({plain}, std::nullopt);
            auto as_coloured = clean_all({coloured}, std::nullopt);
            ASSERT_TRUE(as_plain && as_coloured);
            EXPECT_EQ(as_coloured->lines, as_plain->lines) << coloured;
        }
    }
}

// The table's reports of several lines: key blocks after the prefixes that
// runners, build steps and compose print, and a key's body without its
// block. The hub stores what the table says of the report, and what it
// keeps of each line in turn is what the front end keeps.
TEST(Cleaning, KeepsWhatTheSharedTableSaysOfReports) {
    const auto table = read_table("redaction_cases.json");
    const auto& blocks = table.at("blocks").as_array();
    ASSERT_FALSE(blocks.empty());
    for (const auto& entry : blocks) {
        const auto& row = entry.as_object();
        const std::vector<std::string> lines = strings(row.at("lines"));
        auto cleaned = clean_all(lines, std::nullopt);
        ASSERT_TRUE(cleaned);
        EXPECT_EQ(cleaned->lines, strings(row.at("stored"))) << row.at("name").as_string();
        EXPECT_FALSE(cleaned->block) << row.at("name").as_string();
        EXPECT_EQ(kept_line_by_line(lines), strings(row.at("kept"))) << row.at("name").as_string();
    }
}

TEST(Cleaning, BoundsLinesAndReports) {
    auto cut = clean_all({std::string(5000, 'a')}, std::nullopt);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->lines.at(0), std::string(4096, 'a'));

    std::string euros;
    for (int i = 0; i < 1700; ++i) {
        euros += "\u20ac";
    }
    auto wide = clean_all({euros}, std::nullopt);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->lines.at(0).size(), 4095u);

    EXPECT_TRUE(clean_all(std::vector<std::string>(1000, "x"), std::nullopt));
    auto refused = clean_all(std::vector<std::string>(1001, "x"), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().field, "logLines");
    EXPECT_EQ(refused.error().message, "Send at most 1000 lines in one report.");
}

// A line is cut to what is stored before anything reads it: a line of a
// mebibyte costs what its first 4096 bytes cost, and a word the bound cuts
// through goes whole, so that no secret's beginning is kept where its shape
// no longer tells it.
TEST(Cleaning, CutsALineToWhatIsStoredBeforeReadingIt) {
    const std::string key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    const std::string before(4080, 'x');
    auto cut = clean_all({before + " " + key + " tail"}, std::nullopt);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->lines, std::vector<std::string>{before + " "});

    std::string long_line;
    while (long_line.size() < (1u << 20)) {
        long_line += "curl -u ci:" + key + " ";
    }
    auto curl = clean_all({long_line}, std::nullopt);
    ASSERT_TRUE(curl);
    ASSERT_EQ(curl->lines.size(), 1u);
    EXPECT_LE(curl->lines[0].size(), kLineBytes);
    EXPECT_EQ(curl->lines[0].find("wJalr"), std::string::npos);
    EXPECT_TRUE(curl->lines[0].starts_with("curl -u ci:[redacted] curl -u ci:[redacted]"));

    EXPECT_EQ(bounded(std::string(5000, 'a')), std::string(4096, 'a'));
    EXPECT_EQ(bounded(std::string(4096, 'a') + " b"), std::string(4096, 'a'));
    EXPECT_EQ(reason(std::string(1u << 20, 'a')), std::string(200, 'a'));
}

TEST(HiddenText, ModesDifferInWhatASequenceIs) {
    struct Case {
        std::string raw;
        std::string strict;
        std::string letters;
        std::string no_colours;
    };
    const Case cases[] = {
        {"\x1b[31mred\x1b[0m", "red", "mredm", "red"},
        {"\x1b]0;t\x07x", "x", "]0;t\x07x", "x"},
        {"\x1b(Bx", "x", "Bx", "x"},
        {"\x1b(Ax", "x", "Ax", "Ax"},
        {"\x1b"
         "7x",
         "x", "7x", "x"},
        {"\x1bMx", "x", "Mx", "Mx"},
        {"\x1bPq\x1b\\x", "x", "Pq\\x", "Pq\\x"},
        {"\u009dtitle\x07x", "x", "titlex", "x"},
        {"\u0090data\u009cx", "x", "datax", "datax"},
        {"a\x1b", "a", "a", "a"},
        {"a\u00adb\ufeffc", "abc", "abc", "abc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hidden_text::read(c.raw, Mode::Strict, false), c.strict) << c.raw;
        EXPECT_EQ(hidden_text::read(c.raw, Mode::Letters, false), c.letters) << c.raw;
        EXPECT_EQ(hidden_text::read(c.raw, Mode::NoColours, false), c.no_colours) << c.raw;
    }
    EXPECT_EQ(hidden_text::read("a\x1b[1mb\u200bc", Mode::Letters, true), "a mb c");
}

}  // namespace
}  // namespace hub::fleet::builds::log_lines
