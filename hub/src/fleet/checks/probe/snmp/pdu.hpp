#pragma once

// The protocol data units of the SNMP probe: the one GetRequest it sends,
// the Response or Report it reads back, a received value as text, and the
// judgement of a reply against the check.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fleet/checks/probe/outcome.hpp"
#include "fleet/checks/probe/snmp/ber.hpp"

namespace hub::fleet::checks::probe::snmp::pdu {

using outcome::Failure;

// The most variable bindings a read PDU may hold.
inline constexpr std::size_t max_bindings = 8;

struct Value {
    enum class Kind : std::uint8_t {
        Integer,
        OctetString,
        ObjectIdentifier,
        IpAddress,
        Unsigned,  // Counter32, Gauge32, TimeTicks and Counter64 alike
        Opaque,
        Null,
        NoSuchObject,
        NoSuchInstance,
        EndOfMibView,
    };

    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    std::uint64_t number = 0;
    std::vector<std::uint8_t> bytes;  // OctetString, Opaque, IpAddress
    ber::Arcs arcs;                   // ObjectIdentifier

    // The value as the check compares it; nothing for Null and the three
    // exceptions.
    std::optional<std::string> text() const;
};

struct Binding {
    ber::Arcs arcs;
    Value value;
};

struct Pdu {
    std::vector<Binding> bindings;
    std::int64_t request_id = 0;
    std::int64_t error_status = 0;
    std::uint8_t type = ber::tag::Response;  // or ber::tag::Report

    // The PDU the reader is on, which must be the last element it holds.
    static std::optional<Pdu> last(ber::Reader& reader);
};

// A GetRequest for one object; without one, the empty request of SNMPv3
// engine discovery. Nothing when the arcs cannot be encoded.
std::optional<ber::Buffer> get_request(std::int32_t request_id,
                                       std::optional<std::span<const std::uint32_t>> object);

// Two upper-case hexadecimal digits per byte, separated by single spaces.
std::string hex(ber::Bytes bytes);

// The agent answered for exactly `arcs`, without error, with a real value,
// and with `expected` when one is configured.
std::expected<void, Failure> judge(const Pdu& pdu, std::span<const std::uint32_t> arcs,
                                   const std::optional<std::string>& expected);

}  // namespace hub::fleet::checks::probe::snmp::pdu
