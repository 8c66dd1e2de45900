/*
 * Exercises the in-memory record of keys and certificates seen at endpoints: how long a sighting
 * lasts, when its first-seen time starts over, and which endpoint gives way when the record is
 * full. Every instant is passed in as an offset from one fixed time, so nothing here waits or
 * reads a clock. The last test covers how a host is normalised, which decides whether two
 * endpoints are the same.
 */
#include "fleet/trust/sightings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fleet/trust/tools.hpp"

namespace hub::fleet::trust::sightings {
namespace {

using namespace std::chrono_literals;
using observations::kMaxEndpoints;

const Instant T{std::chrono::seconds(1'700'000'000)};

PublicKey key(std::uint8_t fill) {
    return *PublicKey::from_blob(test::blob_of("ssh-ed25519", 32, fill));
}

PresentedCertificate certificate(std::uint8_t fill) {
    PresentedCertificate c;
    c.fingerprint.bytes.fill(fill);
    c.subject = "CN=rdp";
    return c;
}

Endpoint at(int n) {
    return Endpoint::make("10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256), 22);
}

TEST(Sightings, FindsASightingForFifteenMinutesLessAnyInstant) {
    Sightings seen;
    seen.observe(at(1), key(1), T);
    // One millisecond inside the 900 s still counts; exactly 900 s does not.
    EXPECT_TRUE(seen.observed(at(1), T + 899'999ms).has_value());
    EXPECT_FALSE(seen.observed(at(1), T + 900s).has_value());
    EXPECT_FALSE(seen.observed(at(2), T).has_value());
}

TEST(Sightings, KeepsFirstSeenWhileTheSameKeyComesBackInTime) {
    Sightings seen;
    seen.observe(at(1), key(1), T);
    // One second before expiry the same key is still the same sighting, so its first-seen time
    // stays and the last-seen time moves.
    auto again = seen.observe(at(1), key(1), T + 899s);
    EXPECT_EQ(again.first_seen, T);
    EXPECT_EQ(again.seen_at, T + 899s);
    // Counted from the last sighting, not the first.
    EXPECT_TRUE(seen.observed(at(1), T + 1700s).has_value());

    // A different key at the endpoint replaces the old one and begins its own first-seen time,
    // though the old sighting had not expired.
    auto other = seen.observe(at(1), key(2), T + 1000s);
    EXPECT_EQ(other.first_seen, T + 1000s);
    EXPECT_EQ(seen.observed(at(1), T + 1000s)->value, key(2));

    // A gap of 900 s starts over, even for the same key.
    auto late = seen.observe(at(1), key(2), T + 1900s);
    // The last sighting was at T + 1000 s, so this one comes exactly 900 s later, at which point
    // the old one no longer counts.
    EXPECT_EQ(late.first_seen, T + 1900s);
}

TEST(Sightings, EvictsTheLeastRecentlySeenEndpointOnlyForANewOne) {
    Sightings seen;
    for (int i = 0; i < int(kMaxEndpoints); ++i) {
        // Endpoint 1 is recorded first: the least recently seen.
        const int n = i == 0 ? 1 : i == 1 ? 0 : i;
        // One second apart, so that each endpoint has its own place in the order of last
        // sightings.
        seen.observe(at(n), key(1), T + std::chrono::seconds(i));
    }
    const Instant now = T + 300s;
    seen.observe(at(5), key(2), now);  // already present: removes nothing
    for (int n = 0; n < int(kMaxEndpoints); ++n) {
        EXPECT_TRUE(seen.observed(at(n), now).has_value()) << n;
    }
    // at(1000) lies outside the numbers used above, so it is new to a full record. Endpoint 1 must
    // go and 0 must stay, which shows that age decides and not the address.
    seen.observe(at(1000), key(1), now);
    EXPECT_FALSE(seen.observed(at(1), now).has_value());
    EXPECT_TRUE(seen.observed(at(0), now).has_value());
    EXPECT_TRUE(seen.observed(at(1000), now).has_value());
}

TEST(Sightings, DropsExpiredEntriesBeforeItEvicts) {
    Sightings seen;
    // Alone in being recorded 600 s earlier, so it expires while the rest are still good for
    // another ten minutes from T + 600 s to T + 1500 s.
    seen.observe(at(0), key(1), T);
    for (int n = 1; n < int(kMaxEndpoints); ++n) {
        seen.observe(at(n), key(1), T + 600s);
    }
    // At T + 900 s the first has expired: the new one takes its place and
    // every other endpoint stays.
    const Instant now = T + 900s;
    seen.observe(at(1000), key(1), now);
    for (int n = 1; n < int(kMaxEndpoints); ++n) {
        EXPECT_TRUE(seen.observed(at(n), now).has_value()) << n;
    }
}

TEST(Sightings, KeepsKeysAndCertificatesApartAndSharesThemBetweenCopies) {
    Sightings seen;
    // The copy is made while the record is still empty; what is recorded later through either must
    // show in both.
    const Sightings copy = seen;
    seen.observe(at(1), key(1), T);
    EXPECT_FALSE(copy.observed_certificate(at(1), T).has_value());
    copy.observe_certificate(at(1), certificate(7), T + 10s);
    // The certificate recorded at the same endpoint has not disturbed the key's sighting.
    EXPECT_EQ(seen.observed(at(1), T + 10s)->first_seen, T);
    auto found = seen.observed_certificate(at(1), T + 10s);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->value, certificate(7));

    // A certificate is the same only when subject and end agree as well.
    PresentedCertificate renamed = certificate(7);
    // The fingerprint is unchanged; a new subject alone makes it another certificate, so its
    // first-seen time starts over at T + 20 s.
    renamed.subject = "CN=other";
    EXPECT_EQ(seen.observe_certificate(at(1), renamed, T + 20s).first_seen, T + 20s);
}

TEST(Endpoint, NormalisesTheHostAsWrittenAndKeepsThePort) {
    const struct {
        const char* what;
        std::string a;
        std::string b;
        bool same;
    } cases[] = {
        {"spaces and upper case", "  Router.LAN ", "router.lan", true},
        {"IPv6 in full and compressed", "0000:0000:0000:0000:0000:0000:0000:0001", "::1", true},
        {"IPv6 in upper case", "FE80::1", "fe80::1", true},
        {"an IPv4-mapped address", "::FFFF:192.0.2.1", "::ffff:c000:201", true},
        {"an IPv6 address in brackets", "[::1]", "::1", false},
        {"an IPv6 address with a zone", "fe80::1%eth0", "fe80::1", false},
        {"an IPv4 part with a leading zero", "192.0.2.01", "192.0.2.1", false},
        {"non-ASCII letters", "H\xc3\x89TE.lan", "h\xc3\x89te.lan", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both spellings get port 22, so the host alone decides the result.
        EXPECT_EQ(Endpoint::make(c.a, 22) == Endpoint::make(c.b, 22), c.same)
            << Endpoint::make(c.a, 22).host << " / " << Endpoint::make(c.b, 22).host;
    }
    // Equality does not show which spelling is kept, so these lines do: a mapped address keeps its
    // dotted part, a bracketed one is merely lower-cased as text, and the two bytes of a non-ASCII
    // letter stay as they are.
    EXPECT_EQ(Endpoint::make("::FFFF:192.0.2.1", 22).host, "::ffff:192.0.2.1");
    EXPECT_EQ(Endpoint::make("[FE80::1]", 22).host, "[fe80::1]");
    EXPECT_EQ(Endpoint::make("H\xc3\x89TE", 22).host, "h\xc3\x89te");
    // The same host on another port is another endpoint.
    EXPECT_FALSE(Endpoint::make("router", 22) == Endpoint::make("router", 2222));
}

}  // namespace
}  // namespace hub::fleet::trust::sightings
