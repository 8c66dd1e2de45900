// Sequential `select 1` round trips through the pool against the same
// through bare blocking libpq, on the cluster that scripts/test-db runs:
//   scripts/test-db run build/<you>/bench/pg/bench_pg [count]

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pg/pg.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rate of bare libpq, blocking, the same statement through the extended
// protocol with binary results (what the pool sends).
double bare(const std::string& url, int count) {
    PGconn* c = PQconnectdb(url.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        fmt::print(stderr, "bare connect failed: {}", PQerrorMessage(c));
        std::exit(1);
    }
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        PGresult* r = PQexecParams(c, "select 1", 0, nullptr, nullptr, nullptr, nullptr, 1);
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
            fmt::print(stderr, "bare query failed\n");
            std::exit(1);
        }
        PQclear(r);
    }
    const double rate = count / seconds_since(start);
    PQfinish(c);
    return rate;
}

double pooled(const std::string& url, int count) {
    asio::io_context io(1);
    double rate = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(io.get_executor(), url);
            if (!pool) {
                fmt::print(stderr, "pool connect failed: {}\n", pg::describe(pool.error()));
                std::exit(1);
            }
            const auto start = Clock::now();
            for (int i = 0; i < count; ++i) {
                auto v = co_await pool->query_value<std::int32_t>("select 1");
                if (!v || *v != 1) {
                    fmt::print(stderr, "pooled query failed\n");
                    std::exit(1);
                }
            }
            rate = count / seconds_since(start);
            io.stop();
        },
        asio::detached);
    io.run();
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const char* url = std::getenv("PELKO_TEST_PG_OWNER_URL");
    if (url == nullptr) {
        fmt::print(stderr, "PELKO_TEST_PG_OWNER_URL is not set: run through scripts/test-db run\n");
        return 1;
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 10'000;
    // "bare" or "pool" as a second word runs that one alone (for profiling).
    const std::string only = argc > 2 ? argv[2] : "";
    if (only == "bare" || only == "pool") {
        const double rate = only == "bare" ? bare(url, count) : pooled(url, count);
        fmt::print("{}: {:.0f} per second\n", only, rate);
        return 0;
    }
    // The machine is shared: the two are measured in turns, a few rounds
    // each, and the median rounds are compared.
    constexpr int kRounds = 5;
    bare(url, 500);
    pooled(url, 500);
    std::vector<double> bs;
    std::vector<double> ps;
    for (int round = 0; round < kRounds; ++round) {
        bs.push_back(bare(url, count));
        ps.push_back(pooled(url, count));
    }
    std::sort(bs.begin(), bs.end());
    std::sort(ps.begin(), ps.end());
    const double b = bs[kRounds / 2];
    const double p = ps[kRounds / 2];
    fmt::print("{} sequential select 1 round trips, median of {} rounds\n", count, kRounds);
    fmt::print("bare libpq (blocking): {:10.0f} per second\n", b);
    fmt::print("pool (asynchronous):   {:10.0f} per second\n", p);
    fmt::print("ratio pool / bare:     {:10.3f}\n", p / b);
    return 0;
}
