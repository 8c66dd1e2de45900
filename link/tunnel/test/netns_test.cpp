// The mesh across test hosts: a hub, a device and a relay, each in a
// network namespace behind one router, run as the real programs
// (pelko-link-relay and the mesh_node test tool). Paths follow the routes
// the router allows; a transfer begun relayed and ended after the direct
// path opens arrives intact and ends direct; cutting the direct path under
// a transfer resets it and the next one goes relayed; with no relay and no
// route the device has no path; transfers through a lossy router arrive
// intact.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "testing/netns_net.hpp"

namespace {

using pelko::testing::NetnsNet;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int hub = 0;
constexpr int device = 1;
constexpr int relay = 2;
constexpr auto start_deadline = std::chrono::seconds(30);
// A silent carrier is dropped after 10 s; the device retries direct every 5.
constexpr auto path_deadline = std::chrono::seconds(40);
constexpr auto transfer_deadline = std::chrono::seconds(120);
constexpr auto file_poll = std::chrono::milliseconds(50);

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits until a line of the file after `from` lines satisfies `match`;
// gives that line's number plus one, or 0 at the deadline.
std::size_t wait_for_line(const fs::path& p, std::size_t from,
                          const std::function<bool(const std::string&)>& match,
                          std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        std::istringstream lines(read_file(p));
        std::string line;
        std::size_t n = 0;
        while (std::getline(lines, line)) {
            ++n;
            if (n > from && match(line)) {
                return n;
            }
        }
        std::this_thread::sleep_for(file_poll);
    }
    return 0;
}

// Waits until the command succeeds in the host.
bool wait_for(NetnsNet& net, int host, const std::string& command, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (net.run(host, command).status == 0) {
            return true;
        }
        std::this_thread::sleep_for(file_poll);
    }
    return false;
}

class MeshAcrossHosts : public ::testing::Test {
  protected:
    void SetUp() override {
        PELKO_SKIP_UNLESS_ROOT();
        dir = fs::path(::testing::TempDir()) /
              ("mesh-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        net.emplace(3);
        const std::string relay_at = net->address(relay) + ":7000";
        net->spawn(relay, std::string(PELKO_LINK_RELAY_BINARY) + " -listen " + relay_at + " 2>" +
                              (dir / "relay.err").string());
        ASSERT_NE(
            wait_for_line(
                dir / "relay.err", 0,
                [](const std::string& l) { return l.starts_with("pelko-link-relay: listening"); },
                start_deadline),
            0u);
        net->spawn(hub, std::string(PELKO_MESH_NODE_BINARY) + " hub -relay " + relay_at +
                            " -target 127.0.0.1:9000 > " + (dir / "hub.out").string() + " 2>&1");
        const auto at = wait_for_line(
            dir / "hub.out", 0, [](const std::string& l) { return l.starts_with("address "); },
            start_deadline);
        ASSERT_NE(at, 0u) << read_file(dir / "hub.out");
        std::istringstream lines(read_file(dir / "hub.out"));
        std::string line;
        while (std::getline(lines, line) && !line.starts_with("address ")) {
        }
        address = line.substr(8);
        net->spawn(device, std::string(PELKO_MESH_NODE_BINARY) + " device -address " + address +
                               " -listen 127.0.0.1:7443 > " + (dir / "device.out").string() +
                               " 2>&1");
        direct_at = device_path("direct", 0);
        ASSERT_NE(direct_at, 0u) << read_file(dir / "device.out");
    }

    void TearDown() override {
        net.reset();
        if (!dir.empty()) {
            fs::remove_all(dir);
        }
    }

    // The line number of the device's next path line of this kind.
    std::size_t device_path(const std::string& kind, std::size_t from) {
        return wait_for_line(
            dir / "device.out", from, [&](const std::string& l) { return l == "path " + kind; },
            path_deadline);
    }
    std::size_t hub_path(const std::string& kind_and_relay, std::size_t from) {
        return wait_for_line(
            dir / "hub.out", from,
            [&](const std::string& l) {
                return l.starts_with("path ") && l.ends_with(" " + kind_and_relay);
            },
            path_deadline);
    }

    // Starts a sink on the hub's target port that keeps what one connection
    // brings, and the device's sending of `bytes` random bytes.
    pid_t start_transfer(std::size_t megabytes) {
        EXPECT_EQ(net->run(device, "head -c " + std::to_string(megabytes) + "M /dev/urandom > " +
                                       (dir / "data").string())
                      .status,
                  0);
        // The marker of an earlier transfer would end the wait for this one
        // at once.
        fs::remove(dir / "sent");
        fs::remove(dir / "received");
        net->spawn(hub, "socat -u TCP-LISTEN:9000,reuseaddr OPEN:" + (dir / "received").string() +
                            ",creat,trunc");
        EXPECT_TRUE(wait_for(*net, hub, "ss -ltn | grep -q ':9000 '", start_deadline));
        return net->spawn(device, "socat -u OPEN:" + (dir / "data").string() +
                                      " TCP:127.0.0.1:7443; echo $? > " + (dir / "sent").string());
    }

    bool transfer_ended() {
        return wait_for(*net, device, "test -s " + (dir / "sent").string(), transfer_deadline);
    }

    bool arrived_intact() {
        // The sink ends once the stream's end reaches it.
        if (!wait_for(*net, hub, "! ss -tn | grep -q ':9000 '", transfer_deadline)) {
            return false;
        }
        const auto sent = net->run(device, "sha256sum < " + (dir / "data").string()).output;
        const auto got = net->run(hub, "sha256sum < " + (dir / "received").string()).output;
        EXPECT_EQ(sent, got);
        return !sent.empty() && sent == got;
    }

    std::optional<NetnsNet> net;
    fs::path dir;
    std::string address;
    std::size_t direct_at = 0;  // the device's first direct path line
};

TEST_F(MeshAcrossHosts, PathsFollowTheRoutesAndATransferMovesToDirectIntact) {
    // Routable: direct on both sides.
    ASSERT_NE(hub_path("direct ", 0), 0u) << read_file(dir / "hub.out");
    net->cut(device, hub);
    const auto relayed = device_path("relayed", 0);
    ASSERT_NE(relayed, 0u) << read_file(dir / "device.out");
    EXPECT_NE(hub_path("relayed " + net->address(relay), 0), 0u) << read_file(dir / "hub.out");

    // Begun relayed (held back so that it outlasts the direct path's
    // return), ended direct.
    net->rate(400);
    start_transfer(200);
    net->uncut(device, hub);
    EXPECT_TRUE(transfer_ended());
    net->rate(0);
    EXPECT_TRUE(arrived_intact());
    EXPECT_NE(device_path("direct", relayed), 0u)
        << read_file(dir / "device.out") << read_file(dir / "hub.out");
}

TEST_F(MeshAcrossHosts, CuttingTheDirectPathUnderATransferResetsItAndTheNextGoesRelayed) {
    net->rate(100);
    start_transfer(100);
    // Cut once the bytes flow.
    ASSERT_TRUE(wait_for(*net, hub,
                         "test \"$(stat -c %s " + (dir / "received").string() +
                             " 2>/dev/null || echo 0)\" -gt 1000000",
                         transfer_deadline));
    net->cut(device, hub);
    EXPECT_TRUE(transfer_ended());
    // The stream was reset: the sender saw it, and the sink got less than
    // was sent.
    EXPECT_NE(read_file(dir / "sent").substr(0, 1), "0");
    EXPECT_TRUE(wait_for(*net, hub, "! ss -tn | grep -q ':9000 '", transfer_deadline));
    EXPECT_LT(fs::file_size(dir / "received"), fs::file_size(dir / "data"));
    net->rate(0);
    ASSERT_NE(device_path("relayed", direct_at), 0u);
    start_transfer(10);
    EXPECT_TRUE(transfer_ended());
    EXPECT_TRUE(arrived_intact());

    // No relay and no route: no path.
    net->cut(device, relay);
    EXPECT_NE(device_path("none", direct_at), 0u) << read_file(dir / "device.out");
}

TEST_F(MeshAcrossHosts, TransfersThroughALossyRouterArriveIntact) {
    net->lose(1);
    start_transfer(50);
    EXPECT_TRUE(transfer_ended());
    EXPECT_TRUE(arrived_intact());
    net->lose(0);
    net->cut(device, hub);
    ASSERT_NE(device_path("relayed", direct_at), 0u);
    net->lose(1);
    start_transfer(50);
    EXPECT_TRUE(transfer_ended());
    EXPECT_TRUE(arrived_intact());
}

}  // namespace
