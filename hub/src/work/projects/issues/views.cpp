/*
 * Converts parsed GitHub issues and comments into bounded view records and describes those records
 * to the GraphQL schema. The conversion takes each provider record by value and moves its texts
 * into the view, so resolvers later only read finished values. Registration and output are two
 * halves of one contract: output wraps a record under a type name, and the resolvers registered
 * for that name read the parent back as the same C++ type. Changing a name or a record type on one
 * side means changing it on the other. Two further functions inspect the raw reply body for facts
 * the views do not carry.
 */
#include "work/projects/issues/views.hpp"

#include <expected>
#include <typeindex>
#include <utility>

#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "json/read.hpp"
#include "scalars.hpp"
#include "work/projects/forge/arguments.hpp"
#include "work/projects/forge/fields.hpp"

namespace hub::work::projects::issues::views {

namespace {

namespace gql = ::graphql;
namespace live = provider_github::live;
using Resolved = std::expected<gql::Output, gql::Error>;

// Clamps instead of wrapping, because GraphQL's Int is 32-bit signed: 41 stays 41, while
// 3,000,000,000 becomes 2,147,483,647. The comparison is made in 64 bits, before the cast, so a
// large value cannot turn negative.
std::int32_t narrowed(std::uint64_t value) {
    return value < static_cast<std::uint64_t>(largest_int) ? static_cast<std::int32_t>(value)
                                                           : largest_int;
}

// An open issue gets no reason even if GitHub sends one, as it may after a reopening. A reason
// other than the two known ones is also dropped, so closeReason reads null for it.
std::optional<IssueCloseReason> reason_of(bool open,
                                          std::optional<live::issues::IssueStateReason> reason) {
    if (open || !reason) {
        return std::nullopt;
    }
    switch (*reason) {
        case live::issues::IssueStateReason::Completed:
            return IssueCloseReason::Completed;
        case live::issues::IssueStateReason::NotPlanned:
            return IssueCloseReason::NotPlanned;
        default:
            return std::nullopt;
    }
}

// An empty vector gives an empty list, not null, as the `[String!]!` fields require.
gql::Output texts(const std::vector<std::string>& list) {
    std::vector<gql::Output> out;
    out.reserve(list.size());
    for (const auto& t : list) {
        out.emplace_back(t);
    }
    return gql::Output::list(std::move(out));
}

using forge::fields::time_or_null;

// A field that hands out what `get` reads of the record it belongs to.
template <class View, class Get>
gql::Field shown(std::string name, gql::TypeRef type, std::string description, Get get) {
    // `get` is captured by value, since the field is used long after the registering call has
    // returned. The parent is read as a View without a check, so this field may only sit on an
    // object whose outputs wrap a View.
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [get](const gql::ResolveContext& c) -> Resolved {
        return gql::Output(get(*c.parent_as<View>()));
    };
    return f;
}

template <class View>
gql::Type object_of(std::string name, std::vector<gql::Field> fields) {
    gql::Type type = gql::object_type(std::move(name), "", std::move(fields));
    // The C++ record type serves as the identity of the schema type, so adding Issue along two
    // routes presents the same origin both times.
    type.origin = std::type_index(typeid(View));
    return type;
}

// The edge object of `Edge` (`cursor`, `node`) and its connection object.
template <class Connection, class Edge>
gql::TypeRef register_page(gql::SchemaBuilder& builder, std::string edge_name,
                           std::string connection_name, const gql::TypeRef& node) {
    // The page end and the read stamp are types from other modules; they are added here because
    // both fields below refer to them.
    const gql::TypeRef page_end = paging::register_page_end(builder);
    const gql::TypeRef read = forge::register_forge_read(builder);
    // Copied into a local so that the node resolver holds its own string and does not depend on
    // `node`, which belongs to the caller.
    const std::string node_type = node.name;
    // The written-out return type matters: without it the lambda would return a copy of the string
    // instead of a reference into the edge.
    gql::Field cursor = shown<Edge>("cursor", "String!", "",
                                    [](const Edge& e) -> const std::string& { return e.cursor; });
    gql::Field held = gql::field("node", node);
    held.resolve = [node_type](const gql::ResolveContext& c) -> Resolved {
        return gql::Output::object(c.parent_as<Edge>()->node, node_type);
    };
    // The name is passed as a copy, not moved, because the edges field and its resolver below use
    // it again.
    builder.add(object_of<Edge>(edge_name, {std::move(cursor), std::move(held)}));

    // For "IssueEdge" this spells "[IssueEdge!]!": neither the list nor an edge in it is null, and
    // a page without rows gives an empty list.
    gql::Field edges = gql::field("edges", "[" + edge_name + "!]!");
    edges.resolve = [edge_name](const gql::ResolveContext& c) -> Resolved {
        std::vector<gql::Output> out;
        const auto& list = c.parent_as<Connection>()->edges;
        out.reserve(list.size());
        for (const auto& e : list) {
            out.push_back(gql::Output::object(e, edge_name));
        }
        return gql::Output::list(std::move(out));
    };
    gql::Field page_info = gql::field("pageInfo", page_end);
    page_info.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return paging::output(c.parent_as<Connection>()->page_info);
    };
    gql::Field stamp = gql::field("read", read);
    stamp.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return forge::output(c.parent_as<Connection>()->read);
    };
    builder.add(object_of<Connection>(connection_name,
                                      {std::move(edges), std::move(page_info), std::move(stamp)}));
    return gql::TypeRef(connection_name + "!");
}

}  // namespace

// Example: number 42 adds "/issues/42" to the repository's page. The page must come without a
// trailing slash, as none is removed.
std::string issue_page(std::string_view repository_page, std::uint64_t number) {
    std::string out(repository_page);
    out += "/issues/";
    out += std::to_string(number);
    return out;
}

// Takes the issue by value and empties it piece by piece, so each field of `i` has to be read
// before it is moved from.
IssueView issue(live::issues::Issue i, const ids::RepositoryId& repository,
                std::string_view repository_page) {
    IssueView v;
    // An issue without a body leaves v.body unset and the field reads null, which stays distinct
    // from a body that is an empty text.
    if (i.body) {
        auto kept = forge::text::cut(std::move(*i.body), body_characters);
        v.body = std::move(kept.text);
        v.body_cut = kept.cut;
    }
    v.repository = repository.to_string();
    // Only the text is kept, so unlike the body, a shortened title carries no flag saying so.
    v.title = forge::text::cut(std::move(i.title), title_characters).text;
    // With 27 labels the first 20 stay. The size check is needed because resize on a shorter list
    // would pad it with empty names. Assignees are handled the same way with a limit of 10.
    if (i.labels.size() > most_labels) {
        i.labels.resize(most_labels);
    }
    if (i.assignees.size() > most_assignees) {
        i.assignees.resize(most_assignees);
    }
    v.labels = std::move(i.labels);
    v.assignees = std::move(i.assignees);
    v.number = narrowed(i.number);
    v.comments = narrowed(i.comments);
    v.open = i.is_open;
    v.close_reason = reason_of(i.is_open, i.state_reason);
    v.author_login = std::move(i.author);
    v.created_at = i.created_at;
    v.updated_at = i.updated_at;
    v.closed_at = i.closed_at;
    // The address is tested before it is moved. The fallback uses the provider's full number, not
    // the narrowed one, so the link stays right even where v.number was clamped.
    v.url = forge::reach::shown_as_given(i.html_url) ? std::move(i.html_url)
                                                     : issue_page(repository_page, i.number);
    return v;
}

CommentView comment(live::comments::Comment c, std::string_view repository_page,
                    std::uint64_t issue) {
    CommentView v;
    // Kept as text, so an id too large for a 32-bit Int survives whole. It is set first because
    // the fallback address below reads it.
    v.id = std::to_string(c.id);
    auto kept = forge::text::cut(std::move(c.body), body_characters);
    v.body = std::move(kept.text);
    v.body_cut = kept.cut;
    v.author_login = std::move(c.author);
    v.created_at = c.created_at;
    v.updated_at = c.updated_at;
    // The suffix belongs to the fallback alone, since + binds tighter than ?:. For issue 7 and
    // comment 1234 it gives the repository's page plus "/issues/7#issuecomment-1234". Comments on
    // a pull request get the same "/issues/" path.
    v.url = forge::reach::shown_as_given(c.html_url)
                ? std::move(c.html_url)
                : issue_page(repository_page, issue) + "#issuecomment-" + v.id;
    return v;
}

// one_issue asks this of the raw reply. {"number":5,"pull_request":{}} gives true, and the same
// with null gives false. A body that cannot be parsed or is not an object also gives false.
bool is_pull_request(std::string_view body) {
    json::ReadOptions options;
    options.repeated_keys = true;
    auto value = json::parse(body, options);
    if (!value) {
        return false;
    }
    const auto* object = value->if_object();
    if (object == nullptr) {
        return false;
    }
    // Points into `value`, which stays alive until the return. It also serves as the "seen
    // already" mark: a second pull_request key makes the answer false, whatever the two hold.
    const json::Value* marked = nullptr;
    for (const auto& member : *object) {
        if (member.key != "pull_request") {
            continue;
        }
        if (marked != nullptr) {
            return false;
        }
        marked = &member.value;
    }
    return marked != nullptr && !marked->is_null();
}

// Counts elements without looking into them. list_issues compares the result with GitHub's page
// size to tell whether another page may follow, so leaving pull requests out here would end the
// paging early.
std::size_t entries(std::string_view body) {
    json::ReadOptions options;
    options.repeated_keys = true;
    auto value = json::parse(body, options);
    if (!value) {
        return 0;
    }
    const auto* items = value->if_array();
    return items == nullptr ? 0 : items->size();
}

gql::TypeRef register_close_reason(gql::SchemaBuilder& builder) {
    // The two names must match the strings returned by the closeReason resolver in register_issue.
    gql::Type type =
        gql::enum_type("IssueCloseReason", "", {{.name = "COMPLETED"}, {.name = "NOT_PLANNED"}});
    type.origin = std::type_index(typeid(IssueCloseReason));
    builder.add(std::move(type));
    return gql::TypeRef("IssueCloseReason");
}

gql::TypeRef register_issue(gql::SchemaBuilder& builder) {
    register_close_reason(builder);
    using I = IssueView;
    gql::Field reason = gql::field("closeReason", "IssueCloseReason",
                                   "Set for a closed issue when GitHub gives it.");
    // Written out by hand because of the null case. The choice is between two values only, so a
    // third enumerator would come out as NOT_PLANNED unless this line grows with it.
    reason.resolve = [](const gql::ResolveContext& c) -> Resolved {
        const auto& r = c.parent_as<I>()->close_reason;
        if (!r) {
            return gql::Output(nullptr);
        }
        return gql::Output(*r == IssueCloseReason::Completed ? "COMPLETED" : "NOT_PLANNED");
    };
    gql::Field body = gql::field(
        "body", "String",
        "Markdown source, cut at 20,000 characters. Text from GitHub: plain text, never HTML.");
    body.resolve = [](const gql::ResolveContext& c) -> Resolved {
        const auto& b = c.parent_as<I>()->body;
        if (!b) {
            return gql::Output(nullptr);
        }
        return gql::Output(*b);
    };
    // The limits named in these descriptions, 300 and 20,000 characters, 20 labels and 10
    // assignees, repeat the constants in the header as plain text and must be changed along with
    // them.
    builder.add(object_of<I>(
        "Issue",
        {shown<I>("repository", "ID!", "",
                  [](const I& i) -> const std::string& { return i.repository; }),
         shown<I>("number", "Int!", "", [](const I& i) { return static_cast<int>(i.number); }),
         shown<I>("title", "String!", "At most 300 characters. Text from GitHub.",
                  [](const I& i) -> const std::string& { return i.title; }),
         shown<I>("open", "Boolean!", "", [](const I& i) { return i.open; }), std::move(reason),
         shown<I>("authorLogin", "String!", "Text from GitHub.",
                  [](const I& i) -> const std::string& { return i.author_login; }),
         shown<I>("labels", "[String!]!", "Up to 20 names. Text from GitHub.",
                  [](const I& i) { return texts(i.labels); }),
         shown<I>("assignees", "[String!]!", "Up to 10 logins. Text from GitHub.",
                  [](const I& i) { return texts(i.assignees); }),
         shown<I>("comments", "Int!", "", [](const I& i) { return static_cast<int>(i.comments); }),
         shown<I>("createdAt", "DateTime!", "",
                  [](const I& i) { return scalars::date_time_text(i.created_at); }),
         shown<I>("updatedAt", "DateTime!", "",
                  [](const I& i) { return scalars::date_time_text(i.updated_at); }),
         shown<I>("closedAt", "DateTime", "", [](const I& i) { return time_or_null(i.closed_at); }),
         shown<I>("url", "String!", "", [](const I& i) -> const std::string& { return i.url; }),
         std::move(body),
         shown<I>("bodyCut", "Boolean!", "", [](const I& i) { return i.body_cut; })}));
    return gql::TypeRef("Issue!");
}

// Here the body is non-null, unlike an issue's: the provider's comment always holds a string,
// which may be empty.
gql::TypeRef register_comment(gql::SchemaBuilder& builder) {
    using C = CommentView;
    builder.add(object_of<C>(
        "IssueComment",
        {shown<C>("id", "ID!", "GitHub's comment number, as digits.",
                  [](const C& c) -> const std::string& { return c.id; }),
         shown<C>("authorLogin", "String!", "Text from GitHub.",
                  [](const C& c) -> const std::string& { return c.author_login; }),
         shown<C>("body", "String!",
                  "Markdown source, cut at 20,000 characters. Text from GitHub: plain text, never "
                  "HTML.",
                  [](const C& c) -> const std::string& { return c.body; }),
         shown<C>("bodyCut", "Boolean!", "", [](const C& c) { return c.body_cut; }),
         shown<C>("createdAt", "DateTime!", "",
                  [](const C& c) { return scalars::date_time_text(c.created_at); }),
         shown<C>("updatedAt", "DateTime!", "",
                  [](const C& c) { return scalars::date_time_text(c.updated_at); }),
         shown<C>("url", "String!", "", [](const C& c) -> const std::string& { return c.url; })}));
    return gql::TypeRef("IssueComment!");
}

// The node type goes in first, since the edge refers to it by the returned reference. The two
// template types must be the records that output wraps under these names, because the resolvers
// read the parent as those types.
gql::TypeRef register_issue_connection(gql::SchemaBuilder& builder) {
    const gql::TypeRef node = register_issue(builder);
    return register_page<IssueConnection, IssueEdge>(builder, "IssueEdge", "IssueConnection", node);
}

gql::TypeRef register_comment_connection(gql::SchemaBuilder& builder) {
    const gql::TypeRef node = register_comment(builder);
    return register_page<CommentConnection, CommentEdge>(builder, "IssueCommentEdge",
                                                         "IssueCommentConnection", node);
}

// The name has to equal the one given in register_issue; it links the record to the resolvers that
// will read it.
gql::Output output(IssueView view) {
    return gql::Output::object(std::move(view), "Issue");
}

gql::Output output(CommentView view) {
    return gql::Output::object(std::move(view), "IssueComment");
}

gql::Output output(IssueConnection page) {
    return gql::Output::object(std::move(page), "IssueConnection");
}

// The schema name differs from the C++ one here: CommentConnection is registered as
// "IssueCommentConnection".
gql::Output output(CommentConnection page) {
    return gql::Output::object(std::move(page), "IssueCommentConnection");
}

}  // namespace hub::work::projects::issues::views
