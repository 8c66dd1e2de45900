/*
 * Keeps the progress of reading an installation's repositories between calls. Slice is that
 * progress, with read() and write() turning it from and to JSON. Tracked wraps a slice, and its
 * setters change it and record the same change as a JSON Patch edit, so a stored copy can be
 * brought up to date without being rewritten whole. The edits build on each other and have to be
 * applied in the order they were recorded.
 */
#include "provider_github/state.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "provider_github/record/read.hpp"

namespace provider_github::state {

namespace {

// Slice::read turns down any other number, so raising it makes stored states start again from a
// fresh slice.
constexpr std::uint64_t kVersion = 1;

// The words are stored in the state, so they must stay the same as those word() writes; an unknown
// word makes the whole state unreadable.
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
    // Reached only by a value outside the named phases; the word is one that phase_of can read
    // back.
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
    // An unknown step word rejects the entry just as a missing field does.
    if (!r.ok() || !step) {
        return std::nullopt;
    }
    p.step = *step;
    return p;
}

}  // namespace

// Serves both Slice::write and Tracked::queue, so a queue entry has the same form in a full state
// and in an edit. A missing push time is written as null and not left out.
json::Value write_pending(const Pending& p) {
    json::Object entry;
    entry.insert("id", json::Value(p.id));
    entry.insert("name", json::Value(p.name));
    entry.insert("branch", json::Value(p.branch));
    entry.insert("pushed_at", p.pushed_at ? json::Value(*p.pushed_at) : json::Value());
    entry.insert("step", json::Value(word(p.step)));
    return entry;
}

// Compares by content: the order of members in an object does not count, the order of elements in
// an array does. {"a":1,"b":2} equals {"b":2,"a":1}, but [1,2] does not equal [2,1].
bool same_json(const json::Value& a, const json::Value& b) {
    if (a.kind() != b.kind()) {
        return false;
    }
    // The kinds are equal at this point, so b can be read as an array, or below as an object,
    // without a further test.
    if (const auto* x = a.if_array()) {
        const auto& y = *b.if_array();
        return x->size() == y.size() && std::equal(x->begin(), x->end(), y.begin(),
                                                   [](const json::Value& l, const json::Value& r) {
                                                       return same_json(l, r);
                                                   });
    }
    if (const auto* x = a.if_object()) {
        const auto& y = *b.if_object();
        if (x->size() != y.size()) {
            return false;
        }
        // Keys are distinct within an object, so sorted by key the members
        // pair up one to one.
        const auto sorted = [](const json::Object& o) {
            // Pointers are sorted in place of members, which saves copying whole subtrees at each
            // level.
            std::vector<const json::Member*> out;
            out.reserve(o.size());
            for (const auto& m : o) {
                out.push_back(&m);
            }
            std::sort(out.begin(), out.end(),
                      [](const json::Member* l, const json::Member* r) { return l->key < r->key; });
            return out;
        };
        const auto l = sorted(*x);
        const auto r = sorted(y);
        for (std::size_t i = 0; i < l.size(); ++i) {
            if (l[i]->key != r[i]->key || !same_json(l[i]->value, r[i]->value)) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

// Escapes a key for use as one step of a JSON Pointer: "a/b~c" becomes "a~1b~0c". Going through
// the key once matters, since a second pass would escape the tilde of a "~1" just written.
std::string pointer_token(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// All or nothing: whatever does not fit gives a fresh Slice, so work never goes on from a state
// that was only partly read.
Slice Slice::read(const json::Value& value) {
    record::Reader r(value, {"v", "phase", "page", "listed", "pending", "seen", "branches"});
    Slice s;
    const auto version = r.whole("v");
    const auto phase = phase_of(r.text("phase"));
    const auto page = r.whole("page");
    s.listed = r.list("listed", record::as_text);
    auto pending = r.list("pending", read_pending);
    s.pending.assign(std::make_move_iterator(pending.begin()),
                     std::make_move_iterator(pending.end()));
    const json::Value* seen = r.find("seen");
    const json::Value* branches = r.find("branches");
    // The page is compared with the 32-bit limit before it is narrowed below; 4294967296 would
    // otherwise turn into 0. "branches" is not tested here because it may be absent.
    if (!r.ok() || version != kVersion || !phase || page > 0xFFFFFFFFu || seen == nullptr ||
        seen->if_object() == nullptr) {
        return Slice{};
    }
    s.phase = *phase;
    s.page = static_cast<std::uint32_t>(page);
    for (const auto& [id, pushed] : *seen->if_object()) {
        // A null is kept as an entry without a time, which says the repository was seen but has no
        // push time. That differs from having no entry.
        if (pushed.is_null()) {
            s.seen.emplace(id, std::nullopt);
        } else if (const auto* text = pushed.if_string()) {
            s.seen.emplace(id, *text);
        } else {
            return Slice{};
        }
    }
    // A state without "branches" is accepted with an empty map. If the member is there, it must be
    // an object holding only texts, and a null branch discards the whole state.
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

// The member names and forms must match what Slice::read expects, or the next read starts over.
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
        queue.push_back(write_pending(p));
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

// No value leaves the "value" member out, as a remove has none. A JSON null is a value and is
// written, which mark() needs for a repository without a push time.
void Tracked::note(std::string_view op, std::string path, std::optional<json::Value> value) {
    json::Object edit;
    edit.insert("op", json::Value(op));
    edit.insert("path", json::Value(std::move(path)));
    if (value) {
        edit.insert("value", std::move(*value));
    }
    edits_.emplace_back(std::move(edit));
}

// The empty path names the whole document, so this edit replaces the full state. Edits recorded
// earlier are kept and come before it.
void Tracked::restate() {
    note("replace", "", slice_.write());
}

void Tracked::set_phase(Phase phase) {
    // Setting the value already held records nothing, so the edits hold only real changes. The
    // page setter does the same.
    if (slice_.phase != phase) {
        slice_.phase = phase;
        note("replace", "/phase", json::Value(word(phase)));
    }
}

void Tracked::set_page(std::uint32_t page) {
    if (slice_.page != page) {
        slice_.page = page;
        note("replace", "/page", json::Value(page));
    }
}

void Tracked::list(std::string id) {
    // The "-" at the end of the path means behind the last element. The edit is recorded first
    // because the id is moved away on the next line.
    note("add", "/listed/-", json::Value(id));
    slice_.listed.push_back(std::move(id));
}

void Tracked::clear_listed() {
    if (!slice_.listed.empty()) {
        slice_.listed.clear();
        note("replace", "/listed", json::Value(json::Array{}));
    }
}

void Tracked::queue(Pending entry) {
    // Recorded before the entry is moved into the queue, since it would be empty afterwards.
    note("add", "/pending/-", write_pending(entry));
    slice_.pending.push_back(std::move(entry));
}

void Tracked::clear_pending() {
    if (!slice_.pending.empty()) {
        slice_.pending.clear();
        note("replace", "/pending", json::Value(json::Array{}));
    }
}

void Tracked::set_front_step(Step step) {
    // With an empty queue nothing happens; an edit for index 0 would then point at an element that
    // does not exist.
    if (!slice_.pending.empty() && slice_.pending.front().step != step) {
        slice_.pending.front().step = step;
        note("replace", "/pending/0/step", json::Value(word(step)));
    }
}

void Tracked::drop_front() {
    if (!slice_.pending.empty()) {
        erase_queued(0);
    }
}

// The index must be below the queue's length; there is no check here. It counts positions at the
// time of the call, in the slice and in the edit alike: removing 1 twice takes out what were
// entries 1 and 2.
void Tracked::erase_queued(std::size_t index) {
    slice_.pending.erase(slice_.pending.begin() + static_cast<std::ptrdiff_t>(index));
    note("remove", "/pending/" + std::to_string(index), std::nullopt);
}

// Remembers the push time and branch an entry was queued with; normalise() in repositories
// compares later listings with them. The two marks are tested separately, so a new push on the
// same branch records a single edit.
void Tracked::mark(const Pending& entry) {
    const std::string token = pointer_token(entry.id);
    const json::Value pushed = entry.pushed_at ? json::Value(*entry.pushed_at) : json::Value();
    const auto seen = slice_.seen.find(entry.id);
    if (seen == slice_.seen.end() || seen->second != entry.pushed_at) {
        slice_.seen[entry.id] = entry.pushed_at;
        // In JSON Patch, "add" on an object member also replaces a value already there, so one
        // operation serves both new and changed marks.
        note("add", "/seen/" + token, pushed);
    }
    const auto branch = slice_.branches.find(entry.id);
    if (branch == slice_.branches.end() || branch->second != entry.branch) {
        slice_.branches[entry.id] = entry.branch;
        note("add", "/branches/" + token, json::Value(entry.branch));
    }
}

// The id must not refer to a key inside either map, as it is read again after the erase. Callers
// pass a copy.
void Tracked::unmark(const std::string& id) {
    // The edit is recorded only if something was erased, because a JSON Patch remove fails on a
    // member that is not there.
    if (slice_.seen.erase(id) != 0) {
        note("remove", "/seen/" + pointer_token(id), std::nullopt);
    }
    if (slice_.branches.erase(id) != 0) {
        note("remove", "/branches/" + pointer_token(id), std::nullopt);
    }
}

json::Array Tracked::take_edits() {
    // Leaves the list empty, so the next call returns only the edits made since. The slice itself
    // is not touched.
    return std::exchange(edits_, {});
}

}  // namespace provider_github::state
