/*
 * Encodes and decodes the SNMPv3 messages of a two-step exchange. A plain discovery request draws
 * a report, from which engine() takes the id, boots and time; get() then needs these to encrypt
 * and sign the real request, and response() to check the answer. Both readers start with parse(),
 * whose result points into the datagram, so the datagram must outlive it. No state is kept here:
 * the caller carries the engine, keys and ids from one step to the next.
 */
#include "fleet/checks/probe/snmp/message.hpp"

#include <algorithm>
#include <array>

namespace hub::fleet::checks::probe::snmp::message {

namespace {

using ber::Bytes;
using ber::Reader;
using outcome::Failure;
using outcome::Reason;
namespace tag = ber::tag;

constexpr std::int64_t version_3 = 3;
constexpr std::int64_t security_model_usm = 3;
// The reportable flag lets the agent answer with a Report when it cannot process the request,
// which is the answer discovery waits for.
constexpr std::uint8_t flags_discovery = usm::flag_reportable;
constexpr std::uint8_t flags_get = usm::flag_auth | usm::flag_priv | usm::flag_reportable;
constexpr std::int64_t max_engine_value = 2147483647;
constexpr std::size_t min_engine_id = 5;
constexpr std::size_t max_engine_id = 32;

// Values that pass also fit std::uint32_t, so the casts in engine() and scoped_pdu() lose nothing.
bool engine_value(std::int64_t v) {
    return v >= 0 && v <= max_engine_value;
}

// The scopedPDU's content: the two context fields (not compared) and a PDU
// that ends it.
std::optional<pdu::Pdu> read_scoped_content(const ber::Tlv& sequence) {
    Reader inside = Reader::inside(sequence);
    if (!inside.octets() || !inside.octets()) {
        return std::nullopt;
    }
    return pdu::Pdu::last(inside);
}

// Plain msgData is the scopedPDU's SEQUENCE itself. Encrypted msgData is an OCTET STRING and is
// refused here.
std::optional<pdu::Pdu> read_plain(const Parsed& m) {
    if (m.data.tag != tag::Sequence) {
        return std::nullopt;
    }
    return read_scoped_content(m.data);
}

bool equal(Bytes a, Bytes b) {
    return std::ranges::equal(a, b);
}

}  // namespace

// Expects `security` and `data` as complete elements and places them unchanged. The inner elements
// are encoded first because each outer length depends on them.
ber::Buffer message(std::int32_t msg_id, std::uint8_t flags, Bytes security, Bytes data) {
    const ber::Buffer id = ber::integer(tag::Integer, msg_id);
    const ber::Buffer size = ber::integer(tag::Integer, max_size);
    const std::array<std::uint8_t, 1> flag{flags};
    const ber::Buffer flag_element = ber::tlv(tag::OctetString, {flag});
    const ber::Buffer model = ber::integer(tag::Integer, security_model_usm);
    const ber::Buffer global =
        ber::tlv(tag::Sequence, {id.bytes(), size.bytes(), flag_element.bytes(), model.bytes()});
    const ber::Buffer version = ber::integer(tag::Integer, version_3);
    return ber::tlv(tag::Sequence, {version.bytes(), global.bytes(), security, data});
}

ber::Buffer security(Bytes engine_id, std::uint32_t boots, std::uint32_t time, Bytes user,
                     Bytes auth, Bytes privacy) {
    const ber::Buffer engine = ber::tlv(tag::OctetString, {engine_id});
    const ber::Buffer boots_element = ber::integer(tag::Integer, boots);
    const ber::Buffer time_element = ber::integer(tag::Integer, time);
    const ber::Buffer user_element = ber::tlv(tag::OctetString, {user});
    const ber::Buffer auth_element = ber::tlv(tag::OctetString, {auth});
    const ber::Buffer privacy_element = ber::tlv(tag::OctetString, {privacy});
    const ber::Buffer sequence = ber::tlv(
        tag::Sequence, {engine.bytes(), boots_element.bytes(), time_element.bytes(),
                        user_element.bytes(), auth_element.bytes(), privacy_element.bytes()});
    return ber::tlv(tag::OctetString, {sequence.bytes()});
}

// The context engine is the agent's id in a GET and empty in discovery, where the id is not yet
// known.
ber::Buffer scoped(Bytes context_engine, Bytes pdu) {
    const ber::Buffer engine = ber::tlv(tag::OctetString, {context_engine});
    const ber::Buffer name = ber::tlv(tag::OctetString);
    return ber::tlv(tag::Sequence, {engine.bytes(), name.bytes(), pdu});
}

ber::Buffer discovery(std::int32_t msg_id, std::int32_t request_id) {
    // An empty GetRequest always encodes.
    const ber::Buffer get = std::move(*pdu::get_request(request_id, std::nullopt));
    const ber::Buffer scope = scoped({}, get.bytes());
    // Engine id, boots, time and user are blank because the agent has yet to supply them, and
    // nothing is signed or encrypted.
    const ber::Buffer params = security({}, 0, 0, {}, {}, {});
    return message(msg_id, flags_discovery, params.bytes(), scope.bytes());
}

// The order is fixed: encrypt the scopedPDU, build the whole message around it, then sign, since
// the signature covers the encrypted data and the header.
std::optional<ber::Buffer> get(const usm::Keys& keys, const Engine& engine, Bytes user,
                               std::span<const std::uint32_t> arcs, std::int32_t msg_id,
                               std::int32_t request_id, const usm::Salt& salt) {
    auto request = pdu::get_request(request_id, arcs);
    if (!request) {
        return std::nullopt;
    }
    ber::Buffer scope = scoped(engine.id, request->bytes());
    // Encrypts in place. The vector comes from boots, time and salt, all of which also travel in
    // the security parameters, so the agent can derive the same one.
    usm::cfb(keys.privacy, usm::vector(engine.boots, engine.time, salt), scope.mutable_bytes(),
             false);
    const ber::Buffer data = ber::tlv(tag::OctetString, {scope.bytes()});
    // The digest is computed with the authentication field present but zeroed. The placeholder has
    // the tag's full size, so filling it in later changes no length or offset.
    const std::array<std::uint8_t, usm::tag_size> zeros{};
    const ber::Buffer params = security(engine.id, engine.boots, engine.time, user, zeros, salt);
    ber::Buffer whole = message(msg_id, flags_get, params.bytes(), data.bytes());
    // The field's position depends on the lengths encoded before it, so it is found by parsing the
    // finished message instead of being calculated.
    auto read_back = parse(whole.bytes());
    if (!read_back || read_back->auth.content.size() != usm::tag_size ||
        read_back->auth.offset + usm::tag_size > whole.size()) {
        return std::nullopt;
    }
    const std::size_t at = read_back->auth.offset;
    // The digest must be taken while the field still holds zeros; only then is the signature
    // copied over them.
    const usm::Tag signature = usm::digest(keys.auth, whole.bytes());
    std::ranges::copy(signature, whole.mutable_bytes().begin() + static_cast<std::ptrdiff_t>(at));
    return whole;
}

// Checks structure only: each container must be used up exactly, while the ranges of boots, time
// and engine id and the meaning of the flags are left to the callers.
std::optional<Parsed> parse(Bytes datagram) {
    Reader outer(datagram);
    auto whole = outer.expect(tag::Sequence);
    if (!whole || !outer.empty()) {
        return std::nullopt;
    }
    Reader r = Reader::inside(*whole);
    if (r.integer() != version_3) {
        return std::nullopt;
    }
    Parsed m;
    auto global = r.expect(tag::Sequence);
    if (!global) {
        return std::nullopt;
    }
    {
        Reader g = Reader::inside(*global);
        auto id = g.integer();
        auto size = g.integer();
        auto flags = g.octets();
        auto model = g.integer();
        // The flags field must be exactly one byte, which also makes the (*flags)[0] below valid.
        if (!id || !size || !flags || flags->size() != 1 || model != security_model_usm ||
            !g.empty()) {
            return std::nullopt;
        }
        m.msg_id = *id;
        m.flags = (*flags)[0];
    }
    auto wrapped = r.expect(tag::OctetString);
    if (!wrapped) {
        return std::nullopt;
    }
    {
        Reader w = Reader::inside(*wrapped);
        auto params = w.expect(tag::Sequence);
        if (!params || !w.empty()) {
            return std::nullopt;
        }
        Reader p = Reader::inside(*params);
        auto engine_id = p.octets();
        auto boots = p.integer();
        auto time = p.integer();
        auto user = p.octets();
        // Read as a whole element and not just its octets, because signing and verifying need its
        // offset in the message.
        auto auth = p.expect(tag::OctetString);
        auto privacy = p.octets();
        if (!engine_id || !boots || !time || !user || !auth || !privacy || !p.empty()) {
            return std::nullopt;
        }
        m.engine_id = *engine_id;
        m.boots = *boots;
        m.time = *time;
        m.user = *user;
        m.auth = *auth;
        m.privacy = *privacy;
    }
    // Any tag is accepted, as msgData is a SEQUENCE when plain and an OCTET STRING when encrypted;
    // read_plain() and scoped_pdu() decide which one fits.
    auto data = r.next();
    if (!data || !r.empty()) {
        return std::nullopt;
    }
    m.data = *data;
    return m;
}

// The message id is compared before the other checks, so a well-formed answer to another message
// is dropped as Foreign instead of ending the discovery as malformed.
Reply<Engine> engine(Bytes datagram, std::int64_t msg_id) {
    const Failure malformed(Reason::SnmpMalformed);
    auto m = parse(datagram);
    if (!m) {
        return malformed;
    }
    if (m->msg_id != msg_id) {
        return Foreign{};
    }
    // Discovery was sent without keys, so a report marked as signed or encrypted does not belong
    // to it.
    if ((m->flags & (usm::flag_auth | usm::flag_priv)) != 0 ||
        m->engine_id.size() < min_engine_id || m->engine_id.size() > max_engine_id) {
        return malformed;
    }
    auto report = read_plain(*m);
    if (!report || report->type != tag::Report || !engine_value(m->boots) ||
        !engine_value(m->time)) {
        return malformed;
    }
    return Engine{{m->engine_id.begin(), m->engine_id.end()},
                  static_cast<std::uint32_t>(m->boots),
                  static_cast<std::uint32_t>(m->time)};
}

// Unlike parse(), this does not require the reader to be empty afterwards, so padding left behind
// the SEQUENCE by decryption does no harm.
std::optional<pdu::Pdu> read_scoped(Reader reader) {
    auto sequence = reader.expect(tag::Sequence);
    if (!sequence) {
        return std::nullopt;
    }
    return read_scoped_content(*sequence);
}

std::optional<pdu::Pdu> scoped_pdu(const Parsed& m, const usm::Keys& keys) {
    if ((m.flags & usm::flag_priv) == 0) {
        return read_plain(m);
    }
    // The salt size and the ranges are checked first because the vector is built from these
    // values.
    if (m.privacy.size() != usm::salt_size || m.data.tag != tag::OctetString ||
        !engine_value(m.boots) || !engine_value(m.time)) {
        return std::nullopt;
    }
    // The datagram is a read-only view, so decryption works on a copy of its own.
    ber::Buffer plain(std::vector<std::uint8_t>(m.data.content.begin(), m.data.content.end()));
    usm::cfb(keys.privacy,
             usm::vector(static_cast<std::uint32_t>(m.boots), static_cast<std::uint32_t>(m.time),
                         m.privacy),
             plain.mutable_bytes(), true);
    return read_scoped(Reader(plain.bytes()));
}

// Checks run from the envelope inwards: message id, signature, engine and user, then decryption
// and the PDU. Nothing is decrypted before the signature has been verified.
Reply<pdu::Pdu> response(Bytes datagram, const usm::Keys& keys, const Engine& engine, Bytes user,
                         std::int64_t msg_id, std::int64_t request_id) {
    const Failure malformed(Reason::SnmpMalformed);
    auto m = parse(datagram);
    if (!m) {
        return malformed;
    }
    if (m->msg_id != msg_id) {
        return Foreign{};
    }
    // An unsigned message can only produce a failure, never a value. A plain report gives its
    // reason, since an agent that rejects the user or keys may be unable to sign; any other
    // readable PDU counts as unauthenticated.
    if ((m->flags & usm::flag_auth) == 0) {
        auto plain = read_plain(*m);
        if (!plain) {
            return malformed;
        }
        if (plain->type == tag::Report && (m->flags & usm::flag_priv) == 0) {
            return report(*plain);
        }
        return Failure(Reason::SnmpUnauthenticated);
    }
    {
        // The sender signed the message with a zeroed authentication field, so the check needs the
        // same bytes. Zeroing a copy leaves the received tag in the datagram, where m->auth still
        // points, ready for the comparison.
        ber::Buffer copy(std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
        const std::size_t at = m->auth.offset;
        if (at + m->auth.content.size() <= copy.size()) {
            std::fill_n(copy.mutable_bytes().begin() + static_cast<std::ptrdiff_t>(at),
                        m->auth.content.size(), std::uint8_t{0});
        }
        if (!usm::verify(keys.auth, copy.bytes(), m->auth.content)) {
            return Failure(Reason::SnmpAuthentication);
        }
    }
    if (!equal(m->engine_id, engine.id) || !equal(m->user, user)) {
        return malformed;
    }
    auto pdu = scoped_pdu(*m, keys);
    if (!pdu) {
        return malformed;
    }
    // Handled before the request id is compared, so a report's own id plays no part.
    if (pdu->type == tag::Report) {
        return report(*pdu);
    }
    // The message id and signature already tie this message to the exchange, so a wrong request id
    // is malformed here and not Foreign.
    if (pdu->request_id != request_id) {
        return malformed;
    }
    return std::move(*pdu);
}

// Looks only at the first binding. A usmStats counter has nine fixed arcs, the counter's number
// from 1 to 6, and a final 0: 1.3.6.1.6.3.15.1.1.4.0 has arcs[9] = 4 and gives texts[3], "unknown
// engine ID". Anything else gets the general text.
Failure report(const pdu::Pdu& report) {
    static constexpr std::array<std::uint32_t, 9> usm_stats{1, 3, 6, 1, 6, 3, 15, 1, 1};
    static constexpr std::string_view texts[] = {
        "unsupported security level", "not in time window", "unknown user name",
        "unknown engine ID",          "wrong digest",       "decryption error",
    };
    if (!report.bindings.empty()) {
        const ber::Arcs& arcs = report.bindings.front().arcs;
        // The size test comes first, as it makes the indexing and the nine-arc comparison valid.
        if (arcs.size() == 11 && arcs[10] == 0 && arcs[9] >= 1 && arcs[9] <= 6 &&
            std::equal(usm_stats.begin(), usm_stats.end(), arcs.begin())) {
            return Failure::snmp_report(std::string(texts[arcs[9] - 1]));
        }
    }
    return Failure::snmp_report("an unexpected report");
}

}  // namespace hub::fleet::checks::probe::snmp::message
