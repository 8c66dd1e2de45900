// Real RDP desktops through the built gateway, each in a network-namespace
// test host: xrdp over TLS in front of an Xvnc, FreeRDP's shadow server with
// network level authentication; the certificate pin; and a python stand-in
// for devices that answer wrongly or not at all.

#include "support/rdp_desktop.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/desktop.hpp"
#include "support/guac_client.hpp"
#include "support/in_process.hpp"
#include "support/rfb_stand_in.hpp"
#include "testing/gateway.hpp"
#include "testing/netns.hpp"

namespace {

using gateway::testing::Canvas;
using gateway::testing::GuacClient;
using gateway::testing::RdpDesktop;
using gateway::testing::RdpServer;
using gateway::testing::RfbStandIn;
using guac_protocol::Instruction;
using pelko::testing::GatewayProcess;
using namespace std::chrono_literals;

// Opens RDP sessions through the gateway binary as the hub would and checks what the hub is sent,
// what the gateway logs and what colours the desktop draws. An Rdp carries the connection values,
// GuacClient signs in with them, and draw_until feeds the Canvas while answering each `sync`. A
// refused session is read through refusal, and its status is matched with the reason in the
// gateway's log. The last test runs the session inside the test process, where it can shorten the
// time limit and read the end reason directly.
const std::string binary = PELKO_GATEWAY_BINARY;
const std::string user = "pelko";
const std::string password = "s3cret-Pw";

// Connection values as the strings open_rdp takes. The defaults suit a test that is not about the
// certificate: TLS, with whatever certificate the device presents. A field left empty is still
// handed over, as an empty string.
struct Rdp {
    std::string address;
    std::string port = "3389";
    std::string username;
    std::string password;
    std::string security = "tls";
    std::string ignore_cert = "true";
    // Empty means no pin. A filled one decides even while ignore_cert is "true".
    std::string fingerprint;
    std::string resize;
    std::string disable_copy;
    std::string disable_paste;

    // The position is the meaning: these eleven values carry no names, so a moved or added field
    // has to keep the order the gateway reads. The two disable switches stand between the password
    // and the security, the seventh value is a fixed empty string without a field, and resize
    // comes last although it is declared before the switches.
    std::vector<std::string> values() const {
        return {address, port,     username,    password,    disable_copy, disable_paste,
                "",      security, ignore_cert, fingerprint, resize};
    }
};

// Takes the user and password the desktops are created with, so a test of a refused sign-in
// changes one field of the result. The port stays at the default 3389.
Rdp to(const RdpDesktop& d, std::string security = "tls") {
    Rdp r;
    r.address = d.address();
    r.username = user;
    r.password = password;
    r.security = std::move(security);
    return r;
}

// Draws what arrives, answering each `sync`, until `done` holds after a
// frame; the instructions that are no drawing go to `others`.
template <class Done>
bool draw_until(GuacClient& hub, Canvas& canvas, Done done, std::chrono::milliseconds limit = 20s,
                std::vector<Instruction>* others = nullptr) {
    // The deadline is fixed once and each wait gets what is left of it, so a steady flow of
    // instructions cannot stretch the limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto in = hub.next(std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now()));
        if (!in) {
            return false;
        }
        // Answered before `done` is asked, so the gateway has its reply even for the frame that
        // ends the wait. A `sync` closes a frame, which makes this the moment when the canvas is
        // whole enough to judge.
        if (in->opcode == "sync") {
            hub.send(Instruction{"sync", {in->args.at(0)}});
            if (done()) {
                return true;
            }
            continue;
        }
        // apply returns false for an instruction that is no drawing. `done` is asked here as well,
        // since it may be waiting for just such an instruction and no further frame need follow.
        // With a null `others` these are dropped.
        if (!canvas.apply(*in) && others) {
            others->push_back(*in);
            if (done()) {
                return true;
            }
        }
    }
    return false;
}

// The share of the canvas's pixels of this colour.
double share_of(const Canvas& canvas, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const auto& img = canvas.image();
    // Without pixels the division below would be 0 / 0.
    if (img.rgb.empty()) {
        return 0;
    }
    std::size_t n = 0;
    // Three bytes a pixel, in the order red, green, blue; the comparison counts as 1 only when all
    // three match exactly.
    for (std::size_t i = 0; i + 2 < img.rgb.size(); i += 3) {
        n += img.rgb[i] == r && img.rgb[i + 1] == g && img.rgb[i + 2] == b;
    }
    // On a canvas of 1024 by 768 there are 786432 pixels, so a share above 0.99 leaves room for at
    // most 7864 of another colour.
    return static_cast<double>(n) / static_cast<double>(img.rgb.size() / 3);
}

bool shows_colour(GuacClient& hub, Canvas& canvas, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // The pointer may cover a corner; everything else is the root's colour.
    return draw_until(hub, canvas, [&] { return share_of(canvas, r, g, b) > 0.99; });
}

// Stops at the first line without the prefix and reports its text as a failure of its own, so the
// caller's EXPECT_TRUE need not print it. A gateway that has written nothing passes.
bool every_line_prefixed(const GatewayProcess& g) {
    for (const auto& line : g.lines()) {
        if (!line.starts_with("pelko-gateway: ")) {
            ADD_FAILURE() << "an unprefixed line: " << line;
            return false;
        }
    }
    return true;
}

// The first line the gateway writes after its first `seen` lines.
std::string line_after(const GatewayProcess& g, std::size_t seen) {
    // Polls, because the line may be written only after the hub has read its `error`.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        auto lines = g.lines();
        // `seen` is a count taken earlier, which makes it the index of the first new line: after 3
        // lines, lines[3] is the fourth.
        if (lines.size() > seen) {
            return lines[seen];
        }
        std::this_thread::sleep_for(10ms);
    }
    // An empty string equals no expected line, so a gateway that stays quiet fails the caller's
    // comparison.
    return {};
}

// The `error` a refused session gets, and nothing before it but prompts.
std::optional<Instruction> refusal(GuacClient& hub) {
    // Empty when no `error` came in time, so callers have to check it before reading the status,
    // which is its second argument.
    return hub.next_of("error", 25s);
}

TEST(RdpDesktop, TlsSignsInWithoutAskingAndDrawsTheDesktop) {
    // Network namespaces need root; without it the test is skipped instead of failing.
    PELKO_SKIP_UNLESS_ROOT();
    RdpDesktop d(RdpServer::Xrdp, user, password);
    ASSERT_TRUE(d.running());
    // Port 0 lets the system choose a free port, which g.port() then gives to the clients.
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
    GuacClient hub(g.host(), g.port(), g.secret());
    ASSERT_TRUE(hub.open_rdp(to(d).values(), 1024, 768));
    // Painted once the session is open. Earlier frames may show another colour, and draw_until
    // keeps reading past them.
    ASSERT_EQ(d.x("xsetroot -solid '#204060'").status, 0);
    Canvas canvas;
    std::vector<Instruction> others;
    EXPECT_TRUE(draw_until(
        hub, canvas, [&] { return share_of(canvas, 0x20, 0x40, 0x60) > 0.99; }, 20s, &others));
    // `required` is how the gateway asks the hub for values. Username and password were both
    // given, so no prompt may have come.
    for (const auto& in : others) {
        EXPECT_NE(in.opcode, "required");
    }
    EXPECT_EQ(canvas.image().width, 1024u);
    EXPECT_EQ(canvas.image().height, 768u);

    {
        // Network Level Authentication, which this device does not take: the
        // sign-in goes no further, and the hub hears of a sign-in refused.
        SCOPED_TRACE("Network Level Authentication asked of a TLS-only device");
        // The first session stays open meanwhile, so the `disconnect` it gets further down also
        // shows that this refusal left it alone.
        GuacClient refused(g.host(), g.port(), g.secret());
        ASSERT_TRUE(refused.open_rdp(to(d, "nla").values()));
        auto error = refusal(refused);
        ASSERT_TRUE(error);
        // The text is the same for the refusals compared here, and the status tells them apart:
        // 769 for the sign-in, 515 for a device that is unfit, 519 for one that cannot be reached.
        EXPECT_EQ(error->args, (std::vector<std::string>{"Aborted. See logs.", "769"}));
        EXPECT_TRUE(g.wait_for_line("session ended: the sign-in did not finish"));
    }

    // The device going away ends the session with `disconnect`.
    d.kill_server();
    EXPECT_TRUE(hub.next_of("disconnect", 10s));
    EXPECT_TRUE(g.wait_for_line("session ended: the device closed the session"));
    EXPECT_TRUE(every_line_prefixed(g));
    // The log lines found above did not go to standard output.
    EXPECT_EQ(g.standard_output(), "");
}

TEST(RdpDesktop, NetworkLevelAuthentication) {
    PELKO_SKIP_UNLESS_ROOT();
    RdpDesktop d(RdpServer::Shadow, user, password);
    ASSERT_TRUE(d.running());
    // One gateway and one desktop serve the three sessions in turn; each block's hub is destroyed
    // at its closing brace, before the next one connects.
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
    {
        SCOPED_TRACE("the right password draws the shadowed screen");
        ASSERT_EQ(d.x("xsetroot -solid '#a03010'").status, 0);
        GuacClient hub(g.host(), g.port(), g.secret());
        ASSERT_TRUE(hub.open_rdp(to(d, "nla").values()));
        Canvas canvas;
        EXPECT_TRUE(shows_colour(hub, canvas, 0xa0, 0x30, 0x10));
    }
    {
        SCOPED_TRACE("a wrong password is refused");
        GuacClient hub(g.host(), g.port(), g.secret());
        Rdp wrong = to(d, "nla");
        wrong.password = "not-the-password";
        ASSERT_TRUE(hub.open_rdp(wrong.values()));
        auto error = refusal(hub);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->args, (std::vector<std::string>{"Aborted. See logs.", "769"}));
        // The status 769 also stands for a sign-in that did not finish, so only the log line shows
        // that the device turned the password down.
        EXPECT_TRUE(g.wait_for_line("session ended: the device refused the sign-in"));
    }
    {
        SCOPED_TRACE("TLS alone is not what the device offers");
        GuacClient hub(g.host(), g.port(), g.secret());
        ASSERT_TRUE(hub.open_rdp(to(d, "tls").values()));
        auto error = refusal(hub);
        ASSERT_TRUE(error);
        // 515 and not 769: the security is negotiated before the sign-in, so the password, which
        // is right here, does not come into it.
        EXPECT_EQ(error->args.at(1), "515");
        EXPECT_TRUE(g.wait_for_line(
            "session ended: the device does not offer the security the session must use"));
    }
    EXPECT_TRUE(every_line_prefixed(g));
}

TEST(RdpDesktop, AcceptsOnlyThePinnedCertificate) {
    PELKO_SKIP_UNLESS_ROOT();
    struct Case {
        const char* name;
        const char* presented;
        const char* pinned;  // none: "ignore-cert"
        bool opens;
    };
    // The first two rows fix what a pin means: it is compared with the whole certificate, so a
    // past expiry does no harm and sharing the key is not enough.
    const Case cases[] = {
        {"the pinned certificate, long expired", "expired.pem", "expired.pem", true},
        {"the same key in another certificate", "other.pem", "cert.pem", false},
        {"any certificate", "other.pem", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a desktop of its own, because the certificate is chosen when the desktop
        // is created.
        RdpDesktop d(RdpServer::Xrdp, user, password, c.presented);
        ASSERT_TRUE(d.running());
        GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
        GuacClient hub(g.host(), g.port(), g.secret());
        Rdp r = to(d);
        if (c.pinned) {
            r.ignore_cert = "true";  // a pin wins over it
            // Taken from the pinned file, not from the one presented. In the second row cert.pem
            // is pinned and other.pem presented, so the session has to end.
            r.fingerprint = d.fingerprint(c.pinned);
        }
        ASSERT_TRUE(hub.open_rdp(r.values()));
        if (c.opens) {
            // A frame is sent only after the certificate was accepted, so the first `sync` is
            // proof enough.
            EXPECT_TRUE(hub.next_of("sync", 20s));
        } else {
            auto error = refusal(hub);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->args.at(1), "515");
            EXPECT_TRUE(
                g.wait_for_line("session ended: the device's certificate is not the accepted one"));
        }
    }
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Scratch {
    Scratch() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/pelko-rdp-stand-in-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~Scratch() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

TEST(RdpDesktop, AsksForMissingValuesBeforeContactingTheDevice) {
    Scratch dir;
    RfbStandIn device({"close", dir.file("requests")}, "rdp_stand_in.py");
    ASSERT_NE(device.port(), 0);
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
    struct Case {
        const char* username;
        std::vector<std::string> asked;
    };
    // Only what is empty is asked for, username first. The password is empty in both rows, because
    // r.password is not set below.
    const Case cases[] = {{"", {"username", "password"}}, {"pelko", {"password"}}};
    for (const auto& c : cases) {
        GuacClient hub(g.host(), g.port(), g.secret());
        Rdp r;
        r.address = "127.0.0.1";
        r.port = std::to_string(device.port());
        r.username = c.username;
        r.security = "any";
        ASSERT_TRUE(hub.open_rdp(r.values()));
        auto required = hub.next_of("required");
        ASSERT_TRUE(required);
        EXPECT_EQ(required->args, c.asked);
        EXPECT_EQ(slurp(dir.file("requests")), "");
    }
}

TEST(RdpDesktop, DevicesThatAnswerWrongly) {
    Scratch dir;
    ASSERT_EQ(std::system(("cd " + dir.path +
                           " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out "
                           "cert.pem -days 2 -subj /CN=x 2>/dev/null")
                              .c_str()),
              0);
    struct Case {
        const char* mode;  // none: nothing listens
        const char* status;
        // The log line after "pelko-gateway: session ended: ".
        const char* ended;
    };
    const Case cases[] = {
        {nullptr, "519", "the device could not be reached"},
        {"close", "515", "the device did not answer as an RDP server"},
        {"garbage", "515", "the device did not answer as an RDP server"},
        {"not-confirm", "515", "the device did not answer as an RDP server"},
    };
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "refused");
        std::optional<RfbStandIn> device;
        std::uint16_t port = 0;
        if (c.mode) {
            device.emplace(std::vector<std::string>{c.mode, dir.file("requests")},
                           "rdp_stand_in.py");
            port = device->port();
        } else {
            RfbStandIn gone({"close", dir.file("requests")}, "rdp_stand_in.py");
            port = gone.port();  // closed when it goes
        }
        ASSERT_NE(port, 0);
        // Counted before the hub connects, so that line_after returns this session's line. The
        // rows share a gateway and three of them expect the same text, so a plain search could be
        // satisfied by an earlier row.
        const std::size_t seen = g.lines().size();
        GuacClient hub(g.host(), g.port(), g.secret());
        Rdp r;
        r.address = "127.0.0.1";
        r.port = std::to_string(port);
        r.username = user;
        r.password = password;
        r.security = "tls";
        ASSERT_TRUE(hub.open_rdp(r.values()));
        auto error = refusal(hub);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->args, (std::vector<std::string>{"Aborted. See logs.", c.status}));
        EXPECT_EQ(line_after(g, seen), std::string("pelko-gateway: session ended: ") + c.ended);
    }
    // The connection requests carried the gateway's cookie and offered TLS alone.
    const std::string requests = slurp(dir.file("requests"));
    // The file gathers the requests of the rows above as hexadecimal text, so it is searched once,
    // after the loop.
    EXPECT_NE(requests.find("436f6f6b69653a206d737473686173683d70656c6b6f0d0a"), std::string::npos)
        << requests;
    EXPECT_NE(requests.find("0100080001000000"), std::string::npos) << requests;
    EXPECT_TRUE(every_line_prefixed(g));
}

TEST(RdpDesktop, AnOpeningThatDoesNotFinishEndsAtTheLimit) {
    Scratch dir;
    ASSERT_EQ(std::system(("cd " + dir.path +
                           " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out "
                           "cert.pem -days 2 -subj /CN=x 2>/dev/null")
                              .c_str()),
              0);
    RfbStandIn device(
        {"tls-silence", dir.file("requests"), dir.file("cert.pem"), dir.file("key.pem")},
        "rdp_stand_in.py");
    ASSERT_NE(device.port(), 0);
    gateway::session::Settings settings;
    settings.connect_limit = 1s;  // the opening gets twice this
    // Run in this process so that the settings can be passed directly and the end reason compared
    // as a value.
    gateway::testing::InProcessSession session(settings);
    Rdp r;
    r.address = "127.0.0.1";
    r.port = std::to_string(device.port());
    r.username = user;
    r.password = password;
    r.security = "tls";
    ASSERT_TRUE(session.hub().open_rdp(r.values()));
    // The opening may take 2 seconds with these settings, so 10 leave ample room on a slow
    // machine.
    auto error = session.hub().next_of("error", 10s);
    ASSERT_TRUE(error);
    // A limit that runs out gives 515, while the sign-in that got no further at the TLS-only
    // desktop gave 769.
    EXPECT_EQ(error->args.at(1), "515");
    EXPECT_EQ(session.ended(), gateway::session::Ended::SignInUnfinished);
}

}  // namespace
