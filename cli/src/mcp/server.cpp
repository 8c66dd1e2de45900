// The MCP server's message loop.

#include "mcp/server.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "json/json.hpp"
#include "mcp/arguments.hpp"
#include "mcp/permission_change.hpp"
#include "mcp/runner.hpp"
#include "mcp/untrusted.hpp"

namespace cli::mcp {
namespace {

// Sent in the answer to initialize whatever version the client asked for.
constexpr std::string_view protocol_version = "2025-06-18";

// The most bytes of one incoming line; a longer one is refused unread.
constexpr std::size_t max_line_bytes = 4 * 1024 * 1024;

// How long the whole list of arguments the operator is shown may be, in
// characters; a call whose list does not fit is refused rather than shown in
// part, since the operator allows what the call sends, all of it.
constexpr std::size_t shown_arguments_characters = 12000;

// Walks down to the leaves and writes one line for each, with its path: {"config": {"tcp":
// {"port": 22}}} becomes "- config.tcp.port: 22", and the first item of a list `x` gets the path
// x[0]. Empty objects and arrays are not descended into but written as leaves; otherwise they
// would vanish from what the operator sees.
void show(const std::string& path, const json::Value& value, std::string& out) {
    if (const json::Object* o = value.if_object(); o && !o->empty()) {
        for (const auto& member : *o) {
            show(path.empty() ? shown(member.key) : path + "." + shown(member.key), member.value,
                 out);
        }
        return;
    }
    if (const json::Array* a = value.if_array(); a && !a->empty()) {
        for (std::size_t i = 0; i < a->size(); ++i) {
            show(fmt::format("{}[{}]", path, i), (*a)[i], out);
        }
        return;
    }
    // Written as JSON, so that a text's quotes and line breaks stay visible,
    // and whole, with the characters a person would not see marked.
    out += fmt::format("- {}: {}\n", path, marked(json::write(value)));
}

// Every argument on a line of its own; none when the list is too long to
// show whole.
std::optional<std::string> shown_arguments(const json::Value& arguments) {
    std::string out;
    // Without this case an empty object would come out as a line with no path before the colon.
    if (const json::Object* o = arguments.if_object(); o && o->empty()) {
        out = "(none)";
    } else {
        show(std::string(), arguments, out);
    }
    if (characters(out) > shown_arguments_characters) {
        return std::nullopt;
    }
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// The state of one client connection, worked by a single thread. `in`, `out` and `options` are
// references that must outlive it. The rows made by levels_now() point into `entries`, which never
// changes, so they stay valid even when a list or another call is handled while a call waits for
// the operator.
struct Session {
    std::istream& in;
    std::ostream& out;
    const ServeOptions& options;
    bool initialized = false;
    // Set by initialize; while it is false, a tool at "ask" is refused rather than run.
    bool can_elicit = false;
    // Numbers the requests this side sends. It only goes up, so a late answer to an earlier
    // question cannot pass for the answer to a newer one.
    std::uint64_t next_request = 1;
    // The catalogue is the same for the whole session; only the levels are
    // read anew at each list and call.
    const std::vector<Entry> entries = catalogue();

    // A message ends at its line break, so the JSON must be written on one line. The flush matters
    // because the next step is usually a blocking read, and the client may be waiting for this
    // answer before it sends more.
    void send(const json::Value& message) {
        out << json::write(message) << '\n';
        out.flush();
    }

    void reply(const json::Value& id, json::Value result) {
        json::Object o;
        o.insert("jsonrpc", "2.0");
        o.insert("id", id);
        o.insert("result", std::move(result));
        send(o);
    }

    // For calls that fail as protocol requests. A tool that was found but refused or failed is
    // answered through text_result with isError set, as an ordinary result the assistant can read.
    void error(const json::Value& id, int code, std::string_view message) {
        json::Object e;
        e.insert("code", code);
        e.insert("message", message);
        json::Object o;
        o.insert("jsonrpc", "2.0");
        o.insert("id", id);
        o.insert("error", std::move(e));
        send(o);
    }

    // The rows of this hub's tools, read anew from config.json.
    Outcome<std::vector<Row>> levels_now() {
        // Loaded before the origin is looked at, so a config that cannot be read is reported even
        // when there is no hub.
        auto config = contexts::Config::load(options.folder);
        if (!config) {
            return std::unexpected(Failure{config.error()});
        }
        // Without a hub there are no saved levels to look up; the flags and the token still limit
        // the tools.
        if (!options.origin) {
            return select(entries, Permissions{}, options.flags, options.token);
        }
        auto permissions = saved_in(*config, *options.origin);
        if (!permissions) {
            return std::unexpected(permissions.error());
        }
        return select(entries, *permissions, options.flags, options.token);
    }

    static json::Value text_result(std::string text, bool is_error) {
        json::Object content;
        content.insert("type", "text");
        content.insert("text", std::move(text));
        json::Object result;
        result.insert("content", json::Array{json::Value(std::move(content))});
        result.insert("isError", is_error);
        return result;
    }

    // Asks the operator through the client; true only on "accept". Other
    // messages that arrive meanwhile are answered as usual.
    bool ask(const Entry& entry, const std::string& listed) {
        // Needs options.origin to be set, since the question names the hub; call() has checked
        // that by the time it gets here.
        const std::uint64_t id = next_request++;
        json::Object params;
        params.insert("message",
                      fmt::format("Let the assistant run {} on {} with these arguments?\n{}",
                                  entry.name, options.origin->as_text(), listed));
        // A form without fields: the operator's choice comes back in "action" alone.
        json::Object schema;
        schema.insert("type", "object");
        schema.insert("properties", json::Object{});
        params.insert("requestedSchema", std::move(schema));
        json::Object request;
        request.insert("jsonrpc", "2.0");
        request.insert("id", id);
        request.insert("method", "elicitation/create");
        request.insert("params", std::move(params));
        send(request);
        std::string line;
        // Reads from the same input as serve(), which is standing still in handle() meanwhile.
        // Lines that are not the awaited answer go to handle(), so a ping, for instance, does not
        // have to wait for the operator.
        while (std::getline(in, line)) {
            auto message = json::parse(line);
            const json::Object* o = message ? message->if_object() : nullptr;
            const json::Value* got = o ? o->find("id") : nullptr;
            // The client numbers its own requests, so one of them may carry the same id; the
            // absence of "method" is what marks an answer. An error answer has no /result/action
            // and so counts as a refusal.
            if (o && !o->contains("method") && got && got->if_number() &&
                got->if_number()->to_uint64() == id) {
                const json::Value* action = json::find(*message, "/result/action");
                return action && action->if_string() && *action->if_string() == "accept";
            }
            handle(line);
        }
        // The input ended before an answer came, which must not count as consent.
        return false;
    }

    // Gives the result to send, or null when an error has already been sent for `id`; the caller
    // must then send nothing more. The checks run from the name to the operator's consent, and
    // each returns at once, so carry_out is reached only when all of them have passed.
    json::Value call(const json::Value& id, const json::Object& params) {
        const json::Value* name = params.find("name");
        const std::string* tool = name ? name->if_string() : nullptr;
        auto levels = levels_now();
        if (!levels) {
            return text_result(levels.error().display(), true);
        }
        const Row* row = nullptr;
        // A missing name, or one that is not a string, leaves `tool` null and matches no row, so
        // it ends as an unknown tool.
        for (const Row& r : *levels) {
            if (tool && r.entry->name == *tool) {
                row = &r;
            }
        }
        if (row == nullptr) {
            error(id, -32602, fmt::format("Unknown tool: {}", shown(tool ? *tool : std::string())));
            return nullptr;
        }
        // Leaving a tool out of tools/list does not stop a client from calling it by name or from
        // an older list; this test does.
        if (row->state == State::off) {
            error(id, -32602,
                  fmt::format("{} is off for this hub (see pelko mcp permissions show)",
                              row->entry->name));
            return nullptr;
        }
        // Also guards the dereferences further down: the origin in ask() and the hub client in
        // carry_out.
        if (!options.origin || options.hub == nullptr) {
            return text_result(options.no_hub, true);
        }
        // Arguments left out or given as null count as an empty object, so a tool without required
        // arguments can be called with none.
        const json::Value* given = params.find("arguments");
        const json::Value arguments =
            given && !given->is_null() ? *given : json::Value(json::Object{});
        // Comes before refused_at_once and carry_out, which both work on arguments that already
        // fit the schema.
        if (auto why = misfit(*row->entry->definition.inputSchema, arguments)) {
            return text_result(
                fmt::format("The arguments do not fit {}: {}.", row->entry->name, *why), true);
        }
        static const json::Object none;
        const json::Object& args = arguments.if_object() ? *arguments.if_object() : none;
        if (auto refused = refused_at_once(*row->entry, args)) {
            return text_result(std::move(*refused), true);
        }
        // Only "ask" takes this detour; a row at "allow" goes straight on to carry_out.
        if (row->state == State::ask) {
            if (!can_elicit) {
                return text_result(
                    fmt::format(
                        "{0} asks the operator before each call, and this client cannot ask: "
                        "refused. The operator can allow it in the desktop's Settings > MCP, or "
                        "in config.json by saving \"{0}\": \"allow\" under \"tools\" for this "
                        "hub; pelko mcp permissions show lists the levels.",
                        row->entry->name),
                    true);
            }
            // Built from the same value that `args` refers to, so what the operator reads is what
            // is sent.
            auto listed = shown_arguments(arguments);
            if (!listed) {
                return text_result(
                    fmt::format("The arguments of {} are too long to show the operator in full: "
                                "refused.",
                                row->entry->name),
                    true);
            }
            if (!ask(*row->entry, *listed)) {
                return text_result(
                    fmt::format("The operator did not allow {}: refused.", row->entry->name), true);
            }
        }
        auto ran = carry_out(*row->entry, args, *options.hub);
        if (!ran) {
            return text_result(std::move(ran.error()), true);
        }
        return call_result(fitted(std::move(*ran)));
    }

    // Takes one line as one message; called by serve() and, while a question is open, by ask().
    void handle(const std::string& line) {
        if (line.size() > max_line_bytes) {
            // Nothing has been parsed yet, so the id is unknown and null is sent in its place.
            error(nullptr, -32700, "The message is too long.");
            return;
        }
        // getline leaves the "\r" of a CRLF line ending in place, so a blank line may still hold
        // one.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            return;
        }
        auto message = json::parse(line);
        if (!message) {
            error(nullptr, -32700, "Parse error: the line is not one JSON value.");
            return;
        }
        const json::Object* o = message->if_object();
        const json::Value* version = o ? o->find("jsonrpc") : nullptr;
        const json::Value* method = o ? o->find("method") : nullptr;
        const json::Value* id = o ? o->find("id") : nullptr;
        // Only a string or a number is echoed: id 7 comes back as 7, while an id of true is
        // answered with null.
        const json::Value reply_id =
            id && (id->if_string() || id->if_number()) ? *id : json::Value(nullptr);
        if (!version || !version->if_string() || *version->if_string() != "2.0" || !method ||
            !method->if_string()) {
            // Answering a response with an error would be wrong. A reply whose question is no
            // longer awaited ends here.
            if (o && !method && id) {
                return;  // a response to nothing we asked
            }
            error(reply_id, -32600, "Invalid request: not a JSON-RPC 2.0 request.");
            return;
        }
        const std::string& m = *method->if_string();
        // Only a missing id makes a notification; an id that is present but null still gets an
        // answer.
        if (id == nullptr) {
            if (m == "notifications/initialized") {
                initialized = true;
            }
            return;  // notifications get no answer
        }
        const json::Value* params_value = o->find("params");
        static const json::Object no_params;
        const json::Object& params =
            params_value && params_value->if_object() ? *params_value->if_object() : no_params;
        // Stands before the test of `initialized`, so a ping is answered at any time.
        if (m == "ping") {
            reply(reply_id, json::Object{});
        } else if (m == "initialize") {
            // The key's presence is enough; an empty object counts as support.
            can_elicit = json::find(*message, "/params/capabilities/elicitation") != nullptr;
            json::Object capabilities;
            json::Object tools;
            // No notice is sent when the levels in config.json change; a client sees new levels
            // when it lists again.
            tools.insert("listChanged", false);
            capabilities.insert("tools", std::move(tools));
            json::Object info;
            info.insert("name", "pelko");
            info.insert("version", PELKO_CLI_VERSION);
            json::Object result;
            result.insert("protocolVersion", protocol_version);
            result.insert("capabilities", std::move(capabilities));
            result.insert("serverInfo", std::move(info));
            reply(reply_id, std::move(result));
            initialized = true;
        } else if (!initialized) {
            error(reply_id, -32002, "The session is not initialized: send initialize first.");
        } else if (m == "tools/list") {
            auto levels = levels_now();
            if (!levels) {
                error(reply_id, -32603, levels.error().display());
                return;
            }
            json::Array tools;
            for (const Row& r : *levels) {
                if (r.state != State::off) {
                    tools.push_back(listed(*r.entry));
                }
            }
            json::Object result;
            result.insert("tools", std::move(tools));
            reply(reply_id, std::move(result));
        } else if (m == "tools/call") {
            json::Value result = call(reply_id, params);
            // Null means call() has already answered with an error; a second message with the same
            // id must not follow.
            if (!result.is_null()) {
                reply(reply_id, std::move(result));
            }
        } else {
            error(reply_id, -32601, fmt::format("Method not found: {}", shown(m)));
        }
    }
};

}  // namespace

int serve(std::istream& in, std::ostream& out, const ServeOptions& options) {
    Session s{in, out, options};
    std::string line;
    while (std::getline(in, line)) {
        s.handle(line);
    }
    return 0;
}

}  // namespace cli::mcp
