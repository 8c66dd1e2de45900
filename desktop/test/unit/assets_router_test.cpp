// The embedded front end's lookup and policy, and the router's refusals
// that come before any command body runs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "assets.hpp"
#include "assets_table.hpp"
#include "commands.hpp"

namespace {

using namespace pelko_desktop;

// Counts overlapping matches too, since the search resumes one character after the start of the
// last match: "aa" in "aaa" gives 2. The hash prefixes counted below cannot overlap, so there it
// is a plain count.
std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Walks the built-in table first to learn how many script hashes a page policy must carry, then
// asks lookup for several routes and compares. The expected number comes from the table itself, so
// a front end built with more or fewer scripts needs no change here.
TEST(Assets, EveryRouteIsTheStartPageWithEveryScriptHashed) {
    std::size_t scripts = 0, inline_scripts = 0;
    for (std::size_t i = 0; i < assets::table::entry_count; ++i) {
        const std::string_view type = assets::table::entries[i].type;
        // The comparison adds 1 for a script and 0 for anything else.
        scripts += type == "text/javascript";
        // Only the start page's own hashes are taken as the inline ones. Without an /index.html
        // entry the count stays 0 and the check after the loop fails.
        if (std::string_view(assets::table::entries[i].key) == "/index.html") {
            inline_scripts = count(assets::table::entries[i].page_hashes, "'sha256-");
        }
        // Every key is found by the perfect hash.
        EXPECT_TRUE(assets::exact(assets::table::entries[i].key).has_value())
            << assets::table::entries[i].key;
    }
    // A table without scripts would let the comparison of hash counts below pass while proving
    // nothing about script files, so the test stops here.
    ASSERT_GT(scripts, 0u);
    EXPECT_GE(inline_scripts, 1u);
    // The empty path, the root, a page with and without its trailing slash, and an escaped letter:
    // %64 is "d", so the last one is /devices.
    for (const char* path : {"", "/", "/devices/42", "/devices/42/", "/settings", "/%64evices"}) {
        auto a = assets::lookup(path);
        ASSERT_TRUE(a.has_value()) << path;
        EXPECT_EQ(a->key, "/index.html") << path;
        EXPECT_EQ(a->type, "text/html");
        ASSERT_TRUE(a->policy.has_value());
        // The configured policy has to stand unchanged at the front, with the script-src part
        // following it.
        EXPECT_TRUE(a->policy->starts_with(assets::configured_policy));
        EXPECT_NE(a->policy->find("; script-src 'self' 'sha256-"), std::string::npos);
        // One hash for each script file and one for each inline script. With 12 files and 1 inline
        // script the policy must hold 13, so a hash left out or written twice fails here.
        EXPECT_EQ(count(*a->policy, "'sha256-"), scripts + inline_scripts);
        EXPECT_NE(a->bytes.find("<script"), std::string::npos);
    }
    // A path that names a real entry gets that entry with its own type and no policy, not the
    // start page.
    auto version = assets::lookup("/_app/version.json");
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->key, "/_app/version.json");
    EXPECT_EQ(version->type, "application/json");
    EXPECT_FALSE(version->policy.has_value());
    // The exact search has no start page to fall back on, so an unknown key gives nothing.
    EXPECT_FALSE(assets::exact("/nope").has_value());
}

// A router with the shell's commands on a runtime of its own. The router holds pointers to rt and
// states, so both are declared before it: members are built in that order and destroyed in
// reverse, which lets the router go first.
struct Replies {
    runtime::Runtime rt{runtime::RuntimeOptions{.workers = 1}};
    States states;
    commands::Router router{commands::Context{&rt, &states, {}}};
    Replies() { commands::add_shell_commands(router); }

    // The reply's envelope, or "not-handled".
    std::string call(std::string name, std::string args, std::string view = "main") {
        // The callback holds its own share of the promise. If the wait below gives up, a late
        // reply still finds a live promise to set.
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        // A false answer means that no body serves the name. A refusal counts as handled and
        // arrives through the callback as an envelope.
        const bool handled = router.handle(
            std::move(name), args, std::move(view),
            [promise](commands::Outcome o) { promise->set_value(commands::envelope(o)); });
        if (!handled) {
            return "not-handled";
        }
        // A lost reply becomes a text that matches no expected answer, so the case fails after 30
        // seconds and the run goes on.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            return "no reply";
        }
        return future.get();
    }
};

// The whole envelope is compared, so these texts are fixed to the letter. Names must match
// exactly: a capital letter or a trailing space is enough for the ACL refusal.
TEST(Router, RefusalsBeforeAnyBodyRuns) {
    Replies r;
    // Several tab-1 cases carry a bad argument as well, such as "not an origin" or an empty token,
    // and still expect the caller refusal. The check of the window therefore has to come before
    // the check of the value.
    struct Case {
        std::string name, args, view, reply;
    } cases[] = {
        {"Access_token_read", R"({"origin":"https://hub"})", "main",
         R"({"shell":"Command Access_token_read not allowed by ACL"})"},
        {"access_token_read ", R"({"origin":"https://hub"})", "main",
         R"({"shell":"Command access_token_read  not allowed by ACL"})"},
        {"plugin:dialog|message", R"({"message":"hi"})", "main",
         R"({"shell":"Command plugin:dialog|message not allowed by ACL"})"},
        {"access_token_read", "{}", "main",
         R"({"shell":"invalid args `origin` for command `access_token_read`: command access_token_read missing required key origin"})"},
        {"access_token_read", R"({"origin":7})", "main",
         R"({"shell":"invalid args `origin` for command `access_token_read`: expected a string"})"},
        {"builder_token_read", R"({"origin":"not an origin"})", "tab-1",
         R"({"err":{"code":"caller","message":"only the main window may use the builder token"}})"},
        {"builder_token_write", R"({"origin":"x","token":""})", "tab-1",
         R"({"err":{"code":"caller","message":"only the main window may use the builder token"}})"},
        {"hub_listener_check", R"({"origin":"http://127.0.0.1:8443"})", "tab-1",
         R"({"err":{"code":"caller","message":"only the main window may check a hub address"}})"},
        {"hub_listener_check", R"({"origin":"http://localhost:8443"})", "main",
         R"({"err":{"code":"bad-origin","message":"the address is not http://127.0.0.1 with a port"}})"},
        {"hub_plain_http_check", R"({"origin":"https://127.0.0.1:8443"})", "tab-1",
         R"({"err":{"code":"caller","message":"only the main window may check a hub address"}})"},
        {"hub_plain_http_check", R"({"origin":"https://hub.example.com:8443"})", "main",
         R"({"err":{"code":"bad-origin","message":"the address is not https://127.0.0.1"}})"},
        {"system_browser_open", R"({"url":"https://example.com"})", "tab-1",
         R"({"err":{"code":"caller"}})"},
        {"sharing_settings_open", "{}", "tab-1",
         R"({"err":{"code":"unavailable","message":"these settings cannot be opened on this system"}})"},
        {"plugin:app|version", "", "main", std::string(R"({"ok":")") + PELKO_VERSION + "\"}"},
        // Granted, but served by no body in this shell yet.
        {"web_view_close", R"({"tabId":"t"})", "main", "not-handled"},
        {"plugin:window|start_dragging", "", "main", "not-handled"},
        // Closing windows and ending the process are never granted.
        {"plugin:window|close", "", "main",
         R"({"shell":"Command plugin:window|close not allowed by ACL"})"},
        {"plugin:process|exit", "", "main",
         R"({"shell":"Command plugin:process|exit not allowed by ACL"})"},
        {"plugin:updater|download", "", "main",
         R"({"shell":"Command plugin:updater|download not allowed by ACL"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.call(c.name, c.args, c.view), c.reply) << c.name;
    }
    // Strict JSON: a key given twice is refused by the shell.
    EXPECT_TRUE(r.call("access_token_read", R"({"origin":"a","origin":"b"})")
                    .starts_with(R"({"shell":"invalid args)"));
}

// The front end shows the folder of a failure after "Could not open the log
// folder.", so that it can be opened by hand.
TEST(Router, ALogFolderThatDidNotOpenIsNamedInTheAnswer) {
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/pelko-log-folder-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    // A file where the data folder would be: the log folder cannot be made.
    std::ofstream(root / "data") << "a file";
    const char* before = std::getenv("XDG_DATA_HOME");
    // The value is copied because the pointer from getenv may not survive the setenv that follows.
    // None records that the variable was unset, which is different from set but empty.
    const std::optional<std::string> kept =
        before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    // The router is built and called while the variable points at the file. The variable is put
    // back before any check, so later tests in this process see the former value.
    Replies r;
    const auto reply = r.call("process_log_folder_open", "{}");
    if (kept) {
        ::setenv("XDG_DATA_HOME", kept->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    // The folder can go before the comparison, which needs its path only as text.
    std::filesystem::remove_all(root);
    EXPECT_EQ(reply,
              R"({"err":{"code":"failed","message":"the log folder did not open","folder":")" +
                  (root / "data/pelko/logs").string() + "\"}}");
}

}  // namespace

TEST(Router, TheMarkerListsStayAwakeAndTheLocalHubOnceTheirCommandsAreAnswered) {
    Replies r;
    // Read before any of the commands below is added, so that the markers found later can come
    // only from adding them.
    const auto before = commands::capability_list(r.router);
    EXPECT_EQ(before.find("stayAwake"), std::string::npos);
    EXPECT_EQ(before.find("localHub"), std::string::npos);
    // A body that answers null and captures nothing, so the same one can be registered under every
    // name. The list is judged by which commands have a body, not by what they do.
    const auto answer = [](commands::Context&,
                           commands::Call) -> boost::asio::awaitable<commands::Outcome> {
        co_return commands::Outcome::of(nullptr);
    };
    // All the names are added before the list is read again. The test shows that the full set is
    // enough for both markers, not which part of it each marker needs.
    for (const char* name :
         {"stay_awake_read", "stay_awake_choose", "stay_awake_floor", "stay_awake_lid_set_up",
          "stay_awake_lid_remove", "local_hub_carried", "local_hub_install", "local_hub_status",
          "local_hub_start", "local_hub_stop", "local_hub_account", "local_hub_totp_new",
          "local_hub_account_create", "local_hub_key_save", "link_join", "link_status",
          "link_leave"}) {
        r.router.add(name, answer);
    }
    const auto after = commands::capability_list(r.router);
    EXPECT_NE(after.find("\"stayAwake\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"localHub\""), std::string::npos) << after;
}
