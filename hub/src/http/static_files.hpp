#pragma once

// The framework's static-file service: maps a request path under a root
// folder and answers the file. A path that would leave the root, a directory
// and a missing file answer 404; other read failures 500. Files are read on a
// worker thread, never on the I/O thread that serves the request, into one
// copy that every answer of that version of the file shares.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "http/exchange.hpp"

namespace hub::http {

// The copies of files in memory that answers share: one per version of a
// file (see static_files.cpp).
class FileCopies;
std::shared_ptr<FileCopies> file_copies();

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
