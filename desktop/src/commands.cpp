// The router and the shell's own command bodies.

#include "commands.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <set>

#include "hub_listener.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "keystore.hpp"
#include "outgoing/plain_http.hpp"
#include "process_log.hpp"
#include "system_open.hpp"
#include "this_machine.hpp"

namespace pelko_desktop::commands {
namespace asio = boost::asio;
namespace {

// Takes a command name, JSON arguments and the calling view's label, and produces one Outcome for
// the page. Router::handle checks the name against the two grant tables, finds a body, parses the
// arguments and then either runs an inline body at once or spawns run_task for a coroutine body.
// The coroutine bodies check their arguments and, where needed, the calling view, then hand slow
// work to runtime::blocking. Registration through add_shell_commands and similar functions has to
// come before handle or capability_list can see a command. Bodies share the router's Context, and
// the reported version is one process-wide string.
constexpr std::string_view main_label = "main";
// These match the shortest and longest own names in granted: link_join has 9 characters and
// local_hub_account_create has 24. A new name outside the range needs the bounds widened too, or
// handle returns false for it.
constexpr std::size_t shortest_name = 9, longest_name = 24;

// Every name the pages may call; the permission table grants these and the
// plugin keys below to the main view's pages, and nothing else.
const std::set<std::string, std::less<>>& granted() {
    static const std::set<std::string, std::less<>> names = {
        "access_token_clear", "access_token_read", "access_token_write", "agent_bundled",
        "agent_install", "builder_bundle", "builder_cancel", "builder_checkout",
        "builder_gates_run", "builder_release_files", "builder_token_clear", "builder_token_read",
        "builder_token_write", "builder_tools_check", "builder_upload", "command_line_install",
        "command_line_read", "command_line_remove", "hub_listener_check", "hub_plain_http_check",
        "link_join", "link_leave", "link_status", "mark_token_clear", "mark_token_read",
        "mark_token_write", "local_hub_account", "local_hub_account_create", "local_hub_carried",
        "local_hub_install", "local_hub_key_save", "local_hub_remove", "local_hub_start",
        "local_hub_status", "local_hub_stop", "local_hub_totp_new", "mcp_permissions_read",
        "mcp_permissions_write", "process_log_folder_open", "sharing_settings_open",
        "stay_awake_choose", "stay_awake_floor", "stay_awake_lid_remove", "stay_awake_lid_set_up",
        "stay_awake_read", "system_browser_open", "this_machine_read", "web_certificate_read",
        "web_view_close", "web_view_forget", "web_view_go", "web_view_open", "web_view_pin",
        "web_view_pinning", "web_view_place", "web_view_pop_out", "web_view_show",
        // The plugin operations the front end uses.
        "plugin:app|version", "plugin:event|listen", "plugin:event|unlisten", "plugin:log|log"};
    return names;
}

// Every plugin operation the table grants, by plugin (the few the front end
// uses are above too); the updater's two, the process plugin's restart and
// the window's start_dragging are the only ones that change anything.
const std::set<std::string, std::less<>>& granted_plugins() {
    // Built once, on first use, from one space-separated list per plugin. Being granted here does
    // not mean being served: a granted key with no registered body still makes handle return
    // false.
    static const std::set<std::string, std::less<>> keys = [] {
        static constexpr std::pair<std::string_view, std::string_view> plugins[] = {
            {"app",
             "bundle_type identifier name register_listener remove_listener "
             "supports_multiple_windows version shell_version"},
            {"event", "emit emit_to listen unlisten"},
            {"image", "from_bytes from_path new rgba size"},
            {"log", "log"},
            {"menu",
             "append create_default get insert is_checked is_enabled items new popup prepend "
             "remove remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp "
             "set_as_window_menu set_as_windows_menu_for_nsapp set_checked set_enabled set_icon "
             "set_text text"},
            {"path",
             "basename dirname extname is_absolute join normalize resolve resolve_directory"},
            {"process", "restart"},
            {"resources", "close"},
            {"tray",
             "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template "
             "set_menu set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip "
             "set_visible"},
            {"updater", "check download_and_install"},
            {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
            {"window",
             "activity_name available_monitors current_monitor cursor_position get_all_windows "
             "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable "
             "is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized "
             "is_minimizable is_minimized is_resizable is_visible monitor_from_point "
             "outer_position outer_size primary_monitor scale_factor scene_identifier "
             "start_dragging theme title"},
        };
        std::set<std::string, std::less<>> out;
        for (const auto& [plugin, operations] : plugins) {
            std::string_view rest = operations;
            while (!rest.empty()) {
                // Cuts one operation off the front per round. From "emit emit_to" the space is at
                // 4, so plugin:event|emit is stored and 5 characters go. For the last word find
                // gives npos, and both min calls clamp to the size, leaving rest empty. Words must
                // be parted by exactly one space, also where two string literals join, or an empty
                // or merged operation is stored.
                const auto end = std::min(rest.find(' '), rest.size());
                out.insert(fmt::format("plugin:{}|{}", plugin, rest.substr(0, end)));
                rest.remove_prefix(std::min(end + 1, rest.size()));
            }
        }
        return out;
    }();
    return keys;
}

bool own_command(std::string_view name) {
    return !name.starts_with("plugin:");
}

// The body is taken by value, so the coroutine frame keeps its own copy while the work runs,
// whatever happens to the map entry. The context is only a pointer into the router, which
// therefore has to outlive its tasks. The responder is copied first because the call is moved into
// the body, yet the reply must still go out if that body throws.
asio::awaitable<void> run_task(Body body, Context* context, Call call) {
    Responder reply = call.reply;
    Outcome outcome;
    try {
        auto work = body(*context, std::move(call));
        outcome = co_await std::move(work);
    } catch (...) {
        // A body that throws is a lost worker task: the module's "failed".
        outcome = Outcome::error("failed", std::nullopt);
    }
    reply(std::move(outcome));
}

// ---- key store ----

Outcome keystore_error(keystore::Error e) {
    return Outcome::error(keystore::code(e), keystore::message(e));
}

// Shared by the three token kinds; the lambdas in add_shell_commands choose the kind. The argument
// is checked before the view, so a missing origin is reported as a shell error to any view. Only
// the Builder kind is tied to the main view here.
asio::awaitable<Outcome> token_read(Context&, Call call, keystore::Kind kind) {
    std::string origin;
    if (auto bad = string_arg(call, "origin", origin)) {
        co_return std::move(*bad);
    }
    if (kind == keystore::Kind::Builder && call.view != main_label) {
        co_return keystore_error(keystore::Error::Caller);
    }
    auto job = [kind, origin] { return keystore::read_token(kind, origin); };
    auto result = co_await runtime::blocking(std::move(job));
    if (!result) {
        co_return keystore_error(result.error());
    }
    // The outer result holds an error or a success, the inner one a token or none. No stored token
    // is a success with a null value.
    if (!*result) {
        co_return Outcome::of(nullptr);
    }
    json::Value token(std::move(**result));
    co_return Outcome::of(std::move(token));
}

asio::awaitable<Outcome> token_write(Context&, Call call, keystore::Kind kind) {
    std::string origin, token;
    if (auto bad = string_arg(call, "origin", origin)) {
        co_return std::move(*bad);
    }
    if (auto bad = string_arg(call, "token", token)) {
        co_return std::move(*bad);
    }
    if (kind == keystore::Kind::Builder && call.view != main_label) {
        co_return keystore_error(keystore::Error::Caller);
    }
    // The lambda is mutable because it overwrites its own captured token after the write.
    // explicit_bzero is used since a plain memset of memory that is not read again may be
    // optimised away. The result is kept in r so that the wipe comes after the write and before
    // the return.
    auto job = [kind, origin, token = std::move(token)]() mutable {
        auto r = keystore::write_token(kind, origin, token);
        explicit_bzero(token.data(), token.size());
        return r;
    };
    auto result = co_await runtime::blocking(std::move(job));
    if (!result) {
        co_return keystore_error(result.error());
    }
    co_return Outcome::of(nullptr);
}

// Makes the same checks in the same order as token_read, and answers null on success.
asio::awaitable<Outcome> token_clear(Context&, Call call, keystore::Kind kind) {
    std::string origin;
    if (auto bad = string_arg(call, "origin", origin)) {
        co_return std::move(*bad);
    }
    if (kind == keystore::Kind::Builder && call.view != main_label) {
        co_return keystore_error(keystore::Error::Caller);
    }
    auto job = [kind, origin] { return keystore::clear_token(kind, origin); };
    auto result = co_await runtime::blocking(std::move(job));
    if (!result) {
        co_return keystore_error(result.error());
    }
    co_return Outcome::of(nullptr);
}

// ---- the rest ----

asio::awaitable<Outcome> listener_check(Context& context, Call call) {
    std::string origin;
    if (auto bad = string_arg(call, "origin", origin)) {
        co_return std::move(*bad);
    }
    if (call.view != main_label) {
        co_return Outcome::error("caller", "only the main window may check a hub address");
    }
    const auto port = hub_listener::origin_port(origin);
    if (!port) {
        co_return Outcome::error("bad-origin", "the address is not http://127.0.0.1 with a port");
    }
    DeviceLinkStatus link;
    {
        // The status is copied inside this small scope so that the lock is released before the
        // co_await below; a guard held across a suspension would keep other users of the status
        // waiting and might be released on another thread.
        auto& cell = *context.states->device_link->status;
        std::lock_guard guard(cell.lock);
        link = cell.status;
    }
    const bool allowed = hub_listener::own_allowed(link, *port);
    const std::uint16_t p = *port;
    hub_listener::Owner owner = hub_listener::Owner::Other;
    try {
        auto job = [p, allowed] { return hub_listener::owner(p, allowed); };
        owner = co_await runtime::blocking(std::move(job));
    } catch (...) {
        // A lookup that throws counts as Other, so the page gets a usable word instead of the
        // general "failed" from run_task.
        owner = hub_listener::Owner::Other;
    }
    co_return Outcome::of(json::Value(hub_listener::word(owner)));
}

// An address typed without its scheme is read as https; a hub on this
// computer that serves plain HTTP does not answer that, and sign-in says so.
asio::awaitable<Outcome> plain_http_check(Context&, Call call) {
    std::string origin;
    if (auto bad = string_arg(call, "origin", origin)) {
        co_return std::move(*bad);
    }
    if (call.view != main_label) {
        co_return Outcome::error("caller", "only the main window may check a hub address");
    }
    const auto port = outgoing::plain_http::https_loopback_port(origin);
    if (!port) {
        co_return Outcome::error("bad-origin", "the address is not https://127.0.0.1");
    }
    const std::uint16_t p = *port;
    bool plain = false;
    try {
        auto job = [p] { return outgoing::plain_http::answers_plain_http(p); };
        plain = co_await runtime::blocking(std::move(job));
    } catch (...) {
        // An exception during the probe is reported as false, so false means only that plain HTTP
        // was not seen to answer, not that nothing listens there.
        plain = false;
    }
    co_return Outcome::of(plain);
}

// Failures carry a code and no message, so the page has to supply its own wording. An empty
// failure stands for success, which means an error code from system_open must not be empty.
asio::awaitable<Outcome> browser_open(Context&, Call call) {
    std::string address;
    if (auto bad = string_arg(call, "url", address)) {
        co_return std::move(*bad);
    }
    if (call.view != main_label) {
        process_log::warn("pelko_desktop::system_browser",
                          "the system browser did not open: caller");
        co_return Outcome::error("caller", std::nullopt);
    }
    std::string_view failure;
    try {
        auto job = [address] { return system_open::open_in_browser(address); };
        auto result = co_await runtime::blocking(std::move(job));
        if (!result) {
            failure = result.error();
        }
    } catch (...) {
        failure = "failed";
    }
    if (!failure.empty()) {
        co_return Outcome::error(failure, std::nullopt);
    }
    co_return Outcome::of(nullptr);
}

// Answers with an error on each call; the code obtained from system_open also selects the message,
// which keeps the two in step.
asio::awaitable<Outcome> sharing_settings(Context&, Call) {
    // This system has no Sharing pane to open: nothing runs.
    const auto code = system_open::sharing_settings_code();
    co_return Outcome::error(code, system_open::sharing_settings_message(code));
}

// Success returns from inside the try block. The handler is empty on purpose: an exception falls
// through to the log line and the error after it, which are reached in no other way.
asio::awaitable<Outcome> machine_read(Context&, Call call) {
    std::string login_server;
    if (auto bad = string_arg(call, "loginServer", login_server)) {
        co_return std::move(*bad);
    }
    try {
        auto job = [login_server] { return this_machine::read(login_server); };
        auto machine = co_await runtime::blocking(std::move(job));
        co_return Outcome::of(this_machine::to_json(machine));
    } catch (...) {
    }
    process_log::warn("pelko_desktop::this_machine", "this computer could not be read: failed");
    co_return Outcome::error("failed", "this computer could not be read");
}

// An empty optional means the folder opened. An error returned by the job and an exception both
// end up in error, so they share the reply below; only the exception is logged here.
asio::awaitable<Outcome> log_folder_open(Context&, Call) {
    std::optional<process_log::Error> error;
    try {
        auto job = [] { return process_log::open_folder(); };
        error = co_await runtime::blocking(std::move(job));
    } catch (...) {
        error = process_log::Error::Failed;
        process_log::warn("pelko_desktop::process_log", "the log folder did not open: failed");
    }
    if (error) {
        auto outcome = Outcome::error(process_log::code(*error), process_log::message(*error));
        // Where the log is, so that the operator can open it by hand.
        if (auto where = process_log::folder(); where && outcome.value.if_object()) {
            outcome.value.if_object()->insert("folder", where->string());
        }
        co_return outcome;
    }
    co_return Outcome::of(nullptr);
}

}  // namespace

// Without a message the key is left out altogether and not set to null, so a reader has to treat
// "message" as optional.
Outcome Outcome::error(std::string_view code, std::optional<std::string_view> message) {
    json::Object o;
    o.insert("code", std::string(code));
    if (message) {
        o.insert("message", std::string(*message));
    }
    return {Kind::CommandError, std::move(o), {}};
}

// The reply object has exactly one key, and that key tells the page which kind it got.
// Outcome::error("caller", std::nullopt) becomes {"err":{"code":"caller"}}, while a shell error is
// a bare string under "shell" with no code.
std::string envelope(const Outcome& outcome) {
    json::Object o;
    switch (outcome.kind) {
        case Outcome::Kind::Value:
            o.insert("ok", outcome.value);
            break;
        case Outcome::Kind::CommandError:
            o.insert("err", outcome.value);
            break;
        case Outcome::Kind::ShellError:
            o.insert("shell", outcome.text);
            break;
    }
    return json::write(o);
}

// The return value is the failure: nothing means that out was filled, so callers return early when
// they get an outcome. On failure out is left as it was. An empty string passes, so checks on the
// content belong to the caller. A missing key and a value of another type give different shell
// errors, both naming the key and the command.
std::optional<Outcome> string_arg(const Call& call, std::string_view key, std::string& out) {
    const auto* v = call.args.find(key);
    if (v == nullptr) {
        return Outcome::shell(
            fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                        key, call.name, call.name, key));
    }
    if (!v->if_string()) {
        return Outcome::shell(
            fmt::format("invalid args `{}` for command `{}`: expected a string", key, call.name));
    }
    out = *v->if_string();
    return std::nullopt;
}

// The router owns the context, and the tasks it spawns hold the address of this member, so the
// router must not be moved or destroyed while one is running.
Router::Router(Context context) : context_(std::move(context)) {}

// Adding a name a second time replaces the earlier body. A name that neither grant table holds can
// be added, but handle refuses it before looking here.
void Router::add(std::string name, Body body) {
    bodies_.insert_or_assign(std::move(name), std::move(body));
}

// An inline body runs on the thread that calls handle and is answered before handle returns, so it
// suits only short work that does not block. If a name is in both maps, the inline body wins.
void Router::add_inline(std::string name, InlineBody body) {
    inline_bodies_.insert_or_assign(std::move(name), std::move(body));
}

// True means that the reply has been sent or is left to a spawned task, and this covers refusals
// and bad arguments as well. False means that the reply was not used and no body ran, so the
// caller still has to answer the page. An ungranted name gets a refusal, whereas a granted name
// without a body gives false.
bool Router::handle(std::string name, std::string_view args_json, std::string view,
                    Responder reply) {
    // The permission table first: a key it does not grant is refused, a
    // name in another case or with a space included.
    if (!granted().contains(name) && !granted_plugins().contains(name)) {
        reply(Outcome::shell(not_allowed(name)));
        return true;
    }
    if (own_command(name) && (name.size() < shortest_name || name.size() > longest_name)) {
        return false;
    }
    // Both lookups come before the call is built, because that step moves name away; from there on
    // the name and the responder are reached through call.
    const auto body = bodies_.find(name);
    const auto inline_body = inline_bodies_.find(name);
    if (body == bodies_.end() && inline_body == inline_bodies_.end()) {
        return false;
    }
    Call call{std::move(name), {}, std::move(view), std::move(reply)};
    // An empty text counts as no arguments and leaves call.args empty, so a body with required
    // keys reports them itself. Any other text must be a JSON object: [1] parses but is refused as
    // not being an object.
    if (!args_json.empty()) {
        auto parsed = json::parse(args_json);
        if (!parsed || !parsed->if_object()) {
            call.reply(
                Outcome::shell(fmt::format("invalid args for command `{}`: {}", call.name,
                                           parsed ? std::string("the arguments are not an object")
                                                  : json::describe(parsed.error()))));
            return true;
        }
        call.args = std::move(*parsed->if_object());
    }
    // No exception is caught on this path, unlike in run_task, so an inline body has to report its
    // failures through the Outcome it returns.
    if (inline_body != inline_bodies_.end()) {
        auto outcome = inline_body->second(context_, call);
        call.reply(std::move(outcome));
        return true;
    }
    // The body and the call pass into the coroutine's frame, so nothing in it refers to this
    // function's locals once handle has returned. With detached nobody waits for the task; its
    // result reaches the page only through the responder.
    asio::co_spawn(context_.runtime->executor(), run_task(body->second, &context_, std::move(call)),
                   asio::detached);
    return true;
}

namespace {
// A function-local static is set up on first use, so version and set_version work whatever the
// order in which other statics are initialised. Its construction is thread-safe but later
// assignments are not locked, so set_version belongs before other threads start to read.
std::string& reported_version() {
    static std::string v = PELKO_VERSION;
    return v;
}
}  // namespace

// The view points into the shared string: a later set_version can leave it dangling, so copy it to
// keep it, as the version command does.
std::string_view version() {
    return reported_version();
}

void set_version(std::string version) {
    reported_version() = std::move(version);
}

// For the name Link_join this gives "Command Link_join not allowed by ACL".
std::string not_allowed(std::string_view name) {
    return fmt::format("Command {} not allowed by ACL", name);
}

// Lists the features in table order, each judged by its one named command, so it must run after
// the registrations. A router filled by add_shell_commands alone gives keyStore, processLog and
// thisMachine. A feature counts as present even if its other commands have no body.
std::string capability_list(const Router& router) {
    // Each feature with the command whose body turns it on.
    static constexpr std::pair<std::string_view, std::string_view> features[] = {
        {"keyStore", "access_token_read"},          {"processLog", "process_log_folder_open"},
        {"thisMachine", "this_machine_read"},       {"commandLine", "command_line_read"},
        {"mcpPermissions", "mcp_permissions_read"}, {"stayAwake", "stay_awake_read"},
        {"localHub", "local_hub_status"},           {"webViewTabs", "web_view_open"},
        {"builds", "builder_tools_check"},          {"updates", "plugin:updater|check"},
    };
    json::Array list;
    for (const auto& [feature, command] : features) {
        if (router.serves(command)) {
            list.push_back(json::Value(feature));
        }
    }
    return json::write(json::Value(std::move(list)));
}

// The nine token commands differ only in operation and kind, so each lambda just forwards with a
// fixed kind. The lambdas capture nothing and are not coroutines themselves; what has to survive a
// suspension is in the parameters of the function they call.
void add_shell_commands(Router& router) {
    using keystore::Kind;
    router.add("access_token_read",
               [](Context& c, Call call) { return token_read(c, std::move(call), Kind::Access); });
    router.add("access_token_write",
               [](Context& c, Call call) { return token_write(c, std::move(call), Kind::Access); });
    router.add("access_token_clear",
               [](Context& c, Call call) { return token_clear(c, std::move(call), Kind::Access); });
    router.add("mark_token_read",
               [](Context& c, Call call) { return token_read(c, std::move(call), Kind::Mark); });
    router.add("mark_token_write",
               [](Context& c, Call call) { return token_write(c, std::move(call), Kind::Mark); });
    router.add("mark_token_clear",
               [](Context& c, Call call) { return token_clear(c, std::move(call), Kind::Mark); });
    router.add("builder_token_read",
               [](Context& c, Call call) { return token_read(c, std::move(call), Kind::Builder); });
    router.add("builder_token_write", [](Context& c, Call call) {
        return token_write(c, std::move(call), Kind::Builder);
    });
    router.add("builder_token_clear", [](Context& c, Call call) {
        return token_clear(c, std::move(call), Kind::Builder);
    });
    router.add("hub_listener_check", listener_check);
    router.add("hub_plain_http_check", plain_http_check);
    router.add("system_browser_open", browser_open);
    router.add("sharing_settings_open", sharing_settings);
    router.add("this_machine_read", machine_read);
    router.add("process_log_folder_open", log_folder_open);
    router.add_inline("plugin:app|version",
                      [](Context&, const Call&) { return Outcome::of(std::string(version())); });
    // Listeners live in the page; the shell only acknowledges them.
    router.add_inline("plugin:event|listen", [](Context&, const Call& call) {
        // The page's own handler value is returned as the result of listening, or null when it
        // sent none; nothing is stored, which is why unlisten has nothing to undo.
        const auto* id = call.args.find("handler");
        return Outcome::of(id != nullptr ? *id : json::Value(nullptr));
    });
    router.add_inline("plugin:event|unlisten",
                      [](Context&, const Call&) { return Outcome::of(nullptr); });
    router.add_inline("plugin:log|log", [](Context&, const Call& call) {
        const auto* level = call.args.find("level");
        const auto* message = call.args.find("message");
        const auto* location = call.args.find("location");
        // Level must be a number and message a string, while location is optional and becomes an
        // empty string when it is absent or of another type.
        if (level == nullptr || !level->if_number() || message == nullptr ||
            !message->if_string()) {
            return Outcome::shell(
                "invalid args for command `plugin:log|log`: level and message are required");
        }
        // A level that to_int64 cannot give as an integer is passed on as 3, so the message is
        // still logged and not refused.
        process_log::from_page(
            static_cast<int>(level->if_number()->to_int64().value_or(3)), *message->if_string(),
            location != nullptr && location->if_string() ? *location->if_string() : "");
        return Outcome::of(nullptr);
    });
}

}  // namespace pelko_desktop::commands
