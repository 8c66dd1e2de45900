// The gateway's handshake state machine: what each instruction gives, the
// validation of `size` and `connect`, and the RDP-only values.

#include "handshake/handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gateway::handshake::Handshake;
using gateway::handshake::NothingToSend;
using gateway::handshake::Opening;
using gateway::handshake::Rdp;
using gateway::handshake::Refusal;
using gateway::handshake::RefusalKind;
using guac_protocol::Instruction;

Refusal bad(std::string name) {
    return Refusal{RefusalKind::BadValue, std::move(name)};
}

// A handshake taken to Sized for `protocol`.
Handshake sized(const std::string& protocol) {
    Handshake h;
    EXPECT_TRUE(h.on_instruction(Instruction{"select", {protocol}}));
    EXPECT_TRUE(h.on_instruction(Instruction{"size", {"1024", "768", "96"}}));
    return h;
}

std::vector<std::string> vnc_values(std::string host = "127.0.0.1", std::string port = "5900") {
    return {"VERSION_1_5_0", host, port, "", "", "", ""};
}

std::vector<std::string> rdp_values(std::string security = "tls", std::string ignore = "true",
                                    std::string fingerprints = "", std::string resize = "") {
    return {"VERSION_1_5_0", "10.0.0.5", "3389",       "",    "", "", "", "",
            security,        ignore,     fingerprints, resize};
}

std::expected<std::unique_ptr<Opening>, Refusal> connect(const std::string& protocol,
                                                         std::vector<std::string> values) {
    auto h = sized(protocol);
    auto r = h.on_instruction(Instruction{"connect", std::move(values)});
    if (!r) {
        return std::unexpected(r.error());
    }
    auto* o = std::get_if<std::unique_ptr<Opening>>(&*r);
    if (o == nullptr) {
        return std::unexpected(Refusal{});
    }
    return std::move(*o);
}

TEST(GatewayHandshake, AnswersSelectWithTheArgumentList) {
    Handshake vnc;
    auto r = vnc.on_instruction(Instruction{"select", {"vnc"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(guac_protocol::encode(std::get<Instruction>(*r)),
              "4.args,13.VERSION_1_5_0,8.hostname,4.port,8.username,8.password,12.disable-copy,"
              "13.disable-paste;");
    Handshake rdp;
    auto r2 = rdp.on_instruction(Instruction{"select", {"rdp", "extra"}});
    ASSERT_TRUE(r2);
    EXPECT_EQ(std::get<Instruction>(*r2).args.size(), 12u);
    EXPECT_EQ(std::get<Instruction>(*r2).args.back(), "resize-method");
}

TEST(GatewayHandshake, RefusesWhatTheStateDoesNotAllow) {
    struct Case {
        std::vector<Instruction> before;
        Instruction in;
        RefusalKind kind;
    };
    const std::vector<Case> cases = {
        {{}, Instruction{"size", {"1", "1"}}, RefusalKind::SelectExpected},
        {{}, Instruction{"select", {"RDP"}}, RefusalKind::ProtocolNotServed},
        {{}, Instruction{"select", {}}, RefusalKind::ProtocolNotServed},
        {{Instruction{"select", {"vnc"}}},
         Instruction{"connect", vnc_values()},
         RefusalKind::ConnectBeforeSize},
        {{Instruction{"select", {"vnc"}}}, Instruction{"select", {"vnc"}}, RefusalKind::Unexpected},
        {{Instruction{"select", {"vnc"}}}, Instruction{"disconnect", {}}, RefusalKind::Unexpected},
    };
    for (const auto& c : cases) {
        Handshake h;
        for (const auto& b : c.before) {
            ASSERT_TRUE(h.on_instruction(b));
        }
        auto r = h.on_instruction(c.in);
        ASSERT_FALSE(r) << c.in.opcode;
        EXPECT_EQ(r.error().kind, c.kind) << c.in.opcode;
        // A refusal finishes the handshake.
        auto after = h.on_instruction(Instruction{"nop", {}});
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error().kind, RefusalKind::Unexpected);
    }
}

TEST(GatewayHandshake, ReadsTheDisplaySize) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
    };
    const std::vector<Case> cases = {
        {{"+1024", "768"}, true},  {{"1024", "768", "96"}, true}, {{"8192", "1"}, true},
        {{"0", "768"}, false},     {{"8193", "768"}, false},      {{"-1", "768"}, false},
        {{"", "768"}, false},      {{"1e3", "768"}, false},       {{"1024"}, false},
        {{" 1024", "768"}, false},
    };
    for (const auto& c : cases) {
        Handshake h;
        ASSERT_TRUE(h.on_instruction(Instruction{"select", {"vnc"}}));
        auto r = h.on_instruction(Instruction{"size", c.args});
        EXPECT_EQ(r.has_value(), c.ok) << c.args[0];
        if (!c.ok) {
            EXPECT_EQ(r.error(), bad("size"));
        }
    }
    auto o = connect("vnc", vnc_values());
    ASSERT_TRUE(o);
    EXPECT_EQ((*o)->width, 1024u);
    EXPECT_EQ((*o)->height, 768u);
}

TEST(GatewayHandshake, ValidatesTheConnectValues) {
    struct Case {
        std::string name;
        std::vector<std::string> values;
        std::optional<Refusal> refusal;
    };
    const std::string long_secret(4097, 'p');
    auto with = [](std::size_t at, std::string v) {
        auto values = vnc_values();
        values[at] = std::move(v);
        return values;
    };
    const std::vector<Case> cases = {
        {"seven values", vnc_values(), std::nullopt},
        {"eight values",
         [] {
             auto v = vnc_values();
             v.push_back("");
             return v;
         }(),
         bad("connect")},
        {"five values", {"VERSION_1_5_0", "127.0.0.1", "5900", "", ""}, bad("connect")},
        {"host name", with(1, "example.com"), bad("hostname")},
        {"unspecified", with(1, "0.0.0.0"), bad("hostname")},
        {"broadcast", with(1, "255.255.255.255"), bad("hostname")},
        {"multicast", with(1, "239.1.1.1"), bad("hostname")},
        {"v6 unspecified", with(1, "::"), bad("hostname")},
        {"v6 multicast", with(1, "ff02::1"), bad("hostname")},
        {"v4 mapped", with(1, "::ffff:10.0.0.1"), bad("hostname")},
        {"brackets", with(1, "[::1]"), bad("hostname")},
        {"zone", with(1, "fe80::1%lo"), bad("hostname")},
        {"loopback", with(1, "127.0.0.1"), std::nullopt},
        {"v6 loopback", with(1, "::1"), std::nullopt},
        {"link local", with(1, "fe80::1"), std::nullopt},
        {"private", with(1, "10.0.0.5"), std::nullopt},
        {"port 0", with(2, "0"), bad("port")},
        {"port 65536", with(2, "65536"), bad("port")},
        {"port with plus", with(2, "+3389"), std::nullopt},
        {"user name too long", with(3, long_secret), bad("username")},
        {"password too long", with(4, long_secret), bad("password")},
        {"password at the limit", with(4, std::string(4096, 'p')), std::nullopt},
    };
    for (const auto& c : cases) {
        auto o = connect("vnc", c.values);
        if (c.refusal) {
            ASSERT_FALSE(o) << c.name;
            EXPECT_EQ(o.error(), *c.refusal) << c.name;
        } else {
            EXPECT_TRUE(o) << c.name;
        }
    }
}

TEST(GatewayHandshake, ReadsClipboardSwitchesSecretsAndJpeg) {
    auto h = sized("vnc");
    ASSERT_TRUE(h.on_instruction(Instruction{"image", {"image/png", "image/jpeg"}}));
    auto r = h.on_instruction(
        Instruction{"connect", {"VERSION_1_5_0", "::1", "5901", "", "pw", "true", "TRUE"}});
    ASSERT_TRUE(r);
    auto& o = *std::get<std::unique_ptr<Opening>>(*r);
    EXPECT_FALSE(o.copy);
    EXPECT_TRUE(o.paste);
    EXPECT_TRUE(o.jpeg);
    EXPECT_FALSE(o.username.has_value());
    ASSERT_TRUE(o.password.has_value());
    EXPECT_EQ(o.password->view(), "pw");
    EXPECT_EQ(o.address.port(), 5901);
    EXPECT_FALSE(o.rdp.has_value());

    // A later `image` without JPEG clears the flag; "1" does not disable.
    auto h2 = sized("vnc");
    ASSERT_TRUE(h2.on_instruction(Instruction{"image", {"image/jpeg"}}));
    ASSERT_TRUE(h2.on_instruction(Instruction{"image", {"image/png"}}));
    auto r2 = h2.on_instruction(
        Instruction{"connect", {"VERSION_1_5_0", "127.0.0.1", "5901", "", "", "1", ""}});
    ASSERT_TRUE(r2);
    EXPECT_FALSE(std::get<std::unique_ptr<Opening>>(*r2)->jpeg);
    EXPECT_TRUE(std::get<std::unique_ptr<Opening>>(*r2)->copy);
    // After the opening every instruction is unexpected.
    EXPECT_EQ(h2.on_instruction(Instruction{"nop", {}}).error().kind, RefusalKind::Unexpected);
}

TEST(GatewayHandshake, ReadsTheRdpValues) {
    const std::string pairs =
        "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:"
        "dd:ee:ff";
    std::string upper = "SHA256:" + pairs;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    struct Case {
        std::string name;
        std::vector<std::string> values;
        std::optional<Refusal> refusal;
    };
    const std::vector<Case> cases = {
        {"tls", rdp_values("tls"), std::nullopt},
        {"empty security", rdp_values(""), std::nullopt},
        {"rdp security", rdp_values("rdp"), Refusal{RefusalKind::Unsupported, {}}},
        {"vmconnect", rdp_values("vmconnect"), Refusal{RefusalKind::Unsupported, {}}},
        {"upper case nla", rdp_values("NLA"), bad("security")},
        {"no pin, no ignore", rdp_values("any", "false"), bad("cert-fingerprints")},
        {"pin and ignore", rdp_values("any", "true", "sha256:" + pairs), std::nullopt},
        {"upper case pin", rdp_values("any", "", upper), std::nullopt},
        {"31 pairs", rdp_values("any", "", "sha256:" + pairs.substr(3)), bad("cert-fingerprints")},
        {"33 pairs", rdp_values("any", "", "sha256:00:" + pairs), bad("cert-fingerprints")},
        {"trailing colon", rdp_values("any", "", "sha256:" + pairs + ":"),
         bad("cert-fingerprints")},
        {"one-digit group", rdp_values("any", "", "sha256:0:" + pairs.substr(3)),
         bad("cert-fingerprints")},
        {"eleven values",
         [] {
             auto v = rdp_values();
             v.pop_back();
             return v;
         }(),
         bad("connect")},
        {"long domain",
         [] {
             auto v = rdp_values();
             v[7] = std::string(256, 'd');
             return v;
         }(),
         bad("domain")},
    };
    for (const auto& c : cases) {
        auto o = connect("rdp", c.values);
        if (c.refusal) {
            ASSERT_FALSE(o) << c.name;
            EXPECT_EQ(o.error(), *c.refusal) << c.name;
        } else {
            ASSERT_TRUE(o) << c.name;
            EXPECT_TRUE((*o)->rdp.has_value());
        }
    }
    auto pinned = connect("rdp", rdp_values("nla", "true", "sha256:" + pairs, "display-update"));
    ASSERT_TRUE(pinned);
    const auto& rdp = *(*pinned)->rdp;
    ASSERT_TRUE(std::holds_alternative<gateway::handshake::Pinned>(rdp.certificate));
    EXPECT_EQ(std::get<gateway::handshake::Pinned>(rdp.certificate)[10], 0xAA);
    EXPECT_TRUE(rdp.display_update);
    EXPECT_EQ(rdp.security, gateway::handshake::SecurityOffer::Nla);
}

TEST(GatewayHandshake, BuildsErrorAndReady) {
    EXPECT_EQ(guac_protocol::encode(gateway::handshake::error(513)),
              "5.error,18.Aborted. See logs.,3.513;");
    EXPECT_EQ(gateway::handshake::ready("$x").args, std::vector<std::string>{"$x"});
}

}  // namespace
