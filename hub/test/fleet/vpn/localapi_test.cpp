#include "fleet/vpn/localapi.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "scalars.hpp"
#include "support/program.hpp"
#include "testing/async.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::vpn::localapi {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using K = Error::Kind;

constexpr auto kReady = 10s;
const std::string kScript =
    std::string(PELKO_SOURCE_DIR) + "/libs/testing/scripts/localapi_proxy.py";

// Turns two hex digits at a time into one byte, so "4745" gives "GE". A single digit left at the
// end is ignored, and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

const std::string kSelf =
    R"({"PublicKey":"nodekey:hub","HostName":"hub","DNSName":"hub.mesh.","OS":"linux",)"
    R"("TailscaleIPs":["100.64.0.1"],"Online":true})";

// The stand-in proxy on loopback and the scenario file it reads per request.
class StatusRead : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a string it may change.
        std::string tmpl = "/tmp/vpn-localapi-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        folder_ = tmpl;
        scenario(R"({"code":200,"body":"{}"})");
    }
    void TearDown() override {
        // The process goes first, since it reads its files from this folder. The error code keeps
        // a failed removal from throwing out of the tear-down.
        proxy_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next request is made.
    void scenario(const std::string& json) { std::ofstream(folder_ / "scenario.json") << json; }
    // For bodies that are large or awkward to quote in JSON: the bytes go to a file of their own
    // and the scenario names its path.
    void body_file(const std::string& bytes) {
        std::ofstream(folder_ / "body", std::ios::binary) << bytes;
        scenario(R"({"code":200,"body_file":")" + (folder_ / "body").native() + R"("})");
    }

    // The prefix is a command that runs the proxy, for example ip netns exec. The first word of
    // the joined list becomes the program and the rest its arguments; with no prefix the program
    // is python3.
    void start(std::vector<std::string> prefix = {}, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = prefix;
        args.insert(args.end(),
                    {"/usr/bin/python3", kScript, (folder_ / "scenario.json").native()});
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string program = args.front();
        args.erase(args.begin());
        proxy_.emplace(program, args, std::vector<std::string>{});
        auto ready = proxy_->wait_for_line(
            [](const std::string& l) { return l.starts_with("ready "); }, kReady);
        ASSERT_TRUE(ready);
        // Six characters are "ready ", so "ready 40123" leaves the port "40123".
        port_ = ready->substr(6);
    }

    std::expected<peers::Status, Error> read(std::string at,
                                             std::chrono::steady_clock::duration limit = kLimit) {
        return pelko::testing::run_async([&](asio::any_io_executor) { return status(at, limit); });
    }
    std::expected<peers::Status, Error> read() { return read("127.0.0.1:" + port_); }

    // The proxy prints each head in hex, which keeps its line breaks out of the output line; the
    // eight characters cut off are "request ".
    std::optional<std::string> request_head() {
        auto line = proxy_->wait_for_line(
            [](const std::string& l) { return l.starts_with("request "); }, kReady);
        if (!line) {
            return std::nullopt;
        }
        return unhex(line->substr(8));
    }

    fs::path folder_;
    std::string port_;
    std::optional<test_support::Running> proxy_;
};

TEST_F(StatusRead, SendsOnePlainGetAndReadsTheStatus) {
    start();
    body_file(R"({"Self":)" + kSelf + R"(,"Peer":null})");
    auto got = read();
    ASSERT_TRUE(got) << display(got.error());
    // A null Peer is accepted and read as no peers, not as a broken reply.
    EXPECT_FALSE(got->peers);
    EXPECT_EQ(got->self_node.host_name, "hub");
    // The whole head is compared, so one more header or another order of headers fails the test.
    EXPECT_EQ(request_head(), "GET /localapi/v0/status?peers=true HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  port_ + "\r\nUser-Agent: pelko-hub\r\nConnection: close");
}

TEST_F(StatusRead, AnswersOtherThanOkAreFailures) {
    start();
    struct Case {
        int code;
        Error want;
    } cases[] = {{403, Error::of(K::Refused)},
                 {404, Error::of_status(404)},
                 {500, Error::of_status(500)},
                 {302, Error::of_status(302)}};
    // One proxy serves all the cases, as the scenario is read anew per request. The debug text is
    // compared because it shows the status too: 404 and 500 share a kind. The 302 is reported, not
    // followed.
    for (const auto& c : cases) {
        scenario(R"({"code":)" + std::to_string(c.code) + R"(,"body":"no"})");
        auto got = read();
        ASSERT_FALSE(got) << c.code;
        EXPECT_EQ(debug(got.error()), debug(c.want)) << c.code;
    }
}

TEST_F(StatusRead, ReadsABodyOfOneMebibyteAndNoMore) {
    start();
    std::string body = R"({"Self":)" + kSelf + "}";
    // JSON allows spaces after the value, so the padded body still parses at exactly the limit,
    // and one space more is over it.
    body.resize(kBodyLimit, ' ');
    body_file(body);
    auto exact = read();
    EXPECT_TRUE(exact) << display(exact.error());
    body.push_back(' ');
    body_file(body);
    auto over = read();
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, K::TooLong);
    // A body that goes on, chunked, past the limit is stopped as well.
    std::ofstream(folder_ / "body", std::ios::binary) << body;
    // A chunked reply announces no total length, so the limit has to hold on the bytes as they
    // arrive.
    scenario(R"({"code":200,"chunked":true,"chunk":65536,"body_file":")" +
             (folder_ / "body").native() + R"("})");
    auto chunked = read();
    ASSERT_FALSE(chunked);
    EXPECT_EQ(chunked.error().kind, K::TooLong);
}

TEST_F(StatusRead, UnreadableRepliesAndAStalledBody) {
    start();
    body_file(R"({"Peer":{}})");
    auto no_self = read();
    ASSERT_FALSE(no_self);
    EXPECT_EQ(no_self.error().kind, K::Unreadable);
    // The reply announces 100 bytes, sends 11 and then stalls. The 300 ms limit ends it as a
    // failed request; the partial body is not judged, or the kind would be Unreadable.
    scenario(R"({"code":200,"body":"{\"Self\": 1}","length":100,"stall":true})");
    auto stalled = read("127.0.0.1:" + port_, 300ms);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, K::Request);
}

TEST_F(StatusRead, NothingListeningIsRequest) {
    auto got = read("127.0.0.1:1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, K::Request);
    // An address with a path after the port fails the same way as one that nobody listens on.
    auto bad = read("127.0.0.1:1/path");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, K::Request);
}

TEST_F(StatusRead, AProxyOffLoopbackAndTheHubsNetworksIsNeverContacted) {
    PELKO_SKIP_UNLESS_ROOT();
    pelko::testing::NetnsHost host;
    // The proxy runs inside the network namespace and binds the address there, so it can be
    // reached from the test but is not on loopback.
    start({"/usr/sbin/ip", "netns", "exec", host.name()}, {"--bind", host.address()});
    auto got = read(host.address() + ":" + port_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, K::Request);
    // The first request the proxy ever saw is this one, not the hub's.
    auto control = pelko::testing::run_command("curl -s -o /dev/null http://" + host.address() +
                                               ":" + port_ + "/control");
    EXPECT_EQ(control.status, 0) << control.output;
    // Had the hub connected, the first head would start with GET /localapi/ instead.
    auto head = request_head();
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("GET /control ")) << *head;
    EXPECT_TRUE(proxy_address(*scalars::parse_ip("172.30.2.9")));
    EXPECT_FALSE(proxy_address(*scalars::parse_ip("172.31.0.1")));
}

}  // namespace
}  // namespace hub::fleet::vpn::localapi
