#pragma once

// The hub's PostgreSQL cluster in db/: made once with initdb, its roles,
// database and URL files, and the checks before its server starts.

#include <optional>
#include <string>

#include "failure.hpp"
#include "hub_folder.hpp"
#include "process.hpp"

namespace pelko::local_hub {

// The port of the server's socket file; it listens on no network.
inline constexpr int database_port = 5432;

// The major version of the server programs of a tree ("15").
Result<std::string> tree_major_version(const std::string& tree);

// The major version that made the cluster (its PG_VERSION), nothing when
// there is no cluster yet.
std::optional<std::string> cluster_major_version(const HubFolder& folder);

// Whether a live server holds the cluster (its postmaster.pid names a
// running process).
bool cluster_in_use(const HubFolder& folder);

// Makes the cluster with its superuser's password (scram, UTF8, C.UTF-8).
Result<void> make_cluster(const HubFolder& folder, const std::string& tree);

// The server program for the cluster: on the socket folder only.
Program server_program(const HubFolder& folder, const std::string& tree);

// Whether the server accepts connections.
bool server_answers(const HubFolder& folder);

// Makes the roles and the database when they are missing and writes the
// URL files with fresh passwords (the server runs). Done again whenever a
// URL file is missing, so a first start cut short is finished later.
Result<void> make_roles(const HubFolder& folder);

}  // namespace pelko::local_hub
