/*
 * Checks how a VPN error is turned into operator text, a short fault code, a debug form and an
 * optional source. Errors wrapped from the checks, events and devices modules go through the same
 * calls as the VPN's own kinds. The last test turns the listed refusals into broker codes and
 * reads them back.
 */
#include "fleet/vpn/error.hpp"

#include <gtest/gtest.h>

namespace hub::fleet::vpn {
namespace {

TEST(VpnError, TextsAndFaultCodes) {
    struct Case {
        Error error;
        std::string text;
        std::string fault;
    } cases[] = {
        {Error::of_status(502), "the LocalAPI proxy answered 502", "status"},
        {Error::refused(Refusal::RateLimited, "try later"),
         "the broker refused the request: rate-limited", "broker_refused"},
        {Error::of(Error::Kind::BrokerBusy), "another broker call holds the turn", "broker_busy"},
        {Error::of(Error::Kind::TooLong), "the status reply is longer than 1 MiB", "too_long"},
        {Error(checks::Error::of(checks::Error::Kind::Random)),
         checks::describe(checks::Error::of(checks::Error::Kind::Random)), "checks"},
        {Error(events::Error{}), "the event store is unavailable", "events"},
    };
    // A wrapped error's fault code names the module it came from, while the VPN's own kinds have a
    // code each.
    for (const auto& c : cases) {
        EXPECT_EQ(display(c.error), c.text);
        EXPECT_EQ(fault(c.error), c.fault);
    }
}

TEST(VpnError, WrappedInventoryErrorsKeepTheirTextAndSource) {
    pg::Error db;
    db.kind = pg::ErrorKind::Io;
    db.message = "connection reset";
    const Error e(devices::Error::of_database(db));
    EXPECT_EQ(display(e), devices::describe(devices::Error::of_database(db)));
    EXPECT_EQ(source(e), pg::describe(db));
    EXPECT_EQ(fault(e), "devices");
    // An error that wraps nothing has no source, so the result must be empty.
    EXPECT_FALSE(source(Error::of(Error::Kind::Request)));
    EXPECT_EQ(debug(Error::refused(Refusal::NodeLimit, "x")),
              "BrokerRefused { refusal: NodeLimit, detail: \"x\" }");
}

TEST(VpnError, RefusalCodesReadBack) {
    for (auto r :
         {Refusal::BadRequest, Refusal::UnknownSite, Refusal::RateLimited, Refusal::NodeLimit,
          Refusal::NotAllowed, Refusal::Undone, Refusal::HeadscaleFailed}) {
        EXPECT_EQ(refusal_of(code(r)), r);
    }
    // An unknown code gives no refusal at all, not a default one.
    EXPECT_FALSE(refusal_of("too-busy"));
}

}  // namespace
}  // namespace hub::fleet::vpn
