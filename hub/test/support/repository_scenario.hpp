#pragma once

// A few repositories as GitHub would show them to the repository intake:
// the listing pages (Link paging), each default branch's file tree, its
// deployments and its newest commit (the Link's last page giving the count).
// The same answers serve the GitHub stand-in's scripted routes and tests
// that hand replies to the intake themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "source_exchange/exchange.hpp"

namespace hub::test_support {

struct ScenarioRepository {
    std::uint64_t id = 0;
    std::string full_name;
    std::optional<std::string> html_url;  // https://github.test/ and the full name
    std::optional<std::string> default_branch = "main";
    std::string pushed_at = "2026-03-09T12:00:00Z";
    std::optional<std::string> description;
    std::vector<std::string> files;
    bool vercel = false;  // deployed by "vercel[bot]"
    int commits = 3;      // 0: an empty branch (409)
    // Further members of the listing's entry, as JSON text ("\"size\":5").
    std::string extra;
};

struct RepositoryScenario {
    std::vector<ScenarioRepository> repositories;

    // What GitHub answers to the request; 404 for anything else.
    source_exchange::SourceReply answer(const source_exchange::Request& request) const;
    // The stand-in's "routes" array, as JSON text.
    std::string routes() const;
};

}  // namespace hub::test_support
