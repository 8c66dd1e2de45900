// One hub's tool levels: loaded, changed, saved and shown.

#include "mcp/permission_change.hpp"

namespace cli::mcp {
namespace {

// Reads, changes and writes the tool levels kept for one hub in the configuration. edit() runs the
// whole path under the configuration lock: load, pick out the hub's levels, apply the change,
// save, and build the view to show; read() does the same without the lock, the change and the
// save. Change::from_json turns a JSON request into the change that apply() carries out. Each step
// hands its failure back as a value, and the caller stops at the first one.
Failure config_failure(contexts::ConfigError e) {
    return Failure{std::move(e)};
}

// Takes the result of a find directly, so v may be null. An absent state and one that is not a
// string give the same message.
std::expected<State, std::string> state_of(const json::Value* v) {
    const std::string* s = v ? v->if_string() : nullptr;
    if (s == nullptr) {
        return std::unexpected(std::string("missing field `state`"));
    }
    // Compares with the words of the states themselves, so parsing accepts exactly what word()
    // writes for these three.
    for (State st : {State::allow, State::ask, State::off}) {
        if (word(st) == *s) {
            return st;
        }
    }
    return std::unexpected("unknown variant `" + *s + "`, expected one of `allow`, `ask`, `off`");
}

// Converts the older saved form of every hub's entry, so that a save loses
// nothing; an entry that does not convert is kept as it was loaded.
void convert_older(contexts::Config& config, std::span<const Entry> entries) {
    for (auto& [origin, saved] : config.mcp) {
        // Only entries that still use toolsets or write need converting; the others are left
        // untouched.
        if (saved.toolsets.empty() && saved.write.empty()) {
            continue;
        }
        if (auto p = Permissions::from_saved(saved, entries)) {
            saved = p->to_saved();
        }
    }
}

}  // namespace

// Checks the form of the request only. Whether the tool names exist is settled later, in apply(),
// which has the catalogue. Keys that the chosen type does not use are ignored.
std::expected<Change, std::string> Change::from_json(const json::Value& value) {
    const json::Object* o = value.if_object();
    if (o == nullptr) {
        return std::unexpected(std::string("invalid type: expected a change object"));
    }
    const json::Value* type = o->find("type");
    const std::string* t = type ? type->if_string() : nullptr;
    if (t == nullptr) {
        return std::unexpected(std::string("missing field `type`"));
    }
    if (*t == "reset") {
        return Change{Reset{}};
    }
    if (*t == "choose") {
        const json::Value* names = o->find("names");
        const json::Array* a = names ? names->if_array() : nullptr;
        if (a == nullptr) {
            return std::unexpected(std::string("missing field `names`"));
        }
        Choose c;
        // One item that is not a string rejects the whole request. An empty list passes and leaves
        // names empty.
        for (const json::Value& n : *a) {
            if (!n.if_string()) {
                return std::unexpected(std::string("invalid type: expected a string in `names`"));
            }
            c.names.push_back(*n.if_string());
        }
        auto st = state_of(o->find("state"));
        if (!st) {
            return std::unexpected(st.error());
        }
        c.state = *st;
        return Change{std::move(c)};
    }
    if (*t == "bulk") {
        Bulk b;
        // Null counts the same as leaving the key out: the change is not narrowed by set. The kind
        // below follows the same rule, so {"type": "bulk", "kind": "read", "state": "ask"} gives
        // no toolset, Kind::read and State::ask.
        if (const json::Value* s = o->find("toolset"); s && !s->is_null()) {
            // A value that is not a string becomes nothing here and so meets the same error as an
            // unknown word.
            auto set = s->if_string() ? tool_set_named(*s->if_string()) : std::nullopt;
            if (!set) {
                return std::unexpected(std::string("unknown variant in `toolset`"));
            }
            b.toolset = set;
        }
        if (const json::Value* k = o->find("kind"); k && !k->is_null()) {
            auto kind = k->if_string() ? kind_named(*k->if_string()) : std::nullopt;
            if (!kind) {
                return std::unexpected(
                    std::string("unknown variant in `kind`, expected `read` or `change`"));
            }
            b.kind = kind;
        }
        auto st = state_of(o->find("state"));
        if (!st) {
            return std::unexpected(st.error());
        }
        b.state = *st;
        return Change{b};
    }
    return std::unexpected("unknown variant `" + *t +
                           "`, expected one of `choose`, `bulk`, `reset`");
}

Outcome<void> Change::apply(Permissions& permissions, std::span<const Entry> entries) const {
    if (const auto* c = std::get_if<Choose>(&what)) {
        // All names are resolved before the first level is written, so a failure leaves the
        // permissions as they were.
        auto names = resolve(c->names, entries);
        if (!names) {
            return std::unexpected(names.error());
        }
        for (std::string& n : *names) {
            // Overwrites any level the tool already had; a tool named twice simply gets the same
            // state again.
            permissions.tools[std::move(n)] = c->state;
        }
    } else if (const auto* b = std::get_if<Bulk>(&what)) {
        permissions.choose_all(b->state, b->kind, b->toolset, entries);
    } else {
        // Reset drops every choice at once and leaves default permissions.
        permissions = Permissions{};
    }
    return {};
}

Outcome<Permissions> saved_in(const contexts::Config& config, const hub::Origin& origin) {
    auto it = config.mcp.find(origin.as_text());
    // A hub with no entry is not a failure: it starts from default permissions.
    if (it == config.mcp.end()) {
        return Permissions{};
    }
    const auto entries = catalogue();
    return Permissions::from_saved(it->second, entries);
}

// Takes the configuration by value and edits its own copy, so the caller's object does not show
// the new levels unless it was moved in.
Outcome<void> save(contexts::Config config, const std::filesystem::path& folder,
                   const hub::Origin& origin, const Permissions& permissions) {
    const std::string key = origin.as_text();
    // Empty permissions remove the hub's entry instead of storing a blank one; saved_in() then
    // returns the defaults for it.
    if (permissions.empty()) {
        config.mcp.erase(key);
    } else {
        config.mcp[key] = permissions.to_saved();
    }
    // Runs over the whole configuration before it is written, so saving one hub also converts the
    // older entries of the others. The temporary catalogue lives until the call ends, which is as
    // long as the span needs it.
    convert_older(config, catalogue());
    if (auto saved = config.save(folder); !saved) {
        return std::unexpected(config_failure(saved.error()));
    }
    return {};
}

// Copies each text into its own string, so the result does not depend on the row or its entry. A
// tool with Access::changeNeedsSignIn shows the kind "change" together with needsSignIn true.
ShownTool shown_tool(const Row& row) {
    const Entry& e = *row.entry;
    return ShownTool{std::string(word(e.set)),     std::string(e.name),
                     std::string(word(e.kind())),  e.definition.access == Access::changeNeedsSignIn,
                     std::string(word(row.state)), std::string(e.definition.description)};
}

Shown shown(const hub::Origin& origin, const Permissions& permissions) {
    // Rows point to their entries, so this list must stay alive until the last row has been turned
    // into a ShownTool.
    const auto entries = catalogue();
    const auto rows = select(entries, permissions, Flags{}, Token::unspecified);
    Shown s{origin.as_text(), statement(rows), {}};
    for (const Row& r : rows) {
        s.tools.push_back(shown_tool(r));
    }
    return s;
}

json::Value Shown::to_json() const {
    json::Object o;
    o.insert("hub", hub);
    o.insert("summary", summary);
    json::Array list;
    for (const ShownTool& t : tools) {
        json::Object row;
        row.insert("toolset", t.toolset);
        row.insert("tool", t.tool);
        row.insert("kind", t.kind);
        row.insert("needsSignIn", t.needsSignIn);
        row.insert("state", t.state);
        row.insert("description", t.description);
        list.emplace_back(std::move(row));
    }
    o.insert("tools", std::move(list));
    return o;
}

Outcome<Shown> read(const std::filesystem::path& folder, const hub::Origin& origin) {
    auto config = contexts::Config::load(folder);
    if (!config) {
        return std::unexpected(config_failure(config.error()));
    }
    auto permissions = saved_in(*config, origin);
    if (!permissions) {
        return std::unexpected(permissions.error());
    }
    return shown(origin, *permissions);
}

Outcome<Shown> edit(const std::filesystem::path& folder, const hub::Origin& origin,
                    const Change& change) {
    // Taken before loading and held in a local until the function returns. Loading first would let
    // another edit save in between, and this one would then overwrite it with levels based on the
    // old file.
    auto lock = contexts::ConfigLock::take(folder);
    if (!lock) {
        return std::unexpected(config_failure(lock.error()));
    }
    auto config = contexts::Config::load(folder);
    if (!config) {
        return std::unexpected(config_failure(config.error()));
    }
    auto permissions = saved_in(*config, origin);
    if (!permissions) {
        return std::unexpected(permissions.error());
    }
    if (auto applied = change.apply(*permissions, catalogue()); !applied) {
        return std::unexpected(applied.error());
    }
    // The configuration is moved away here and not used again. The view is built only after the
    // save succeeds, so a caller never gets levels that were not written.
    if (auto saved = save(std::move(*config), folder, origin, *permissions); !saved) {
        return std::unexpected(saved.error());
    }
    return shown(origin, *permissions);
}

}  // namespace cli::mcp
