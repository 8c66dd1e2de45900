// SNMP attempts against a real net-snmp agent in a test host: v2c with a
// community, SNMPv3 authPriv with SHA-256 and AES, and the agent's refusals.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "fleet/checks/probe/snmp.hpp"
#include "runtime/time.hpp"
#include "testing/async.hpp"
#include "testing/netns.hpp"

namespace {

namespace probe = hub::fleet::checks::probe;
namespace snmp = probe::snmp;
namespace config = hub::fleet::checks::config::snmp;
using hub::fleet::credentials::secret::Secret;
using pelko::testing::NetnsHost;

// Written into snmpd.conf as sysName and passed as the expected value of two cases, so the agent's
// answer and the expectation come from one place.
constexpr const char* agent_name = "pelko-test-agent";

// snmpd answering v2c for "public" and SNMPv3 for one authPriv user.
class SnmpdHost {
  public:
    // Does not return until snmpd has logged its version line or ten seconds have passed, so a
    // test can send its first request straight after construction. The host's name goes into the
    // directory name, which keeps the files of differently named hosts apart.
    SnmpdHost() {
        dir_ = std::filesystem::temp_directory_path() / ("pelko-snmpd-" + host_.name());
        std::filesystem::create_directories(dir_);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before snmpd is spawned to read it. "rouser probe priv" makes the agent
        // demand encryption from the user, not just authentication.
        std::ofstream(dir_ / "snmpd.conf")
            << "agentAddress udp:" << host_.address() << ":161\n"
            << "rocommunity public default\n"
            << "createUser probe SHA-256 \"authpass123\" AES \"privpass123\"\n"
            << "rouser probe priv\n"
            << "sysName " << agent_name << "\n"
            << "sysLocation rack 7\n";
        // With -C snmpd skips its default configuration files and reads just the one given by -c.
        // SNMP_PERSISTENT_DIR moves its saved state into dir_, so users created by an earlier run
        // or by a system agent play no part. -f keeps it in the foreground, and -Lf writes the log
        // that wait_for_log polls.
        host_.spawn("SNMP_PERSISTENT_DIR=" + dir_.string() + " exec snmpd -f -C -c " +
                    (dir_ / "snmpd.conf").string() + " -Lf " + (dir_ / "snmpd.log").string() +
                    " -p " + (dir_ / "snmpd.pid").string());
        // ADD_FAILURE records a failure and carries on; gtest's fatal assertions cannot be used in
        // a constructor. The log is added to the message because the destructor deletes it with
        // the directory.
        if (!wait_for_log("NET-SNMP version")) {
            ADD_FAILURE() << "snmpd did not start: " << log();
        }
    }
    ~SnmpdHost() { std::filesystem::remove_all(dir_); }

    const std::string& address() const { return host_.address(); }

  private:
    // A log that does not exist yet reads as an empty string, so polling can begin before snmpd
    // has created the file.
    std::string log() const {
        std::ifstream in(dir_ / "snmpd.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Reads the whole log again every 20 ms, so it does not matter how the text was split between
    // writes.
    bool wait_for_log(std::string_view text) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Declared before dir_, and so built first: the constructor body needs its name and address.
    NetnsHost host_;
    std::filesystem::path dir_;
};

// Leaves both passwords unset. That is right for v2c, and on a v3 check it produces the mismatch
// case.
config::SnmpSecrets community(std::string_view c) {
    config::SnmpSecrets s;
    s.community = Secret(c);
    return s;
}

// An empty argument still sets its field. The case with an empty privacy password therefore
// reports a missing secret, not secrets of the wrong kind.
config::SnmpSecrets passwords(std::string_view auth, std::string_view privacy) {
    config::SnmpSecrets s;
    s.authPassword = Secret(auth);
    s.privacyPassword = Secret(privacy);
    return s;
}

// Without an expected value the check passes on whatever value the agent returns. The user name is
// given just for the v3 cases.
config::SnmpConfig check(config::SnmpVersion version, std::string oid,
                         std::optional<std::string> expected = std::nullopt,
                         std::optional<std::string> user = std::nullopt) {
    config::SnmpConfig c;
    c.version = version;
    c.oid = std::move(oid);
    c.expected = std::move(expected);
    c.username = std::move(user);
    return c;
}

// Constant numbers, so each attempt in these tests starts from the same draw.
snmp::Draw draw() {
    return {{0x11111111, 0x22222222, 0x33333333, 0x44444444}, {1, 2, 3, 4, 5, 6, 7, 8}};
}

// The lambda is no coroutine itself; it returns the one made by snmp::observe. run_async hands
// back the finished result, so the parameters captured by reference outlive the attempt. The
// default policy lets the test host's address through, as the passing cases show.
probe::outcome::ProbeResult observe(std::string host, config::SnmpConfig c, config::SnmpSecrets s,
                                    hub::fleet::targets::AddressPolicy policy = {}) {
    return pelko::testing::run_async([&](auto) {
        return snmp::observe(host, std::move(c), std::move(s),
                             probe::ProbeEnv(std::move(policy), std::chrono::system_clock::now()),
                             draw());
    });
}

TEST(SnmpProbe, AsksARealAgent) {
    // Must stand before the agent is built, because setting up a network namespace needs root.
    PELKO_SKIP_UNLESS_ROOT();
    SnmpdHost agent;
    using config::SnmpVersion;
    struct Case {
        const char* name;
        config::SnmpConfig check;
        // A function and not a value, so each case builds its own secrets just before its attempt.
        std::function<config::SnmpSecrets()> secrets;
        std::optional<std::string> failure;  // nothing: passes
    };
    const auto v2c = [] { return community("public"); };
    const auto v3 = [] { return passwords("authpass123", "privpass123"); };
    // 1.3.6.1.2.1.1.5.0 is sysName.0 and 1.3.6.1.2.1.1.6.0 is sysLocation.0. sysName is a scalar
    // whose one instance is 0, so asking for 5.1 gives noSuchInstance. The unknown user and the
    // wrong password are told apart by the agent's own reports. A community of 70000 bytes cannot
    // fit in a UDP datagram, whose length field ends at 65535.
    const Case cases[] = {
        {"sysName.0 over v2c", check(SnmpVersion::V2C, "1.3.6.1.2.1.1.5.0", agent_name), v2c,
         std::nullopt},
        {"sysName.0 over v3", check(SnmpVersion::V3, "1.3.6.1.2.1.1.5.0", agent_name, "probe"), v3,
         std::nullopt},
        {"any value over v3", check(SnmpVersion::V3, "1.3.6.1.2.1.1.6.0", std::nullopt, "probe"),
         v3, std::nullopt},
        {"another value", check(SnmpVersion::V2C, "1.3.6.1.2.1.1.5.0", "other-name"), v2c,
         "the SNMP value is not the expected one"},
        {"sysName.1", check(SnmpVersion::V2C, "1.3.6.1.2.1.1.5.1"), v2c,
         "the OID has no value (noSuchInstance)"},
        {"sysName.1 over v3", check(SnmpVersion::V3, "1.3.6.1.2.1.1.5.1", std::nullopt, "probe"),
         v3, "the OID has no value (noSuchInstance)"},
        {"an unknown user", check(SnmpVersion::V3, "1.3.6.1.2.1.1.5.0", std::nullopt, "nobody"), v3,
         "the agent refused the request: unknown user name"},
        {"a wrong authentication password",
         check(SnmpVersion::V3, "1.3.6.1.2.1.1.5.0", std::nullopt, "probe"),
         [] { return passwords("wrongpass123", "privpass123"); },
         "the agent refused the request: wrong digest"},
        {"an empty privacy password",
         check(SnmpVersion::V3, "1.3.6.1.2.1.1.5.0", std::nullopt, "probe"),
         [] { return passwords("authpass123", ""); }, "a secret of the configuration is missing"},
        {"a community on a v3 check",
         check(SnmpVersion::V3, "1.3.6.1.2.1.1.5.0", std::nullopt, "probe"), v2c,
         "the check secrets do not match its configuration"},
        {"passwords on a v2c check", check(SnmpVersion::V2C, "1.3.6.1.2.1.1.5.0"), v3,
         "the check secrets do not match its configuration"},
        {"not an object identifier", check(SnmpVersion::V2C, "1.3.6.x"), v2c,
         "the configuration is not valid"},
        {"a request past the largest datagram", check(SnmpVersion::V2C, "1.3.6.1.2.1.1.5.0"),
         [] { return community(std::string(70000, 'c')); }, "the configuration is not valid"},
    };
    for (const Case& c : cases) {
        auto r = observe(agent.address(), c.check, c.secrets());
        // Both sides are optional strings, so a passing case also proves that no message was set.
        // The same field decides the expected ok below.
        EXPECT_EQ(r.message, c.failure) << c.name;
        EXPECT_EQ(r.ok, !c.failure) << c.name;
        if (!c.failure) {
            EXPECT_TRUE(r.response_time) << c.name;
            EXPECT_EQ(r.address, boost::asio::ip::make_address(agent.address())) << c.name;
        }
    }
}

TEST(SnmpProbe, SendsNothingToADeniedAgent) {
    PELKO_SKIP_UNLESS_ROOT();
    SnmpdHost agent;
    // A /32 prefix covers exactly the agent's one address. The OID and community are good ones
    // that would otherwise pass, so the refusal can only come from the policy.
    hub::fleet::targets::AddressPolicy deny({{boost::asio::ip::make_address(agent.address()), 32}});
    auto r = observe(agent.address(), check(config::SnmpVersion::V2C, "1.3.6.1.2.1.1.5.0"),
                     community("public"), deny);
    EXPECT_EQ(r.message, "the address is not permitted");
    EXPECT_FALSE(r.address);
}

// A v2c agent of a few lines: for each request it sends the answers its
// script names, from port 161 or from another port of the same host.
const char* const scripted_agent = R"(
import socket, sys
address, ready = sys.argv[1], sys.argv[2]
main = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
main.bind((address, 161))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind((address, 1161))
open(ready, 'w').write('ready')

def tlv(t, c):
    return bytes([t, len(c)]) + c

def integer(v):
    return tlv(2, v.to_bytes(4, 'big', signed=True))

def reply(request_id, value):
    name = bytes.fromhex('2b06010201010500')
    binding = tlv(0x30, tlv(6, name) + tlv(4, value))
    pdu = tlv(0xA2, integer(request_id) + integer(0) + integer(0) + tlv(0x30, binding))
    return tlv(0x30, integer(1) + tlv(4, b'public') + pdu)

while True:
    data, peer = main.recvfrom(65535)
    # 30 L 02 01 01 04 L community A0 L 02 L id
    at = 7 + data[6]
    at += 2
    size = data[at + 1]
    request_id = int.from_bytes(data[at + 2:at + 2 + size], 'big', signed=True)
    if sys.argv[3] == 'ordered':
        other.sendto(reply(request_id, b'from another port'), peer)
        main.sendto(reply(request_id + 1, b'for another request'), peer)
        main.sendto(reply(request_id, b'the answer'), peer)
    else:
        other.sendto(reply(request_id, b'the answer'), peer)
)";

// The script finds the request id by offsets that assume one-byte lengths. For "public", data[6]
// is 6, so the PDU starts at 13, the id's length is at 16 and its bytes start at 17. A community
// or request long enough to need longer length fields would break this.
class ScriptedAgent {
  public:
    explicit ScriptedAgent(const std::string& mode) {
        dir_ = std::filesystem::temp_directory_path() / ("pelko-agent-" + host_.name());
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "agent.py") << scripted_agent;
        // The arguments are the address, the ready file and the mode. "ordered" sends three
        // replies; any other mode sends one correct reply, but from port 1161.
        host_.spawn("exec python3 " + (dir_ / "agent.py").string() + " " + host_.address() + " " +
                    (dir_ / "ready").string() + " " + mode);
        // The script writes the ready file after binding both sockets, so once it exists a request
        // to port 161 is queued even if the script is not yet in recvfrom.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(dir_ / "ready") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(std::filesystem::exists(dir_ / "ready")) << "the agent did not start";
    }
    ~ScriptedAgent() { std::filesystem::remove_all(dir_); }

    const std::string& address() const { return host_.address(); }

  private:
    NetnsHost host_;
    std::filesystem::path dir_;
};

TEST(SnmpProbe, TakesOnlyTheAgentsOwnReply) {
    PELKO_SKIP_UNLESS_ROOT();
    // A reply from another port and one for another request id come first;
    // either would fail the check if it were read.
    ScriptedAgent agent("ordered");
    auto r =
        observe(agent.address(), check(config::SnmpVersion::V2C, "1.3.6.1.2.1.1.5.0", "the answer"),
                community("public"));
    EXPECT_TRUE(r.ok) << r.message.value_or("");
    EXPECT_EQ(r.message, std::nullopt);
}

TEST(SnmpProbe, WaitsOnWhenOnlyAnotherPortAnswers) {
    PELKO_SKIP_UNLESS_ROOT();
    // The reply carries the right request id and a value the check would accept; its source port
    // is all that sets it apart.
    ScriptedAgent agent("other-port");
    // The attempt never ends by itself; the caller's limit cuts it off.
    auto r = pelko::testing::run_async([&](auto) {
        return runtime::timeout(
            std::chrono::milliseconds(500),
            snmp::observe(agent.address(), check(config::SnmpVersion::V2C, "1.3.6.1.2.1.1.5.0"),
                          community("public"),
                          probe::ProbeEnv({}, std::chrono::system_clock::now()), draw()));
    });
    // Even a failed result would break this: a reply from a foreign port must neither pass nor end
    // the attempt.
    EXPECT_FALSE(r.has_value());
}

}  // namespace
