#pragma once

// Code browsing: `codeDirectory` lists one folder and `codeFile` gives one
// file of a repository at a branch or commit, read live from GitHub through
// the forge layer. Folder listings are kept a minute (an hour at a commit);
// a file is never kept.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "work/projects/code/views.hpp"

namespace hub::work::projects::code::graphql {

namespace contents = provider_github::live::contents;

// True when the first byte that is not ASCII white space (9, 10, 12, 13,
// 32) is "[": only a folder's listing is kept.
bool listing(std::string_view body);

// A file read as the view's parts; a folder, a link and a submodule are
// refused through `wrong_kind`.
api_errors::Result<views::FileParts> file_parts(contents::FileRead read);

// VALIDATION with the one field error on `path`.
api_errors::ApiError wrong_kind(std::string_view message);

boost::asio::awaitable<api_errors::Result<views::CodeDirectoryView>> code_directory(
    const ::graphql::ResolveContext& context, std::string repository,
    std::optional<std::string> ref, std::string path, bool fresh);

boost::asio::awaitable<api_errors::Result<views::CodeFileView>> code_file(
    const ::graphql::ResolveContext& context, std::string repository,
    std::optional<std::string> ref, std::string path);

// `CodeQuery`: `codeDirectory`, `codeFile`.
struct Query {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::work::projects::code::graphql
