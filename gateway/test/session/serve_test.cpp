// A session served in this process from the hub's first byte: the handshake
// and its limits, refusals with their status, the pass to another gateway,
// and the end reasons.

#include "session/serve.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/in_process.hpp"
#include "support/listener.hpp"

namespace {

using gateway::session::Ended;
using gateway::session::Settings;
using gateway::testing::GuacClient;
using gateway::testing::InProcessSession;
using gateway::testing::Listener;
using guac_protocol::Instruction;
using namespace std::chrono_literals;

// Plays the hub against a session in the same process and compares the bytes it reads back with
// the reason the session ends for. A refusal is an `error` with a fixed text and a status, which
// error_wire encodes so that tests can match it as the whole stream or as its tail. A Listener
// stands in for the device or the other gateway, and the test itself accepts, reads and closes
// that connection. The end reason is asked for once one side has left or the gateway has refused.
std::string error_wire(int status) {
    return guac_protocol::encode(
        Instruction{"error", {"Aborted. See logs.", std::to_string(status)}});
}

TEST(GatewaySession, HandshakesToReadyWithTheConnectionId) {
    Listener device;
    InProcessSession s;
    auto& hub = s.hub();
    // The select arrives one byte at a time.
    for (char c : guac_protocol::encode(Instruction{"select", {"vnc"}})) {
        ASSERT_TRUE(hub.send_raw(std::string(1, c)));
    }
    // The order of the names in `args` is the order in which `connect` has to give the values,
    // with the protocol version in front.
    auto args = hub.next();
    ASSERT_TRUE(args);
    EXPECT_EQ(guac_protocol::encode(*args),
              "4.args,13.VERSION_1_5_0,8.hostname,4.port,8.username,8.password,12.disable-copy,"
              "13.disable-paste;");
    // A `nop` is allowed between the steps and gets no answer: the next instruction read is
    // `ready`.
    hub.send(Instruction{"nop", {}});
    hub.send(Instruction{"size", {"1024", "768", "96"}});
    hub.send(Instruction{
        "connect", {"VERSION_1_5_0", "127.0.0.1", std::to_string(device.port()), "", "", "", ""}});
    auto ready = hub.next();
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, (Instruction{"ready", {"$0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}}));
    // The device was dialled: the gateway waits for its greeting.
    const int fd = device.accept();
    ASSERT_GE(fd, 0);
    ::close(fd);
    // A device that accepts and closes without a greeting was reached, so it counts as not being
    // VNC and not as unreachable.
    EXPECT_EQ(s.ended(), Ended::NotVnc);
}

// One handshake and its outcome. Status and end reason are checked separately, because several
// statuses share the reason HandshakeFailed.
struct Refused {
    std::string name;
    std::vector<Instruction> sent;
    std::optional<int> status;  // none: nothing sent
    Ended end;
};

TEST(GatewaySession, RefusesHandshakesWithTheirStatus) {
    // With the `select` in front these make 32 instructions without a `connect`, so each `nop`
    // counts towards the limit.
    std::vector<Instruction> nops(31, Instruction{"nop", {}});
    std::vector<Instruction> thirty_two = {Instruction{"select", {"vnc"}}};
    thirty_two.insert(thirty_two.end(), nops.begin(), nops.end());
    // Builds a complete handshake around the connection values, so a row names only those. The
    // version is put in front here and must not be in the row.
    const auto sized = [](std::vector<std::string> connect, std::string protocol = "vnc") {
        connect.insert(connect.begin(), "VERSION_1_5_0");
        return std::vector<Instruction>{Instruction{"select", {protocol}},
                                        Instruction{"size", {"800", "600"}},
                                        Instruction{"connect", connect}};
    };
    const std::string free_port = std::to_string(gateway::testing::closed_port());
    // 768 answers a handshake with wrong steps or values, and 256 one that asks for something not
    // served, be it a protocol or a kind of RDP security. 519 is the device that cannot be
    // reached.
    const std::vector<Refused> cases = {
        {"32 instructions", thirty_two, 768, Ended::HandshakeFailed},
        {"size first", {Instruction{"size", {"1", "1"}}}, 768, Ended::HandshakeFailed},
        {"second select",
         {Instruction{"select", {"vnc"}}, Instruction{"select", {"rdp"}}},
         768,
         Ended::HandshakeFailed},
        {"unserved protocol", {Instruction{"select", {"ssh"}}}, 256, Ended::HandshakeFailed},
        {"select without protocol", {Instruction{"select", {}}}, 256, Ended::HandshakeFailed},
        {"bad port", sized({"127.0.0.1", "0", "", "", "", ""}), 768, Ended::HandshakeFailed},
        {"rdp security",
         sized({"10.0.0.5", "3389", "", "", "", "", "", "rdp", "true", "", ""}, "rdp"), 256,
         Ended::HandshakeFailed},
        {"unreachable device", sized({"127.0.0.1", free_port, "", "", "", ""}), 519,
         Ended::Unreachable},
        {"disconnect in the handshake",
         {Instruction{"select", {"vnc"}}, Instruction{"disconnect", {}}},
         768,
         Ended::HandshakeFailed},
    };
    for (const auto& c : cases) {
        InProcessSession s;
        auto& hub = s.hub();
        for (const auto& in : c.sent) {
            hub.send(in);
        }
        const std::string wire = hub.read_to_close();
        ASSERT_TRUE(hub.ended()) << c.name;
        if (c.status) {
            // Keeps the subtraction below from wrapping around, since sizes are unsigned and
            // substr throws for a start past the end.
            ASSERT_GE(wire.size(), error_wire(*c.status).size()) << c.name;
            // Only the tail is compared, because `args` and sometimes `ready` come before the
            // refusal. For 768 the tail is "5.error,18.Aborted. See logs.,3.768;".
            EXPECT_EQ(wire.substr(wire.size() - error_wire(*c.status).size()),
                      error_wire(*c.status))
                << c.name;
        }
        EXPECT_EQ(s.ended(), c.end) << c.name;
    }
}

TEST(GatewaySession, EndsSilentlyWhenTheHubStreamBreaks) {
    InProcessSession s;
    auto& hub = s.hub();
    // The second instruction stops after two of the four letters its length announces, so the
    // gateway answers the `select` with half an instruction still waiting.
    hub.send_raw("6.select,3.vnc;4.si");
    ASSERT_TRUE(hub.next_of("args"));
    hub.send_raw("ze,x");  // not a length: the stream is malformed
    // No `error` is sent on a malformed stream, and the reason is the same as for a hub that left.
    EXPECT_EQ(hub.read_to_close().find("error"), std::string::npos);
    EXPECT_EQ(s.ended(), Ended::HubClosed);
}

TEST(GatewaySession, RefusesAHandshakeThatRunsOverItsLimit) {
    Settings settings;
    settings.handshake_limit = 300ms;
    InProcessSession s(settings);
    // The hub sends nothing, so the limit alone ends the session and the `error` is the whole
    // stream, without an `args` before it.
    EXPECT_EQ(s.hub().read_to_close(), error_wire(776));
    EXPECT_EQ(s.ended(), Ended::HandshakeFailed);
}

TEST(GatewaySession, PassesListedAndUnservedProtocolsToTheOtherGateway) {
    struct Case {
        std::vector<std::string> pass;
        Instruction select;
    };
    // A listed protocol is passed on even if the gateway serves it itself, and one it does not
    // serve needs no listing. Further arguments and the spelling "VNC" have to arrive as they were
    // sent.
    const std::vector<Case> cases = {
        {{"vnc"}, Instruction{"select", {"vnc"}}},
        {{"rdp"}, Instruction{"select", {"rdp", "more"}}},
        {{}, Instruction{"select", {"ssh"}}},
        {{"vnc"}, Instruction{"select", {"VNC"}}},
    };
    for (const auto& c : cases) {
        Listener other;
        Settings settings;
        settings.pass = c.pass;
        settings.other_gateway = "127.0.0.1:" + std::to_string(other.port());
        InProcessSession s(settings);
        auto& hub = s.hub();
        hub.send(c.select);
        const int fd = other.accept();
        ASSERT_GE(fd, 0);
        const std::string select = guac_protocol::encode(c.select);
        // The gateway has already read the `select` in order to choose, so it has to send it on
        // before anything else.
        EXPECT_EQ(gateway::testing::read_exact(fd, select.size()), select);
        // The other gateway's bytes reach the hub unchanged, even broken ones.
        const std::string answer = "4.args,13.VERSION_1_5_0;3.no";
        gateway::testing::write_all(fd, answer);
        hub.send(Instruction{"size", {"1", "2"}});
        const std::string size = "4.size,1.1,1.2;";
        EXPECT_EQ(gateway::testing::read_exact(fd, size.size()), size);
        ::close(fd);
        // The answer ends in the middle of an instruction, so equality shows that the relay
        // neither waits for the rest nor adds an `error` of its own.
        EXPECT_EQ(hub.read_to_close(), answer);
        EXPECT_EQ(s.ended(), Ended::OtherGateway);
    }
}

TEST(GatewaySession, RelayEndsWhenTheHubLeaves) {
    Listener other;
    Settings settings;
    settings.other_gateway = "127.0.0.1:" + std::to_string(other.port());
    InProcessSession s(settings);
    s.hub().send(Instruction{"select", {"ssh"}});
    const int fd = other.accept();
    ASSERT_GE(fd, 0);
    // Takes the passed-on `select` off the connection, so that the read to the end below sees only
    // what came after it.
    ASSERT_TRUE(gateway::testing::read_exact(
        fd, guac_protocol::encode(Instruction{"select", {"ssh"}}).size()));
    // The hub stops sending but can still read; that alone counts as leaving.
    s.hub().close_writing();
    EXPECT_EQ(s.ended(), Ended::HubClosed);
    EXPECT_EQ(gateway::testing::read_all(fd), "");  // closed, nothing added
    ::close(fd);
}

TEST(GatewaySession, RefusesAPassWhenTheOtherGatewayCannotBeReached) {
    Settings settings;
    settings.pass = {"rdp"};
    settings.other_gateway = "127.0.0.1:" + std::to_string(gateway::testing::closed_port());
    InProcessSession s(settings);
    s.hub().send(Instruction{"select", {"rdp"}});
    // The status equals that of an unreachable device, but the reason is HandshakeFailed, where a
    // device gives Unreachable.
    EXPECT_EQ(s.hub().read_to_close(), error_wire(519));
    EXPECT_EQ(s.ended(), Ended::HandshakeFailed);
}

}  // namespace
