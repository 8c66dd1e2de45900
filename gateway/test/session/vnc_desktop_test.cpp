// Real VNC desktops through the built gateway: the picture the hub would
// draw equals the X server's own screen (after a fill, a pattern, a scroll
// and a resize), the password sign-in, the pointer mapped onto a larger
// desktop, typed keys, the clipboard both ways and its switches, and the
// device going away.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/desktop.hpp"
#include "support/guac_client.hpp"
#include "testing/gateway.hpp"

namespace {

using gateway::testing::Canvas;
using gateway::testing::GuacClient;
using gateway::testing::RgbImage;
using gateway::testing::Xvnc;
using guac_protocol::Instruction;
using pelko::testing::GatewayProcess;
using namespace std::chrono_literals;

const std::string binary = PELKO_GATEWAY_BINARY;

// The list is positional: address, port, user name, password, then the copy and paste switches.
// The user name stays empty. An empty switch leaves that clipboard direction working and "true"
// turns it off, as the clipboard test below expects.
std::vector<std::string> values(const Xvnc& x, const std::string& password = "",
                                const std::string& copy = "", const std::string& paste = "") {
    return {"127.0.0.1", std::to_string(x.port()), "", password, copy, paste};
}

// Draws what arrives, answering each `sync` at once, until `done` holds
// after a frame or the limit passes.
template <class Done>
bool draw_until(GuacClient& hub, Canvas& canvas, Done done, std::chrono::milliseconds limit = 20s,
                std::vector<Instruction>* others = nullptr) {
    // One deadline covers the whole call. Each wait for an instruction gets only the time that is
    // left, so a steady stream of frames cannot stretch the limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto in = hub.next(std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now()));
        if (!in) {
            return false;
        }
        if (!canvas.apply(*in)) {
            ADD_FAILURE() << "a malformed drawing instruction: " << guac_protocol::encode(*in);
            return false;
        }
        // The condition is tested after a `sync`, when the canvas holds a whole frame and not half
        // of one. The answer goes out first because `done` can be slow (a screenshot, say) and the
        // gateway holds frames back from a client that does not answer.
        if (in->opcode == "sync") {
            hub.send(Instruction{"sync", {in->args.at(0)}});
            if (done()) {
                return true;
            }
        } else if (others && (in->opcode == "clipboard" || in->opcode == "disconnect" ||
                              in->opcode == "error")) {
            // These are gathered only if the caller passed a list; otherwise they are skipped and
            // the loop reads on. Testing the condition here as well stops the reading right after
            // this instruction, so what follows it is left for the caller.
            others->push_back(*in);
            if (done()) {
                return true;
            }
        }
    }
    return false;
}

// The sizes have to be compared too: a 4x2 and a 2x4 image of one colour hold the same 24 bytes.
bool same(const RgbImage& a, const RgbImage& b) {
    return a.width == b.width && a.height == b.height && a.rgb == b.rgb;
}

// Draws until the canvas equals the X server's screen.
bool matches_desktop(GuacClient& hub, Canvas& canvas, const Xvnc& x) {
    // Kept outside the lambda so that the last screenshot is still there for the report on
    // differing pixels.
    std::optional<RgbImage> shot;
    auto equal = [&] {
        // A new screenshot is taken for each comparison, since the desktop may still be changing.
        // A failed one counts as unequal and the drawing goes on.
        shot = x.screenshot();
        return shot && same(canvas.image(), *shot);
    };
    // The comparison comes before any reading: if the canvas is already up to date, an unchanged
    // screen need not bring another frame, and waiting for one would use up the whole limit.
    if (equal() || draw_until(hub, canvas, equal)) {
        return true;
    }
    // Pixel by pixel comparison needs equal sizes, as one index is used for both buffers.
    if (shot && shot->width == canvas.image().width && shot->height == canvas.image().height) {
        std::size_t differ = 0;
        // The smallest corner starts at the highest value and the largest at 0, so the first
        // differing pixel sets both and later ones widen the box.
        std::uint64_t x0 = UINT64_MAX, y0 = UINT64_MAX, x1 = 0, y1 = 0;
        for (std::size_t i = 0; i < shot->rgb.size() / 3; ++i) {
            if (!std::equal(shot->rgb.begin() + i * 3, shot->rgb.begin() + i * 3 + 3,
                            canvas.image().rgb.begin() + i * 3)) {
                ++differ;
                // Turns the pixel index into column and row: with a width of 640, index 1290 is
                // column 10 of row 2.
                const std::uint64_t px = i % shot->width, py = i / shot->width;
                x0 = std::min(x0, px), y0 = std::min(y0, py), x1 = std::max(x1, px),
                y1 = std::max(y1, py);
            }
        }
        ADD_FAILURE() << differ << " pixels differ, within (" << x0 << "," << y0 << ")-(" << x1
                      << "," << y1 << ")";
    }
    return false;
}

TEST(VncDesktop, DrawsThePictureTheDesktopShows) {
    Xvnc x(640, 480);
    ASSERT_TRUE(x.running());
    // Port 0 lets the system pick a free port, which g.port() then gives to the client.
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
    GuacClient hub(g.host(), g.port(), g.secret());
    ASSERT_TRUE(hub.open_vnc(values(x)));
    Canvas canvas;
    ASSERT_EQ(x.run("xsetroot -solid '#204060'").first, 0);
    EXPECT_TRUE(matches_desktop(hub, canvas, x)) << "after a solid fill";
    ASSERT_EQ(x.run("xsetroot -mod 5 3 -fg '#ff8000' -bg '#0000a0'").first, 0);
    EXPECT_TRUE(matches_desktop(hub, canvas, x)) << "after a pattern";
    // An xterm that scrolls: its copies reach the hub as `copy`.
    // Small and in the corner, away from the pointer, whose shape xwd does
    // not show; without jump scrolling each line is a copy on the server.
    x.start(
        "xterm +j -geometry 30x12+0+0 -e sh -c 'for i in $(seq 1 60); do echo line-$i; sleep 0.02; "
        "done; exec sleep 600'");
    // Stops at the first frame that finds a copy drawn. The result is not looked at, because the
    // count of copies is checked next. The xterm prints for a little over a second (60 lines, 0.02
    // s apart) and then sleeps, so its window stays and the screen settles for the comparison.
    const auto until = std::chrono::steady_clock::now() + 20s;
    draw_until(hub, canvas,
               [&] { return canvas.copies() > 0 || std::chrono::steady_clock::now() > until; });
    EXPECT_GT(canvas.copies(), 0u);
    EXPECT_TRUE(matches_desktop(hub, canvas, x)) << "after a scroll";
    EXPECT_EQ(canvas.sizes(), 1u);
    // Only after a failure: gives the gateway a second to log the end of the session, then adds
    // its log and the last 300 characters received to the test's output.
    if (HasFailure()) {
        g.wait_for_line("session ended", 1s);
        for (const auto& l : g.lines()) {
            ADD_FAILURE() << l;
        }
        const auto& r = hub.received();
        ADD_FAILURE() << r.substr(r.size() > 300 ? r.size() - 300 : 0);
    }
}

TEST(VncDesktop, SendsANewSizeAndAFullPictureAfterAResize) {
    Xvnc x(800, 600);
    ASSERT_TRUE(x.running());
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
    GuacClient hub(g.host(), g.port(), g.secret());
    ASSERT_TRUE(hub.open_vnc(values(x)));
    Canvas canvas;
    ASSERT_EQ(x.run("xsetroot -mod 7 7 -fg white -bg black").first, 0);
    // The first size must have arrived before the resize. Otherwise the session could open at the
    // new size straight away and the count of two below would not hold.
    ASSERT_TRUE(matches_desktop(hub, canvas, x));
    auto [status, output] = x.run("xrandr -s 1024x768");
    ASSERT_EQ(status, 0) << output;
    EXPECT_TRUE(draw_until(hub, canvas, [&] { return canvas.image().width == 1024; }));
    EXPECT_EQ(canvas.sizes(), 2u);
    // The canvas turns black with each `size`, so it can only match if the whole pattern is sent
    // again and not just what changed.
    EXPECT_TRUE(matches_desktop(hub, canvas, x));
}

TEST(VncDesktop, SignsInWithTheVncPassword) {
    Xvnc x(320, 240, "s3cret-and-more");
    ASSERT_TRUE(x.running());
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
    {
        // Only the first 8 bytes count.
        GuacClient hub(g.host(), g.port(), g.secret());
        // Matches the server's password in its first 8 bytes, "s3cret-a"; the rest of
        // "s3cret-and-more" plays no part.
        ASSERT_TRUE(hub.open_vnc(values(x, "s3cret-a")));
        Canvas canvas;
        EXPECT_TRUE(draw_until(hub, canvas, [&] { return canvas.image().width == 320; }));
    }
    GuacClient wrong(g.host(), g.port(), g.secret());
    ASSERT_TRUE(wrong.open_vnc(values(x, "wrong")));
    // The session is read to its end before the text is cut at `error`, so the comparison also
    // shows that nothing follows it. Each element carries its length: 18 for the message, 3 for
    // the status.
    EXPECT_EQ(wrong.read_to_close().substr(wrong.received().find("5.error")),
              "5.error,18.Aborted. See logs.,3.769;");
    // The hub gets only a general message and a status; the reason itself is in the gateway's log.
    EXPECT_TRUE(g.wait_for_line("pelko-gateway: session ended: the device refused the sign-in"));
}

TEST(VncDesktop, AsksTheOperatorForAMissingPassword) {
    Xvnc x(320, 240, "asked4it");
    ASSERT_TRUE(x.running());
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
    GuacClient hub(g.host(), g.port(), g.secret());
    ASSERT_TRUE(hub.open_vnc(values(x)));
    auto required = hub.next();
    ASSERT_TRUE(required);
    EXPECT_EQ(*required, (Instruction{"required", {"password"}}));
    // The client opens stream 7 for the named value, sends the content in base64 and closes the
    // stream. Each step is acknowledged under the same number before the next one is sent.
    hub.send(Instruction{"argv", {"7", "text/plain", "password"}});
    EXPECT_EQ(hub.next(), (Instruction{"ack", {"7", "OK", "0"}}));
    hub.send(Instruction{"blob", {"7", "YXNrZWQ0aXQ="}});
    EXPECT_EQ(hub.next(), (Instruction{"ack", {"7", "OK", "0"}}));
    hub.send(Instruction{"end", {"7"}});
    EXPECT_EQ(hub.next(), (Instruction{"ack", {"7", "OK", "0"}}));
    Canvas canvas;
    // The server wants a password, so a picture comes only if the value sent on the stream was
    // used for the sign-in.
    EXPECT_TRUE(draw_until(hub, canvas, [&] { return canvas.image().width == 320; }));
}

TEST(VncDesktop, MapsThePointerOntoALargerDesktop) {
    Xvnc x(3840, 2160);
    ASSERT_TRUE(x.running());
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
    GuacClient hub(g.host(), g.port(), g.secret());
    ASSERT_TRUE(hub.open_vnc(values(x), 1920, 1080));
    Canvas canvas;
    // Waits for a first frame, so that the session is drawing before the pointer is moved.
    ASSERT_TRUE(draw_until(hub, canvas, [&] { return canvas.image().width > 0; }));
    EXPECT_EQ(canvas.image().width, 1920u);
    EXPECT_EQ(canvas.image().height, 1080u);
    struct Case {
        std::string x, y, location;
    };
    // The desktop is twice as wide and high as the hub's picture, and a point n is expected at 2n
    // + 1: 1919 gives 3839, 5 gives 11 and 0 gives 1. An x of 100000 is held to the last column,
    // 1919, and so also gives 3839.
    for (const auto& c : std::vector<Case>{{"1919", "1079", "x:3839 y:2159"},
                                           {"0", "0", "x:1 y:1"},
                                           {"100000", "5", "x:3839 y:11"}}) {
        hub.send(Instruction{"mouse", {c.x, c.y, "0"}});
        const auto until = std::chrono::steady_clock::now() + 10s;
        std::string where;
        while (std::chrono::steady_clock::now() < until) {
            where = x.run("xdotool getmouselocation").second;
            // The space ends the number: without it "x:1 y:1" would also accept "x:1 y:11".
            if (where.starts_with(c.location + " ")) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(where.starts_with(c.location + " ")) << where;
    }
}

TEST(VncDesktop, TypesKeysIntoAnXterm) {
    Xvnc x(640, 480);
    ASSERT_TRUE(x.running());
    // The process number keeps test runs at the same time from sharing a file, and a leftover from
    // an earlier run is removed, since the file's existence is the signal waited for.
    const std::string file = "/tmp/pelko-typed-" + std::to_string(::getpid());
    std::filesystem::remove(file);
    // The line is written under another name and then renamed, so once the file exists its content
    // is complete.
    x.start("xterm -geometry 40x10+0+0 -e sh -c 'read line; printf %s \"$line\" > " + file +
            ".part; mv " + file + ".part " + file + "'");
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
    GuacClient hub(g.host(), g.port(), g.secret());
    ASSERT_TRUE(hub.open_vnc(values(x)));
    // The xterm is up once its window is on the screen; the pointer over it
    // gives it the keyboard (no window manager), which xdotool sees as the
    // pointer's window changing from the root window.
    auto window_under_pointer = [&] {
        const auto where = x.run("xdotool getmouselocation").second;
        const auto at = where.find("window:");
        return at == std::string::npos ? std::string() : where.substr(at);
    };
    // Taken before the pointer is moved, as the value that the second loop waits to see change.
    // Both loops share one deadline.
    const std::string root = window_under_pointer();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until &&
           x.run("xdotool search --onlyvisible --class xterm").first != 0) {
        std::this_thread::sleep_for(50ms);
    }
    hub.send(Instruction{"mouse", {"50", "50", "0"}});
    while (std::chrono::steady_clock::now() < until && window_under_pointer() == root) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(window_under_pointer(), root);
    const std::string text = "Hi gw";
    for (char c : text) {
        // For these characters the keysym is the character code, so 'H' is sent as 72. Each key is
        // pressed with "1" and released with "0".
        const std::string keysym = std::to_string(static_cast<unsigned char>(c));
        hub.send(Instruction{"key", {keysym, "1"}});
        hub.send(Instruction{"key", {keysym, "0"}});
    }
    // The shell's `read` returns only at the end of a line; without this key the file would never
    // be written.
    hub.send(Instruction{"key", {"65293", "1"}});
    hub.send(Instruction{"key", {"65293", "0"}});
    Canvas canvas;
    // The file is looked for after each frame. The xterm closes once the rename is done, which
    // changes the screen and so brings a frame after the file exists.
    draw_until(hub, canvas, [&] { return std::filesystem::exists(file); });
    std::ifstream in(file);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, text);
    std::filesystem::remove(file);
}

TEST(VncDesktop, CarriesTheClipboardBothWaysUnlessSwitchedOff) {
    struct Case {
        std::string copy, paste;
    };
    // Each case gets its own X server and gateway, so no clipboard text from the first can pass
    // for a result of the second.
    for (const auto& c : std::vector<Case>{{"", ""}, {"true", "true"}}) {
        Xvnc x(320, 240);
        ASSERT_TRUE(x.running());
        GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
        GuacClient hub(g.host(), g.port(), g.secret());
        ASSERT_TRUE(hub.open_vnc(values(x, "", c.copy, c.paste)));
        Canvas canvas;
        ASSERT_TRUE(draw_until(hub, canvas, [&] { return canvas.image().width == 320; }));
        // Operator to device.
        hub.send(Instruction{"clipboard", {"3", "text/plain"}});
        hub.send(Instruction{"blob", {"3", "ZnJvbSB0aGUgb3BlcmF0b3I="}});  // "from the operator"
        hub.send(Instruction{"end", {"3"}});
        // Device to operator: a selection owned on the desktop.
        x.start("printf 'from the desktop' | xclip -selection clipboard -loops 5");
        std::vector<Instruction> others;
        // With copying off nothing may come: a short look is enough.
        draw_until(
            hub, canvas, [&] { return !others.empty(); }, c.copy.empty() ? 20s : 2s, &others);
        std::string pasted;
        // With pasting off the text never shows up and the loop runs its full time, hence the
        // shorter limit.
        const auto paste_until = std::chrono::steady_clock::now() + (c.paste.empty() ? 10s : 2s);
        while (std::chrono::steady_clock::now() < paste_until && pasted != "from the operator") {
            pasted = x.run("xclip -o -selection clipboard").second;
            std::this_thread::sleep_for(50ms);
        }
        if (c.copy.empty()) {
            ASSERT_FALSE(others.empty());
            EXPECT_EQ(others[0], (Instruction{"clipboard", {"1", "text/plain"}}));
            // draw_until stopped at the `clipboard` instruction, so the content on the same stream
            // is still unread here.
            auto blob = hub.next();
            ASSERT_TRUE(blob);
            EXPECT_EQ(*blob, (Instruction{"blob", {"1", "ZnJvbSB0aGUgZGVza3RvcA=="}}));
            EXPECT_EQ(pasted, "from the operator");
        } else {
            EXPECT_TRUE(others.empty());
            EXPECT_NE(pasted, "from the operator");
        }
    }
}

TEST(VncDesktop, EndsWhenTheDeviceGoesAway) {
    Xvnc x(320, 240);
    ASSERT_TRUE(x.running());
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
    GuacClient hub(g.host(), g.port(), g.secret());
    ASSERT_TRUE(hub.open_vnc(values(x)));
    Canvas canvas;
    // The picture has to be there first, so that the server ends during a running session and not
    // during the opening.
    ASSERT_TRUE(draw_until(hub, canvas, [&] { return canvas.image().width == 320; }));
    x.kill();
    const std::string wire = hub.read_to_close();
    EXPECT_TRUE(wire.ends_with("10.disconnect;"))
        << wire.substr(wire.size() > 100 ? wire.size() - 100 : 0);
    EXPECT_TRUE(g.wait_for_line("pelko-gateway: session ended: the device closed the session"));
}

TEST(VncDesktop, DrawsThePictureOfAnotherServer) {
    // x11vnc on Xvfb: another RFB server with encoders of its own.
    Xvnc x(640, 480, "", gateway::testing::Server::X11vncOnXvfb);
    ASSERT_TRUE(x.running());
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
    GuacClient hub(g.host(), g.port(), g.secret());
    ASSERT_TRUE(hub.open_vnc(values(x)));
    Canvas canvas;
    ASSERT_EQ(x.run("xsetroot -mod 3 5 -fg '#10e020' -bg '#400040'").first, 0);
    EXPECT_TRUE(matches_desktop(hub, canvas, x)) << "after a pattern";
    // The fill has to replace the whole pattern already on the canvas; a region not sent again
    // would keep its old pixels and be reported.
    ASSERT_EQ(x.run("xsetroot -solid '#e0e0e0'").first, 0);
    EXPECT_TRUE(matches_desktop(hub, canvas, x)) << "after a fill";
}

}  // namespace
