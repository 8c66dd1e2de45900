// The project tools carried out.

#include <fmt/format.h>

#include <cctype>

#include "mcp/run/sets.hpp"
#include "mcp/untrusted.hpp"

namespace cli::mcp::run {
namespace {

// A resource the hub found and the operator has not confirmed yet.
constexpr std::string_view waiting_state = "FOUND_IN_REPOSITORY";

// Works on its own copy of the text and changes it byte by byte, so `a_b` becomes `A_B`. The cast
// to `unsigned char` is needed because `std::toupper` is undefined for negative values, which a
// plain `char` may hold.
std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

Got<json::Object> search(const hub::Client& hub, const json::Object& args) {
    auto p = page(args);
    if (!p) {
        return std::unexpected(p.error());
    }
    // Holds only the filters the caller gave, so that an absent one is left out instead of being
    // sent with a made-up value.
    json::Object browse;
    if (const std::string* order = text(args, "order")) {
        // The tool's order words are the hub's order names in lower case.
        browse.insert("order", upper(*order));
    }
    if (const std::string* language = text(args, "language")) {
        browse.insert("language", *language);
    }
    for (std::string_view key : {"minSizeKib", "maxSizeKib"}) {
        // Tests whether a number was given, not whether it is other than zero: a size of 0 is
        // passed on.
        if (const auto size = integer(args, key)) {
            browse.insert(std::string(key), *size);
        }
    }
    json::Object vars;
    vars.insert("leftOut", flag(args, "leftOut").value_or(false));
    vars.insert("first", p->first);
    vars.insert("after", p->after);
    // With no filter at all the hub gets null, not an empty object. The condition is evaluated
    // before `browse` is moved from, so the order here is sound.
    vars.insert("browse", browse.empty() ? json::Value(nullptr) : json::Value(std::move(browse)));
    auto got = send(hub, "McpProjects", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    return paged("projects", nodes(*got, "/projects"));
}

// Reads one project by its slug, for `get` and `confirm`. A null project is the hub's way to say
// there is none; it becomes an error here, so callers that get a value always have a project.
Got<json::Value> project_of(const hub::Client& hub, const std::string& slug) {
    json::Object vars;
    vars.insert("slug", slug);
    auto got = send(hub, "McpProject", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Value project = at(*got, "/project");
    if (project.is_null()) {
        return std::unexpected(fmt::format(
            "No project has the slug {}: pelko_projects_search lists them.", shown(slug)));
    }
    return project;
}

Got<json::Object> get(const hub::Client& hub, const json::Object& args) {
    auto project = project_of(hub, *text(args, "slug"));
    if (!project) {
        return std::unexpected(project.error());
    }
    json::Object out;
    out.insert("project", std::move(*project));
    return out;
}

// Leaving out and restoring are two operations of the hub, chosen by `leftOut`. The repository is
// resolved to its id first, so one that cannot be resolved stops the call before anything changes.
// Both answers come back under `project`, so the caller sees one shape either way.
Got<json::Object> set_left_out(const hub::Client& hub, const json::Object& args) {
    auto id = repository_id(hub, *text(args, "repository"));
    if (!id) {
        return std::unexpected(id.error());
    }
    const bool left_out = *flag(args, "leftOut");
    json::Object vars;
    vars.insert("id", *id);
    if (left_out) {
        return sent_as(hub, "McpLeaveOutRepository", std::move(vars), "project",
                       "/leaveOutRepository");
    }
    return sent_as(hub, "McpRestoreRepository", std::move(vars), "project", "/restoreRepository");
}

// Confirms every waiting resource of the given kind in the project, not just one. The ids are
// gathered in full first and then confirmed one by one, each with its own call to the hub.
Got<json::Object> confirm(const hub::Client& hub, const json::Object& args) {
    const std::string& kind = *text(args, "kind");
    auto project = project_of(hub, *text(args, "slug"));
    if (!project) {
        return std::unexpected(project.error());
    }
    std::vector<std::string> waiting;
    const json::Value* resources = json::find(*project, "/resources");
    // When there is no resources array the loop runs over an empty one. The range is a temporary
    // that lives as long as the loop, which is why ids are copied into `waiting` and no pointer is
    // kept.
    for (const json::Value& r :
         resources && resources->if_array() ? *resources->if_array() : json::Array{}) {
        const json::Value* k = json::find(r, "/kind");
        const json::Value* state = json::find(r, "/state");
        const json::Value* id = json::find(r, "/id");
        // Resources of another kind, in another state or without a string id are skipped silently.
        // Each pointer is tested before it is read, so the order of these conditions matters.
        if (k && k->if_string() && *k->if_string() == kind && state && state->if_string() &&
            *state->if_string() == waiting_state && id && id->if_string()) {
            waiting.push_back(*id->if_string());
        }
    }
    // Finding nothing to do is reported as an error, so a mistyped kind or an already confirmed
    // resource does not look like success.
    if (waiting.empty()) {
        return std::unexpected(fmt::format(
            "The project has no {} resource that waits to be confirmed: pelko_project_get shows "
            "its resources.",
            kind));
    }
    json::Array confirmed;
    for (const std::string& id : waiting) {
        json::Object vars;
        vars.insert("id", id);
        auto got = send(hub, "McpConfirmProjectResource", std::move(vars));
        // The first failure ends the loop, and what was confirmed before it stays confirmed. If
        // the second of three fails, the message starts with "1 of 3 were confirmed before this";
        // if the first fails, the hub's error is passed on alone. A repeated call reads the
        // project afresh and takes only those still waiting.
        if (!got) {
            if (confirmed.empty()) {
                return std::unexpected(got.error());
            }
            return std::unexpected(fmt::format("{} of {} were confirmed before this: {}",
                                               confirmed.size(), waiting.size(), got.error()));
        }
        confirmed.push_back(at(*got, "/confirmProjectResource"));
    }
    json::Object out;
    out.insert("resources", std::move(confirmed));
    return out;
}

}  // namespace

// Picks the function for the tool. `resource_confirm` leaves the switch for the last return, and
// so would a tool added to the enum without a case, which would then run `confirm`.
Got<json::Object> projects(ProjectTool tool, const json::Object& args, const hub::Client& hub) {
    switch (tool) {
        case ProjectTool::search:
            return search(hub, args);
        case ProjectTool::get:
            return get(hub, args);
        case ProjectTool::repository_set_left_out:
            return set_left_out(hub, args);
        case ProjectTool::resource_confirm:
            break;
    }
    return confirm(hub, args);
}

}  // namespace cli::mcp::run
