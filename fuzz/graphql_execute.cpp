// GraphQL requests run to their response against in-memory resolvers with
// the depth and complexity limits on. The input is the query, then
// optionally a NUL byte and the variables as JSON, then a NUL byte and the
// operation name. A request refused before it runs has no data and the
// validator's errors; one that runs answers the same twice over, and its
// printed document gives the same data.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <string>

#include "graphql/execution.hpp"
#include "graphql/parser.hpp"
#include "graphql/printer.hpp"
#include "graphql/validation.hpp"
#include "support/check.hpp"
#include "support/pets.hpp"

namespace {

using namespace graphql;
using pelko::fuzz::require;
namespace json = boost::json;

const Schema& schema() {
    static const Schema built = pelko::fuzz::pets_schema();
    return built;
}

Response run(Request request) {
    boost::asio::io_context io;
    auto future =
        boost::asio::co_spawn(io, execute(schema(), std::move(request)), boost::asio::use_future);
    io.run();
    require(future.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
            "execution finishes once nothing is left to run");
    return future.get();
}

Request request(std::string query, const json::object& variables, std::string_view operation) {
    Request r;
    r.query = std::move(query);
    r.variables = variables;
    r.operation_name = std::string(operation);
    return r;
}

std::string messages(const Errors& errors) {
    std::string out;
    for (const auto& e : errors) {
        out += e.message;
        out += '\n';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = pelko::fuzz::split(pelko::fuzz::text(data, size), '\0');
    const std::string query(parts[0]);
    json::object variables;
    if (parts.size() > 1) {
        boost::system::error_code ec;
        auto v = json::parse(parts[1], ec);
        if (!ec && v.is_object()) {
            variables = std::move(v.get_object());
        }
    }
    const std::string_view operation = parts.size() > 2 ? parts[2] : std::string_view();

    const Response response = run(request(query, variables, operation));
    const std::string answer = json::serialize(to_json(response));
    require(response.data.has_value() || !response.errors.empty(),
            "a request without data says why", answer);
    for (const auto& e : response.errors) {
        require(!e.message.empty(), "every error has a message", answer);
    }

    auto doc = parse(query);
    if (!doc) {
        require(!response.data && response.errors.size() == 1 &&
                    response.errors[0].message == doc.error().message,
                "a document that does not read gives its syntax error alone", answer);
        return 0;
    }
    const Errors invalid = validate(schema(), *doc, validation_options(schema()));
    if (!invalid.empty()) {
        require(!response.data && messages(response.errors) == messages(invalid),
                "an invalid document gives the validator's errors and no data", answer);
        return 0;
    }
    if (!response.data) {
        return 0;  // refused before running: operation choice or variables
    }
    require(depth(*doc) <= pelko::fuzz::pets_depth_limit &&
                complexity(schema(), *doc) <= pelko::fuzz::pets_complexity_limit,
            "only documents within the limits run", query);

    const Response twice = run(request(query, variables, operation));
    require(json::serialize(to_json(twice)) == answer, "a request answers the same twice",
            answer + "\n---\n" + json::serialize(to_json(twice)));
    const Response printed = run(request(print(*doc), variables, operation));
    require(printed.data && json::serialize(*printed.data) == json::serialize(*response.data),
            "a document's print gives the document's data",
            answer + "\n---\n" + json::serialize(to_json(printed)));
    return 0;
}
