#pragma once

// The catalogue's writers for the repository intake and the proposals. Each
// runs its statements in the caller's transaction and never commits; the
// first failure is returned as the database client's error.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "json/value.hpp"
#include "pg/error.hpp"
#include "pg/session.hpp"
#include "pg/types.hpp"
#include "provider_github/record.hpp"
#include "work/projects/import.hpp"
#include "work/projects/model.hpp"

namespace hub::work::projects::store {

namespace asio = boost::asio;

// The one forge, as stored.
inline constexpr std::string_view github = "github";

pg::Timestamp stored(clock::Instant at);

// The repository with this external id, its row locked until the
// transaction ends; none when no row has it.
asio::awaitable<pg::Result<std::optional<Known>>> known(pg::Transaction& tx,
                                                        std::string external_id);

// Every slug equal to the stem or beginning with it and a hyphen.
asio::awaitable<pg::Result<std::vector<std::string>>> slugs_like(pg::Transaction& tx,
                                                                 std::string stem);

struct Imported {
    ProjectId project;
    RepositoryId repository;
};

// A new project and its first repository.
asio::awaitable<pg::Result<Imported>> import(pg::Transaction& tx, std::string slug,
                                             std::string name, SourceAccountId account,
                                             const provider_github::record::Repository& record,
                                             clock::Instant at);

// The row in step with the record (history kept only on the same default
// branch, gone cleared, a detached row attached), then the project's name
// when this is its first repository.
asio::awaitable<pg::Result<void>> refresh(pg::Transaction& tx, RepositoryId id,
                                          const provider_github::record::Repository& record,
                                          SourceAccountId account, clock::Instant at);

// A left-out repository listed again: only its gone mark clears.
asio::awaitable<pg::Result<void>> returned(pg::Transaction& tx, RepositoryId id, clock::Instant at);

// A complete listing of the account: its repositories the listing does not
// hold become gone (their number is returned), every listed one is stamped.
asio::awaitable<pg::Result<std::int64_t>> listed(pg::Transaction& tx, SourceAccountId account,
                                                 std::vector<std::string> ids, clock::Instant at);

// The external ids of every left-out repository.
asio::awaitable<pg::Result<std::vector<std::string>>> left_out(pg::Transaction& tx);

namespace metadata {

// What the forge's own record says beside the listing's fields.
struct Facts {
    std::optional<pg::Timestamp> repository_created_at;
    std::optional<std::int32_t> stars;
    std::optional<std::string> primary_language;
    std::optional<std::int32_t> size_kib;
    friend bool operator==(const Facts&, const Facts&) = default;
};

Facts of(const json::Value& original);

// Written on a row that is not left out, when it holds other facts.
asio::awaitable<pg::Result<void>> listed(pg::Transaction& tx, std::string external_id, Facts facts);

// Written when the branch is still the default one and the pair differs;
// true when a row changed.
asio::awaitable<pg::Result<bool>> history(pg::Transaction& tx,
                                          const provider_github::record::History& history);

}  // namespace metadata

namespace signs {

// A sign with its path; none for a sign read from deployment records.
using Pair = std::pair<Sign, std::optional<std::string>>;

// The repository's signs of one origin ("tree" or "deployments"), sorted;
// stored words that are no sign are skipped.
asio::awaitable<pg::Result<std::vector<Pair>>> of_origin(pg::Transaction& tx,
                                                         RepositoryId repository,
                                                         std::string origin);
// The origin's signs replaced by `pairs`.
asio::awaitable<pg::Result<void>> replace(pg::Transaction& tx, RepositoryId repository,
                                          std::string origin, std::vector<Pair> pairs);

// The project's resources, locked, in id order; unknown words skipped.
asio::awaitable<pg::Result<std::vector<Held>>> held(pg::Transaction& tx, ProjectId project);
// The distinct signs of the project's repositories that are not left out.
asio::awaitable<pg::Result<std::vector<Sign>>> of_project(pg::Transaction& tx, ProjectId project);
// A found resource of the kind, unless the project has one of that kind.
asio::awaitable<pg::Result<void>> propose(pg::Transaction& tx, ProjectId project, ResourceKind kind,
                                          clock::Instant at);
// The found ones among `ids`.
asio::awaitable<pg::Result<void>> drop(pg::Transaction& tx, std::vector<ResourceId> ids);

}  // namespace signs

// An account removed with its records: left-out repositories and those of a
// project with a confirmed resource stay without account, the others go,
// and so do the projects left without a repository. The number of
// repositories deleted.
asio::awaitable<pg::Result<std::uint64_t>> forget(pg::Transaction& tx, SourceAccountId account);

}  // namespace hub::work::projects::store
