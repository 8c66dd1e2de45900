// The release bucket's signing against botocore's, run by Debian's Python at
// the same instant, and the pieces of Signature Version 4 with the key file
// reads.

#include "fleet/builds/publishing/sigv4.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fleet/builds/publishing/bucket.hpp"

namespace hub::fleet::builds::publishing {
namespace {

namespace fs = std::filesystem;

// 2024-01-31T23:59:59Z.
const Instant kAt{std::chrono::seconds{1706745599}};

// Owns a temporary directory that lasts as long as the object. Helpers take it by const reference,
// because a copy would hold the same path and the first copy destroyed would delete the directory
// under the other.
class Folder {
  public:
    Folder() {
        // mkdtemp replaces the six X characters in place, so the template is a mutable string, and
        // path_ is taken from it only once the call has succeeded.
        std::string tmpl = (fs::temp_directory_path() / "pelko-sigv4-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = tmpl;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // An existing file of that name is truncated, which lets a test reuse one name across its
    // cases. Binary mode keeps bytes such as \r and 0xff as given, and the temporary stream closes
    // at the end of its statement, so the file is complete before the path is returned.
    fs::path write(const std::string& name, const std::string& content) const {
        std::ofstream(path_ / name, std::ios::binary) << content;
        return path_ / name;
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The key files carry blanks and line ends around the keys, while the Python scripts hold the bare
// keys. The signatures can agree only if Bucket::open trims what it reads.
config::ReleaseSettings settings(const Folder& folder, const std::string& endpoint) {
    config::ReleaseSettings s;
    s.endpoint = endpoint;
    s.bucket = "pelko-releases";
    s.public_base = "https://releases.example";
    s.access_key_id_file = folder.write("id", "AKIDEXAMPLE\n");
    s.secret_access_key_file =
        folder.write("secret", "  wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY \n");
    return s;
}

// What the script prints, run with /usr/bin/python3.
std::string python(const Folder& folder, const std::string& script) {
    const fs::path file = folder.write("oracle.py", script);
    // Standard error joins the output, so a Python traceback, say for a module that cannot be
    // imported, shows up in the failed comparison.
    const std::string command = "/usr/bin/python3 " + file.string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    // Reads until fread returns 0. A pipe that did not open skips the loop, and the function
    // returns an empty string after the failed expectation.
    while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    // Only line ends at the very end go, such as the one print adds. Those between lines stay,
    // since the object request test compares one line per request.
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// Compares the whole presigned URL as a string, so the order and encoding of the query parameters
// must match botocore's as well as the signature.
TEST(Sigv4, PresignsTheUploadAsBotocoreDoesAtTheSameInstant) {
    struct Case {
        const char* endpoint;
        const char* prefix;
        const char* file;
        std::int64_t size;
        const char* content_type;
    };
    // The sizes include 0 and 5'000'000'000, which does not fit in 32 bits. Two endpoints carry a
    // port, which belongs to the signed host, and one content type has a space and a semicolon
    // inside its value.
    const Case cases[] = {
        {"https://r2.example", "linux-x86_64/1.4.0", "Pelko_1.4.0_amd64.AppImage", 5'000'000'000,
         "application/vnd.appimage"},
        {"http://127.0.0.1:9000", "darwin-universal/1.4.0", "Pelko.app.tar.gz", 1,
         "application/gzip"},
        {"https://r2.example:8443", "linux-x86_64/1.4.0", "SHA256SUMS", 0,
         "text/plain; charset=utf-8"},
    };
    Folder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto bucket = Bucket::open(settings(folder, c.endpoint));
        ASSERT_TRUE(bucket.has_value());
        const UploadedFile file{c.file, std::string(64, 'a'), c.size};
        const UploadUrl url = bucket->upload_url(c.prefix, file, c.content_type, kAt);
        // The link lasts 900 seconds, the same figure the script passes as expires. From 23:59:59
        // it runs out at 00:14:59 on 1 February, while the signing date remains 31 January.
        EXPECT_EQ(url.expires_at, kAt + std::chrono::seconds(900));
        // The count is asserted first because the next lines index the headers. The same three go
        // into the script, as the signature covers their names and values.
        ASSERT_EQ(url.headers.size(), 3U);
        EXPECT_EQ(url.headers[0].first, "content-length");
        EXPECT_EQ(url.headers[0].second, std::to_string(c.size));
        EXPECT_EQ(url.headers[1],
                  (std::pair<std::string, std::string>{"cache-control", "public, max-age=3600"}));
        EXPECT_EQ(url.headers[2].second, c.content_type);

        // The script is joined from raw string pieces with the case's values placed between Python
        // quotes. Nothing is escaped, so a new case must avoid quotes and backslashes, and its
        // path must need no percent-encoding. Fixed stands in for datetime inside botocore.auth,
        // so utcnow gives the instant of kAt.
        const std::string oracle = python(folder, std::string(R"(
import datetime
from unittest import mock
import botocore.auth
from botocore.auth import S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

class Fixed(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return cls(2024, 1, 31, 23, 59, 59)

with mock.patch.object(botocore.auth.datetime, "datetime", Fixed):
    r = AWSRequest(method="PUT", url=")") + c.endpoint +
                                                      "/pelko-releases/" + c.prefix + "/" + c.file +
                                                      R"(", headers={
        "content-length": ")" + std::to_string(c.size) +
                                                      R"(",
        "cache-control": "public, max-age=3600",
        "content-type": ")" + c.content_type + R"("})
    S3SigV4QueryAuth(Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"),
                     "s3", "auto", expires=900).add_auth(r)
    print(r.url)
)");
        EXPECT_EQ(url.url, oracle);
    }
}

// Five keys times five operations give 25 requests. The keys hold characters that are easy to
// encode wrongly in a path: a space, a plus, an equals sign, two-byte UTF-8 letters and an extra
// slash.
TEST(Sigv4, SignsObjectRequestsAsBotocoreDoesAtTheSameInstant) {
    Folder folder;
    auto bucket = Bucket::open(settings(folder, "https://r2.example:8443"));
    ASSERT_TRUE(bucket.has_value());
    std::vector<Signed> requests;
    for (const char* key : {"a b.txt", "a+b", "a=b", "\xc3\xa9t\xc3\xa9", "a/b"}) {
        const std::string k = std::string("linux-x86_64/1.4.0/") + key;
        requests.push_back(bucket->get(k, kAt));
        requests.push_back(bucket->head(k, kAt));
        requests.push_back(bucket->remove(k, kAt));
        requests.push_back(bucket->put(Write{k, {{"Content-Type", "text/plain"}}, "body"}, kAt));
        requests.push_back(bucket->copy(k, "\"etag\"", "Pelko-x86_64.AppImage", kAt));
    }
    // botocore signs the same method, address, own headers and body.
    std::string cases = "cases = [\n";
    for (const Signed& r : requests) {
        cases += "    (\"" + r.method + "\", \"" + r.url + "\", [";
        // Leaves out the last three headers, which signing adds and botocore computes for itself;
        // authorization is the final one. Writing i + 3 < size avoids the unsigned wrap that size
        // - 3 would have on a shorter list.
        for (std::size_t i = 0; i + 3 < r.headers.size(); ++i) {
            // Header values sit in single quotes because the etag given to copy contains double
            // quotes.
            cases += "(\"" + r.headers[i].first + "\", '" + r.headers[i].second + "'),";
        }
        // Both put and copy use the method PUT. A put here has one header of its own plus the
        // three from signing, which makes 4 and selects the body; a copy has more headers and is
        // signed with an empty body.
        cases += std::string("], b\"") +
                 (r.method == "PUT" && r.headers.size() == 4 ? "body" : "") + "\"),\n";
    }
    cases += "]\n";
    const std::string oracle = python(folder, cases + R"(
import datetime
from unittest import mock
import botocore.auth
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

class Fixed(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return cls(2024, 1, 31, 23, 59, 59)

with mock.patch.object(botocore.auth.datetime, "datetime", Fixed):
    for method, url, headers, body in cases:
        r = AWSRequest(method=method, url=url, headers=dict(headers), data=body)
        S3SigV4Auth(Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"),
                    "s3", "auto").add_auth(r)
        # botocore puts a space after each comma; the store reads both.
        print(r.headers["Authorization"].replace(", ", ","))
)");
    std::string ours;
    // Joins the values in request order with no line end after the last, which is the shape
    // python() returns. The header must come last for back() to find it and for the loop above to
    // leave it out.
    for (const Signed& r : requests) {
        ASSERT_EQ(r.headers.back().first, "authorization");
        ours += (ours.empty() ? "" : "\n") + r.headers.back().second;
    }
    EXPECT_EQ(ours, oracle);
    // The script was fed the request's own URL and headers, so the comparison cannot tell whether
    // those are right. The copy's source header, target address and list of signed headers are
    // therefore checked against literals.
    const Signed copy = bucket->copy("linux-x86_64/1.4.0/a b", "\"e\"", "Pelko.dmg", kAt);
    EXPECT_NE(copy.headers.back().second.find(
                  "SignedHeaders=cache-control;host;x-amz-content-sha256;x-amz-copy-source;"
                  "x-amz-copy-source-if-match;x-amz-date;x-amz-metadata-directive,"),
              std::string::npos);
    EXPECT_EQ(copy.headers.front(),
              (std::pair<std::string, std::string>{"x-amz-copy-source",
                                                   "/pelko-releases/linux-x86_64/1.4.0/a%20b"}));
    EXPECT_EQ(copy.url, "https://r2.example:8443/pelko-releases/Pelko.dmg");
}

TEST(Sigv4, EncodesPathsQueriesAndHeadersAsSigned) {
    // With true a slash stays as the path separator; with false it becomes %2F, as a credential
    // inside a query needs. The letter é is encoded as its two UTF-8 bytes, C3 and A9.
    EXPECT_EQ(sigv4::encode("a b+c=d/é~", true), "a%20b%2Bc%3Dd/%C3%A9~");
    EXPECT_EQ(sigv4::encode("AKID/20240131/auto/s3/aws4_request", false),
              "AKID%2F20240131%2Fauto%2Fs3%2Faws4_request");
    EXPECT_EQ(sigv4::amz_date(kAt), "20240131T235959Z");
    EXPECT_EQ(sigv4::scope(sigv4::Keys{"id", "secret"}, kAt), "20240131/auto/s3/aws4_request");
    // Pairs are sorted by name and then by value, so a=1 comes before a=x%2Fy although it was
    // given last.
    EXPECT_EQ(sigv4::canonical_query({{"b", "2"}, {"a", "x/y"}, {"a", "1"}}), "a=1&a=x%2Fy&b=2");
    EXPECT_EQ(sigv4::canonical_query({}), "");

    sigv4::Request request;
    request.host = "r2.example:8443";
    // Names are lowercased and sorted, outer blanks are trimmed and inner runs shrink to one
    // space. The host line comes from request.host, port included, and is sorted in among the
    // others.
    request.headers = {{"X-Amz-Date", "d"}, {"Content-Type", "  text/plain;  charset=utf-8 "}};
    const auto headers = sigv4::canonical_headers(request);
    EXPECT_EQ(headers.block,
              "content-type:text/plain; charset=utf-8\nhost:r2.example:8443\nx-amz-date:d\n");
    EXPECT_EQ(headers.signed_headers, "content-type;host;x-amz-date");
    EXPECT_EQ(sigv4::sha256_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    Folder folder;
    auto bucket = Bucket::open(settings(folder, "https://r2.example"));
    ASSERT_TRUE(bucket.has_value());
    EXPECT_EQ(bucket->host(), "r2.example");
    EXPECT_EQ(bucket->public_url("linux-x86_64/1.4.0/a b.txt"),
              "https://releases.example/linux-x86_64/1.4.0/a%20b.txt");
    const UploadUrl url = bucket->upload_url(
        "darwin-universal/1.4.0", UploadedFile{"Pelko.app.tar.gz", "", 7}, "application/gzip", kAt);
    // The bucket name is the first segment of the path, not part of the host.
    EXPECT_TRUE(url.url.starts_with(
        "https://r2.example/pelko-releases/darwin-universal/1.4.0/Pelko.app.tar.gz?"));
    // The semicolons between signed header names appear as %3B because the list is itself a query
    // value.
    EXPECT_NE(
        url.url.find("X-Amz-SignedHeaders=cache-control%3Bcontent-length%3Bcontent-type%3Bhost"),
        std::string::npos);
}

TEST(BucketToken, ReadsOneTrimmedKeyAndRefusesWhatIsNoKey) {
    Folder folder;
    struct Case {
        const char* name;
        std::string content;
        const char* key;   // empty: refused
        const char* kind;  // of the refusal
    };
    // An empty kind means the file is accepted. The 1024-byte row has an empty key as well, so
    // only its length is compared; one byte more is refused, which fixes the limit.
    const Case cases[] = {
        {"line", "key-1\n", "key-1", ""},
        {"spaces", " \t key-2 \r\n", "key-2", ""},
        {"blank", " \n\t ", "", "invalid data"},
        {"empty", "", "", "invalid data"},
        {"not utf-8", "key\xff", "", "invalid data"},
        {"1024 bytes", std::string(1024, 'k'), "", ""},
        {"1025 bytes", std::string(1025, 'k'), "", "invalid data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder.write("key", c.content);
        auto read = bucket::token(file);
        if (std::string_view(c.kind).empty()) {
            ASSERT_TRUE(read.has_value());
            if (*c.key != '\0') {
                EXPECT_EQ(read->text(), c.key);
            } else {
                EXPECT_EQ(read->size(), c.content.size());
            }
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().kind, c.kind);
        }
    }
    auto missing = bucket::token(folder.path() / "nothing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, "entity not found");

    // Only the secret's file is missing here, so the message has to name that one.
    config::ReleaseSettings s = settings(folder, "https://r2.example");
    s.secret_access_key_file = folder.path() / "nothing";
    auto opened = Bucket::open(s);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(display(opened.error()),
              "the R2 secret access key file cannot be read (entity not found)");
    // The secret's file is still missing while the ID file is now empty. The error names the ID,
    // so that is the one reported when both fail.
    s.access_key_id_file = folder.write("id", "");
    opened = Bucket::open(s);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(display(opened.error()), "the R2 access key ID file cannot be read (invalid data)");
}

}  // namespace
}  // namespace hub::fleet::builds::publishing
