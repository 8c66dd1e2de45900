// The tool runner's shared readers and finders.

#include "mcp/run/support.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "hub/operations.hpp"
#include "mcp/untrusted.hpp"

namespace cli::mcp::run {

// The pointer leads into `args` and is valid only while `args` lives unchanged. An absent argument
// and one of another kind both give null, so callers that dereference it directly depend on the
// argument having been checked before.
const std::string* text(const json::Object& args, std::string_view name) {
    const json::Value* v = args.find(name);
    return v ? v->if_string() : nullptr;
}

// Keeps "not given" apart from false, which lets account_change leave `paused` out of its request.
std::optional<bool> flag(const json::Object& args, std::string_view name) {
    const json::Value* v = args.find(name);
    if (v == nullptr || v->if_bool() == nullptr) {
        return std::nullopt;
    }
    return *v->if_bool();
}

// Empty for an absent argument, for one that is not a number, and for a number that to_int64
// cannot turn into an integer.
std::optional<std::int64_t> integer(const json::Object& args, std::string_view name) {
    const json::Value* v = args.find(name);
    if (v == nullptr || v->if_number() == nullptr) {
        return std::nullopt;
    }
    return v->if_number()->to_int64();
}

const json::Array* list(const json::Object& args, std::string_view name) {
    const json::Value* v = args.find(name);
    return v ? v->if_array() : nullptr;
}

// A limit that is absent or not a number leaves the default of Page in place; only a number
// outside the range is an error.
Got<Page> page(const json::Object& args) {
    Page p;
    const json::Value* limit = args.find("limit");
    if (limit && limit->if_number()) {
        const auto n = limit->if_number()->to_int64();
        // 1 and 100 pass, while 0, 101 and a number that is no 64-bit integer are refused.
        if (!n || *n < 1 || *n > 100) {
            return std::unexpected(std::string("limit must be 1 to 100."));
        }
        p.first = *n;
    }
    if (const std::string* after = text(args, "after")) {
        p.after = *after;
    }
    return p;
}

// The runner's requests in these sets go through here, so this is where a hub failure becomes the
// sentence the caller reads. Callers hand that text on unchanged.
Got<json::Value> send(const hub::Client& hub, std::string_view operation, json::Value variables) {
    auto answer = hub.request(hub::operations::named(operation), std::move(variables));
    if (!answer) {
        // Being signed out is tested before the kind of failure, so the caller is told about the
        // missing sign-in rather than about its effect on this request.
        if (hub.signed_out()) {
            return std::unexpected(std::string(hub::not_signed_in(hub.has_token())));
        }
        if (answer.error().kind == hub::HubFailure::Kind::refused) {
            return std::unexpected(fmt::format("The hub refused: {}", answer.error().message));
        }
        return std::unexpected(hub::as_sentence(answer.error().message));
    }
    return std::move(*answer);
}

// For tools whose whole answer is one value under one key. If the pointer finds nothing, the key
// holds null and the call still succeeds.
Got<json::Object> sent_as(const hub::Client& hub, std::string_view operation, json::Value variables,
                          std::string_view key, std::string_view pointer) {
    auto got = send(hub, operation, std::move(variables));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert(std::string(key), at(*got, pointer));
    return out;
}

// Gives a copy, so the result outlives `data`. A null in the answer and a missing member look the
// same to the caller; code that must tell them apart uses json::find.
json::Value at(const json::Value& data, std::string_view pointer) {
    const json::Value* v = json::find(data, pointer);
    return v ? *v : json::Value(nullptr);
}

// Flattens a connection's edges into a plain list of nodes. A missing connection gives an empty
// page without a next cursor, which Pages::after takes as the end of the list.
Nodes nodes(const json::Value& data, std::string_view pointer) {
    Nodes out;
    const json::Value* connection = json::find(data, pointer);
    if (connection == nullptr) {
        return out;
    }
    if (const json::Value* edges = json::find(*connection, "/edges"); edges && edges->if_array()) {
        for (const json::Value& edge : *edges->if_array()) {
            if (const json::Value* node = json::find(edge, "/node")) {
                out.nodes.push_back(*node);
            }
        }
    }
    const json::Value* more = json::find(*connection, "/pageInfo/hasNextPage");
    const json::Value* cursor = json::find(*connection, "/pageInfo/endCursor");
    // The cursor is kept only when the hub also says that another page follows. An endCursor on
    // the last page is dropped, as following it would make a loop ask once more.
    if (more && more->if_bool() && *more->if_bool() && cursor && cursor->if_string()) {
        out.next = *cursor->if_string();
    }
    return out;
}

json::Object paged(std::string_view key, Nodes page) {
    json::Object out;
    out.insert(std::string(key), std::move(page.nodes));
    // The absence of nextCursor is how the caller learns that this was the last page.
    if (page.next) {
        out.insert("nextCursor", *page.next);
    }
    return out;
}

// Decides how a loop over pages goes on: null means the list has ended, a string is the cursor for
// the next request, and an error stops the walk. The cursors seen are kept, so each walk needs a
// Pages of its own.
Got<json::Value> Pages::after(const Nodes& page) {
    // 200 full pages are far more records than one operator looks after.
    constexpr std::size_t most_pages = 200;
    if (!page.next) {
        return nullptr;
    }
    // The new cursor is compared with each earlier one, not just the last, so a cycle such as A,
    // B, A is caught as well.
    if (std::find(cursors_.begin(), cursors_.end(), *page.next) != cursors_.end()) {
        return std::unexpected(
            fmt::format("The hub's list of {} does not end: it gave the same page twice.", what_));
    }
    // One cursor is stored per page followed, so size plus one is the number of pages read. After
    // page 199 there are 198 cursors and the walk goes on; after page 200 there are 199, and a
    // further cursor is an error.
    if (cursors_.size() + 1 >= most_pages) {
        return std::unexpected(fmt::format(
            "The hub's list of {} does not end: it gave more than {} pages.", what_, most_pages));
    }
    cursors_.push_back(*page.next);
    return *page.next;
}

// Drops null members from objects at any depth. Nulls inside arrays stay, so the items keep their
// positions, and an object that loses its last member stays as an empty one:
// {"a":null,"b":{"c":null},"d":[null]} becomes {"b":{},"d":[null]}.
json::Value without_nulls(json::Value value) {
    if (json::Object* o = value.if_object()) {
        json::Object kept;
        for (auto& member : *o) {
            if (!member.value.is_null()) {
                kept.insert(member.key, without_nulls(std::move(member.value)));
            }
        }
        return kept;
    }
    if (json::Array* a = value.if_array()) {
        for (json::Value& item : *a) {
            item = without_nulls(std::move(item));
        }
    }
    return value;
}

// Tests the 8-4-4-4-12 shape of a UUID: 36 characters, dashes at 8, 13, 18 and 23, and hex digits
// of either case elsewhere. It says nothing about whether such a record exists.
bool looks_like_id(std::string_view t) {
    if (t.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast is needed because std::isxdigit is undefined for negative values, which a plain
        // char can hold for bytes above 127.
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

Got<std::pair<std::string, std::string>> device_named(const hub::Client& hub,
                                                      const std::string& device,
                                                      std::string_view advice) {
    // Text in the shape of an id is looked up only as an id, with no second try as a name. The
    // name is fetched too, which confirms that the device exists.
    if (looks_like_id(device)) {
        json::Object vars;
        vars.insert("id", device);
        auto got = send(hub, "McpDeviceId", std::move(vars));
        if (!got) {
            return std::unexpected(got.error());
        }
        const json::Value* name = json::find(*got, "/device/name");
        if (name && name->if_string()) {
            return std::pair{device, *name->if_string()};
        }
        return std::unexpected(fmt::format("No device has the id {}.", shown(device)));
    }
    // The walk covers all pages even after a match, because a device of the same name may be on a
    // later one and must make the name ambiguous.
    std::vector<std::pair<std::string, std::string>> found;
    Pages pages("devices");
    json::Value after = nullptr;
    for (;;) {
        json::Object vars;
        vars.insert("name", device);
        vars.insert("after", after);
        auto got = send(hub, "McpDeviceNamed", std::move(vars));
        if (!got) {
            return std::unexpected(got.error());
        }
        auto page = nodes(*got, "/devices");
        for (const json::Value& node : page.nodes) {
            const json::Value* name = json::find(node, "/name");
            const json::Value* id = json::find(node, "/id");
            // The name is compared again here, so only an exact match counts, whatever the hub's
            // own name filter lets through.
            if (name && name->if_string() && *name->if_string() == device && id &&
                id->if_string()) {
                found.emplace_back(*id->if_string(), *name->if_string());
            }
        }
        auto next = pages.after(page);
        if (!next) {
            return std::unexpected(next.error());
        }
        if (next->is_null()) {
            break;
        }
        after = std::move(*next);
    }
    if (found.empty()) {
        return std::unexpected(fmt::format("No device is named {}: {}", shown(device), advice));
    }
    if (found.size() > 1) {
        return std::unexpected(fmt::format("{} devices are named {}: give the device's id.",
                                           found.size(), shown(device)));
    }
    return found.front();
}

Got<std::string> device_id(const hub::Client& hub, const std::string& device,
                           std::string_view advice) {
    auto got = device_named(hub, device, advice);
    if (!got) {
        return std::unexpected(got.error());
    }
    return got->first;
}

// Sites come in one unpaged answer, and the id is compared directly instead of by its shape. An id
// match returns at once and so wins over names collected earlier.
Got<std::string> site_id(const hub::Client& hub, const std::string& site) {
    auto got = send(hub, "McpSites", json::Object{});
    if (!got) {
        return std::unexpected(got.error());
    }
    std::vector<std::string> named;
    const json::Value* sites = json::find(*got, "/sites");
    for (const json::Value& s : sites && sites->if_array() ? *sites->if_array() : json::Array{}) {
        const json::Value* id = json::find(s, "/id");
        const json::Value* name = json::find(s, "/name");
        if (id && id->if_string() && *id->if_string() == site) {
            return site;
        }
        if (name && name->if_string() && *name->if_string() == site && id && id->if_string()) {
            named.push_back(*id->if_string());
        }
    }
    if (named.size() == 1) {
        return named.front();
    }
    if (named.size() > 1) {
        return std::unexpected(
            fmt::format("{} sites are named {}: give the site's id.", named.size(), shown(site)));
    }
    return std::unexpected(fmt::format(
        "No site is named or has the id {}: pelko_fleet_overview lists the sites.", shown(site)));
}

// An id is handed back without asking the hub, so an unknown one shows up only when the caller
// uses it. A name is searched page by page, first among projects with leftOut false, then among
// those with true.
Got<std::string> repository_id(const hub::Client& hub, const std::string& repository) {
    if (looks_like_id(repository)) {
        return repository;
    }
    // A repository is in the projects that have one not left out, or in those
    // whose repositories are all left out.
    for (const bool left_out : {false, true}) {
        // Each pass starts with a new Pages and a null cursor, because the two passes walk
        // different lists and must not share seen cursors.
        Pages pages("projects");
        json::Value after = nullptr;
        for (;;) {
            json::Object vars;
            vars.insert("leftOut", left_out);
            vars.insert("after", after);
            auto got = send(hub, "McpProjectRepositories", std::move(vars));
            if (!got) {
                return std::unexpected(got.error());
            }
            auto projects = nodes(*got, "/projects");
            for (const json::Value& project : projects.nodes) {
                const json::Value* held = json::find(project, "/repositories");
                for (const json::Value& r :
                     held && held->if_array() ? *held->if_array() : json::Array{}) {
                    const json::Value* name = json::find(r, "/fullName");
                    const json::Value* id = json::find(r, "/id");
                    if (name && name->if_string() && *name->if_string() == repository && id &&
                        id->if_string()) {
                        // The first exact full name ends the search, without the check for
                        // duplicates that devices and sites get.
                        return *id->if_string();
                    }
                }
            }
            auto next = pages.after(projects);
            if (!next) {
                return std::unexpected(next.error());
            }
            if (next->is_null()) {
                break;
            }
            after = std::move(*next);
        }
    }
    // Without a source account the hub holds no repository at all: say what
    // is missing rather than that this one name is unknown.
    if (auto accounts = send(hub, "McpSourceAccounts", json::Object{}); accounts) {
        const json::Value* all = json::find(*accounts, "/sourceAccounts");
        // Only a list that is present and empty leads to this message. If the request fails or
        // holds no list, the general message below is given instead.
        if (all && all->if_array() && all->if_array()->empty()) {
            return std::unexpected(std::string(
                "GitHub is not connected: the hub has no source account, so it reads no "
                "repository. The operator connects GitHub in Settings > Integrations; "
                "pelko_github_connect_start gives them the hub's page for it."));
        }
    }
    return std::unexpected(fmt::format(
        "No project repository is named {}: pelko_projects_search lists them with their "
        "owner/name.",
        shown(repository)));
}

}  // namespace cli::mcp::run
