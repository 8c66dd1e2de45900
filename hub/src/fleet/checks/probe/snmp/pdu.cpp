/*
 * Encodes the GetRequest, parses a Response or Report into owned values, and judges the result
 * against the check. Parsing goes from Pdu::last through read_binding to read_value, and one bad
 * element rejects the whole PDU. Each value kind fills only its own field of Value, so text() and
 * judge() must go by the kind. The message layers call the first two steps; judge() works on the
 * Pdu they return.
 */
#include "fleet/checks/probe/snmp/pdu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "fleet/checks/probe/utf8.hpp"

namespace hub::fleet::checks::probe::snmp::pdu {

namespace {

using ber::Bytes;
using ber::Reader;
using ber::Tlv;
namespace tag = ber::tag;

// The view borrows the bytes, so text() copies it before returning.
std::string_view as_text(Bytes b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Refuses unknown tags and contents of the wrong length, so later code can rely on the kind
// without checking the sizes again.
std::optional<Value> read_value(const Tlv& v) {
    Value out;
    const Bytes c = v.content;
    switch (v.tag) {
        case tag::Integer: {
            if (c.empty() || c.size() > 8) {
                return std::nullopt;
            }
            // Starting with all ones for a negative number extends its sign to 64 bits. The bytes
            // FF 7F begin with the top bit set, so n ends as FFFFFFFFFFFFFF7F, which is -129;
            // starting from zero would give 65407.
            std::uint64_t n = c[0] & 0x80 ? ~std::uint64_t{0} : 0;
            for (std::uint8_t b : c) {
                n = (n << 8) | b;
            }
            out.kind = Value::Kind::Integer;
            out.integer = static_cast<std::int64_t>(n);
            return out;
        }
        case tag::OctetString:
            out.kind = Value::Kind::OctetString;
            out.bytes.assign(c.begin(), c.end());
            return out;
        case tag::Null:
            if (!c.empty()) {
                return std::nullopt;
            }
            out.kind = Value::Kind::Null;
            return out;
        case tag::ObjectIdentifier: {
            auto arcs = v.oid();
            if (!arcs) {
                return std::nullopt;
            }
            out.kind = Value::Kind::ObjectIdentifier;
            out.arcs = std::move(*arcs);
            return out;
        }
        case tag::IpAddress:
            // text() reads bytes[0] to bytes[3] unchecked and depends on this length.
            if (c.size() != 4) {
                return std::nullopt;
            }
            out.kind = Value::Kind::IpAddress;
            out.bytes.assign(c.begin(), c.end());
            return out;
        case tag::Counter32:
        case tag::Gauge32:
        case tag::TimeTicks:
        case tag::Counter64: {
            auto n = v.unsigned_value();
            if (!n) {
                return std::nullopt;
            }
            out.kind = Value::Kind::Unsigned;
            out.number = *n;
            return out;
        }
        case tag::Opaque:
            out.kind = Value::Kind::Opaque;
            out.bytes.assign(c.begin(), c.end());
            return out;
        case tag::NoSuchObject:
        case tag::NoSuchInstance:
        case tag::EndOfMibView:
            if (!c.empty()) {
                return std::nullopt;
            }
            out.kind = v.tag == tag::NoSuchObject     ? Value::Kind::NoSuchObject
                       : v.tag == tag::NoSuchInstance ? Value::Kind::NoSuchInstance
                                                      : Value::Kind::EndOfMibView;
            return out;
        default:
            return std::nullopt;
    }
}

// A binding is a SEQUENCE of exactly one name and one value; anything after the value rejects it.
std::optional<Binding> read_binding(const Tlv& element) {
    if (element.tag != tag::Sequence || element.content.size() < 2) {
        return std::nullopt;
    }
    Reader inside = Reader::inside(element);
    auto name = inside.expect(tag::ObjectIdentifier);
    if (!name) {
        return std::nullopt;
    }
    auto arcs = name->oid();
    if (!arcs) {
        return std::nullopt;
    }
    auto raw = inside.next();
    if (!raw || !inside.empty()) {
        return std::nullopt;
    }
    auto value = read_value(*raw);
    if (!value) {
        return std::nullopt;
    }
    return Binding{std::move(*arcs), std::move(*value)};
}

// Status numbers start at 1 and the table at 0, so 5 gives names[4], "genErr". Zero never gets
// here from judge(), and negative or larger numbers give "unknown".
std::string_view error_name(std::int64_t status) {
    static constexpr std::string_view names[] = {
        "tooBig",
        "noSuchName",
        "badValue",
        "readOnly",
        "genErr",
        "noAccess",
        "wrongType",
        "wrongLength",
        "wrongEncoding",
        "wrongValue",
        "noCreation",
        "inconsistentValue",
        "resourceUnavailable",
        "commitFailed",
        "undoFailed",
        "authorizationError",
        "notWritable",
        "inconsistentName",
    };
    if (status >= 1 && status <= 18) {
        return names[status - 1];
    }
    return "unknown";
}

}  // namespace

// Only a Report or Response is accepted, and both share this layout. The caller must still check
// the type and the request id.
std::optional<Pdu> Pdu::last(Reader& reader) {
    auto element = reader.next();
    if (!element || (element->tag != tag::Report && element->tag != tag::Response) ||
        !reader.empty()) {
        return std::nullopt;
    }
    Pdu pdu;
    pdu.type = element->tag;
    Reader inside = Reader::inside(*element);
    auto request_id = inside.integer();
    auto error_status = inside.integer();
    // The error index must be present and readable, but it is not kept.
    auto error_index = inside.integer();
    if (!request_id || !error_status || !error_index) {
        return std::nullopt;
    }
    pdu.request_id = *request_id;
    pdu.error_status = *error_status;
    auto list = inside.expect(tag::Sequence);
    if (!list || !inside.empty()) {
        return std::nullopt;
    }
    Reader bindings = Reader::inside(*list);
    while (!bindings.empty()) {
        // Tested before the next element is read, so a ninth binding rejects the PDU instead of
        // being cut off. An empty list is valid here; judge() and report() deal with it.
        if (pdu.bindings.size() == max_bindings) {
            return std::nullopt;
        }
        auto element = bindings.next();
        if (!element) {
            return std::nullopt;
        }
        auto binding = read_binding(*element);
        if (!binding) {
            return std::nullopt;
        }
        pdu.bindings.push_back(std::move(*binding));
    }
    return pdu;
}

// The result is compared character by character with the configured text, so a change of format
// here changes which checks match.
std::optional<std::string> Value::text() const {
    switch (kind) {
        case Kind::Integer:
            return std::to_string(integer);
        case Kind::OctetString: {
            // Bytes that are not valid UTF-8 appear as hex: 00 1A FF becomes "00 1A FF", because
            // FF cannot occur in UTF-8. An empty string is returned as empty text, not as nothing.
            const std::string_view s = as_text(bytes);
            if (utf8::valid(s)) {
                return std::string(s);
            }
            return hex(bytes);
        }
        case Kind::ObjectIdentifier:
            return fmt::format("{}", fmt::join(arcs, "."));
        case Kind::IpAddress:
            return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
        case Kind::Unsigned:
            return std::to_string(number);
        case Kind::Opaque:
            return hex(bytes);
        case Kind::Null:
        case Kind::NoSuchObject:
        case Kind::NoSuchInstance:
        case Kind::EndOfMibView:
            return std::nullopt;
    }
    return std::nullopt;
}

// The only failure is an object whose arcs cannot be encoded, so a call without an object always
// returns a buffer, and discovery() dereferences it unchecked.
std::optional<ber::Buffer> get_request(std::int32_t request_id,
                                       std::optional<std::span<const std::uint32_t>> object) {
    std::optional<ber::Buffer> list;
    if (object) {
        auto name = ber::oid(*object);
        if (!name) {
            return std::nullopt;
        }
        // A request names the object and puts Null where the agent's value will go.
        const ber::Buffer null = ber::tlv(tag::Null);
        const ber::Buffer binding = ber::tlv(tag::Sequence, {name->bytes(), null.bytes()});
        list = ber::tlv(tag::Sequence, {binding.bytes()});
    } else {
        list = ber::tlv(tag::Sequence);
    }
    const ber::Buffer id = ber::integer(tag::Integer, request_id);
    // Error status and error index are both zero in a request, so one buffer serves for both.
    const ber::Buffer zero = ber::integer(tag::Integer, 0);
    return ber::tlv(tag::GetRequest, {id.bytes(), zero.bytes(), zero.bytes(), list->bytes()});
}

std::string hex(Bytes bytes) {
    std::string out;
    // Each byte takes two digits and all but the first a space, so n bytes need 3n - 1 characters
    // and this reserve is enough.
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            out += ' ';
        }
        fmt::format_to(std::back_inserter(out), "{:02X}", bytes[i]);
    }
    return out;
}

// The error status is tested first, so an agent's error is reported by name even when its bindings
// would not pass the next test.
std::expected<void, Failure> judge(const Pdu& pdu, std::span<const std::uint32_t> arcs,
                                   const std::optional<std::string>& expected) {
    if (pdu.error_status != 0) {
        return std::unexpected(Failure::snmp_error(std::string(error_name(pdu.error_status))));
    }
    // One GetRequest asks for one object, so the reply must hold one binding with the same arcs.
    // The count is tested first because front() needs a binding.
    if (pdu.bindings.size() != 1 || !std::ranges::equal(pdu.bindings.front().arcs, arcs)) {
        return std::unexpected(Failure(outcome::Reason::SnmpMalformed));
    }
    const Value& value = pdu.bindings.front().value;
    // These four kinds mean that the agent has no value to give, which is a failure even when no
    // expected text is configured.
    switch (value.kind) {
        case Value::Kind::Null:
            return std::unexpected(Failure::snmp_no_value("null"));
        case Value::Kind::NoSuchObject:
            return std::unexpected(Failure::snmp_no_value("noSuchObject"));
        case Value::Kind::NoSuchInstance:
            return std::unexpected(Failure::snmp_no_value("noSuchInstance"));
        case Value::Kind::EndOfMibView:
            return std::unexpected(Failure::snmp_no_value("endOfMibView"));
        default:
            break;
    }
    if (!expected) {
        return {};
    }
    // The kinds without text have returned above, so this compares two real strings, exactly and
    // with regard to case.
    if (value.text() != *expected) {
        return std::unexpected(Failure(outcome::Reason::SnmpMismatch));
    }
    return {};
}

}  // namespace hub::fleet::checks::probe::snmp::pdu
