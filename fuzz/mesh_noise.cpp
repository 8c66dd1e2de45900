// What reaches the mesh from a peer before and after its handshake: the
// length-prefixed messages of a TCP carrier, the three handshake messages of
// XX and XXpsk0 in either role, transport records, and the relay and session
// frames inside them. The first byte picks the reader; no input may crash
// one, a failed handshake accepts no more steps, a broken transport opens
// nothing more, and frames that read write back to the same bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mesh/noise.hpp"
#include "mesh/record.hpp"
#include "mesh/relay_wire.hpp"
#include "mesh/session_wire.hpp"
#include "support/check.hpp"

namespace {

namespace mesh = pelko::link::mesh;
using pelko::fuzz::require;
using Bytes = std::vector<std::uint8_t>;

// The bytes count up from `start` and wrap at 256, so 0x40 gives 0x40, 0x41, 0x42 and on. Nothing
// here is random: the same input must meet the same keys on each run, or a finding would not
// replay.
mesh::SecretKey filled(std::uint8_t start) {
    std::array<std::uint8_t, mesh::key_size> b;
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>(start + i);
    }
    return mesh::SecretKey(b);
}

// Each end gets its own fixed static and ephemeral keys, while the pre-shared key is the same for
// both, since XXpsk0 fails unless they agree on it. The options must be ones `start` accepts: its
// result is dereferenced at once.
mesh::Handshake side(mesh::Pattern p, bool initiator) {
    mesh::HandshakeOptions o;
    o.pattern = p;
    o.initiator = initiator;
    o.local = mesh::key_pair_of(filled(initiator ? 0x00 : 0x40));
    o.ephemeral = mesh::key_pair_of(filled(initiator ? 0x20 : 0x60));
    if (p == mesh::Pattern::XXpsk0) {
        o.psk = filled(0x80);
    }
    return std::move(*mesh::Handshake::start(std::move(o)));
}

// The framed messages of the input, at most `limit`.
std::vector<std::span<const std::uint8_t>> split(std::span<const std::uint8_t> in,
                                                 std::size_t limit) {
    std::vector<std::span<const std::uint8_t>> out;
    while (out.size() < limit) {
        auto r = mesh::next_framed(in);
        // An error and "no message here" both end the loop; what was cut before stays in the
        // result.
        if (!r || !*r) {
            break;
        }
        // The two extra bytes are the length prefix: a body of 5 consumes 7. `consumed` is thus at
        // least 2, so the loop moves on even over empty bodies, and it stays within what `subspan`
        // below allows.
        require((*r)->consumed <= in.size() && (*r)->body.size() + 2 == (*r)->consumed,
                "a framed message lies inside its buffer");
        // Spans are kept, not copies, so the result must not outlive the input.
        out.push_back((*r)->body);
        in = in.subspan((*r)->consumed);
    }
    return out;
}

// Called after any step that failed, a read in either role or the responder's write.
void check_failed(mesh::Handshake& hs) {
    require(!hs.writes_next() && !hs.finished(), "a failed handshake takes no more steps");
    require(!hs.split(), "a failed handshake gives no keys");
}

// The input supplies the first and third messages; the second is written here. With fixed keys, a
// stored input that once completed the handshake completes it again.
void responder(mesh::Pattern p, std::span<const std::uint8_t> in) {
    auto messages = split(in, 2);
    if (messages.empty()) {
        return;
    }
    auto hs = side(p, false);
    if (!hs.read(messages[0])) {
        check_failed(hs);
        return;
    }
    // An ephemeral key of low order reads, and gives no shared secret.
    auto answer = hs.write({});
    // In XX the first message brings only an ephemeral key, and the first shared secret is
    // computed while answering, so a weak key shows here and not in the read above.
    if (!answer) {
        require(answer.error().kind == mesh::NoiseError::Kind::WeakKey,
                "the responder answers a message it read unless its key is weak");
        check_failed(hs);
        return;
    }
    if (messages.size() < 2) {
        return;
    }
    if (!hs.read(messages[1])) {
        check_failed(hs);
        return;
    }
    require(hs.finished() && hs.remote_static().has_value(),
            "a third message read ends the handshake with the peer's key");
}

// The whole input is the second message, without a length prefix, unlike in `responder`.
void initiator(mesh::Pattern p, std::span<const std::uint8_t> in) {
    auto hs = side(p, true);
    require(hs.write({}).has_value(), "the initiator writes its first message");
    if (!hs.read(in)) {
        check_failed(hs);
        return;
    }
    require(hs.remote_static().has_value(), "a second message read names the responder");
    // This message mixes the own static key with the peer's ephemeral key. One of low order would
    // already have failed the read, so this write has to succeed.
    require(hs.write({}).has_value(), "the initiator answers a second message it read");
}

// Both ends run the handshake honestly, in the order XX demands; the input then plays the
// initiator's records to the responder's transport.
void records(std::span<const std::uint8_t> in) {
    auto i = side(mesh::Pattern::XX, true);
    auto r = side(mesh::Pattern::XX, false);
    (void)r.read(*i.write({}));
    (void)i.read(*r.write({}));
    (void)r.read(*i.write({}));
    auto t = r.split();
    bool broken = false;
    for (auto record : split(in, 64)) {
        // Fresh for each record, so the emptiness check below sees only what this one wrote.
        Bytes out;
        const bool opened = t->open(record, out).has_value();
        require(!(broken && opened), "a broken transport opens nothing more");
        require(opened || out.empty(), "a record that does not open gives no text");
        // Set after the checks, so the first failure is allowed and later successes are not:
        // opened, failed, opened would stop at the third record.
        broken = broken || !opened;
    }
}

void relay_frames(std::span<const std::uint8_t> in) {
    auto f = mesh::parse_relay_frame(in);
    if (!f) {
        return;
    }
    // These types carry a key before the body. A keyed type left out here would lose its key in
    // `back` and fail the comparison.
    const bool keyed = f->type == mesh::RelayFrameType::Send ||
                       f->type == mesh::RelayFrameType::Receive ||
                       f->type == mesh::RelayFrameType::Gone;
    const Bytes back =
        keyed ? mesh::relay_frame(f->type, f->key, f->body) : mesh::relay_frame(f->type, f->body);
    require(back == Bytes(in.begin(), in.end()), "a relay frame writes back as it was read");
}

void session_frames(std::span<const std::uint8_t> in) {
    auto frames = mesh::parse_frames(in);
    if (!frames) {
        return;
    }
    // Frames are appended in the order read, so the comparison also covers their order and any
    // bytes the parser skipped.
    Bytes back;
    for (const auto& f : *frames) {
        switch (f.type) {
            case mesh::FrameType::Open:
                mesh::append_open(back, f.stream, f.source_port, f.destination_port);
                break;
            case mesh::FrameType::Accept:
            case mesh::FrameType::Finish:
            case mesh::FrameType::Reset:
                mesh::append_stream_frame(back, f.type, f.stream);
                break;
            case mesh::FrameType::Data:
                mesh::append_data(back, f.stream, f.data);
                break;
            case mesh::FrameType::Window:
                mesh::append_window(back, f.stream, f.increment);
                break;
            case mesh::FrameType::Ping:
            case mesh::FrameType::Pong:
                mesh::append_ping(back, f.type, f.ping);
                break;
            case mesh::FrameType::Endpoints:
                mesh::append_endpoints(back, f.endpoints);
                break;
            // For types without fields; one with fields that landed here would come back shorter
            // than it was read.
            default:
                mesh::append_bare(back, f.type);
                break;
        }
    }
    require(back == Bytes(in.begin(), in.end()), "session frames write back as they were read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    // A first byte of 0x0D, 13, leaves 5 and picks `records`.
    switch (data[0] % 8) {
        case 0:
            // The result is dropped: the checks inside `split` are the test.
            split(in, 1024);
            break;
        case 1:
            responder(mesh::Pattern::XX, in);
            break;
        case 2:
            responder(mesh::Pattern::XXpsk0, in);
            break;
        case 3:
            initiator(mesh::Pattern::XX, in);
            break;
        case 4:
            initiator(mesh::Pattern::XXpsk0, in);
            break;
        case 5:
            records(in);
            break;
        case 6:
            relay_frames(in);
            break;
        default:
            session_frames(in);
            break;
    }
    return 0;
}
