#include "provider_github/state.hpp"

#include <utility>

#include "provider_github/record/read.hpp"

namespace provider_github::state {

namespace {

constexpr std::uint64_t kVersion = 1;

std::optional<Phase> phase_of(std::string_view w) {
    if (w == "list") {
        return Phase::List;
    }
    if (w == "signs") {
        return Phase::Signs;
    }
    if (w == "done") {
        return Phase::Done;
    }
    return std::nullopt;
}

std::string_view word(Phase p) {
    switch (p) {
        case Phase::List:
            return "list";
        case Phase::Signs:
            return "signs";
        case Phase::Done:
            return "done";
    }
    return "list";
}

std::optional<Step> step_of(std::string_view w) {
    if (w == "tree") {
        return Step::Tree;
    }
    if (w == "deployments") {
        return Step::Deployments;
    }
    if (w == "history") {
        return Step::History;
    }
    return std::nullopt;
}

std::string_view word(Step s) {
    switch (s) {
        case Step::Tree:
            return "tree";
        case Step::Deployments:
            return "deployments";
        case Step::History:
            return "history";
    }
    return "tree";
}

std::optional<Pending> read_pending(const json::Value& v) {
    record::Reader r(v, {"id", "name", "branch", "pushed_at", "step"});
    Pending p;
    p.id = r.text("id");
    p.name = r.text("name");
    p.branch = r.text("branch");
    p.pushed_at = r.optional_text("pushed_at");
    const auto step = step_of(r.text("step"));
    if (!r.ok() || !step) {
        return std::nullopt;
    }
    p.step = *step;
    return p;
}

}  // namespace

Slice Slice::read(const json::Value& value) {
    record::Reader r(value, {"v", "phase", "page", "listed", "pending", "seen", "branches"});
    Slice s;
    const auto version = r.whole("v");
    const auto phase = phase_of(r.text("phase"));
    const auto page = r.whole("page");
    s.listed = r.list("listed", record::as_text);
    s.pending = r.list("pending", read_pending);
    const json::Value* seen = r.find("seen");
    const json::Value* branches = r.find("branches");
    if (!r.ok() || version != kVersion || !phase || page > 0xFFFFFFFFu || seen == nullptr ||
        seen->if_object() == nullptr) {
        return Slice{};
    }
    s.phase = *phase;
    s.page = static_cast<std::uint32_t>(page);
    for (const auto& [id, pushed] : *seen->if_object()) {
        if (pushed.is_null()) {
            s.seen.emplace(id, std::nullopt);
        } else if (const auto* text = pushed.if_string()) {
            s.seen.emplace(id, *text);
        } else {
            return Slice{};
        }
    }
    if (branches != nullptr) {
        const auto* object = branches->if_object();
        if (object == nullptr) {
            return Slice{};
        }
        for (const auto& [id, branch] : *object) {
            const auto* text = branch.if_string();
            if (text == nullptr) {
                return Slice{};
            }
            s.branches.emplace(id, *text);
        }
    }
    return s;
}

json::Value Slice::write() const {
    json::Object out;
    out.insert("v", json::Value(kVersion));
    out.insert("phase", json::Value(word(phase)));
    out.insert("page", json::Value(page));
    json::Array ids;
    ids.reserve(listed.size());
    for (const auto& id : listed) {
        ids.emplace_back(id);
    }
    out.insert("listed", std::move(ids));
    json::Array queue;
    queue.reserve(pending.size());
    for (const auto& p : pending) {
        json::Object entry;
        entry.insert("id", json::Value(p.id));
        entry.insert("name", json::Value(p.name));
        entry.insert("branch", json::Value(p.branch));
        entry.insert("pushed_at", p.pushed_at ? json::Value(*p.pushed_at) : json::Value());
        entry.insert("step", json::Value(word(p.step)));
        queue.emplace_back(std::move(entry));
    }
    out.insert("pending", std::move(queue));
    // The maps' keys are distinct already; the objects are made whole, as
    // inserting member by member costs the square of their size.
    std::vector<json::Member> marks;
    marks.reserve(seen.size());
    for (const auto& [id, pushed] : seen) {
        marks.push_back({id, pushed ? json::Value(*pushed) : json::Value()});
    }
    out.insert("seen", *json::Object::from_members(std::move(marks)));
    std::vector<json::Member> on;
    on.reserve(branches.size());
    for (const auto& [id, branch] : branches) {
        on.push_back({id, json::Value(branch)});
    }
    out.insert("branches", *json::Object::from_members(std::move(on)));
    return out;
}

}  // namespace provider_github::state
