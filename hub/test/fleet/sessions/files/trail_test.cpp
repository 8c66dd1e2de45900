// What files sessions leave in the logs: a transfer's audit row and event
// row written together in one transaction, and the event of a refused
// opening on its own.

#include "fleet/sessions/files/trail.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::sessions::files::trail {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using pelko::testing::Login;

// A fixed whole second, passed in as the time of writing, so the audit row's time can be compared
// as the exact text 1700000000.000000.
const Instant kAt{std::chrono::seconds(1'700'000'000)};

// Gives each test its own migrated database with one device, and a party built by hand, so the
// trail is exercised without a sign-in, a ticket from the registry or an SSH host.
class TransferTrail : public ::testing::Test {
  protected:
    // The device is a real row and its id goes into the ticket. The operator and session ids are
    // fixed texts because the expected rows and JSON below spell them out.
    TransferTrail() {
        const auto site = test_support::inventory::add_site(db_.database(), "lab", "10.0.0.0/24");
        device_ = test_support::inventory::add_device(db_.database(), site, "nas");
        party_.ticket.op.id =
            events::OperatorId{*pg::Uuid::parse("01900000-0000-7000-8000-0000000000a1")};
        party_.ticket.op.name = "alice";
        party_.ticket.op.actor =
            events::Actor::request(events::ActorKind::User, events::TokenKind::Browser, {});
        party_.ticket.session = *SessionId::parse("01900000-0000-7000-8000-0000000000c3");
        party_.ticket.device = device_;
        party_.ticket.client_addr = boost::asio::ip::make_address("192.0.2.7");
        party_.device_name = "nas";
    }

    // Reads as the owner, apart from the runtime login that the pool under test writes with. The
    // queries here give one row of one column.
    std::string sql(const std::string& query) { return db_.query_text(Login::Owner, query); }

    test_support::MigratedDatabase db_;
    ids::DeviceId device_;
    Party party_;
};

// Checks both rows of each transfer column by column. The action follows the direction, while
// severity and message depend on direction and outcome together.
TEST_F(TransferTrail, WritesOneAuditRowAndOneEventPerTransfer) {
    struct Case {
        const char* what;
        Transfer transfer;
        std::optional<protocol::Refusal> refusal;
        Outcome outcome;
        const char* action;
        const char* change;  // as JSON, compared parsed
        const char* severity;
        const char* message;
    };
    // Each change carries the full size beside the bytes that moved: the upload cut off has size
    // 10 and bytes 4. Only a failure raises the severity to warning; refused and cancelled
    // transfers stay info. The reason is null unless a refusal is given, and paths that look
    // secret are kept whole.
    const std::vector<Case> cases = {
        {"a refused download",
         {"data", 0, 0, Direction::Download},
         protocol::Refusal::DownloadOff,
         Outcome::Refused,
         "download",
         R"({"bytes":0,"outcome":"refused","path":"data","reason":"DOWNLOAD_OFF",)"
         R"("sessionId":"01900000-0000-7000-8000-0000000000c3","size":0})",
         "info",
         "The hub refused a file download from the device."},
        {"a completed upload",
         {"dir/new", 10, 10, Direction::Upload},
         std::nullopt,
         Outcome::Done,
         "upload",
         R"({"bytes":10,"outcome":"done","path":"dir/new","reason":null,)"
         R"("sessionId":"01900000-0000-7000-8000-0000000000c3","size":10})",
         "info",
         "An operator uploaded a file to the device."},
        {"an upload cut off",
         {"cut", 10, 4, Direction::Upload},
         std::nullopt,
         Outcome::Failed,
         "upload",
         R"({"bytes":4,"outcome":"failed","path":"cut","reason":null,)"
         R"("sessionId":"01900000-0000-7000-8000-0000000000c3","size":10})",
         "warning",
         "A file upload to the device failed."},
        {"a download of a file whose name looks secret",
         {"t/server.key", 64, 64, Direction::Download},
         std::nullopt,
         Outcome::Done,
         "download",
         R"({"bytes":64,"outcome":"done","path":"t/server.key","reason":null,)"
         R"("sessionId":"01900000-0000-7000-8000-0000000000c3","size":64})",
         "info",
         "An operator downloaded a file from the device."},
        {"an upload to a folder whose name looks secret",
         {"secrets/credentials.json", 10, 4, Direction::Upload},
         std::nullopt,
         Outcome::Failed,
         "upload",
         R"({"bytes":4,"outcome":"failed","path":"secrets/credentials.json","reason":null,)"
         R"("sessionId":"01900000-0000-7000-8000-0000000000c3","size":10})",
         "warning",
         "A file upload to the device failed."},
        {"a cancelled download",
         {"big", 70000, 32768, Direction::Download},
         std::nullopt,
         Outcome::Cancelled,
         "download",
         R"({"bytes":32768,"outcome":"cancelled","path":"big","reason":null,)"
         R"("sessionId":"01900000-0000-7000-8000-0000000000c3","size":70000})",
         "info",
         "A file download from the device was cancelled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
            PELKO_CO_ASSERT(pool.has_value());
            // The entry is built first and then moved into audit, which writes it together with
            // its event. The refusal, when there is one, supplies the reason.
            events::TrailEntry made = entry(c.transfer, c.refusal, c.outcome, party_);
            auto writing = audit(*pool, events::Bus(), party_, kAt, std::move(made));
            auto written = co_await std::move(writing);
            EXPECT_TRUE(written.has_value());
            pool->close();
        });
        // Exactly one row, which holds because each round clears both tables at its end.
        EXPECT_EQ(sql("select count(*) from events.audit_log"), "1");
        // concat_ws prints the boolean comparison of target_id as t, which is the lone t in the
        // expected text. It also skips nulls, so a column left empty would shorten the text and
        // fail the comparison.
        EXPECT_EQ(sql("select concat_ws(' ', operator_id, operator_name, action, target_type, "
                      "target_id = '" +
                      device_.to_string() +
                      "', host(client_addr), extract(epoch from at)) from events.audit_log"),
                  std::string("01900000-0000-7000-8000-0000000000a1 alice ") + c.action +
                      " file t 192.0.2.7 1700000000.000000");
        // Both sides are parsed, so key order and spacing in the stored JSON do not matter, while
        // a key too many or too few still fails.
        EXPECT_EQ(json::parse(sql("select change from events.audit_log")), json::parse(c.change));
        // The event has the device's id and name in columns of its own, whereas the audit row
        // names the file as its target type and the device as the target id.
        EXPECT_EQ(sql("select concat_ws(' | ', severity, source, device_id = '" +
                      device_.to_string() + "', device_name, message) from events.event_log"),
                  std::string(c.severity) + " | session | t | nas | " + c.message);
        // Without this the next case would count two audit rows, and the queries above would give
        // more than one row.
        db_.run_sql(Login::Superuser, "delete from events.audit_log; delete from events.event_log");
    }
}

// Writes an event with no transfer behind it, the way that leaves no audit row.
TEST_F(TransferTrail, RecordsAnEventAlone) {
    pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
        PELKO_CO_ASSERT(pool.has_value());
        events::NewEvent event;
        event.at = kAt;
        event.severity = events::Severity::Error;
        event.source = events::Source::Session;
        event.actor = events::ActorKind::User;
        event.device = events::EventDevice{device_, "nas"};
        event.message = "refused";
        // Unlike audit, record takes the event as the caller filled it in, so severity, source and
        // message arrive in the row unchanged.
        auto recording = record(*pool, events::Bus(), event);
        auto recorded = co_await std::move(recording);
        EXPECT_TRUE(recorded.has_value());
        pool->close();
    });
    // Zero is the point of the test: the event must not bring an audit entry with it.
    EXPECT_EQ(sql("select count(*) from events.audit_log"), "0");
    EXPECT_EQ(sql("select concat_ws(' | ', severity, source, device_name, message) from "
                  "events.event_log"),
              "error | session | nas | refused");
}

}  // namespace
}  // namespace hub::fleet::sessions::files::trail
