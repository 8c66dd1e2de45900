// The permission commands of `pelko mcp`, and the next: lines of every
// command.

#include "commands.hpp"

#include <fmt/format.h>

#include "contexts/config.hpp"
#include "json/json.hpp"
#include "mcp/permission_change.hpp"
#include "mcp/untrusted.hpp"

namespace cli::commands {

// Works out which hub a command acts on, words the command to run next, and shows or resets the
// MCP permissions saved for a hub. Addresses are parsed into an origin before use, and the
// permission functions take that origin. A carried hub that does not parse is dropped, so the next
// line goes without it. Failures return as values, and those about input bring a command to try.
Carried carried(const std::optional<std::string>& hub) {
    Carried out;
    if (hub) {
        if (auto origin = hub::Origin::parse(*hub)) {
            out.hub = origin->as_text();
        }
    }
    return out;
}

std::string next_line(const Next& next, const Carried& carried) {
    // The help acts on no hub: it takes none.
    if (!next.is_pelko() || !carried.hub || next.names("--hub") || next.names("--help")) {
        // A line that already names --hub keeps its own, so the flag is not added twice.
        return next.text();
    }
    Next out = next;
    return out.add("--hub").typed(*carried.hub, "https://HUB").text();
}

Outcome<hub::Origin> hub_of(const std::filesystem::path& folder,
                            const std::optional<std::string>& given, const Next& command) {
    // The suggestion for most refusals below: the caller's command with a placeholder for the hub.
    Next next = command;
    next.add("--hub https://HUB");
    std::string text;
    if (given) {
        text = *given;
    } else {
        auto config = contexts::Config::load(folder);
        if (!config) {
            // A file that does not read keeps no command from a hub given.
            if (config.error().kind == contexts::ConfigError::Kind::invalid) {
                return std::unexpected(
                    Failure{Failure::Input{config.error().display() + ".", next}});
            }
            // Other load errors pass on as they are, without a suggested command, since giving a
            // hub is offered only for a file that is invalid.
            return std::unexpected(Failure{config.error()});
        }
        // The end iterator covers two cases, no current context and one whose name is not found;
        // the test of `current` below tells them apart for the message.
        auto it =
            config->current ? config->contexts.find(*config->current) : config->contexts.end();
        if (it == config->contexts.end()) {
            if (config->current) {
                std::string names;
                for (const auto& [name, context] : config->contexts) {
                    names += (names.empty() ? "" : ", ") + mcp::untrusted(name);
                }
                return std::unexpected(Failure{Failure::Input{
                    fmt::format("No hub is given, and the current context {} is not among the "
                                "contexts of config.json ({}).",
                                mcp::untrusted(*config->current),
                                names.empty() ? "it has none" : "it has " + names),
                    next}});
            }
            return std::unexpected(
                Failure{Failure::Input{"No hub is given and no current context names one.", next}});
        }
        // A saved address is parsed below like one given by hand, so it meets the same refusals.
        text = it->second.hub;
    }
    auto origin = hub::Origin::parse(text);
    if (!origin) {
        // http off loopback: the same address over https, where that is one.
        if (origin.error() == hub::OriginRefusal::scheme_not_allowed &&
            text.starts_with("http://")) {
            if (auto secure = hub::Origin::parse("https://" + text.substr(7))) {
                // Starts again from the bare command, because `next` already carries a --hub and
                // would end up with two.
                next = command;
                next.add("--hub").typed(secure->as_text(), "https://HUB");
            }
        }
        return std::unexpected(
            Failure{Failure::Input{fmt::format("The hub address {} is refused: {}.",
                                               mcp::untrusted(text), hub::display(origin.error())),
                                   next}});
    }
    return std::move(*origin);
}

Outcome<std::string> permissions_show(const std::filesystem::path& folder,
                                      const hub::Origin& origin, bool as_json) {
    auto shown = mcp::read(folder, origin);
    if (!shown) {
        return std::unexpected(shown.error());
    }
    if (as_json) {
        return json::write_indented(shown->to_json());
    }
    std::string out = fmt::format("{}\n{}\n\n", shown->hub, shown->summary);
    for (const mcp::ShownTool& t : shown->tools) {
        // State and tool are padded to 6 and 34 characters to line up the columns; a longer name
        // is not cut but pushes the rest of its line right.
        out += fmt::format("{:<6} {:<34} {} {}{}\n", t.state, t.tool, t.toolset, t.kind,
                           t.needsSignIn ? ", needs sign-in" : "");
    }
    return out;
}

Outcome<std::string> permissions_reset(const std::filesystem::path& folder,
                                       const hub::Origin& origin) {
    // Taken before the load and held until return, so that load, erase and save act as one step. A
    // config loaded before the lock could write back over a change saved in between.
    auto lock = contexts::ConfigLock::take(folder);
    if (!lock) {
        return std::unexpected(Failure{lock.error()});
    }
    auto config = contexts::Config::load(folder);
    if (!config) {
        return std::unexpected(Failure{config.error()});
    }
    const std::string key = origin.as_text();
    // Nothing saved is a success with its own message, and the file is not rewritten. The key must
    // be the origin's own text, the form the entries are looked up by.
    if (config->mcp.erase(key) == 0) {
        return fmt::format("{} has no saved MCP permissions.\n", key);
    }
    if (auto saved = config->save(folder); !saved) {
        return std::unexpected(Failure{saved.error()});
    }
    return fmt::format(
        "The MCP permissions of {} are reset: read tools are allowed, change tools are off.\n",
        key);
}

}  // namespace cli::commands
