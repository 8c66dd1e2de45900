// The checks of a job's proposed feed and of its files before anything is
// written: the feed against the job, the signed feed's form, the
// SHA256SUMS listing, the stable download and an object's bytes as they
// arrive.

#include "fleet/builds/publishing/feed.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fleet/builds/publishing/files.hpp"
#include "fleet/builds/publishing/sigv4.hpp"

namespace hub::fleet::builds::publishing {
namespace {

// Every expected URL, and the base handed to each FeedContext, comes from this one value, so the
// prefix check compares like with like.
constexpr std::string_view kBase = "https://releases.example";

const std::string kImage = "Pelko_1.2.3_amd64.AppImage";
// The parentheses matter: std::string{64, 'a'} would pick the initializer-list constructor and
// hold two characters, "@a", not a digest's 64 lower-case hex digits.
const std::string kSum(64, 'a');

std::vector<UploadedFile> linux_files() {
    return {{kImage, kSum, 10}, {"SHA256SUMS", std::string(64, 'b'), 91}};
}

// Two .app.tar.gz archives are listed on purpose. One lets a feed name two different files that
// both belong to the job, and the pair leaves updater_name without a single candidate. The one
// .dmg keeps stable_copy's choice clear.
std::vector<UploadedFile> darwin_files() {
    return {{"Other.app.tar.gz", kSum, 10},
            {"Pelko.app.tar.gz", kSum, 10},
            {"Pelko_1.2.3_universal.dmg", kSum, 10},
            {"SHA256SUMS", std::string(64, 'b'), 91}};
}

std::string url(std::string_view target, std::string_view version, std::string_view file) {
    return fmt::format("{}/{}/{}/{}", kBase, target, version, file);
}

// Builds a feed that passes unless an argument spoils it. The text of extra goes in raw right
// after the opening brace, so it has to bring its own trailing comma. The version argument changes
// only the top-level field: with "1.2.4" the URL still says 1.2.3. A non-empty entry replaces the
// platform's whole value, which need not be an object.
std::string linux_feed(std::string_view extra = "", std::string_view version = "1.2.3",
                       std::string_view entry = "") {
    const std::string e =
        entry.empty() ? fmt::format(R"({{"url":"{}"}})", url("linux-x86_64", "1.2.3", kImage))
                      : std::string(entry);
    // fmt turns doubled braces into single ones and doesn't scan the arguments again, so JSON
    // inside extra or e needs no further escaping.
    return fmt::format(R"({{{}"platforms":{{"linux-x86_64":{}}},"version":"{}"}})", extra, e,
                       version);
}

// Each row is compared with the exact file name or message, so a feed refused for the wrong reason
// fails too. Limits are pinned from both sides: 1024 bytes of notes pass and 1025 are refused.
TEST(Feed, ChecksTheProposalAgainstTheJob) {
    const std::string ok = url("linux-x86_64", "1.2.3", kImage);
    const std::string prefix = fmt::format("{}/linux-x86_64/1.2.3/", kBase);
    // One message covers an extra field, a non-object entry, a file the job lacks and a URL under
    // another version. SHA256SUMS is a listed file under the right prefix, so its row gets a
    // different refusal.
    const std::string entry_message = fmt::format(
        "Each feed entry needs only a URL under {}; the hub signs the updater file.", prefix);
    struct Case {
        std::string name;
        std::string feed;
        // Empty when the target has published nothing. Only a newer published version blocks the
        // job: 1.2.3 after 1.2.3 passes, while 1.2.3 after 1.3.0 is refused. The row with feed
        // version 1.2.2 expects the message about the job's version, not the one about going back.
        std::optional<Version> published;
        std::string expected;  // the file named, or the refusal
    } cases[] = {
        {"plain", linux_feed(), std::nullopt, kImage},
        {"not an object", "[1]", std::nullopt, "The feed is not a JSON object."},
        {"not JSON", "{", std::nullopt, "The feed is not a JSON object."},
        {"signature at the top", linux_feed(R"("signature":"x",)"), std::nullopt,
         "The feed has a field other than version, notes, pub_date and platforms."},
        {"other version", linux_feed("", "1.2.4"), std::nullopt,
         "The feed is not for version 1.2.3."},
        {"1024 bytes of notes", linux_feed(fmt::format(R"("notes":"{}",)", std::string(1024, 'n'))),
         std::nullopt, kImage},
        {"1025 bytes of notes", linux_feed(fmt::format(R"("notes":"{}",)", std::string(1025, 'n'))),
         std::nullopt, "The feed's notes or pub_date are not valid."},
        {"null notes", linux_feed(R"("notes":null,)"), std::nullopt,
         "The feed's notes or pub_date are not valid."},
        {"notes with tab and line feed", linux_feed(R"("notes":"a\tb\nc",)"), std::nullopt, kImage},
        {"notes with an escape", linux_feed(R"("notes":"a\u001b[31mb",)"), std::nullopt,
         "The feed's notes or pub_date are not valid."},
        {"notes with a secret", linux_feed(R"("notes":"signature=abc123",)"), std::nullopt,
         "The feed's notes or pub_date are not valid."},
        {"pub_date", linux_feed(R"("pub_date":"2024-05-01T10:00:00Z",)"), std::nullopt, kImage},
        {"pub_date without offset", linux_feed(R"("pub_date":"2024-05-01T10:00:00",)"),
         std::nullopt, "The feed's notes or pub_date are not valid."},
        {"goes back", linux_feed("", "1.2.2"), Version{1, 2, 3},
         "The feed is not for version 1.2.3."},
        {"same as published", linux_feed(), Version{1, 2, 3}, kImage},
        {"older than published", linux_feed(), Version{1, 3, 0},
         "linux-x86_64 has published 1.3.0, so a feed of 1.2.3 would go back."},
        {"extra platform",
         fmt::format(
             R"({{"platforms":{{"darwin-x86_64":{{"url":"{0}"}},"linux-x86_64":{{"url":"{0}"}}}},"version":"1.2.3"}})",
             ok),
         std::nullopt, "The feed of linux-x86_64 must list exactly linux-x86_64."},
        {"entry with a signature",
         linux_feed("", "1.2.3", fmt::format(R"({{"signature":"s","url":"{}"}})", ok)),
         std::nullopt, entry_message},
        {"entry not an object", linux_feed("", "1.2.3", R"("x")"), std::nullopt, entry_message},
        {"unknown file",
         linux_feed("", "1.2.3",
                    fmt::format(R"({{"url":"{}"}})", url("linux-x86_64", "1.2.3", "x.AppImage"))),
         std::nullopt, entry_message},
        {"other version's prefix",
         linux_feed("", "1.2.3",
                    fmt::format(R"({{"url":"{}"}})", url("linux-x86_64", "1.2.2", kImage))),
         std::nullopt, entry_message},
        {"the sums file",
         linux_feed("", "1.2.3",
                    fmt::format(R"({{"url":"{}"}})", url("linux-x86_64", "1.2.3", "SHA256SUMS"))),
         std::nullopt, "The feed does not name the updater file of linux-x86_64."},
    };
    // Version and files are declared outside the loop, so they outlive every context built from
    // them.
    const Version version{1, 2, 3};
    const auto files = linux_files();
    for (const Case& c : cases) {
        const feed::FeedContext context{c.published, kBase, files, version, Target::LinuxX86_64};
        const auto got = feed::check(c.feed, context);
        // The value and the error are both strings, so one comparison serves accepted and refused
        // rows.
        EXPECT_EQ(got ? *got : got.error(), c.expected) << c.name;
    }
}

// One universal build serves two platform keys, so the feed must carry both and they must agree on
// the file.
TEST(Feed, NeedsBothDarwinPlatformsNamingOneArchive) {
    const std::string a = url("darwin-universal", "1.2.3", "Pelko.app.tar.gz");
    // This archive is also among darwin_files, so the mismatch row is refused for the disagreement
    // and not for an unknown file.
    const std::string b = url("darwin-universal", "1.2.3", "Other.app.tar.gz");
    // The triple braces give a literal brace around the inserted entries.
    const auto feed_of = [](std::string entries) {
        return fmt::format(R"({{"platforms":{{{}}},"version":"1.2.3"}})", entries);
    };
    struct Case {
        std::string feed;
        std::string expected;
    } cases[] = {
        {feed_of(
             fmt::format(R"("darwin-aarch64":{{"url":"{0}"}},"darwin-x86_64":{{"url":"{0}"}})", a)),
         "Pelko.app.tar.gz"},
        {feed_of(fmt::format(R"("darwin-aarch64":{{"url":"{}"}})", a)),
         "The feed of darwin-universal must list exactly darwin-aarch64 and darwin-x86_64."},
        {feed_of(fmt::format(R"("darwin-aarch64":{{"url":"{}"}},"darwin-x86_64":{{"url":"{}"}})", a,
                             b)),
         "The feed's entries must name the same file."},
    };
    const Version version{1, 2, 3};
    const std::optional<Version> none;
    const auto files = darwin_files();
    for (const Case& c : cases) {
        const feed::FeedContext context{none, kBase, files, version, Target::DarwinUniversal};
        const auto got = feed::check(c.feed, context);
        EXPECT_EQ(got ? *got : got.error(), c.expected) << c.feed;
    }
    // No name comes back when two archives compete, nor, in the last check below, when the job has
    // no .AppImage at all.
    EXPECT_EQ(feed::updater_name(Target::DarwinUniversal, darwin_files()), std::nullopt);
    EXPECT_EQ(feed::updater_name(Target::LinuxX86_64, linux_files()), kImage);
    EXPECT_EQ(feed::updater_name(Target::LinuxX86_64, {{"SHA256SUMS", kSum, 1}}), std::nullopt);
}

TEST(Feed, SignsEveryEntryInByteOrderOfNames) {
    // The keys are out of order and the entry already has a signature, which feed::check would
    // refuse; signed_feed replaces it with its own.
    const std::string proposed =
        R"({"version":"1.2.3","pub_date":"2024-05-01T10:00:00Z","platforms":{"linux-x86_64":{"url":"u","signature":"old"}},"notes":"n"})";
    // Byte order puts "platforms" before "pub_date", since 'l' is less than 'u', and "signature"
    // before "url" inside the entry.
    EXPECT_EQ(
        feed::signed_feed(proposed, "SIG"),
        R"({"notes":"n","platforms":{"linux-x86_64":{"signature":"SIG","url":"u"}},"pub_date":"2024-05-01T10:00:00Z","version":"1.2.3"})");
    // An empty platforms object is accepted here, and the spaces of the input are dropped.
    EXPECT_EQ(feed::signed_feed(R"({ "platforms" : {} })", "SIG"), R"({"platforms":{}})");
    const std::string refused = "The feed is not a JSON object with platforms.";
    EXPECT_EQ(feed::signed_feed("[]", "SIG").error(), refused);
    // A platform whose value is not an object has nowhere to put the signature, so it gets the
    // same refusal as a feed that is an array.
    EXPECT_EQ(feed::signed_feed(R"({"platforms":{"a":1}})", "SIG").error(), refused);
}

TEST(Files, ChecksTheSumsListingLineByLine) {
    // SHA256SUMS is one of the job's files but must not list itself, so a valid listing has
    // exactly two lines.
    const std::vector<UploadedFile> files{{"A.AppImage", std::string(64, 'a'), 1},
                                          {"B.txt", std::string(64, 'b'), 1},
                                          {"SHA256SUMS", std::string(64, 'c'), 1}};
    // A line is the digest, two spaces and the name; the rows add the line ends, because those are
    // part of what is tested.
    const std::string a = std::string(64, 'a') + "  A.AppImage";
    const std::string b = std::string(64, 'b') + "  B.txt";
    const std::string refused = "SHA256SUMS does not list each file of the job with its SHA-256.";
    struct Case {
        std::string name;
        std::string sums;
        bool holds;
    } cases[] = {
        {"listed", a + "\n" + b + "\n", true},
        {"other order, no final line end", b + "\n" + a, true},
        {"carriage returns", a + "\r\n" + b + "\r\n", true},
        {"one space", std::string(64, 'a') + " A.AppImage\n" + b + "\n", false},
        {"blank line", a + "\n\n" + b + "\n", false},
        {"upper case", std::string(64, 'A') + "  A.AppImage\n" + b + "\n", false},
        {"one missing", a + "\n", false},
        {"twice", a + "\n" + a + "\n" + b + "\n", false},
        {"itself", a + "\n" + b + "\n" + std::string(64, 'c') + "  SHA256SUMS\n", false},
        {"not UTF-8", a + "\n" + b + "\xff\n", false},
    };
    for (const Case& c : cases) {
        const auto got = files::check_sums(c.sums, files);
        // check_sums returns nothing on success and the message on failure. The explicit optional
        // gives both branches of the conditional a common type.
        EXPECT_EQ(got, c.holds ? std::nullopt : std::optional<std::string>(refused)) << c.name;
    }
}

TEST(Files, PlansTheStableCopyAndCountsWhatArrives) {
    // The pair is the job's versioned file and the fixed name it is copied to. The outer
    // parentheses keep the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(files::stable_copy(Target::LinuxX86_64, linux_files()),
              (std::pair<std::string, std::string>{kImage, "Pelko-x86_64.AppImage"}));
    EXPECT_EQ(files::stable_copy(Target::DarwinUniversal, darwin_files()),
              (std::pair<std::string, std::string>{"Pelko_1.2.3_universal.dmg", "Pelko.dmg"}));
    EXPECT_EQ(files::stable_copy(Target::LinuxX86_64, {{kImage, kSum, 10}}).error(),
              "The job has no SHA256SUMS of at most 4096 bytes.");
    // 4097 is one byte over the limit, and the message is the same as for a missing listing.
    EXPECT_EQ(
        files::stable_copy(Target::LinuxX86_64, {{kImage, kSum, 10}, {"SHA256SUMS", kSum, 4097}})
            .error(),
        "The job has no SHA256SUMS of at most 4096 bytes.");
    EXPECT_EQ(
        files::stable_copy(Target::LinuxX86_64,
                           {{"a.AppImage", kSum, 1}, {kImage, kSum, 1}, {"SHA256SUMS", kSum, 1}})
            .error(),
        "The job needs exactly one .AppImage file.");

    const std::string content = "0123456789";
    // The digest is computed from the content, so the runs below fail only through the bytes they
    // push.
    const UploadedFile file{"f", sigv4::sha256_hex(content), 10};
    files::Received whole(file);
    EXPECT_EQ(whole.push("01234"), std::nullopt);
    EXPECT_EQ(whole.push("56789"), std::nullopt);
    auto finished = whole.finish();
    // Success with an empty inner value: the bytes matched, but the content of an ordinary file is
    // not kept.
    EXPECT_TRUE(finished && !*finished);

    files::Received longer(file);
    // The eleventh byte is refused by push itself, without waiting for finish.
    EXPECT_EQ(longer.push(content + "x"), "f is not the 10 bytes the builder reported.");
    files::Received shorter(file);
    // Nine bytes could still be followed by a tenth, so push accepts them and only finish can tell
    // that the object is short.
    EXPECT_EQ(shorter.push("012345678"), std::nullopt);
    EXPECT_EQ(shorter.finish().error(), "f is not the 10 bytes the builder reported.");
    files::Received other(file);
    // Ten bytes with the last digit changed from 9 to 0 pass the count, which leaves the digest to
    // catch the difference.
    EXPECT_EQ(other.push("0123456780"), std::nullopt);
    EXPECT_EQ(other.finish().error(), "f does not have the SHA-256 the builder reported.");

    // Same bytes and digest as before; only the name differs, and with it finish hands the content
    // back.
    files::Received sums(UploadedFile{"SHA256SUMS", sigv4::sha256_hex(content), 10});
    EXPECT_EQ(sums.push(content), std::nullopt);
    auto kept = sums.finish();
    EXPECT_TRUE(kept && *kept == content);
}

}  // namespace
}  // namespace hub::fleet::builds::publishing
