#pragma once

// A repository's folders and files as they are on GitHub at a branch or
// commit: a folder's entries, classified and sorted, or one file's content
// as text, binary or too large.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "provider_github/live.hpp"

namespace provider_github::live::contents {

// The largest file whose text is read, as GitHub declares it and decoded.
inline constexpr std::uint64_t max_file = 1'000'000;
// A listing this long may have been cut by GitHub.
inline constexpr std::size_t partial_listing = 1000;

enum class EntryKind : std::uint8_t { File, Directory, Symlink, Submodule };

// One item as GitHub's contents endpoint describes it.
struct Raw {
    std::string type;
    std::string name;
    std::string path;
    std::optional<std::uint64_t> size;
    std::string sha;
    std::optional<std::string> content;
    std::optional<std::string> encoding;
    std::optional<std::string> target;
    std::optional<std::string> submodule_git_url;
    std::optional<std::string> download_url;
};

// A folder's listing, or a single item.
using Answer = std::variant<std::vector<Raw>, Raw>;

// The kind of an item, or none for a type the hub does not know.
std::optional<EntryKind> kind_of(const Raw& item);

struct Entry {
    std::string name;
    std::string path;
    std::string sha;
    std::uint64_t size = 0;  // 0 for anything but a file
    EntryKind kind = EntryKind::File;
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct Directory {
    std::vector<Entry> entries;  // folders first, then by lower-cased name, then by name
    bool partial = false;
};

struct File {
    std::string name;
    std::string path;
    std::string sha;
    std::uint64_t size = 0;
    friend bool operator==(const File&, const File&) = default;
};

namespace file_read {
struct Text {
    File file;
    std::string text;
};
// Not UTF-8, or holding a NUL byte; the bytes are dropped.
struct Binary {
    File file;
};
// Without a file when GitHub's reply itself was larger than the hub reads.
struct TooLarge {
    std::optional<File> file;
};
struct Directory {};
struct Symlink {
    std::string name;
    std::string path;
    std::string target;
};
struct Submodule {
    std::string name;
    std::string path;
    std::string sha;
    std::optional<std::string> submodule_git_url;
};
}  // namespace file_read

using FileRead = std::variant<file_read::Text, file_read::Binary, file_read::TooLarge,
                              file_read::Directory, file_read::Symlink, file_read::Submodule>;

// GET "/repos/{full name}/contents/{path}", with `ref` = the ref when one is
// given.
std::expected<Request, Problem> request(std::string_view repository, std::string_view path,
                                        std::optional<std::string_view> ref);
std::expected<Request, Problem> file_request(std::string_view repository, std::string_view path,
                                             std::optional<std::string_view> ref);
std::expected<Request, Problem> directory_request(std::string_view repository,
                                                  std::string_view path,
                                                  std::optional<std::string_view> ref);

// The listing; none when the path names a single item.
std::expected<std::optional<Directory>, Problem> directory_parse(const SourceReply& reply);
std::expected<FileRead, Problem> file_parse(const SourceReply& reply);
// The read of one item whose kind is file.
std::expected<FileRead, Problem> file_content(Raw item);

}  // namespace provider_github::live::contents

namespace provider_github::live {
template <>
struct Reads<contents::Raw> {
    static std::optional<contents::Raw> from(const json::Value& value);
    // Takes the item's strings out of the value.
    static std::optional<contents::Raw> from(json::Value&& value);
};
template <>
struct Reads<contents::Answer> {
    static std::optional<contents::Answer> from(const json::Value& value);
    static std::optional<contents::Answer> from(json::Value&& value);
};
}  // namespace provider_github::live
