/*
 * Drives the mutations that accept a device's host key or server certificate, mostly as GraphQL
 * requests from a signed-in operator. A test first records a sighting for the device's endpoint,
 * then asks for a fingerprint to be accepted, and finally reads the stored rows and the audit log
 * back with SQL. Time comes from the fixture's clock, so expiry and first-seen times are exact.
 * Refusals are checked for what they leave behind as well as for their message: no audit entry
 * and, where looked at, no stored key.
 */
#include "fleet/trust/graphql/mutation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "fleet/trust/graphql/loaded.hpp"
#include "fleet/trust/tools.hpp"
#include "scalars.hpp"
#include "support/answer.hpp"
#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"

namespace hub::fleet::trust::graphql {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using test_support::Login;
using test_support::inventory::add_device;
using test_support::inventory::add_site;

// Different fills make different keys of the same algorithm, so a test can tell "another key" from
// "the same key again". The result is dereferenced unchecked: the blob has to be well formed.
public_key::PublicKey key_of(std::uint8_t fill) {
    return *public_key::PublicKey::from_blob(test::blob_of("ssh-ed25519", 32, fill));
}

std::string fingerprint_of(const public_key::PublicKey& key) {
    return public_key::Fingerprint::of_key(key.blob()).text();
}

// The end date is left unset, which the answers below show as "notAfter":null.
certificate::PresentedCertificate certificate_of(std::uint8_t fill) {
    certificate::PresentedCertificate c;
    c.fingerprint.bytes.fill(fill);
    c.subject = "CN=rdp.example";
    return c;
}

// The device the tests accept for: host "10.0.0.9", SSH on 22, RDP on 3389.
class TrustApi : public test_support::SignedInApi {
  protected:
    // The seed's host must stay the same as in ssh_at and rdp_at, since a sighting counts only for
    // the endpoint it was made at. The name "nas" turns up again as deviceName in the audit
    // entries.
    TrustApi() {
        const auto site = add_site(db_.database(), "home", "10.0.0.0/24");
        test_support::inventory::DeviceSeed seed;
        seed.host = "10.0.0.9";
        device_ = add_device(db_.database(), site, "nas", seed);
    }

    // Recording through this const reference works because observing is a const operation on state
    // the copies of a Sightings share.
    const sightings::Sightings& seen() const { return hub_.sightings(); }
    observations::Endpoint ssh_at() const { return observations::Endpoint::make("10.0.0.9", 22); }
    observations::Endpoint rdp_at() const { return observations::Endpoint::make("10.0.0.9", 3389); }

    // The arguments are pasted in without escaping or checking, which lets tests send a device id
    // or fingerprint that is not valid. A text with a quote in it would break the query instead.
    static std::string accept_key(const std::string& device, const std::string& fingerprint) {
        return "mutation { acceptHostKey(deviceId: \"" + device + "\", fingerprintSha256: \"" +
               fingerprint + "\") { algorithm fingerprintSha256 firstSeenAt } }";
    }
    static std::string accept_certificate(const std::string& device,
                                          const std::string& fingerprint) {
        return "mutation { acceptServerCertificate(deviceId: \"" + device +
               "\", fingerprintSha256: \"" + fingerprint +
               "\") { fingerprintSha256 subject notAfter firstSeenAt } }";
    }

    // Joins the entries oldest first, with id settling equal times. string_agg over no rows is
    // null, which coalesce turns into empty text, so comparing with "" means nothing was recorded.
    std::string audit() {
        return db_.query_text(Login::Owner,
                              "select coalesce(string_agg(action || ' ' || target_type || ' ' || "
                              "target_id || ' ' || change::text, ';' order by at, id), '') "
                              "from events.audit_log");
    }

    // The clock's present time as an answer would write it, cut down to the microseconds that a
    // timestamptz column can hold. Call it at the moment of the sighting, before the clock moves
    // on.
    std::string first_seen_text() const {
        return scalars::date_time_text(std::chrono::floor<std::chrono::microseconds>(clock_.now()));
    }

    test_support::MigratedDatabase& db_ = hub_.database();
    ids::DeviceId device_;
};

// Both arguments are wrong in the first request: "nas" is not an id, and the fingerprint has a
// space in front and is too short. One error must list both fields, so checking may not stop at
// the first.
TEST_F(TrustApi, RefusesBothBadArgumentsInOneErrorDeviceFirst) {
    with_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await post(accept_key("nas", " SHA256:x"));
        const auto& error = answer.at("errors").at(0);
        EXPECT_EQ(answer.at("errors").as_array().size(), 1u);
        EXPECT_EQ(error.at("extensions").at("code"), "VALIDATION");
        EXPECT_EQ(json::serialize(error.at("extensions").at("fields")),
                  R"([{"field":"deviceId","message":"That device id is not valid."},)"
                  R"({"field":"fingerprintSha256","message":"Enter the fingerprint as the )"
                  R"(connection test shows it: SHA256: and 43 characters."}])");
        // Here the device id is valid, so the fingerprint is the only field listed.
        auto certificate = co_await post(accept_certificate(device_.to_string(), "ab:cd"));
        EXPECT_EQ(json::serialize(certificate.at("errors").at(0).at("extensions").at("fields")),
                  R"([{"field":"fingerprintSha256","message":"Enter the fingerprint as the )"
                  R"(connection test shows it: 32 pairs of hex digits joined by colons."}])");
    });
}

TEST_F(TrustApi, RefusesAHostKeyFingerprintThatIsNotExactlyTheShownText) {
    const auto key = key_of(1);
    const std::string shown = fingerprint_of(key);
    with_hub([&]() -> asio::awaitable<void> {
        // The right key is sighted beforehand, so the text of the argument is the sole reason left
        // for a refusal.
        seen().observe(ssh_at(), key, clock_.now());
        // Near misses of the shown text: a space on either side, the prefix in lower case, and the
        // "=" padding added. substr(7) drops the seven characters of "SHA256:".
        for (const std::string& text :
             {" " + shown, shown + " ", "sha256:" + shown.substr(7), shown + "="}) {
            SCOPED_TRACE(text);
            auto answer = co_await post(accept_key(device_.to_string(), text));
            EXPECT_EQ(answer.at("errors").at(0).at("extensions").at("code"), "VALIDATION");
        }
    });
    EXPECT_EQ(audit(), "");
}

// Accepts one key, accepts it again after a new sighting, then accepts a second key. Three
// successful requests must leave two audit entries.
TEST_F(TrustApi, AcceptsTheSightedKeyOnceAndAuditsEachChange) {
    const auto first = key_of(1), second = key_of(2);
    std::string first_seen;
    with_hub([&]() -> asio::awaitable<void> {
        // Moves the clock off the whole second so that the first-seen time has decimals to lose.
        clock_.advance(123'456us);
        first_seen = first_seen_text();
        seen().observe(ssh_at(), first, clock_.now());
        // Accepting ten seconds after the sighting keeps the two times apart: firstSeenAt must be
        // the sighting's.
        clock_.advance(10s);
        auto accepted = co_await post(accept_key(device_.to_string(), fingerprint_of(first)));
        EXPECT_EQ(json::serialize(accepted),
                  R"({"data":{"acceptHostKey":{"algorithm":"ssh-ed25519","fingerprintSha256":")" +
                      fingerprint_of(first) + R"(","firstSeenAt":")" + first_seen + R"("}}})");
        // Makes sure the comparison above really covered microseconds; with a time on a whole
        // second it would prove nothing about them.
        EXPECT_NE(first_seen.find(".123456+00:00"), std::string::npos) << first_seen;

        // Seen anew after its sighting expired: accepting again keeps the
        // stored key as it was and records nothing.
        clock_.advance(1000s);
        // 1000 s is past the 900 s a sighting lasts, so this one starts with a new first-seen
        // time. The answer must nevertheless carry the old one, from the stored row.
        seen().observe(ssh_at(), first, clock_.now());
        auto again = co_await post(accept_key(device_.to_string(), fingerprint_of(first)));
        EXPECT_EQ(again.at("data").at("acceptHostKey").at("firstSeenAt").as_string(), first_seen);

        // The second key takes over as the endpoint's sighting, without which accepting it would
        // be refused.
        seen().observe(ssh_at(), second, clock_.now());
        auto replaced = co_await post(accept_key(device_.to_string(), fingerprint_of(second)));
        EXPECT_EQ(replaced.at("data").at("acceptHostKey").at("fingerprintSha256").as_string(),
                  fingerprint_of(second));
    });
    const std::string id = device_.to_string();
    // One entry for the first key, with no old fingerprint, and one for the replacement, which
    // names both. The repeat in between is missing on purpose.
    EXPECT_EQ(audit(), "accept host_key " + id +
                           R"( {"algorithm": "ssh-ed25519", "deviceName": "nas", )"
                           R"("newFingerprint": ")" +
                           fingerprint_of(first) +
                           R"(", "oldFingerprint": null};accept host_key )" + id +
                           R"( {"algorithm": "ssh-ed25519", "deviceName": "nas", )"
                           R"("newFingerprint": ")" +
                           fingerprint_of(second) + R"(", "oldFingerprint": ")" +
                           fingerprint_of(first) + R"("})");
    // The new key has taken the place of the old one: had both rows stayed, the table would hold
    // more than this one text.
    EXPECT_EQ(
        db_.query_text(Login::Owner,
                       "select fingerprint_sha256 || ' ' || accepted_by from trust.host_keys"),
        fingerprint_of(second) + " " + std::string(test_support::test_operator_id));
}

// Unlike a host key's, a certificate's fingerprint may be written in several ways, since it is
// compared as the 32 bytes it stands for.
TEST_F(TrustApi, MatchesACertificateFingerprintAsBytesInAnyOfItsForms) {
    const auto certificate = certificate_of(0xab);
    const std::string colons = certificate.fingerprint.rendered(':');
    std::string upper = colons;
    for (char& c : upper) {
        // toupper is defined only for values an unsigned char can hold (and EOF), so the character
        // is converted before the call.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    with_hub([&]() -> asio::awaitable<void> {
        seen().observe_certificate(rdp_at(), certificate, clock_.now());
        const std::string seen_at = first_seen_text();
        // Three spellings of the same bytes: spaces around, upper case, and no colons at all.
        for (const std::string& text :
             {"  " + colons + " ", upper, certificate.fingerprint.rendered(std::nullopt)}) {
            SCOPED_TRACE(text);
            auto answer = co_await post(accept_certificate(device_.to_string(), text));
            // However it was typed, the answer shows the fingerprint in lower case with colons.
            EXPECT_EQ(json::serialize(answer),
                      R"({"data":{"acceptServerCertificate":{"fingerprintSha256":")" + colons +
                          R"(","subject":"CN=rdp.example","notAfter":null,"firstSeenAt":")" +
                          seen_at + R"("}}})");
        }
    });
    // Three acceptances of the same certificate leave a single entry. Its target is the device and
    // the fingerprints sit under serverCertificate, unlike the host_key entries above.
    EXPECT_EQ(audit(), "accept device " + device_.to_string() +
                           R"( {"deviceName": "nas", "serverCertificate": {"newFingerprint": ")" +
                           colons + R"(", "oldFingerprint": null}})");
}

TEST_F(TrustApi, RefusesWhatTheHubDidNotSeeAtTheDevicesEndpoint) {
    const auto key = key_of(1);
    const auto certificate = certificate_of(1);
    const std::string id = device_.to_string();
    // One refusal: `arrange` sets the scene just before `query` is sent. The closures hold the
    // test's locals by reference and so must run before it returns.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string query;
        std::string_view message;
    };
    // The order matters, as sightings pile up from case to case. The cases that expect no key at
    // port 22 come before the one that records another key there, and likewise for the certificate
    // at 3389. The sighting dated 900 s back is exactly at the limit and already counts as
    // expired.
    const std::vector<Case> cases = {
        {"no key seen", [] {}, accept_key(id, fingerprint_of(key)), sentence(Conflict::KeyNotSeen)},
        {"a key seen on another port",
         [&] { seen().observe(observations::Endpoint::make("10.0.0.9", 2222), key, clock_.now()); },
         accept_key(id, fingerprint_of(key)), sentence(Conflict::KeyNotSeen)},
        {"a key seen 15 minutes ago", [&] { seen().observe(ssh_at(), key, clock_.now() - 900s); },
         accept_key(id, fingerprint_of(key)), sentence(Conflict::KeyNotSeen)},
        {"another key seen", [&] { seen().observe(ssh_at(), key_of(2), clock_.now()); },
         accept_key(id, fingerprint_of(key)), sentence(Conflict::KeyDiffers)},
        {"no certificate seen", [] {},
         accept_certificate(id, certificate.fingerprint.rendered(':')),
         sentence(Conflict::CertificateNotSeen)},
        {"another certificate seen",
         [&] { seen().observe_certificate(rdp_at(), certificate_of(2), clock_.now()); },
         accept_certificate(id, certificate.fingerprint.rendered(':')),
         sentence(Conflict::CertificateDiffers)},
        {"an unknown device", [] {},
         accept_key("01900000-0000-7000-8000-00000000ffff", fingerprint_of(key)),
         "No such device 01900000-0000-7000-8000-00000000ffff."},
    };
    with_hub([&]() -> asio::awaitable<void> {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            c.arrange();
            auto answer = co_await post(c.query);
            EXPECT_EQ(test_support::text_at(answer, "/errors/0/message"), c.message);
            // The unknown device is the one case that is not a conflict; it is told apart by its
            // label, so renaming the label means changing this line too.
            EXPECT_EQ(test_support::text_at(answer, "/errors/0/extensions/code"),
                      std::string_view(c.what) == "an unknown device" ? "NOT_FOUND" : "CONFLICT");
        }
    });
    EXPECT_EQ(audit(), "");
    EXPECT_EQ(db_.query_text(Login::Owner, "select count(*) from trust.host_keys"), "0");
}

// Calls accept_host_key directly rather than by request, because only so can it pass in a step
// that runs between the device lookup and the write.
TEST_F(TrustApi, ADeviceGoneBetweenLookupAndWriteIsNotFound) {
    const auto key = key_of(1);
    with_hub([&]() -> asio::awaitable<void> {
        seen().observe(ssh_at(), key, clock_.now());
        auto op = events::Operator{
            events::OperatorId{*pg::Uuid::parse(test_support::test_operator_id)}, "alice",
            events::Actor::request(events::ActorKind::User, events::TokenKind::Login, {})};
        // Puts together by hand who is acting, from where and when, since there is no request to
        // supply it.
        Actor actor{op, events::ClientAddr{asio::ip::make_address("127.0.0.1")}, clock_.now()};
        const std::string id = device_.to_string();
        // Each argument named first: GCC 12 mishandles temporaries that a
        // co_await expression builds.
        const auto fingerprint = *public_key::Fingerprint::from_str(fingerprint_of(key));
        // Deletes the device after it has been found. The write must then report it as missing, in
        // the same words as for an id that never existed.
        const AfterLookup gone = [this, id]() -> asio::awaitable<void> {
            db_.run_sql(Login::Owner, "delete from devices.devices where id = '" + id + "'");
            co_return;
        };
        auto accepting = accept_host_key(hub_.pool(), seen(), actor, device_, fingerprint, gone);
        // An awaitable can only be moved, so the named one has to be handed over explicitly.
        auto accepted = co_await std::move(accepting);
        EXPECT_FALSE(accepted.has_value());
        if (!accepted) {
            EXPECT_EQ(json::serialize(json::value(to_graphql(accepted.error()).message)),
                      "\"No such device " + id + ".\"");
        }
    });
    // The lost race leaves no audit entry for a key that was not stored.
    EXPECT_EQ(audit(), "");
}

TEST_F(TrustApi, OfTwoAcceptancesAtOnceOneStoresAndAudits) {
    const auto key = key_of(1);
    with_hub([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        seen().observe(ssh_at(), key, clock_.now());
        const std::string query = accept_key(device_.to_string(), fingerprint_of(key));
        // `&&` starts both requests and resumes when both have finished, giving the two answers as
        // a pair.
        auto [one, two] = co_await (post(query) && post(query));
        // The loser of the race gets the same answer as the winner, not a conflict.
        EXPECT_EQ(one, two);
        // Two equal errors would also pass the comparison above, so one answer is checked for
        // data.
        EXPECT_TRUE(one.as_object().contains("data")) << json::serialize(one);
    });
    // One entry and one row for two successes: the second acceptance found the key already in
    // place.
    EXPECT_EQ(db_.query_text(Login::Owner, "select count(*) from events.audit_log"), "1");
    EXPECT_EQ(db_.query_text(Login::Owner, "select count(*) from trust.host_keys"), "1");
}

TEST_F(TrustApi, KeepsBothMutationsFromApiKeys) {
    const auto key = key_of(1);
    with_hub([&]() -> asio::awaitable<void> {
        // The key is sighted, so accepting it would work for a signed-in operator; what stands in
        // the way is the kind of token.
        seen().observe(ssh_at(), key, clock_.now());
        test_support::TokenRequest request(access::AccessKind::ApiKey);
        auto api_key = co_await hub_.issue(request);
        for (const std::string& query :
             {accept_key(device_.to_string(), fingerprint_of(key)),
              accept_certificate(device_.to_string(),
                                 certificate_of(1).fingerprint.rendered(':'))}) {
            // Goes through hub_.post with the API key's own bearer header, in place of the post
            // helper the other tests use. No certificate was sighted, and yet the answer is
            // FORBIDDEN and not CONFLICT.
            auto answer = co_await hub_.post(query, {}, test_support::Headers(api_key.bearer()));
            EXPECT_EQ(answer.json.at("errors").at(0).at("extensions").at("code"), "FORBIDDEN")
                << answer.body;
        }
    });
    EXPECT_EQ(audit(), "");
}

}  // namespace
}  // namespace hub::fleet::trust::graphql
