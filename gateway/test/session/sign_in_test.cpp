// The VNC opening against a stand-in server: greetings that are no VNC
// server, the choice of sign-in method and what it asks the operator for,
// Apple's Diffie-Hellman sign-in checked by an independent implementation,
// and frames held back for a client that does not answer.

#include <gtest/gtest.h>

#include "support/in_process.hpp"
#include "support/rfb_stand_in.hpp"

namespace {

using gateway::session::Ended;
using gateway::session::Settings;
using gateway::testing::InProcessSession;
using gateway::testing::RfbStandIn;
using guac_protocol::Instruction;
using namespace std::chrono_literals;

std::vector<std::string> values(const RfbStandIn& s, std::string user = "", std::string pw = "") {
    return {"127.0.0.1", std::to_string(s.port()), user, pw, "", ""};
}

std::string error_wire(int status) {
    return guac_protocol::encode(
        Instruction{"error", {"Aborted. See logs.", std::to_string(status)}});
}

TEST(VncSignIn, RefusesWhatIsNoUsableVncServer) {
    struct Case {
        std::string name;
        std::vector<std::string> mode;
        std::string user, password;
        int status;
        Ended end;
    };
    const std::vector<Case> cases = {
        {"RFB 3.3", {"old"}, "", "", 515, Ended::NotVnc},
        {"silence", {"silent"}, "", "", 515, Ended::NotVnc},
        {"user name, type 2 only", {"types:2"}, "admin", "pw", 515, Ended::NoSignInMethod},
        {"user name, type 1 only", {"types:1"}, "admin", "", 515, Ended::NoSignInMethod},
        {"apple, wrong password",
         {"apple", "admin", "right"},
         "admin",
         "wrong",
         769,
         Ended::SignInRefused},
        {"apple, user name too long",
         {"apple", "admin", "right"},
         std::string(64, 'u'),
         "right",
         515,
         Ended::SignInUnfinished},
        // A server key of 1, p - 1 or p fixes the shared secret, and with it
        // the key that hides the password: no answer is sent (the stand-in
        // refuses any answer it gets, which would end as a refused sign-in).
        {"apple, server key 1", {"weak:1"}, "admin", "right", 515, Ended::SignInUnfinished},
        {"apple, server key p - 1", {"weak:p-1"}, "admin", "right", 515, Ended::SignInUnfinished},
        {"apple, server key p", {"weak:p"}, "admin", "right", 515, Ended::SignInUnfinished},
    };
    for (const auto& c : cases) {
        RfbStandIn device(c.mode);
        ASSERT_NE(device.port(), 0) << c.name;
        Settings settings;
        settings.connect_limit = 500ms;  // for the silent device
        InProcessSession s(settings);
        ASSERT_TRUE(s.hub().open_vnc(values(device, c.user, c.password))) << c.name;
        EXPECT_EQ(s.hub().read_to_close().substr(s.hub().received().find("5.error")),
                  error_wire(c.status))
            << c.name;
        EXPECT_EQ(s.ended(), c.end) << c.name;
    }
}

TEST(VncSignIn, AsksOnlyForWhatTheMethodNeeds) {
    struct Case {
        std::string mode;
        std::string user, password;
        Instruction required;
    };
    const std::vector<Case> cases = {
        {"types:2", "", "", Instruction{"required", {"password"}}},
        {"types:2,30", "", "", Instruction{"required", {"password"}}},
        {"types:30", "", "pw", Instruction{"required", {"username"}}},
        {"types:30", "", "", Instruction{"required", {"username", "password"}}},
    };
    for (const auto& c : cases) {
        RfbStandIn device({c.mode});
        InProcessSession s;
        ASSERT_TRUE(s.hub().open_vnc(values(device, c.user, c.password)));
        EXPECT_EQ(s.hub().next(), c.required) << c.mode;
        s.hub().send(Instruction{"disconnect", {}});
        EXPECT_EQ(s.ended(), Ended::HubClosed) << c.mode;
    }
}

TEST(VncSignIn, SignsInWithAppleDiffieHellman) {
    RfbStandIn device({"apple", "operator", "pass phrase"});
    InProcessSession s;
    ASSERT_TRUE(s.hub().open_vnc(values(device, "operator", "pass phrase")));
    auto size = s.hub().next_of("size");
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (Instruction{"size", {"0", "64", "48"}}));
}

TEST(VncSignIn, SendsTwoFramesToAClientThatDoesNotAnswer) {
    RfbStandIn device({"frames"});
    InProcessSession s;
    auto& hub = s.hub();
    ASSERT_TRUE(hub.open_vnc(values(device)));
    auto first = hub.next_of("sync");
    auto second = hub.next_of("sync");
    ASSERT_TRUE(first && second);
    // The device keeps changing its picture; nothing more comes unanswered.
    EXPECT_FALSE(hub.next_of("sync", 1500ms));
    hub.send(Instruction{"sync", {first->args[0]}});
    auto third = hub.next_of("sync");
    ASSERT_TRUE(third);
    EXPECT_GT(std::stoull(third->args[0]), std::stoull(second->args[0]));
}

}  // namespace
