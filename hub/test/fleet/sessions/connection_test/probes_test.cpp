// The RDP and VNC probes of the connection tests: the X.224 reply read by
// its layout, a stand-in's replies told apart (its own certificate read
// through a TLS handshake that takes any certificate), and Xvnc's banner.
// xrdp, which keeps one pid file for the machine, is met in api_test only.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/sessions/connection_test/rdp.hpp"
#include "fleet/sessions/connection_test/vnc.hpp"
#include "fleet/trust/tools.hpp"
#include "peers.hpp"
#include "testing/async.hpp"
#include "testing/sshd.hpp"

namespace hub::fleet::sessions::connection_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pelko::testing::NetnsHost;

// Tests the RDP and VNC probes at two levels: pure functions fed from tables, and whole probes run
// against servers in a network-namespace host. Hex text is the common form: bytes() makes input
// from it, hex_of() turns output back into it, and name() flattens a verdict variant into a few
// words so that one table can hold every outcome. probe_rdp and probe_vnc run the coroutines to
// their end and hand back plain values. The live tests need root and are skipped without it, while
// the table tests need nothing.
std::vector<std::uint8_t> bytes(const std::string& hex) {
    std::vector<std::uint8_t> out;
    // Comparing i + 1 with the size makes an empty string give no bytes, where size() - 1 would
    // wrap around, and it leaves out a lone last digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string hex_of(std::span<const std::uint8_t> b) {
    std::string out;
    for (auto c : b) {
        out += fmt::format("{:02x}", c);
    }
    return out;
}

// What a verdict is called in the tables.
std::string name(const rdp::Confirm& c) {
    if (const auto* s = std::get_if<rdp::Selected>(&c)) {
        return fmt::format("selected {}", s->protocols);
    }
    if (std::holds_alternative<rdp::StandardOnly>(c)) {
        return "standard only";
    }
    if (std::holds_alternative<rdp::SecurityRefused>(c)) {
        return "refused";
    }
    // Failure is the alternative left over here. An alternative added to the variant without a
    // branch above would make std::get throw.
    return std::get<Failure>(c) == Failure::WrongService ? "wrong service" : "other failure";
}

std::string name(const rdp::Reply& r) {
    if (const auto* p = std::get_if<rdp::Presented>(&r)) {
        return fmt::format("certificate, protocol {}", p->protocol);
    }
    if (std::holds_alternative<rdp::StandardOnly>(r)) {
        return "standard only";
    }
    if (std::holds_alternative<rdp::SecurityRefused>(r)) {
        return "refused";
    }
    // The tables expect only the three failures named here; another one falls to the default and
    // still shows up as a mismatch.
    switch (std::get<Failure>(r)) {
        case Failure::WrongService:
            return "wrong service";
        case Failure::NoTlsHandshake:
            return "no TLS handshake";
        case Failure::NoAnswer:
            return "no answer";
        default:
            return "other failure";
    }
}

// A negotiation block after the confirm's header: type, flags, length, value.
std::string confirm(const std::string& negotiation) {
    // The leading 0e counts the 14 bytes after itself: 6 of this header and 8 of negotiation, so
    // `negotiation` must be 16 hex digits. With the 4 TPKT bytes in front the whole is 19 bytes,
    // the 13 in "03000013" of the live cases.
    return "0ed000001234" + std::string("00") + negotiation;
}

TEST(RdpRequest, AsksForTheProtocolsInNineteenBytes) {
    // The protocols fill the last four bytes, low byte first. Asking for none still sends the
    // block, with a zero value, so both requests are 19 bytes long.
    EXPECT_EQ(hex_of(rdp::connection_request(0x0B)), "030000130ee00000000000010008000b000000");
    EXPECT_EQ(hex_of(rdp::connection_request(0)), "030000130ee000000000000100080000000000");
}

TEST(RdpConfirm, TakesOnlyAConfirmOfTheRightLayout) {
    // The body is the TPKT length less the 4 header bytes: 11 leaves 7 and 64 leaves 60. The rows
    // 10 and 65 stand just outside those two limits.
    const struct {
        const char* what;
        std::string header;
        std::optional<std::size_t> body;
    } headers[] = {
        {"length 11", "0300000b", 7},  {"length 64", "03000040", 60}, {"length 10", "0300000a", {}},
        {"length 65", "03000041", {}}, {"version 2", "02000013", {}},
    };
    for (const auto& h : headers) {
        SCOPED_TRACE(h.what);
        const auto b = bytes(h.header);
        // The fixed-extent span does not check its source, so a header in the table must be four
        // whole bytes.
        EXPECT_EQ(rdp::body_length(std::span<const std::uint8_t, 4>(b.data(), 4)), h.body);
    }
    const std::uint32_t all = 0x0B;
    // Most rows break one rule at a time. Bit 0x4 is asked for with 0x0F, which contains it, so
    // the refusal is about the bit itself and not about an unrequested protocol. In "LI past the
    // body" the 0e promises 14 bytes and 6 follow.
    const struct {
        const char* what;
        std::string body;
        std::uint32_t requested;
        const char* verdict;
    } bodies[] = {
        {"a bare confirm", "06d00000123400", all, "standard only"},
        {"a response without a protocol", confirm("0200080000000000"), all, "standard only"},
        {"a negotiation failure", confirm("0300080002000000"), all, "refused"},
        {"TLS", confirm("0200080001000000"), all, "selected 1"},
        {"CredSSP with early authorization", confirm("02000800 0a000000"), all, "selected 10"},
        {"TLS when nothing was asked for", confirm("0200080001000000"), 0, "wrong service"},
        {"bit 0x4 alone", confirm("0200080004000000"), 0x0F, "wrong service"},
        {"a negotiation length of 9", confirm("0200090001000000"), all, "wrong service"},
        {"another negotiation type", confirm("0100080001000000"), all, "wrong service"},
        {"LI 5", "05d000001234", all, "wrong service"},
        {"LI past the body", "0ed00000123400", all, "wrong service"},
        {"not a confirm", "06e00000123400", all, "wrong service"},
        {"an empty body", "", all, "wrong service"},
    };
    for (const auto& c : bodies) {
        SCOPED_TRACE(c.what);
        std::string hex = c.body;
        // The spaces are for the reader only. Left in, they would shift the pairs: after
        // "02000800" would come " 0", which stoi accepts as 0, and then "a0", a wrong value
        // without an error.
        std::erase(hex, ' ');
        EXPECT_EQ(name(rdp::judge(bytes(hex), c.requested)), c.verdict);
    }
    // In these three the highest bit set decides: 0x0B and 0x03 also contain 0x1, yet 3 is given
    // for 0x1 alone. That agrees with the live TLS case, where a selected 1 is reported as
    // protocol 3.
    EXPECT_EQ(rdp::protocol_code(0x0B), 2);
    EXPECT_EQ(rdp::protocol_code(0x03), 1);
    EXPECT_EQ(rdp::protocol_code(0x01), 3);
}

rdp::Reply probe_rdp(const std::string& host, std::uint16_t port, std::uint32_t requested) {
    return pelko::testing::run_async([&](asio::any_io_executor) {
        return rdp::read_server_certificate(Target{host, port, {}}, requested);
    });
}

TEST(RdpProbe, TellsTheRepliesOfAStandInApart) {
    PELKO_SKIP_UNLESS_ROOT();
    trust::test::Scratch dir("pelko-x224");
    peers::make_certificate(dir);
    NetnsHost host;
    const struct {
        const char* what;
        std::string reply;
        std::uint32_t requested;
        bool tls;
        const char* verdict;
    } cases[] = {
        {"a bare confirm", "0300000b06d00000123400", 0x0B, false, "standard only"},
        {"a negotiation failure", "03000013" + confirm("0300080005000000"), 0x0B, false, "refused"},
        {"TPKT length 10", "0300000a06d0000012", 0x0B, false, "wrong service"},
        {"TPKT length 65", "03000041" + confirm("0200080001000000"), 0x0B, false, "wrong service"},
        {"bit 0x4", "03000013" + confirm("0200080004000000"), 0x0B, false, "wrong service"},
        {"TLS after standard security was asked", "03000013" + confirm("0200080001000000"), 0,
         false, "wrong service"},
        {"TLS with its own certificate", "03000013" + confirm("0200080001000000"), 0x0B, true,
         "certificate, protocol 3"},
        {"TLS promised, none given", "03000013" + confirm("0200080001000000"), 0x0B, false,
         "no TLS handshake"},
    };
    std::uint16_t port = 3390;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string record = dir.path("requests-" + std::to_string(port));
        if (c.tls) {
            peers::answer(host, port, "after-request", c.reply, record, dir.path("cert.pem"),
                          dir.path("key.pem"));
        } else {
            peers::answer(host, port, "after-request", c.reply, record);
        }
        EXPECT_EQ(name(probe_rdp(host.address(), port, c.requested)), c.verdict);
        // The whole file is compared, so this also proves that a probe sends its request once: a
        // second one would add a line.
        EXPECT_EQ(trust::test::read_text(record),
                  hex_of(rdp::connection_request(c.requested)) + "\n");
        ++port;
    }
}

TEST(VncBanner, IsTwelveBytesOfProtocolVersion) {
    // Length alone does not decide: the rows with "\r", "SSH-2.0-Open", the comma and the small
    // letters are twelve bytes long too.
    const struct {
        std::string text;
        bool banner;
    } cases[] = {
        {"RFB 003.008\n", true},  {"RFB 004.001\n", true},  {"RFB 3.8\n", false},
        {"RFB 003.008", false},   {"RFB 003.008\r", false}, {"SSH-2.0-Open", false},
        {"RFB 003,008\n", false}, {"rfb 003.008\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vnc::is_banner(c.text), c.banner) << c.text;
    }
}

std::expected<vnc::VncServer, Failure> probe_vnc(const std::string& host, std::uint16_t port) {
    return pelko::testing::run_async([&](asio::any_io_executor) {
        return vnc::read_banner(Target{host, port, {}});
    });
}

TEST(VncProbe, KnowsXvncAndNotAnSshServerOrAShortBanner) {
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost host;
    peers::start_xvnc(host);
    EXPECT_TRUE(probe_vnc(host.address(), 5900).has_value());

    pelko::testing::SshdHost sshd(pelko::testing::SshdOptions{});
    trust::test::Scratch dir("pelko-vnc");
    peers::answer(host, 5901, "first", "52464220332e380a", dir.path("record"));  // "RFB 3.8\n"
    // The casts give both pairs the same type, which the braced list needs for its element type to
    // be deduced.
    for (const auto& [host_address, port] : {std::pair{sshd.address(), std::uint16_t(22)},
                                             std::pair{host.address(), std::uint16_t(5901)}}) {
        auto verdict = probe_vnc(host_address, port);
        // Must stop the test here, since error() may not be called on a result that holds a value.
        ASSERT_FALSE(verdict.has_value());
        EXPECT_EQ(verdict.error(), Failure::WrongService);
    }
    // The policy's refusal comes before any connection.
    auto refused = pelko::testing::run_async([&](asio::any_io_executor) {
        return vnc::read_banner(Target{"127.0.0.1", 5900, {}});
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Failure::RefusedAddress);
}

}  // namespace
}  // namespace hub::fleet::sessions::connection_test
