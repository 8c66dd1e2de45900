/*
 * Checks the writer that turns a response straight into text against the longer way through a JSON
 * value: serialize(response) must equal json::serialize(to_json(response)) byte for byte. One test
 * also pins the order of the top-level keys with written-out texts, and the other moves escapes
 * through long strings.
 */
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
    // Data that was not set differs from data that is null: `refused` writes no data key at all,
    // while `null_data` writes "data":null.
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

TEST(ResponseJson, WritesLongStringsAsBoostJsonDoes) {
    // Each character that is escaped, and bytes kept as they are, at every
    // place of strings long enough to go out in runs, around the sixteen-byte
    // blocks they are looked at in.
    const std::string specials[] = {
        "\"",   "\\",   "\n",       "\t",   "\b", "\f", "\r", std::string(1, '\0'),
        "\x1f", "\x7f", "\xc3\xa9", "\xff", " "};
    // The lengths lie on and beside multiples of sixteen: 64 and 80 fill whole blocks, 65 and 81
    // spill over by one byte, 79 falls one short, and 200 ends in half a block.
    for (const std::size_t length : {64u, 65u, 79u, 80u, 81u, 200u}) {
        for (const auto& special : specials) {
            for (std::size_t at = 0; at + special.size() <= length; ++at) {
                std::string text(length, 'a');
                text.replace(at, special.size(), special);
                // Where there is room, a second special is placed so that its last byte is at `at
                // + 40`. For a length of 64 that holds while `at` is 23 or less.
                if (at + 40 < length) {
                    text.replace(at + 40 - special.size() + 1, special.size(), special);
                }
                Response response;
                response.data = json::object{{"s", json::string(text)}};
                ASSERT_EQ(serialize(response), json::serialize(to_json(response)))
                    << length << " bytes, " << at << ": " << json::serialize(json::string(special));
            }
        }
    }
    // The ASCII bytes in order, zero included, and then the same again: 256 bytes in which escaped
    // and plain characters are neighbours.
    std::string escapes;
    for (int c = 0; c < 0x80; ++c) {
        escapes += static_cast<char>(c);
    }
    Response response;
    response.data = json::object{{"s", json::string(escapes + escapes)}};
    EXPECT_EQ(serialize(response), json::serialize(to_json(response)));
}

}  // namespace
}  // namespace graphql
