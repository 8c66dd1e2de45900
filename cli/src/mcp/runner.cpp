// Dispatching a call to its set, and shaping the answer.

#include "mcp/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "encoding/text.hpp"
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

// The byte offsets where a marked text may be cut, its end included: between
// its characters, never inside a mark such as "<U+E0049>", which stands for
// one character.
std::vector<std::size_t> boundaries(std::string_view text) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < text.size();) {
        at.push_back(i);
        if (text.compare(i, 3, "<U+") == 0) {
            std::size_t end = i + 3;
            while (end < text.size() && end - i < 9 && encoding::text::hex_value(text[end]) >= 0) {
                ++end;
            }
            if (end - i >= 7 && end < text.size() && text[end] == '>') {
                i = end + 1;
                continue;
            }
        }
        encoding::text::next_code_point(text, i);
    }
    at.push_back(text.size());
    return at;
}

struct Text {
    std::string path;
    json::Value* value;
};

// Every text under the value, at every depth, with its path
// ("issue.body", "comments[2].body").
void texts_in(json::Value& value, const std::string& path, std::vector<Text>& out) {
    if (value.if_string()) {
        out.push_back({path, &value});
    } else if (json::Object* o = value.if_object()) {
        for (auto& member : *o) {
            texts_in(member.value, path.empty() ? member.key : path + "." + member.key, out);
        }
    } else if (json::Array* a = value.if_array()) {
        for (std::size_t i = 0; i < a->size(); ++i) {
            texts_in((*a)[i], fmt::format("{}[{}]", path, i), out);
        }
    }
}

// A text shorter than this gains nothing from being cut: the mark of the
// cut is about as long.
constexpr std::size_t shortest_cut_bytes = 64;

// Shortens the longest texts under the value, one after the other, each to
// the most characters with which size() fits the room, until it does; says
// each cut in parts. False when it still does not fit.
bool cut_texts(json::Value& value, const std::string& path, std::size_t room,
               const std::function<std::size_t()>& size, std::vector<std::string>& parts) {
    std::vector<Text> texts;
    texts_in(value, path, texts);
    std::stable_sort(texts.begin(), texts.end(), [](const Text& a, const Text& b) {
        return a.value->if_string()->size() > b.value->if_string()->size();
    });
    for (const Text& text : texts) {
        if (size() <= room) {
            return true;
        }
        if (text.value->if_string()->size() < shortest_cut_bytes) {
            break;
        }
        const std::string whole = *text.value->if_string();
        const std::vector<std::size_t> at = boundaries(whole);
        const std::size_t total = at.size() - 1;
        const auto keep = [&](std::size_t n) {
            *text.value = whole.substr(0, at[n]) +
                          fmt::format("\xe2\x80\xa6[cut: {} more characters]", total - n);
        };
        std::size_t fits = 0;      // the most characters known to fit, or none
        std::size_t over = total;  // the fewest known not to
        while (over - fits > 1) {
            const std::size_t mid = fits + (over - fits) / 2;
            keep(mid);
            (size() <= room ? fits : over) = mid;
        }
        keep(fits);
        parts.push_back(fmt::format("{} holds {} of {} characters", shown(text.path), fits, total));
    }
    return size() <= room;
}

// The answer cut to `room` bytes: the texts outside its lists first when
// those alone take more than their share, then the longest list to the most items that fit;
// when not even its first item fits, that item keeps its place with its
// longest texts cut, or the list is emptied and the next longest goes on.
// The note says what was cut and carries the limit the caller keeps to.
json::Object fitted_into(json::Object answer, std::size_t room, std::size_t limit) {
    std::vector<std::pair<std::string, std::size_t>> totals;
    for (const auto& member : answer) {
        if (const json::Array* a = member.value.if_array()) {
            totals.emplace_back(member.key, a->size());
        }
    }
    std::vector<std::string> texts;
    const auto whole = [&] { return json::write(answer).size(); };
    {
        // What stands outside the lists takes at most half the room when
        // there are lists to fill the rest.
        json::Value rest = answer;
        bool lists = false;
        for (auto& member : *rest.if_object()) {
            if (json::Array* a = member.value.if_array()) {
                lists = lists || !a->empty();
                a->clear();
            }
        }
        const std::size_t share = lists ? room / 2 : room;
        const auto rest_size = [&] { return json::write(rest).size(); };
        if (rest_size() > share) {
            cut_texts(rest, std::string(), share, rest_size, texts);
            for (auto& member : answer) {
                if (!member.value.if_array()) {
                    member.value = *rest.if_object()->find(member.key);
                }
            }
        }
    }
    while (whole() > room) {
        json::Array* longest = nullptr;
        std::string key;
        for (auto& member : answer) {
            json::Array* a = member.value.if_array();
            if (a && !a->empty() && (longest == nullptr || a->size() > longest->size())) {
                longest = a;
                key = member.key;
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
            (whole() <= room ? fits : over) = mid;
        }
        longest->assign(all.begin(),
                        all.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(fits, 1)));
        if (fits == 0) {
            std::vector<std::string> cuts;
            if (cut_texts(longest->front(), key + "[0]", room, whole, cuts)) {
                texts.insert(texts.end(), cuts.begin(), cuts.end());
                break;
            }
            longest->clear();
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
    parts.insert(parts.end(), texts.begin(), texts.end());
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
    // Room for "truncated" and the note that says what was cut; a note that
    // names more than that leaves less room, and the fitting runs again.
    std::size_t reserve = 300 + 60 * answer.size();
    if (const json::Value* earlier = answer.find("note"); earlier && earlier->if_string()) {
        reserve += earlier->if_string()->size();
    }
    std::size_t room = limit > reserve ? limit - reserve : 0;
    for (int tries = 1;; ++tries) {
        json::Object out = fitted_into(answer, room, limit);
        const std::size_t size = json::write(out).size();
        if (size <= limit || room == 0) {
            return out;
        }
        // The overshoot, and after a few tries half the room, so that the
        // fitting ends.
        room -= tries < 3 ? std::min(room, size - limit) : room / 2 + 1;
    }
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
