// Address texts: connection facts to CBOR, Base64 and back.

#include "tunnel/address.hpp"

#include <sodium.h>

#include "cbor.hpp"

namespace pelko::link::tunnel {

namespace {

using Bytes = std::vector<std::uint8_t>;
// Both ways use this prefix: address_text puts it before the Base64 text, and parse_address
// refuses a text without it before it decodes anything.
constexpr std::string_view address_start = "tc";
// Longer texts are refused before decoding.
constexpr std::size_t max_address = 16 * 1024;

// The length from sodium_base64_encoded_len counts the terminating zero that sodium_bin2base64
// writes, so the buffer is one longer than the text until the last resize. No bytes give an empty
// string.
std::string base64url(std::span<const std::uint8_t> b) {
    std::string out(sodium_base64_encoded_len(b.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                    '\0');
    sodium_bin2base64(out.data(), out.size(), b.data(), b.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

std::optional<Bytes> unbase64url(std::string_view t) {
    // The bare prefix "tc" ends up here. The empty result is then refused by cbor::decode, which
    // needs one whole item.
    if (t.empty()) {
        return Bytes();
    }
    // Base64 turns four characters into three bytes, so a buffer as long as the text is large
    // enough; n later cuts it to the real length.
    Bytes out(t.size());
    std::size_t n = 0;
    const char* end = nullptr;
    // Because an end pointer is passed, sodium can succeed after stopping at a foreign character.
    // The comparison of end with the text's end is what refuses trailing characters, "=" padding
    // among them.
    if (sodium_base642bin(out.data(), out.size(), t.data(), t.size(), nullptr, &n, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != t.data() + t.size()) {
        return std::nullopt;
    }
    out.resize(n);
    return out;
}

// This reader and the three below share one rule: a missing member (null) succeeds and leaves out
// as it was, so the caller's default stands, while a member of the wrong type fails. A caller that
// requires a member must test the pointer itself, as parse_address does for "p".
bool key_of(const cbor::Item* it, mesh::PublicKey& out) {
    if (!it) {
        return true;
    }
    if (it->type != cbor::Item::Type::Bytes || it->bytes.size() != 32) {
        return false;
    }
    std::copy(it->bytes.begin(), it->bytes.end(), out.bytes.begin());
    return true;
}

bool text_of(const cbor::Item* it, std::string& out) {
    if (!it) {
        return true;
    }
    if (it->type != cbor::Item::Type::Text) {
        return false;
    }
    out = it->bytes;
    return true;
}

bool int_of(const cbor::Item* it, int& out) {
    if (!it) {
        return true;
    }
    // The bound is the largest 32-bit int, so the cast below keeps the value: 2147483647 reads and
    // 2147483648 is refused.
    if (it->type != cbor::Item::Type::Unsigned || it->number > 0x7fffffff) {
        return false;
    }
    out = static_cast<int>(it->number);
    return true;
}

bool bool_of(const cbor::Item* it, bool& out) {
    if (!it) {
        return true;
    }
    if (it->type != cbor::Item::Type::Bool) {
        return false;
    }
    out = it->flag;
    return true;
}

// Reads one node map. Unknown members are ignored, but one known member of the wrong type refuses
// the node, and with it the whole address.
std::optional<RelayNode> node_of(const cbor::Item& m, const RelayRegion& region) {
    if (m.type != cbor::Item::Type::Map) {
        return std::nullopt;
    }
    RelayNode n;
    if (!text_of(m.find("n"), n.name) || !int_of(m.find("i"), n.region_id) ||
        !text_of(m.find("h"), n.host_name) || !text_of(m.find("t"), n.cert_name) ||
        !text_of(m.find("4"), n.ipv4) || !text_of(m.find("6"), n.ipv6) ||
        !int_of(m.find("s"), n.stun_port) || !int_of(m.find("d"), n.derp_port) ||
        !bool_of(m.find("x"), n.insecure_for_tests)) {
        return std::nullopt;
    }
    // address_text leaves the name out when there is a host name, so the host name stands in for
    // it here.
    if (n.name.empty()) {
        n.name = n.host_name;
    }
    // A node without its own region number belongs to the region that holds it. This needs
    // region.region_id settled first, which is why parse_address numbers the region before it
    // reads the nodes.
    if (n.region_id == 0) {
        n.region_id = region.region_id;
    }
    return n;
}

}  // namespace

// The text can carry the pre-shared key, so its characters are wiped before the string frees them.
Address::~Address() {
    sodium_memzero(text_.data(), text_.size());
}

// Reads the text in stages: prefix and size, Base64, CBOR, then the members. The first failure
// gives nullopt, so a caller never sees partly filled facts.
std::optional<ConnectionFacts> parse_address(std::string_view text) {
    if (!text.starts_with(address_start) || text.size() > max_address) {
        return std::nullopt;
    }
    auto raw = unbase64url(text.substr(address_start.size()));
    if (!raw) {
        return std::nullopt;
    }
    auto root = cbor::decode(*raw);
    // Wiped here, ahead of the checks that can return, because the bytes may hold the pre-shared
    // key. The items in root do not point into this buffer.
    sodium_memzero(raw->data(), raw->size());
    if (!root || root->type != cbor::Item::Type::Map) {
        return std::nullopt;
    }
    ConnectionFacts f;
    const cbor::Item* p = root->find("p");
    // "p", the hub's key, is the one required member; without "k" the discovery key keeps its
    // default.
    if (!p || !key_of(p, f.hub.key) || !key_of(root->find("k"), f.discovery.key)) {
        return std::nullopt;
    }
    if (const cbor::Item* q = root->find("q")) {
        // Serves only as a 32-byte buffer, so that key_of can check the type and length of the
        // pre-shared key; it is wiped once f.psk is made.
        mesh::PublicKey raw_psk;
        if (!key_of(q, raw_psk)) {
            return std::nullopt;
        }
        f.psk = PresharedKey(mesh::SecretKey(raw_psk.bytes));
        sodium_memzero(raw_psk.bytes.data(), raw_psk.bytes.size());
    }
    if (!int_of(root->find("i"), f.region)) {
        return std::nullopt;
    }
    if (const cbor::Item* r = root->find("r")) {
        if (r->type != cbor::Item::Type::Array) {
            return std::nullopt;
        }
        // Counts regions from 1 in the order of the array, to number those that carry no id of
        // their own. The second region without an id becomes region 2 with code "2", even if a
        // code was read for it.
        int place = 0;
        for (const auto& rm : r->items) {
            ++place;
            if (rm.type != cbor::Item::Type::Map) {
                return std::nullopt;
            }
            RelayRegion region;
            if (!int_of(rm.find("i"), region.region_id) ||
                !text_of(rm.find("c"), region.region_code) ||
                !text_of(rm.find("m"), region.region_name)) {
                return std::nullopt;
            }
            if (region.region_id == 0) {
                region.region_id = place;
                region.region_code = std::to_string(place);
            }
            if (const cbor::Item* nodes = rm.find("N")) {
                if (nodes->type != cbor::Item::Type::Array) {
                    return std::nullopt;
                }
                for (const auto& nm : nodes->items) {
                    auto n = node_of(nm, region);
                    if (!n) {
                        return std::nullopt;
                    }
                    region.nodes.push_back(std::move(*n));
                }
            }
            f.regions.push_back(std::move(region));
        }
    }
    return f;
}

// Writes the members in a fixed order: "p", "k", "q", then either "r" or "i". Unset members are
// left out, so equal facts give equal texts.
std::string address_text(const ConnectionFacts& f) {
    Bytes out;
    // A CBOR map states its number of pairs up front, so this sum must match the conditions of the
    // writes below; a new member needs a change in both places. A hub key, a pre-shared key and
    // one region give 1 + 0 + 1 + 1 + 0 = 3.
    std::size_t members = 1 + (f.discovery.is_zero() ? 0 : 1) + (f.psk.is_zero() ? 0 : 1) +
                          (f.regions.empty() ? 0 : 1) +
                          (f.regions.empty() && f.region != 0 ? 1 : 0);
    cbor::put_map(out, members);
    cbor::put_text(out, "p");
    cbor::put_bytes(out, f.hub.key.bytes);
    if (!f.discovery.is_zero()) {
        cbor::put_text(out, "k");
        cbor::put_bytes(out, f.discovery.key.bytes);
    }
    if (!f.psk.is_zero()) {
        cbor::put_text(out, "q");
        cbor::put_bytes(out, f.psk.secret().bytes());
    }
    if (!f.regions.empty()) {
        cbor::put_text(out, "r");
        cbor::put_array(out, f.regions.size());
        for (const auto& r : f.regions) {
            // The nodes are gathered first because the array's head needs their number. Nodes that
            // are STUN only are dropped, and the format has no member for that flag.
            std::vector<const RelayNode*> nodes;
            for (const auto& n : r.nodes) {
                if (!n.stun_only) {
                    nodes.push_back(&n);
                }
            }
            // Only the nodes of a region are written. Its number, code and name are not, so region
            // 900 in first place reads back as region 1 with code "1".
            cbor::put_map(out, 1);
            cbor::put_text(out, "N");
            cbor::put_array(out, nodes.size());
            for (const RelayNode* n : nodes) {
                // The name is written only when there is no host name, since node_of otherwise
                // fills it from the host name.
                const bool name = n->host_name.empty() && !n->name.empty();
                // Must agree with the eight conditions below, one for one. A node with just a host
                // name and derp_port 443 counts 2, for "h" and "d".
                const std::size_t count = (name ? 1 : 0) + (n->host_name.empty() ? 0 : 1) +
                                          (n->cert_name.empty() ? 0 : 1) +
                                          (n->ipv4.empty() ? 0 : 1) + (n->ipv6.empty() ? 0 : 1) +
                                          (n->stun_port ? 1 : 0) + (n->derp_port ? 1 : 0) +
                                          (n->insecure_for_tests ? 1 : 0);
                cbor::put_map(out, count);
                if (name) {
                    cbor::put_text(out, "n");
                    cbor::put_text(out, n->name);
                }
                if (!n->host_name.empty()) {
                    cbor::put_text(out, "h");
                    cbor::put_text(out, n->host_name);
                }
                if (!n->cert_name.empty()) {
                    cbor::put_text(out, "t");
                    cbor::put_text(out, n->cert_name);
                }
                if (!n->ipv4.empty()) {
                    cbor::put_text(out, "4");
                    cbor::put_text(out, n->ipv4);
                }
                if (!n->ipv6.empty()) {
                    cbor::put_text(out, "6");
                    cbor::put_text(out, n->ipv6);
                }
                if (n->stun_port) {
                    cbor::put_text(out, "s");
                    cbor::put_unsigned(out, static_cast<std::uint64_t>(n->stun_port));
                }
                if (n->derp_port) {
                    cbor::put_text(out, "d");
                    cbor::put_unsigned(out, static_cast<std::uint64_t>(n->derp_port));
                }
                if (n->insecure_for_tests) {
                    cbor::put_text(out, "x");
                    cbor::put_bool(out, true);
                }
            }
        }
    } else if (f.region != 0) {
        cbor::put_text(out, "i");
        cbor::put_unsigned(out, static_cast<std::uint64_t>(f.region));
    }
    std::string text = std::string(address_start) + base64url(out);
    // The encoded bytes may include the pre-shared key. The returned text carries it too, and
    // address_on and with_psk hand that text to an Address, which wipes its own on destruction.
    sodium_memzero(out.data(), out.size());
    return text;
}

// Builds facts with no discovery key set. A relay of none adds no region, so the text then has no
// "r".
Address address_on(const Relay& relay, const PrivateKey& key, const PresharedKey& psk) {
    ConnectionFacts f;
    f.hub = key.public_key();
    f.psk = psk.clone();
    if (relay.region()) {
        f.regions.push_back(*relay.region());
    }
    return Address(address_text(f));
}

// Decodes, swaps the pre-shared key and encodes again, so the result is in address_text's own form
// and not a patched copy of the input. A key that is not set removes "q".
std::optional<Address> with_psk(std::string_view text, const PresharedKey& psk) {
    auto f = parse_address(text);
    if (!f) {
        return std::nullopt;
    }
    f->psk = psk.clone();
    return Address(address_text(*f));
}

// Compares hub, discovery and pre-shared keys and ignores the relays, so a hub that moved to
// another relay still matches. Two addresses without a pre-shared key never match, even when the
// texts are identical. Testing one side for zero is enough, because the two keys must be equal as
// well.
bool Address::same_hub(std::string_view a, std::string_view b) {
    auto fa = parse_address(a);
    auto fb = parse_address(b);
    if (!fa || !fb) {
        return false;
    }
    const bool keys = fa->hub == fb->hub && fa->discovery == fb->discovery;
    const bool psks = fa->psk.equals(fb->psk);
    return keys && psks && !fa->psk.is_zero();
}

}  // namespace pelko::link::tunnel
