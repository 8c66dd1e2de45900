/*
 * Checks how a probe's failure becomes the text and kind that a result shows. A Failure is built
 * from a bare Reason or by a factory that carries a value, and text() writes the sentence while
 * name() gives a fixed tag. Socket errors first pass through a mapping to a small set of kinds.
 * ProbeResult then takes the sentence, strips and shortens it, and sets the ok flag and the kind.
 */
#include "fleet/checks/probe/outcome.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <string>

#include "fleet/targets/names.hpp"

namespace hub::fleet::checks::probe::outcome {
namespace {

// The sentence of a name that did not resolve in time gives the look-up's
// limit.
static_assert(targets::names::name_limit == std::chrono::seconds(10));

// Rows with a factory call carry a value and rows with a Reason convert to a Failure as they
// stand. The value shows up in the text but not in the name: 404 gives "unexpected status 404"
// under the tag Status.
TEST(Failure, WritesCarriedValuesIntoTheirTexts) {
    const struct {
        Failure failure;
        std::string_view text;
        std::string_view name;
    } cases[] = {
        {Failure::connect(IoKind::ConnectionRefused), "the connection failed: connection refused",
         "Connect"},
        {Failure::icmp_socket(IoKind::PermissionDenied),
         "the ICMP socket is unavailable: permission denied", "IcmpSocket"},
        {Failure::status(404), "unexpected status 404", "Status"},
        {Failure::link("the command did not finish within its time limit"),
         "the SSH link failed: the command did not finish within its time limit", "Link"},
        {Failure::container_state("exited"), "the container is exited", "ContainerState"},
        {Failure::unit_state("failed"), "the unit is failed", "UnitState"},
        {Failure::snmp_error("tooBig"), "the agent answered with error tooBig", "SnmpError"},
        {Failure::snmp_no_value("noSuchInstance"), "the OID has no value (noSuchInstance)",
         "SnmpNoValue"},
        {Failure::snmp_report("unknown user name"),
         "the agent refused the request: unknown user name", "SnmpReport"},
        {Reason::NotPermitted, "the address is not permitted", "NotPermitted"},
        {Reason::DomainNotFound,
         "the registry does not know this domain: check that it is the registered domain, such "
         "as example.net rather than www.example.net",
         "DomainNotFound"},
        {Reason::DomainExpired, "the domain registration has expired", "DomainExpired"},
        {Reason::UnresolvedInTime, "the name did not resolve in 10 s", "UnresolvedInTime"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.failure.text(), c.text);
        EXPECT_EQ(c.failure.name(), c.name);
    }
}

// The text depends on the category of the code as well as on its number. EPERM and access_denied
// share one text. EDOM is a system error without a kind of its own and reads "uncategorized
// error", while host_not_found comes from a resolver category and reads "other error".
TEST(Failure, NamesIoErrorsByTheirKind) {
    namespace ae = boost::asio::error;
    const struct {
        boost::system::error_code ec;
        std::string_view text;
    } cases[] = {
        {ae::connection_refused, "connection refused"},
        {ae::connection_reset, "connection reset"},
        {ae::connection_aborted, "connection aborted"},
        {ae::host_unreachable, "host unreachable"},
        {ae::network_unreachable, "network unreachable"},
        {ae::network_down, "network down"},
        {ae::address_in_use, "address in use"},
        {boost::system::error_code(EADDRNOTAVAIL, boost::system::system_category()),
         "address not available"},
        {ae::not_connected, "not connected"},
        {ae::timed_out, "timed out"},
        {ae::access_denied, "permission denied"},
        {boost::system::error_code(EPERM, boost::system::system_category()), "permission denied"},
        {ae::broken_pipe, "broken pipe"},
        {ae::eof, "unexpected end of file"},
        {boost::system::error_code(EDOM, boost::system::system_category()), "uncategorized error"},
        {ae::host_not_found, "other error"},
    };
    for (const auto& c : cases) {
        // The code's own message is printed on a mismatch, since the rows share this line and the
        // expected text alone may fit two codes.
        EXPECT_EQ(Failure::connect(c.ec).text(), "the connection failed: " + std::string(c.text))
            << c.ec.message();
    }
}

TEST(ProbeResult, FailedAndStartingCarryOnlyTheCleanedText) {
    auto failed = ProbeResult::failed(Failure::status(503));
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.kind, ResultKind::Plain);
    EXPECT_EQ(failed.message, "unexpected status 503");
    EXPECT_FALSE(failed.response_time || failed.address || failed.cert_not_after ||
                 failed.domain_not_after);

    // Starting counts as ok but still carries a message, so a caller cannot take a present message
    // as a sign of failure.
    auto starting = ProbeResult::starting(Reason::ContainerStarting);
    EXPECT_TRUE(starting.ok);
    EXPECT_EQ(starting.kind, ResultKind::Starting);
    EXPECT_EQ(starting.message, "the container health check is still starting");

    // A device's error text is cut at 512 characters and loses what a
    // terminal or a page would render invisibly.
    auto long_link = ProbeResult::failed(Failure::link(std::string(600, 'x')));
    EXPECT_EQ(long_link.message->size(), message_limit);
    // The limit covers the whole sentence. Its prefix "the SSH link failed: " takes 21 characters,
    // so 491 of the 600 x remain and the total is 512.
    EXPECT_EQ(*long_link.message, "the SSH link failed: " + std::string(512 - 21, 'x'));
    // The escape character, CR, LF and the zero-width space go, while "[31m" stays: single
    // characters are removed, not whole terminal sequences.
    auto hidden = ProbeResult::failed(Failure::link("bad\x1b[31m key\r\n\xe2\x80\x8b!"));
    EXPECT_EQ(hidden.message, "the SSH link failed: bad[31m key!");
}

}  // namespace
}  // namespace hub::fleet::checks::probe::outcome
