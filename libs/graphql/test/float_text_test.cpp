// Floats in a response's JSON text, as a client of graphql-js reads them:
// each double of a table written by the engine against JSON.stringify of
// the same double in Node.js.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cfloat>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "engine_support.hpp"
#include "graphql/response_json.hpp"
#include "graphql/schema.hpp"

namespace graphql {
namespace {

namespace json = boost::json;
using Result = std::expected<Output, Error>;

// Reads the doubles from their 17-digit texts (exact in both languages) and
// writes what JSON.stringify makes of them.
constexpr const char* kStringify = R"js(
let input = '';
process.stdin.on('data', (chunk) => (input += chunk));
process.stdin.on('end', () => {
  const n = JSON.parse(input).map(Number);
  process.stdout.write(JSON.stringify(n));
});
)js";

// The comma-separated items between `open` and `close`, or none when the
// text is not so framed.
std::vector<std::string> items(const std::string& text, std::string_view open,
                               std::string_view close) {
    if (!text.starts_with(open) || !text.ends_with(close)) {
        return {};
    }
    std::vector<std::string> out;
    const std::string_view inner =
        std::string_view(text).substr(open.size(), text.size() - open.size() - close.size());
    std::size_t at = 0;
    while (at <= inner.size()) {
        const std::size_t comma = std::min(inner.find(',', at), inner.size());
        out.emplace_back(inner.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

TEST(FloatText, WritesEachDoubleAsJsonStringifyDoes) {
    const std::vector<double> doubles = {
        55,
        5.5,
        512110190592,
        0.1,
        0.1 + 0.2,
        1.0 / 3,
        2.0 / 3,
        100,
        -1.5,
        -0.0,
        4.35,
        99.99999999999999,
        9007199254740992.0,  // 2^53
        9007199254740994.0,
        123456789012345680000.0,  // below 1e21: written out
        1e20,
        1e21,  // the first with an exponent
        1.5e21,
        1e300,
        DBL_MAX,
        1e-6,  // the last written out
        0.000001234,
        1e-7,  // the first with an exponent
        1.5e-7,
        -1e-7,
        1.23e-18,
        DBL_MIN,
        5e-324,  // the smallest subnormal
    };
    json::array texts;
    for (const double d : doubles) {
        texts.emplace_back(fmt::format("{:.17g}", d));
    }
    SchemaBuilder b;
    json::array values;
    for (const double d : doubles) {
        values.emplace_back(d);
    }
    b.add(Type{.name = "Query",
               .fields = {{.name = "n",
                           .type = "[Float!]!",
                           .resolve = [values](const ResolveContext&) -> Result {
                               return Output(json::value(values));
                           }}}});
    auto schema = build(std::move(b));
    ASSERT_TRUE(schema) << to_string(schema.error());
    const Response r = test::run_query(*schema, "{ n }");
    ASSERT_TRUE(r.errors.empty()) << test::json_text(r);

    const auto stringified = test::run_node(kStringify, json::serialize(texts));
    ASSERT_TRUE(stringified);
    const std::string written = serialize(r);
    EXPECT_EQ(written, R"({"data":{"n":)" + *stringified + "}}");
    // Number by number, for a failure that names the double.
    const std::vector<std::string> ours = items(written, R"({"data":{"n":[)", "]}}");
    const std::vector<std::string> theirs = items(*stringified, "[", "]");
    ASSERT_EQ(ours.size(), doubles.size()) << written;
    ASSERT_EQ(theirs.size(), doubles.size()) << *stringified;
    for (std::size_t i = 0; i < doubles.size(); ++i) {
        const std::string name = fmt::format("{:.17g}", doubles[i]);
        EXPECT_EQ(ours[i], theirs[i]) << name;
        // The text reads back as the very same double.
        double back = 1;
        std::from_chars(ours[i].data(), ours[i].data() + ours[i].size(), back);
        EXPECT_EQ(back, doubles[i]) << name;
    }
}

}  // namespace
}  // namespace graphql
