/*
 * Builds the v2c GET and decodes the datagram that answers it, wrapping and unwrapping one PDU in
 * a version and community envelope. The PDU itself is encoded and parsed by the pdu functions.
 * Decoding ends in the matching Response, Foreign for another request's id, or a malformed
 * failure.
 */
#include "fleet/checks/probe/snmp/community.hpp"

namespace hub::fleet::checks::probe::snmp::community {

namespace {

namespace tag = ber::tag;

// The version field of a v2c message.
constexpr std::int64_t version_2c = 1;

}  // namespace

std::optional<ber::Buffer> request(ber::Bytes community, std::span<const std::uint32_t> arcs,
                                   std::int32_t request_id) {
    auto get = pdu::get_request(request_id, arcs);
    if (!get) {
        return std::nullopt;
    }
    const ber::Buffer version = ber::integer(tag::Integer, version_2c);
    const ber::Buffer name = ber::tlv(tag::OctetString, {community});
    return ber::tlv(tag::Sequence, {version.bytes(), name.bytes(), get->bytes()});
}

Reply<pdu::Pdu> response(ber::Bytes datagram, std::int64_t request_id) {
    const outcome::Failure malformed(outcome::Reason::SnmpMalformed);
    ber::Reader outer(datagram);
    auto message = outer.expect(tag::Sequence);
    if (!message || !outer.empty()) {
        return malformed;
    }
    ber::Reader inside = ber::Reader::inside(*message);
    auto version = inside.integer();
    // An empty optional differs from version_2c, so a missing version fails here too.
    if (version != version_2c || !inside.octets()) {
        return malformed;
    }
    auto pdu = pdu::Pdu::last(inside);
    if (!pdu) {
        return malformed;
    }
    // The id is compared before the type, so a Report with another id is Foreign, not malformed.
    if (pdu->request_id != request_id) {
        return Foreign{};
    }
    if (pdu->type != tag::Response) {
        return malformed;
    }
    return std::move(*pdu);
}

}  // namespace hub::fleet::checks::probe::snmp::community
