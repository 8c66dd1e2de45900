// The hub's refusal as the command line and the assistant read it.

#include "hub/client.hpp"

#include <gtest/gtest.h>

namespace cli::hub {
namespace {

// The hub's words stay as it wrote them; a full stop is added only where a
// part would otherwise run on into the next.
TEST(FirstError, KeepsTheHubsWordsAsSentences) {
    struct Case {
        std::string_view answer;
        std::optional<std::string> text;
    } cases[] = {
        {R"j({"errors": [{"message": "Failed to parse \"CheckConfigInput\": the check input is not in the shape the API describes", "extensions": {"code": "VALIDATION", "fields": [{"field": "input", "message": "Check the shape of the check input against the API reference."}]}}]})j",
         "Failed to parse \"CheckConfigInput\": the check input is not in the shape the API "
         "describes. At input: Check the shape of the check input against the API reference. "
         "(VALIDATION)"},
        {R"j({"errors": [{"message": "Some input is not valid.", "extensions": {"code": "VALIDATION", "fields": [{"field": "tcp.port", "message": "This value must be 1 to 65535"}, {"field": "name", "message": "Give a name."}]}}]})j",
         "Some input is not valid. At tcp.port: This value must be 1 to 65535. At name: Give a "
         "name. (VALIDATION)"},
        // A sentence that ends inside its quotes or brackets is left as it is.
        {R"j({"errors": [{"message": "Failed to parse \"Int\": Expected input type \"Int\", found \"22\". (occurred while parsing \"TcpConfigInput\")"}]})j",
         "Failed to parse \"Int\": Expected input type \"Int\", found \"22\". (occurred while "
         "parsing \"TcpConfigInput\")."},
        {R"j({"errors": [{"message": "The hub said \"Stop.\"", "extensions": {"code": "CONFLICT"}}]})j",
         "The hub said \"Stop.\" (CONFLICT)"},
        {R"j({"errors": [{"message": "Projects is off. Set it on in Settings!"}]})j",
         "Projects is off. Set it on in Settings!"},
        {R"j({"errors": [{"extensions": {"code": "FORBIDDEN"}}]})j",
         "The hub refused the request. (FORBIDDEN)"},
        {R"j({"data": {"devices": []}})j", std::nullopt},
        {R"j({"errors": []})j", std::nullopt},
    };
    for (const Case& c : cases) {
        auto answer = json::parse(c.answer);
        ASSERT_TRUE(answer) << c.answer;
        EXPECT_EQ(first_error(*answer), c.text) << c.answer;
    }
}

}  // namespace
}  // namespace cli::hub
