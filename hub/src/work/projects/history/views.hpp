#pragma once

// The objects in which the history queries show one page of a repository's
// commits, branches and GitHub releases: each item's view, its edge with
// the page cursor, and the connection with its page end and read stamp.
// All are made once from one GitHub reply and only read afterwards; of
// their fields only a commit's `checks` reads GitHub again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"
#include "paging.hpp"
#include "provider_github/live/commits.hpp"
#include "provider_github/live/refs.hpp"
#include "work/projects/forge/asked.hpp"
#include "work/projects/forge/stamp.hpp"

namespace hub::work::projects::history::views {

// How long the shown texts of a commit may be, in characters.
inline constexpr std::size_t title_limit = 200;
inline constexpr std::size_t message_limit = 5000;

// GraphQL object "Commit".
struct CommitView {
    std::string repository;  // the hub's id, hyphenated lower case
    std::string sha;
    std::string title;
    std::optional<std::string> message;
    std::string author_name;
    std::optional<std::string> author_login;
    clock::Instant committed_at;
    std::vector<std::string> parents;
    std::string url;
    forge::Asked asked;  // for `checks`
};

// GraphQL object "Branch".
struct BranchView {
    std::string name;
    std::string sha;
    bool is_protected = false;
    bool is_default = false;
};

// GraphQL object "RepositoryRelease".
struct ReleaseView {
    std::string id;  // GitHub's release number in decimal
    std::string tag;
    std::optional<std::string> name;
    bool draft = false;
    bool prerelease = false;
    std::optional<std::string> author_login;
    clock::Instant created_at;
    std::optional<clock::Instant> published_at;
    std::string url;
};

template <class Node>
struct Edge {
    std::string cursor;
    Node node;
};

template <class Node>
struct Connection {
    std::vector<Edge<Node>> edges;
    paging::PageEnd end;
    forge::ForgeRead read;
};

using CommitEdge = Edge<CommitView>;
using BranchEdge = Edge<BranchView>;
using ReleaseEdge = Edge<ReleaseView>;
using CommitConnection = Connection<CommitView>;
using BranchConnection = Connection<BranchView>;
using ReleaseConnection = Connection<ReleaseView>;

// A commit as the API shows it: the title cut to 200 characters; the
// message after its first line feed, with the line breaks at its start
// skipped and cut to 5,000 characters (none when nothing is left); the
// given parents; GitHub's page of the commit when it is an https address,
// else the repository's page.
CommitView commit(provider_github::live::commits::Commit record, std::vector<std::string> parents,
                  forge::Asked asked);

// A release as the API shows it, with its creation time from the second
// reading of the reply; its page as for commits, `repository_page` standing
// in for an address that is not https. The notes are dropped.
ReleaseView release(provider_github::live::refs::Release record, clock::Instant created,
                    std::string_view repository_page);

// A branch, the default one when its name is the stored default branch
// byte for byte (never when none is stored).
BranchView branch(provider_github::live::refs::Branch record,
                  const std::optional<std::string>& default_branch);

// The nine objects and what they use (once, whoever asks first).
void register_types(::graphql::SchemaBuilder& builder);

::graphql::Output output(CommitConnection connection);
::graphql::Output output(BranchConnection connection);
::graphql::Output output(ReleaseConnection connection);

}  // namespace hub::work::projects::history::views
