#pragma once

// The framework's static-file service: maps a request path under a root
// folder and answers the file. A path that would leave the root, a missing
// file and anything but a regular file (a directory, a FIFO, a device, a
// socket) answer 404; a file that keeps changing, or whose read does not end
// in time, 503 with Retry-After; other read failures and files over 64 MiB
// 500. Files are read on the files' own worker threads, never on the I/O
// thread that serves the request, into one copy that every answer of that
// version of the file shares. Only a file that has settled is read, so an
// answer holds one whole version: the answers for a file changed a moment
// ago wait for it to settle, and are told to come back if it changes on.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>

#include "http/exchange.hpp"

namespace hub::http {

// The copies of files in memory that answers share: one per version of a
// file (see static_files.cpp). A file's times are the host's real time, so
// the copies tell how long ago a file changed by that clock (`now`, the
// real clock when empty).
class FileCopies;
using WallClock = std::function<timespec()>;
std::shared_ptr<FileCopies> file_copies(WallClock now = {});

struct StaticFiles {
    std::filesystem::path root;
    std::size_t chunk = 65536;  // read size
    // Shared by every request the settings serve (and their copies).
    std::shared_ptr<FileCopies> copies = file_copies();
};

// `path` is the request path without its query.
asio::awaitable<Response> serve_file(const StaticFiles& files, std::string_view path,
                                     unsigned version);

// The content type the service sends for a file name.
std::string_view content_type_for(const std::filesystem::path& name);

}  // namespace hub::http
