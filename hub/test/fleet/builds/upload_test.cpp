// The checks of what builders send: the file list of an upload, the
// proposed updater feed in its compact form, builder names, and the match
// of reported with granted files.

#include "fleet/builds/upload.hpp"

#include <gtest/gtest.h>

#include "fleet/builds/builders.hpp"
#include "fleet/builds/jobs.hpp"

namespace hub::fleet::builds::upload {
namespace {

// A valid digest in lower case, used wherever a case is not about the digest.
const std::string kDigest(64, 'a');

// The defaults pass every check, so a case spells out just the part it wants refused.
UploadedFile file(std::string name, std::string sha = kDigest, std::int64_t size = 10) {
    return UploadedFile{std::move(name), std::move(sha), size};
}

// The refusal's message, or "" when the list passes.
std::string verdict(std::vector<UploadedFile> files) {
    // The parameter hides the function of the same name, so the call has to be qualified.
    auto checked = upload::files(std::move(files));
    if (checked) {
        return "";
    }
    EXPECT_EQ(checked.error().field, "files");
    return checked.error().message;
}

// Apart from the last refusal, which orders two bad files, a case breaks one rule or shows which
// of two rules speaks first, so the message tells which check refused.
TEST(Files, RefuseAnythingButPlainDistinctFiles) {
    const char* count = "Report 1 to 8 files.";
    const char* name = "Each file needs one plain file name, used once.";
    const char* digest = "Each SHA-256 is 64 hex digits.";
    const char* size = "Each size is above zero.";
    EXPECT_EQ(verdict({}), count);
    // Nine copies also repeat a name, yet the count is reported: it is checked before the names.
    EXPECT_EQ(verdict(std::vector<UploadedFile>(9, file("a"))), count);
    // Names that differ only in case count as the same name.
    EXPECT_EQ(verdict({file("App.dmg"), file("app.dmg")}), name);
    // In turn: a leading dot, a leading dash, a slash, a space, no name at all, and a letter
    // outside ASCII.
    for (const char* bad : {".hidden", "-x", "a/b", "a b", "", "caf\xc3\xa9"}) {
        EXPECT_EQ(verdict({file(bad)}), name) << bad;
    }
    EXPECT_EQ(verdict({file(std::string(129, 'a'))}), name);
    EXPECT_EQ(verdict({file(std::string(128, 'a'))}), "");
    EXPECT_EQ(verdict({file("a", std::string(63, 'a'))}), digest);
    EXPECT_EQ(verdict({file("a", std::string(65, 'a'))}), digest);
    // The length is right here, so only the "g", which is no hex digit, can cause the refusal.
    EXPECT_EQ(verdict({file("a", std::string(63, 'a') + "g")}), digest);
    EXPECT_EQ(verdict({file("a", kDigest, 0)}), size);
    EXPECT_EQ(verdict({file("a", kDigest, -1)}), size);
    // The first failing file decides.
    EXPECT_EQ(verdict({file("a", kDigest, 0), file("b", "x")}), size);

    // A leading underscore is allowed, unlike a dot or dash, and the digest comes back in lower
    // case: 64 "F" become 64 "f".
    auto ok = upload::files({file("_Pelko.app.tar.gz", std::string(64, 'F'), 7)});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at(0), file("_Pelko.app.tar.gz", std::string(64, 'f'), 7));
}

TEST(Feed, IsOneCompactObject) {
    struct Case {
        std::string text;
        std::optional<std::string> compact;
    };
    const Case cases[] = {
        {R"({ "b":1, "a":2 })", R"({"a":2,"b":1})"},
        {R"({"a":1,"a":{"z":[1.50, "x"],"y":null}})", R"({"a":{"y":null,"z":[1.50,"x"]}})"},
        {R"({"version":"1.4.0","notes":"caf\u00e9","platforms":{}})",
         "{\"notes\":\"caf\xc3\xa9\",\"platforms\":{},\"version\":\"1.4.0\"}"},
        {"[]", std::nullopt},
        {"42", std::nullopt},
        {"\"x\"", std::nullopt},
        {"{", std::nullopt},
        {"{} {}", std::nullopt},
        {std::string(200, '[') + std::string(200, ']'), std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = feed(c.text);
        if (!c.compact) {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().field, "feed");
            EXPECT_EQ(got.error().message, "The feed is a JSON object of at most 64 KiB.");
        } else {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, *c.compact);
        }
    }
    // Too long as sent, even when compact it would fit.
    const std::string padded = "{\"a\":1" + std::string(65537 - 7, ' ') + "}";
    // The opening part has 6 bytes and the brace 1, so 65530 spaces make 65537, one byte over 64
    // KiB.
    ASSERT_EQ(padded.size(), 65537u);
    EXPECT_FALSE(feed(padded));
    // Cutting to 65535 bytes and closing the object again gives exactly 65536, the largest length
    // that passes.
    EXPECT_TRUE(feed(padded.substr(0, 65535) + "}"));
}

// Trimming also removes the ideographic space U+3000, not just ASCII blanks, while the space
// inside the name stays.
TEST(BuilderName, IsTrimmedAndPlain) {
    auto trimmed = builders::name("  mac mini \u3000");
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(*trimmed, "mac mini");
    EXPECT_TRUE(builders::name(std::string(64, 'x')));
    // Three spaces are empty once trimmed. The zero-width space, the byte order mark and the
    // control character U+0085 are refused rather than removed, the mark even at the very start of
    // the name.
    for (const std::string& bad :
         {std::string(), std::string("   "), std::string(65, 'x'), std::string("a\tb"),
          std::string("a\u200bb"), std::string("\ufeffbuilder"), std::string("a\u0085b")}) {
        auto refused = builders::name(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().field, "name");
        EXPECT_EQ(refused.error().message,
                  "Use 1 to 64 characters with no control or hidden characters.");
    }
}

TEST(SameFiles, MatchInAnyOrderButExactly) {
    const std::vector<UploadedFile> granted{file("Pelko.app.tar.gz", kDigest, 5),
                                            file("Pelko_1.4.0_universal.dmg", kDigest, 9),
                                            file("SHA256SUMS", std::string(64, 'b'), 2)};
    // The same three files, rotated, still match; the next two checks drop one file and add one.
    EXPECT_TRUE(jobs::same_files({granted[2], granted[0], granted[1]}, granted));
    EXPECT_FALSE(jobs::same_files({granted[0], granted[1]}, granted));
    EXPECT_FALSE(jobs::same_files({granted[0], granted[1], granted[2], file("x")}, granted));
    // From here each copy changes one field of one file, so a comparison that left out size,
    // digest or name would let one of them pass.
    auto resized = granted;
    resized[1].size = 10;
    EXPECT_FALSE(jobs::same_files(resized, granted));
    auto upper = granted;
    // Digests are compared byte for byte. files() has already lowered the reported ones, so the
    // granted ones must be in lower case too.
    upper[2].sha256 = std::string(64, 'B');
    EXPECT_FALSE(jobs::same_files(upper, granted));
    auto renamed = granted;
    // Case matters here, although files() treats names that differ only in case as duplicates.
    renamed[2].name = "sha256sums";
    EXPECT_FALSE(jobs::same_files(renamed, granted));
}

}  // namespace
}  // namespace hub::fleet::builds::upload
