// Dispatching a call to its set, and shaping the answer.

#include "mcp/runner.hpp"

#include <fmt/format.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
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

// A break iterator over characters as a person sees them, opened once per
// thread: opening one reads ICU's rules anew.
UBreakIterator* graphemes() {
    thread_local const std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> iterator = [] {
        UErrorCode failed = U_ZERO_ERROR;
        UBreakIterator* opened = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &failed);
        return std::unique_ptr<UBreakIterator, decltype(&ubrk_close)>(
            U_SUCCESS(failed) ? opened : nullptr, &ubrk_close);
    }();
    return iterator.get();
}

// The byte offsets where a marked text may be cut, its end included: between
// the characters a person sees (a letter with its accents, a flag with its
// tags, a family joined by ZWJ are each one, so that no cut leaves a raw tag
// or a trailing joiner), and never inside a mark such as "<U+200B>" or
// "<U+E0049>", which stands for one character. Where ICU cannot tell, between
// code points.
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
    UBreakIterator* const breaks = graphemes();
    UErrorCode failed = U_ZERO_ERROR;
    UText* const utf8 =
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &failed);
    if (breaks != nullptr) {
        ubrk_setUText(breaks, utf8, &failed);
    }
    if (breaks == nullptr || U_FAILURE(failed)) {
        utext_close(utf8);
        return at;
    }
    // The iterator's offsets are those of the UTF-8 bytes; of the offsets
    // above, those it also gives are kept.
    std::size_t kept = 0;
    std::size_t k = 0;
    for (std::int32_t b = ubrk_first(breaks); b != UBRK_DONE; b = ubrk_next(breaks)) {
        const auto offset = static_cast<std::size_t>(b);
        while (k < at.size() && at[k] < offset) {
            ++k;
        }
        if (k < at.size() && at[k] == offset) {
            at[kept++] = offset;
        }
    }
    // The iterator is left over an empty text, never over one gone.
    static constexpr UChar none[] = {0};
    ubrk_setText(breaks, none, 0, &failed);
    utext_close(utf8);
    at.resize(kept);
    return at;
}

struct Text {
    std::string path;
    json::Value* value;
};

// The path of a member ("issue.body").
std::string member_path(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Every text under the value, at every depth, with its path
// ("issue.body", "comments[2].body"); without `into_lists`, none of those in
// a list.
void texts_in(json::Value& value, const std::string& path, std::vector<Text>& out,
              bool into_lists = true) {
    if (value.if_string()) {
        out.push_back({path, &value});
    } else if (json::Object* o = value.if_object()) {
        for (auto& member : *o) {
            texts_in(member.value, member_path(path, member.key), out, into_lists);
        }
    } else if (json::Array* a = value.if_array(); a && into_lists) {
        for (std::size_t i = 0; i < a->size(); ++i) {
            texts_in((*a)[i], fmt::format("{}[{}]", path, i), out);
        }
    }
}

struct List {
    std::string path;
    json::Array* items;
};

// The lists whose last items may be cut: the answer's own and those inside
// its objects at any depth ("run.jobs"); a list inside an item of a list goes
// with its item.
void lists_in(json::Object& object, const std::string& path, std::vector<List>& out) {
    for (auto& member : object) {
        if (json::Array* a = member.value.if_array()) {
            out.push_back({member_path(path, member.key), a});
        } else if (json::Object* inner = member.value.if_object()) {
            lists_in(*inner, member_path(path, member.key), out);
        }
    }
}

// The bytes a text takes written out, its quotes and escapes included.
std::size_t written_text(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out.size();
}

std::size_t written(const json::Value& value) {
    return json::write(value).size();
}

// The text's first n characters, `at` being its boundaries, and the mark of
// what was cut.
std::string first_characters(std::string_view text, const std::vector<std::size_t>& at,
                             std::size_t n) {
    return fmt::format("{}\xe2\x80\xa6[cut: {} more characters]", text.substr(0, at[n]),
                       at.size() - 1 - n);
}

// The bytes the text saves cut to none of its characters; none when the mark
// of the cut is as long as the text.
std::size_t most_saved_by(std::string_view text) {
    const std::size_t whole = written_text(text);
    const std::size_t shortest = written_text(first_characters(text, boundaries(text), 0));
    return whole > shortest ? whole - shortest : 0;
}

// Past this many cuts of a kind the note counts them instead of naming each:
// a note naming thousands of short texts took more room than their cuts
// saved.
constexpr std::size_t named_of_a_kind = 10;

// What the note says was cut: each list that holds fewer items, each key
// left out and each text cut, the first few of a kind by name.
class Cuts {
  public:
    void list(std::string_view key, std::size_t kept, std::size_t total) {
        lists_.add(fmt::format("{} holds {} of {}", key, kept, total));
    }
    void left_out(std::string_view key) { left_out_.add(fmt::format("{} is left out", key)); }
    void text(std::string_view path, std::size_t kept, std::size_t total) {
        texts_.add(fmt::format("{} holds {} of {} characters", shown(path), kept, total));
    }
    void take_texts(const Cuts& other) {
        for (const std::string& named : other.texts_.named) {
            texts_.add(named);
        }
        texts_.more += other.texts_.more;
    }
    std::vector<std::string> parts() const {
        std::vector<std::string> out;
        lists_.said(out, "lists hold fewer items");
        left_out_.said(out, "keys are left out");
        texts_.said(out, "texts are cut");
        return out;
    }

  private:
    struct Kind {
        std::vector<std::string> named;
        std::size_t more = 0;
        void add(std::string part) {
            if (named.size() < named_of_a_kind) {
                named.push_back(std::move(part));
            } else {
                ++more;
            }
        }
        void said(std::vector<std::string>& out, std::string_view counted) const {
            out.insert(out.end(), named.begin(), named.end());
            if (more > 0) {
                out.push_back(fmt::format("{} more {}", more, counted));
            }
        }
    };
    Kind lists_;
    Kind left_out_;
    Kind texts_;
};

// Shortens the longest of the texts, one after the other, each to the most
// characters with which the texts cut so far save `over` bytes, until they
// do; a text that no cut makes shorter stays whole. Each cut is weighed by
// writing that one text, never the whole answer, so that cutting thousands
// of texts takes time in proportion to them. Gives the bytes saved.
std::size_t cut_texts(std::vector<Text> texts, std::size_t over, Cuts& cuts) {
    std::stable_sort(texts.begin(), texts.end(), [](const Text& a, const Text& b) {
        return a.value->if_string()->size() > b.value->if_string()->size();
    });
    std::size_t saved = 0;
    for (const Text& text : texts) {
        if (saved >= over) {
            break;
        }
        const std::string whole = *text.value->if_string();
        const std::size_t size = written_text(whole);
        const std::vector<std::size_t> at = boundaries(whole);
        const std::size_t total = at.size() - 1;
        const std::size_t need = over - saved;
        const auto saves_enough = [&](std::size_t n) {
            return written_text(first_characters(whole, at, n)) + need <= size;
        };
        std::size_t fits = 0;  // the most characters known to save enough, or none
        if (saves_enough(0)) {
            std::size_t short_of = total;  // the fewest known not to
            while (short_of - fits > 1) {
                const std::size_t mid = fits + (short_of - fits) / 2;
                (saves_enough(mid) ? fits : short_of) = mid;
            }
        }
        std::string cut = first_characters(whole, at, fits);
        const std::size_t now = written_text(cut);
        if (now >= size) {
            continue;
        }
        *text.value = std::move(cut);
        saved += size - now;
        cuts.text(text.path, fits, total);
    }
    return saved;
}

// The bytes the items of the value's lists take written out, their brackets
// left aside.
std::size_t in_lists(const json::Value& value) {
    std::size_t bytes = 0;
    if (const json::Object* o = value.if_object()) {
        for (const auto& member : *o) {
            if (const json::Array* a = member.value.if_array(); a && !a->empty()) {
                bytes += written(member.value) - 2;
            } else if (member.value.if_object()) {
                bytes += in_lists(member.value);
            }
        }
    }
    return bytes;
}

// The bytes what stands outside the answer's lists takes written out, each
// list counted as empty.
std::size_t outside_lists(const json::Object& answer) {
    const json::Value whole(answer);
    return written(whole) - in_lists(whole);
}

// Leaves out the largest members outside the lists, the later of two alike
// first, until cutting the texts of those that stay can bring what stands
// outside the lists within `share`: when thousands of short texts, or values
// that are no text, take more than that, no cut of a text would.
void leave_out(json::Object& answer, std::size_t share, Cuts& cuts) {
    struct Weighed {
        std::size_t at;
        std::size_t size;
        std::size_t most_saved;
    };
    std::vector<Weighed> outside;
    std::size_t rest = outside_lists(answer);
    std::size_t most_saved = 0;
    std::size_t i = 0;
    for (auto& member : answer) {
        if (!member.value.if_array()) {
            std::vector<Text> texts;
            texts_in(member.value, member.key, texts, false);
            std::size_t saves = 0;
            for (const Text& t : texts) {
                saves += most_saved_by(*t.value->if_string());
            }
            const std::size_t size =
                written_text(member.key) + 1 + written(member.value) - in_lists(member.value);
            outside.push_back({i, size, saves});
            most_saved += saves;
        }
        ++i;
    }
    if (rest <= share + most_saved) {
        return;
    }
    std::stable_sort(outside.begin(), outside.end(), [](const Weighed& a, const Weighed& b) {
        return a.size != b.size ? a.size > b.size : a.at > b.at;
    });
    std::vector<bool> dropped(answer.size(), false);
    std::size_t members = answer.size();
    for (const Weighed& w : outside) {
        if (rest <= share + most_saved) {
            break;
        }
        dropped[w.at] = true;
        // With another member beside it, a comma goes with it.
        rest -= std::min(rest, w.size + (members > 1 ? 1 : 0));
        --members;
        most_saved -= w.most_saved;
    }
    std::vector<json::Member> kept;
    i = 0;
    for (auto& member : answer) {
        if (dropped[i++]) {
            cuts.left_out(member.key);
        } else {
            kept.push_back(std::move(member));
        }
    }
    answer = std::move(*json::Object::from_members(std::move(kept)));
}

// The answer cut to `room` bytes: what stands outside its lists first when
// that alone takes more than its share (the largest members left out when
// cutting texts cannot do it, then the longest texts cut), then the longest
// list, its own or one inside its objects, to the most items that fit; when not even its first item
// fits, that item keeps its place with its longest texts cut, or the list is emptied and the next
// longest goes on. Sizes are counted from what each item and text takes, the whole written only
// between the steps. The note says what was cut and carries the limit the caller keeps to.
json::Object fitted_into(json::Object answer, std::size_t room, std::size_t limit) {
    bool lists = false;
    {
        std::vector<List> before;
        lists_in(answer, "", before);
        lists = std::any_of(before.begin(), before.end(),
                            [](const List& l) { return !l.items->empty(); });
    }
    Cuts cuts;
    // What stands outside the lists takes at most half the room when there
    // are lists to fill the rest.
    const std::size_t share = lists ? room / 2 : room;
    if (outside_lists(answer) > share) {
        leave_out(answer, share, cuts);
        if (const std::size_t rest = outside_lists(answer); rest > share) {
            std::vector<Text> texts;
            for (auto& member : answer) {
                if (!member.value.if_array()) {
                    texts_in(member.value, member.key, texts, false);
                }
            }
            cut_texts(std::move(texts), rest - share, cuts);
        }
    }
    // The lists of the members that stay; from here on only their items and
    // texts change, so that each stays where it was found.
    std::vector<List> found;
    lists_in(answer, "", found);
    std::vector<std::size_t> totals;
    for (const List& l : found) {
        totals.push_back(l.items->size());
    }
    std::size_t whole = written(json::Value(answer));
    while (whole > room) {
        List* longest = nullptr;
        for (List& l : found) {
            if (!l.items->empty() &&
                (longest == nullptr || l.items->size() > longest->items->size())) {
                longest = &l;
            }
        }
        if (longest == nullptr) {
            break;
        }
        json::Array& items = *longest->items;
        const std::size_t others = whole - written(json::Value(items));
        std::size_t kept = 0;
        std::size_t taken = 2;  // "[]"
        for (const json::Value& item : items) {
            const std::size_t more = written(item) + (kept > 0 ? 1 : 0);
            if (others + taken + more > room) {
                break;
            }
            taken += more;
            ++kept;
        }
        if (kept > 0) {
            items.resize(kept);
            whole = others + taken;
            continue;
        }
        items.resize(1);
        whole = others + 2 + written(items.front());
        std::vector<Text> texts;
        texts_in(items.front(), longest->path + "[0]", texts);
        Cuts first;
        const std::size_t over = whole - room;
        if (const std::size_t saved = cut_texts(std::move(texts), over, first); saved >= over) {
            cuts.take_texts(first);
            whole -= saved;
        } else {
            items.clear();
            whole = others + 2;
        }
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i].items->size() < totals[i]) {
            cuts.list(found[i].path, found[i].items->size(), totals[i]);
        }
    }
    std::string note = fmt::format(
        "The answer was cut to fit {} bytes: {}. Ask for fewer with limit or leave out detail, "
        "and page on with after.",
        limit, joined(cuts.parts()));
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

// What stands when not even the answer's keys fit: the note alone.
json::Object nothing_fits(std::size_t limit) {
    json::Object out;
    out.insert("truncated", true);
    out.insert("note", fmt::format("The answer was cut to fit {} bytes: none of it fits. Ask for "
                                   "fewer with limit or leave out detail, and page on with after.",
                                   limit));
    return out;
}

}  // namespace

std::optional<std::string> refused_at_once(const Entry& entry, const json::Object& arguments) {
    if (entry.set == ToolSet::checks) {
        return run::checks_refused(static_cast<CheckTool>(entry.tool.position), arguments);
    }
    return std::nullopt;
}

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
    // Room for "truncated" and the note that says what was cut, which names
    // at most ten cuts of each kind; a note that takes more than that leaves
    // less room, and the fitting runs again. A note the answer already holds
    // is counted where it stands, as any of its texts, and cut like one.
    const std::size_t reserve = 300 + 60 * std::min(answer.size(), 3 * named_of_a_kind);
    std::size_t room = limit > reserve ? limit - reserve : 0;
    for (int tries = 1;; ++tries) {
        json::Object out = fitted_into(answer, room, limit);
        const std::size_t size = json::write(out).size();
        if (size <= limit) {
            return out;
        }
        if (room == 0) {
            return nothing_fits(limit);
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
