#pragma once

// The command router: the one handler of the pages' named calls. It matches
// the name exactly, reads the arguments as strict JSON, applies the
// main-window rule, runs the body as a task on the runtime and replies once
// through the call's responder, from whatever thread the body ends on.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "runtime/runtime.hpp"
#include "states.hpp"

namespace pelko_desktop::commands {

// A reply: the value, the command's error object, or the shell's own text
// (an argument error, or a name nobody handles).
struct Outcome {
    enum class Kind { Value, CommandError, ShellError };
    Kind kind = Kind::Value;
    json::Value value;
    std::string text;

    static Outcome of(json::Value v) { return {Kind::Value, std::move(v), {}}; }
    static Outcome error(std::string_view code, std::optional<std::string_view> message);
    static Outcome shell(std::string text) { return {Kind::ShellError, nullptr, std::move(text)}; }
};

// The reply as the page-side invoke reads it: {"ok": V}, {"err": E} or
// {"shell": TEXT}.
std::string envelope(const Outcome& outcome);

using Responder = std::function<void(Outcome)>;

struct Call {
    std::string name;
    json::Object args;
    std::string view;  // the calling view's label
    Responder reply;
};

// The application's handles the bodies use.
struct Context {
    runtime::Runtime* runtime = nullptr;
    States* states = nullptr;
    // Hands an event to the main view's pages (called on any thread).
    std::function<void(std::string_view, json::Value)> emit;
};

using Body = std::function<boost::asio::awaitable<Outcome>(Context&, Call)>;
using InlineBody = std::function<Outcome(Context&, const Call&)>;

// A command's argument, or the shell's argument error.
std::optional<Outcome> string_arg(const Call& call, std::string_view key, std::string& out);

class Router {
  public:
    explicit Router(Context context);

    // The bodies of other parts of the shell (the device link, the local hub,
    // the tray) join the table through these.
    void add(std::string name, Body body);
    void add_inline(std::string name, InlineBody body);

    // Parses the page's argument text strictly; false (not handled) for a
    // name outside the table, which the caller answers with its not-found
    // text.
    bool handle(std::string name, std::string_view args_json, std::string view, Responder reply);

    Context& context() { return context_; }

    // Whether a body is registered for the name.
    bool serves(std::string_view name) const {
        return bodies_.contains(name) || inline_bodies_.contains(name);
    }

  private:
    Context context_;
    std::map<std::string, Body, std::less<>> bodies_;
    std::map<std::string, InlineBody, std::less<>> inline_bodies_;
};

// The shell's own commands: key store, listener check, this computer, the
// system openers, the log folder, and the plugin keys the front end uses.
void add_shell_commands(Router& router);

// The version this program reports: the build's, unless the test program
// set another before the window opened.
std::string_view version();
void set_version(std::string version);

// The text a page gets for a key the permission table does not grant.
std::string not_allowed(std::string_view name);

// The features this router serves, as the marker lists them (a JSON list):
// a feature is on once the command that stands for it has a body.
std::string capability_list(const Router& router);

}  // namespace pelko_desktop::commands
