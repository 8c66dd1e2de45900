/*
 * Checks how an error is turned into log text: the words for each kind of database error, the
 * joined and redacted chain of causes, and whether the error counts as a cancelled wait. Step is a
 * cause outside the database, linked to the next through a shared pointer, so tests can build
 * chains of a chosen depth. Most errors are made through api_errors; a bare graphql::Error covers
 * the case with no cause. Expected strings pin the exact wording, so a change of wording must be
 * made here too.
 */
#include "fleet/events/process_log/causes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api_errors.hpp"

namespace hub::fleet::events::process_log::causes {
namespace {

// A cause with a text of its own and the rest of the chain below it.
class Step final : public api_errors::Fault {
  public:
    Step(std::string text, std::shared_ptr<const api_errors::Fault> below)
        : text_(std::move(text)), below_(std::move(below)) {}
    std::string display() const override { return text_; }
    const api_errors::Fault* cause() const override { return below_.get(); }

  private:
    std::string text_;
    std::shared_ptr<const api_errors::Fault> below_;
};

TEST(Causes, NamesEachKindOfDatabaseFailureWithoutItsMessage) {
    using K = pg::ErrorKind;
    struct Case {
        pg::Error error;
        const char* text;
    };
    // A statement failure keeps the SQLSTATE and, when there is one, the constraint: 23505 gives
    // "on devices_name_key", while 42P01 alone has no "on" part. Its message quotes a row's value
    // and must not show.
    const Case cases[] = {
        {{.kind = K::Statement,
          .sqlstate = "23505",
          .constraint = "devices_name_key",
          .message = "duplicate key value (name)=(secret)"},
         "database error 23505 on devices_name_key"},
        {{.kind = K::Statement, .sqlstate = "42P01"}, "database error 42P01"},
        {{.kind = K::InvalidConnectionString}, "database configuration"},
        {{.kind = K::Connect, .message = "connection refused"},
         "database connection: ConnectionRefused"},
        {{.kind = K::Timeout}, "database connection: TimedOut"},
        {{.kind = K::PoolTimeout}, "database pool timed out"},
        {{.kind = K::Type}, "database decode"},
        {{.kind = K::UnexpectedNull}, "database decode"},
        {{.kind = K::NoSuchColumn}, "database column not found"},
        {{.kind = K::RowCount}, "database row not found"},
        {{.kind = K::Encode}, "database encode"},
        {{.kind = K::Cancelled, .message = "the wait on the connection was cancelled"}, "database"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(database_kind(c.error), c.text);
    }
}

TEST(Causes, JoinsAtMostEightRedactedCausesAndEndsAtTheDatabase) {
    std::shared_ptr<const api_errors::Fault> below;
    // Built from the innermost cause outwards, since a Step needs the one below it first. Step 1,
    // made last, heads the chain; step 12 has no cause.
    for (int i = 12; i >= 1; --i) {
        below = std::make_shared<Step>(
            i == 3 ? "step 3 password=hunter2" : fmt::format("step {}", i), below);
    }
    graphql::Error long_chain = api_errors::internal(below);
    // Twelve causes go in; steps 9 to 12 are cut and an ellipsis stands for them. Step 3 lies
    // within the limit, so redaction is checked inside a joined chain.
    EXPECT_EQ(chain(long_chain),
              "step 1: step 2: step 3 password=[redacted]: step 4: step 5: step 6: step 7: step "
              "8: \u2026");

    auto db = api_errors::internal(pg::Error{.kind = pg::ErrorKind::Statement,
                                             .sqlstate = "23505",
                                             .constraint = "sites_name_key",
                                             .message = "Key (name)=(home) already exists."});
    EXPECT_EQ(chain(db), "database error: database error 23505 on sites_name_key");

    graphql::Error bare{.message = "Bearer abcdefgh12 refused"};
    // With no cause to follow, the error's own message is used, still redacted.
    EXPECT_EQ(chain(bare), "Bearer [redacted] refused");
}

TEST(Causes, AWaitGivenUpIsToldByTheDatabaseErrorsKindWhereverItEndsTheChain) {
    using K = pg::ErrorKind;
    // Puts a database error behind the Fault interface, so that it can sit at the bottom of a
    // chain of Steps.
    const auto wrapped = [](pg::Error e) {
        return std::make_shared<const api_errors::detail::Wrapped<pg::Error>>(std::move(e));
    };
    struct Case {
        const char* name;
        graphql::Error error;
        bool cancelled;
    };
    // SQLSTATE 57014 is PostgreSQL's query_canceled, yet it arrives as a Statement error and so
    // does not count as a wait given up.
    const Case cases[] = {
        {"given up", api_errors::internal(pg::Error{.kind = K::Cancelled}), true},
        {"given up below a component's cause",
         api_errors::internal(std::make_shared<const Step>(
             "events store",
             std::make_shared<const Step>("page", wrapped(pg::Error{.kind = K::Cancelled})))),
         true},
        {"given up, its words stated",
         api_errors::internal_stating("That device is asleep.", pg::Error{.kind = K::Cancelled}),
         true},
        // What the words say does not count, only the kind.
        {"lost, in the words of a cancelled wait",
         api_errors::internal(
             pg::Error{.kind = K::Io, .message = "the wait on the connection was cancelled"}),
         false},
        {"timed out", api_errors::internal(pg::Error{.kind = K::Timeout}), false},
        {"refused by the server as cancelled",
         api_errors::internal(pg::Error{.kind = K::Statement, .sqlstate = "57014"}), false},
        {"a cause that says so",
         api_errors::internal(std::make_shared<const Step>("the request was cancelled", nullptr)),
         false},
        {"no cause", graphql::Error{.message = "The request was cancelled."}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cancelled(c.error), c.cancelled) << c.name;
    }
}

}  // namespace
}  // namespace hub::fleet::events::process_log::causes
