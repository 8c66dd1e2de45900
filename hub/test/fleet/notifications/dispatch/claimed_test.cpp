/*
 * Checks the event text written when a queued notification is given up. Each case fills an outbox
 * row and an optional last failure, passes them to claimed::given_up, and compares the whole
 * sentence along with the event's severity, source and actor.
 */
#include "fleet/notifications/dispatch/claimed.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace hub::fleet::notifications::dispatch {
namespace {

using failure::Failure;

TEST(Claimed, GiveUpEventsSayWhatWasLostAndWhy) {
    struct Case {
        NotificationKind kind;
        // The "for web on server" part needs both names as strings. A payload with one of them
        // absent, or with the number 1 as device, drops the whole part.
        const char* payload;
        // With a recorded failure the count is used as it stands. Without one the last try is left
        // out, so 6 reads as "5 tries", and 0 stays 0 where an unsigned subtraction would wrap.
        std::uint32_t attempts;
        std::optional<Failure> last;
        const char* message;
    };
    using R = DeliveryReason;
    const Case cases[] = {
        {NotificationKind::Down, R"({"device":"server","check":"web"})", 5,
         Failure{R::HttpStatus, 503, false},
         "Notification channel Ops gave up a Down notification for web on server after 5 tries: "
         "http_status 503."},
        {NotificationKind::StillDown, R"({"device":"server","check":"web"})", 6, std::nullopt,
         "Notification channel Ops gave up a Still down notification for web on server after 5 "
         "tries: the outcome of the last try was not recorded."},
        {NotificationKind::CertificateExpiry, R"({"check":"web"})", 1,
         Failure{R::BadAddress, std::nullopt, false},
         "Notification channel Ops gave up a certificate expiry notification after 1 try: "
         "bad_address."},
        {NotificationKind::Up, R"({"device":"server"})", 2,
         Failure{R::TimedOut, std::nullopt, false},
         "Notification channel Ops gave up a Up notification after 2 tries: timed_out."},
        {NotificationKind::DomainExpiry, "{}", 3, Failure{R::SmtpRefused, 550, false},
         "Notification channel Ops gave up a domain expiry notification after 3 tries: "
         "smtp_refused 550."},
        {NotificationKind::Test, R"({"device":1,"check":"web"})", 0, std::nullopt,
         "Notification channel Ops gave up a test notification after 0 tries: the outcome of the "
         "last try was not recorded."},
    };
    for (const Case& c : cases) {
        Outbox row;
        row.kind = c.kind;
        row.payload = boost::json::parse(c.payload);
        row.attempts = c.attempts;
        const auto e = claimed::given_up("Ops", row, c.last);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.severity, events::Severity::Warning);
        EXPECT_EQ(e.source, events::Source::Notification);
        EXPECT_EQ(e.actor, events::ActorKind::Hub);
        // The device appears in the message text only; the event's device field stays unset even
        // when the payload names one.
        EXPECT_FALSE(e.device.has_value());
    }
}

}  // namespace
}  // namespace hub::fleet::notifications::dispatch
