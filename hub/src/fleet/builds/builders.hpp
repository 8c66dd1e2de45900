#pragma once

// The rules around enrolled build computers: the check of a builder's name,
// and the audit entries of builders that disappeared because their tokens
// were deleted (pruned once expired, or with the operator's credentials).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "fleet/access/builder_tokens.hpp"
#include "fleet/builds/error.hpp"
#include "fleet/builds/graphql/trail.hpp"
#include "fleet/builds/model.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::builds::builders {

namespace asio = boost::asio;

inline constexpr std::size_t kNameChars = 64;

// The name trimmed of white space: 1 to 64 characters, no control and no
// hidden character; else the field error on "name".
std::expected<std::string, api_errors::FieldError> name(std::string_view text);

// Lists the builders again and writes, in one transaction, one audit entry
// as the hub for each builder of `before` that is gone, with the reason
// "token expired" or "credentials changed". Writes nothing, and opens no
// transaction, when none is gone.
asio::awaitable<std::expected<void, Error>> audit_removed(pg::Pool pool,
                                                          std::vector<Builder> before, Instant at,
                                                          bool expired);

// The same inside the caller's transaction, which is left open.
asio::awaitable<std::expected<void, Error>> audit_removed_in(pg::Executor db,
                                                             std::vector<Builder> before,
                                                             Instant at, bool expired);

// A new builder and its token, whose text this is the only copy of.
struct Enrolment {
    Builder builder;
    access::builder_tokens::IssuedToken token;
};

// Records the calling computer as a builder: its trimmed name, platform and
// the trail's client address at the trail's instant, with a new builder
// token; the field error on "name" for a bad name.
asio::awaitable<api_errors::Result<Enrolment>> enrol(pg::Executor db, graphql::trail::Trail trail,
                                                     std::string name, Os os, Arch arch);

// Deletes the builder and its token: NotFound when there is no such
// builder. Jobs it holds keep their state and lease; only their builder id
// goes.
asio::awaitable<api_errors::Result<Builder>> revoke(pg::Executor db, graphql::trail::Trail trail,
                                                    BuilderId id);

}  // namespace hub::fleet::builds::builders
