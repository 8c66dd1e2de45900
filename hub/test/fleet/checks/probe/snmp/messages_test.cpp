// SNMPv3 keys, digest and cipher, and the v2c and v3 messages: what the
// probe sends and how it takes each kind of answer an agent may give.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fleet/checks/probe/snmp/ber.hpp"
#include "fleet/checks/probe/snmp/community.hpp"
#include "fleet/checks/probe/snmp/message.hpp"
#include "fleet/checks/probe/snmp/pdu.hpp"
#include "fleet/checks/probe/snmp/usm.hpp"

namespace {

namespace snmp = hub::fleet::checks::probe::snmp;
namespace ber = snmp::ber;
namespace pdu = snmp::pdu;
namespace usm = snmp::usm;
namespace message = snmp::message;
namespace community = snmp::community;
namespace tag = ber::tag;

using Bytes = std::vector<std::uint8_t>;

// Takes digit pairs with or without spaces between them, but a space must not split a pair.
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

Bytes bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

// Copies the bytes so that they outlive the Buffer, which is often a temporary here.
Bytes owned(const ber::Buffer& b) {
    return {b.bytes().begin(), b.bytes().end()};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes element(std::uint8_t t, const Bytes& content) {
    return owned(ber::tlv(t, {content}));
}

Bytes integer(std::int64_t v) {
    return owned(ber::integer(tag::Integer, v));
}

const std::vector<std::uint32_t> sys_name{1, 3, 6, 1, 2, 1, 1, 5, 0};

// The arcs must be encodable, because the writer's result is dereferenced without a check.
Bytes binding(const std::vector<std::uint32_t>& arcs, std::uint8_t value_tag, const Bytes& value) {
    return element(tag::Sequence, concat({owned(*ber::oid(arcs)), element(value_tag, value)}));
}

// Error status and error index are fixed at 0: these tests vary the message around the PDU, not
// the agent's status.
Bytes pdu_bytes(std::uint8_t type, std::int64_t request_id, const std::vector<Bytes>& bindings) {
    Bytes list;
    for (const Bytes& b : bindings) {
        list.insert(list.end(), b.begin(), b.end());
    }
    return element(
        type, concat({integer(request_id), integer(0), integer(0), element(tag::Sequence, list)}));
}

// The OID of one counter in the group of statistics an agent reports when it turns a message down;
// the closing 0 is the instance. The cases below use 2 for not in time window, 3 for unknown user
// name and 5 for wrong digest.
std::vector<std::uint32_t> usm_stats(std::uint32_t counter) {
    return {1, 3, 6, 1, 6, 3, 15, 1, 1, counter, 0};
}

// Turns each alternative of a reply into one string, so that a table can state any outcome. It is
// a template because the successful alternative differs: an Engine from discovery, a Pdu from a
// response.
std::string failure_text(const auto& reply) {
    if (const auto* f = std::get_if<hub::fleet::checks::probe::outcome::Failure>(&reply)) {
        return f->text();
    }
    if (std::holds_alternative<snmp::Foreign>(reply)) {
        return "foreign";
    }
    return "read";
}

TEST(SnmpUsm, DerivesTheKeysOfTheSha256Procedure) {
    // Computed independently (Python's hashlib) for the password-to-key and
    // localisation steps with SHA-256.
    const Bytes engine = from_hex("00 00 00 00 00 00 00 00 00 00 00 02");
    // The key comes in two steps: the password alone gives a key that holds for any engine, and
    // localise then binds it to one engine ID.
    auto key = usm::password_key(bytes_of("maplesyrup"));
    ASSERT_TRUE(key);
    EXPECT_EQ(
        pdu::hex(key->bytes),
        pdu::hex(from_hex("ab51014d1e077f6017df2b12bee5f5aa72993177e9bb569c4dff5a4ca0b4afac")));
    EXPECT_EQ(
        pdu::hex(usm::localise(*key, engine).bytes),
        pdu::hex(from_hex("8982e0e549e866db361a6b625d84cccc11162d453ee8ce3a6445c2d6776f0f8b")));
    // One character is enough at this level, and it puts the repetition of the password to its
    // hardest use.
    auto one = usm::password_key(bytes_of("a"));
    ASSERT_TRUE(one);
    EXPECT_EQ(
        pdu::hex(one->bytes),
        pdu::hex(from_hex("9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360")));

    // An empty password has nothing to repeat, so there is no key. Keys::localised needs both
    // passwords and gives nothing if either one is empty.
    EXPECT_FALSE(usm::password_key({}));
    EXPECT_FALSE(usm::Keys::localised(bytes_of("authpass1"), {}, engine));
    EXPECT_FALSE(usm::Keys::localised({}, bytes_of("privpass1"), engine));
    auto keys = usm::Keys::localised(bytes_of("maplesyrup"), bytes_of("maplesyrup"), engine);
    ASSERT_TRUE(keys);
    // The combined call must end at the same key as the two separate steps above.
    EXPECT_EQ(keys->auth.bytes, usm::localise(*key, engine).bytes);
}

TEST(SnmpUsm, VerifiesOnlyAFullTagOfTheRightKey) {
    usm::Key key;
    // The two keys differ in every byte; the changed body further down differs in its last letter
    // only.
    key.bytes.fill(0x11);
    usm::Key other;
    other.bytes.fill(0x12);
    const Bytes body = bytes_of("a message");
    const usm::Tag tag24 = usm::digest(key, body);
    EXPECT_TRUE(usm::verify(key, body, tag24));
    EXPECT_FALSE(usm::verify(other, body, tag24));
    EXPECT_FALSE(usm::verify(key, bytes_of("a messagf"), tag24));
    // These 12 bytes are a correct prefix and are still refused. Accepting them would let the
    // sender choose how much of the tag is compared.
    EXPECT_FALSE(usm::verify(key, body, std::span(tag24).first(12)));
}

TEST(SnmpUsm, RunsAesCfbBothWays) {
    usm::Key key;
    const Bytes k = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    // Fills only the first 16 bytes of the key, which is all that AES-128 takes.
    std::copy(k.begin(), k.end(), key.bytes.begin());
    usm::Vector iv;
    const Bytes v = from_hex("000102030405060708090a0b0c0d0e0f");
    std::copy(v.begin(), v.end(), iv.begin());
    // One block of 16 bytes and five more: CFB needs no padding, so the output has to be 21 bytes
    // long too.
    const Bytes plain = from_hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e");
    Bytes data = plain;
    // Works in place. The last argument chooses the direction: false encrypts, true decrypts.
    usm::cfb(key, iv, data, false);
    EXPECT_EQ(pdu::hex(data), pdu::hex(from_hex("3b3fd92eb72dad20333449f8e83cfb4a c8a64537a0")));

    Bytes back = data;
    usm::cfb(key, iv, back, true);
    EXPECT_EQ(back, plain);

    // The first block depends on the vector alone; the feedback differs after.
    Bytes wrong_way = data;
    // Encrypting the ciphertext restores block one, as the same key stream is applied twice. Its
    // output, now plaintext, is then fed back where decryption would feed the ciphertext, so block
    // two comes out wrong. A test with a single block could not tell the directions apart.
    usm::cfb(key, iv, wrong_way, false);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 16, wrong_way.begin()));
    EXPECT_FALSE(std::equal(plain.begin() + 16, plain.end(), wrong_way.begin() + 16));

    // The vector is the boots and the time as four big-endian bytes each, followed by the eight
    // bytes of salt, 16 in all.
    EXPECT_EQ(pdu::hex(usm::vector(1, 0x01020304, from_hex("AA BB CC DD EE FF 00 11"))),
              "00 00 00 01 01 02 03 04 AA BB CC DD EE FF 00 11");
}

TEST(SnmpCommunity, TakesOnlyTheV2cResponseToItsRequest) {
    const Bytes value = binding(sys_name, tag::OctetString, bytes_of("host"));
    // The version is the number on the wire: 0 is SNMPv1, 1 is v2c and 3 is SNMPv3.
    const auto v2c = [&](std::int64_t version, std::string_view name, const Bytes& pdu) {
        return element(tag::Sequence,
                       concat({integer(version), element(tag::OctetString, bytes_of(name)), pdu}));
    };
    struct Case {
        const char* name;
        Bytes datagram;
        std::string outcome;
    };
    // The community of a reply is not compared, so "private" is read as well. A different request
    // id makes the datagram foreign, meant for some other request, and not a failure; a wrong
    // version, a report or a trailing byte is a failure.
    const Case cases[] = {
        {"the response", v2c(1, "public", pdu_bytes(tag::Response, 77, {value})), "read"},
        {"another community", v2c(1, "private", pdu_bytes(tag::Response, 77, {value})), "read"},
        {"another request id", v2c(1, "public", pdu_bytes(tag::Response, 78, {value})), "foreign"},
        {"SNMPv1", v2c(0, "public", pdu_bytes(tag::Response, 77, {value})),
         "the SNMP reply cannot be read"},
        {"version 3", v2c(3, "public", pdu_bytes(tag::Response, 77, {value})),
         "the SNMP reply cannot be read"},
        {"a report", v2c(1, "public", pdu_bytes(tag::Report, 77, {value})),
         "the SNMP reply cannot be read"},
        {"a trailing byte",
         concat({v2c(1, "public", pdu_bytes(tag::Response, 77, {value})), from_hex("00")}),
         "the SNMP reply cannot be read"},
        {"not BER", bytes_of("hello"), "the SNMP reply cannot be read"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_text(community::response(c.datagram, 77)), c.outcome) << c.name;
    }
    // The outer length 26 is 38: three bytes of version, eight of community and 27 of PDU. The
    // request id 77 appears as 4D.
    auto request = community::request(bytes_of("public"), sys_name, 77);
    ASSERT_TRUE(request);
    EXPECT_EQ(pdu::hex(request->bytes()),
              pdu::hex(concat({from_hex("30 26 02 01 01 04 06"), bytes_of("public"),
                               from_hex("A0 19 02 01 4D 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 "
                                        "01 02 01 01 05 00 05 00")})));
    // An OID that BER cannot carry yields no request at all.
    EXPECT_FALSE(community::request(bytes_of("public"), std::vector<std::uint32_t>{3, 1}, 77));
}

// An agent's side of the exchange, built from the same pieces.
struct Agent {
    // The keys below are localised for these same bytes, written out a second time; the two must
    // be changed together, or replies would be signed with keys for another engine.
    Bytes engine_id = from_hex("80 00 1F 88 04 61 62 63");
    std::uint32_t boots = 3;
    std::uint32_t time = 1200;
    Bytes user = bytes_of("probe");
    usm::Keys keys = *usm::Keys::localised(bytes_of("authpass1"), bytes_of("privpass1"),
                                           from_hex("80 00 1F 88 04 61 62 63"));

    message::Engine engine() const { return {engine_id, boots, time}; }

    // A reply message; `sign` and `encrypt` as the flags say.
    Bytes reply(std::int32_t msg_id, std::uint8_t flags, const Bytes& pdu,
                std::size_t auth_size = usm::tag_size,
                Bytes salt = from_hex("01 02 03 04 05 06 07 08"), std::int64_t reply_time = -1,
                Bytes reply_engine = {}) const {
        // Empty stands for the agent's own engine ID, and a negative time for its own time. With
        // another engine ID the agent's keys stay in use, so that reply still carries a matching
        // tag and only the ID is different.
        const Bytes engine_bytes = reply_engine.empty() ? engine_id : reply_engine;
        const std::int64_t t = reply_time < 0 ? time : reply_time;
        Bytes scoped = owned(message::scoped(engine_bytes, pdu));
        Bytes data;
        if (flags & usm::flag_priv) {
            // The vector uses the same boots, time and salt as the message will state, since the
            // receiver rebuilds it from those fields. The cast keeps 2147483648 intact, as it
            // still fits 32 unsigned bits.
            usm::cfb(keys.privacy, usm::vector(boots, static_cast<std::uint32_t>(t), salt), scoped,
                     false);
            // Encrypted data travels inside an OCTET STRING, while plain data stays the SEQUENCE
            // that it is.
            data = element(tag::OctetString, scoped);
        } else {
            data = scoped;
        }
        // The digest is taken over the whole message with zeros where the tag will go, so the
        // placeholder must already have the tag's final size.
        const Bytes auth(auth_size, 0);
        // The security parameters by hand, so that a time past 31 bits fits.
        const Bytes params = element(
            tag::OctetString,
            element(
                tag::Sequence,
                concat({element(tag::OctetString, engine_bytes), integer(boots), integer(t),
                        element(tag::OctetString, user), element(tag::OctetString, auth),
                        element(tag::OctetString, (flags & usm::flag_priv) ? salt : Bytes{})})));
        Bytes whole = owned(message::message(msg_id, flags, params, data));
        if (flags & usm::flag_auth) {
            // Parsed only to find where the tag lies; the offset counts from the start of the
            // message, so it can index it directly. The result is used unchecked, so parse has to
            // let through the odd signed replies built here, such as a time of 2^31 or a 16-byte
            // salt, and leave their refusal to response.
            auto parsed = message::parse(whole);
            const usm::Tag t24 = usm::digest(keys.auth, whole);
            // Runs after the digest, which needs the zeros. With an auth_size of 12 it writes the
            // first 12 bytes of the right tag, so the length is the only thing wrong with that
            // reply.
            std::copy_n(t24.begin(), std::min(auth_size, usm::tag_size),
                        whole.begin() + static_cast<std::ptrdiff_t>(parsed->auth.offset));
        }
        return whole;
    }
};

TEST(SnmpMessage, LearnsTheEngineFromAPlainReport) {
    Agent agent;
    // Discovery is answered by a report, not a response: the engine's data is in the security
    // parameters around it.
    const Bytes report =
        pdu_bytes(tag::Report, 12, {binding(usm_stats(4), tag::Counter32, from_hex("01"))});
    // Puts the engine ID in both the security parameters and the scoped PDU, and leaves user, tag
    // and salt empty. Nothing is signed, even when the flags say so.
    const auto discovery_reply = [&](const Bytes& engine_id, std::uint8_t flags, const Bytes& pdu,
                                     std::int64_t boots = 3) {
        const Bytes params = element(
            tag::OctetString,
            element(tag::Sequence,
                    concat({element(tag::OctetString, engine_id), integer(boots), integer(1200),
                            element(tag::OctetString, {}), element(tag::OctetString, {}),
                            element(tag::OctetString, {})})));
        return owned(message::message(41, flags, params, owned(message::scoped(engine_id, pdu))));
    };
    struct Case {
        const char* name;
        Bytes datagram;
        std::string outcome;
    };
    // Engine IDs of 5 and 32 bytes are accepted, 4 and 33 are not. Boots must be neither negative
    // nor past 2147483647, so 2^31 is the first value refused at the top. A set authentication bit
    // is refused, as no key can exist before the engine is known.
    const Case cases[] = {
        {"the report", discovery_reply(agent.engine_id, 0, report), "read"},
        {"a 5-byte engine ID", discovery_reply(Bytes(5, 1), 0, report), "read"},
        {"a 32-byte engine ID", discovery_reply(Bytes(32, 1), 0, report), "read"},
        {"a 4-byte engine ID", discovery_reply(Bytes(4, 1), 0, report),
         "the SNMP reply cannot be read"},
        {"a 33-byte engine ID", discovery_reply(Bytes(33, 1), 0, report),
         "the SNMP reply cannot be read"},
        {"the authentication bit", discovery_reply(agent.engine_id, usm::flag_auth, report),
         "the SNMP reply cannot be read"},
        {"a response instead",
         discovery_reply(agent.engine_id, 0, pdu_bytes(tag::Response, 12, {})),
         "the SNMP reply cannot be read"},
        {"negative boots", discovery_reply(agent.engine_id, 0, report, -1),
         "the SNMP reply cannot be read"},
        {"boots past 31 bits", discovery_reply(agent.engine_id, 0, report, 2147483648LL),
         "the SNMP reply cannot be read"},
        {"a v2c message",
         element(tag::Sequence,
                 concat({integer(1), element(tag::OctetString, bytes_of("public")), report})),
         "the SNMP reply cannot be read"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_text(message::engine(c.datagram, 41)), c.outcome) << c.name;
    }
    // The same report under another message id belongs to some other exchange, so it is foreign
    // and not an error.
    EXPECT_EQ(failure_text(message::engine(discovery_reply(agent.engine_id, 0, report), 42)),
              "foreign");
    auto engine = message::engine(discovery_reply(agent.engine_id, 0, report), 41);
    ASSERT_TRUE(std::holds_alternative<message::Engine>(engine));
    EXPECT_EQ(std::get<message::Engine>(engine).id, agent.engine_id);
    EXPECT_EQ(std::get<message::Engine>(engine).boots, 3u);
    EXPECT_EQ(std::get<message::Engine>(engine).time, 1200u);

    const ber::Buffer sent = message::discovery(41, 12);
    auto parsed = message::parse(sent.bytes());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->msg_id, 41);
    // Only the reportable bit is set, which asks the agent for a report; nothing is signed or
    // encrypted, so the data below is a plain SEQUENCE.
    EXPECT_EQ(parsed->flags, 0x04);
    EXPECT_TRUE(parsed->engine_id.empty() && parsed->user.empty() && parsed->auth.content.empty());
    EXPECT_EQ(parsed->data.tag, tag::Sequence);
}

TEST(SnmpMessage, TakesOnlyAnAuthenticatedReplyFromTheDiscoveredEngine) {
    Agent agent;
    const Bytes value = binding(sys_name, tag::OctetString, bytes_of("host"));
    const Bytes response = pdu_bytes(tag::Response, 99, {value});
    const std::uint8_t auth_priv = usm::flag_auth | usm::flag_priv;
    struct Case {
        const char* name;
        Bytes datagram;
        std::string outcome;
    };
    // A signed reply need not be encrypted, but a response must be signed. Reports are taken
    // unsigned, because an agent that does not know the user has no key to sign with, and their
    // request id may differ: the wrong digest report carries 0. A wrong message id makes the
    // datagram foreign, while a wrong request id inside a matching message is a failure. Only
    // known counters get a text of their own; other reports, or one without bindings, are "an
    // unexpected report".
    const Case cases[] = {
        {"the reply", agent.reply(51, auth_priv, response), "read"},
        {"signed, not encrypted", agent.reply(51, usm::flag_auth, response), "read"},
        {"another message id", agent.reply(52, auth_priv, response), "foreign"},
        {"another request id", agent.reply(51, auth_priv, pdu_bytes(tag::Response, 98, {value})),
         "the SNMP reply cannot be read"},
        {"unknown user name, unsigned",
         agent.reply(
             51, 0,
             pdu_bytes(tag::Report, 99, {binding(usm_stats(3), tag::Counter32, from_hex("01"))})),
         "the agent refused the request: unknown user name"},
        {"wrong digest, unsigned",
         agent.reply(
             51, 0,
             pdu_bytes(tag::Report, 0, {binding(usm_stats(5), tag::Counter32, from_hex("01"))})),
         "the agent refused the request: wrong digest"},
        {"not in time window, signed",
         agent.reply(
             51, usm::flag_auth,
             pdu_bytes(tag::Report, 99, {binding(usm_stats(2), tag::Counter32, from_hex("01"))})),
         "the agent refused the request: not in time window"},
        {"another report",
         agent.reply(
             51, 0,
             pdu_bytes(tag::Report, 99, {binding(sys_name, tag::Counter32, from_hex("01"))})),
         "the agent refused the request: an unexpected report"},
        {"a report without bindings", agent.reply(51, 0, pdu_bytes(tag::Report, 99, {})),
         "the agent refused the request: an unexpected report"},
        {"an unsigned response", agent.reply(51, 0, response),
         "the SNMP reply was not authenticated"},
        {"a 12-byte tag", agent.reply(51, auth_priv, response, 12),
         "the SNMP reply failed authentication"},
        {"another engine",
         agent.reply(51, auth_priv, response, usm::tag_size, from_hex("01 02 03 04 05 06 07 08"),
                     -1, from_hex("80 00 1F 88 04 61 62 64")),
         "the SNMP reply cannot be read"},
        {"a 16-byte salt", agent.reply(51, auth_priv, response, usm::tag_size, Bytes(16, 1)),
         "the SNMP reply cannot be read"},
        {"time past 31 bits",
         agent.reply(51, auth_priv, response, usm::tag_size, from_hex("01 02 03 04 05 06 07 08"),
                     2147483648LL),
         "the SNMP reply cannot be read"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_text(message::response(c.datagram, agent.keys, agent.engine(), agent.user,
                                                 51, 99)),
                  c.outcome)
            << c.name;
    }

    Bytes tampered = agent.reply(51, auth_priv, response);
    // The last byte lies in the encrypted data. The outcome names authentication and not an
    // unreadable reply, so the tag has to be checked before the content is decrypted and parsed.
    tampered.back() ^= 0x01;
    EXPECT_EQ(
        failure_text(message::response(tampered, agent.keys, agent.engine(), agent.user, 51, 99)),
        "the SNMP reply failed authentication");
    Agent stranger;
    // Only the authentication password differs. This reply would decrypt correctly with the
    // agent's privacy key, so the tag alone can give it away.
    stranger.keys =
        *usm::Keys::localised(bytes_of("otherpass"), bytes_of("privpass1"), agent.engine_id);
    EXPECT_EQ(failure_text(message::response(stranger.reply(51, auth_priv, response), agent.keys,
                                             agent.engine(), agent.user, 51, 99)),
              "the SNMP reply failed authentication");

    // Takes the accepted reply on to the judgement, which shows that the decrypted PDU still holds
    // the agent's value.
    auto read = message::response(agent.reply(51, auth_priv, response), agent.keys, agent.engine(),
                                  agent.user, 51, 99);
    ASSERT_TRUE(std::holds_alternative<pdu::Pdu>(read));
    EXPECT_TRUE(pdu::judge(std::get<pdu::Pdu>(read), sys_name, std::string("host")));
}

TEST(SnmpMessage, SendsTheGetSignedAndEncrypted) {
    Agent agent;
    // A fixed salt, so that the test can find it in the message and rebuild the vector from it.
    const usm::Salt salt{9, 8, 7, 6, 5, 4, 3, 2};
    auto sent = message::get(agent.keys, agent.engine(), agent.user, sys_name, 61, 62, salt);
    ASSERT_TRUE(sent);
    const Bytes wire = owned(*sent);
    auto parsed = message::parse(wire);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->msg_id, 61);
    // All three bits: authentication 01, privacy 02 and reportable 04.
    EXPECT_EQ(parsed->flags, 0x07);
    EXPECT_EQ(std::vector(parsed->engine_id.begin(), parsed->engine_id.end()), agent.engine_id);
    EXPECT_EQ(parsed->boots, 3);
    EXPECT_EQ(parsed->time, 1200);
    EXPECT_EQ(std::vector(parsed->user.begin(), parsed->user.end()), agent.user);
    // The salt is sent in the clear, since the agent cannot form the vector for decryption without
    // it.
    EXPECT_EQ(std::vector(parsed->privacy.begin(), parsed->privacy.end()),
              Bytes(salt.begin(), salt.end()));
    // 65507 as an INTEGER, the largest message the probe offers to take; it is also the largest
    // UDP payload over IPv4. The leading 00 keeps it positive.
    const Bytes max_size = from_hex("02 03 00 FF E3");
    EXPECT_NE(std::search(wire.begin(), wire.end(), max_size.begin(), max_size.end()), wire.end());

    // The tag verifies over the message with its own bytes zeroed.
    ASSERT_EQ(parsed->auth.content.size(), usm::tag_size);
    const Bytes received(parsed->auth.content.begin(), parsed->auth.content.end());
    // A second copy is cleared, so that the message as sent stays intact for the steps after.
    Bytes zeroed = wire;
    std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(parsed->auth.offset), usm::tag_size,
                0);
    EXPECT_TRUE(usm::verify(agent.keys.auth, zeroed, received));

    // The agent decrypts a GetRequest for the object under the engine's ID.
    ASSERT_EQ(parsed->data.tag, tag::OctetString);
    Bytes plain(parsed->data.content.begin(), parsed->data.content.end());
    // 3 and 1200 are the agent's boots and time. The vector must match the one used for encryption
    // in all of its parts, or the first block already comes out as noise.
    usm::cfb(agent.keys.privacy, usm::vector(3, 1200, salt), plain, true);
    ber::Reader r(plain);
    auto scoped = r.expect(tag::Sequence);
    ASSERT_TRUE(scoped);
    ber::Reader inside = ber::Reader::inside(*scoped);
    // The order is fixed: the context engine ID, then the context name, which the probe leaves
    // empty, then the PDU.
    auto context_engine = inside.octets();
    auto context_name = inside.octets();
    ASSERT_TRUE(context_engine && context_name);
    EXPECT_EQ(std::vector(context_engine->begin(), context_engine->end()), agent.engine_id);
    EXPECT_TRUE(context_name->empty());
    auto request = inside.expect(tag::GetRequest);
    ASSERT_TRUE(request);
    // Compares the content alone, as expect has already checked the tag. The request id 62 is 3E;
    // the message id 61 belongs to the outer header and does not appear here.
    EXPECT_EQ(pdu::hex(Bytes(request->content.begin(), request->content.end())),
              pdu::hex(from_hex(
                  "02 01 3E 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 01 02 01 01 05 00 05 00")));

    // As with v2c, an OID that cannot be encoded gives no message, even though keys, engine and
    // user are all in order.
    EXPECT_FALSE(message::get(agent.keys, agent.engine(), agent.user,
                              std::vector<std::uint32_t>{3, 1}, 61, 62, salt));
}

}  // namespace
