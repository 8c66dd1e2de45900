#include "graphql/response_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace graphql {
namespace {

namespace json = boost::json;

TEST(ResponseJson, WritesWhatToJsonHoldsInItsOrder) {
    struct Case {
        std::string name;
        Response response;
        std::string text;
    };
    Response data_only;
    data_only.data = json::parse(R"({"b":1,"a":{"z":[true,null,"x\"y"],"y":-7}})");
    Response everything = data_only;
    everything.errors.push_back(Error{.message = "boom", .path = {std::string("b")}});
    everything.extensions["cost"] = 3;
    Response refused;
    refused.errors.push_back(Error{.message = "Must provide an operation."});
    Response null_data;
    null_data.data = nullptr;
    const std::vector<Case> cases{
        {"data keeps its key order", data_only,
         R"({"data":{"b":1,"a":{"z":[true,null,"x\"y"],"y":-7}}})"},
        {"errors first, extensions last", everything,
         R"({"errors":[{"message":"boom","path":["b"]}],"data":{"b":1,"a":{"z":[true,null,"x\"y"],"y":-7}},"extensions":{"cost":3}})"},
        {"no data before execution", refused,
         R"({"errors":[{"message":"Must provide an operation."}]})"},
        {"null data", null_data, R"({"data":null})"},
        {"nothing", Response{}, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serialize(c.response), c.text);
        EXPECT_EQ(serialize(c.response), json::serialize(to_json(c.response)));
    }
}

}  // namespace
}  // namespace graphql
