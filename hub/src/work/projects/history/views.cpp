/*
 * Turns provider records into view structs and describes those structs to the GraphQL schema.
 * `commit`, `release` and `branch` build the views, cutting texts and choosing addresses once, so
 * that nearly all resolvers only hand out stored values. `register_types` registers the three item
 * objects and then an edge and a connection for each, and the `output` overloads wrap a finished
 * connection for the executor. The exception is a commit's `checks`, which keeps the commit's
 * `Asked` in the view and awaits a further read when resolved.
 */
#include "work/projects/history/views.hpp"

#include <boost/asio/awaitable.hpp>
#include <typeindex>
#include <utility>

#include "api_errors.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"
#include "work/projects/forge/arguments.hpp"
#include "work/projects/forge/checks.hpp"
#include "work/projects/forge/fields.hpp"

namespace hub::work::projects::history::views {

namespace {

namespace asio = boost::asio;
namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

// GitHub's address of a page when it is an https one; any other is never
// handed to a browser.
std::string shown_url(std::string url, std::string_view repository_page) {
    // The address is tested as it stands, and nothing is repaired: it is either returned whole or
    // replaced by the repository's page.
    if (forge::reach::shown_as_given(url)) {
        return url;
    }
    return std::string(repository_page);
}

// What follows the message's first line: nothing without a line feed;
// else the text after it, without the carriage returns and line feeds at
// its start, and nothing when that leaves nothing.
std::optional<std::string> rest_of(const std::string& message) {
    // The first line feed ends the title line. In "Fix\r\n\r\nBody" it is at index 4, the search
    // below starts at 5 and skips "\r\n", and the text returned starts at index 7: "Body".
    const auto feed = message.find('\n');
    if (feed == std::string::npos) {
        return std::nullopt;
    }
    // Only carriage returns and line feeds are skipped, so spaces that indent the first line of
    // the body stay. A message that ends in line breaks, such as "Fix\n\n", finds nothing here and
    // shows null rather than an empty text.
    const auto start = message.find_first_not_of("\r\n", feed + 1);
    if (start == std::string::npos) {
        return std::nullopt;
    }
    // The cut comes after the skipping, so leading line breaks do not use up the limit.
    return forge::text::cut(message.substr(start), message_limit).text;
}

using forge::fields::add;
using forge::fields::held;
using forge::fields::text_or_null;
using forge::fields::time;

// The error for a resolver that runs on a value of another type than its object's. It points to a
// wrong registration in the hub, not to bad input from a client or from GitHub, hence an internal
// error.
gql::Error misplaced() {
    return api_errors::internal(std::string_view("a history object was resolved on another value"));
}

// Binds `misplaced` as the error for a wrong parent value, so that the getters below can take a
// reference to their view and need no check of their own.
template <class T, class F>
gql::Field on(std::string name, gql::TypeRef type, std::string description, F get) {
    return forge::fields::on<T>(std::move(name), std::move(type), std::move(description),
                                std::move(get), misplaced);
}

// The commit's check summary, read when a client selects it; the view's
// values are copied before the first read.
asio::awaitable<Resolved> checks_of(const gql::ResolveContext& c) {
    // This resolver works from the raw context instead of going through `on`, so it has to test
    // for a wrong parent value itself.
    const CommitView* v = held<CommitView>(c);
    if (v == nullptr) {
        co_return std::unexpected(misplaced());
    }
    // Both locals live in the coroutine's frame and are moved into the read; `v` is not used after
    // the coroutine suspends.
    forge::Asked asked = v->asked;
    std::string sha = v->sha;
    auto read = co_await forge::checks::commit_checks(c, std::move(asked), std::move(sha));
    co_return forge::checks::resolved(std::move(read));
}

// The getters capture nothing and read only the view passed to them. A nullable field goes through
// `text_or_null`, and its type has no "!"; the two must be changed together.
void register_commit(gql::SchemaBuilder& builder) {
    using V = CommitView;
    // Registered first because the `checks` field below needs the type reference that this
    // returns.
    const gql::TypeRef checks = forge::checks::register_commit_checks(builder);
    std::vector<gql::Field> fields;
    fields.push_back(on<V>("repository", "ID!", "",
                           [](const V& v) -> Resolved { return gql::Output(v.repository); }));
    fields.push_back(on<V>("sha", "String!", "40 lower-case hex digits.",
                           [](const V& v) -> Resolved { return gql::Output(v.sha); }));
    fields.push_back(
        on<V>("title", "String!",
              "The first line of the message, at most 200 characters. Text from GitHub.",
              [](const V& v) -> Resolved { return gql::Output(v.title); }));
    fields.push_back(on<V>("message", "String",
                           "The rest of the message, cut at 5,000 characters. Text from GitHub.",
                           [](const V& v) -> Resolved { return text_or_null(v.message); }));
    fields.push_back(on<V>("authorName", "String!", "The name in the commit. Text from GitHub.",
                           [](const V& v) -> Resolved { return gql::Output(v.author_name); }));
    fields.push_back(on<V>("authorLogin", "String",
                           "The GitHub login, when GitHub matched one. Text from GitHub.",
                           [](const V& v) -> Resolved { return text_or_null(v.author_login); }));
    fields.push_back(on<V>("committedAt", "DateTime!", "",
                           [](const V& v) -> Resolved { return time(v.committed_at); }));
    // The type promises a list without nulls: a root commit, which has no parents, gives an empty
    // list.
    fields.push_back(on<V>("parents", "[String!]!", "", [](const V& v) -> Resolved {
        std::vector<gql::Output> out;
        out.reserve(v.parents.size());
        for (const auto& p : v.parents) {
            out.emplace_back(p);
        }
        return gql::Output::list(std::move(out));
    }));
    fields.push_back(
        on<V>("url", "String!", "", [](const V& v) -> Resolved { return gql::Output(v.url); }));
    // Built with `gql::field` rather than `on`, whose getters answer at once; this one needs a
    // coroutine, set as `resolve_async` on the next line.
    gql::Field checks_field =
        gql::field("checks", checks, "Costs two GitHub requests for each commit when selected.");
    checks_field.resolve_async = checks_of;
    fields.push_back(std::move(checks_field));
    // The type index must be that of the struct the getters above take, since they are resolved on
    // a held value of that type.
    add(builder, gql::object_type("Commit", "", std::move(fields)), std::type_index(typeid(V)));
}

void register_branch(gql::SchemaBuilder& builder) {
    using V = BranchView;
    std::vector<gql::Field> fields;
    fields.push_back(on<V>("name", "String!", "Text from GitHub.",
                           [](const V& v) -> Resolved { return gql::Output(v.name); }));
    fields.push_back(
        on<V>("sha", "String!", "", [](const V& v) -> Resolved { return gql::Output(v.sha); }));
    fields.push_back(on<V>("protected", "Boolean!", "",
                           [](const V& v) -> Resolved { return gql::Output(v.is_protected); }));
    // Decided in `branch` when the view is built; no comparison is made at resolve time.
    fields.push_back(on<V>("default", "Boolean!", "True for the repository's default branch.",
                           [](const V& v) -> Resolved { return gql::Output(v.is_default); }));
    add(builder, gql::object_type("Branch", "", std::move(fields)), std::type_index(typeid(V)));
}

void register_release(gql::SchemaBuilder& builder) {
    using V = ReleaseView;
    std::vector<gql::Field> fields;
    fields.push_back(on<V>("id", "ID!", "GitHub's release number, as digits.",
                           [](const V& v) -> Resolved { return gql::Output(v.id); }));
    fields.push_back(on<V>("tag", "String!", "Text from GitHub.",
                           [](const V& v) -> Resolved { return gql::Output(v.tag); }));
    fields.push_back(on<V>("name", "String", "Text from GitHub.",
                           [](const V& v) -> Resolved { return text_or_null(v.name); }));
    fields.push_back(on<V>("draft", "Boolean!", "",
                           [](const V& v) -> Resolved { return gql::Output(v.draft); }));
    fields.push_back(on<V>("prerelease", "Boolean!", "",
                           [](const V& v) -> Resolved { return gql::Output(v.prerelease); }));
    fields.push_back(on<V>("authorLogin", "String", "Text from GitHub.",
                           [](const V& v) -> Resolved { return text_or_null(v.author_login); }));
    fields.push_back(on<V>("createdAt", "DateTime!", "",
                           [](const V& v) -> Resolved { return time(v.created_at); }));
    // Null for a release with no publication time, which is why this type lacks the "!" that
    // `createdAt` has.
    fields.push_back(on<V>("publishedAt", "DateTime", "", [](const V& v) -> Resolved {
        return v.published_at ? time(*v.published_at) : gql::Output(nullptr);
    }));
    fields.push_back(
        on<V>("url", "String!", "", [](const V& v) -> Resolved { return gql::Output(v.url); }));
    add(builder,
        gql::object_type("RepositoryRelease",
                         "A release on GitHub. Not a release of Pelko (type Release).",
                         std::move(fields)),
        std::type_index(typeid(V)));
}

// "{node}Edge" and "{node}Connection" of one node type.
template <class Node>
void register_page(gql::SchemaBuilder& builder, const std::string& node) {
    // `register_types` runs this template three times, so both calls are repeated with the same
    // builder and depend on a repeated registration being accepted.
    const gql::TypeRef page_info = paging::register_page_end(builder);
    const gql::TypeRef read = forge::register_forge_read(builder);
    using E = Edge<Node>;
    std::vector<gql::Field> edge_fields;
    edge_fields.push_back(on<E>("cursor", "String!", "",
                                [](const E& e) -> Resolved { return gql::Output(e.cursor); }));
    // For the node "Commit" the type reads "Commit!". The name must be the one under which the
    // item's own object is registered, as the link between them is only this text.
    edge_fields.push_back(on<E>("node", gql::TypeRef(node + "!"), "", [](const E& e) -> Resolved {
        return gql::Output::object(&e.node);
    }));
    add(builder, gql::object_type(node + "Edge", "", std::move(edge_fields)),
        std::type_index(typeid(E)));

    using C = Connection<Node>;
    std::vector<gql::Field> fields;
    fields.push_back(
        on<C>("edges", gql::TypeRef("[" + node + "Edge!]!"), "", [](const C& c) -> Resolved {
            std::vector<gql::Output> out;
            out.reserve(c.edges.size());
            // The loop goes by reference because the address of the edge is handed on; a loop
            // variable held by value would be gone when the edge's fields are resolved. The edges
            // keep the order of the vector.
            for (const E& e : c.edges) {
                out.push_back(gql::Output::object(&e));
            }
            return gql::Output::list(std::move(out));
        }));
    fields.push_back(on<C>("pageInfo", page_info, "",
                           [](const C& c) -> Resolved { return paging::output(c.end); }));
    fields.push_back(
        on<C>("read", read, "", [](const C& c) -> Resolved { return forge::output(c.read); }));
    add(builder, gql::object_type(node + "Connection", "", std::move(fields)),
        std::type_index(typeid(C)));
}

}  // namespace

// `parents` has to come from the same commit as `record`; nothing here compares the two. The texts
// are moved out of the record where it is no longer needed, so each member is read before or at
// its move.
CommitView commit(provider_github::live::commits::Commit record, std::vector<std::string> parents,
                  forge::Asked asked) {
    CommitView v;
    // Taken from the target that was asked for, not from GitHub's record.
    v.repository = asked.target.repository.to_string();
    v.sha = std::move(record.sha);
    v.title = forge::text::cut(std::move(record.title), title_limit).text;
    // Works on the full message and makes its own copy, independent of the title, which the record
    // carries separately.
    v.message = rest_of(record.message);
    v.author_name = std::move(record.author_name);
    v.author_login = std::move(record.author_login);
    v.committed_at = record.committed_at;
    v.parents = std::move(parents);
    v.url = shown_url(std::move(record.html_url), asked.target.html_url);
    // Must stay last: the repository id and the fallback address above are still read from
    // `asked`.
    v.asked = std::move(asked);
    return v;
}

// `created` is a separate argument that must belong to this record; the caller does the pairing.
ReleaseView release(provider_github::live::refs::Release record, clock::Instant created,
                    std::string_view repository_page) {
    ReleaseView v;
    // Kept as text because the field is a GraphQL ID, which is serialised as a string.
    v.id = std::to_string(record.id);
    v.tag = std::move(record.tag_name);
    v.name = std::move(record.name);
    v.draft = record.draft;
    v.prerelease = record.prerelease;
    v.author_login = std::move(record.author);
    v.created_at = created;
    v.published_at = record.published_at;
    v.url = shown_url(std::move(record.html_url), repository_page);
    return v;
}

BranchView branch(provider_github::live::refs::Branch record,
                  const std::optional<std::string>& default_branch) {
    BranchView v;
    // Must come before the name is moved out on the next line; afterwards the comparison would see
    // a moved-from string. With "main" stored, "main" is the default and "Main" is not.
    v.is_default = default_branch && record.name == *default_branch;
    v.name = std::move(record.name);
    v.sha = std::move(record.sha);
    v.is_protected = record.is_protected;
    return v;
}

// The names given to `register_page` must match the object names used in the three calls before
// it. "RepositoryRelease" yields "RepositoryReleaseEdge" and "RepositoryReleaseConnection",
// although the struct is `ReleaseView`.
void register_types(gql::SchemaBuilder& builder) {
    register_commit(builder);
    register_branch(builder);
    register_release(builder);
    register_page<CommitView>(builder, "Commit");
    register_page<BranchView>(builder, "Branch");
    register_page<ReleaseView>(builder, "RepositoryRelease");
}

// Takes the connection by value and moves it into the output, so the caller gives up its copy.
gql::Output output(CommitConnection connection) {
    return gql::Output::object(std::move(connection));
}

gql::Output output(BranchConnection connection) {
    return gql::Output::object(std::move(connection));
}

gql::Output output(ReleaseConnection connection) {
    return gql::Output::object(std::move(connection));
}

}  // namespace hub::work::projects::history::views
