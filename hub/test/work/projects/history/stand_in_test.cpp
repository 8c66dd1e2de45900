// The GitHub stand-in's history answers, which the history tests read as
// GitHub's, fit GitHub's own OpenAPI description of each operation: the
// commits (of the default branch and of a ref), branches, releases, a
// commit's check runs and combined status, and a status written with POST,
// its request body as the hub sends it included.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <string>

#include "testing/node.hpp"

namespace hub::work::projects::history {
namespace {

TEST(HistoryStandIn, AnswersAsGithubDescribesItsOperations) {
    const std::filesystem::path scripts =
        std::filesystem::path(PELKO_SOURCE_DIR) / "libs" / "testing" / "scripts";
    const std::string sha = fmt::format("{:040x}", 1);
    const std::string input = fmt::format(
        R"({{"module":{},"scenario":{{"now":1700000000,"history":{{"o/r":{{"commits":3,"refs":{{"feature":2}},"branches":3,"releases":2,)"
        R"("checks":{{"{}":{{"check_runs":[{{"name":"a","conclusion":"success"}},{{"name":"b","status":"queued","conclusion":null}}],"statuses":[{{"context":"ci","state":"failure","description":"Broke"}}]}}}}}}}}}},)"
        R"("requests":[)"
        R"({{"method":"GET","path":"/repos/o/r/commits?per_page=100&page=1","operation":"/repos/{{owner}}/{{repo}}/commits"}},)"
        R"({{"method":"GET","path":"/repos/o/r/commits?sha=feature&per_page=100&page=1","operation":"/repos/{{owner}}/{{repo}}/commits"}},)"
        R"({{"method":"GET","path":"/repos/o/r/branches?per_page=100&page=1","operation":"/repos/{{owner}}/{{repo}}/branches"}},)"
        R"({{"method":"GET","path":"/repos/o/r/releases?per_page=100&page=1","operation":"/repos/{{owner}}/{{repo}}/releases"}},)"
        R"({{"method":"GET","path":"/repos/o/r/commits/{}/check-runs?per_page=100&page=1","operation":"/repos/{{owner}}/{{repo}}/commits/{{ref}}/check-runs"}},)"
        R"({{"method":"POST","path":"/repos/o/r/statuses/{}","operation":"/repos/{{owner}}/{{repo}}/statuses/{{sha}}","body":{{"context":"pelko/deploy","description":"Ready","state":"success","target_url":"https://hub.example.test/runs/1"}}}},)"
        R"({{"method":"GET","path":"/repos/o/r/commits/{}/status?per_page=100&page=1","operation":"/repos/{{owner}}/{{repo}}/commits/{{ref}}/status"}},)"
        R"({{"method":"GET","path":"/repos/o/r/commits?per_page=100&page=2","operation":"/repos/{{owner}}/{{repo}}/commits"}}]}})",
        boost::json::serialize(
            boost::json::value((scripts / "github_forge" / "history.mjs").string())),
        sha, sha, sha, sha);
    auto problems = pelko::testing::run_node_file(scripts / "github_openapi_check.mjs", input);
    ASSERT_TRUE(problems) << "node could not check the answers (has scripts/setup run npm ci in "
                             "tools/peers?)";
    EXPECT_EQ(*problems, "[]");
}

}  // namespace
}  // namespace hub::work::projects::history
