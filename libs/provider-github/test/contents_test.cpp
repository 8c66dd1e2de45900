// Reading a repository's folders and files: the request, the sorted
// listing and the classification and decoding of one file.

#include "provider_github/live/contents.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider_github/live/order.hpp"

namespace provider_github::live::contents {
namespace {

// Every body built here travels with status 200, so a refusal in the tests that use it comes from
// the body and not from the status.
SourceReply ok(std::string body) {
    return SourceReply{200, std::nullopt, std::move(body)};
}

// Encodes three bytes at a time: they fill a 24-bit number, which is cut into four 6-bit digits. A
// short last group is filled with zero bits and its unused digits become '='. The single byte 'a'
// (0x61) gives n = 0x610000, digits 24 and 16, and so "YQ==".
std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const auto take = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            // Without the cast a byte from 0x80 up could be negative as a char, and its sign bits
            // would overwrite the bytes already shifted into n.
            n = n << 8 | (j < take ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            // take bytes need take + 1 digits, hence <= and not <: one byte gives two digits and
            // two '=', three bytes give four digits.
            out += j <= take ? alphabet[(n >> (18 - 6 * j)) & 63] : '=';
        }
    }
    return out;
}

// Builds one record as JSON text. The arguments are pasted in unescaped, so they must not hold
// quotes or backslashes that JSON would read differently. extra is one or more whole members
// without a leading comma.
std::string item(const std::string& type, const std::string& name, const std::string& extra = "") {
    return R"({"type":")" + type + R"(","name":")" + name + R"(","path":"p/)" + name +
           R"(","sha":"s","download_url":"d")" + (extra.empty() ? "" : "," + extra) + "}";
}

// The fixed part ends in a comma, so extra must hold at least one member; an empty one would leave
// a body that is not JSON.
std::string file(const std::string& extra) {
    return R"({"type":"file","name":"a.txt","path":"a.txt","sha":"s","download_url":"d",)" + extra +
           "}";
}

// An empty path still leaves the slash after "contents", and without a ref there is no query at
// all. In a path the slashes stay while a space becomes %20. An empty segment as in "a//b", a ref
// with a leading dash and a repository name without a slash are each refused with a code of their
// own.
TEST(Contents, RequestsThePathWithTheRefAlone) {
    auto top = request("o/r", "", std::nullopt);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->path, "/repos/o/r/contents/");
    EXPECT_TRUE(top->query.empty());
    auto at = file_request("o/r", "src/main file.cpp", "v1.0");
    ASSERT_TRUE(at);
    EXPECT_EQ(at->path, "/repos/o/r/contents/src/main%20file.cpp");
    EXPECT_EQ(at->query, (std::vector<source_exchange::QueryPair>{{"ref", "v1.0"}}));
    EXPECT_EQ(directory_request("o/r", "a//b", std::nullopt).error().code, "path_unusable");
    auto bad_ref = directory_request("o/r", "a", "-x");
    EXPECT_EQ(bad_ref.error().code + "|" + bad_ref.error().subject, "ref_unusable|code");
    EXPECT_EQ(request("o", "a", std::nullopt).error().code, "repository_name_unusable");
}

// The full default mapping of the root locale, whatever the process's
// locale: a final capital sigma becomes a final sigma and a dotted capital
// I two code points.
TEST(Order, LowersByUnicodesFullDefaultMapping) {
    EXPECT_EQ(order::lowered("README.md"), "readme.md");
    // The characters beside the letters stay.
    EXPECT_EQ(order::lowered("@AZ[`az{~.09_-"), "@az[`az{~.09_-");
    // The last letter is expected as U+03C2, the form at the end of a word, and not as U+03C3. The
    // result therefore depends on a letter's neighbours, and a table from character to character
    // would not do.
    EXPECT_EQ(order::lowered("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");
    // The lowered text can be longer than its source: U+0130 takes two bytes in UTF-8, while "i"
    // with U+0307 takes three.
    EXPECT_EQ(order::lowered("\u0130x"), "i\u0307x");
    EXPECT_EQ(order::lowered("\u00C9dition"), "\u00E9dition");
    EXPECT_EQ(order::lowered(""), "");
}

// Symlinks and submodules are sorted among the files; folders alone come first. Names that are
// equal in lower case are ordered by the name as written: b.txt comes before B.txt in the body but
// after it in the listing. The record of unknown type is dropped without spoiling the rest.
TEST(Contents, ListingsPutFoldersFirstThenByLowerCasedName) {
    auto listed = directory_parse(
        ok("[" + item("file", "b.txt", R"("size":5)") + "," + item("dir", "Zeta") + "," +
           item("file", "a.txt") + "," + item("dir", "alpha") + "," + item("file", "B.txt") + "," +
           item("weird", "x") + "," +
           R"({"type":"file","name":"mod","path":"mod","sha":"s","download_url":null,"size":9})" +
           "," + item("symlink", "link") + "]"));
    ASSERT_TRUE(listed);
    ASSERT_TRUE(listed->has_value());
    std::vector<std::string> names;
    for (const auto& e : (*listed)->entries) {
        names.push_back(e.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "a.txt", "B.txt", "b.txt", "link",
                                               "mod"}));
    EXPECT_EQ((*listed)->entries[4].size, 5u);
    // A record of type "file" whose download_url is null is taken for a submodule, and the size of
    // 9 it declares is replaced by 0.
    EXPECT_EQ((*listed)->entries[6].kind, EntryKind::Submodule);
    EXPECT_EQ((*listed)->entries[6].size, 0u);
    EXPECT_FALSE((*listed)->partial);

    // Folders' names by Unicode lower case, not only ASCII.
    auto accented = directory_parse(ok("[" + item("file", "\xC3\x89z") + "," +
                                       item("file",
                                            "\xC3\xA9"
                                            "a") +
                                       "]"));
    // By bytes C3 89 sorts before C3 A9, which would put the other name first. Lowered, both names
    // begin with the same letter and "a" before "z" decides. The literal is split because an "a"
    // straight after \xA9 would be read as another hex digit.
    EXPECT_EQ((*accented)->entries[0].name,
              "\xC3\xA9"
              "a");

    // A listing counts as partial once the reply holds 1000 records, counted before unknown types
    // are dropped. With n = 1000 the first record is "weird", so 999 entries remain and partial is
    // still true; with 999 records it is false.
    for (std::size_t n : {999u, 1000u}) {
        std::string many = "[";
        for (std::size_t i = 0; i < n; ++i) {
            many += (i ? "," : "") + item(i == 0 ? "weird" : "file", "f" + std::to_string(i));
        }
        auto read = directory_parse(ok(many + "]"));
        ASSERT_TRUE(read);
        EXPECT_EQ((*read)->partial, n == 1000u);
        EXPECT_EQ((*read)->entries.size(), n - 1);
    }
    // A lone record means that the path names no folder. That is a successful read without a
    // listing, not a problem, so the outer and the inner result have to be checked separately.
    auto single = directory_parse(ok(item("file", "a")));
    ASSERT_TRUE(single);
    EXPECT_FALSE(single->has_value());
    // The record lacks its sha. Unlike an unknown type, a missing key refuses the whole listing.
    auto spoilt = directory_parse(ok(R"([{"type":"file","name":"a","path":"a"}])"));
    EXPECT_EQ(spoilt.error().code + "|" + spoilt.error().subject, "reply_unreadable|code");
    // A record read before one that does not read spoils the listing too.
    auto late = directory_parse(ok("[" + item("file", "a") + R"(,{"type":"file"}])"));
    EXPECT_EQ(late.error().code, "reply_unreadable");
    // An item in the form of an array is a single item.
    auto array_item = directory_parse(ok(R"(["file","a","p/a",1,"s"])"));
    ASSERT_TRUE(array_item);
    EXPECT_FALSE(array_item->has_value());
    // Equal names keep GitHub's order.
    auto twice = directory_parse(ok("[" + item("file", "same", R"("size":1)") + "," +
                                    item("dir", "d") + "," + item("file", "same", R"("size":2)") +
                                    "," + item("file", "same", R"("size":3)") + "]"));
    ASSERT_TRUE(twice);
    // The sizes 1, 2 and 3 are what tells the three equal names apart, so they show that the sort
    // is stable. The folder moves to the front from second place.
    ASSERT_EQ((*twice)->entries.size(), 4u);
    EXPECT_EQ((*twice)->entries[0].name, "d");
    EXPECT_EQ((*twice)->entries[1].size, 1u);
    EXPECT_EQ((*twice)->entries[2].size, 2u);
    EXPECT_EQ((*twice)->entries[3].size, 3u);
    // A reply without a body stands for one that was too large, and for a listing this is a
    // problem.
    EXPECT_EQ(directory_parse(SourceReply{200, std::nullopt, std::nullopt}).error().code,
              "reply_too_large");
    EXPECT_EQ(directory_parse(SourceReply{404, std::nullopt, "{}"}).error().code,
              "unexpected_status");
}

TEST(Contents, FilesAreTextBinaryOrTooLarge) {
    // A missing encoding is read as base64, and line breaks inside the content are skipped.
    // Refused are missing padding, a character outside the alphabet, data after '=', and leftover
    // bits that are not zero: in "YR==" the R is 010001, of which 0001 belongs to no byte. "AAEC"
    // decodes to the bytes 0, 1, 2 and "/w==" to 0xFF, which is not UTF-8; both are binary.
    struct Case {
        // The declared size is judged before the content: 1000001 gives "large" although "!!" is
        // not base64. Empty content with a size above 0 is large too, while size 0 without content
        // is an empty text.
        std::string body;
        // Directories, symlinks and submodules have forms of their own here, the last two followed
        // by their target or address.
        std::string expected;  // "text:<text>", "binary", "large", "large-none", or a problem code
    } cases[] = {
        {file(R"("size":5,"content":"aGVs\nbG8=\n","encoding":"base64")"), "text:hello"},
        {file(R"("size":5,"content":"aGVsbG8=")"), "text:hello"},
        {file(R"("size":0)"), "text:"},
        {file(R"("size":10,"content":"")"), "large"},
        {file(R"("size":1000001,"content":"!!")"), "large"},
        {file(R"("size":3,"content":"AAEC")"), "binary"},
        {file(R"("size":2,"content":"/w==")"), "binary"},
        {file(R"("size":5,"content":"aGVsbG8")"), "reply_unreadable"},
        {file(R"("size":5,"content":"aGVs*G8=")"), "reply_unreadable"},
        {file(R"("size":1,"content":"YR==")"), "reply_unreadable"},
        {file(R"("size":1,"content":"YQ=a")"), "reply_unreadable"},
        {file(R"("size":5,"content":"aGVsbG8=","encoding":"none")"), "reply_unreadable"},
        {file(R"("size":5000000,"content":"","encoding":"none")"), "large"},
        {item("dir", "d"), "directory"},
        {"[" + item("file", "a") + "]", "directory"},
        {item("symlink", "l", R"("target":"../x")"), "symlink:../x"},
        {item("symlink", "l"), "reply_unreadable"},
        {item("submodule", "m", R"("submodule_git_url":"git://x")"), "submodule:git://x"},
        {item("file", "m", R"("submodule_git_url":"git://x")"), "submodule:git://x"},
        {item("weird", "w"), "reply_unreadable"},
    };
    for (const auto& c : cases) {
        auto read = file_parse(ok(c.body));
        // Stays empty if none of the branches below matches, which fails the comparison, since no
        // case expects an empty text.
        std::string got;
        if (!read) {
            got = read.error().code;
            EXPECT_EQ(read.error().subject, "code");
        } else if (auto* t = std::get_if<file_read::Text>(&*read)) {
            got = "text:" + t->text;
            EXPECT_EQ(t->file.name, "a.txt");
        } else if (std::holds_alternative<file_read::Binary>(*read)) {
            got = "binary";
        } else if (auto* l = std::get_if<file_read::TooLarge>(&*read)) {
            // file is optional: it is there when the record could be read and missing when the
            // reply had no body.
            got = l->file ? "large" : "large-none";
        } else if (std::holds_alternative<file_read::Directory>(*read)) {
            got = "directory";
        } else if (auto* s = std::get_if<file_read::Symlink>(&*read)) {
            got = "symlink:" + s->target;
        } else if (auto* m = std::get_if<file_read::Submodule>(&*read)) {
            got = "submodule:" + m->submodule_git_url.value_or("");
        }
        EXPECT_EQ(got, c.expected) << c.body;
    }
    // The same missing body that refuses a listing is an ordinary answer for a file: it is too
    // large, and nothing is known about it.
    auto whole = file_parse(SourceReply{200, std::nullopt, std::nullopt});
    ASSERT_TRUE(whole);
    EXPECT_FALSE(std::get<file_read::TooLarge>(*whole).file.has_value());

    // A file of exactly the largest size is read; a declared size that
    // lies is caught on the decoded length.
    std::string bytes(999'999, 'a');
    // The last byte differs from the others, so that a text that lost its end or had it replaced
    // does not compare equal.
    bytes += 'b';
    auto largest = file_parse(ok(file(R"("size":1000000,"content":")" + base64(bytes) + R"(")")));
    ASSERT_TRUE(largest);
    ASSERT_TRUE(std::holds_alternative<file_read::Text>(*largest));
    EXPECT_EQ(std::get<file_read::Text>(*largest).text, bytes);
    // 1,000,000 and 1,000,002 bytes both encode to 1,333,336 characters, so the length of the
    // encoded text cannot tell them apart; the decoded length does.
    auto lying = file_parse(ok(file(R"("size":1,"content":")" + base64(bytes + "cc") + R"(")")));
    ASSERT_TRUE(lying);
    EXPECT_TRUE(std::holds_alternative<file_read::TooLarge>(*lying));
}

}  // namespace
}  // namespace provider_github::live::contents
