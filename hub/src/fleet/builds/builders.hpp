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
#include "fleet/builds/error.hpp"
#include "fleet/builds/model.hpp"
#include "pg/pool.hpp"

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

}  // namespace hub::fleet::builds::builders
