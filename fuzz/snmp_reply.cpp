// An SNMP reply datagram through every reader the probe has: the BER walk,
// the PDU reader, the v2c reply, and the SNMPv3 discovery report and GET
// reply under fixed keys. Views stay inside the datagram at the offsets they
// name, decoded object identifiers encode back to their own bytes, and a
// reply is only ever taken for the ids it was read for.

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "fleet/checks/probe/snmp/ber.hpp"
#include "fleet/checks/probe/snmp/community.hpp"
#include "fleet/checks/probe/snmp/message.hpp"
#include "fleet/checks/probe/snmp/pdu.hpp"
#include "fleet/checks/probe/utf8.hpp"
#include "support/check.hpp"

namespace {

namespace snmp = hub::fleet::checks::probe::snmp;
namespace ber = snmp::ber;
namespace pdu = snmp::pdu;
using pelko::fuzz::require;

// The walk hands this outermost buffer down through its levels, so a nested view is checked
// against the whole datagram. It borrows the fuzzer's bytes and is good for one call only.
struct Input {
    const std::uint8_t* begin;
    std::size_t size;
};

// An empty view passes whatever its pointer holds. A view may end exactly at the end of the
// datagram: of 10 bytes, offset 4 with length 6 fits and length 7 does not.
void inside(const Input& in, ber::Bytes view) {
    require(view.empty() ||
                (view.data() >= in.begin && view.data() + view.size() <= in.begin + in.size),
            "a view lies inside the datagram");
}

// Walks every element, constructed or not, to a bounded depth.
void walk(const Input& in, ber::Reader r, int depth) {
    while (!r.empty()) {
        // The tag and length take bytes of their own, so even an element with empty content must
        // move the cursor. Without that progress the loop would not end.
        const std::size_t before = r.offset();
        auto tlv = r.next();
        if (!tlv) {
            return;
        }
        inside(in, tlv->content);
        require(tlv->content.empty() || tlv->content.data() == in.begin + tlv->offset,
                "an element's offset is where its content starts");
        require(r.offset() == tlv->offset + tlv->content.size() && r.offset() > before,
                "the cursor moves to the byte after the content");
        if (auto arcs = tlv->oid()) {
            require(arcs->size() >= 2 && arcs->size() <= ber::max_arcs,
                    "an identifier has 2 to 128 arcs");
            auto again = ber::oid(*arcs);
            require(again.has_value(), "a read identifier can be written");
            require(std::ranges::equal(again->bytes().subspan(again->size() - tlv->content.size()),
                                       tlv->content),
                    "a read identifier writes back to its own bytes");
        }
        // Bit 0x20 of a BER tag marks a constructed element: 0x30, a sequence, has it and 0x04, an
        // octet string, does not. Depth starts at 0 and the walk goes no deeper than 8, which
        // bounds the recursion on nested input.
        if (depth < 8 && (tlv->tag & 0x20) != 0) {
            walk(in, ber::Reader::inside(*tlv), depth + 1);
        }
    }
}

void check_pdu(const pdu::Pdu& p) {
    require(p.bindings.size() <= pdu::max_bindings, "at most eight bindings are read");
    require(p.type == ber::tag::Response || p.type == ber::tag::Report,
            "only responses and reports");
    for (const auto& b : p.bindings) {
        auto text = b.value.text();
        if (text) {
            require(hub::fleet::checks::probe::utf8::valid(*text), "a value's text is UTF-8");
        }
    }
    // This is 1.3.6.1.2.1.1.5.0, sysName.0. The verdict is dropped, so the call only has to
    // return, whatever the PDU holds.
    const std::vector<std::uint32_t> asked{1, 3, 6, 1, 2, 1, 1, 5, 0};
    (void)pdu::judge(p, asked, std::string("x"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Input in{data, size};
    const ber::Bytes datagram(data, size);
    walk(in, ber::Reader(datagram), 0);

    ber::Reader r(datagram);
    if (auto p = pdu::Pdu::last(r)) {
        check_pdu(*p);
    }

    // The reply must answer id 77, so a datagram with another id has to come out as something
    // other than a Pdu.
    auto v2c = snmp::community::response(datagram, 77);
    if (auto* p = std::get_if<pdu::Pdu>(&v2c)) {
        require(p->request_id == 77 && p->type == ber::tag::Response,
                "a v2c reply is the response to the request id");
        check_pdu(*p);
    }

    if (auto m = snmp::message::parse(datagram)) {
        inside(in, m->engine_id);
        inside(in, m->user);
        inside(in, m->privacy);
        inside(in, m->auth.content);
        inside(in, m->data.content);
    }
    auto engine = snmp::message::engine(datagram, 41);
    if (auto* e = std::get_if<snmp::message::Engine>(&engine)) {
        require(e->id.size() >= 5 && e->id.size() <= 32, "an engine ID is 5 to 32 bytes");
        require(e->boots <= 2147483647u && e->time <= 2147483647u, "boots and time fit 31 bits");
    }

    // The keys are filled on the first call and kept, since they are the same for every input;
    // fixed bytes also let a saved input take the same path again.
    static const snmp::usm::Keys keys = [] {
        snmp::usm::Keys k;
        k.auth.bytes.fill(0x5A);
        k.privacy.bytes.fill(0xA5);
        return k;
    }();
    // The engine ID has five bytes, the shortest length the check on discovered engines accepts.
    const snmp::message::Engine known{{0x80, 0, 0x1F, 0x88, 4}, 1, 2};
    const std::vector<std::uint8_t> user{'p', 'r', 'o', 'b', 'e'};
    auto reply = snmp::message::response(datagram, keys, known, user, 51, 99);
    if (auto* p = std::get_if<pdu::Pdu>(&reply)) {
        require(p->request_id == 99 && p->type == ber::tag::Response,
                "a v3 reply is the response to the request id");
        check_pdu(*p);
    }
    return 0;
}
