/*
 * Plays the GitHub API for a made-up set of repositories. routes_of() turns the scenario into a
 * flat table of path, query and reply, and both outlets use that table: answer() looks up one
 * request in process, and routes() writes the whole table as JSON. A request must match path and
 * query exactly.
 */
#include "support/repository_scenario.hpp"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace hub::test_support {

namespace {

namespace bj = boost::json;

// The repository queries below spell out 100 as text, so they must change together with this
// number.
constexpr std::size_t per_page = 100;
constexpr const char* api = "https://api.github.test";

struct Route {
    std::string path;
    std::string query;
    std::uint16_t status = 200;
    std::string body;
    std::optional<std::string> link;
};

// Gives a quoted and escaped JSON string, ready to be placed in a body.
std::string text(const std::string& s) {
    return bj::serialize(bj::value(s));
}

std::string optional_text(const std::optional<std::string>& s) {
    return s ? text(*s) : "null";
}

// r.extra goes in raw as further members, so it must be valid JSON such as "size":5, without a
// leading comma; the comma is added here.
std::string entry(const ScenarioRepository& r) {
    return fmt::format(
        R"({{"id":{},"full_name":{},"html_url":{},"default_branch":{},"private":false,)"
        R"("archived":false,"fork":false,"description":{},"pushed_at":{}{}{}}})",
        r.id, text(r.full_name), text(r.html_url.value_or("https://github.test/" + r.full_name)),
        optional_text(r.default_branch), optional_text(r.description), text(r.pushed_at),
        r.extra.empty() ? "" : ",", r.extra);
}

// For next 2 and last 3 the header names page=2 as "next" and page=3 as "last", each with the same
// query before it.
std::string link(const std::string& path, const std::string& query, std::size_t next,
                 std::size_t last) {
    return fmt::format(R"(<{0}{1}?{2}&page={3}>; rel="next", <{0}{1}?{2}&page={4}>; rel="last")",
                       api, path, query, next, last);
}

std::vector<Route> routes_of(const RepositoryScenario& s) {
    std::vector<Route> out;
    const auto& all = s.repositories;
    // Rounds up: 200 repositories make 2 pages and 250 make 3. None at all still makes one page,
    // with an empty list.
    const std::size_t pages = std::max<std::size_t>(1, (all.size() + per_page - 1) / per_page);
    for (std::size_t p = 1; p <= pages; ++p) {
        std::string entries;
        for (std::size_t i = (p - 1) * per_page; i < std::min(all.size(), p * per_page); ++i) {
            entries += (entries.empty() ? "" : ",") + entry(all[i]);
        }
        Route r{"/installation/repositories", fmt::format("per_page=100&page={}", p), 200,
                fmt::format(R"({{"total_count":{},"repositories":[{}]}})", all.size(), entries),
                std::nullopt};
        // The last page carries no link, which is how a client knows to stop.
        if (p < pages) {
            r.link = link(r.path, "per_page=100", p + 1, pages);
        }
        out.push_back(std::move(r));
    }
    for (const auto& repo : all) {
        // Without a default branch the repository is listed but gets no routes of its own, so
        // requests for its tree, deployments or commits end in the 404.
        if (!repo.default_branch) {
            continue;
        }
        const std::string base = "/repos/" + repo.full_name;
        std::string tree;
        for (const auto& f : repo.files) {
            tree +=
                (tree.empty() ? "" : ",") +
                fmt::format(R"({{"path":{},"mode":"100644","type":"blob","sha":"x"}})", text(f));
        }
        out.push_back({base + "/git/trees/" + *repo.default_branch, "recursive=1", 200,
                       fmt::format(R"({{"sha":"x","tree":[{}],"truncated":false}})", tree),
                       std::nullopt});
        out.push_back({base + "/deployments", "per_page=30", 200,
                       fmt::format(R"([{{"id":1,"creator":{{"login":"{}"}}}}])",
                                   repo.vercel ? "vercel[bot]" : "someone"),
                       std::nullopt});
        // With one commit per page, the number of the last page is the number of commits: 42
        // commits give a link whose "last" is page=42. That page has no route itself; only the
        // first one is answered.
        const std::string query = "sha=" + *repo.default_branch + "&per_page=1";
        if (repo.commits == 0) {
            out.push_back({base + "/commits", query, 409,
                           R"({"message":"Git Repository is empty."})", std::nullopt});
            continue;
        }
        Route c{base + "/commits", query, 200,
                R"([{"sha":"x","commit":{"committer":{"date":"2026-03-08T10:00:00Z"}}}])",
                std::nullopt};
        // A single commit fits on one page, so the missing link stands for a count of one.
        if (repo.commits > 1) {
            c.link = link(c.path, query, 2, static_cast<std::size_t>(repo.commits));
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Joins the parameters in the order the request holds them and without percent-encoding, so the
// order must be that of the routes.
std::string joined(const source_exchange::Request& r) {
    std::string q;
    for (const auto& [k, v] : r.query) {
        q += (q.empty() ? "" : "&") + k + "=" + v;
    }
    return q;
}

}  // namespace

source_exchange::SourceReply RepositoryScenario::answer(
    const source_exchange::Request& request) const {
    const auto query = joined(request);
    // The table is built anew for each request, so moving the reply out of it costs later requests
    // nothing.
    for (auto& r : routes_of(*this)) {
        if (r.path == request.path && r.query == query) {
            return {r.status, std::move(r.link), std::move(r.body)};
        }
    }
    return {404, std::nullopt, R"({"message":"Not Found"})"};
}

// Each body is inserted as JSON rather than as a quoted string, while path, query and link are
// escaped. Every route gets a list of exactly one answer, with headers only where there is a link.
std::string RepositoryScenario::routes() const {
    std::string out;
    for (const auto& r : routes_of(*this)) {
        std::string answer = fmt::format(R"({{"status":{},"body":{})", r.status, r.body);
        if (r.link) {
            answer += fmt::format(R"(,"headers":{{"link":{}}})", text(*r.link));
        }
        answer += "}";
        out += (out.empty() ? "" : ",") + fmt::format(R"({{"path":{},"query":{},"answers":[{}]}})",
                                                      text(r.path), text(r.query), answer);
    }
    return "[" + out + "]";
}

}  // namespace hub::test_support
