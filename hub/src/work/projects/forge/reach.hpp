#pragma once

// Whether the hub can reach a repository on GitHub now: the access value of
// every repository, decided from its row and its account's standing, with
// the sentence that refuses a live read or change of it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/sources/live/model.hpp"
#include "graphql/schema.hpp"

namespace hub::work::projects::forge::reach {

using engine::sources::live::model::Standing;

enum class RepositoryAccess : std::uint8_t {
    Ready,
    NotConnected,
    NeedsReconnect,
    Paused,
    LeftOut,
    Gone,
};

// The first rule that matches: no account (or none standing) is not
// connected; then left out, gone, a refused key, a paused account; else
// ready. `standing` is none when the repository has no account or the
// account was not among the standings read.
RepositoryAccess decide(std::optional<Standing> standing, bool left_out, bool gone);

// "READY", "NOT_CONNECTED", ...
std::string_view api_name(RepositoryAccess access);
// The operator sentence with which a live read or change is refused ("The
// repository can be read." for READY, which is never sent).
std::string_view sentence(RepositoryAccess access);

// The enum "RepositoryAccess" (once, whoever asks first).
graphql::TypeRef register_repository_access(graphql::SchemaBuilder& builder);

}  // namespace hub::work::projects::forge::reach
