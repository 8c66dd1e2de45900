// Code browsing through the hub's API against curl: uncached codeDirectory
// of a folder of 1,000 entries and codeFile of a file of 1,000,000 bytes,
// each asked ROUNDS times one after another, beside curl asking the GitHub
// stand-in for the same contents URL as often (half the rounds before the
// hub's, half after, each half one process over one connection) with a token
// of its own; the stand-in on a network-namespace host. As root, on the cluster scripts/test-db runs:
//   scripts/test-db run build/<you>/bench/forge-code/bench_forge_code [ROUNDS]

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/sources/acquisition/mint.hpp"
#include "engine/sources/sources.hpp"
#include "http/call.hpp"
#include "runtime/allocator.hpp"
#include "support/forge_live.hpp"
#include "testing/netns.hpp"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace sources = hub::engine::sources;
using hub::test_support::GithubStandIn;
using Wall = std::chrono::steady_clock;

constexpr const char* kFolder = "many";
constexpr const char* kFile = "large.txt";

double seconds(Wall::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Timed {
    double seconds = 0;
    int failures = 0;

    Timed& operator+=(const Timed& more) {
        seconds += more.seconds;
        failures += more.failures;
        return *this;
    }
};

// `rounds` GETs of the contents path by one curl process, one after another
// over the connection it keeps.
Timed run_curl(const GithubStandIn& github, const std::string& token, const std::string& path,
               int rounds) {
    const std::string config = github.dir() + "/curl.config";
    {
        std::ofstream out(config);
        out << "header = \"authorization: Bearer " << token << "\"\n"
            << "header = \"accept: application/vnd.github+json\"\n"
            << "header = \"x-github-api-version: 2022-11-28\"\n"
            << "cacert = \"" << github.ca_pem_path() << "\"\n"
            << "resolve = \"api.github.test:443:" << github.address() << "\"\n"
            << "http1.1\n";
        for (int i = 0; i < rounds; ++i) {
            out << "url = \"https://api.github.test/repos/o/r/contents/" << path
                << "\"\noutput = \"/dev/null\"\n";
        }
    }
    Timed t;
    const auto start = Wall::now();
    const int status =
        std::system(fmt::format("curl --silent --show-error --fail -K {}", config).c_str());
    t.seconds = seconds(Wall::now() - start);
    t.failures = status == 0 ? 0 : rounds;
    return t;
}

// One POST of the query to "/graphql" through the hub's routes, as the test
// harness sends it, without its reading of the answer: curl writes its
// answers to /dev/null unread, so only the hub's own work is timed here.
asio::awaitable<std::size_t> post(const hub::http::Service* service, std::string query,
                                  std::string authorization) {
    hub::http::testing::Call call{
        boost::beast::http::verb::post,
        "/graphql",
        {{"content-type", "application/json"}, {"authorization", std::move(authorization)}},
        bj::serialize(bj::object{{"query", std::move(query)}})};
    auto exchange = hub::http::testing::exchange_for(call);
    const hub::http::Response response = co_await (*service)(exchange);
    co_return response.result_int() == 200 ? response.body().size() : 0;
}

class Bench : public hub::test_support::ForgeLiveTest {
  public:
    void TestBody() override {}
    int go(int rounds);
};

int Bench::go(int rounds) {
    SetUp();
    if (!hub || !hub->sources) {
        std::fprintf(stderr, "bench_forge_code could not set up its hub\n");
        return 2;
    }
    scenario("", fmt::format(R"(,"code":{{"o/r":{{"default_branch":"main","refs":{{"main":{{)"
                             R"("{}":{{"files":1000}},"{}":{{"size":1000000,"fill":"a"}}}}}}}}}})",
                             kFolder, kFile));
    Timed directory;
    Timed file;
    Timed curl_directory;
    Timed curl_file;
    std::string token;
    hub->run([&]() -> asio::awaitable<void> {
        const std::string account = co_await add_account();
        const std::string repo = repository("o/r", account);
        auto login = co_await bearer();
        const std::string list = fmt::format(
            R"({{ codeDirectory(repository: "{}", path: "{}") {{ ref path partial entries {{ name path kind size sha }} read {{ at stale problem }} }} }})",
            repo, kFolder);
        const std::string read = fmt::format(
            R"({{ codeFile(repository: "{}", path: "{}") {{ path name sha size content text url readAt }} }})",
            repo, kFile);
        auto listed = [&](const hub::test_support::Answer& a) {
            const auto* data =
                a.json.is_object() ? a.json.as_object().if_contains("data") : nullptr;
            return data != nullptr && data->is_object() && data->at("codeDirectory").is_object() &&
                   data->at("codeDirectory").at("entries").as_array().size() == 1000;
        };
        auto whole = [&](const hub::test_support::Answer& a) {
            const auto* data =
                a.json.is_object() ? a.json.as_object().if_contains("data") : nullptr;
            return data != nullptr && data->is_object() && data->at("codeFile").is_object() &&
                   data->at("codeFile").at("text").is_string() &&
                   data->at("codeFile").at("text").as_string().size() == 1000000;
        };
        // The token minted, the connection open, the stand-in's script warm.
        for (int i = 0; i < 3; ++i) {
            hub->clock().advance(std::chrono::seconds(61));
            auto a = co_await ask(list, login);
            auto b = co_await ask(read, login);
            if (!listed(a) || !whole(b)) {
                std::fprintf(stderr, "warm-up failed: %s\n", a.body.substr(0, 300).c_str());
            }
        }
        // The warm-up read whole answers; a timed answer of another size
        // than those is a failure.
        hub->clock().advance(std::chrono::seconds(61));
        const std::size_t listing_size = (co_await ask(list, login)).body.size();
        const std::size_t file_size = (co_await ask(read, login)).body.size();
        // curl's own token, minted apart from the hub's.
        auto other = sources::setup(
            {hub::test_support::stand_in_declaration(GithubStandIn::api_origin)}, {}, {}, [&] {
                sources::acquisition::transport::Settings s;
                s.names = github->names();
                s.extra_roots = {github->ca_der()};
                s.system_roots = false;
                return s;
            }());
        auto key = sources::acquisition::AppKey::read("12", "7", app_key()).value();
        // At the stand-in's own time, as the hub's token was.
        const std::chrono::system_clock::time_point at{std::chrono::seconds(start_seconds)};
        auto minted = co_await sources::acquisition::mint(
            other->transport, other->registry.declaration("github"), key, at);
        if (minted) {
            token = std::string(minted->token.text());
        } else {
            std::fprintf(stderr, "curl's token was not minted (%d)\n",
                         static_cast<int>(minted.error().kind));
        }
        if (token.empty()) {
            co_return;
        }
        // curl asks half its rounds before the hub's and half after, so that
        // the stand-in's own warming over the run favours neither side.
        const int before = rounds / 2;
        run_curl(*github, token, kFolder, 3);
        run_curl(*github, token, kFile, 3);
        const hub::http::Service* service = &hub->service();
        curl_directory = run_curl(*github, token, kFolder, before);
        auto start = Wall::now();
        for (int i = 0; i < rounds; ++i) {
            // Past the listing's minute: every ask reads GitHub.
            hub->clock().advance(std::chrono::seconds(61));
            const std::size_t size = co_await post(service, list, login.authorization);
            directory.failures += size == listing_size ? 0 : 1;
        }
        directory.seconds = seconds(Wall::now() - start);
        curl_directory += run_curl(*github, token, kFolder, rounds - before);
        curl_file = run_curl(*github, token, kFile, before);
        start = Wall::now();
        for (int i = 0; i < rounds; ++i) {
            const std::size_t size = co_await post(service, read, login.authorization);
            file.failures += size == file_size ? 0 : 1;
        }
        file.seconds = seconds(Wall::now() - start);
        curl_file += run_curl(*github, token, kFile, rounds - before);
    });
    if (token.empty()) {
        std::fprintf(stderr, "no token for curl\n");
        return 1;
    }
    auto line = [&](const char* what, const Timed& hub_time, const Timed& curl_time) {
        std::printf("  %-34s hub %7.2f ms  curl %7.2f ms  ratio %5.2f  (%d failed, curl %d)\n",
                    what, hub_time.seconds * 1e3 / rounds, curl_time.seconds * 1e3 / rounds,
                    hub_time.seconds / curl_time.seconds, hub_time.failures, curl_time.failures);
    };
    std::printf("code browsing, %d asks each, one after another (aim: ratio at most 1.5)\n",
                rounds);
    line("codeDirectory of 1,000 entries", directory, curl_directory);
    line("codeFile of 1,000,000 bytes", file, curl_file);
    TearDown();
    return directory.failures + file.failures + curl_directory.failures + curl_file.failures == 0
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // As pelko-hub's main does first: the hub runs in this process.
    runtime::keep_freed_memory();
    if (!pelko::testing::running_as_root()) {
        std::fprintf(stderr, "bench_forge_code needs root for its network namespace host\n");
        return 2;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    Bench bench;
    return bench.go(rounds);
}
