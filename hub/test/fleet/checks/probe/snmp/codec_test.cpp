// The SNMP probe's BER codec and PDUs: the exact bytes it writes, the
// elements it refuses, values as text and the judgement of a reply.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet/checks/probe/snmp/ber.hpp"
#include "fleet/checks/probe/snmp/pdu.hpp"

namespace {

namespace ber = hub::fleet::checks::probe::snmp::ber;
namespace pdu = hub::fleet::checks::probe::snmp::pdu;
namespace tag = ber::tag;

using Bytes = std::vector<std::uint8_t>;

// A space may stand between pairs of digits but not inside one, since two characters are taken at
// a time.
Bytes from_hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::string to_hex(ber::Bytes bytes) {
    return pdu::hex(bytes);
}

// Keeps a refusal as nothing, so that it can be compared directly with an expected nullopt.
std::optional<std::string> hex_of(const std::optional<ber::Buffer>& b) {
    if (!b) {
        return std::nullopt;
    }
    return to_hex(b->bytes());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Builds input with the codec's own writer, which WritesTheExactBytes checks against literal
// bytes. The content is copied out because the Buffer ends with this function.
Bytes element(std::uint8_t t, const Bytes& content) {
    const ber::Buffer b = ber::tlv(t, {content});
    return {b.bytes().begin(), b.bytes().end()};
}

// The arcs must be ones BER can carry: the result is dereferenced unchecked, and a list such as
// 3.1 yields nothing.
Bytes oid_element(const std::vector<std::uint32_t>& arcs) {
    const auto b = ber::oid(arcs);
    return {b->bytes().begin(), b->bytes().end()};
}

// The value's tag and content are not matched against each other, which lets a test build an
// IpAddress of three bytes or a NULL with content.
Bytes binding(const std::vector<std::uint32_t>& arcs, std::uint8_t value_tag, const Bytes& value) {
    return element(tag::Sequence, concat({oid_element(arcs), element(value_tag, value)}));
}

// Lays out the request id, error status, an error index fixed at 0 and the list of bindings. The
// type defaults to a response.
Bytes pdu_bytes(std::int64_t request_id, std::int64_t error_status,
                const std::vector<Bytes>& bindings, std::uint8_t type = tag::Response) {
    const ber::Buffer id = ber::integer(tag::Integer, request_id);
    const ber::Buffer status = ber::integer(tag::Integer, error_status);
    Bytes list;
    for (const Bytes& b : bindings) {
        list.insert(list.end(), b.begin(), b.end());
    }
    return element(type, concat({Bytes(id.bytes().begin(), id.bytes().end()),
                                 Bytes(status.bytes().begin(), status.bytes().end()),
                                 from_hex("02 01 00"), element(tag::Sequence, list)}));
}

// The PDU has to be the last thing in the bytes, so one trailing byte makes this return nothing.
// Callers pass temporaries and use the result afterwards, so a Pdu must not keep views into its
// input.
std::optional<pdu::Pdu> read_pdu(const Bytes& bytes) {
    ber::Reader r(bytes);
    return pdu::Pdu::last(r);
}

// The first two arcs share one subidentifier, 1 * 40 + 3 = 43, which is why the encoded form
// starts with 2B.
const std::vector<std::uint32_t> sys_name{1, 3, 6, 1, 2, 1, 1, 5, 0};
const std::vector<std::uint32_t> sys_uptime{1, 3, 6, 1, 2, 1, 1, 3, 0};

TEST(SnmpCodec, WritesTheExactBytes) {
    // Both sizes are past 127, the most a single length octet can state. 200 needs one further
    // octet (81 C8) and 300, which is 0x012C, needs two (82 01 2C).
    const Bytes long_content(200, 0xAB);
    const Bytes longer_content(300, 0xAB);
    struct Case {
        const char* name;
        std::optional<std::string> written;
        std::optional<std::string> expected;  // nothing: the writer refuses
    };
    // The first subidentifier is made from two arcs, so a single arc cannot be written.
    const std::vector<std::uint32_t> one_arc{1};
    // Integers take the fewest two's complement bytes that keep the sign: 128 needs a leading 00,
    // since 80 alone would read as -128. For 2.999 the first subidentifier is 80 + 999 = 1079 = 8
    // * 128 + 55, hence 88 37. The arcs 1.40 are refused because 40 + 40 = 80 is already the
    // encoding of 2.0, and 3.1 because the first arc ends at 2.
    const Case cases[] = {
        {"integer 0", to_hex(ber::integer(tag::Integer, 0)), "02 01 00"},
        {"integer 127", to_hex(ber::integer(tag::Integer, 127)), "02 01 7F"},
        {"integer 128", to_hex(ber::integer(tag::Integer, 128)), "02 02 00 80"},
        {"integer -1", to_hex(ber::integer(tag::Integer, -1)), "02 01 FF"},
        {"integer -129", to_hex(ber::integer(tag::Integer, -129)), "02 02 FF 7F"},
        {"integer 65507", to_hex(ber::integer(tag::Integer, 65507)), "02 03 00 FF E3"},
        {"200-byte content", to_hex(ber::tlv(tag::OctetString, {long_content}).bytes().first(3)),
         "04 81 C8"},
        {"300-byte content", to_hex(ber::tlv(tag::OctetString, {longer_content}).bytes().first(4)),
         "04 82 01 2C"},
        {"no parts", to_hex(ber::tlv(tag::OctetString)), "04 00"},
        {"oid sysName.0", hex_of(ber::oid(sys_name)), "06 08 2B 06 01 02 01 01 05 00"},
        {"oid 2.999", hex_of(ber::oid(std::vector<std::uint32_t>{2, 999})), "06 02 88 37"},
        {"oid 2.(2^32-1)", hex_of(ber::oid(std::vector<std::uint32_t>{2, 0xFFFFFFFF})),
         "06 05 90 80 80 80 4F"},
        {"oid 1.40", hex_of(ber::oid(std::vector<std::uint32_t>{1, 40})), std::nullopt},
        {"oid 3.1", hex_of(ber::oid(std::vector<std::uint32_t>{3, 1})), std::nullopt},
        {"oid of one arc", hex_of(ber::oid(one_arc)), std::nullopt},
        {"GetRequest sysUpTime.0", hex_of(pdu::get_request(1, sys_uptime)),
         "A0 19 02 01 01 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 01 02 01 01 03 00 05 00"},
        {"discovery GetRequest", hex_of(pdu::get_request(1, std::nullopt)),
         "A0 0B 02 01 01 02 01 00 02 01 00 30 00"},
        {"GetRequest for an arc list BER cannot carry",
         hex_of(pdu::get_request(1, std::vector<std::uint32_t>{3, 1})), std::nullopt},
    };
    for (const Case& c : cases) {
        // Comparing the optionals covers both outcomes: equal text, or a refusal on both sides.
        EXPECT_EQ(c.written, c.expected) << c.name;
    }
}

TEST(SnmpCodec, ReadsElementHeadersByTheDefiniteRules) {
    struct Case {
        const char* name;
        Bytes input;
        std::optional<std::size_t> length;  // nothing: refused
    };
    // A first length octet below 80 is the length itself; above 80 its low seven bits count the
    // octets that follow, of which four are accepted and five refused. Leading zeros in those
    // octets are allowed, so 84 00 00 00 01 means 1. Exactly 80 would be the indefinite form. An
    // identifier of 1F says that the tag number continues in further bytes, which is refused too.
    const Case cases[] = {
        {"short form", from_hex("04 01 AA"), 1},
        {"81 80 is 128", concat({from_hex("04 81 80"), Bytes(128, 1)}), 128},
        {"four length octets", from_hex("04 84 00 00 00 01 AA"), 1},
        {"indefinite length", from_hex("30 80 00 00"), std::nullopt},
        {"five length octets", from_hex("04 85 00 00 00 00 01 AA"), std::nullopt},
        {"length octets missing", from_hex("04 82 01"), std::nullopt},
        {"content longer than the rest", from_hex("04 05 00"), std::nullopt},
        {"high-tag-number identifier", from_hex("1F 01 00"), std::nullopt},
        {"one byte", from_hex("04"), std::nullopt},
    };
    for (const Case& c : cases) {
        ber::Reader r(c.input);
        auto tlv = r.next();
        // Stops the test on a mismatch, so that the length below is read only when both sides have
        // one.
        ASSERT_EQ(tlv.has_value(), c.length.has_value()) << c.name;
        if (tlv) {
            EXPECT_EQ(tlv->content.size(), *c.length) << c.name;
            // The header and the content together must use up the input, with nothing left over.
            EXPECT_TRUE(r.empty()) << c.name;
        }
    }
}

TEST(SnmpCodec, KeepsOffsetsAbsoluteInsideNestedElements) {
    // Positions: the outer content starts at 2, AA is at 4, the nested sequence starts at 5 with
    // its content at 7, and BB is at 9.
    const Bytes datagram = from_hex("30 08 04 01 AA 30 03 04 01 BB");
    ber::Reader outer(datagram);
    auto seq = outer.expect(tag::Sequence);
    ASSERT_TRUE(seq);
    // The inner reader goes on counting from the element's place in the datagram instead of
    // starting again at 0.
    ber::Reader inside = ber::Reader::inside(*seq);
    auto first = inside.expect(tag::OctetString);
    auto nested = inside.expect(tag::Sequence);
    ASSERT_TRUE(first && nested);
    auto last = ber::Reader::inside(*nested).expect(tag::OctetString);
    ASSERT_TRUE(last);
    // An offset names the first content byte, not the header. SNMPv3 code finds the authentication
    // tag in the whole message by such an offset, so one relative to the enclosing element would
    // point at other bytes.
    EXPECT_EQ(first->offset, 4u);
    EXPECT_EQ(last->offset, 9u);
    EXPECT_EQ(datagram[last->offset], 0xBB);
    // With both children read, the inner reader stands at the end of the datagram, at 10.
    EXPECT_EQ(inside.offset(), datagram.size());
}

TEST(SnmpCodec, ReadsNumbersWithinTheirByteLimits) {
    struct Case {
        const char* name;
        Bytes content;
        std::optional<std::int64_t> integer;
        std::optional<std::uint64_t> unsigned_value;
    };
    // The same content is read both ways. As a signed integer FF is -1 and needs a leading 00 to
    // mean 255; as an unsigned value it is 255 either way. Nine bytes are refused for the signed
    // reading even when the first is a redundant 00, while the unsigned one takes them if that
    // first byte is 00, which a Counter64 above 2^63 - 1 needs. Empty content is no number in
    // either reading.
    const Case cases[] = {
        {"FF", from_hex("FF"), -1, 255},
        {"00 FF", from_hex("00 FF"), 255, 255},
        {"00", from_hex("00"), 0, 0},
        {"00 FF FF FF FF", from_hex("00 FF FF FF FF"), 4294967295LL, 4294967295ULL},
        {"00 and eight FF", concat({from_hex("00"), Bytes(8, 0xFF)}), std::nullopt,
         18446744073709551615ULL},
        {"nine FF", Bytes(9, 0xFF), std::nullopt, std::nullopt},
        {"nine bytes with a redundant 00", concat({from_hex("00"), Bytes(8, 0x01)}), std::nullopt,
         0x0101010101010101ULL},
        {"empty", Bytes{}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const Bytes integer = element(tag::Integer, c.content);
        ber::Reader r(integer);
        EXPECT_EQ(r.integer(), c.integer) << c.name;
        // Made by hand without a header, so that only the conversion of the content is tested.
        const ber::Tlv counter{c.content, 0, tag::Counter64};
        EXPECT_EQ(counter.unsigned_value(), c.unsigned_value) << c.name;
    }
    // An element of another type gives no integer, yet the reader has moved past it: a caller
    // cannot retry the same element as something else.
    const Bytes octets = from_hex("04 01 05");
    ber::Reader wrong(octets);
    EXPECT_FALSE(wrong.integer());
    EXPECT_TRUE(wrong.empty());
}

TEST(SnmpCodec, ReadsObjectIdentifiers) {
    // Every arc after the first two is 7 and takes one byte, so 128 arcs make 127 bytes of
    // content. That still fits a short-form length, which is why the header removed below is
    // exactly two bytes.
    std::vector<std::uint32_t> arcs128(128, 7);
    arcs128[0] = 1;
    arcs128[1] = 3;
    std::vector<std::uint32_t> arcs129 = arcs128;
    arcs129.push_back(7);
    const Bytes element128 = oid_element(arcs128);
    const Bytes content128(element128.begin() + 2, element128.end());
    // The added 07 is a complete, valid arc, so the count of arcs is the one thing that can get
    // this content refused.
    Bytes content129 = content128;
    content129.push_back(7);
    struct Case {
        const char* name;
        Bytes content;
        std::optional<std::vector<std::uint32_t>> arcs;
    };
    // The bytes 90 80 80 80 4F hold 2^32 + 79; less the 80 for a first arc of 2, that leaves 2^32
    // - 1, the largest arc that fits. Ending in 50 gives 2^32 and is refused. A leading 80 adds
    // only zero bits, so it is not the shortest form, and a final 86 has its continuation bit set
    // with nothing after it.
    const Case cases[] = {
        {"sysUpTime.0", from_hex("2B 06 01 02 01 01 03 00"), sys_uptime},
        {"2.999.1", from_hex("88 37 01"), std::vector<std::uint32_t>{2, 999, 1}},
        {"2.(2^32-1)", from_hex("90 80 80 80 4F"), std::vector<std::uint32_t>{2, 0xFFFFFFFF}},
        {"first subidentifier past 2.(2^32-1)", from_hex("90 80 80 80 50"), std::nullopt},
        {"later arc of 2^32", from_hex("2B 90 80 80 80 00"), std::nullopt},
        {"redundant leading group", from_hex("80 01"), std::nullopt},
        {"last group missing", from_hex("2B 86"), std::nullopt},
        {"empty", Bytes{}, std::nullopt},
        {"128 arcs", content128, arcs128},
        {"129 arcs", content129, std::nullopt},
    };
    for (const Case& c : cases) {
        const ber::Tlv tlv{c.content, 0, tag::ObjectIdentifier};
        EXPECT_EQ(tlv.oid(), c.arcs) << c.name;
    }
}

TEST(SnmpPdu, RefusesMalformedPdus) {
    const Bytes good = binding(sys_name, tag::OctetString, from_hex("41"));
    // Eight bindings are the most a PDU may hold, so these two lists stand on either side of the
    // limit.
    std::vector<Bytes> eight(8, good);
    std::vector<Bytes> nine(9, good);
    struct Case {
        const char* name;
        Bytes pdu;
        bool readable;
    };
    // The malformed cases each break one rule: NULL and noSuchObject carry no content, an
    // IpAddress has four bytes, a binding opens with an OID and ends with its value, and the PDU
    // type must be a response or a report. An empty binding list is still readable; it is judge
    // that turns it down.
    const Case cases[] = {
        {"one binding", pdu_bytes(5, 0, {good}), true},
        {"no binding", pdu_bytes(5, 0, {}), true},
        {"eight bindings", pdu_bytes(5, 0, eight), true},
        {"nine bindings", pdu_bytes(5, 0, nine), false},
        {"a report", pdu_bytes(5, 0, {good}, tag::Report), true},
        {"a GetRequest", pdu_bytes(5, 0, {good}, tag::GetRequest), false},
        {"noSuchObject with content",
         pdu_bytes(5, 0, {binding(sys_name, tag::NoSuchObject, from_hex("00"))}), false},
        {"IpAddress of three bytes",
         pdu_bytes(5, 0, {binding(sys_name, tag::IpAddress, from_hex("0A 00 00"))}), false},
        {"unknown value type", pdu_bytes(5, 0, {binding(sys_name, 0x47, from_hex("00"))}), false},
        {"NULL with content", pdu_bytes(5, 0, {binding(sys_name, tag::Null, from_hex("00"))}),
         false},
        {"a byte after the PDU", concat({pdu_bytes(5, 0, {good}), from_hex("00")}), false},
        {"a byte after the value",
         pdu_bytes(5, 0,
                   {element(tag::Sequence, concat({oid_element(sys_name), from_hex("05 00 00")}))}),
         false},
        {"a binding without an OID",
         pdu_bytes(5, 0, {element(tag::Sequence, from_hex("04 00 05 00"))}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_pdu(c.pdu).has_value(), c.readable) << c.name;
    }
    // Reading does not judge: a negative request id, an error status and the report type all come
    // through unchanged for the caller to weigh.
    auto read = read_pdu(pdu_bytes(-7, 3, {good}, tag::Report));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->request_id, -7);
    EXPECT_EQ(read->error_status, 3);
    EXPECT_EQ(read->type, tag::Report);
}

TEST(SnmpPdu, GivesValuesAsText) {
    struct Case {
        const char* name;
        std::uint8_t type;
        Bytes content;
        std::optional<std::string> text;
    };
    // An OCTET STRING stays text, with its spaces and line feed, as long as it is valid UTF-8;
    // otherwise it becomes hex. Opaque becomes hex even when it is ASCII. TimeTicks are given as
    // the plain number: 05 7E 40 is 5 * 65536 + 126 * 256 + 64 = 360000. NULL and endOfMibView
    // have no text at all, which differs from the empty text of an empty string.
    const Case cases[] = {
        {"negative integer", tag::Integer, from_hex("FB"), "-5"},
        {"UTF-8 string kept as is", tag::OctetString, Bytes{' ', 'h', 0xC3, 0xA9, '\n'},
         " h\xC3\xA9\n"},
        {"bytes that are not UTF-8", tag::OctetString, from_hex("00 FF"), "00 FF"},
        {"empty string", tag::OctetString, Bytes{}, ""},
        {"opaque ASCII still hex", tag::Opaque, Bytes{'h', 'i'}, "68 69"},
        {"IpAddress", tag::IpAddress, from_hex("0A 00 00 01"), "10.0.0.1"},
        {"object identifier", tag::ObjectIdentifier, from_hex("2B 06 01"), "1.3.6.1"},
        {"TimeTicks", tag::TimeTicks, from_hex("05 7E 40"), "360000"},
        {"Counter64 of nine bytes", tag::Counter64, concat({from_hex("00"), Bytes(8, 0xFF)}),
         "18446744073709551615"},
        {"Gauge32", tag::Gauge32, from_hex("2A"), "42"},
        {"NULL", tag::Null, Bytes{}, std::nullopt},
        {"endOfMibView", tag::EndOfMibView, Bytes{}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Sends the value through a whole PDU, so the text is made from what the reader accepted
        // and kept.
        auto read = read_pdu(pdu_bytes(1, 0, {binding(sys_name, c.type, c.content)}));
        ASSERT_TRUE(read) << c.name;
        ASSERT_EQ(read->bindings.size(), 1u) << c.name;
        EXPECT_EQ(read->bindings[0].value.text(), c.text) << c.name;
    }
    EXPECT_EQ(pdu::hex(from_hex("0A FF 10")), "0A FF 10");
    EXPECT_EQ(pdu::hex(Bytes{}), "");
}

TEST(SnmpPdu, JudgesTheReplyAgainstTheCheck) {
    // The requested OID without its final 0. A reply for it is turned down, so the match has to be
    // exact and not by prefix.
    const std::vector<std::uint32_t> sys_name_column{1, 3, 6, 1, 2, 1, 1, 5};
    const Bytes good = binding(sys_name, tag::OctetString, from_hex("41"));
    struct Case {
        const char* name;
        Bytes pdu;
        std::optional<std::string> expected;
        std::optional<std::string> failure;  // nothing: passes
    };
    // Statuses outside the named range, 19 and -1 here, read as unknown. A reply must hold exactly
    // one binding, for the requested object. A missing value is reported as such before any
    // comparison, even when a text is expected. The comparison is of text, exact to the byte:
    // Gauge32 2A and the string 42 both match "42", while "042", a trailing line feed or another
    // case do not.
    const Case cases[] = {
        {"any value without expected", pdu_bytes(1, 0, {good}), std::nullopt, std::nullopt},
        {"error status 2", pdu_bytes(1, 2, {good}), std::nullopt,
         "the agent answered with error noSuchName"},
        {"error status 18", pdu_bytes(1, 18, {good}), std::nullopt,
         "the agent answered with error inconsistentName"},
        {"error status 19", pdu_bytes(1, 19, {good}), std::nullopt,
         "the agent answered with error unknown"},
        {"error status -1", pdu_bytes(1, -1, {good}), std::nullopt,
         "the agent answered with error unknown"},
        {"two bindings", pdu_bytes(1, 0, {good, good}), std::nullopt,
         "the SNMP reply cannot be read"},
        {"no binding", pdu_bytes(1, 0, {}), std::nullopt, "the SNMP reply cannot be read"},
        {"another object",
         pdu_bytes(1, 0, {binding(sys_name_column, tag::OctetString, from_hex("41"))}),
         std::nullopt, "the SNMP reply cannot be read"},
        {"noSuchInstance", pdu_bytes(1, 0, {binding(sys_name, tag::NoSuchInstance, {})}),
         std::nullopt, "the OID has no value (noSuchInstance)"},
        {"noSuchObject", pdu_bytes(1, 0, {binding(sys_name, tag::NoSuchObject, {})}), std::nullopt,
         "the OID has no value (noSuchObject)"},
        {"NULL", pdu_bytes(1, 0, {binding(sys_name, tag::Null, {})}), "x",
         "the OID has no value (null)"},
        {"INTEGER 42 is 42", pdu_bytes(1, 0, {binding(sys_name, tag::Integer, from_hex("2A"))}),
         "42", std::nullopt},
        {"Gauge32 42 is 42", pdu_bytes(1, 0, {binding(sys_name, tag::Gauge32, from_hex("2A"))}),
         "42", std::nullopt},
        {"string 42 is 42", pdu_bytes(1, 0, {binding(sys_name, tag::OctetString, Bytes{'4', '2'})}),
         "42", std::nullopt},
        {"string 42 and a line feed",
         pdu_bytes(1, 0, {binding(sys_name, tag::OctetString, Bytes{'4', '2', '\n'})}), "42",
         "the SNMP value is not the expected one"},
        {"042 is not INTEGER 42",
         pdu_bytes(1, 0, {binding(sys_name, tag::Integer, from_hex("2A"))}), "042",
         "the SNMP value is not the expected one"},
        {"case matters",
         pdu_bytes(1, 0, {binding(sys_name, tag::OctetString, Bytes{'H', 'o', 's', 't'})}), "host",
         "the SNMP value is not the expected one"},
    };
    for (const Case& c : cases) {
        auto read = read_pdu(c.pdu);
        // Every PDU here parses, including those with no binding or two, so each "cannot be read"
        // below comes from judge.
        ASSERT_TRUE(read) << c.name;
        auto verdict = pdu::judge(*read, sys_name, c.expected);
        if (c.failure) {
            // The error may be read only from a verdict that failed, so this has to stop the test
            // first.
            ASSERT_FALSE(verdict) << c.name;
            EXPECT_EQ(verdict.error().text(), *c.failure) << c.name;
        } else {
            EXPECT_TRUE(verdict) << c.name;
        }
    }
}

}  // namespace
