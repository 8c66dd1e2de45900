/*
 * Answers the two code-browsing fields. A resolver turns the GraphQL arguments into plain values
 * and hands them to its coroutine, which checks access, finds the repository, builds a checked
 * request, reads through the forge layer, parses the reply and makes a view. Each step ends the
 * coroutine with its own error, so `forge::read` runs only once access, repository and request
 * have passed. The two paths differ in who may ask and in whether the reply may be kept.
 */
#include "work/projects/code/graphql.hpp"

#include <boost/json/value.hpp>
#include <chrono>
#include <utility>
#include <variant>

#include "fleet/access/guard.hpp"
#include "graphql/define.hpp"
#include "work/projects/forge/arguments.hpp"
#include "work/projects/forge/failure.hpp"
#include "work/projects/forge/read.hpp"

namespace hub::work::projects::code::graphql {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;
using namespace std::chrono_literals;

namespace {

// A listing at a commit never changes; at a branch it may at any push.
constexpr std::chrono::seconds commit_listing_kept = 3600s;
constexpr std::chrono::seconds branch_listing_kept = 60s;

// Only a full 40-digit hexadecimal ref counts. A short one such as "abc1234" is treated like a
// branch, and so is no ref at all, since the default branch can move; both get the 60-second
// listing.
bool is_commit(const std::optional<std::string>& ref) {
    if (!ref || ref->size() != 40) {
        return false;
    }
    for (const char c : *ref) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

// The ref the answer names: the one asked, else the default branch the
// catalogue last recorded, else "HEAD". GitHub is sent only the one asked.
std::string shown_ref(const std::optional<std::string>& ref, const forge::Target& target) {
    if (ref) {
        return *ref;
    }
    return target.default_branch.value_or("HEAD");
}

// An argument left out and one sent as null both come back as nullptr, so callers need one test
// for "not given".
const json::value* given(const gql::ResolveContext& c, std::string_view name) {
    const json::value* v = c.arg(name);
    return v == nullptr || v->is_null() ? nullptr : v;
}

// Missing, null and non-string values all become the empty text. For `path` that means the root in
// a directory read and a refusal in a file read.
std::string text_arg(const gql::ResolveContext& c, std::string_view name) {
    const json::value* v = given(c, name);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Unlike `text_arg`, this keeps "not given" apart from an empty text, because a missing `ref`
// selects the default branch.
std::optional<std::string> optional_text_arg(const gql::ResolveContext& c, std::string_view name) {
    const json::value* v = given(c, name);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

// `fresh` counts only when it is the boolean true; missing, null or another type means a kept
// listing will do.
asio::awaitable<Resolved> resolve_directory(const gql::ResolveContext& c) {
    const json::value* fresh = given(c, "fresh");
    auto view = co_await code_directory(c, text_arg(c, "repository"), optional_text_arg(c, "ref"),
                                        text_arg(c, "path"),
                                        fresh != nullptr && fresh->is_bool() && fresh->get_bool());
    if (!view) {
        co_return std::unexpected(std::move(view.error()));
    }
    co_return views::output(std::move(*view));
}

// There is no `fresh` to pass on: file replies are never kept, so each read is already a new one.
asio::awaitable<Resolved> resolve_file(const gql::ResolveContext& c) {
    auto view = co_await code_file(c, text_arg(c, "repository"), optional_text_arg(c, "ref"),
                                   text_arg(c, "path"));
    if (!view) {
        co_return std::unexpected(std::move(view.error()));
    }
    co_return views::output(std::move(*view));
}

// The type is written in schema notation, such as "ID!". With no default value given, the argument
// has none, which differs from a default of JSON null.
gql::InputValue argument(std::string name, std::string type,
                         std::optional<json::value> default_value = std::nullopt) {
    gql::InputValue v;
    v.name = std::move(name);
    v.type = gql::TypeRef(type);
    v.default_value = std::move(default_value);
    return v;
}

}  // namespace

// Handed to the reply rules as their test of a body. It stops at the first byte that is not white
// space and parses nothing: " \n[{" passes, "{" fails, and an empty or blank body fails too.
bool listing(std::string_view body) {
    for (const char c : body) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
            continue;
        }
        return c == '[';
    }
    return false;
}

api_errors::ApiError wrong_kind(std::string_view message) {
    return api_errors::invalid({api_errors::FieldError::make("path", message)});
}

// Takes the read by value so that a large text is moved, not copied. The last return has no test
// of its own: whatever the branches above did not match gets the submodule sentence, so a new
// alternative needs its own branch before it.
api_errors::Result<views::FileParts> file_parts(contents::FileRead read) {
    namespace r = contents::file_read;
    using views::CodeFileContent;
    if (auto* text = std::get_if<r::Text>(&read)) {
        return views::FileParts{std::move(text->file), CodeFileContent::Text,
                                std::move(text->text)};
    }
    if (auto* binary = std::get_if<r::Binary>(&read)) {
        return views::FileParts{std::move(binary->file), CodeFileContent::Binary, std::nullopt};
    }
    if (auto* large = std::get_if<r::TooLarge>(&read)) {
        return views::FileParts{std::move(large->file), CodeFileContent::TooLarge, std::nullopt};
    }
    if (std::holds_alternative<r::Directory>(read)) {
        return std::unexpected(wrong_kind("That path is a directory, not a file."));
    }
    if (std::holds_alternative<r::Symlink>(read)) {
        return std::unexpected(
            wrong_kind("That path is a link the hub does not follow, not a file."));
    }
    return std::unexpected(wrong_kind("That path is a submodule, not a file."));
}

// The texts are taken by value so that they live in the coroutine's frame: `asked_ref` and `place`
// only point into them, and must stay valid across the awaits. `context` is a reference, so the
// caller has to keep it alive until the coroutine ends.
asio::awaitable<api_errors::Result<views::CodeDirectoryView>> code_directory(
    const gql::ResolveContext& context, std::string repository, std::optional<std::string> ref,
    std::string path, bool fresh) {
    if (auto allowed = fleet::access::guard::holder_verdict(context, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto target = co_await forge::target(context, std::move(repository));
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    std::optional<std::string_view> asked_ref;
    if (ref) {
        asked_ref = *ref;
    }
    auto request =
        forge::argument::checked(contents::directory_request(target->full_name, path, asked_ref));
    if (!request) {
        co_return std::unexpected(std::move(request.error()));
    }
    // One duration fills both time slots of the rules: 3600 seconds for a full commit ID, 60 for
    // anything else.
    const auto kept = is_commit(ref) ? commit_listing_kept : branch_listing_kept;
    forge::ReplyRules rules =
        engine::sources::live::replies::On{kept, kept, nullptr, listing, fresh};
    // The shown ref and the ID are copied out first, because the call below moves `target` away
    // and its fields must not be read after that.
    const std::string shown = shown_ref(ref, *target);
    const ids::RepositoryId id = target->repository;
    auto outcome =
        co_await forge::read(std::move(rules), std::move(*request), context, std::move(*target));
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    // The read itself worked but brought no reply, which is reported as a missing `path` and not
    // as a failure of the forge.
    if (!*outcome) {
        co_return std::unexpected(forge::failure::missing("path"));
    }
    auto listed = forge::parsed(**outcome, contents::directory_parse);
    if (!listed) {
        co_return std::unexpected(std::move(listed.error()));
    }
    // The parse succeeded but holds no listing: the reply describes a single file, so the caller
    // is told the path is of the wrong kind.
    if (!*listed) {
        co_return std::unexpected(wrong_kind("That path is a file, not a directory."));
    }
    // `Place` holds two views and a reference, so `shown`, `path` and `id` must be named locals
    // that outlive it; a temporary here would dangle.
    const views::Place place{shown, path, id};
    co_return views::directory(std::move(**listed), place, forge::stamp(**outcome));
}

asio::awaitable<api_errors::Result<views::CodeFileView>> code_file(
    const gql::ResolveContext& context, std::string repository, std::optional<std::string> ref,
    std::string path) {
    if (auto allowed = fleet::access::guard::holder_verdict(context, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    // A second gate that `code_directory` does not have: file contents need more than the right to
    // list names.
    if (auto allowed = fleet::access::guard::operator_only(context, "codeFile"); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto target = co_await forge::target(context, std::move(repository));
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    // An empty path means the root, which can only be a directory, so it is refused before a
    // request is built. An unknown repository is still reported first.
    if (path.empty()) {
        co_return std::unexpected(wrong_kind("Give the path of a file."));
    }
    std::optional<std::string_view> asked_ref;
    if (ref) {
        asked_ref = *ref;
    }
    auto request =
        forge::argument::checked(contents::file_request(target->full_name, path, asked_ref));
    if (!request) {
        co_return std::unexpected(std::move(request.error()));
    }
    // As in the directory read, everything needed later is copied before `target` is moved into
    // the read.
    const std::string shown = shown_ref(ref, *target);
    const ids::RepositoryId id = target->repository;
    const std::string address = target->html_url;
    // Never kept: a repository's bytes do not stay in the hub.
    forge::ReplyRules never;
    auto outcome =
        co_await forge::read(std::move(never), std::move(*request), context, std::move(*target));
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    if (!*outcome) {
        co_return std::unexpected(forge::failure::missing("path"));
    }
    // The defaults are already a full answer for a reply without a body: no record, TooLarge and
    // no text. `views::file` then takes path and name from the path asked.
    views::FileParts parts;
    if ((*outcome)->body) {
        auto read = forge::parsed(**outcome, contents::file_parse);
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        auto made = file_parts(std::move(*read));
        if (!made) {
            co_return std::unexpected(std::move(made.error()));
        }
        parts = std::move(*made);
    }
    const views::Place place{shown, path, id};
    co_return views::file(std::move(parts), place, address, (*outcome)->at);
}

// The register calls put each field's types into the builder while the field is being made.
// Argument names here must match the ones the resolvers look up; a mismatch would read as "not
// given" and raise no error.
void Query::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    gql::Field directory = gql::field(
        "codeDirectory", views::register_code_directory(builder),
        "One directory. ref null: the default branch. path empty: the root. VALIDATION when the "
        "path is a file. Names only: open to a read key.");
    directory.args = {argument("repository", "ID!"), argument("ref", "String"),
                      argument("path", "String", json::value("")),
                      argument("fresh", "Boolean", json::value(false))};
    directory.resolve_async = resolve_directory;
    fields.push_back(std::move(directory));

    gql::Field file = gql::field(
        "codeFile", views::register_code_file(builder),
        "One file, never kept by the hub. VALIDATION when the path is a directory. No MCP tool "
        "returns it. Login or browser token only.");
    // `path` is required and has no default, unlike in `codeDirectory`, where leaving it out lists
    // the root.
    file.args = {argument("repository", "ID!"), argument("ref", "String"),
                 argument("path", "String!")};
    file.resolve_async = resolve_file;
    fields.push_back(std::move(file));
}

}  // namespace hub::work::projects::code::graphql
