// Effective levels and their summary.

#include "mcp/selection.hpp"

#include <algorithm>

namespace cli::mcp {
namespace {

bool has(const std::vector<ToolSet>& sets, ToolSet s) {
    return std::find(sets.begin(), sets.end(), s) != sets.end();
}

// Sums up, set by set in the order of tool_sets(), the rows that satisfy `meets`. For a set of 2
// read and 3 change tools, all 5 meeting give "(all)", exactly the 3 change tools give "(change
// tools)", and any other mix lists names one by one.
template <class Meets>
std::vector<std::string> grouped(std::span<const Row> rows, Meets meets) {
    std::vector<std::string> out;
    for (ToolSet set : tool_sets()) {
        std::vector<const Row*> of_set;
        std::vector<const Row*> meeting;
        for (const Row& r : rows) {
            if (r.entry->set == set) {
                of_set.push_back(&r);
                if (meets(r)) {
                    meeting.push_back(&r);
                }
            }
        }
        // Must come before the tests below: all_of is true on an empty list, so a set without
        // change tools would pass 0 == 0 and be reported as "(change tools)".
        if (meeting.empty()) {
            continue;
        }
        const auto changes = std::count_if(of_set.begin(), of_set.end(), [](const Row* r) {
            return r->entry->kind() == Kind::change;
        });
        const bool all_change = std::all_of(meeting.begin(), meeting.end(), [](const Row* r) {
            return r->entry->kind() == Kind::change;
        });
        // Tested before "(all)", so a set made up of change tools alone reads "(change tools)"
        // when all of them meet.
        if (all_change && static_cast<std::ptrdiff_t>(meeting.size()) == changes) {
            out.push_back(std::string(word(set)) + " (change tools)");
        } else if (meeting.size() == of_set.size()) {
            out.push_back(std::string(word(set)) + " (all)");
        } else {
            for (const Row* r : meeting) {
                out.emplace_back(r->entry->name);
            }
        }
    }
    return out;
}

}  // namespace

// Gives one row per entry, in the same order. Rows point into `entries`, so its storage must
// outlive them.
std::vector<Row> select(std::span<const Entry> entries, const Permissions& permissions,
                        const Flags& flags, Token token) {
    std::vector<Row> rows;
    rows.reserve(entries.size());
    for (const Entry& e : entries) {
        const bool change = e.kind() == Kind::change;
        std::optional<State> saved;
        // A level saved for the tool itself wins over the one saved for its kind; `saved` stays
        // empty when neither exists.
        if (auto own = permissions.tools.find(std::string(e.name));
            own != permissions.tools.end()) {
            saved = own->second;
        } else {
            saved = change ? permissions.change : permissions.read;
        }
        State state;
        // The first three branches can only turn a tool off and stand before the saved level, so a
        // saved "allow" cannot get past them.
        if (flags.toolsets && !has(*flags.toolsets, e.set)) {
            state = State::off;
        } else if (token == Token::api_key && e.definition.access == Access::changeNeedsSignIn) {
            state = State::off;
        } else if (flags.read_only && change) {
            // `write` fills in only where nothing is saved: a saved "ask" or "off" stays. An empty
            // list stands for every set.
            state = State::off;
        } else if (change && !saved && flags.write &&
                   (flags.write->empty() || has(*flags.write, e.set))) {
            state = State::allow;
        } else if (saved) {
            state = *saved;
        } else {
            state = change ? State::off : State::allow;
        }
        rows.push_back(Row{&e, state});
    }
    return rows;
}

// A set counts as on as soon as one of its tools is not off, so it can show up under "on" and, in
// part, under "off" too.
std::string statement(std::span<const Row> rows) {
    std::vector<std::string> on;
    for (ToolSet set : tool_sets()) {
        if (std::any_of(rows.begin(), rows.end(), [&](const Row& r) {
                return r.entry->set == set && r.state != State::off;
            })) {
            on.emplace_back(word(set));
        }
    }
    // Allowed read tools are left out here, while the two lists below take both kinds.
    const auto allowed = grouped(rows, [](const Row& r) {
        return r.entry->kind() == Kind::change && r.state == State::allow;
    });
    const auto asking = grouped(rows, [](const Row& r) { return r.state == State::ask; });
    const auto off = grouped(rows, [](const Row& r) { return r.state == State::off; });
    return "Tool sets on: " + joined(on) + ". Change tools allowed: " + joined(allowed) +
           ". Tools that ask the operator before each call: " + joined(asking) +
           ". Off, not listed: " + joined(off) +
           ". The hub token is still the final limit: an API key with read scope cannot change "
           "anything, and the "
           "tools that need a login token (device update and delete, release create, build cancel, "
           "VPN route "
           "approval, retention set, extension set, source account removal) are never listed for "
           "an API key.";
}

}  // namespace cli::mcp
