/*
 * Checks which notices a beat gives rise to and what state is kept for the next one. The decision
 * tests feed an observation, the stored state, a resend interval and expiry thresholds to decide,
 * then compare both the notices and the state it returns. A run of beats is played by passing each
 * returned state into the next call. The last test covers the JSON values that observe::payload
 * makes of an observation and a notice.
 */
#include "fleet/notifications/decision.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "fleet/notifications/observe.hpp"
#include "scalars.hpp"

namespace hub::fleet::notifications {
namespace {

using decision::decide;

// The parse result is dereferenced unchecked, so the text has to be a valid date-time.
Instant at(std::string_view text) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(*scalars::read_date_time(text));
}

Observation beat(Status status, Status previous = Status::Up) {
    Observation o;
    o.check_name = "ping";
    o.check = CheckId::make();
    o.check_type = "icmp";
    o.device = DeviceId::make();
    o.device_name = "nas";
    o.at = at("2026-06-02T10:00:00+00:00");
    o.previous = previous;
    o.status = status;
    return o;
}

// Presence of days is tested, not a non-zero value, so zero days still prints as "(0)". Each
// notice ends in a space, which the expected strings have to carry too.
std::string kinds(const Decision& d) {
    std::string out;
    for (const Notice& n : d.notices) {
        out +=
            std::string(stored(n.kind)) + (n.days ? "(" + std::to_string(*n.days) + ")" : "") + " ";
    }
    return out;
}

TEST(Decision, AnnouncesStatusChangesAndResendsAStayingDown) {
    struct Case {
        const char* what;
        Status beat;
        bool covered;
        // Nullopt stands for no earlier beat. A first beat that is up sets this without a notice,
        // while covered, maintenance and unknown beats leave it as it was.
        std::optional<Status> notified;
        // With a resend of 3, a stored 2 makes this beat the third, so still_down goes out and the
        // count returns to 0; a stored 1 only becomes 2. A resend of 0 sends no repeat but keeps
        // counting, and 4294967295 stays put where adding one would wrap to 0.
        std::uint32_t stored_beats;
        std::uint16_t resend;
        std::string notices;
        std::optional<Status> new_notified;
        std::uint32_t new_beats;
    } cases[] = {
        {"first beat up", Status::Up, false, std::nullopt, 0, 0, "", Status::Up, 0},
        {"first beat down", Status::Down, false, std::nullopt, 0, 0, "down ", Status::Down, 0},
        {"down then up", Status::Up, false, Status::Down, 4, 0, "up ", Status::Up, 0},
        {"down then degraded", Status::Degraded, false, Status::Down, 0, 0, "up ", Status::Degraded,
         0},
        {"up then degraded", Status::Degraded, false, Status::Up, 0, 0, "", Status::Degraded, 0},
        {"staying down, never resent", Status::Down, false, Status::Down, 2, 0, "", Status::Down,
         3},
        {"staying down, resend 3 at 1", Status::Down, false, Status::Down, 1, 3, "", Status::Down,
         2},
        {"staying down, resend 3 at 2", Status::Down, false, Status::Down, 2, 3, "still_down ",
         Status::Down, 0},
        {"staying down, resend 1", Status::Down, false, Status::Down, 0, 1, "still_down ",
         Status::Down, 0},
        {"count saturates", Status::Down, false, Status::Down, 4294967295U, 0, "", Status::Down,
         4294967295U},
        {"maintenance beat", Status::Maintenance, false, Status::Down, 2, 1, "", Status::Down, 2},
        {"unknown beat", Status::Unknown, false, Status::Down, 2, 1, "", Status::Down, 2},
        {"covered down", Status::Down, true, Status::Up, 0, 0, "", Status::Up, 0},
        {"down after a stored unknown", Status::Down, false, Status::Unknown, 0, 0, "down ",
         Status::Down, 0},
    };
    for (const Case& c : cases) {
        // The observation's own previous status stays Up in every case, so the expected notices
        // follow from the stored notified value and not from o.previous.
        Observation o = beat(c.beat);
        o.covered = c.covered;
        CheckState state;
        state.notified = c.notified;
        state.down_beats = c.stored_beats;
        const Decision d = decide(o, state, c.resend, {21, 14, 7});
        EXPECT_EQ(kinds(d), c.notices) << c.what;
        EXPECT_EQ(d.state.notified, c.new_notified) << c.what;
        EXPECT_EQ(d.state.down_beats, c.new_beats) << c.what;
    }
}

TEST(Decision, MarksEachExpiryThresholdOncePerDate) {
    const std::vector<std::uint16_t> days{21, 14, 7};
    const Instant cert = at("2026-07-02T10:00:00+00:00");  // 30 days after the beat
    CheckState state;
    std::string seen;
    // The beats fall 30, 20, 19, 13, 7, 6 and 2 whole days before the expiry. Day 20 is the first
    // below 21, day 13 the first below 14 and day 6 the first below 7; the others cross no new
    // threshold and leave an empty slot between bars.
    for (const char* when :
         {"2026-06-02T10:00:00+00:00", "2026-06-12T10:00:00+00:00", "2026-06-13T10:00:00+00:00",
          "2026-06-19T10:00:00+00:00", "2026-06-25T09:00:00+00:00", "2026-06-26T09:00:00+00:00",
          "2026-06-30T10:00:00+00:00"}) {
        Observation o = beat(Status::Up);
        o.at = at(when);
        o.cert_not_after = cert;
        const Decision d = decide(o, state, 0, days);
        seen += kinds(d) + "|";
        // Without carrying the state over, the marks would be lost and the beat at 19 days would
        // announce the 21-day threshold again.
        state = d.state;
    }
    EXPECT_EQ(seen, "|certificate_expiry(20) ||certificate_expiry(13) ||certificate_expiry(6) ||")
        << "thresholds compare strictly: 7 days and an hour left is not below 7";
    EXPECT_EQ(state.expiry_marks.size(), 3U);

    Observation renewed = beat(Status::Down);
    // Three days is below 21, 14 and 7 at once, yet gives one notice while marking all three. The
    // domain date has already passed and counts as 0 days, not as a negative number. Three marks
    // for each date make the six expected below.
    renewed.cert_not_after = at("2026-06-05T10:00:00+00:00");
    renewed.domain_not_after = at("2026-05-01T00:00:00+00:00");
    const Decision d = decide(renewed, state, 0, days);
    EXPECT_EQ(kinds(d), "down certificate_expiry(3) domain_expiry(0) ")
        << "a new date drops the old marks; the status notice comes first";
    EXPECT_EQ(d.state.expiry_marks.size(), 6U);
}

TEST(Decision, PayloadHoldsTheCleanedPlaceholderValues) {
    Observation o = beat(Status::Down, Status::Up);
    o.device_name = "n\tas";
    o.message = std::string(600, 'x');
    o.at = at("2026-06-02T10:00:00.250+00:00");
    const auto down = observe::payload(o, Notice{NotificationKind::Down, std::nullopt});
    EXPECT_EQ(down.at("device").as_string(), "nas");
    EXPECT_EQ(down.at("status").as_string(), "down");
    EXPECT_EQ(down.at("previous").as_string(), "up");
    EXPECT_EQ(down.at("message").as_string().size(), 500U);
    EXPECT_EQ(down.at("at").as_string(), "2026-06-02T10:00:00.250+00:00");
    EXPECT_TRUE(down.at("days").is_null());
    EXPECT_EQ(down.size(), 7U);
    o.message.reset();
    o.at = at("2026-06-02T10:00:00+00:00");
    // Zero days is a real value and has to stay apart from the null of a notice without days.
    const auto expiry = observe::payload(o, Notice{NotificationKind::CertificateExpiry, 0U});
    EXPECT_TRUE(expiry.at("message").is_null());
    EXPECT_EQ(expiry.at("at").as_string(), "2026-06-02T10:00:00+00:00");
    EXPECT_EQ(boost::json::serialize(expiry.at("days")), "0");
}

}  // namespace
}  // namespace hub::fleet::notifications
