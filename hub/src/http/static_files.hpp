#pragma once

// The framework's static-file service: the regular files below a root
// folder, read whole into memory when they are taken, and every answer from
// that copy, so that what is served is one version of the folder, whatever
// is written there afterwards. A take follows a link only to what lies
// below the root, never opens anything but a regular file (a FIFO, a
// device, a socket or a link out of the root is left out, as a missing file
// is), leaves out hidden names (a name starting with "."), and is refused
// when the folder holds more than its limits. A path that would leave the
// root, or names nothing taken, answers 404; a file that was there but could
// not be read, 500.

#include <ctime>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"

namespace hub::http {

// What a take may hold: the bytes of its files (each counted once, however
// many names lead to it) and the entries it looks at (files, folders and
// what it leaves out).
struct FileLimits {
    std::size_t bytes = std::size_t{64} << 20;
    std::size_t entries = 10000;
};

// One file as taken; `error` the errno of a file that was there but could
// not be read, 0 once read.
struct TakenFile {
    std::string bytes;
    int error = 0;
};

// What tells one state of a folder or file from the next: a thing put in
// its place is another inode; one changed where it stands has another size
// or times, its change time above all, which no one can set.
struct Version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    friend bool operator==(const Version& a, const Version& b);
};

struct StaticFiles {
    std::filesystem::path root;
    // By the path below the root, in its own form ("_app/x.js").
    std::map<std::string, std::shared_ptr<const TakenFile>, std::less<>> files;
};

// One take of a folder: its files, and what the folder looked like as it
// was read.
struct Taken {
    StaticFiles files;
    std::size_t bytes = 0;
    // Something changed as it was read: the files are not of one moment.
    bool torn = false;
    // The latest change time of anything read (the real clock's).
    timespec newest{};
    // Of every folder and file read, in the order read.
    std::vector<Version> versions;
};

enum class TakeRefusal { TooLarge, TooManyEntries };

// Reads the folder whole, as it stands; blocks. A root that is missing or no
// folder is an empty take.
std::expected<Taken, TakeRefusal> take_files(const std::filesystem::path& root,
                                             const FileLimits& limits = {});

// `path` is the request path without its query.
Response serve_file(const StaticFiles& files, std::string_view path, unsigned version);

// The content type the service sends for a file name.
std::string_view content_type_for(const std::filesystem::path& name);

}  // namespace hub::http
