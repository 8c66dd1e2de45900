// The operator's keys and clipboard through the built
// gateway into a real RDP desktop (xrdp in front of an Xvnc in a
// network-namespace test host), seen by X clients on the desktop itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base64.hpp"
#include "support/desktop.hpp"
#include "support/guac_client.hpp"
#include "support/rdp_desktop.hpp"
#include "testing/gateway.hpp"
#include "testing/netns.hpp"

namespace {

using gateway::testing::GuacClient;
using gateway::testing::RdpDesktop;
using gateway::testing::RdpServer;
using guac_protocol::Instruction;
using pelko::testing::GatewayProcess;
using namespace std::chrono_literals;

// Sends keys and clipboard text as the hub would and reads the effect from X programs on the
// desktop, xev for the keys and xclip for the clipboard. Text copied on the desktop comes back to
// the hub as clipboard streams, which copied puts together. The waiting is done in follow, because
// `sync` has to be answered while the desktop catches up. For keys, start_xev has to succeed
// first, and keys_after_probe then cuts its probes off the log.
const std::string binary = PELKO_GATEWAY_BINARY;
const std::string user = "pelko";
const std::string password = "s3cret-Pw";

// The same eleven positions that open_rdp takes elsewhere: resize is the first optional parameter
// here but the last value. The session uses TLS and accepts any certificate.
std::vector<std::string> values(const RdpDesktop& d, const std::string& resize = "",
                                const std::string& disable_copy = "",
                                const std::string& disable_paste = "") {
    return {d.address(), "3389", user,   password, disable_copy, disable_paste,
            "",          "tls",  "true", "",       resize};
}

// Answers frames until `done` holds, keeping what is no drawing.
template <class Done>
bool follow(GuacClient& hub, Done done, std::chrono::milliseconds limit = 20s,
            std::vector<Instruction>* others = nullptr) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Asked before each read, so a `done` is called many times over and may act as well as
        // look, as the one in start_xev does by typing.
        if (done()) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return false;
        }
        // Waits 200 ms at most, because `done` often watches something outside this stream, such
        // as a log on the desktop, and has to be asked again even while the hub receives nothing.
        auto in = hub.next(std::min<std::chrono::milliseconds>(left, 200ms));
        if (!in) {
            // Nothing read means either a quiet moment or a closed stream. After a close no more
            // can come, so `done` gets one last look instead of waiting out the limit.
            if (hub.ended()) {
                return done();
            }
            continue;
        }
        if (in->opcode == "sync") {
            hub.send(Instruction{"sync", {in->args.at(0)}});
        } else if (others) {
            others->push_back(*in);
        }
    }
}

// The keysym names of the key events xev reported, "+" for a press and
// "-" for a release.
std::vector<std::string> keys_seen(const std::string& log) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = log.find("Key", at)) != std::string::npos) {
        const bool press = log.compare(at, 8, "KeyPress") == 0;
        const bool release = log.compare(at, 10, "KeyRelease") == 0;
        const auto sym = log.find("keysym 0x", at);
        // Skips other words that begin with "Key", such as KeymapNotify, and an event whose keysym
        // is not in the log yet, as xev is still writing while this reads. Moving on by one
        // character keeps find from returning the same place for ever.
        if ((!press && !release) || sym == std::string::npos) {
            ++at;
            continue;
        }
        // In "(keysym 0x61, a)" the name lies between the comma with its space and the bracket.
        // With the comma at 0 the bracket is at 3, so 3 - 0 - 2 = 1 character is taken, and a
        // press gives "+a".
        const auto comma = log.find(", ", sym);
        const auto close = log.find(')', comma);
        out.push_back((press ? "+" : "-") + log.substr(comma + 2, close - comma - 2));
        at = close;
    }
    return out;
}

// The keysym is sent in decimal: 0xFFE1 goes out as "65505".
void key(GuacClient& hub, std::uint32_t keysym, bool pressed) {
    hub.send(Instruction{"key", {std::to_string(keysym), pressed ? "1" : "0"}});
}

void tap(GuacClient& hub, std::uint32_t keysym) {
    key(hub, keysym, true);
    key(hub, keysym, false);
}

// Starts xev on the desktop's root window and waits until it reports keys:
// "z" is typed until one shows; what was seen so far is cleared.
bool start_xev(GuacClient& hub, RdpDesktop& d) {
    // Without stdbuf, xev's output to a file would be held back in blocks and the probe would not
    // show in time.
    d.start_x("stdbuf -oL xev -root -event keyboard", "xev.log");
    // Typed again on each pass, since a key sent before xev listens is lost to it. Two entries are
    // one press and one release. The log keeps the probes, and late ones may still follow.
    return follow(hub, [&] {
        tap(hub, 0x7A);
        return keys_seen(d.read("xev.log")).size() >= 2;
    });
}

// The keys xev saw after the probe's last "z".
std::vector<std::string> keys_after_probe(const RdpDesktop& d) {
    auto seen = keys_seen(d.read("xev.log"));
    // Searching backwards, base() points just past the entry found: "+z", "-z", "+a", "-a" gives
    // "+a", "-a". Without a "-z" the whole list is returned. A test that types "z" itself would
    // have its earlier keys cut off.
    auto last = std::find(seen.rbegin(), seen.rend(), "-z");
    return std::vector<std::string>(last.base(), seen.end());
}

TEST(RdpInput, KeysReachTheDesktopAsTheUsLayoutHasThem) {
    PELKO_SKIP_UNLESS_ROOT();
    RdpDesktop d(RdpServer::Xrdp, user, password);
    ASSERT_TRUE(d.running());
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
    GuacClient hub(g.host(), g.port(), g.secret());
    ASSERT_TRUE(hub.open_rdp(values(d)));
    // follow consumes the instructions, so the first frame is looked for in the raw bytes, where
    // the opcode carries its length.
    ASSERT_TRUE(follow(hub, [&] { return hub.received().find("4.sync") != std::string::npos; }));
    ASSERT_TRUE(start_xev(hub, d));
    tap(hub, 0x61);          // a
    key(hub, 0xFFE1, true);  // Shift_L
    tap(hub, 0x21);          // !
    key(hub, 0xFFE1, false);
    tap(hub, 0xFFE5);        // Caps_Lock: nothing
    key(hub, 0xFFE3, true);  // Control_L
    key(hub, 0xFFE1, true);
    tap(hub, 0x41);  // A
    key(hub, 0xFFE1, false);
    key(hub, 0xFFE3, false);
    tap(hub, 0xFF53);  // Right
    tap(hub, 0xFF8D);  // KP_Enter
    tap(hub, 0xFF0D);  // Return
    // The exclamation mark and the capital A are typed with Shift already down, so no further
    // Shift may appear around them. Caps_Lock has no entry at all.
    const std::vector<std::string> want = {
        "+a",         "-a",       "+Shift_L",  "+exclam",   "-exclam",  "-Shift_L",
        "+Control_L", "+Shift_L", "+A",        "-A",        "-Shift_L", "-Control_L",
        "+Right",     "-Right",   "+KP_Enter", "-KP_Enter", "+Return",  "-Return"};
    std::vector<std::string> seen;
    // The result of follow is not checked: after a timeout the comparison below fails and prints
    // the keys that did arrive.
    follow(hub, [&] {
        seen = keys_after_probe(d);
        return seen.size() >= want.size();
    });
    EXPECT_EQ(seen, want);
}

// The hub's clipboard stream for a text.
void paste(GuacClient& hub, const std::string& text) {
    // "7" is the stream's number, which ties the blob and the end to this clipboard.
    hub.send(Instruction{"clipboard", {"7", "text/plain"}});
    hub.send(Instruction{"blob", {"7", gateway::base64::encode(text)}});
    hub.send(Instruction{"end", {"7"}});
}

// The text of the clipboard streams the hub received.
std::string copied(const std::vector<Instruction>& others) {
    std::string out;
    // Blobs also carry other streams, such as images, so a blob counts only while its number is
    // open as a clipboard.
    std::set<std::string> open;
    for (const auto& in : others) {
        if (in.opcode == "clipboard" && !in.args.empty()) {
            open.insert(in.args[0]);
        } else if (in.opcode == "end" && !in.args.empty()) {
            open.erase(in.args[0]);
        } else if (in.opcode == "blob" && in.args.size() == 2 && open.contains(in.args[0])) {
            // A blob that does not decode leaves a mark in the text, so that it shows up in a
            // comparison.
            if (!gateway::base64::decode_into(in.args.at(1), out)) {
                out += "?";
            }
        }
    }
    return out;
}

TEST(RdpInput, CarriesTheClipboardBothWaysUnderTheSwitches) {
    PELKO_SKIP_UNLESS_ROOT();
    RdpDesktop d(RdpServer::Xrdp, user, password);
    ASSERT_TRUE(d.running());
    GatewayProcess g(binary, {"listen", "127.0.0.1:0", "--loopback-devices"});
    struct Case {
        const char* name;
        const char* disable_copy;
        const char* disable_paste;
    };
    const Case cases[] = {
        {"both ways", "", ""}, {"copy off", "true", ""}, {"paste off", "", "true"}};
    // Makes the texts differ from row to row. The desktop outlives the sessions, so a text left by
    // an earlier row could otherwise pass for this row's.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from_hub = "from the hub " + std::to_string(n);
        const std::string from_device = "from the device " + std::to_string(n++);
        GuacClient hub(g.host(), g.port(), g.secret());
        ASSERT_TRUE(hub.open_rdp(values(d, "", c.disable_copy, c.disable_paste)));
        std::vector<Instruction> others;
        ASSERT_TRUE(follow(
            hub, [&] { return hub.received().find("4.sync") != std::string::npos; }, 20s, &others));
        paste(hub, from_hub);
        // Asked repeatedly from within follow; the timeout ends an xclip whose selection owner
        // does not answer.
        auto on_device = [&] { return d.x("timeout 2 xclip -o -selection clipboard").output; };
        if (c.disable_paste[0] == 0) {
            EXPECT_TRUE(follow(
                hub, [&] { return on_device() == from_hub; }, 20s, &others));
        } else {
            // Never done, so the session is served for the full 3 seconds. That something does not
            // arrive can only be shown by giving it time to.
            follow(
                hub, [&] { return false; }, 3s, &others);
            EXPECT_NE(on_device(), from_hub);
        }
        // X keeps no copy of a selection: it lives as long as the program that owns it, so
        // `-quiet` holds xclip in the foreground. printf adds no newline to the text.
        d.start_x("sh -c " + std::string("'printf %s \"") + from_device +
                      "\" | xclip -quiet -selection clipboard'",
                  "xclip.log");
        if (c.disable_copy[0] == 0) {
            EXPECT_TRUE(follow(
                hub, [&] { return copied(others).find(from_device) != std::string::npos; }, 20s,
                &others));
        } else {
            follow(
                hub, [&] { return false; }, 3s, &others);
            EXPECT_EQ(copied(others).find(from_device), std::string::npos);
        }
    }
}

}  // namespace
