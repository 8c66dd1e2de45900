// The mesh's Noise handshakes against themselves, against fixed transcripts
// and against a second implementation (noise-handshake), and what they do
// with wrong keys, changed bytes and reused nonces.

#include "mesh/noise.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "mesh/record.hpp"
#include "testing/node.hpp"

namespace pelko::link::mesh {

// A failure's kind reads as its text in a test's report.
void PrintTo(NoiseError::Kind kind, std::ostream* os) {
    *os << display(NoiseError{kind});
}

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The kind a step failed with, or nothing when it did not fail.
template <class T>
std::optional<NoiseError::Kind> failed_with(const std::expected<T, NoiseError>& step) {
    // Reads the error only when the step failed, since asking a successful std::expected for its
    // error is undefined. A success gives nullopt, so comparing the result with a kind fails the
    // test instead of crashing it.
    return step ? std::nullopt : std::optional(step.error().kind);
}

std::string text_of(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Two lower-case digits a byte, high half first: 0x1f gives "1f". The transcripts are compared as
// strings, so the case of the digits matters.
std::string hex(std::span<const std::uint8_t> b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes the digits in pairs and leaves a lone last digit out: "abc" gives the one byte 0xab. Empty
// text gives no bytes.
Bytes unhex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Gives the bytes start, start + 1 and so on, wrapping past 0xff. The transcript test starts its
// keys 0x20 apart, so with 32-byte keys no two of them share a run.
SecretKey filled(std::uint8_t start) {
    std::array<std::uint8_t, key_size> b;
    for (std::size_t i = 0; i < key_size; ++i) {
        b[i] = static_cast<std::uint8_t>(start + i);
    }
    return SecretKey(b);
}

// Noise hashes the prologue into the handshake on both sides without sending it. The two ends, and
// noise-handshake through replay, must therefore be given the same bytes, or the first encrypted
// part fails to open.
const Bytes prologue = bytes_of("pelko-mesh test");

HandshakeOptions options(Pattern p, bool initiator, const KeyPair& local,
                         const std::optional<SecretKey>& psk) {
    HandshakeOptions o;
    o.pattern = p;
    o.initiator = initiator;
    // Cloned, so the caller keeps its pair and can start further handshakes with it or compare its
    // public key afterwards.
    o.local = local.clone();
    if (psk) {
        o.psk = psk->clone();
    }
    o.prologue = prologue;
    return o;
}

// Draws a new key on each call. Call it once per handshake and give the result to both sides; two
// calls would give two keys that do not match.
std::optional<SecretKey> psk_for(Pattern p) {
    if (p == Pattern::XX) {
        return std::nullopt;
    }
    return random_secret();
}

struct Pair {
    Handshake initiator;
    Handshake responder;
};

Pair pair_of(Pattern p, const KeyPair& i, const KeyPair& r, const std::optional<SecretKey>& psk) {
    auto a = Handshake::start(options(p, true, i, psk));
    auto b = Handshake::start(options(p, false, r, psk));
    EXPECT_TRUE(a && b);
    return Pair{std::move(*a), std::move(*b)};
}

// Runs the three messages; gives them.
std::vector<Bytes> run(Pair& hs) {
    // Every message carries a different payload, so a mix-up between messages would show. The
    // initiator writes the first and third, the responder the second; after the third both sides
    // can be split.
    std::vector<Bytes> messages;
    auto m1 = hs.initiator.write(bytes_of("one"));
    EXPECT_TRUE(m1);
    EXPECT_EQ(text_of(*hs.responder.read(*m1)), "one");
    auto m2 = hs.responder.write(bytes_of("two"));
    EXPECT_TRUE(m2);
    EXPECT_EQ(text_of(*hs.initiator.read(*m2)), "two");
    auto m3 = hs.initiator.write(bytes_of("three"));
    EXPECT_TRUE(m3);
    EXPECT_EQ(text_of(*hs.responder.read(*m3)), "three");
    return {*m1, *m2, *m3};
}

// Under XXpsk0 the pre-shared key is mixed in before message 1, so that message's payload is
// already encrypted. Under XX it travels in the clear, which is why several tests below choose
// their pattern on purpose.
const Pattern patterns[] = {Pattern::XX, Pattern::XXpsk0};

TEST(Noise, CompletesAndCarriesRecordsBothWays) {
    for (Pattern p : patterns) {
        SCOPED_TRACE(std::string(protocol_name(p)));
        const KeyPair i = generate_key_pair();
        const KeyPair r = generate_key_pair();
        auto psk = psk_for(p);
        Pair hs = pair_of(p, i, r, psk);
        run(hs);
        ASSERT_TRUE(hs.initiator.finished() && hs.responder.finished());
        // Neither side was told the other's key: the initiator learns the responder's from message
        // 2, and the responder learns the initiator's from message 3.
        EXPECT_EQ(hs.initiator.remote_static(), r.public_key);
        EXPECT_EQ(hs.responder.remote_static(), i.public_key);
        auto ti = hs.initiator.split();
        auto tr = hs.responder.split();
        ASSERT_TRUE(ti && tr);
        // The hash covers the whole exchange, so equal values mean that both sides saw the same
        // messages.
        EXPECT_EQ(ti->handshake_hash(), tr->handshake_hash());
        EXPECT_EQ(ti->remote(), r.public_key);
        // Several rounds, so that the nonces in both directions move on from their first value and
        // stay in step.
        for (int n = 0; n < 3; ++n) {
            Bytes a, b, back;
            ASSERT_TRUE(ti->seal(bytes_of("to responder " + std::to_string(n)), a));
            ASSERT_TRUE(tr->open(a, back));
            EXPECT_EQ(text_of(back), "to responder " + std::to_string(n));
            // Emptied so that the next comparison sees the text of one record only.
            back.clear();
            ASSERT_TRUE(tr->seal(bytes_of("to initiator"), b));
            ASSERT_TRUE(ti->open(b, back));
            EXPECT_EQ(text_of(back), "to initiator");
        }
        // The largest record goes; one byte more does not.
        Bytes big(max_plaintext, 7), sealed, opened;
        // A record is its plaintext and a 16-byte tag. With max_message at 65535, the largest
        // length two bytes can hold, max_plaintext is 65519.
        ASSERT_TRUE(ti->seal(big, sealed));
        EXPECT_EQ(sealed.size(), max_message);
        ASSERT_TRUE(tr->open(sealed, opened));
        EXPECT_EQ(opened, big);
        big.push_back(7);
        sealed.clear();
        EXPECT_EQ(failed_with(ti->seal(big, sealed)), NoiseError::Kind::TooLong);
        // A split is given once.
        EXPECT_FALSE(hs.initiator.split());
    }
}

// Transcripts of fixed keys, first made by these handshakes and confirmed by
// noise-handshake below; a change to any derivation changes them.
struct Transcript {
    Pattern pattern;
    const char* m1;
    // A tag authenticates the hash of everything before it as well as its own payload, so these 16
    // bytes are enough to show a change anywhere earlier in the handshake.
    const char* m2_tail;  // the last 16 bytes (the payload's tag)
    const char* m3_tail;
    const char* record;  // "to responder" sealed by the initiator
};

TEST(Noise, FixedKeysGiveFixedTranscripts) {
    const Transcript transcripts[] = {
#include "noise_vectors.inc"
    };
    for (const auto& t : transcripts) {
        SCOPED_TRACE(std::string(protocol_name(t.pattern)));
        std::optional<SecretKey> psk;
        if (t.pattern == Pattern::XXpsk0) {
            psk = filled(0x80);
        }
        auto io = options(t.pattern, true, key_pair_of(filled(0x00)), psk);
        // The ephemeral keys have to be fixed along with the static ones. With fresh ones, every
        // message would differ from run to run.
        io.ephemeral = key_pair_of(filled(0x20));
        auto ro = options(t.pattern, false, key_pair_of(filled(0x40)), psk);
        ro.ephemeral = key_pair_of(filled(0x60));
        Pair hs{std::move(*Handshake::start(std::move(io))),
                std::move(*Handshake::start(std::move(ro)))};
        // The payload texts in run are part of these messages, so changing them there changes the
        // values expected for all three.
        auto m = run(hs);
        EXPECT_EQ(hex(m[0]), t.m1);
        EXPECT_EQ(hex(std::span(m[1]).last(16)), t.m2_tail);
        EXPECT_EQ(hex(std::span(m[2]).last(16)), t.m3_tail);
        auto ti = hs.initiator.split();
        Bytes rec;
        // The first record of this direction, hence sealed with its first nonce. It checks the
        // keys that the split derives, which the handshake messages alone do not show.
        ASSERT_TRUE(ti->seal(bytes_of("to responder"), rec));
        EXPECT_EQ(hex(rec), t.record);
    }
}

// noise-handshake plays one side from its keys and what it has been sent.
struct Peer {
    Pattern pattern;
    bool initiator;
    std::optional<SecretKey> psk;
    KeyPair stat;
    // Kept for all replays of one peer: each replay starts the handshake over, and only the same
    // ephemeral key makes it write the same messages again.
    KeyPair ephemeral;
};

// Runs the script once, from the start of the handshake: it is given the messages that the peer
// reads, in order, and the records to open after them. Nothing is kept between calls, so a later
// step repeats all earlier input. If the script did not run, the result is an empty object, and
// looking up a field in it with at throws.
boost::json::object replay(const Peer& peer, const std::vector<Bytes>& incoming,
                           const std::vector<Bytes>& records) {
    boost::json::object in;
    in["pattern"] = peer.pattern == Pattern::XX ? "XX" : "XXpsk0";
    in["initiator"] = peer.initiator;
    in["psk"] = peer.psk ? hex(peer.psk->bytes()) : "";
    in["prologue"] = hex(prologue);
    in["static"] = hex(peer.stat.secret.bytes());
    in["ephemeral"] = hex(peer.ephemeral.secret.bytes());
    boost::json::array inc, recs;
    for (const auto& m : incoming) {
        inc.push_back(boost::json::string(hex(m)));
    }
    for (const auto& r : records) {
        recs.push_back(boost::json::string(hex(r)));
    }
    in["incoming"] = inc;
    in["records"] = recs;
    const auto script = std::filesystem::path(PELKO_SOURCE_DIR) / "link/mesh/test/noise_peer.cjs";
    auto out = pelko::testing::run_node_file(script, boost::json::serialize(in));
    EXPECT_TRUE(out.has_value()) << "noise-handshake did not run";
    if (!out) {
        return {};
    }
    return boost::json::parse(*out).as_object();
}

// The index counts the messages the peer itself wrote, not those of the handshake. As responder
// its entry 0 is message 2; as initiator its entries 0 and 1 are messages 1 and 3.
Bytes sent(const boost::json::object& o, std::size_t n) {
    return unhex(o.at("sent").as_array().at(n).as_string());
}

TEST(Noise, AgreesWithNoiseHandshakeInBothRoles) {
    for (Pattern p : patterns) {
        SCOPED_TRACE(std::string(protocol_name(p)));
        auto psk = psk_for(p);
        const KeyPair ours = generate_key_pair();
        std::optional<SecretKey> peer_psk;
        if (psk) {
            peer_psk = psk->clone();
        }
        // Ours as initiator, theirs as responder.
        {
            Peer peer{p, false, psk ? std::optional(psk->clone()) : std::nullopt,
                      generate_key_pair(), generate_key_pair()};
            auto hs = Handshake::start(options(p, true, ours, psk));
            auto m1 = hs->write(bytes_of("ours 0"));
            // With message 1 alone the peer gets as far as writing message 2, which is all that is
            // needed to go on here.
            auto first = replay(peer, {*m1}, {});
            ASSERT_TRUE(first.at("error").is_null()) << first.at("error");
            EXPECT_EQ(first.at("payloads").as_array().at(0).as_string(), "ours 0");
            auto m2 = sent(first, 0);
            // The number in a payload is the message's place counted from zero, so "node 1" is the
            // second message.
            EXPECT_EQ(text_of(*hs->read(m2)), "node 1");
            EXPECT_EQ(hs->remote_static(), peer.stat.public_key);
            auto m3 = hs->write(bytes_of("ours 2"));
            // The initiator is done once it has written message 3, so it can split and seal a
            // record before the peer has read that message.
            auto t = hs->split();
            Bytes rec;
            ASSERT_TRUE(t->seal(bytes_of("record from us"), rec));
            auto second = replay(peer, {*m1, *m3}, {rec});
            ASSERT_TRUE(second.at("error").is_null()) << second.at("error");
            // The replay must have written the same message 2 as before. Message 3 answers that
            // one and would not open after any other.
            EXPECT_EQ(sent(second, 0), m2);
            EXPECT_EQ(second.at("remote").as_string(), hex(ours.public_key.bytes));
            EXPECT_EQ(second.at("opened").as_array().at(0).as_string(), "record from us");
            Bytes back;
            ASSERT_TRUE(t->open(unhex(second.at("sealed").as_string()), back));
            EXPECT_EQ(text_of(back), "record from node");
        }
        // Theirs as initiator, ours as responder.
        {
            Peer peer{p, true, psk ? std::optional(psk->clone()) : std::nullopt,
                      generate_key_pair(), generate_key_pair()};
            auto hs = Handshake::start(options(p, false, ours, psk));
            // Nothing is incoming: as initiator the peer writes message 1 and then has to wait.
            auto first = replay(peer, {}, {});
            ASSERT_TRUE(first.at("error").is_null()) << first.at("error");
            auto m1 = sent(first, 0);
            EXPECT_EQ(text_of(*hs->read(m1)), "node 0");
            auto m2 = hs->write(bytes_of("ours 1"));
            auto second = replay(peer, {*m2}, {});
            ASSERT_TRUE(second.at("error").is_null()) << second.at("error");
            EXPECT_EQ(second.at("payloads").as_array().at(0).as_string(), "ours 1");
            auto m3 = sent(second, 1);
            EXPECT_EQ(text_of(*hs->read(m3)), "node 2");
            EXPECT_EQ(hs->remote_static(), peer.stat.public_key);
            auto t = hs->split();
            Bytes back, rec;
            ASSERT_TRUE(t->open(unhex(second.at("sealed").as_string()), back));
            EXPECT_EQ(text_of(back), "record from node");
            ASSERT_TRUE(t->seal(bytes_of("record from us"), rec));
            // A third run is needed because our side can seal only after it has read message 3,
            // and that came out of the second run.
            auto third = replay(peer, {*m2}, {rec});
            EXPECT_EQ(third.at("opened").as_array().at(0).as_string(), "record from us");
        }
    }
}

TEST(Noise, WrongPresharedKeyFailsAtTheFirstMessageWithNoReply) {
    const KeyPair i = generate_key_pair();
    const KeyPair r = generate_key_pair();
    // Between our own two sides.
    auto a = Handshake::start(options(Pattern::XXpsk0, true, i, random_secret()));
    auto b = Handshake::start(options(Pattern::XXpsk0, false, r, random_secret()));
    // Even an empty payload has a tag here, since the pre-shared key is mixed in first. That tag
    // is what the other side fails to verify; under XX, message 1 would have been accepted.
    auto m1 = a->write({});
    EXPECT_EQ(failed_with(b->read(*m1)), NoiseError::Kind::Unopened);
    // A failed read ends the handshake instead of leaving the turn open, so the responder sends
    // nothing to a peer without the key.
    EXPECT_FALSE(b->writes_next());
    EXPECT_EQ(failed_with(b->write({})), NoiseError::Kind::OutOfTurn);
    // noise-handshake's initiator with another key: ours refuses message 1.
    Peer them{Pattern::XXpsk0, true, random_secret(), generate_key_pair(), generate_key_pair()};
    auto theirs = replay(them, {}, {});
    auto c = Handshake::start(options(Pattern::XXpsk0, false, r, random_secret()));
    EXPECT_EQ(failed_with(c->read(sent(theirs, 0))), NoiseError::Kind::Unopened);
    // Our initiator with another key: noise-handshake writes nothing back.
    Peer resp{Pattern::XXpsk0, false, random_secret(), generate_key_pair(), generate_key_pair()};
    // This message 1 was sealed under the key drawn for the first initiator above, which this peer
    // does not hold.
    auto refused = replay(resp, {*m1}, {});
    EXPECT_FALSE(refused.at("error").is_null());
    EXPECT_TRUE(refused.at("sent").as_array().empty());
}

TEST(Noise, InitiatorRefusesAnotherResponder) {
    const KeyPair i = generate_key_pair();
    const KeyPair r = generate_key_pair();
    auto psk = random_secret();
    auto io = options(Pattern::XXpsk0, true, i, psk.clone());
    // The key of a pair that takes no part, so the real responder cannot match it.
    io.expected_remote = generate_key_pair().public_key;
    auto a = Handshake::start(std::move(io));
    auto b = Handshake::start(options(Pattern::XXpsk0, false, r, psk.clone()));
    auto m2 = b->write({});
    ASSERT_FALSE(m2);  // the responder reads first
    auto m1 = a->write({});
    // The write refused above did no harm: the responder can still read message 1 and answer. A
    // failed read, by contrast, is final.
    ASSERT_TRUE(b->read(*m1));
    m2 = b->write({});
    // The responder's static key arrives in message 2, so this is the earliest point at which the
    // initiator can tell. It stops before message 3, which would have carried its own static key.
    EXPECT_EQ(failed_with(a->read(*m2)), NoiseError::Kind::WrongPeer);
    EXPECT_EQ(failed_with(a->write({})), NoiseError::Kind::OutOfTurn);
    EXPECT_FALSE(a->split());

    // The expected key itself completes.
    auto jo = options(Pattern::XXpsk0, true, i, psk.clone());
    jo.expected_remote = r.public_key;
    Pair hs{std::move(*Handshake::start(std::move(jo))),
            std::move(*Handshake::start(options(Pattern::XXpsk0, false, r, psk.clone())))};
    run(hs);
    EXPECT_TRUE(hs.initiator.finished());
}

TEST(Noise, AChangedByteEndsTheHandshake) {
    // (message, byte) pairs: the ephemeral key, the encrypted static key and
    // the payload's tag of each message.
    struct Case {
        int message;
        std::size_t at;
        Pattern pattern;
    };
    // Message 2 is a 32-byte ephemeral key, the static key with its tag (bytes 32 to 79), 7 bytes
    // of payload and its tag (87 to 102), so byte 40 lies in the static key and 90 in the last
    // tag. Message 3 has no ephemeral key: byte 47 ends the static key's tag, and 60 is in the
    // payload's. Message 1 is changed under XXpsk0 only, as under XX it has no tag that could
    // fail.
    const Case cases[] = {
        {0, 3, Pattern::XXpsk0},   {0, 40, Pattern::XXpsk0}, {1, 5, Pattern::XX},
        {1, 40, Pattern::XX},      {1, 90, Pattern::XX},     {1, 5, Pattern::XXpsk0},
        {1, 100, Pattern::XXpsk0}, {2, 0, Pattern::XX},      {2, 47, Pattern::XX},
        {2, 60, Pattern::XXpsk0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.message) + "/" + std::to_string(c.at));
        auto psk = psk_for(c.pattern);
        Pair hs = pair_of(c.pattern, generate_key_pair(), generate_key_pair(), psk);
        // Indexed by message, from zero: the initiator writes messages 0 and 2, the responder
        // message 1.
        Handshake* writer[] = {&hs.initiator, &hs.responder, &hs.initiator};
        Handshake* reader[] = {&hs.responder, &hs.initiator, &hs.responder};
        for (int m = 0; m < 3; ++m) {
            auto msg = writer[m]->write(bytes_of("payload"));
            ASSERT_TRUE(msg);
            if (m == c.message) {
                // Keeps the change below inside the message should the payload become shorter.
                ASSERT_LT(c.at, msg->size());
                (*msg)[c.at] ^= 0x01;
                auto r = reader[m]->read(*msg);
                ASSERT_FALSE(r);
                EXPECT_FALSE(reader[m]->writes_next());
                EXPECT_FALSE(reader[m]->split());
                break;
            }
            ASSERT_TRUE(reader[m]->read(*msg));
        }
    }
}

// Records of every length, short and long texts taking different cipher
// code, open in noise-handshake and here, and a changed byte refuses either.
TEST(Noise, RecordsOfEveryLengthOpenInTheSecondImplementation) {
    // The length 0 makes a record of a tag alone, 2047 to 2049 lie around one boundary, and
    // max_plaintext fills a record completely.
    const std::size_t lengths[] = {0, 1, 2047, 2048, 2049, 40000, max_plaintext};
    auto text_of_length = [](std::size_t n) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Plain letters, because the opened texts come back as JSON strings and have to match
            // byte for byte. The alphabet repeats, so byte 26 is 'a' again.
            b[i] = static_cast<std::uint8_t>('a' + i % 26);
        }
        return b;
    };
    const KeyPair ours = generate_key_pair();
    Peer peer{Pattern::XX, false, std::nullopt, generate_key_pair(), generate_key_pair()};
    auto hs = Handshake::start(options(Pattern::XX, true, ours, std::nullopt));
    auto m1 = hs->write({});
    auto first = replay(peer, {*m1}, {});
    ASSERT_TRUE(first.at("error").is_null()) << first.at("error");
    ASSERT_TRUE(hs->read(sent(first, 0)));
    auto m3 = hs->write({});
    auto t = hs->split();
    std::vector<Bytes> records;
    // All are sealed by one transport, so each takes the next nonce. The peer must open them in
    // this same order.
    for (std::size_t n : lengths) {
        Bytes rec;
        ASSERT_TRUE(t->seal(text_of_length(n), rec));
        records.push_back(std::move(rec));
    }
    auto second = replay(peer, {*m1, *m3}, records);
    ASSERT_TRUE(second.at("error").is_null()) << second.at("error");
    const auto& opened = second.at("opened").as_array();
    ASSERT_EQ(opened.size(), std::size(lengths));
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        SCOPED_TRACE(lengths[i]);
        EXPECT_EQ(opened.at(i).as_string(), text_of(text_of_length(lengths[i])));
    }

    for (std::size_t n : lengths) {
        SCOPED_TRACE(n);
        // A new pair for each length, since the changed record at the end leaves the receiving
        // side broken.
        Pair pair = pair_of(Pattern::XX, generate_key_pair(), generate_key_pair(), std::nullopt);
        run(pair);
        auto a = pair.initiator.split();
        auto b = pair.responder.split();
        Bytes rec, out;
        ASSERT_TRUE(a->seal(text_of_length(n), rec));
        ASSERT_TRUE(b->open(rec, out));
        EXPECT_EQ(out, text_of_length(n));
        Bytes changed;
        ASSERT_TRUE(a->seal(text_of_length(n), changed));
        // The middle byte falls in the tag for very short records (byte 8 of 16 for an empty text)
        // and in the ciphertext for long ones: byte 1032 of 2064 for a text of 2048.
        changed[changed.size() / 2] ^= 0x01;
        out.clear();
        EXPECT_EQ(failed_with(b->open(changed, out)), NoiseError::Kind::Unopened);
        // A refused record must leave no unverified plaintext in the caller's buffer.
        EXPECT_TRUE(out.empty());
    }
}

TEST(Noise, RecordsAreRefusedWhenChangedReplayedOrReordered) {
    auto psk = random_secret();
    Pair hs = pair_of(Pattern::XXpsk0, generate_key_pair(), generate_key_pair(), psk.clone());
    run(hs);
    auto ti = hs.initiator.split();
    auto tr = hs.responder.split();
    Bytes r1, r2, r3, out;
    ti->seal(bytes_of("first"), r1);
    ti->seal(bytes_of("second"), r2);
    ti->seal(bytes_of("third"), r3);
    ASSERT_TRUE(tr->open(r1, out));
    // The same record again: its nonce is behind.
    EXPECT_EQ(failed_with(tr->open(r1, out)), NoiseError::Kind::Unopened);
    // Broken for good, even for the record that came next.
    EXPECT_FALSE(tr->open(r2, out));
    EXPECT_TRUE(tr->broken());

    // Each kind of refusal gets its own pair, because a transport that has refused a record cannot
    // show why it refuses the next.
    Pair again = pair_of(Pattern::XX, generate_key_pair(), generate_key_pair(), std::nullopt);
    run(again);
    auto a = again.initiator.split();
    auto b = again.responder.split();
    Bytes s1, s2, s3;
    a->seal(bytes_of("first"), s1);
    // Sealed with the second nonce while the receiver still expects the first. Records do not
    // carry their nonce, so a skipped one shows up as a tag that does not verify.
    a->seal(bytes_of("second"), s2);
    // Out of order.
    EXPECT_FALSE(b->open(s2, out));
    Pair third = pair_of(Pattern::XX, generate_key_pair(), generate_key_pair(), std::nullopt);
    run(third);
    auto c = third.initiator.split();
    auto d = third.responder.split();
    c->seal(bytes_of("first"), s3);
    s3[s3.size() - 1] ^= 0x80;
    EXPECT_EQ(failed_with(d->open(s3, out)), NoiseError::Kind::Unopened);
    // Shorter than a tag.
    Pair fourth = pair_of(Pattern::XX, generate_key_pair(), generate_key_pair(), std::nullopt);
    run(fourth);
    auto e = fourth.responder.split();
    // One byte less than a tag, so it is refused by its length before any decryption, with a kind
    // of its own.
    EXPECT_EQ(failed_with(e->open(Bytes(15, 0), out)), NoiseError::Kind::Malformed);
}

TEST(Noise, NoncesNeverWrapAround) {
    Pair hs = pair_of(Pattern::XX, generate_key_pair(), generate_key_pair(), std::nullopt);
    run(hs);
    auto ti = hs.initiator.split();
    auto tr = hs.responder.split();
    const auto last = std::numeric_limits<std::uint64_t>::max();
    // Both counters are moved, as the receiver has to expect the nonce that the sender uses. The
    // record below takes 2^64 - 2, the last one allowed; Noise reserves 2^64 - 1.
    ti->sending().set_nonce(last - 1);
    tr->receiving().set_nonce(last - 1);
    Bytes rec, out;
    ASSERT_TRUE(ti->seal(bytes_of("the last one"), rec));
    ASSERT_TRUE(tr->open(rec, out));
    rec.clear();
    EXPECT_EQ(failed_with(ti->seal(bytes_of("one more"), rec)), NoiseError::Kind::Exhausted);
    // The counter stays at its end. Going on to 0 would use a nonce a second time under the same
    // key.
    EXPECT_EQ(ti->sending().nonce(), last);
}

TEST(Noise, RefusesBadStartsAndMessages) {
    // XXpsk0 needs a pre-shared key that is not zero.
    const KeyPair k = generate_key_pair();
    EXPECT_FALSE(Handshake::start(options(Pattern::XXpsk0, true, k, std::nullopt)));
    EXPECT_FALSE(Handshake::start(options(Pattern::XXpsk0, true, k, SecretKey())));

    struct Case {
        const char* what;
        int message;
        Bytes replacement;
        NoiseError::Kind kind;
    };
    // The sizes are chosen against the layout. 31 is one byte short of an ephemeral key; 40 holds
    // that key but only 8 of the 48 bytes of the encrypted static key; 47 is one short of those
    // 48. The 96 zero bytes are just long enough for message 2 (32 + 48 + 16), so the key is
    // refused, not the length.
    const Case cases[] = {
        {"message 1 shorter than a key", 0, Bytes(31, 1), NoiseError::Kind::Malformed},
        {"message 2 without its static key", 1, Bytes(40, 1), NoiseError::Kind::Malformed},
        {"message 3 without its tag", 2, Bytes(47, 1), NoiseError::Kind::Malformed},
        {"a message over the limit", 0, Bytes(max_message + 1, 1), NoiseError::Kind::TooLong},
        {"a zero ephemeral key", 1, Bytes(96, 0), NoiseError::Kind::WeakKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair hs = pair_of(Pattern::XX, generate_key_pair(), generate_key_pair(), std::nullopt);
        Handshake* writer[] = {&hs.initiator, &hs.responder, &hs.initiator};
        Handshake* reader[] = {&hs.responder, &hs.initiator, &hs.responder};
        // Delivers the messages before the bad one unchanged, so that the reader has reached its
        // turn.
        for (int m = 0; m < c.message; ++m) {
            ASSERT_TRUE(reader[m]->read(*writer[m]->write({})));
        }
        writer[c.message]->write({});
        EXPECT_EQ(failed_with(reader[c.message]->read(c.replacement)), c.kind);
    }
    // The responder may not write first, the initiator may not read first.
    Pair hs = pair_of(Pattern::XX, generate_key_pair(), generate_key_pair(), std::nullopt);
    EXPECT_EQ(failed_with(hs.responder.write({})), NoiseError::Kind::OutOfTurn);
    // 48 bytes would be long enough for a message 1, so it is the turn that is refused. The
    // initiator keeps its own turn: the write below fails for its length, not as out of turn.
    EXPECT_EQ(failed_with(hs.initiator.read(Bytes(48, 0))), NoiseError::Kind::OutOfTurn);
    // A payload that would take a message over the limit.
    EXPECT_EQ(failed_with(hs.initiator.write(Bytes(max_message, 0))), NoiseError::Kind::TooLong);
}

TEST(Framing, SplitsLengthPrefixedMessages) {
    struct Case {
        Bytes input;
        bool error;
        // The body's length once it is all there; nothing while more bytes are needed, which is
        // not an error.
        std::optional<std::size_t> body;
    };
    // The length is two bytes, high byte first: 0x00 0x03 asks for 3. A length of zero is an
    // error, whereas a short prefix or body just waits. Bytes after the body are left for the next
    // message, as where 1 of 3 is taken.
    const Case cases[] = {
        {{}, false, std::nullopt},
        {{0x00}, false, std::nullopt},
        {{0x00, 0x00}, true, std::nullopt},
        {{0x00, 0x03, 'a', 'b'}, false, std::nullopt},
        {{0x00, 0x03, 'a', 'b', 'c'}, false, 3},
        {{0x00, 0x01, 'a', 'b', 'c'}, false, 1},
        {{0xff, 0xff, 'a'}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = next_framed(c.input);
        ASSERT_EQ(!r, c.error);
        if (r) {
            ASSERT_EQ(r->has_value(), c.body.has_value());
            if (c.body) {
                EXPECT_EQ((*r)->body.size(), *c.body);
                // Counts the two length bytes too, so a body of 3 consumes 5. A caller moves on by
                // this much to reach the next message.
                EXPECT_EQ((*r)->consumed, *c.body + 2);
            }
        }
    }
    Bytes out;
    // The longest message still fits the prefix: 65535 is 0xff 0xff.
    append_framed(out, Bytes(max_message, 9));
    auto r = next_framed(out);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->body.size(), max_message);
    EXPECT_EQ(out[0], 0xff);
    EXPECT_EQ(out[1], 0xff);
}

}  // namespace
}  // namespace pelko::link::mesh
