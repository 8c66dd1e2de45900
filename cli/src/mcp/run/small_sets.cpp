// The event, audit, session, link, retention and extension tools carried out.

#include <fmt/format.h>

#include "mcp/run/sets.hpp"
#include "mcp/untrusted.hpp"

namespace cli::mcp::run {
namespace {

// An absent list and an empty one both become null, so events_search leaves that condition out. A
// caller's `[]` therefore means no restriction, not a filter that matches nothing.
json::Value non_empty(const json::Array* given) {
    return given == nullptr || given->empty() ? json::Value(nullptr) : json::Value(*given);
}

// Paging is checked before anything is sent, so a bad limit costs no request. The filter is then
// built from the arguments that are present, and it goes out as an empty object when there are
// none.
Got<json::Object> events_search(const hub::Client& hub, const json::Object& args) {
    auto p = page(args);
    if (!p) {
        return std::unexpected(p.error());
    }
    json::Object filter;
    if (auto severity = non_empty(list(args, "severity")); !severity.is_null()) {
        filter.insert("severity", std::move(severity));
    }
    if (auto source = non_empty(list(args, "source")); !source.is_null()) {
        filter.insert("source", std::move(source));
    }
    // The filter takes an id while the caller may give a name. device_id resolves it, which can
    // take requests of its own, and a name that several devices share ends the search with an
    // error.
    if (const std::string* device = text(args, "device")) {
        auto id = device_id(hub, *device);
        if (!id) {
            return std::unexpected(id.error());
        }
        filter.insert("deviceId", *id);
    }
    if (const std::string* since = text(args, "since")) {
        filter.insert("since", *since);
    }
    json::Object vars;
    vars.insert("filter", std::move(filter));
    vars.insert("first", p->first);
    vars.insert("after", p->after);
    auto got = send(hub, "McpEvents", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    return paged("events", nodes(*got, "/events"));
}

Got<json::Object> audit_list(const hub::Client& hub, const json::Object& args) {
    auto p = page(args);
    if (!p) {
        return std::unexpected(p.error());
    }
    json::Object vars;
    vars.insert("first", p->first);
    vars.insert("after", p->after);
    const std::string* actor = text(args, "actor");
    // Without an actor, actorKind goes out as an explicit null, where events_search leaves absent
    // conditions out.
    vars.insert("actorKind", actor ? json::Value(*actor) : json::Value(nullptr));
    auto got = send(hub, "McpAudit", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    // nodes hands back copies, so the entries can be rewritten here before paged wraps them.
    Nodes page_nodes = nodes(*got, "/audit");
    for (json::Value& entry : page_nodes.nodes) {
        if (json::Object* o = entry.if_object()) {
            // Only an actorKind that is present and null gets the wording. An entry without the
            // member stays without it, and a recorded kind is kept as it came.
            if (json::Value* kind = o->find("actorKind"); kind && kind->is_null()) {
                *kind = "Not recorded";
            }
        }
    }
    return paged("entries", std::move(page_nodes));
}

Got<json::Object> sessions_list(const hub::Client& hub, const json::Object& args) {
    auto p = page(args);
    if (!p) {
        return std::unexpected(p.error());
    }
    json::Object vars;
    if (const std::string* device = text(args, "device")) {
        auto id = device_id(hub, *device);
        if (!id) {
            return std::unexpected(id.error());
        }
        vars.insert("deviceId", *id);
    }
    // `false` and an absent flag send the same request: `live` can narrow the list to live
    // sessions, but `false` does not ask for the ended ones.
    if (flag(args, "live").value_or(false)) {
        vars.insert("live", true);
    }
    vars.insert("first", p->first);
    vars.insert("after", p->after);
    auto got = send(hub, "McpSessions", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    return paged("sessions", nodes(*got, "/sessions"));
}

// `session` must already be known to be a string when this runs, because text gives a null pointer
// for anything else.
Got<json::Object> session_end(const hub::Client& hub, const json::Object& args) {
    json::Object vars;
    vars.insert("id", *text(args, "session"));
    auto got = send(hub, "McpEndSession", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("session", at(*got, "/endSession"));
    return out;
}

}  // namespace

// Position 0 searches the events and any other value lists the audit, so a further tool in this
// set needs a branch of its own.
Got<json::Object> events(std::uint8_t position, const json::Object& args, const hub::Client& hub) {
    return position == 0 ? events_search(hub, args) : audit_list(hub, args);
}

// Only position 0 is a read. Any other value ends a session, so a new position must be told apart
// before it reaches this choice.
Got<json::Object> sessions(std::uint8_t position, const json::Object& args,
                           const hub::Client& hub) {
    return position == 0 ? sessions_list(hub, args) : session_end(hub, args);
}

Got<json::Object> link(const hub::Client& hub) {
    auto got = send(hub, "McpLinkDevices", json::Object{});
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    // The devices are passed on whole, without a cursor. If the answer has nothing at this path,
    // `devices` is null and the call still succeeds.
    out.insert("devices", at(*got, "/linkDevices"));
    return out;
}

// Position 0 reads the periods and needs no arguments. Any other position sets one subject's
// period and answers with that period alone.
Got<json::Object> retention(std::uint8_t position, const json::Object& args,
                            const hub::Client& hub) {
    if (position == 0) {
        auto got = send(hub, "McpRetention", json::Object{});
        if (!got) {
            return std::unexpected(got.error());
        }
        json::Object out;
        out.insert("periods", at(*got, "/retention"));
        return out;
    }
    const auto days = integer(args, "days");
    // This is only an outer bound: 0 and 100000 pass, while -1, 100001 and a missing number are
    // refused. The subject's own minDays and maxDays are not compared here.
    if (!days || *days < 0 || *days > 100000) {
        return std::unexpected(
            std::string("days must be between the subject's minDays and maxDays "
                        "(see pelko_retention_list)."));
    }
    json::Object vars;
    vars.insert("subject", *text(args, "subject"));
    vars.insert("days", *days);
    auto got = send(hub, "McpSetRetention", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("period", at(*got, "/setRetention"));
    return out;
}

// Both positions end by reading the full list. Position 1 first makes the change and collects what
// else it touched.
Got<json::Object> extensions(std::uint8_t position, const json::Object& args,
                             const hub::Client& hub) {
    json::Array also;
    if (position == 1) {
        const std::string key = *text(args, "extension");
        json::Object vars;
        vars.insert("key", key);
        vars.insert("on", *flag(args, "on"));
        auto changed = send(hub, "McpSetExtension", std::move(vars));
        if (!changed) {
            return std::unexpected(changed.error());
        }
        if (const json::Value* list = json::find(*changed, "/setExtension");
            list && list->if_array()) {
            for (const json::Value& e : *list->if_array()) {
                const json::Value k = at(e, "/key");
                // The answer to the change can name further extensions. If `a` was switched and
                // the answer lists `a` and `b`, only `b` is collected, and entries whose key is
                // not a string are skipped.
                if (k.if_string() && *k.if_string() != key) {
                    also.push_back(k);
                }
            }
        }
    }
    // This read has to follow the change, so that the list shows the new state. An error from here
    // does not mean that the change failed.
    auto got = send(hub, "McpExtensions", json::Object{});
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("extensions", at(*got, "/extensions"));
    if (position == 1) {
        if (!also.empty()) {
            std::vector<std::string> keys;
            for (const json::Value& k : also) {
                // The dereference holds because only string keys were put into `also`.
                keys.push_back(*k.if_string());
            }
            out.insert("note", fmt::format("Also changed with it: {}.", joined(keys)));
        }
        // `also` is moved away here, so the note has to be built first. After a change the member
        // is present even when empty, which tells the caller that nothing else changed.
        out.insert("alsoChanged", std::move(also));
    }
    return out;
}

}  // namespace cli::mcp::run
