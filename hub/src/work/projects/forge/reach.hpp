#pragma once

// Whether the hub can reach a repository on GitHub now: the access value of
// every repository, decided from its row and its account's standing, with
// the sentence that refuses a live read or change of it; and `target`, which
// turns the repository id a client sent into what a live read or change
// needs, or into that refusal.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_errors.hpp"
#include "engine/sources/live/model.hpp"
#include "engine/sources/model.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "ids.hpp"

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
::graphql::TypeRef register_repository_access(::graphql::SchemaBuilder& builder);

// What a live read or change of a ready repository needs.
struct Target {
    std::string full_name;  // owner/name on GitHub
    std::string html_url;   // an https address: see `shown_address`
    std::optional<std::string> default_branch;
    ids::RepositoryId repository;
    ids::SourceAccountId account;
    // The account's row as its standing was read from, so that the read
    // which follows does not read it again; none: the read reads it.
    std::optional<engine::sources::Account> account_row;
};

// The repository's page on GitHub's web site: the origin, "/" and the full
// name, each of its "/"-separated parts percent-encoded outside the
// unreserved characters (A-Z, a-z, 0-9, "-", ".", "_", "~").
std::string web_address(std::string_view web_origin, std::string_view full_name);

// Whether an address GitHub gave is shown as it is: only one that begins
// with exactly "https://"; no other is ever handed to a browser.
bool shown_as_given(std::string_view address);

// The stored address when it begins with exactly "https://", else
// `web_address`: no other stored address is ever shown.
std::string shown_address(std::string_view stored, std::string_view web_origin,
                          std::string_view full_name);

// In order: the projects extension, the id text (any standard UUID form,
// else VALIDATION on `repository` before any statement), the repository's
// row (NOT_FOUND without one), its account's standing, then the access
// decision: a ready repository gives its target, any other is refused with
// CONFLICT and its sentence.
boost::asio::awaitable<api_errors::Result<Target>> target(const ::graphql::ResolveContext& context,
                                                          std::string repository);

}  // namespace hub::work::projects::forge::reach

namespace hub::work::projects::forge {
using reach::Target;
using reach::target;
}  // namespace hub::work::projects::forge
