#pragma once

// The proof, before the hub writes to the link's control socket, that only
// the hub's own user could have placed that socket, changed the way to it,
// or can read and write it. Blocking: it reads file metadata.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "fleet/link/error.hpp"

namespace hub::fleet::link::owned {

inline constexpr std::string_view folder_reason =
    "the socket's folder is another user's, or others can reach it";
inline constexpr std::string_view unreadable_reason =
    "a folder of the socket's path cannot be read";
inline constexpr std::string_view link_reason =
    "a symbolic link in the socket's path can be changed by another user";
inline constexpr std::string_view above_reason =
    "a folder above the socket is another user's, or others can write to it";
inline constexpr std::string_view socket_reason =
    "the socket is another user's, or others can reach it";
inline constexpr std::string_view acl_reason =
    "the socket or its folder has an access-control list";

// The socket's folder private to `uid`, no link on the way to it or folder
// above it that another user can change, the socket private to `uid`, and no
// access-control list on either. A missing file is `NotRunning`; anything
// the check cannot read counts as exposed.
std::expected<void, Error> check(const std::filesystem::path& socket, uid_t uid);

}  // namespace hub::fleet::link::owned
