// The far sides' failed openings in the process log: one whose store's
// database wait was given up (its client went away, or its session ended
// first) is the request's end; a database that refused or a query that
// failed stays the warning of an opening that did not open, with its words.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <string>

#include "fleet/credentials/error.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/sessions/terminal/opening.hpp"
#include "fleet/sessions/tunnel/opening.hpp"
#include "fleet/trust/error.hpp"

namespace hub::fleet::sessions::upgrade {
namespace {

namespace json = boost::json;

// Handed to each log call and expected back in the line's "session" field.
constexpr const char* kSession = "01900000-0000-7000-8000-000000000042";

// A far side's store failures, each written as its opening writes it.
struct Side {
    // Appears in the trace of a failed check; the message below it is the warning's text for this
    // side.
    const char* name;
    const char* message;
    // One function for each type of store error. Each turns the error into the side's own failure
    // and logs it, so a call runs the whole path from store error to log line.
    std::function<void(const devices::Error&)> device;
    std::function<void(const trust::Error&)> trust;
    std::function<void(const credentials::Error&)> credentials;
};

// Runs every combination: 2 sides, 5 store errors and 3 database failures make 30 log lines, each
// checked on its own.
TEST(NotOpened, AGivenUpStoreWaitIsTheRequestsEndAndARealFaultStaysAWarning) {
    namespace term = terminal::opening;
    namespace tun = tunnel::opening;
    // The terminal and the tunnel have separate functions of the same names, so both are listed; a
    // change to one side's mapping alone shows up here.
    const Side sides[] = {
        {"the terminal", "the terminal did not open",
         [](const devices::Error& e) { term::log(term::device_store(e), kSession); },
         [](const trust::Error& e) { term::log(term::trust_store(e), kSession); },
         [](const credentials::Error& e) { term::log(term::credential_store(e), kSession); }},
        {"the tunnel", "the tunnel did not open",
         [](const devices::Error& e) { tun::log(tun::device_store(e), kSession); },
         [](const trust::Error& e) { tun::log(tun::trust_store(e), kSession); },
         [](const credentials::Error& e) { tun::log(tun::credential_store(e), kSession); }},
    };
    // Wraps a database error the way one store would and passes it to the side's matching
    // function. The two texts apply only to the warnings, since a given-up wait logs neither.
    struct Store {
        const char* name;
        std::function<void(const Side&, const pg::Error&)> fail;
        const char* error;   // the failure's text
        const char* detail;  // the store error's
    };
    // The trust store appears three times because its error can hold the database error directly
    // or inside a device or event error. All three share the error text and differ in the detail,
    // and a cancelled wait has to be recognised through the extra layer as well.
    const Store stores[] = {
        {"the device store",
         [](const Side& s, const pg::Error& d) { s.device(devices::Error::of_database(d)); },
         "device store error", "database error"},
        {"the trust store",
         [](const Side& s, const pg::Error& d) { s.trust(trust::Error::database(d)); },
         "session store error", "database error"},
        {"the trust store's device look-up",
         [](const Side& s, const pg::Error& d) {
             s.trust(trust::Error{devices::Error::of_database(d)});
         },
         "session store error", "device store error"},
        {"the trust store's event log",
         [](const Side& s, const pg::Error& d) { s.trust(trust::Error{events::Error{d}}); },
         "session store error", "event store error"},
        {"the credential store",
         [](const Side& s, const pg::Error& d) { s.credentials(credentials::Error::database(d)); },
         "credential store error", "the credential store is unavailable"},
    };
    struct Wait {
        const char* name;
        pg::Error error;
        bool given_up;
    };
    // Only the kind Cancelled counts as given up. A refused connection and a failed statement are
    // both real faults, the one without an SQLSTATE and the other with one.
    const Wait waits[] = {
        {"given up", {pg::ErrorKind::Cancelled, "", "", "the wait was cancelled", ""}, true},
        {"refused", {pg::ErrorKind::Connect, "", "", "connection refused", ""}, false},
        {"a query's failure",
         {pg::ErrorKind::Statement, "40P01", "", "deadlock detected", ""},
         false},
    };
    for (const auto& s : sides) {
        for (const auto& store : stores) {
            for (const auto& wait : waits) {
                SCOPED_TRACE(std::string(s.name) + ", " + store.name + ", " + wait.name);
                // Has to exist before the failure is logged, and at "info", because the line for a
                // given-up wait is no warning. A new capture for each combination is what lets the
                // count below be exactly one.
                events::process_log::Capture capture("info");
                store.fail(s, wait.error);
                const auto lines = capture.lines();
                // Guards the front() below, which is undefined on an empty list, and also catches
                // a failure that is logged twice.
                ASSERT_EQ(lines.size(), 1u);
                auto line = json::parse(lines.front()).as_object();
                const auto& fields = line["fields"].as_object();
                EXPECT_EQ(fields.at("session"), kSession) << lines.front();
                // A given-up wait becomes a plain "request cancelled" without an error field, the
                // same for both sides; anything else keeps the side's own message, error and
                // detail.
                if (wait.given_up) {
                    EXPECT_EQ(line["level"], "INFO") << lines.front();
                    EXPECT_EQ(fields.at("message"), "request cancelled") << lines.front();
                    EXPECT_FALSE(fields.contains("error")) << lines.front();
                } else {
                    EXPECT_EQ(line["level"], "WARN") << lines.front();
                    EXPECT_EQ(fields.at("message"), s.message) << lines.front();
                    EXPECT_EQ(fields.at("error"), store.error) << lines.front();
                    EXPECT_EQ(fields.at("detail"), store.detail) << lines.front();
                }
            }
        }
    }
}

// A failure of no store keeps its warning and its words; the tunnel's
// value that is not UTF-8 is named in the error, never again as detail.
TEST(NotOpened, AFailureOfNoStoreStaysAWarningWithItsWords) {
    // Here the function does the whole logging, since these failures are built directly and no
    // store error is converted.
    struct Case {
        const char* name;
        std::function<void()> log;
        const char* message;
        const char* error;
    };
    const Case cases[] = {
        {"the terminal, not in time",
         [] { terminal::opening::log({terminal::opening::NotOpened::Kind::NotInTime}, kSession); },
         "the terminal did not open", "the device did not open the session in time"},
        {"the tunnel, a value not UTF-8",
         [] {
             // The name given to of() ends up inside the error text, "the stored password is not
             // UTF-8 text", which is why the check below wants no detail field.
             tunnel::opening::log(tunnel::opening::NotOpened::of(
                                      tunnel::opening::NotOpened::Kind::NotUtf8, "password"),
                                  kSession);
         },
         "the tunnel did not open", "the stored password is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events::process_log::Capture capture("info");
        c.log();
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        auto line = json::parse(lines.front()).as_object();
        const auto& fields = line["fields"].as_object();
        EXPECT_EQ(line["level"], "WARN") << lines.front();
        EXPECT_EQ(fields.at("message"), c.message) << lines.front();
        EXPECT_EQ(fields.at("error"), c.error) << lines.front();
        // The field has to be absent altogether; an empty detail would fail this check too.
        EXPECT_FALSE(fields.contains("detail")) << lines.front();
    }
}

}  // namespace
}  // namespace hub::fleet::sessions::upgrade
