#pragma once

// What the repository intake gives the project catalogue: a listed
// repository, the ids of a finished listing pass, the deployment signs of one
// inspection step, and the facts of a default branch.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace provider_github::record {

// In the order in which signs are given back.
enum class SignKind : std::uint8_t {
    WranglerConfig,
    VercelJson,
    VercelDeployment,
    Dockerfile,
    ComposeFile,
    ShellConf,  // a desktop application's shell configuration
};

// The catalogue's stored word: "wrangler_config", ..., "shell_conf".
std::string_view word(SignKind kind);

struct Sign {
    SignKind kind = SignKind::Dockerfile;
    std::optional<std::string> path;  // none for a Vercel deployment
    friend bool operator==(const Sign&, const Sign&) = default;
};

struct Repository {
    std::string id;  // GitHub's numeric id in decimal
    std::string full_name;
    std::string html_url;
    std::optional<std::string> default_branch;  // none for null, no key or ""
    bool is_private = false;
    bool archived = false;
    bool fork = false;
    std::optional<std::string> description;
    std::optional<std::chrono::system_clock::time_point> pushed_at;
    json::Value original;  // the entry as received, NUL characters removed
    // Whether the full name as GitHub sent it (NULs and all) is one that
    // can go into a path; GitHub never gives another.
    bool name_usable = true;
    friend bool operator==(const Repository&, const Repository&) = default;
};

// Every id of a finished listing pass, in listing order, repeats included.
struct Listed {
    std::vector<std::string> ids;
    friend bool operator==(const Listed&, const Listed&) = default;
};

enum class Origin : std::uint8_t { Tree, Deployments };
// "tree" or "deployments".
std::string_view word(Origin origin);

struct Signs {
    std::string repository;
    Origin origin = Origin::Tree;
    std::vector<Sign> signs;  // empty: none of this origin
    friend bool operator==(const Signs&, const Signs&) = default;
};

struct History {
    std::string repository;
    std::string branch;
    std::optional<std::int32_t> commit_count;
    std::optional<std::chrono::system_clock::time_point> last_commit_at;
    friend bool operator==(const History&, const History&) = default;
};

using Record = std::variant<Repository, Listed, Signs, History>;

}  // namespace provider_github::record
