// Dispatching a call to its set, and shaping the answer.

#include "mcp/runner.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mcp/run/sets.hpp"
#include "mcp/untrusted.hpp"

namespace cli::mcp {
namespace {

// Every text of the answer, at every depth, with its unseen characters
// marked: an answer carries text from GitHub, devices and people, and what
// the operator cannot see must not reach the assistant as it stands.
json::Value with_unseen_marked(json::Value value) {
    if (const std::string* text = value.if_string()) {
        return marked(*text);
    }
    if (json::Object* o = value.if_object()) {
        for (auto& member : *o) {
            member.value = with_unseen_marked(std::move(member.value));
        }
    } else if (json::Array* a = value.if_array()) {
        for (json::Value& item : *a) {
            item = with_unseen_marked(std::move(item));
        }
    }
    return value;
}

// Whether the result shape lets the key be null: nulls are dropped from
// answers, and such a key is given back as null when the hub had none.
bool may_be_null(const json::Value& property) {
    const json::Value* type = json::find(property, "/type");
    const json::Array* types = type ? type->if_array() : nullptr;
    return types && std::any_of(types->begin(), types->end(), [](const json::Value& t) {
               return t.if_string() && *t.if_string() == "null";
           });
}

}  // namespace

Ran carry_out(const Entry& entry, const json::Object& args, const hub::Client& hub) {
    const std::uint8_t at = entry.tool.position;
    Ran ran;
    switch (entry.set) {
        case ToolSet::devices:
            ran = run::devices(static_cast<DeviceTool>(at), args, hub);
            break;
        case ToolSet::checks:
            ran = run::checks(static_cast<CheckTool>(at), args, hub);
            break;
        case ToolSet::maintenance:
            ran = run::maintenance(static_cast<MaintenanceTool>(at), args, hub);
            break;
        case ToolSet::notifications:
            ran = run::notifications(static_cast<NotificationTool>(at), args, hub);
            break;
        case ToolSet::web:
            ran = run::web(static_cast<WebTool>(at), args, hub);
            break;
        case ToolSet::releases:
            ran = run::releases(static_cast<ReleaseTool>(at), args, hub);
            break;
        case ToolSet::vpn:
            ran = run::vpn(at, args, hub);
            break;
        case ToolSet::events:
            ran = run::events(at, args, hub);
            break;
        case ToolSet::sessions:
            ran = run::sessions(at, args, hub);
            break;
        case ToolSet::link:
            ran = run::link(hub);
            break;
        case ToolSet::retention:
            ran = run::retention(at, args, hub);
            break;
        case ToolSet::extensions:
            ran = run::extensions(at, args, hub);
            break;
        case ToolSet::sources:
            ran = run::sources(static_cast<SourceTool>(at), args, hub);
            break;
        case ToolSet::projects:
            ran = run::projects(static_cast<ProjectTool>(at), args, hub);
            break;
        case ToolSet::repositories:
            ran = run::repositories(static_cast<RepositoryTool>(at), args, hub);
            break;
    }
    if (!ran) {
        return std::unexpected(marked(ran.error()));
    }
    json::Value kept = with_unseen_marked(run::without_nulls(json::Value(std::move(*ran))));
    json::Object& answer = *kept.if_object();
    if (const json::Value* rows = json::find(*entry.definition.outputSchema, "/properties");
        rows && rows->if_object()) {
        for (const auto& row : *rows->if_object()) {
            if (may_be_null(row.value) && answer.find(row.key) == nullptr) {
                answer.insert(row.key, nullptr);
            }
        }
    }
    return std::move(answer);
}

json::Object fitted(json::Object answer, std::size_t limit) {
    if (json::write(answer).size() <= limit) {
        return answer;
    }
    std::vector<std::pair<std::string, std::size_t>> totals;
    for (const auto& member : answer) {
        if (const json::Array* a = member.value.if_array()) {
            totals.emplace_back(member.key, a->size());
        }
    }
    // Room for "truncated" and the note that says what was cut.
    std::size_t reserve = 300 + 60 * totals.size();
    if (const json::Value* earlier = answer.find("note"); earlier && earlier->if_string()) {
        reserve += earlier->if_string()->size();
    }
    const std::size_t room = limit > reserve ? limit - reserve : 0;
    // Shorten the longest list to the most items that fit; when none fit,
    // empty it and go on with the next longest.
    for (;;) {
        json::Array* longest = nullptr;
        for (auto& member : answer) {
            json::Array* a = member.value.if_array();
            if (a && !a->empty() && (longest == nullptr || a->size() > longest->size())) {
                longest = a;
            }
        }
        if (longest == nullptr) {
            break;
        }
        const json::Array all = *longest;
        std::size_t fits = 0;           // the most items known to fit
        std::size_t over = all.size();  // the fewest items known not to
        while (over - fits > 1) {
            const std::size_t mid = fits + (over - fits) / 2;
            longest->assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(mid));
            (json::write(answer).size() <= room ? fits : over) = mid;
        }
        longest->assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(fits));
        if (json::write(answer).size() <= room) {
            break;
        }
    }
    std::vector<std::string> parts;
    for (const auto& [key, total] : totals) {
        const json::Value* v = answer.find(key);
        const std::size_t kept = v && v->if_array() ? v->if_array()->size() : 0;
        if (kept < total) {
            parts.push_back(fmt::format("{} holds {} of {}", key, kept, total));
        }
    }
    std::string note = fmt::format(
        "The answer was cut to fit {} bytes: {}. Ask for fewer with limit or leave out detail, "
        "and page on with after.",
        limit, joined(parts));
    if (json::Value* earlier = answer.find("note"); earlier && earlier->if_string()) {
        note = *earlier->if_string() + " " + note;
        *earlier = note;
    } else {
        answer.insert("note", note);
    }
    if (json::Value* t = answer.find("truncated")) {
        *t = true;
    } else {
        answer.insert("truncated", true);
    }
    return answer;
}

json::Value call_result(json::Object answer) {
    json::Object content;
    content.insert("type", "text");
    content.insert("text", json::write(answer));
    json::Object result;
    result.insert("content", json::Array{json::Value(std::move(content))});
    result.insert("structuredContent", std::move(answer));
    result.insert("isError", false);
    return result;
}

}  // namespace cli::mcp
