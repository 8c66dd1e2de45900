#pragma once

// The messages of a files session's WebSocket: the client's requests, read
// strictly from one text frame each, and the hub's answers, written
// compactly. File content travels in binary frames and is not a message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hub::fleet::sessions::files::protocol {

// The longest text frame that is read at all.
inline constexpr std::size_t kMaxText = 4096;

struct List {
    std::string path;
};
struct Download {
    std::string path;
};
struct Upload {
    std::string path;
    std::uint64_t size = 0;
};
struct Cancel {};
struct Ping {};
using Wire = std::variant<List, Download, Upload, Cancel, Ping>;

enum class ParseError { TooLong, NotAMessage, BadPath };

// The text of one frame as a request, or why not.
std::variant<Wire, ParseError> parse(std::string_view text);

enum class Kind { File, Dir, Link };

enum class Refusal { DownloadOff, UploadOff, NotFound, Denied, Exists };
// "DOWNLOAD_OFF", "UPLOAD_OFF", "NOT_FOUND", "DENIED", "EXISTS".
std::string_view word(Refusal refusal);

struct Entry {
    std::string name;
    Kind kind = Kind::File;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> modified_at;  // whole seconds since 1970, UTC
};

struct Entries {
    std::string path;
    std::vector<Entry> entries;
};
struct DownloadStarts {
    std::uint64_t size = 0;
};
struct Refused {
    Refusal reason = Refusal::Denied;
};
using Listing = std::variant<Entries, DownloadStarts, Refused>;

// The hub's answer as compact JSON, keys in their fixed order; cannot fail.
std::string render(const Listing& listing);

// The two fixed texts the relay sends as they are.
inline constexpr std::string_view kDone = R"({"type":"done"})";
inline constexpr std::string_view kPing = R"({"type":"ping"})";

}  // namespace hub::fleet::sessions::files::protocol
