// Address texts: what they carry, what is not one, cbor2 reading ours and
// we reading cbor2's, the same hub on two relays, own relays and the relay
// record's JSON.

#include "tunnel/address.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <string>

namespace pelko::link::tunnel {
namespace {

std::string b64(const std::vector<std::uint8_t>& b) {
    std::string out(sodium_base64_encoded_len(b.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                    '\0');
    sodium_bin2base64(out.data(), out.size(), b.data(), b.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.pop_back();
    return out;
}

std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    for (auto c : b) {
        out += fmt::format("{:02x}", c);
    }
    return out;
}

// Runs python3 with cbor2 on a script; gives its output.
std::string python(const std::string& script) {
    const std::string path = ::testing::TempDir() + "tunnel_cbor.py";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    std::string out;
    FILE* p = ::popen(("/usr/bin/python3 " + path).c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    EXPECT_EQ(::pclose(p), 0) << "python3 with cbor2 failed";
    return out;
}

TEST(Address, CarriesTheHubsKeysAndRelay) {
    const PrivateKey k = PrivateKey::generate();
    const PresharedKey p = PresharedKey::generate();
    const Address a = address_on(*own_relay("relay.example:8443"), k, p);
    ASSERT_TRUE(a.reveal().starts_with("tc"));
    auto f = parse_address(a.reveal());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->hub, k.public_key());
    EXPECT_TRUE(f->discovery.is_zero());
    EXPECT_TRUE(f->psk.equals(p));
    ASSERT_EQ(f->regions.size(), 1u);
    // Written without its number and code: read back as its place.
    EXPECT_EQ(f->regions[0].region_id, 1);
    EXPECT_EQ(f->regions[0].region_code, "1");
    ASSERT_EQ(f->regions[0].nodes.size(), 1u);
    const RelayNode& n = f->regions[0].nodes[0];
    EXPECT_EQ(n.host_name, "relay.example");
    EXPECT_EQ(n.name, "relay.example");
    EXPECT_EQ(n.region_id, 1);
    EXPECT_EQ(n.derp_port, 8443);
    // Written again, the same text.
    EXPECT_EQ(address_text(*f), a.reveal());
}

TEST(Address, CborReadsOursAndWeReadCbors) {
    const PrivateKey k = PrivateKey::generate();
    const PresharedKey p = PresharedKey::generate();
    const Address a = address_on(*own_relay("203.0.113.7:4443"), k, p);
    const std::string out = python(
        "import base64, cbor2\n"
        "t = '" +
        a.reveal().substr(2) +
        "'\n"
        "m = cbor2.loads(base64.urlsafe_b64decode(t + '=' * (-len(t) % 4)))\n"
        "n = m['r'][0]['N'][0]\n"
        "print(m['p'].hex(), m['q'].hex(), n['h'], n['d'], sorted(m.keys()), sorted(n.keys()))\n");
    EXPECT_EQ(out, hex(k.public_key().key.bytes) + " " + hex(p.secret().bytes()) +
                       " 203.0.113.7 4443 ['p', 'q', 'r'] ['d', 'h']\n");

    const std::string theirs = python(
        "import base64, cbor2\n"
        "m = {'p': bytes(range(32)), 'q': bytes([7]) * 32, 'r': [{'i': 901, 'c': 'own', 'm': 'Own',"
        " 'N': [{'n': 'a', 'h': 'relay.example', 'd': 8443, 'x': True}, {'h': 'b.example'}]}]}\n"
        "print('tc' + base64.urlsafe_b64encode(cbor2.dumps(m)).decode().rstrip('='), end='')\n");
    auto f = parse_address(theirs);
    ASSERT_TRUE(f);
    std::array<std::uint8_t, 32> first;
    for (int i = 0; i < 32; ++i) {
        first[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(f->hub.key.bytes, first);
    std::string sevens;
    for (int i = 0; i < 32; ++i) {
        sevens += "07";
    }
    EXPECT_EQ(f->psk.reveal(), "psk:" + sevens);
    ASSERT_EQ(f->regions.size(), 1u);
    EXPECT_EQ(f->regions[0].region_id, 901);
    EXPECT_EQ(f->regions[0].region_code, "own");
    ASSERT_EQ(f->regions[0].nodes.size(), 2u);
    EXPECT_EQ(f->regions[0].nodes[0].name, "a");
    EXPECT_TRUE(f->regions[0].nodes[0].insecure_for_tests);
    EXPECT_EQ(f->regions[0].nodes[1].name, "b.example");
    EXPECT_EQ(f->regions[0].nodes[1].region_id, 901);
}

TEST(Address, RefusesWhatIsNotAnAddress) {
    const std::vector<std::uint8_t> key(32, 1);
    auto map_p = [&](std::vector<std::uint8_t> value) {
        std::vector<std::uint8_t> m{0xa1, 0x61, 'p'};
        m.insert(m.end(), value.begin(), value.end());
        return "tc" + b64(m);
    };
    std::vector<std::uint8_t> p32{0x58, 32};
    p32.insert(p32.end(), key.begin(), key.end());
    std::vector<std::uint8_t> p31{0x58, 31};
    p31.insert(p31.end(), key.begin(), key.begin() + 31);
    std::vector<std::uint8_t> trailing = p32;
    trailing.push_back(0x00);
    const std::string cases[] = {
        "",
        "tc",
        "xx" + map_p(p32).substr(2),              // not starting with "tc"
        "tc!!!!",                                 // not Base64
        map_p(p32) + "=",                         // padded
        "tc" + b64({0xff, 0x00}),                 // not CBOR
        map_p({0xf6}),                            // a null entry
        map_p(p31),                               // a key of 31 bytes
        map_p(trailing),                          // bytes after the map
        "tc" + b64({0xa1, 0x61, 'q', 0x58, 32}),  // no hub key, and cut short
        "tc" + b64({0x81, 0x01}),                 // an array, not a map
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(parse_address(c).has_value());
    }
    EXPECT_TRUE(parse_address(map_p(p32)).has_value());
}

TEST(Address, TheSameHubOnTwoRelays) {
    const PrivateKey k = PrivateKey::generate();
    const PresharedKey p = PresharedKey::generate();
    const Address one = address_on(*own_relay("one.example"), k, p);
    const Address two = address_on(*own_relay("two.example:444"), k, p);
    EXPECT_TRUE(Address::same_hub(one.reveal(), two.reveal()));
    EXPECT_FALSE(Address::same_hub(
        one.reveal(), address_on(*own_relay("one.example"), k, PresharedKey::generate()).reveal()));
    EXPECT_FALSE(Address::same_hub(
        one.reveal(), address_on(*own_relay("one.example"), PrivateKey::generate(), p).reveal()));
    EXPECT_FALSE(Address::same_hub(one.reveal(), "tc"));
    // Without its pre-shared key an address is never the same hub, not even
    // as itself; completed with it, it is.
    const Address bare = address_on(*own_relay("one.example"), k, PresharedKey());
    EXPECT_FALSE(parse_address(bare.reveal())->psk.equals(p));
    EXPECT_FALSE(Address::same_hub(bare.reveal(), bare.reveal()));
    EXPECT_FALSE(Address::same_hub(bare.reveal(), one.reveal()));
    auto completed = with_psk(bare.reveal(), p);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->reveal(), one.reveal());
}

TEST(Address, OwnRelays) {
    struct Case {
        std::string text;
        bool ok;
        std::string host;
        int port;
    };
    const Case cases[] = {
        {"relay.example", true, "relay.example", 443},
        {"relay.example:8443", true, "relay.example", 8443},
        {"203.0.113.7:1", true, "203.0.113.7", 1},
        {"[2001:db8::1]:65535", true, "2001:db8::1", 65535},
        {"2001:db8::1", true, "2001:db8::1", 443},  // no brackets, no port
        {"relay.example:0", false, "", 0},
        {"relay.example:65536", false, "", 0},
        {"relay.example:https", false, "", 0},
        {"relay.example:", false, "", 0},
        {":443", false, "", 0},
        {"", false, "", 0},
        {"relay_1.example", false, "", 0},
        {"[2001:db8::1]", false, "", 0},
        {std::string(254, 'a'), false, "", 0},
        {std::string(253, 'a'), true, std::string(253, 'a'), 443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = own_relay(c.text);
        ASSERT_EQ(r.has_value(), c.ok);
        if (!r) {
            EXPECT_EQ(display(r.error()),
                      "tunnel: a relay is a host name, or a host name and a port");
            continue;
        }
        const RelayRegion& g = *r->region();
        EXPECT_EQ(g.region_id, 900);
        EXPECT_EQ(g.region_code, c.host);
        EXPECT_EQ(g.region_name, c.host);
        EXPECT_EQ(r->name(), c.host);
        ASSERT_EQ(g.nodes.size(), 1u);
        EXPECT_EQ(g.nodes[0].name, "own");
        EXPECT_EQ(g.nodes[0].region_id, 900);
        EXPECT_EQ(g.nodes[0].host_name, c.host);
        EXPECT_EQ(g.nodes[0].derp_port, c.port);
        // Where it is, as a person gives a relay: the port always named.
        const std::string host =
            c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
        EXPECT_EQ(r->at(), host + ":" + std::to_string(c.port));
    }
    EXPECT_EQ(Relay().at(), "");
    // A region the mesh library chose names its node's host, and 443 for a
    // node without a relay port.
    RelayRegion chosen;
    chosen.region_code = "1";
    chosen.nodes.push_back(RelayNode{.name = "1a", .ipv4 = "198.51.100.9"});
    EXPECT_EQ(Relay(chosen).at(), "198.51.100.9:443");
    chosen.nodes.front().host_name = "derp.example";
    chosen.nodes.front().derp_port = 3340;
    EXPECT_EQ(Relay(chosen).at(), "derp.example:3340");
}

TEST(Address, RelayRecordsInJson) {
    EXPECT_EQ(Relay().to_json(), "null");
    EXPECT_TRUE(Relay::from_json("null")->is_zero());
    EXPECT_EQ(Relay().name(), "");
    const Relay own = *own_relay("relay.example:8443");
    EXPECT_EQ(
        own.to_json(),
        R"({"RegionID":900,"RegionCode":"relay.example","RegionName":"relay.example",)"
        R"("Nodes":[{"Name":"own","RegionID":900,"HostName":"relay.example","DERPPort":8443}]})");
    EXPECT_EQ(Relay::from_json(own.to_json()), own);
    RelayRegion full = *own.region();
    full.latitude = 52.5;
    full.avoid = true;
    full.nodes[0].ipv6 = "2001:db8::1";
    full.nodes[0].stun_only = true;
    EXPECT_EQ(Relay::from_json(Relay(full).to_json()), Relay(full));
    for (const char* bad :
         {"", "[]", R"({"RegionID":"900"})", R"({"Nodes":{}})", "nul", R"({"Latitude":1e999})"}) {
        EXPECT_FALSE(Relay::from_json(bad)) << bad;
    }
}

}  // namespace
}  // namespace pelko::link::tunnel
