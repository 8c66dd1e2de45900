// Permission levels: their words, their saved form and typed names.

#include "mcp/permissions.hpp"

#include <algorithm>

#include "mcp/untrusted.hpp"

namespace cli::mcp {
namespace {

// Converts permission levels between their saved words and the form in memory, and applies bulk
// choices and typed names. from_saved reads texts through parse_state and parse_sets, where the
// first unknown word ends the reading with the failure saved_error builds; to_saved writes levels
// back with word. In memory the map holds a tool's own level, while read and change cover the
// tools without one, so from_saved and choose_all must decide which of the two places a level goes
// to. resolve gives the tool names that the map uses as keys.
constexpr std::string_view state_words = "allow, ask, off";

std::string set_words() {
    std::vector<std::string_view> w;
    for (ToolSet s : tool_sets()) {
        w.push_back(word(s));
    }
    return joined(w);
}

bool contains(const std::vector<ToolSet>& sets, ToolSet s) {
    return std::find(sets.begin(), sets.end(), s) != sets.end();
}

}  // namespace

// These words are the saved format: parse_state accepts a text only if it equals one of them. The
// off case leaves the switch, so a value outside the enum reads as off too.
std::string_view word(State state) {
    switch (state) {
        case State::allow:
            return "allow";
        case State::ask:
            return "ask";
        case State::off:
            break;
    }
    return "off";
}

Failure saved_error(std::string_view subject, std::string_view valid) {
    return Failure{Failure::Input{"The saved MCP permissions name " + untrusted(subject) +
                                      ", which does not exist. Valid: " + std::string(valid) + ".",
                                  "pelko mcp permissions reset"}};
}

// Compares with word itself, so reading and writing share one spelling. The match is exact:
// "Allow" fails.
Outcome<State> parse_state(std::string_view text) {
    for (State s : {State::allow, State::ask, State::off}) {
        if (word(s) == text) {
            return s;
        }
    }
    return std::unexpected(saved_error("the state " + std::string(text), state_words));
}

Outcome<std::vector<ToolSet>> parse_sets(std::span<const std::string> texts) {
    std::vector<ToolSet> out;
    for (const std::string& t : texts) {
        auto s = tool_set_named(t);
        if (!s) {
            return std::unexpected(saved_error("the tool set " + t, set_words()));
        }
        out.push_back(*s);
    }
    return out;
}

Outcome<Permissions> Permissions::from_saved(const contexts::McpPermissions& saved,
                                             std::span<const Entry> entries) {
    Permissions p;
    if (saved.read) {
        auto s = parse_state(*saved.read);
        if (!s) {
            return std::unexpected(s.error());
        }
        p.read = *s;
    }
    if (saved.change) {
        auto s = parse_state(*saved.change);
        if (!s) {
            return std::unexpected(s.error());
        }
        p.change = *s;
    }
    auto toolsets = parse_sets(saved.toolsets);
    if (!toolsets) {
        return std::unexpected(toolsets.error());
    }
    auto write = parse_sets(saved.write);
    if (!write) {
        return std::unexpected(write.error());
    }
    // Permissions has no place for the two saved set lists, so they become levels of single tools.
    // An empty toolsets list turns nothing off. The off test comes first: with toolsets {A} and
    // write {A, B}, a change tool of B gets off, a change tool of A gets allow, and a read tool of
    // A gets no entry.
    for (const Entry& e : entries) {
        if (!toolsets->empty() && !contains(*toolsets, e.set)) {
            p.tools[std::string(e.name)] = State::off;
        } else if (e.kind() == Kind::change && contains(*write, e.set)) {
            p.tools[std::string(e.name)] = State::allow;
        }
    }
    // Runs after the set lists so that a tool's own saved level overwrites what they gave it.
    // Names are not compared with entries, so an unknown one is kept and saved again.
    for (const auto& [name, text] : saved.tools) {
        auto s = parse_state(text);
        if (!s) {
            return std::unexpected(s.error());
        }
        p.tools[name] = *s;
    }
    return p;
}

// The toolsets and write lists are not filled in, since from_saved already turned their effect
// into levels of single tools. An unset read or change stays unset.
contexts::McpPermissions Permissions::to_saved() const {
    contexts::McpPermissions saved;
    if (read) {
        saved.read = std::string(word(*read));
    }
    if (change) {
        saved.change = std::string(word(*change));
    }
    for (const auto& [name, state] : tools) {
        saved.tools[name] = std::string(word(state));
    }
    return saved;
}

void Permissions::choose_all(State state, std::optional<Kind> kind, std::optional<ToolSet> set,
                             std::span<const Entry> entries) {
    auto chosen = [&](Kind k) { return !kind || *kind == k; };
    // Without a set the level becomes the default of the kind, and the tools' own levels must go
    // or they would still override it. Choosing ask for change tools erases their entries, sets
    // change to ask and leaves read alone.
    if (!set) {
        for (const Entry& e : entries) {
            if (chosen(e.kind())) {
                tools.erase(std::string(e.name));
            }
        }
        if (chosen(Kind::read)) {
            read = state;
        }
        if (chosen(Kind::change)) {
            change = state;
        }
        return;
    }
    // The defaults know no sets, so a choice for one set is written as each matching tool's own
    // level.
    for (const Entry& e : entries) {
        if (e.set == *set && chosen(e.kind())) {
            tools[std::string(e.name)] = state;
        }
    }
}

// Set words are tried before tool names, and one unknown name fails the whole call. Duplicates
// stay: a set word followed by one of its tools gives that tool twice.
Outcome<std::vector<std::string>> resolve(std::span<const std::string> names,
                                          std::span<const Entry> entries) {
    std::vector<std::string> out;
    for (const std::string& typed : names) {
        const std::string_view name = trim(typed);
        if (auto set = tool_set_named(name)) {
            for (const Entry& e : entries) {
                if (e.set == *set) {
                    out.emplace_back(e.name);
                }
            }
            continue;
        }
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const Entry& e) { return e.name == name; });
        if (found != entries.end()) {
            out.emplace_back(found->name);
            continue;
        }
        std::vector<std::string_view> tool_names;
        for (const Entry& e : entries) {
            tool_names.push_back(e.name);
        }
        return std::unexpected(Failure{Failure::Input{
            "There is no MCP tool or tool set named " + untrusted(name) +
                ". Tool sets: " + set_words() + ". Tools: " + joined(tool_names) + ".",
            "pelko mcp permissions show"}});
    }
    return out;
}

}  // namespace cli::mcp
