// An event store that refuses to write: the change fails as an internal
// error, and the process log names the database's failure, once.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/events/events.hpp"
#include "fleet/events/events_database.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/events/trail.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"

namespace hub::fleet::events {
namespace {

namespace json = boost::json;
using pelko::testing::Login;

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class UnwritableEvents : public test_support::SignedInApi {
  protected:
    // The hub's login may no longer add to the audit log.
    void revoke() {
        hub_.database().database().run_sql(Login::Owner,
                                           "revoke insert on events.audit_log from pelko_runtime");
    }
};

TEST_F(UnwritableEvents, AChangeLogsTheDatabasesFailureOnce) {
    revoke();
    process_log::Capture capture("info");
    with_hub([&]() -> asio::awaitable<void> {
        const auto answer =
            co_await post(R"(mutation { createSite(name: "lab", subnet: "10.1.0.0/16") { id } })");
        EXPECT_EQ(json::serialize(answer.at("errors").at(0).at("extensions")),
                  R"({"code":"INTERNAL"})")
            << json::serialize(answer);
    });
    std::vector<std::string> failed;
    for (const auto& line : capture.lines()) {
        if (line.find("request failed") != std::string::npos) {
            failed.push_back(line);
        }
    }
    ASSERT_EQ(failed.size(), 1u);
    // The store's own words and then the database's: 42501 is
    // insufficient_privilege.
    EXPECT_NE(
        failed[0].find("request failed: the event store is unavailable: database error 42501"),
        std::string::npos)
        << failed[0];
    EXPECT_EQ(count_of(failed[0], "the event store is unavailable"), 1u) << failed[0];
    EXPECT_EQ(
        hub_.database().database().query_text(Login::Owner, "select count(*) from devices.sites"),
        "0");
}

// What background writers log of a failed write: the store's words, then the
// database's own.
TEST(UnwritableEventStore, ItsDescriptionHoldsTheDatabasesWords) {
    test::EventsDatabase db;
    db.db().run_sql(Login::Owner, "revoke insert on events.audit_log from pelko_runtime");
    pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await db.connect(ex, Login::Runtime);
        const NewAudit entry{Operator::hub(),
                             std::chrono::system_clock::now(),
                             boost::asio::ip::make_address("192.0.2.7"),
                             AuditAction::Update,
                             AuditTarget::link(),
                             json::object{}};
        auto written = co_await audit(c, entry);
        PELKO_CO_ASSERT(!written.has_value());
        const std::string text = describe(written.error());
        EXPECT_TRUE(text.starts_with("the event store is unavailable: ")) << text;
        EXPECT_EQ(count_of(text, "permission denied for table audit_log"), 1u) << text;
        EXPECT_EQ(count_of(text, "the event store is unavailable"), 1u) << text;
    });
}

}  // namespace
}  // namespace hub::fleet::events
