// The strict reader against boost::json::parse on one 1 MiB body, in one run:
//   build/<you>/bench/json/bench_json [rounds]
// Prints both rates and their ratio; strictness should cost at most twice
// Boost's time.

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <string>

#include "json/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A body shaped like the hub's own answers: records with ids, names, flags,
// fractional and whole numbers, escaped text and a nested object.
std::string body(std::size_t size) {
    std::string out = "[";
    for (unsigned i = 0; out.size() < size; ++i) {
        if (i > 0) {
            out += ',';
        }
        out += fmt::format(
            R"({{"id":"0190b3c4-{:04x}-7000-8000-{:012x}","name":"host-{}.site.example",)"
            R"("up":{},"latencyMs":{}.{:03},"checks":[{},{},{}],"labels":["rack {}","row\t{}"],)"
            R"("detail":{{"site":"Z\u00fcrich \"north\"","since":1700000{:03},"note":null}}}})",
            i % 65536, i, i, i % 7 ? "true" : "false", i % 400, i % 1000, i, i + 1, i + 2, i % 40,
            i % 9, i % 1000);
    }
    return out + "]";
}

template <class F>
double best_seconds(int rounds, F&& parse_once) {
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        parse_once();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    const std::string text = body(1 << 20);
    const double mib = static_cast<double>(text.size()) / (1 << 20);

    // Both must read the body, or the figures mean nothing.
    if (!json::parse(text) || boost::json::parse(text).as_array().empty()) {
        fmt::print(stderr, "the body did not parse\n");
        return 1;
    }
    double strict = 0;
    double boost = 0;
    // Interleaved, so that both see the same machine load.
    for (int pass = 0; pass < 2; ++pass) {
        strict = best_seconds(rounds, [&] {
            auto doc = json::parse(text);
            if (!doc) {
                std::abort();
            }
        });
        boost = best_seconds(rounds, [&] {
            auto doc = boost::json::parse(text);
            if (!doc.is_array()) {
                std::abort();
            }
        });
    }
    fmt::print("body                 {:.2f} MiB\n", mib);
    fmt::print("json::parse          {:8.1f} MiB/s\n", mib / strict);
    fmt::print("boost::json::parse   {:8.1f} MiB/s\n", mib / boost);
    fmt::print("time ratio strict/boost {:.2f} (at most 2 wanted)\n", strict / boost);
    return 0;
}
