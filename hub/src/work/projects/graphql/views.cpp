/*
 * Turns project, repository, resource and evidence rows into view values, and defines the GraphQL
 * object types whose fields read those views. projects() groups the related rows under their
 * project and builds each view through repository() and resource(); connection() then wraps the
 * list as a page with cursors. output() moves a finished view into a GraphQL value, and the
 * getters set up by register_types() read from it, passing nested objects on by address. No query
 * is run here: the rows and standings arrive already loaded.
 */
#include "work/projects/graphql/views.hpp"

#include <typeindex>
#include <unordered_map>

#include "api_errors.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"
#include "work/projects/forge/fields.hpp"

namespace hub::work::projects::graphql::views {

namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

namespace {

// Compares the stored word with word() of each state, so the spelling is kept in one place. A new
// state must be added to this list too, or resource() will drop its rows.
std::optional<ResourceState> parse_state(std::string_view word) {
    for (ResourceState s : {ResourceState::Found, ResourceState::Confirmed}) {
        if (projects::word(s) == word) {
            return s;
        }
    }
    return std::nullopt;
}

// Empty both for a repository without an account and for an account that has no entry in the
// standings; the caller can't tell the two apart. The search is linear and the first match wins.
std::optional<Standing> standing_of(const std::optional<SourceAccountId>& account,
                                    const Standings& standings) {
    if (!account) {
        return std::nullopt;
    }
    for (const auto& [id, standing] : standings) {
        if (id == *account) {
            return standing;
        }
    }
    return std::nullopt;
}

}  // namespace

// Takes the row by value so that its strings can be moved into the view.
RepositoryView repository(RepositoryRow row, const Standings& standings,
                          std::string_view web_origin) {
    RepositoryView v;
    v.access = forge::reach::decide(standing_of(row.account_id, standings), row.left_out, row.gone);
    // Must run before full_name is moved out below, because the address is worked out from it as
    // well.
    v.url = forge::reach::shown_address(row.html_url, web_origin, row.full_name);
    v.id = row.id.to_string();
    v.full_name = std::move(row.full_name);
    v.default_branch = std::move(row.default_branch);
    v.is_private = row.is_private;
    v.archived = row.archived;
    v.fork = row.fork;
    v.description = std::move(row.description);
    v.pushed_at = row.pushed_at;
    v.left_out = row.left_out;
    v.gone = row.gone;
    return v;
}

// Empty when the stored kind or state is a word this code doesn't know; projects() then leaves
// that resource out and still shows the rest of the project.
std::optional<ResourceView> resource(const ResourceRow& row,
                                     const std::vector<EvidenceRow>& evidence) {
    const auto kind = parse_kind(row.kind);
    if (!kind) {
        return std::nullopt;
    }
    const auto state = parse_state(row.state);
    if (!state) {
        return std::nullopt;
    }
    ResourceView v;
    v.kind = *kind;
    v.state = *state;
    // Evidence is matched by project and by the kind its sign stands for, not by a resource id.
    // Two resources of the same kind in one project would therefore show the same evidence. The
    // order of the evidence rows is kept.
    for (const EvidenceRow& e : evidence) {
        if (e.project_id != row.project_id) {
            continue;
        }
        const auto sign = parse_sign(e.sign);
        // An unknown sign skips only that piece of evidence. The test for an empty sign has to
        // come first, since kind_of() needs the parsed value.
        if (!sign || kind_of(*sign) != *kind) {
            continue;
        }
        v.evidence.push_back(EvidenceView{*sign, e.path});
    }
    v.id = row.id.to_string();
    v.found_at = row.found_at;
    v.confirmed_at = row.confirmed_at;
    return v;
}

// Keeps the order of `rows`, and within each project the order of the related rows. That second
// order matters: the first repository supplies the subject key. Related rows whose project isn't
// in `rows` are grouped but never shown.
Shown projects(std::vector<ProjectRow> rows, Related related) {
    std::unordered_map<ProjectId, std::vector<RepositoryRow>> repositories;
    for (RepositoryRow& r : related.repositories) {
        const ProjectId project = r.project_id;
        repositories[project].push_back(std::move(r));
    }
    std::unordered_map<ProjectId, std::vector<ResourceView>> resources;
    for (const ResourceRow& r : related.resources) {
        // Each resource scans the whole evidence list, so the work grows with resources times
        // evidence.
        if (auto v = resource(r, related.evidence)) {
            resources[r.project_id].push_back(std::move(*v));
        }
    }

    Shown out;
    out.reserve(rows.size());
    for (ProjectRow& row : rows) {
        std::vector<RepositoryRow> own;
        // A project without repositories keeps an empty `own` and is still shown. The group is
        // moved out and erased, so a project id that came twice in `rows` would get its
        // repositories only the first time.
        if (auto at = repositories.find(row.id); at != repositories.end()) {
            own = std::move(at->second);
            repositories.erase(at);
        }
        ProjectView v;
        v.id = row.id.to_string();
        // Read before the name and the repositories are moved away below. A project with no
        // repositories uses its own name as the key.
        v.subject_key = own.empty() ? row.name : own.front().full_name;
        for (const RepositoryRow& r : own) {
            // Keeps the latest listing time and skips repositories that were never listed: null,
            // 09:00 and 10:00 give 10:00. If none has a time, synced_at stays null.
            if (r.listed_at && (!v.synced_at || *r.listed_at > *v.synced_at)) {
                v.synced_at = r.listed_at;
            }
        }
        v.repositories.reserve(own.size());
        // Empties the rows of `own`, so whatever needs them, such as the subject key and the sync
        // time, has to be taken earlier.
        for (RepositoryRow& r : own) {
            v.repositories.push_back(
                repository(std::move(r), related.standings, related.web_origin));
        }
        if (auto at = resources.find(row.id); at != resources.end()) {
            v.resources = std::move(at->second);
            resources.erase(at);
        }
        v.slug = std::move(row.slug);
        v.name = std::move(row.name);
        // The project's place in the list, kept beside the view so that connection() can make a
        // cursor of it. It uses sort_name, a separate field from the name just moved into the
        // view.
        page::After after{row.rank, std::move(row.sort_name), row.id};
        out.emplace_back(std::move(after), std::move(v));
    }
    return out;
}

// Every entry of `shown` becomes an edge and has_next is taken as given, so a caller that reads an
// extra row to learn whether more follow must cut it off first.
ProjectConnection connection(Shown shown, bool has_next, std::vector<std::string> languages) {
    ProjectConnection c;
    c.edges.reserve(shown.size());
    for (auto& [after, view] : shown) {
        c.edges.push_back(ProjectEdge{page::encode_cursor(after), std::move(view)});
    }
    // back() is not allowed on an empty vector, so an empty page leaves end_cursor as it was
    // initialised. With three edges it is the third one's cursor.
    if (!c.edges.empty()) {
        c.page.end_cursor = c.edges.back().cursor;
    }
    c.page.has_next_page = has_next;
    c.languages = std::move(languages);
    return c;
}

namespace {

using forge::fields::add;
using forge::fields::text_or_null;
using forge::fields::time_or_null;

// The error that on() hands to its fields for a parent object of the wrong type.
gql::Error misplaced() {
    return api_errors::internal(
        std::string_view("a projects object was resolved on another value"));
}

// Adds misplaced() to the shared field helper. T has to be named at the call, since it can't be
// deduced from the getter; F is deduced.
template <class T, class F>
gql::Field on(std::string name, gql::TypeRef type, std::string description, F get) {
    return forge::fields::on<T>(std::move(name), std::move(type), std::move(description),
                                std::move(get), misplaced);
}

// Hands out the address of each element in place of a copy. The addresses hold only while the
// vector lives and isn't regrown, so the view that owns it must stay unchanged while the result is
// in use.
template <class T>
gql::Output pointers(const std::vector<T>& items) {
    std::vector<gql::Output> out;
    out.reserve(items.size());
    for (const T& item : items) {
        out.push_back(gql::Output::object(&item));
    }
    return gql::Output::list(std::move(out));
}

// The type index given to add() pairs the schema name with EvidenceView, the C++ type these
// getters read; the other registrations do the same.
void register_evidence(gql::SchemaBuilder& builder) {
    using V = EvidenceView;
    std::vector<gql::Field> fields;
    fields.push_back(on<V>("sign", "RepositorySign!", "",
                           [](const V& v) -> Resolved { return gql::Output(api_name(v.sign)); }));
    fields.push_back(on<V>("path", "String", "Null for a deployment record.",
                           [](const V& v) -> Resolved { return text_or_null(v.path); }));
    add(builder, gql::object_type("ResourceEvidence", "", std::move(fields)),
        std::type_index(typeid(V)));
}

// Types with "!" return their value directly, while nullable ones go through text_or_null or
// time_or_null. Keep type and getter in step: foundAt is always set, but confirmedAt may be empty.
void register_resource(gql::SchemaBuilder& builder) {
    using V = ResourceView;
    std::vector<gql::Field> fields;
    fields.push_back(
        on<V>("id", "ID!", "", [](const V& v) -> Resolved { return gql::Output(v.id); }));
    fields.push_back(on<V>("kind", "ResourceKind!", "",
                           [](const V& v) -> Resolved { return gql::Output(api_name(v.kind)); }));
    fields.push_back(on<V>("state", "ResourceState!",
                           "`FOUND_IN_REPOSITORY` until the operator confirms it.",
                           [](const V& v) -> Resolved { return gql::Output(api_name(v.state)); }));
    fields.push_back(on<V>("evidence", "[ResourceEvidence!]!", "",
                           [](const V& v) -> Resolved { return pointers(v.evidence); }));
    fields.push_back(on<V>("foundAt", "DateTime!", "", [](const V& v) -> Resolved {
        return gql::Output(scalars::date_time_text(v.found_at));
    }));
    fields.push_back(on<V>("confirmedAt", "DateTime", "",
                           [](const V& v) -> Resolved { return time_or_null(v.confirmed_at); }));
    add(builder, gql::object_type("ProjectResource", "", std::move(fields)),
        std::type_index(typeid(V)));
}

void register_repository(gql::SchemaBuilder& builder) {
    using V = RepositoryView;
    std::vector<gql::Field> fields;
    fields.push_back(
        on<V>("id", "ID!", "", [](const V& v) -> Resolved { return gql::Output(v.id); }));
    fields.push_back(on<V>("fullName", "String!", "owner/name.",
                           [](const V& v) -> Resolved { return gql::Output(v.full_name); }));
    fields.push_back(
        on<V>("url", "String!", "", [](const V& v) -> Resolved { return gql::Output(v.url); }));
    fields.push_back(on<V>("defaultBranch", "String", "",
                           [](const V& v) -> Resolved { return text_or_null(v.default_branch); }));
    fields.push_back(on<V>("private", "Boolean!", "",
                           [](const V& v) -> Resolved { return gql::Output(v.is_private); }));
    fields.push_back(on<V>("archived", "Boolean!", "",
                           [](const V& v) -> Resolved { return gql::Output(v.archived); }));
    fields.push_back(
        on<V>("fork", "Boolean!", "", [](const V& v) -> Resolved { return gql::Output(v.fork); }));
    fields.push_back(on<V>("description", "String", "",
                           [](const V& v) -> Resolved { return text_or_null(v.description); }));
    fields.push_back(on<V>("pushedAt", "DateTime", "",
                           [](const V& v) -> Resolved { return time_or_null(v.pushed_at); }));
    fields.push_back(on<V>("leftOut", "Boolean!", "",
                           [](const V& v) -> Resolved { return gql::Output(v.left_out); }));
    fields.push_back(on<V>("gone", "Boolean!",
                           "True: the connection no longer lists it. The record is kept.",
                           [](const V& v) -> Resolved { return gql::Output(v.gone); }));
    // The getter only translates the value that repository() decided from the account's standing,
    // left_out and gone. The two flags also stay available as fields of their own.
    fields.push_back(on<V>(
        "access", "RepositoryAccess!",
        "The client shows \"not connected\" from this and does not ask for the "
        "lists below unless it is READY.",
        [](const V& v) -> Resolved { return gql::Output(forge::reach::api_name(v.access)); }));
    add(builder, gql::object_type("ProjectRepository", "", std::move(fields)),
        std::type_index(typeid(V)));
}

// Repositories and resources are passed as addresses into this ProjectView, so they depend on the
// view staying alive.
void register_project(gql::SchemaBuilder& builder) {
    using V = ProjectView;
    std::vector<gql::Field> fields;
    fields.push_back(
        on<V>("id", "ID!", "", [](const V& v) -> Resolved { return gql::Output(v.id); }));
    fields.push_back(
        on<V>("slug", "String!", "", [](const V& v) -> Resolved { return gql::Output(v.slug); }));
    fields.push_back(
        on<V>("name", "String!", "", [](const V& v) -> Resolved { return gql::Output(v.name); }));
    fields.push_back(on<V>("subjectKey", "String!",
                           "The full name of its first repository; other extensions keep this "
                           "text.",
                           [](const V& v) -> Resolved { return gql::Output(v.subject_key); }));
    fields.push_back(on<V>("repositories", "[ProjectRepository!]!", "",
                           [](const V& v) -> Resolved { return pointers(v.repositories); }));
    fields.push_back(on<V>("resources", "[ProjectResource!]!", "",
                           [](const V& v) -> Resolved { return pointers(v.resources); }));
    fields.push_back(on<V>("syncedAt", "DateTime", "When the hub last read its repositories.",
                           [](const V& v) -> Resolved { return time_or_null(v.synced_at); }));
    add(builder, gql::object_type("Project", "", std::move(fields)), std::type_index(typeid(V)));
}

void register_page(gql::SchemaBuilder& builder) {
    // Called first because the connection's pageInfo field below needs the type reference it
    // returns.
    const gql::TypeRef page_info = paging::register_page_end(builder);
    {
        using V = ProjectEdge;
        std::vector<gql::Field> fields;
        fields.push_back(on<V>("cursor", "String!", "",
                               [](const V& v) -> Resolved { return gql::Output(v.cursor); }));
        // The node lives inside its edge, so its address is good for as long as the edge is.
        fields.push_back(on<V>("node", "Project!", "", [](const V& v) -> Resolved {
            return gql::Output::object(&v.node);
        }));
        add(builder, gql::object_type("ProjectEdge", "", std::move(fields)),
            std::type_index(typeid(V)));
    }
    using V = ProjectConnection;
    std::vector<gql::Field> fields;
    fields.push_back(on<V>("edges", "[ProjectEdge!]!", "",
                           [](const V& v) -> Resolved { return pointers(v.edges); }));
    fields.push_back(on<V>("pageInfo", page_info, "",
                           [](const V& v) -> Resolved { return paging::output(v.page); }));
    // These are plain strings, not registered objects, so each becomes a scalar value and
    // pointers() isn't used.
    fields.push_back(on<V>("languages", "[String!]!", "", [](const V& v) -> Resolved {
        std::vector<gql::Output> out;
        out.reserve(v.languages.size());
        for (const auto& l : v.languages) {
            out.emplace_back(l);
        }
        return gql::Output::list(std::move(out));
    }));
    add(builder, gql::object_type("ProjectConnection", "", std::move(fields)),
        std::type_index(typeid(V)));
}

}  // namespace

// Enums come first, then objects from the inside out: evidence, resource, repository, project and
// page, each after the types from here that its fields name.
void register_types(gql::SchemaBuilder& builder) {
    register_resource_kind(builder);
    register_resource_state(builder);
    register_repository_sign(builder);
    forge::reach::register_repository_access(builder);
    register_evidence(builder);
    register_resource(builder);
    register_repository(builder);
    register_project(builder);
    register_page(builder);
}

// The view is moved in, not passed by address, because the caller's own copy may be gone before
// the nested fields are read.
gql::Output output(ProjectView view) {
    return gql::Output::object(std::move(view));
}

gql::Output output(ResourceView view) {
    return gql::Output::object(std::move(view));
}

gql::Output output(ProjectConnection connection) {
    return gql::Output::object(std::move(connection));
}

}  // namespace hub::work::projects::graphql::views
