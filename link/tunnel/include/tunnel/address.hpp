#pragma once

// The hub's mesh address: "tc" and the unpadded URL-safe Base64 of a CBOR
// map of its connection facts (the hub's key "p", its discovery key "k",
// the pre-shared key "q", the relay regions "r", a region number "i").
// Secret, because it carries the pre-shared key.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/keys.hpp"
#include "redacted/redacted.hpp"
#include "tunnel/error.hpp"
#include "tunnel/keys.hpp"
#include "tunnel/relay.hpp"

namespace pelko::link::tunnel {

struct ConnectionFacts {
    DeviceKey hub;
    DeviceKey discovery;  // all zeros: none (this mesh has no discovery keys)
    PresharedKey psk;     // all zeros when the address carries none
    std::vector<RelayRegion> regions;
    int region = 0;  // used when no region list is given
};

class Address : public redacted::Secret {
  public:
    Address() = default;
    explicit Address(std::string text) : text_(std::move(text)) {}
    Address clone() const { return Address(text_); }
    ~Address();
    Address(Address&&) noexcept = default;
    Address& operator=(Address&&) noexcept = default;
    Address(const Address&) = delete;
    Address& operator=(const Address&) = delete;

    const std::string& reveal() const { return text_; }
    bool is_zero() const { return text_.empty(); }

    // Whether two address texts name the same hub: same keys, the same
    // pre-shared key (compared in constant time) and not a zero one; the
    // relays may differ.
    static bool same_hub(std::string_view a, std::string_view b);

  private:
    std::string text_;
};

// The facts of an address text, or nothing when it is not one.
std::optional<ConnectionFacts> parse_address(std::string_view text);
// The text of the facts; regions are written without their number, code and
// name, nodes without their region number (and their name when a host name
// is given), and nodes that only answer STUN not at all.
std::string address_text(const ConnectionFacts& facts);
// The address of a hub (its key and pre-shared key) on a relay.
Address address_on(const Relay& relay, const PrivateKey& key, const PresharedKey& psk);
// The same address with the given pre-shared key (a text read where none
// travels, such as DNS); nothing when the text is not an address.
std::optional<Address> with_psk(std::string_view text, const PresharedKey& psk);

}  // namespace pelko::link::tunnel
