/*
 * Turns a full Error, a bare one and a list of two into JSON text and compares whole strings, so a
 * change in member order fails as surely as a wrong value.
 */
#include "graphql/error.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace graphql {
namespace {

TEST(Error, WritesMembersInResponseOrderAndOnlyWhenPresent) {
    struct Case {
        std::string name;
        Error error;
        std::string json;
    };
    Error full;
    full.message = "Cannot query field \"x\" on type \"Query\".";
    full.locations = {{1, 3}, {2, 5}};
    // Names come out quoted and the index as a bare number: ["devices",2,"name"].
    full.path = {std::string("devices"), std::size_t{2}, std::string("name")};
    full.extensions["code"] = "VALIDATION";
    // An empty array inside extensions is still written, as "fields":[].
    full.extensions["fields"] = boost::json::array{};
    full.source = std::make_shared<int>(7);  // never written out
    // With locations, path and extensions left empty, their keys must be absent, not written as []
    // or {}.
    Error bare;
    bare.message = "Query is too complex.";
    const std::vector<Case> cases{
        {"every member", full,
         R"({"message":"Cannot query field \"x\" on type \"Query\".","locations":[{"line":1,"column":3},)"
         R"({"line":2,"column":5}],"path":["devices",2,"name"],"extensions":{"code":"VALIDATION","fields":[]}})"},
        {"message only", bare, R"({"message":"Query is too complex."})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(boost::json::serialize(to_json(c.error)), c.json) << c.name;
    EXPECT_EQ(boost::json::serialize(to_json(Errors{bare, bare})),
              R"([{"message":"Query is too complex."},{"message":"Query is too complex."}])");
}

}  // namespace
}  // namespace graphql
