// testConnection through the API against real servers: OpenSSH with its
// keys and accounts, xrdp, Xvnc and a server that never answers. Keys and
// certificates the tests see are compared with what ssh-keygen and openssl
// print.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <ostream>
#include <string>

#include "fleet/credentials/credentials.hpp"
#include "fleet/trust/store.hpp"
#include "fleet/trust/tools.hpp"
#include "peers.hpp"
#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"
#include "testing/sshd.hpp"

namespace hub::fleet::sessions::connection_test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using credentials::secret::Secret;
using credentials::ssh::SshSecret;
using pelko::testing::Login;
using pelko::testing::NetnsHost;
using pelko::testing::SshdHost;
using pelko::testing::SshdOptions;
using trust::public_key::PublicKey;

// A fixed time for stored keys and certificates, so what the tests store does not depend on when
// they run.
const trust::StoredTime kSeen{std::chrono::seconds(1'700'000'000)};

// Cuts the base64 field out of a public key line, which reads "type base64 comment": it starts
// after the first space and ends before the second. Without a comment the second find gives npos,
// and substr then runs to the end of the string. The result is dereferenced unchecked, so the line
// must hold a valid key.
PublicKey key_in(const std::string& line) {
    const auto first = line.find(' ') + 1;
    return *PublicKey::from_base64(line.substr(first, line.find(' ', first) - first));
}

// outcome() reads its fields with at(), which throws when a member is absent, so a field used
// there has to stay in this selection. The fingerprints and the subject are read by the tests
// themselves.
constexpr const char* kSelection =
    "reachable authenticated hostKey { algorithm fingerprintSha256 } hostKeyChanged "
    "serverCertificate { fingerprintSha256 subject } certificateChanged certificateMatched "
    "message";

// Shared ground for the connection tests. A test first seeds devices with the plain add(), then,
// inside with_hub, stores trust and passwords with the coroutines, sends the mutation with test()
// and compares the one-line outcome() of the answer. What a device has accepted or stored is thus
// decided per test.
class ConnectionTests : public test_support::SignedInApi {
  protected:
    // The base set-up has to be called by hand because this override replaces it. The site comes
    // after it and before a test body runs, since add() places its devices in lab_.
    void SetUp() override {
        SignedInApi::SetUp();
        lab_ = inv::add_site(db(), "lab", "198.51.100.0/24");
    }

    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }

    // Sets the host and the SSH user name and stores no key, certificate or password; a test adds
    // those separately. The user name must match the account that with_alice() gives the server,
    // or the sign-in cases would be refused.
    ids::DeviceId add(const std::string& name, const std::string& host) {
        inv::DeviceSeed seed;
        seed.host = host;
        seed.ssh_username = "alice";
        return inv::add_device(db(), lab_, name, seed);
    }

    // Records the key as the one accepted for the device, on behalf of the test operator, in a
    // transaction of its own. The commit comes before the coroutine ends, so a test that awaits
    // this can rely on the key being stored.
    asio::awaitable<void> accept_key(ids::DeviceId id, PublicKey key) {
        auto tx = co_await hub_.pool().begin();
        EXPECT_TRUE(tx.has_value());
        const auto who = *ids::OperatorId::parse(test_support::test_operator_id);
        trust::HostKey accepted{std::move(key), kSeen};
        auto put = co_await trust::put_host_key(*tx, std::move(accepted), id, who, kSeen);
        EXPECT_TRUE(put.has_value());
        EXPECT_TRUE((co_await tx->commit()).has_value());
    }

    // The two optional values stay empty and just the fingerprint is given, so a
    // certificateMatched answer in the RDP test cannot rest on anything else about the
    // certificate.
    asio::awaitable<void> accept_certificate(ids::DeviceId id, std::string fingerprint) {
        auto tx = co_await hub_.pool().begin();
        EXPECT_TRUE(tx.has_value());
        const auto who = *ids::OperatorId::parse(test_support::test_operator_id);
        trust::ServerCertificate accepted{std::move(fingerprint), std::nullopt, std::nullopt,
                                          kSeen};
        auto put = co_await trust::put_server_certificate(*tx, std::move(accepted), id, who);
        EXPECT_TRUE(put.has_value());
        EXPECT_TRUE((co_await tx->commit()).has_value());
    }

    // bound_host is the address the password is tied to, passed apart from the device's own host
    // so that the two can differ. The device "moved" uses this: it lives at the sshd address while
    // its password is bound to old.lab, and the hub then holds the password back.
    asio::awaitable<void> store_password(ids::DeviceId id, std::string bound_host,
                                         std::string password) {
        auto conn = co_await hub_.pool().acquire();
        EXPECT_TRUE(conn.has_value());
        credentials::DeviceBinding binding(id, bound_host);
        SshSecret secret(credentials::ssh::Password{Secret(password)});
        auto stored =
            co_await credentials::store_ssh(*conn, *hub_.vault(), binding, std::move(secret));
        EXPECT_TRUE(stored.has_value());
    }

    // Runs the mutation with the fixture's own bearer_ token and hands back the parsed body. The
    // input travels as the GraphQL variable i, so a case can send a wrongly shaped value without
    // changing the query text. A test of other tokens has to post by itself.
    asio::awaitable<json::value> test(json::object input) {
        json::object vars{{"i", std::move(input)}};
        auto answer = co_await hub_.post(std::string("mutation($i: ConnectionTestInput!) { "
                                                     "testConnection(input: $i) { ") +
                                             kSelection + " } }",
                                         vars, test_support::Headers(bearer_));
        co_return answer.json;
    }

    // The result, or "CODE: message [field: message]..." of the error.
    static std::string outcome(const json::value& answer) {
        // Errors are looked at first, because a failed mutation may come with no usable data to
        // read. The first error alone is rendered.
        if (answer.as_object().contains("errors")) {
            const auto& error = answer.at("errors").at(0);
            std::string out = std::string(error.at("extensions").at("code").as_string()) + ": " +
                              std::string(error.at("message").as_string());
            // The fields are optional: a refused host yields "VALIDATION: ... [host: ...]", while
            // an unknown device or a forbidden token ends after the message.
            if (const auto* f = error.at("extensions").as_object().if_contains("fields")) {
                for (const auto& e : f->as_array()) {
                    out += " [" + std::string(e.at("field").as_string()) + ": " +
                           std::string(e.at("message").as_string()) + "]";
                }
            }
            return out;
        }
        const auto& r = answer.at("data").at("testConnection");
        std::string flags;
        // The order here is part of what the cases expect: true flags in this order, then hostKey,
        // then serverCertificate, then the bar. A changed key reads "reachable hostKeyChanged
        // hostKey | ...", and an answer with nothing set starts with the bar itself.
        for (const char* flag : {"reachable", "authenticated", "hostKeyChanged",
                                 "certificateChanged", "certificateMatched"}) {
            if (r.at(flag).as_bool()) {
                flags += std::string(flag) + " ";
            }
        }
        // The cases expect the key itself when it is new or differs from the accepted one, and
        // null when it matches, so its presence is worth a word in the outcome.
        if (!r.at("hostKey").is_null()) {
            flags += "hostKey ";
        }
        if (!r.at("serverCertificate").is_null()) {
            flags += "serverCertificate ";
        }
        return flags + "| " + std::string(r.at("message").as_string());
    }

    ids::SiteId lab_;
};

// The password has to equal the one the sign-in test stores and sends; a difference would turn its
// successful cases into refusals.
SshdOptions with_alice() {
    return SshdOptions{.users = {{.name = "alice", .password = "correct horse"}}};
}

// Five devices share one server and differ in what is stored for them, so a different outcome
// comes from the stored state and not from the peer. The device "unaccepted" even has a usable
// password, which shows that the missing host key is what stops the sign-in.
TEST_F(ConnectionTests, SshSignsInOnlyToTheAcceptedKey) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(with_alice());
    const std::string at = sshd.address();
    const PublicKey ecdsa = key_in(sshd.host_key_line("ecdsa"));
    const auto signs_in = add("signs-in", at);
    const auto bare = add("bare", at);
    const auto moved = add("moved", at);
    const auto rotated = add("rotated", at);
    const auto unaccepted = add("unaccepted", at);
    const std::string new_key =
        "reachable hostKey | The hub has not accepted this host key yet. Compare its fingerprint "
        "with the device's own, then accept it to sign in. An unsaved device must be saved first.";
    // Sent as the form's credential, this takes the place of the stored one for a single test.
    // That is how "moved" signs in although its stored password is bound to another host.
    const json::object password{{"password", "correct horse"}};
    struct Case {
        const char* what;
        json::object input;
        std::string outcome;
        bool signs_in;  // sshd saw a sign-in request
    };
    const std::vector<Case> cases = {
        {"accepted key and stored password",
         {{"deviceId", signs_in.to_string()}},
         "reachable authenticated | Connected and signed in.",
         true},
        {"a wrong form password",
         {{"deviceId", signs_in.to_string()}, {"credential", {{"password", "wrong"}}}},
         "reachable | The device refused the credential.",
         true},
        {"no stored secret",
         {{"deviceId", bare.to_string()}},
         "reachable | The host key is the accepted one, but the hub holds no credential for "
         "this device.",
         false},
        {"a secret for another host",
         {{"deviceId", moved.to_string()}},
         "reachable | The host key is the accepted one, but the device's address changed "
         "after its SSH credential was entered, so no credential was sent. Enter the "
         "credential again.",
         false},
        {"the form's credential instead",
         {{"deviceId", moved.to_string()}, {"credential", password}},
         "reachable authenticated | Connected and signed in.",
         true},
        {"a rotated key",
         {{"deviceId", rotated.to_string()}},
         "reachable hostKeyChanged hostKey | The device presented a different host key from "
         "the one accepted. No credential was sent. Accept the new key only if you know why "
         "it changed.",
         false},
        {"no accepted key, a form credential",
         {{"deviceId", unaccepted.to_string()}, {"credential", password}},
         new_key,
         false},
        {"a form's host with a credential",
         {{"host", at}, {"credential", password}},
         new_key,
         false},
    };
    // Named: GCC 12 can destroy temporaries of a co_await expression twice.
    const std::string secret = "correct horse";
    const std::string old_host = "old.lab";
    // Also a key of this very server, but the hub is shown the ECDSA one. Accepting this key for
    // "rotated" therefore produces a changed key without a second server.
    const PublicKey ed25519 = key_in(sshd.host_key_line("ed25519"));
    const json::object form_only{{"host", at}};
    with_hub([&]() -> asio::awaitable<void> {
        co_await accept_key(signs_in, ecdsa);
        co_await store_password(signs_in, at, secret);
        co_await accept_key(bare, ecdsa);
        co_await accept_key(moved, ecdsa);
        co_await store_password(moved, old_host, secret);
        co_await accept_key(rotated, ed25519);
        co_await store_password(rotated, at, secret);
        co_await store_password(unaccepted, at, secret);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // One sshd serves the whole loop, so its log also holds the earlier cases. The length
            // taken here marks where this case begins: after 500 characters of older log, reading
            // starts at offset 500. This relies on the log being appended to and not rewritten.
            const std::string before = sshd.log();
            auto answer = co_await test(c.input);
            EXPECT_EQ(outcome(answer), c.outcome) << json::serialize(answer);
            if (c.signs_in) {
                EXPECT_TRUE(sshd.wait_for_log("Received disconnect")) << sshd.log();
            }
            const std::string seen = sshd.log().substr(before.size());
            // Checked in both directions: a sign-in request must show up where one is expected and
            // must be absent elsewhere. A password sent to a server with an unaccepted key would
            // fail here even if the message were right.
            EXPECT_EQ(seen.find("userauth-request") != std::string::npos, c.signs_in) << seen;
        }
        // What the form's test saw is the server's ECDSA key, and it is
        // kept for the operator to accept.
        auto answer = co_await test(form_only);
        const auto printed =
            trust::test::shell("ssh-keygen -l -E sha256 -f " + sshd.path("ssh_host_ecdsa_key.pub"));
        // ssh-keygen prints size, fingerprint, comment and type, split by spaces, and the second
        // field is wanted. In "256 SHA256:abc host" the spaces are at 3 and 14, so the cut starts
        // at 4 and takes 14 - 3 - 1 = 10 characters, "SHA256:abc".
        const std::string fingerprint =
            printed.substr(printed.find(' ') + 1,
                           printed.find(' ', printed.find(' ') + 1) - printed.find(' ') - 1);
        EXPECT_EQ(json::serialize(
                      answer.at("data").at("testConnection").at("hostKey").at("fingerprintSha256")),
                  json::serialize(json::value(fingerprint)));
        // The form named no port, so the sighting is filed under the SSH default, 22. Looking it
        // up with the same address and port is what finds the key again.
        auto kept =
            hub_.sightings().observed(trust::sightings::Endpoint::make(at, 22), hub_.clock().now());
        // The usual ASSERT macros leave with a plain return, which a coroutine may not contain,
        // hence this variant. It must stand before the dereference of kept.
        PELKO_CO_ASSERT(kept.has_value());
        EXPECT_EQ(kept->value, ecdsa);
    });
}

// These inputs fail with an error before a peer matters, so no server is started and root is not
// needed. They cover refused addresses under two protocols, unknown devices, and values of the
// wrong shape.
TEST_F(ConnectionTests, RefusesWhatCannotBeTestedBeforeAnyProbe) {
    // Well formed on purpose: a malformed id would be turned down as invalid input, while this one
    // gets as far as the device lookup and ends in NOT_FOUND.
    const std::string unknown = "01900000-0000-7000-8000-00000000beef";
    struct Case {
        json::object input;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {{{"host", "127.0.0.1"}},
         "VALIDATION: Some input is not valid. [host: The host resolves to a loopback, "
         "link-local, multicast or unspecified address, or to one in a network the hub "
         "refuses (PELKO_PROBE_DENY). Enter the address the device has on its network.]"},
        {{{"host", "127.0.0.1"}, {"protocol", "VNC"}},
         "VALIDATION: Some input is not valid. [host: The host resolves to a loopback, "
         "link-local, multicast or unspecified address, or to one in a network the hub "
         "refuses (PELKO_PROBE_DENY). Enter the address the device has on its network.]"},
        // Outside the test hosts' networks, which alone the tests' hubs reach.
        {{{"host", "10.10.0.5"}},
         "VALIDATION: Some input is not valid. [host: The host resolves to a loopback, "
         "link-local, multicast or unspecified address, or to one in a network the hub "
         "refuses (PELKO_PROBE_DENY). Enter the address the device has on its network.]"},
        {{{"deviceId", unknown}}, "NOT_FOUND: No such device " + unknown + "."},
        {{{"deviceId", unknown}, {"protocol", "RDP"}},
         "NOT_FOUND: No such device " + unknown + "."},
        {{{"host", "nas"},
          {"ssh", {{"enabled", true}, {"port", "22"}, {"username", "u"}, {"auth", "PASSWORD"}}}},
         "VALIDATION: Failed to parse \"ConnectionTestInput\": the connection test input "
         "does not have the expected shape. [input: Send deviceId, or host with optional "
         "settings for the protocol, and for SSH optionally a password or a private key as "
         "the credential.]"},
        {{{"host", "nas"}, {"protocol", "TELNET"}},
         "VALIDATION: Failed to parse \"ConnectionTestInput\": the connection test input "
         "does not have the expected shape. [input: Send deviceId, or host with optional "
         "settings for the protocol, and for SSH optionally a password or a private key as "
         "the credential.]"},
    };
    with_hub([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            auto answer = co_await test(c.input);
            EXPECT_EQ(outcome(answer), c.outcome) << json::serialize(answer);
        }
    });
}

TEST_F(ConnectionTests, RunsForWritingHoldersOnly) {
    using fleet::access::AccessKind;
    using fleet::access::AccessScope;
    // The same refused address goes out with each token. The writing key is recognised by the
    // address error, which shows it got past the access check; the other two get FORBIDDEN
    // instead, so access is decided before the host is judged. No server has to run for this.
    const json::object loopback{{"host", "127.0.0.1"}};
    const std::string ran =
        "VALIDATION: Some input is not valid. [host: The host resolves to a loopback, "
        "link-local, multicast or unspecified address, or to one in a network the hub refuses "
        "(PELKO_PROBE_DENY). Enter the address the device has on its network.]";
    struct Holder {
        const char* what;
        AccessKind kind;
        AccessScope scope;
        std::string outcome;
    };
    const std::vector<Holder> holders = {
        {"an API key that may write", AccessKind::ApiKey, AccessScope::Write, ran},
        {"a read-only API key", AccessKind::ApiKey, AccessScope::Read,
         "FORBIDDEN: This token may only read."},
        {"a builder token", AccessKind::Builder, AccessScope::Builder,
         "FORBIDDEN: A builder token may only claim and report build jobs."},
    };
    with_hub([&]() -> asio::awaitable<void> {
        for (const auto& h : holders) {
            SCOPED_TRACE(h.what);
            const test_support::TokenRequest request(h.kind, h.scope);
            auto token = co_await hub_.issue(request);
            json::object vars{{"i", loopback}};
            auto answer = co_await hub_.post(std::string("mutation($i: ConnectionTestInput!) { "
                                                         "testConnection(input: $i) { ") +
                                                 kSelection + " } }",
                                             vars, test_support::Headers(token.bearer()));
            EXPECT_EQ(outcome(answer.json), h.outcome) << answer.body;
        }
    });
}

// One xrdp server is asked three times: through the form with nothing accepted, as a device that
// accepted its certificate, and as a device that accepted another. The expected fingerprint comes
// from openssl, so the hub's own hashing is checked against an independent result.
TEST_F(ConnectionTests, RdpReadsTheCertificateAndComparesItWithTheAcceptedOne) {
    PELKO_SKIP_UNLESS_ROOT();
    trust::test::Scratch dir("pelko-xrdp-api");
    // The certificate has to be in the directory before xrdp is started with it, and before
    // openssl reads cert.pem for the fingerprint.
    peers::make_certificate(dir);
    NetnsHost host;
    peers::start_xrdp(host, dir);
    const std::string fingerprint = peers::openssl_fingerprint(dir.path("cert.pem"));
    const auto matching = add("matching", host.address());
    const auto changed = add("changed", host.address());
    // Builds a fingerprint of the right form that differs from the server's. The first byte is
    // already there, so the loop runs from 1 to 31 and leaves 32 byte pairs with 31 colons, 95
    // characters, as long as a written SHA-256 fingerprint.
    std::string other_fingerprint = "00";
    for (int i = 1; i < 32; ++i) {
        other_fingerprint += ":00";
    }
    // For RDP the form's secret goes under password, where SSH uses credential. It is sent here to
    // show that the test still ends without a sign-in.
    const json::object form_input{
        {"host", host.address()}, {"protocol", "RDP"}, {"password", {{"password", "unused"}}}};
    const json::object matching_input{{"deviceId", matching.to_string()}, {"protocol", "RDP"}};
    const json::object changed_input{{"deviceId", changed.to_string()}, {"protocol", "RDP"}};
    with_hub([&]() -> asio::awaitable<void> {
        co_await accept_certificate(matching, fingerprint);
        co_await accept_certificate(changed, other_fingerprint);
        auto form = co_await test(form_input);
        EXPECT_EQ(outcome(form),
                  "reachable serverCertificate | The hub has not accepted this server certificate "
                  "yet. Compare its fingerprint with the device's own, then accept it. An unsaved "
                  "device must be saved first. The hub does not sign in during a test.")
            << json::serialize(form);
        EXPECT_EQ(json::serialize(form.at("data")
                                      .at("testConnection")
                                      .at("serverCertificate")
                                      .at("fingerprintSha256")),
                  json::serialize(json::value(fingerprint)));
        // Self-signed and named for another host than the address asked:
        // read all the same.
        EXPECT_EQ(json::serialize(
                      form.at("data").at("testConnection").at("serverCertificate").at("subject")),
                  "\"CN=rdp.test\"");
        // A match leaves serverCertificate out of the outcome, since there is nothing new to
        // accept; the changed device below gets the certificate back to compare.
        auto same = co_await test(matching_input);
        EXPECT_EQ(outcome(same),
                  "reachable certificateMatched | The server certificate is the accepted one. The "
                  "hub does not sign in during a test, so the credential was not checked.");
        auto other = co_await test(changed_input);
        EXPECT_EQ(outcome(other),
                  "reachable certificateChanged serverCertificate | The device presented a "
                  "different server certificate from the one accepted. Accept the new certificate "
                  "only if you know why it changed. The hub does not sign in during a test.");
        // None of the three inputs sets a port, so the certificate is filed under the RDP default,
        // 3389. It is rendered with colons because that is how the openssl fingerprint is written.
        auto kept = hub_.sightings().observed_certificate(
            trust::sightings::Endpoint::make(host.address(), 3389), hub_.clock().now());
        PELKO_CO_ASSERT(kept.has_value());
        EXPECT_EQ(kept->value.fingerprint.rendered(':'), fingerprint);
    });
}

// Points protocols at the wrong servers: VNC at sshd on 22 and RDP at Xvnc on 5900. Both connect
// but neither counts as reachable, and their message differs from that of port 5999, where nothing
// answers. One saved device on the real VNC server shows the good case.
TEST_F(ConnectionTests, VncKnowsAVncServerOnlyAndRdpAnotherServer) {
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost host;
    peers::start_xvnc(host);
    // No accounts are set up, because this server just has to greet as something other than VNC.
    pelko::testing::SshdHost sshd(SshdOptions{});
    const auto saved = add("vnc", host.address());
    struct Case {
        json::object input;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {{{"deviceId", saved.to_string()}, {"protocol", "VNC"}},
         "reachable | The device answered as a VNC server. The hub does not sign in during a "
         "test; no credential was sent."},
        {{{"host", sshd.address()},
          {"protocol", "VNC"},
          {"vnc", {{"enabled", true}, {"port", 22}}}},
         "| The device did not answer as a VNC server."},
        {{{"host", host.address()},
          {"protocol", "RDP"},
          {"rdp", {{"enabled", true}, {"username", "u"}, {"port", 5900}}}},
         "| The device did not answer as an RDP server."},
        {{{"host", host.address()},
          {"protocol", "VNC"},
          {"vnc", {{"enabled", true}, {"port", 5999}}}},
         "| The device does not answer on that port."},
    };
    with_hub([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            auto answer = co_await test(c.input);
            EXPECT_EQ(outcome(answer), c.outcome) << json::serialize(answer);
        }
    });
}

// A server that takes the connection and never says a word: each protocol
// gives up at its own limit.
struct Silence {
    const char* protocol;
    // Where the silent server listens. The input sends no port, so this must be the protocol's
    // default; otherwise the test would meet a closed port and not the time limit.
    std::uint16_t port;
    // Starts with the bar, as a peer that accepts the connection but stays silent does not count
    // as reachable.
    const char* outcome;
};

// By its protocol, so that the test's name is the same in every build.
void PrintTo(const Silence& silence, std::ostream* out) {
    *out << silence.protocol;
}

// Adds the parameter through WithParamInterface because the fixture already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class SilentServer : public ConnectionTests, public ::testing::WithParamInterface<Silence> {};

TEST_P(SilentServer, RunsOutTheProtocolsLimit) {
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost host;
    trust::test::Scratch dir("pelko-silent");
    peers::answer(host, GetParam().port, "silent", "", dir.path("record"));
    const json::object input{{"host", host.address()}, {"protocol", GetParam().protocol}};
    with_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await test(input);
        EXPECT_EQ(outcome(answer), GetParam().outcome) << json::serialize(answer);
    });
}

// The lambda supplies the last part of the test name, as in
// EachProtocol/SilentServer.RunsOutTheProtocolsLimit/SSH. GoogleTest needs these names to be
// unique and made of letters, digits or underscores, which a new protocol entry must respect.
INSTANTIATE_TEST_SUITE_P(
    EachProtocol, SilentServer,
    ::testing::Values(Silence{"SSH", 22, "| The device did not finish within 10 seconds."},
                      Silence{"RDP", 3389, "| The device did not finish within 8 seconds."},
                      Silence{"VNC", 5900, "| The device did not finish within 8 seconds."}),
    [](const ::testing::TestParamInfo<Silence>& info) { return std::string(info.param.protocol); });

}  // namespace
}  // namespace hub::fleet::sessions::connection_test
