/*
 * Puts one error into a list, masks that list while the process log is being captured, then checks
 * both results: the logged JSON line and the error left in the list.
 */
#include "support/masked_line.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "fleet/events/process_log.hpp"
#include "fleet/events/process_log/internal_errors.hpp"

namespace hub::test_support {

void expect_masked_line(::graphql::Error error, const std::string& path, const std::string& level,
                        const std::string& logged) {
    ::graphql::Errors errors{std::move(error)};
    errors.front().path = {path};
    fleet::events::process_log::Capture capture("info");
    fleet::events::process_log::internal_errors::mask(errors, nullptr, nullptr);
    const auto lines = capture.lines();
    // Fatal on purpose: with no line captured, lines.front() below would read an empty list.
    ASSERT_EQ(lines.size(), 1u);
    auto line = boost::json::parse(lines.front()).as_object();
    EXPECT_EQ(line["level"], level.c_str()) << lines.front();
    const std::string message(line["fields"].as_object()["message"].as_string());
    EXPECT_TRUE(message.starts_with(logged)) << message;
    EXPECT_EQ(errors.front().extensions.at("code"), "INTERNAL");
    // Only the message kept in the list is checked here; the logged one may speak of a cancelled
    // wait.
    EXPECT_EQ(errors.front().message.find("cancelled"), std::string::npos);
}

}  // namespace hub::test_support
