#include "fleet/events/process_log/request_span.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "fleet/events/process_log.hpp"
#include "graphql/execution.hpp"
#include "testing/async.hpp"

namespace hub::fleet::events::process_log {
namespace {

namespace json = boost::json;
using namespace graphql;
using pelko::testing::run_async;
using Result = std::expected<Output, Error>;

constexpr std::string_view test_target = "pelko_hub::request_span_test";

// `now` logs and answers at once; `later` suspends first, so that it logs
// after the request's first part has returned to the caller.
Schema spanned_schema() {
    SchemaBuilder b;
    b.add(Type{.kind = TypeKind::Object,
               .name = "Query",
               .fields = {
                   {.name = "now",
                    .type = "Int",
                    .resolve = [](const ResolveContext&) -> Result {
                        log(Level::Info, test_target, "resolved", {{"field", "now"}});
                        return Output(1);
                    }},
                   {.name = "later",
                    .type = "Int",
                    .resolve_async = [](const ResolveContext&) -> asio::awaitable<Result> {
                        co_await asio::post(co_await asio::this_coro::executor,
                                            asio::use_awaitable);
                        log(Level::Info, test_target, "resolved", {{"field", "later"}});
                        co_return Output(2);
                    }},
               }});
    b.extension(std::make_shared<RequestSpan>());
    auto built = build(std::move(b));
    if (!built) {
        throw std::runtime_error(to_string(built.error()));
    }
    return *built;
}

TEST(RequestSpan, LinesOfResolversThatWaitOrAnswerAtOnceCarryTheRequestsSpan) {
    const Schema schema = spanned_schema();
    struct Case {
        const char* query;
        std::vector<std::string> fields;  // the resolvers' lines, in order
    };
    const Case cases[] = {
        {"{ now }", {"now"}},
        {"{ later }", {"later"}},
        {"{ later now }", {"now", "later"}},
    };
    enum class Entry { Awaited, AtOnce, AtOnceOnAStrand };
    for (const Case& c : cases) {
        for (Entry entry : {Entry::Awaited, Entry::AtOnce, Entry::AtOnceOnAStrand}) {
            SCOPED_TRACE(std::string(c.query) + " entry " + std::to_string(int(entry)));
            Capture capture("info");
            Response response = run_async([&](asio::any_io_executor) -> asio::awaitable<Response> {
                Request r;
                r.query = c.query;
                Response out;
                if (entry == Entry::Awaited) {
                    out = co_await execute(schema, std::move(r), {.serial_executor = true});
                } else {
                    Answer answer = execute_now(schema, std::move(r),
                                                {.serial_executor = entry == Entry::AtOnce});
                    out = co_await std::move(answer).task();
                }
                // Back outside the request's span.
                log(Level::Info, test_target, "after");
                co_return out;
            });
            ASSERT_TRUE(response.errors.empty());
            ASSERT_EQ(response.http_headers.size(), 1u);
            EXPECT_EQ(response.http_headers[0].first, "x-request-id");
            const std::string& id = response.http_headers[0].second;
            EXPECT_EQ(id.size(), 36u);
            std::vector<std::string> fields;
            bool after = false;
            for (const auto& line : capture.lines()) {
                auto v = json::parse(line).as_object();
                auto& logged = v["fields"].as_object();
                if (logged["message"] == "after") {
                    after = true;
                    EXPECT_FALSE(v.contains("span")) << line;
                    continue;
                }
                ASSERT_EQ(logged["message"], "resolved") << line;
                fields.emplace_back(logged["field"].as_string());
                ASSERT_TRUE(v.contains("span")) << line;
                auto& span = v["span"].as_object();
                EXPECT_EQ(span["name"], "graphql_request");
                EXPECT_EQ(span["request_id"], json::value(id));
            }
            EXPECT_EQ(fields, c.fields);
            EXPECT_TRUE(after);
        }
    }
}

}  // namespace
}  // namespace hub::fleet::events::process_log
