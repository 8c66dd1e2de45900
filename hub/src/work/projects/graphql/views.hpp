#pragma once

// The values behind the catalogue's API objects: a project with its
// repositories and resources, a resource with its evidence, and a page of
// projects. The builders move rows into views and read nothing; the fields
// of the objects only hand back what a view holds.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"
#include "paging.hpp"
#include "work/projects/forge/reach.hpp"
#include "work/projects/model.hpp"
#include "work/projects/page.hpp"
#include "work/projects/store/reads.hpp"

namespace hub::work::projects::graphql::views {

using forge::reach::RepositoryAccess;
using forge::reach::Standing;
using store::reads::EvidenceRow;
using store::reads::ProjectRow;
using store::reads::RepositoryRow;
using store::reads::ResourceRow;

// The standing of each account of a page, read once per account.
using Standings = std::vector<std::pair<SourceAccountId, Standing>>;

struct EvidenceView {
    Sign sign = Sign::Dockerfile;
    std::optional<std::string> path;  // none for a deployment record
};

struct ResourceView {
    std::string id;
    ResourceKind kind = ResourceKind::Server;
    ResourceState state = ResourceState::Found;
    std::vector<EvidenceView> evidence;
    clock::Instant found_at;
    std::optional<clock::Instant> confirmed_at;
};

struct RepositoryView {
    std::string id;
    std::string full_name;
    std::string url;
    std::optional<std::string> default_branch;
    bool is_private = false;
    bool archived = false;
    bool fork = false;
    std::optional<std::string> description;
    std::optional<clock::Instant> pushed_at;
    bool left_out = false;
    bool gone = false;
    RepositoryAccess access = RepositoryAccess::NotConnected;
};

struct ProjectView {
    std::string id;
    std::string slug;
    std::string name;
    std::string subject_key;
    std::vector<RepositoryView> repositories;
    std::vector<ResourceView> resources;
    std::optional<clock::Instant> synced_at;
};

struct ProjectEdge {
    std::string cursor;
    ProjectView node;
};

struct ProjectConnection {
    std::vector<ProjectEdge> edges;
    paging::PageEnd page;
    std::vector<std::string> languages;
};

// What the views of a page are made from besides the project rows: the
// rows of those projects (others are ignored) in the catalogue's read
// orders, their accounts' standings, and GitHub's web origin for addresses
// that cannot be shown as stored.
struct Related {
    std::vector<RepositoryRow> repositories;
    std::vector<ResourceRow> resources;
    std::vector<EvidenceRow> evidence;
    Standings standings;
    std::string web_origin;
};

using Shown = std::vector<std::pair<page::After, ProjectView>>;

// One view per project row, in row order, each with the row's position.
Shown projects(std::vector<ProjectRow> rows, Related related);

// A repository as the API shows it; its access from the first standing of
// its account (none: not connected).
RepositoryView repository(RepositoryRow row, const Standings& standings,
                          std::string_view web_origin);

// The resource with the evidence of its project that counts for its kind, in
// the given order; none when its kind or state is not a known word.
std::optional<ResourceView> resource(const ResourceRow& row,
                                     const std::vector<EvidenceRow>& evidence);

// The page: one edge per view with the cursor of its position, the last
// cursor (none on an empty page), the flag, and the languages as given.
ProjectConnection connection(Shown shown, bool has_next, std::vector<std::string> languages);

// The objects `Project`, `ProjectRepository`, `ProjectResource`,
// `ResourceEvidence`, `ProjectEdge`, `ProjectConnection` and the types they
// show; each registers once, whoever asks first.
void register_types(::graphql::SchemaBuilder& builder);

::graphql::Output output(ProjectView view);
::graphql::Output output(ResourceView view);
::graphql::Output output(ProjectConnection connection);

}  // namespace hub::work::projects::graphql::views
