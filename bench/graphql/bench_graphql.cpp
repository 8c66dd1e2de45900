// The GraphQL engine against graphql-js, each on one thread with in-memory
// resolvers, in the same run: a three-level query returning 100 objects of 10
// fields (beside graphql-js's execute() of the document parsed and validated
// once, as the engine keeps each query's parsed document, and beside its
// graphql() that parses and validates on every call), and parse plus
// validate of a 2 KB document. Prints both rates and their ratio for each
// case. `bench_graphql execute N` or `bench_graphql
// parse N` runs only this engine's side of one case N times, for profilers
// and instruction counts; `bench_graphql serialize N` writes the text of the
// first case's response N times, as the hub's route does for each answer.

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graphql/execution.hpp"
#include "graphql/response_json.hpp"
#include "graphql/schema.hpp"
#include "graphql/sdl.hpp"
#include "parse_validate.hpp"
#include "validation_schema.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using graphql::Output;
using graphql::ResolveContext;
using Result = std::expected<Output, graphql::Error>;

// The least time a rate is measured over. The graphql-js side is sent the same figure, as 1500
// milliseconds.
constexpr auto kMeasureFor = std::chrono::milliseconds(1500);

struct Detail {
    std::int64_t values[10];
};

struct Item {
    std::string id;
    std::string name;
    std::int64_t fields[7];
    Detail detail;
};

// Built on the first call and unchanged afterwards. Resolvers pass around pointers into this
// vector, so its elements must not move or be freed while a query runs. Item 3 has f2 = 3 + 2 = 5
// and d4 = 3 * 10 + 4 = 34.
const std::vector<Item>& items() {
    static const std::vector<Item> all = [] {
        std::vector<Item> out(100);
        for (int i = 0; i < 100; ++i) {
            out[i].id = std::to_string(i);
            out[i].name = "item " + std::to_string(i);
            for (int f = 0; f < 7; ++f)
                out[i].fields[f] = i + f;
            for (int f = 0; f < 10; ++f)
                out[i].detail.values[f] = i * 10 + f;
        }
        return out;
    }();
    return all;
}

// Builds Query, Item and Detail with resolvers that only read memory, so the timing is of the
// engine and not of data access. Objects travel as pointers: the type named in parent_as must be
// the pointer type given to Output::object one level up, const Item* or const Detail* here.
graphql::Schema execution_schema() {
    graphql::SchemaBuilder b;
    graphql::Type detail{.name = "Detail"};
    for (int f = 0; f < 10; ++f) {
        // f is captured by value because the resolver runs long after this loop has ended.
        detail.fields.push_back({.name = "d" + std::to_string(f),
                                 .type = "Int!",
                                 .resolve = [f](const ResolveContext& c) -> Result {
                                     return Output((*c.parent_as<const Detail*>())->values[f]);
                                 }});
    }
    graphql::Type item{.name = "Item"};
    item.fields.push_back(
        {.name = "id", .type = "ID!", .resolve = [](const ResolveContext& c) -> Result {
             return Output((*c.parent_as<const Item*>())->id);
         }});
    item.fields.push_back(
        {.name = "name", .type = "String", .resolve = [](const ResolveContext& c) -> Result {
             return Output((*c.parent_as<const Item*>())->name);
         }});
    for (int f = 0; f < 7; ++f) {
        item.fields.push_back({.name = "f" + std::to_string(f),
                               .type = "Int",
                               .resolve = [f](const ResolveContext& c) -> Result {
                                   return Output((*c.parent_as<const Item*>())->fields[f]);
                               }});
    }
    item.fields.push_back(
        {.name = "detail", .type = "Detail!", .resolve = [](const ResolveContext& c) -> Result {
             // Points at the Detail inside the static item, so nothing is copied and the pointer
             // stays valid for the whole run.
             return Output::object(&(*c.parent_as<const Item*>())->detail);
         }});
    b.add(std::move(detail));
    b.add(std::move(item));
    b.add(graphql::Type{
        .name = "Query",
        .fields = {
            {.name = "items", .type = "[Item!]!", .resolve = [](const ResolveContext&) -> Result {
                 std::vector<Output> out;
                 out.reserve(items().size());
                 for (const auto& i : items())
                     out.push_back(Output::object(&i));
                 return Output::list(std::move(out));
             }}}});
    // A schema that does not build throws here, since no case using it could be measured.
    auto s = graphql::build(std::move(b));
    if (!s)
        throw std::runtime_error(graphql::to_string(s.error()));
    return *s;
}

// Asks for every field of the schema: 10 for each item and 10 for its detail, so 100 items make
// 2000 fields below the list itself.
constexpr const char* kQuery =
    "{ items { id name f0 f1 f2 f3 f4 f5 f6 detail { d0 d1 d2 d3 d4 d5 d6 d7 d8 d9 } } }";

// Runs n requests one after another and returns how many came back without errors. The schema is
// taken by value so that the coroutine's frame holds its own, whatever becomes of the caller's
// argument while it is suspended.
asio::awaitable<std::size_t> execute_many(graphql::Schema schema, std::size_t n) {
    std::size_t ok = 0;
    for (std::size_t i = 0; i < n; ++i) {
        graphql::Request r;
        r.query = kQuery;
        graphql::Response out = co_await graphql::execute(schema, std::move(r));
        ok += out.errors.empty() ? 1 : 0;
    }
    co_return ok;
}

// Runs batches of 50 until kMeasureFor has passed, reading the clock only between batches to keep
// its cost out of the figure. The last batch is finished and counted, and the division uses the
// real elapsed time: batches of 400 ms stop after the fourth, giving 200 runs in 1.6 s, or 125 a
// second.
double execution_rate(const graphql::Schema& schema) {
    using clock = std::chrono::steady_clock;
    asio::io_context io;
    std::size_t runs = 0;
    std::size_t ok = 0;
    auto start = clock::now();
    auto elapsed = clock::duration::zero();
    do {
        // A batch that throws arrives with n = 0, so its 50 runs show up as failures in the
        // warning below.
        asio::co_spawn(io, execute_many(schema, 50),
                       [&](std::exception_ptr, std::size_t n) { ok += n; });
        // run() leaves the context stopped once its work is done; without the restart, the next
        // batch would not run.
        io.restart();
        io.run();
        runs += 50;
        elapsed = clock::now() - start;
    } while (elapsed < kMeasureFor);
    if (ok != runs)
        std::fprintf(stderr, "warning: %zu of %zu requests failed\n", runs - ok, runs);
    return static_cast<double>(runs) / std::chrono::duration<double>(elapsed).count();
}

// graphql-js's rates for the query: execute() of a parsed, validated
// document, and graphql() from the text.
struct ReferenceRates {
    double execute = 0;
    double graphql = 0;
};

// Hands the schema, query and duration to a node script as JSON on its standard input and reads
// the rates from its output. A script that cannot run, exits with an error or replies in another
// shape gives nullopt, so the benchmark still reports this engine's own figures.
std::optional<ReferenceRates> reference_execution_rate(const std::string& sdl) {
    json::object request{{"sdl", sdl}, {"query", kQuery}, {"milliseconds", kMeasureFor.count()}};
    // The process id keeps the files of simultaneous runs apart.
    auto path = std::filesystem::temp_directory_path() /
                ("pelko-bench-exec-" + std::to_string(::getpid()) + ".json");
    // The temporary stream closes at the end of this statement, so the request is fully written
    // before the shell opens the file.
    std::ofstream(path) << json::serialize(request);
    std::string source = PELKO_SOURCE_DIR;
    std::string command = "cd '" + source + "/tools/peers' && NODE_PATH='" + source +
                          "/tools/peers/node_modules' node '" + source +
                          "/bench/graphql/execute.js' < '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string output;
    char buffer[4096];
    std::size_t n = 0;
    // Reads to the end before pclose waits for the child, which could otherwise block on a full
    // pipe.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    // The file is removed only after the child has ended. The status is 0 only if both the cd and
    // node succeeded.
    int status = ::pclose(pipe);
    std::filesystem::remove(path);
    if (status != 0)
        return std::nullopt;
    boost::system::error_code ec;
    auto reply = json::parse(output, ec);
    if (ec || !reply.is_object() || !reply.as_object().contains("rate") ||
        !reply.as_object().contains("graphql"))
        return std::nullopt;
    // to_number also takes a rate that was written without a fraction and so parsed as an integer.
    return ReferenceRates{.execute = reply.at("rate").to_number<double>(),
                          .graphql = reply.at("graphql").to_number<double>()};
}

// The ratio is ours over theirs: 5000/s beside 1000/s prints 5.0x, and above 1 means this engine
// is faster.
void report(const char* name, double ours, std::optional<double> theirs) {
    if (theirs) {
        fmt::print("{:<44} pelko {:>10.0f}/s   graphql-js {:>10.0f}/s   ratio {:.1f}x\n", name,
                   ours, *theirs, ours / *theirs);
    } else {
        fmt::print("{:<44} pelko {:>10.0f}/s   graphql-js unavailable\n", name, ours);
    }
}

// One case of this engine alone, a fixed number of times.
int run_fixed(std::string_view which, std::size_t n) {
    using clock = std::chrono::steady_clock;
    // The time includes the set-up of the chosen case, whose share shrinks as N grows.
    const auto start = clock::now();
    std::size_t ok = 0;
    if (which == "execute") {
        graphql::Schema schema = execution_schema();
        asio::io_context io;
        asio::co_spawn(io, execute_many(schema, n),
                       [&](std::exception_ptr, std::size_t done) { ok = done; });
        io.run();
    } else if (which == "serialize") {
        graphql::Schema schema = execution_schema();
        asio::io_context io;
        graphql::Request r;
        r.query = kQuery;
        std::optional<graphql::Response> answer;
        // The query is executed once; only the writing of its response is repeated.
        asio::co_spawn(io, graphql::execute(schema, std::move(r)),
                       [&](std::exception_ptr, graphql::Response a) { answer = std::move(a); });
        io.run();
        std::size_t bytes = 0;
        // With no answer the loop is skipped and ok stays 0, so the run ends with status 1 for any
        // N above 0.
        for (std::size_t i = 0; answer && i < n; ++i) {
            const std::string text = graphql::serialize(*answer);
            bytes += text.size();
            ok += text.empty() ? 0 : 1;
        }
        if (n > 0)
            fmt::print("{} bytes each\n", bytes / n);
    } else if (which == "parse") {
        auto built = graphql::build(graphql::test::validation_schema_builder());
        if (!built)
            return 1;
        ok = bench::parse_and_validate(*built, bench::parse_validate_document(), n);
    } else {
        std::fprintf(stderr, "usage: bench_graphql [execute|parse|serialize N]\n");
        return 2;
    }
    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    fmt::print("{} x{}: {} ok, {:.0f}/s\n", which, n, ok, static_cast<double>(n) / seconds);
    // Succeeds only if all n rounds did, so a script can rely on the exit status.
    return ok == n ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly two arguments select a single case; any other number runs the full comparison.
    if (argc == 3)
        return run_fixed(argv[1], std::strtoull(argv[2], nullptr, 10));
    graphql::Schema exec_schema = execution_schema();
    double ours = execution_rate(exec_schema);
    // The SDL is printed from the schema just measured, so both engines serve the same types.
    auto theirs = reference_execution_rate(graphql::print_schema(exec_schema));
    report("query: 100 objects x 10 fields, execute()", ours,
           theirs ? std::optional(theirs->execute) : std::nullopt);
    // Our rate is the one already measured, shown again beside the slower way of calling
    // graphql-js.
    report("  the same beside graphql() (parse+validate)", ours,
           theirs ? std::optional(theirs->graphql) : std::nullopt);

    auto built = graphql::build(graphql::test::validation_schema_builder());
    if (!built) {
        std::fprintf(stderr, "%s\n", graphql::to_string(built.error()).c_str());
        return 1;
    }
    std::string document = bench::parse_validate_document();
    double pv = bench::parse_validate_rate(*built, document);
    // Both sides get the same schema and document text.
    auto pv_theirs = bench::reference_parse_validate_rate(PELKO_SOURCE_DIR,
                                                          graphql::print_schema(*built), document);
    report("parse + validate, 2 KB document", pv, pv_theirs);
    // A missing graphql-js does not change the exit status; its columns just read unavailable.
    return 0;
}
