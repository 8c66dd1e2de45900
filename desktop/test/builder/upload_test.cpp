// builder_upload against an HTTPS server on a network-namespace host that
// records every request: the refusals of an address or its headers send no
// byte, a redirect is not followed, 204 is success, the PUT carries the
// host and the three headers alone, an updater changed since bundling never
// arrives whole, and a large one goes in pieces with little memory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/printing.hpp"
#include "builder/artifact.hpp"
#include "builder/commands.hpp"
#include "runtime/runtime.hpp"
#include "testing/listening.hpp"
#include "testing/netns.hpp"

namespace {

using pelko_desktop::test_printing::failure_of;

using namespace pelko_desktop::builder;
namespace fs = std::filesystem;

// Answers depend on the start of the path alone: /moved/ gives a 307 towards /ok/ with the same
// key, /ok/ gives 204, and any other path gives 500. A PUT is logged before it is answered, so a
// client that has its answer can count on the log line. "length" is the number of body bytes that
// came in, not what content-length announced, so a body cut short shows as a smaller number. The
// body is counted in pieces of at most 1 MiB and thrown away.
constexpr const char* server_script = R"(
import http.server, json, ssl, sys
folder = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_PUT(self):
        length = int(self.headers.get('content-length', '0'))
        got = 0
        try:
            while got < length:
                piece = self.rfile.read(min(length - got, 1 << 20))
                if not piece:
                    break
                got += len(piece)
        except Exception:
            pass
        with open(folder + '/requests.log', 'a') as log:
            log.write(json.dumps({'path': self.path, 'headers': [[k.lower(), v] for k, v in self.headers.items()], 'length': got}) + '\n')
        if self.path.startswith('/moved/'):
            self.send_response(307)
            self.send_header('location', 'https://' + self.headers['host'] + '/ok/' + self.path[7:])
            self.send_header('content-length', '0')
        elif self.path.startswith('/ok/'):
            self.send_response(204)
        else:
            self.send_response(500)
            self.send_header('content-length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('0.0.0.0', 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(folder + '/server.pem', folder + '/server.key')
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

// A missing file reads as an empty string. RefusalsSendNothing leans on this: with no request
// there is no requests.log, and requests() then comes back empty.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The process's resident memory in KiB, and its peak since the last reset.
std::uint64_t status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        // The field is passed with its colon, as in "VmRSS:", so a longer name with the same start
        // cannot match.
        if (line.starts_with(field)) {
            // stoull skips the blanks before the number and stops at the unit: "VmRSS:    5120 kB"
            // gives 5120.
            return std::stoull(line.substr(field.size()));
        }
    }
    return 0;
}

// Writing 5 to clear_refs makes Linux set VmHWM back to the present resident size, so a later
// reading covers just what ran in between.
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // The flush brings a refused write to light here; left to the destructor, the error would be
    // lost.
    return static_cast<bool>(clear.flush());
}

// Each test gets its own folder, network host, certificates and server, plus a bundled updater of
// 123 bytes. Tests reach the code under test through put(), and learn what arrived from
// requests().
class BuilderUpload : public ::testing::Test {
  protected:
    void SetUp() override {
        PELKO_SKIP_UNLESS_ROOT();
        char pattern[] = "/tmp/pelko-upload-XXXXXX";
        dir = ::mkdtemp(pattern);
        host.emplace();
        const auto& a = host->address();
        // The test's own CA is made first because it signs the server's certificate. The URLs name
        // the host by its IP address, so the certificate needs that address as an IP subject
        // alternative name; with the CN alone the client's check of the host would fail. The steps
        // are joined by &&, so one that fails ends the chain with a non-zero status.
        const auto r = pelko::testing::run_command(
            "cd " + dir.string() +
            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca -keyout ca.key "
            "-out ca.pem 2>/dev/null && openssl req -newkey rsa:2048 -nodes -subj /CN=bucket "
            "-keyout server.key -out server.csr 2>/dev/null && printf 'subjectAltName=IP:" +
            a +
            "' > san && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
            "-CAcreateserial -days 2 -extfile san -out server.pem 2>/dev/null");
        ASSERT_EQ(r.status, 0) << r.output;
        // The temporary stream closes at the end of this statement, so the script is whole on disk
        // before python3 opens it.
        std::ofstream(dir / "server.py") << server_script;
        host->spawn("exec /usr/bin/python3 " + (dir / "server.py").string() + " " + dir.string() +
                    " >" + (dir / "server.out").string() + " 2>&1");
        // Python needs a moment to bind the port; a request sent earlier would be refused. What
        // the server printed is shown if it never listens.
        ASSERT_TRUE(pelko::testing::wait_for_listener(*host, 443)) << read(dir / "server.out");
        ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);

        // This path lies below the data folder that host_of() hands out, dir / "data"; the two
        // have to be changed together.
        clone = dir / "data" / "builds" / "pelko";
        updater = artifact::updater_file(clone, false, "1.4.2");
        fs::create_directories(updater.parent_path());
        // The 123 bytes match the content-length in hub_headers. Changing one without the other
        // breaks the uploads that should succeed.
        std::ofstream(updater, std::ios::binary) << std::string(123, 'A');
        auto file = artifact::open_own(clone, updater);
        ASSERT_TRUE(file.has_value());
        // The digest is taken from the file just written, so the record and the disk agree until a
        // test changes one of them.
        bundled->bundle = Bundle{std::string(40, 'a'), "1.4.2", fs::canonical(updater),
                                 upload::sha256_of(std::move(*file)).value(), false};
    }
    void TearDown() override {
        host.reset();
        // SetUp can end at the root check before dir is set, and gtest runs TearDown even then.
        if (!dir.empty()) {
            fs::remove_all(dir);
        }
    }

    // Each call builds a new Host, but running and bundled are shared pointers to the fixture's
    // own objects. That is how a claim taken in a test, or a digest changed there, reaches the
    // upload. data_folder captures this, so a Host must not outlive the fixture.
    Host host_of() {
        Host h;
        h.running = running;
        h.bundled = bundled;
        h.emit_line = [](json::Value) {};
        h.data_folder = [this] { return std::optional<fs::path>(dir / "data"); };
        return h;
    }

    // Blocks until the upload has ended, so its result is known before the next statement. The
    // default name equals the last segment of key; a test that puts another key in the URL passes
    // the matching name as well, unless the mismatch is its point.
    std::expected<json::Value, BuilderError> put(std::string url,
                                                 std::vector<upload::UploadHeader> headers,
                                                 std::string name = "Pelko_1.4.2_amd64.AppImage") {
        UploadJob job{
            "LINUX_X86_64", "1.4.2", {std::move(name), std::move(url), std::move(headers)}};
        return rt.block_on(upload_file(host_of(), "main", std::move(job)));
    }

    // Reads the whole log again on each call, one JSON object a line. An earlier result is a
    // snapshot and does not grow.
    std::vector<boost::json::value> requests() {
        std::vector<boost::json::value> out;
        std::istringstream lines(read(dir / "requests.log"));
        for (std::string line; std::getline(lines, line);) {
            out.push_back(boost::json::parse(line));
        }
        return out;
    }

    std::string origin() const { return "https://" + host->address(); }

    runtime::Runtime rt{runtime::RuntimeOptions{.workers = 2}};
    std::shared_ptr<Running> running = std::make_shared<Running>();
    std::shared_ptr<Bundled> bundled = std::make_shared<Bundled>();
    // Optional because the host can be made only after the root check in SetUp.
    std::optional<pelko::testing::NetnsHost> host;
    fs::path dir, clone, updater;
};

const std::string key = "linux-x86_64/1.4.2/Pelko_1.4.2_amd64.AppImage";
const std::vector<upload::UploadHeader> hub_headers = {
    {"Content-Type", "application/vnd.appimage"},
    {"Cache-Control", "public, max-age=31536000, immutable"},
    {"Content-Length", "123"}};

// Each row spoils one thing in a request that would otherwise pass, and most aim at /ok/ on the
// listening server, so a refusal that stopped working would show as a success and a log line. A
// missing content type is not what gets a row refused: the SHA256SUMS upload further down goes
// without one.
TEST_F(BuilderUpload, RefusalsSendNothing) {
    struct Case {
        const char* name;
        std::string url;
        std::vector<upload::UploadHeader> headers;
        std::string file = "Pelko_1.4.2_amd64.AppImage";
    } cases[] = {
        {"http", "http://" + host->address() + "/ok/" + key, hub_headers},
        {"a user name", "https://u@" + host->address() + "/ok/" + key, hub_headers},
        {"another file's key", origin() + "/ok/linux-x86_64/1.4.2/SHA256SUMS", hub_headers},
        {"another header",
         origin() + "/ok/" + key,
         {{"cache-control", "x"}, {"content-length", "123"}, {"authorization", "x"}}},
        {"a leading zero",
         origin() + "/ok/" + key,
         {{"cache-control", "x"}, {"content-length", "0123"}}},
        {"no cache-control", origin() + "/ok/" + key, {{"content-length", "123"}}},
        {"a file of no release", origin() + "/ok/linux-x86_64/1.4.2/other", hub_headers, "other"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of(put(c.url, c.headers, c.file)), BuilderError::Upload) << c.name;
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(BuilderUpload, OnePutWithTheHostAndThreeHeaders) {
    ASSERT_TRUE(put(origin() + "/ok/" + key + "?X-Amz-Signature=abc", hub_headers).has_value());
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("path").as_string(), "/ok/" + key + "?X-Amz-Signature=abc");
    EXPECT_EQ(seen[0].at("length").as_int64(), 123);
    std::vector<std::string> names;
    for (const auto& h : seen[0].at("headers").as_array()) {
        names.emplace_back(h.as_array()[0].as_string());
    }
    // The order on the wire is left open; the set is not. One header more, such as a user-agent,
    // fails the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cache-control", "content-length", "content-type",
                                               "host"}));

    // Without a content type none is sent; SHA256SUMS is made anew.
    ASSERT_TRUE(put(origin() + "/ok/linux-x86_64/1.4.2/SHA256SUMS",
                    {{"cache-control", "no-cache"}, {"content-length", "93"}}, "SHA256SUMS")
                    .has_value());
    const auto second = requests().at(1);
    // 93 is one sha256sum line for the updater: 64 hex digits, 2 separating characters, the 26
    // characters of Pelko_1.4.2_amd64.AppImage and a newline.
    EXPECT_EQ(second.at("length").as_int64(), 93);
    for (const auto& h : second.at("headers").as_array()) {
        EXPECT_NE(h.as_array()[0].as_string(), "content-type");
    }
}

TEST_F(BuilderUpload, ARedirectIsNotFollowedAndAFailureIsAFailure) {
    EXPECT_EQ(failure_of(put(origin() + "/moved/" + key, hub_headers)), BuilderError::Upload);
    EXPECT_EQ(failure_of(put(origin() + "/broken/" + key, hub_headers)), BuilderError::Upload);
    const auto seen = requests();
    // Two puts, two requests. Following the 307 would have added a third under /ok/, and its 204
    // would have turned the failure into a success.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].at("path").as_string(), "/moved/" + key);
    EXPECT_EQ(seen[1].at("path").as_string(), "/broken/" + key);
    // A step running holds the slot: busy, nothing sent.
    auto claim = running->claim(quiet());
    EXPECT_EQ(failure_of(put(origin() + "/ok/" + key, hub_headers)), BuilderError::Busy);
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(BuilderUpload, AnUpdaterChangedSinceBundlingNeverArrivesWhole) {
    // One byte changed, the size kept: seen only once every byte was read.
    std::ofstream(updater, std::ios::binary) << std::string(122, 'A') + "B";
    EXPECT_EQ(failure_of(put(origin() + "/ok/" + key, hub_headers)), BuilderError::Bundle);
    // With the first bytes back the digest fits again, so the refusal came from the content and
    // not from the file having been rewritten.
    std::ofstream(updater, std::ios::binary) << std::string(123, 'A');
    ASSERT_TRUE(put(origin() + "/ok/" + key, hub_headers).has_value());
    // The server takes one request at a time: the first is logged by now.
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_LT(seen[0].at("length").as_int64(), 123);
    EXPECT_EQ(seen[1].at("length").as_int64(), 123);
}

TEST_F(BuilderUpload, ALargeUpdaterIsListedAndSentWithLittleMemory) {
    constexpr std::uint64_t size = std::uint64_t{256} << 20;
    constexpr std::uint64_t most_kib = 32 * 1024;
    // Sparse: the file takes no room on disk.
    fs::resize_file(updater, 0);
    // Cut to nothing first, the file loses its 123 bytes and is then one hole that reads as zeros,
    // 268435456 of them.
    fs::resize_file(updater, size);
    auto file = artifact::open_own(clone, updater);
    ASSERT_TRUE(file.has_value());
    // The record must follow the new content, or the upload would fail as in the test above.
    // Hashing happens before the peak is reset, so its memory is not counted.
    bundled->bundle->updater_sha256 = upload::sha256_of(std::move(*file)).value();
    ASSERT_TRUE(reset_peak());
    const std::uint64_t before = status_kib("VmRSS:");
    auto listed = rt.block_on(release_files(host_of(), "main", "LINUX_X86_64", "1.4.2"));
    ASSERT_TRUE(listed.has_value());
    const std::vector<upload::UploadHeader> headers = {{"cache-control", "no-cache"},
                                                       {"content-length", std::to_string(size)}};
    ASSERT_TRUE(put(origin() + "/ok/" + key, headers).has_value());
    const std::uint64_t peak = status_kib("VmHWM:");
    // Taking the smaller of the two keeps the unsigned subtraction from wrapping. With 40000 KiB
    // before and a peak of 45000 the growth is 5000, well under the limit of 32768, which is an
    // eighth of the file.
    EXPECT_LT(peak - std::min(peak, before), most_kib) << "peak " << peak << " KiB";
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("length").as_int64(), static_cast<std::int64_t>(size));
}

}  // namespace
