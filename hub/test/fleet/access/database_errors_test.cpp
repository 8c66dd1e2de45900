// What the access layer makes of the database client's errors: a wait that
// its own task gave up (the client went away) against a database that
// cannot be reached and a statement that failed. A program of its own, so
// that the process log's runs of failures start here with nothing before.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "fleet/access/error.hpp"
#include "fleet/access/layer.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/events/process_log/internal_errors.hpp"

namespace hub::fleet::access {
namespace {

namespace json = boost::json;
using events::process_log::Capture;

struct Line {
    std::string level;
    std::string message;
    json::object fields;
};

std::vector<Line> lines_of(const Capture& capture) {
    std::vector<Line> out;
    for (const auto& text : capture.lines()) {
        auto v = json::parse(text).as_object();
        auto fields = v["fields"].as_object();
        out.push_back({std::string(v["level"].as_string()),
                       std::string(fields["message"].as_string()), fields});
    }
    return out;
}

// The one line written, or an empty level and message for none.
Line only_line(const Capture& capture) {
    auto lines = lines_of(capture);
    EXPECT_LE(lines.size(), 1u);
    return lines.empty() ? Line{} : lines.front();
}

TEST(AccessDatabaseErrors, AGivenUpWaitIsTheRequestsEndAndARealFaultStaysAFailure) {
    struct Case {
        const char* name;
        pg::Error database;
        error::Kind kind;
        const char* code;
        const char* message;
        // The access error's own line: its level and message, and its fault.
        const char* level;
        const char* logged;
        const char* fault;
        // The line of the request that answers with it.
        const char* request_level;
        const char* request_logged;  // how its message starts
        AccessError::Kind gate_kind;
    };
    const Case cases[] = {
        {"cancelled",
         pg::Error{pg::ErrorKind::Cancelled, "", "", "the wait on the connection was cancelled",
                   ""},
         error::Kind::Cancelled, "UNAVAILABLE", "The request was cancelled.", "INFO",
         "request cancelled", "cancelled", "INFO", "request cancelled",
         AccessError::Kind::Cancelled},
        {"connection refused",
         pg::Error{pg::ErrorKind::Connect, "", "",
                   "connection to server at \"127.0.0.1\", port 5432 failed: Connection refused",
                   ""},
         error::Kind::Unreachable, "UNAVAILABLE",
         "The hub cannot reach its database. Try again shortly.", "ERROR", "access request failed",
         "database_unreachable", "ERROR", "request failed: Fault { kind: \"database_unreachable\"",
         AccessError::Kind::Unreachable},
        {"query error",
         pg::Error{pg::ErrorKind::Statement, "42P01", "", "relation \"access.api_tokens\" missing",
                   ""},
         error::Kind::Database, "INTERNAL", "Something went wrong on the hub.", "ERROR",
         "access request failed", "database", "ERROR", "request failed: Fault { kind: \"database\"",
         AccessError::Kind::Database},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = error::Error::from_database(c.database);
        EXPECT_EQ(e.kind, c.kind) << debug(e);
        EXPECT_EQ(e.internal_kind(), c.kind != error::Kind::Cancelled) << debug(e);
        EXPECT_EQ(error::fault_label(e.kind), c.fault);
        auto answered = e.into_response_error();
        EXPECT_EQ(answered.message, c.message);
        EXPECT_EQ(answered.extensions.at("code"), c.code);
        {
            Capture capture("info");
            e.log();
            auto line = only_line(capture);
            EXPECT_EQ(line.level, c.level);
            EXPECT_EQ(line.message, c.logged);
            if (line.level == "ERROR") {
                EXPECT_EQ(line.fields["fault"], c.fault);
            }
        }
        {
            // As the GraphQL route logs a request its caller's look-up failed.
            Capture capture("info");
            events::process_log::internal_errors::log_failure(answered);
            auto line = only_line(capture);
            EXPECT_EQ(line.level, c.request_level);
            EXPECT_TRUE(line.message.starts_with(c.request_logged)) << line.message;
        }
        {
            // As a resolver's error is masked: a cancelled one says nothing of
            // its cause and is no failure's line.
            Capture capture("info");
            graphql::Errors errors{e.into_graphql()};
            errors.front().path = {std::string("signIn")};
            events::process_log::internal_errors::mask(errors, nullptr, nullptr);
            auto line = only_line(capture);
            EXPECT_EQ(line.level, c.request_level);
            EXPECT_TRUE(line.message.starts_with(c.request_logged)) << line.message;
            EXPECT_EQ(errors.front().message.find("wait on the connection"), std::string::npos);
        }
        auto gate = from_database(c.database);
        EXPECT_EQ(gate.kind, c.gate_kind);
        EXPECT_EQ(code(gate), c.code);
        EXPECT_EQ(fault(gate), c.fault);
        {
            Capture capture("info");
            log(gate);
            auto line = only_line(capture);
            EXPECT_EQ(line.level, c.level);
            EXPECT_EQ(line.message, c.logged);
        }
        // The events store's failure around the same database error.
        auto gate_events = from_events(events::Error{c.database});
        EXPECT_EQ(gate_events.kind, c.gate_kind);
    }
}

}  // namespace
}  // namespace hub::fleet::access
