#pragma once

// What code browsing shows of a repository: one folder (`CodeDirectory`,
// its entries as `CodeEntry`) and one file (`CodeFile`), made from the
// provider's reads with their final values and resolved field by field from
// them. A file's bytes are untrusted: shown as plain text or not at all,
// never kept past the request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"
#include "ids.hpp"
#include "provider_github/live/contents.hpp"
#include "work/projects/forge/stamp.hpp"

namespace hub::work::projects::code::views {

namespace contents = provider_github::live::contents;

// The largest GraphQL Int, where sizes are capped.
inline constexpr std::int32_t largest_int = 2'147'483'647;

enum class CodeEntryKind : std::uint8_t { File, Directory, Symlink, Submodule };
enum class CodeFileContent : std::uint8_t { Text, Binary, TooLarge };

struct CodeEntryView {
    std::string name;
    std::string path;
    CodeEntryKind kind = CodeEntryKind::File;
    std::int32_t size = 0;  // a file's bytes; 0 for every other kind
    std::string sha;
};

struct CodeDirectoryView {
    std::string repository;  // lower-case hyphenated
    std::string ref;         // the shown ref
    std::string path;        // as asked; empty for the root
    std::vector<CodeEntryView> entries;
    bool partial = false;
    forge::ForgeRead read;
};

struct CodeFileView {
    std::string repository;
    std::string ref;
    std::string path;  // GitHub's, or the path asked when GitHub's record is missing
    std::string name;
    std::string sha;
    std::int32_t size = 0;
    CodeFileContent content = CodeFileContent::TooLarge;
    std::optional<std::string> text;  // TEXT only
    std::string url;
    clock::Instant read_at;
};

// Where a read was asked for: the shown ref, the path asked and the
// repository.
struct Place {
    std::string_view ref;
    std::string_view path;
    const ids::RepositoryId& repository;
};

// A read file: GitHub's record (none when its reply was larger than the hub
// reads), the content kind, and the text for TEXT only.
struct FileParts {
    std::optional<contents::File> file;
    CodeFileContent content = CodeFileContent::TooLarge;
    std::optional<std::string> text;
};

CodeEntryView entry(contents::Entry entry);
CodeDirectoryView directory(contents::Directory listing, const Place& place, forge::ForgeRead read);
// `repository_address` is the repository's page on GitHub (an https
// address), where `url` points into.
CodeFileView file(FileParts parts, const Place& place, std::string_view repository_address,
                  clock::Instant read_at);

// The objects and enums, once each; each gives the non-null type of its
// field.
::graphql::TypeRef register_code_directory(::graphql::SchemaBuilder& builder);
::graphql::TypeRef register_code_file(::graphql::SchemaBuilder& builder);

::graphql::Output output(CodeDirectoryView view);
::graphql::Output output(CodeFileView view);

}  // namespace hub::work::projects::code::views
