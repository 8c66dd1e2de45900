// pelko-desktop-commands: the desktop's command bodies without a window, for
// the browser flows. Each line in is one call, {"id", "name", "view",
// "args"}; each line out is its reply, {"id"} with "ok", "err" or "shell" as
// the page's invoke reads them, or an event the bodies push,
// {"event", "payload"}. It ends when its input ends and every reply is out.
// The builder clones the repository PELKO_BUILDER_REMOTE names, when set,
// and is built with the test updater key of test/support/updater-test.pub.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "agent/agent.hpp"
#include "builder_commands.hpp"
#include "command_line/command_line.hpp"
#include "commands.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "mcp_commands.hpp"

namespace {

using namespace pelko_desktop;

std::mutex out_lock;
std::condition_variable all_answered;
std::size_t waiting = 0;

void put_line(const json::Object& o) {
    const std::string text = json::write(o) + "\n";
    std::lock_guard guard(out_lock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void answer(const json::Value& id, const commands::Outcome& outcome) {
    auto parsed = json::parse(commands::envelope(outcome));
    json::Object o;
    o.insert("id", id);
    for (auto& [key, value] : *parsed->if_object()) {
        o.insert(key, value);
    }
    put_line(o);
}

}  // namespace

int main() {
    runtime::Runtime rt(runtime::RuntimeOptions{.workers = 2});
    States states;
    commands::Context context{&rt, &states, [](std::string_view event, json::Value payload) {
                                  json::Object o;
                                  o.insert("event", std::string(event));
                                  o.insert("payload", std::move(payload));
                                  put_line(o);
                              }};
    commands::Router router(std::move(context));
    command_line::add_commands(router);
    mcp_commands::add_commands(router);
    // The builder clones PELKO_BUILDER_REMOTE (a file: address) in the tests,
    // and its tool check proves the updater key this program was built with:
    // the public half of the test key the flows' hub signs releases with.
    builder_commands::TestSetup setup;
    if (const char* address = std::getenv("PELKO_BUILDER_REMOTE")) {
        const std::string text(address);
        setup.remote = builder::plan::Source{text, text.substr(0, text.find(':'))};
    }
#ifdef PELKO_DRIVER_UPDATER_PUBLIC_KEY
    setup.updater_public_key = PELKO_DRIVER_UPDATER_PUBLIC_KEY;
#endif
    builder_commands::add_commands(router, std::move(setup));
    agent::add_commands(router);

    std::string line;
    while (std::getline(std::cin, line)) {
        auto request = json::parse(line);
        const json::Object* o = request ? request->if_object() : nullptr;
        const json::Value* id = o != nullptr ? o->find("id") : nullptr;
        const json::Value* name = o != nullptr ? o->find("name") : nullptr;
        if (id == nullptr || name == nullptr || !name->if_string()) {
            json::Object bad;
            bad.insert("id", id != nullptr ? *id : json::Value(nullptr));
            bad.insert("shell", "a call needs an id and a name");
            put_line(bad);
            continue;
        }
        const json::Value* view = o->find("view");
        const json::Value* args = o->find("args");
        const std::string args_text = args != nullptr ? json::write(*args) : std::string();
        const std::string called = *name->if_string();
        {
            std::lock_guard guard(out_lock);
            ++waiting;
        }
        const json::Value call_id = *id;
        auto reply = [call_id](commands::Outcome outcome) {
            answer(call_id, outcome);
            std::lock_guard guard(out_lock);
            --waiting;
            all_answered.notify_all();
        };
        const bool handled = router.handle(
            called, args_text, view != nullptr && view->if_string() ? *view->if_string() : "main",
            reply);
        if (!handled) {
            reply(commands::Outcome::shell("command " + called + " not found"));
        }
    }
    std::unique_lock guard(out_lock);
    all_answered.wait(guard, [] { return waiting == 0; });
    return 0;
}
