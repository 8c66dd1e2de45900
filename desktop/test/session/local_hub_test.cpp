// The local hub's commands through the router against a scripted launcher
// (a shell script that answers from files in its home folder and records
// its arguments, environment and input), with the native dialogs shown on
// this program's GTK loop under Xvfb and answered as a user would.

#include "local_hub/local_hub.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <source_location>
#include <sstream>
#include <string>

#include "commands.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "local_hub/dialogs.hpp"
#include "process_log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelko_desktop;
using namespace std::chrono_literals;

// Bounds each wait in pump_until. A condition that comes to hold ends the wait at once, so only a
// failing test spends the full time.
constexpr auto deadline = 20s;

// Answers from HOME/control: VERB.out, VERB.err, VERB.code; waits while
// VERB.wait exists; keeps its arguments in calls, its environment in
// VERB.env and its input in VERB.stdin. VERB is the subcommand, or
// account-VERB.
constexpr const char* launcher_script = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
c="$HOME/control"
verb="$1"
[ "$1" = account ] && verb="account-$2"
env | sort > "$c/$verb.env"
cat > "$c/$verb.stdin"
printf '%s\n' "$*" >> "$c/calls"
while [ -e "$c/$verb.wait" ]; do sleep 0.02; done
[ -e "$c/$verb.out" ] && cat "$c/$verb.out"
[ -e "$c/$verb.err" ] && cat "$c/$verb.err" >&2
exit "$(cat "$c/$verb.code" 2>/dev/null || echo 0)"
)sh";

// Makes the missing parent folders and replaces what the file held. The stream is a temporary, so
// the text is flushed and the file closed before the function returns, and a launcher started next
// reads it whole.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file that does not exist reads as an empty string, so a test may look at the calls or the log
// before anything was written there.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turns the GTK loop until `done` holds or the deadline passes.
template <class Done>
bool pump_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    // A tick keeps the loop from blocking past the deadline.
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    // The condition is tried before the loop turns, so one that already holds returns without
    // running any GTK source.
    bool held = done();
    while (!held && std::chrono::steady_clock::now() < until) {
        // Blocks until a source is ready: GTK's own events, the wakeup sent with a reply, or the
        // 20 ms tick. The condition is tried again after each turn, so it may depend on files that
        // wake nobody.
        g_main_context_iteration(nullptr, TRUE);
        held = done();
    }
    g_source_remove(tick);
    return held;
}

// Finds a visible dialog among the toplevel windows, or null. Hidden ones are passed over, and
// with several open the last in the list wins. Only the list is freed; the windows still belong to
// GTK.
GtkDialog* open_dialog() {
    GtkDialog* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
            found = GTK_DIALOG(w->data);
        }
    }
    g_list_free(windows);
    return found;
}

// Gives each test its own folder with a home, a log and a launcher, and a router over them. A test
// writes the launcher's answers with answer(), sends a command with call() or start(), then checks
// the reply, the recorded calls and the log.
class LocalHub : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/pelko-local-hub-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        home_ = root_ / "home";
        control_ = home_ / "control";
        fs::create_directories(control_);
        put(root_ / "programs/pelko-local-hub", launcher_script);
        // The script is run as a program, so it needs the execute bits that a newly written file
        // lacks.
        fs::permissions(root_ / "programs/pelko-local-hub", fs::perms(0755));
        // The content does not matter, only that the file is there: with it removed,
        // local_hub_carried answers false.
        put(root_ / "tree/bin/postgres", "server");
        local_hub::set_dev_folders({root_ / "programs", root_ / "tree"});
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        ::setenv("PELKO_NOT_FOR_THE_LAUNCHER", "x", 1);
        ASSERT_TRUE(process_log::open(root_ / "logs"));
        // The context holds the addresses of the fixture's runtime and states, so both must
        // outlive the router.
        router_.emplace(commands::Context{&rt_, &states_, {}});
        local_hub::add_commands(*router_);
    }
    void TearDown() override {
        // The router goes first, while the folder and the members it points to still exist.
        router_.reset();
        fs::remove_all(root_);
    }

    std::future<std::string> start(std::string name, std::string args = "{}",
                                   std::string view = "main") {
        // Shared, because the callback runs after start() has returned and must keep the promise
        // alive until then.
        auto reply = std::make_shared<std::promise<std::string>>();
        auto replied = reply->get_future();
        EXPECT_TRUE(
            router_->handle(std::move(name), args, std::move(view), [reply](commands::Outcome o) {
                // The value is set before the wakeup, so the turn that the wakeup ends finds the
                // future ready. The other way round, the loop could look too early and sleep until
                // the next tick.
                reply->set_value(commands::envelope(o));
                g_main_context_wakeup(nullptr);
            }));
        return replied;
    }
    // Turns the loop until the reply is there, then parses it. The default argument is evaluated
    // where finish() is called, so the trace names that line. Taking the value empties the future,
    // so each one can be finished once.
    static json::Value finish(std::future<std::string>& replied,
                              std::source_location where = std::source_location::current()) {
        SCOPED_TRACE(::testing::Message() << "called at line " << where.line());
        EXPECT_TRUE(pump_until([&] { return replied.wait_for(0s) == std::future_status::ready; }))
            << "no reply in time";
        return *json::parse(replied.get());
    }
    // For commands that need no answer from a user. Where a dialog opens, use start(),
    // answer_dialog() and finish(), since this function does not return to the test before the
    // reply.
    json::Value call(std::string name, std::string args = "{}", std::string view = "main") {
        auto replied = start(std::move(name), std::move(args), std::move(view));
        return finish(replied);
    }
    // Answers the dialog that opens next; its title.
    static std::string answer_dialog(GtkResponseType response,
                                     std::optional<fs::path> file = std::nullopt) {
        GtkDialog* dialog = nullptr;
        EXPECT_TRUE(pump_until([&] { return (dialog = open_dialog()) != nullptr; }))
            << "no dialog opened";
        // The ASSERT macros need a function that returns void, so the failure is recorded above
        // and an empty title returned here.
        if (dialog == nullptr) {
            return "";
        }
        // Copied before the response is sent: GTK owns the string, and the response may destroy
        // the dialog along with it.
        std::string title = gtk_window_get_title(GTK_WINDOW(dialog));
        if (file) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog),
                                                file->parent_path().c_str());
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), file->filename().c_str());
            // The chooser takes the folder once it has read it.
            EXPECT_TRUE(pump_until([&] {
                // GTK hands over a new string at each try, and g_autofree releases it when the
                // lambda returns.
                g_autofree char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                return chosen != nullptr && *file == chosen;
            })) << "the chooser did not take "
                << *file;
        }
        gtk_dialog_response(dialog, response);
        return title;
    }
    // A reply without an error code comes back whole, in parentheses: {"ok":null} gives
    // ({"ok":null}). That equals no code, and the failed check then shows what was answered.
    static std::string err_code(const json::Value& reply) {
        const auto* err = reply.if_object() ? reply.if_object()->find("err") : nullptr;
        const auto* code = err && err->if_object() ? err->if_object()->find("code") : nullptr;
        return code && code->if_string() ? *code->if_string() : "(" + json::write(reply) + ")";
    }
    std::string calls() const { return slurp(control_ / "calls"); }
    std::string log() const { return slurp(root_ / "logs/Pelko.log"); }
    // Writes all three files each time, so a failure set earlier for the verb does not linger.
    // After answer("start", "", 1) the launcher prints nothing and exits 1; a later answer with
    // the defaults brings it back to exit 0 and an empty error stream.
    void answer(std::string_view verb, std::string out, int code = 0, std::string err = "") {
        put(control_ / (std::string(verb) + ".out"), out);
        put(control_ / (std::string(verb) + ".code"), std::to_string(code));
        put(control_ / (std::string(verb) + ".err"), err);
    }
    // The newline ties the match to the end of a recorded line, so "install" does not match
    // "install --tree /x". The start is not tied: "status" would match "account status" too.
    bool called(std::string_view line) const {
        return calls().find(std::string(line) + "\n") != std::string::npos;
    }

    fs::path root_, home_, control_;
    // Members are destroyed in reverse order, so the runtime and the states stay declared above
    // the router, whose context points at them.
    runtime::Runtime rt_{runtime::RuntimeOptions{.workers = 2}};
    States states_;
    std::optional<commands::Router> router_;
};

TEST_F(LocalHub, RunsEachVerbOnceWithItsOwnEnvironment) {
    answer(
        "status",
        R"({"installed":true,"running":true,"state":"ready","hub":"http://127.0.0.1:9","recovered":false,"x":1})");
    // The unknown member x comes through and the order is kept: the launcher's object is passed on
    // as it was written.
    EXPECT_EQ(
        json::write(call("local_hub_status")),
        R"({"ok":{"installed":true,"running":true,"state":"ready","hub":"http://127.0.0.1:9","recovered":false,"x":1}})");
    EXPECT_EQ(json::write(call("local_hub_carried")), R"({"ok":true})");
    for (const char* name :
         {"local_hub_install", "local_hub_remove", "local_hub_start", "local_hub_stop"}) {
        // These verbs have no answer files, so the script prints nothing and exits 0, which the
        // command turns into null.
        EXPECT_EQ(json::write(call(name)), R"({"ok":null})") << name;
    }
    EXPECT_TRUE(called("install --tree " + (root_ / "tree").string())) << calls();
    for (const char* verb : {"status", "remove", "start", "stop"}) {
        EXPECT_TRUE(called(verb)) << verb;
    }
    // HOME, XDG_DATA_HOME and the bus address, nothing else (what the
    // shell sets itself aside).
    std::string seen;
    // The script sorts its environment before saving it, so the lines can be compared as one
    // string in a fixed order. PELKO_NOT_FOR_THE_LAUNCHER, set in SetUp, would show up here if it
    // were passed on.
    std::istringstream env(slurp(control_ / "status.env"));
    for (std::string line; std::getline(env, line);) {
        if (!line.starts_with("PWD=") && !line.starts_with("PATH=") &&
            !line.starts_with("SHLVL=") && !line.starts_with("_=")) {
            seen += line + "\n";
        }
    }
    EXPECT_EQ(seen, "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus\nHOME=" + home_.string() +
                        "\nXDG_DATA_HOME=" + (home_ / "data").string() + "\n");
    const auto text = log();
    EXPECT_NE(text.find("the hub was installed on this computer"), std::string::npos);
    EXPECT_NE(text.find("the hub on this computer was told to stop"), std::string::npos);

    // A status whose installed is a string, and a launcher that fails with
    // nothing on its error stream.
    answer("status", R"({"installed":"yes","running":false})");
    EXPECT_EQ(err_code(call("local_hub_status")), "failed");
    answer("start", "", 1);
    // Exit 1 with an empty error stream still leaves two log lines: one with a substitute for the
    // launcher's cause, one naming the change that failed.
    EXPECT_EQ(err_code(call("local_hub_start")), "failed");
    EXPECT_NE(log().find("pelko-local-hub: it gave no cause"), std::string::npos);
    EXPECT_NE(log().find("the hub did not start: failed"), std::string::npos);
}

TEST_F(LocalHub, RefusesOtherViewsAMissingHubAndARelativeHome) {
    for (const char* name :
         {"local_hub_carried", "local_hub_status", "local_hub_install", "local_hub_remove",
          "local_hub_start", "local_hub_stop", "local_hub_account", "local_hub_key_save"}) {
        EXPECT_EQ(err_code(call(name, "{}", "web-view-1")), "caller") << name;
    }
    // These two commands take arguments. They get well-formed ones here, so only the view can be
    // the reason for the refusal.
    EXPECT_EQ(err_code(call("local_hub_totp_new", R"({"name":"alice"})", "web-view-1")), "caller");
    EXPECT_EQ(
        err_code(call("local_hub_account_create",
                      R"({"account":{"name":"a","password":"p","secret":"A","code":"123456"}})",
                      "web-view-1")),
        "caller");
    // The script creates this file on its first run, so its absence shows that no launcher was
    // started.
    EXPECT_FALSE(fs::exists(control_ / "calls"));
    EXPECT_EQ(log(), "") << "a caller refusal is not logged";

    ::setenv("HOME", "home", 1);
    for (const char* name :
         {"local_hub_status", "local_hub_install", "local_hub_account", "local_hub_key_save"}) {
        EXPECT_EQ(err_code(call(name)), "no-home") << name;
    }
    ::setenv("HOME", home_.c_str(), 1);

    fs::remove(root_ / "tree/bin/postgres");
    // A missing hub is an ordinary answer to this question, while the commands that need the hub
    // fail with not-carried.
    EXPECT_EQ(json::write(call("local_hub_carried")), R"({"ok":false})");
    for (const char* name : {"local_hub_status", "local_hub_install", "local_hub_account"}) {
        EXPECT_EQ(err_code(call(name)), "not-carried") << name;
    }
    EXPECT_FALSE(fs::exists(control_ / "calls"));
    // The refused installs must not leave the change flag set, or every later change would be
    // answered with busy.
    EXPECT_FALSE(states_.local_hub_changing->load());
}

TEST_F(LocalHub, RunsOneChangeAtATime) {
    answer("status", R"({"installed":false,"running":false})");
    // The script records its call before it looks for this file, so once the call is seen below,
    // the first install is known to be running and stays so until the file is removed.
    put(control_ / "install.wait", "");
    auto first = start("local_hub_install");
    ASSERT_TRUE(pump_until([&] { return called("install --tree " + (root_ / "tree").string()); }));
    EXPECT_EQ(err_code(call("local_hub_install")), "busy");
    EXPECT_EQ(err_code(call("local_hub_stop")), "busy");
    EXPECT_EQ(
        err_code(call("local_hub_account_create",
                      R"({"account":{"name":"a","password":"p","secret":"A","code":"123456"}})")),
        "busy");
    // Reading the status does not count as a change, so it is answered while the install is still
    // held.
    EXPECT_EQ(json::write(call("local_hub_status")),
              R"({"ok":{"installed":false,"running":false}})");
    fs::remove(control_ / "install.wait");
    EXPECT_EQ(json::write(finish(first)), R"({"ok":null})");
    EXPECT_NE(log().find("the hub was not installed: busy"), std::string::npos);
    // Once the first has ended a new change is taken, a failing one too.
    answer("install", "", 1, "pelko-local-hub: initdb failed");
    EXPECT_EQ(err_code(call("local_hub_install")), "failed");
    // The bracket that ends the log line's prefix is part of the search, so the launcher's name
    // must follow it directly. The launcher wrote that name itself, and the next check makes sure
    // it was not put in front a second time.
    EXPECT_NE(log().find("] pelko-local-hub: initdb failed"), std::string::npos) << log();
    EXPECT_EQ(log().find("pelko-local-hub: pelko-local-hub"), std::string::npos) << log();
    // This install fails like the one before it. What counts is that the cause is not busy, so a
    // failed change has given up its hold.
    EXPECT_EQ(json::write(call("local_hub_install")).find("busy"), std::string::npos);
}

// Settings reads the status at every visit: a failure that repeats is
// logged once, a new cause and the first failure after a status that came
// again; a change that fails alike is logged every time.
TEST_F(LocalHub, LogsTheCauseOfARepeatedStatusFailureOnce) {
    // Counts the log lines that consist of exactly this cause: the bracket ties the start, the
    // newline the end.
    const auto lines = [this](std::string_view cause) {
        const auto text = log();
        const std::string line = "] pelko-local-hub: " + std::string(cause) + "\n";
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++n;
        }
        return n;
    };
    answer("status", "", 1, "pelko-local-hub: the supervisor does not answer");
    for (int visit = 0; visit < 3; ++visit) {
        EXPECT_EQ(err_code(call("local_hub_status")), "failed");
    }
    EXPECT_EQ(lines("the supervisor does not answer"), 1u) << log();
    answer("status", "", 1, "pelko-local-hub: the hub folder is not this user's");
    EXPECT_EQ(err_code(call("local_hub_status")), "failed");
    answer("status", "", 1, "pelko-local-hub: the supervisor does not answer");
    EXPECT_EQ(err_code(call("local_hub_status")), "failed");
    EXPECT_EQ(lines("the hub folder is not this user's"), 1u) << log();
    // The cause came back after a different one, so it is logged again: one line from the three
    // visits and one from now. Only the latest cause is compared, not all those seen so far.
    EXPECT_EQ(lines("the supervisor does not answer"), 2u) << log();
    answer("status", R"({"installed":false,"running":false})");
    EXPECT_EQ(json::write(call("local_hub_status")),
              R"({"ok":{"installed":false,"running":false}})");
    answer("status", "", 1, "pelko-local-hub: the supervisor does not answer");
    EXPECT_EQ(err_code(call("local_hub_status")), "failed");
    // The good status in between made the log forget the last cause, so the same text counts as
    // new and the total goes from 2 to 3.
    EXPECT_EQ(lines("the supervisor does not answer"), 3u) << log();

    answer("start", "", 1, "pelko-local-hub: the supervisor does not answer");
    EXPECT_EQ(err_code(call("local_hub_start")), "failed");
    EXPECT_EQ(err_code(call("local_hub_start")), "failed");
    // Two failed starts add a line each, 3 + 2 = 5, although the status had just failed with the
    // same cause.
    EXPECT_EQ(lines("the supervisor does not answer"), 5u) << log();
}

#ifdef PELKO_LOCAL_HUB_BINARY
// Run as root, the built launcher refuses every verb: the answer says so,
// and the log names why once, with the launcher's name once, however often
// Settings asks.
TEST_F(LocalHub, SaysOnceWhyTheLauncherRefusesRoot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the launcher refuses only root";
    }
    fs::copy_file(PELKO_LOCAL_HUB_BINARY, root_ / "programs/pelko-local-hub",
                  fs::copy_options::overwrite_existing);
    for (int visit = 0; visit < 3; ++visit) {
        EXPECT_EQ(err_code(call("local_hub_status")), "root");
    }
    commands::Context context{&rt_, &states_, {}};
    // The update gives no reply to wait for, so its end is read from the log.
    local_hub::update_at_start(context);
    ASSERT_TRUE(pump_until([&] {
        return log().find("the hub's programs were not updated: root") != std::string::npos;
    })) << log();
    EXPECT_EQ(err_code(call("local_hub_start")), "root");
    const auto text = log();
    const std::string line =
        "] pelko-local-hub: the hub runs as its user, not as root: log in as the user the hub is "
        "for and run pelko-local-hub as them\n";
    const auto first = text.find(line);
    EXPECT_NE(first, std::string::npos) << text;
    // Once for the reads, once for the start.
    const auto second = text.find(line, first + 1);
    EXPECT_NE(second, std::string::npos) << text;
    // The third search must find nothing, which makes the count exactly two: the three status
    // reads share one line, the start adds its own, and the update adds none.
    EXPECT_EQ(text.find(line, second + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("pelko-local-hub: pelko-local-hub"), std::string::npos) << text;
}
#endif

TEST_F(LocalHub, MakesTheAccountAndAsksBeforeReplacingIt) {
    const std::string account =
        R"({"account":{"name":"alice","password":"pass word","secret":"jbswy3dpehpk3pxp","code":"123456"}})";
    // Argument refusals run nothing.
    for (const char* bad :
         {R"({"account":{"name":"-alice","password":"p","secret":"A","code":"123456"}})",
          R"({"account":{"name":"alice","password":"p\nq","secret":"A","code":"123456"}})",
          R"({"account":{"name":"alice","password":"p","secret":"A1","code":"123456"}})",
          R"({"account":{"name":"alice","password":"p","secret":"A","code":"12345"}})"}) {
        // Each entry spoils one field: a name that begins with a hyphen, a password with a line
        // break, a secret with the digit 1, which base32 does not have, and a code of five digits.
        EXPECT_EQ(err_code(call("local_hub_account_create", bad)), "argument") << bad;
    }
    EXPECT_EQ(err_code(call("local_hub_totp_new", R"({"name":"al ice"})")), "argument");
    EXPECT_FALSE(fs::exists(control_ / "calls"));

    // No account: no dialog, the three lines on standard input.
    answer("account-status", "null");
    EXPECT_EQ(json::write(call("local_hub_account")), R"({"ok":null})");
    answer("account-totp-new", R"({"secret":"ABC","uri":"otpauth://totp/pelko:alice?secret=ABC"})");
    EXPECT_EQ(json::write(call("local_hub_totp_new", R"({"name":"alice"})")),
              R"({"ok":{"secret":"ABC","uri":"otpauth://totp/pelko:alice?secret=ABC"}})");
    answer("account-create", "");
    EXPECT_EQ(json::write(call("local_hub_account_create", account)), R"({"ok":null})");
    // Password, secret and code go one to a line, which is why a line break in the password is
    // refused above. The secret arrives in the lower case it was given in.
    EXPECT_EQ(slurp(control_ / "account-create.stdin"), "pass word\njbswy3dpehpk3pxp\n123456\n");
    EXPECT_TRUE(called("account create alice"));
    // The password may travel on standard input only, so it is looked for in the recorded
    // arguments and in the environment.
    EXPECT_EQ(calls().find("pass word"), std::string::npos);
    EXPECT_EQ(slurp(control_ / "account-create.env").find("pass"), std::string::npos);

    // An account: the dialog asks; declined, then asked again within the
    // pause, then after it.
    answer("account-status", R"({"name":"alice","totp":true})");
    EXPECT_EQ(json::write(call("local_hub_account")), R"({"ok":{"name":"alice","totp":true}})");
    // Drops the record of the account made above; otherwise its line would satisfy the checks for
    // the next two attempts.
    fs::remove(control_ / "calls");
    auto declined = start("local_hub_account_create", account);
    EXPECT_EQ(answer_dialog(GTK_RESPONSE_CANCEL), "Recover the account");
    EXPECT_EQ(err_code(finish(declined)), "cancelled");
    // Within the pause after a refusal the command answers busy by itself, and no dialog is
    // opened.
    EXPECT_EQ(err_code(call("local_hub_account_create", account)), "busy");
    EXPECT_EQ(open_dialog(), nullptr);
    EXPECT_FALSE(called("account create alice"));
    {
        // Moves the time of the refusal 61 s back instead of waiting. The braces release the lock
        // before the loop turns again, since the command needs the same state.
        std::lock_guard guard(states_.replacements->lock);
        *states_.replacements->declined -= 61s;
    }
    auto confirmed = start("local_hub_account_create", account);
    answer_dialog(GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(json::write(finish(confirmed)), R"({"ok":null})");
    EXPECT_TRUE(called("account create alice"));

    // The hub refuses: exit 2, its error stream (which echoes the secret)
    // reaches no log line and no answer.
    {
        std::lock_guard guard(states_.replacements->lock);
        // No refusal is on record from here on, so the pause cannot answer in place of the
        // launcher.
        states_.replacements->declined.reset();
    }
    answer("account-status", "null");
    answer("account-create", "", 2, "wrong code for secret jbswy3dpehpk3pxp\n");
    const auto refused = call("local_hub_account_create", account);
    // Exit code 2 becomes refused, where exit code 1 gives failed in the other tests.
    EXPECT_EQ(err_code(refused), "refused");
    EXPECT_EQ(json::write(refused).find("jbswy3"), std::string::npos);
    const auto text = log();
    // The line keeps the command and the exit code but not the error stream, unlike the other
    // failures, whose cause is copied to the log.
    EXPECT_NE(text.find("pelko-local-hub account create: refused (the program exited with a "
                        "failure; exit code Some(2))"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("the operator account was not made: refused"), std::string::npos);
    EXPECT_EQ(text.find("jbswy3"), std::string::npos);
    EXPECT_EQ(text.find("pass word"), std::string::npos);

    // Outputs of the wrong form.
    answer("account-status", R"({"name":"alice","totp":"yes"})");
    EXPECT_EQ(err_code(call("local_hub_account")), "failed");
    answer("account-totp-new", R"({"secret":"ABC","uri":"otpauth://hotp/pelko:alice"})");
    // The output is valid JSON with both members, but the address is of the hotp kind and not
    // totp, so it is not handed on.
    EXPECT_EQ(err_code(call("local_hub_totp_new", R"({"name":"alice"})")), "failed");
    EXPECT_FALSE(states_.local_hub_changing->load());
}

TEST_F(LocalHub, SavesACopyOfTheKeyWhereTheOperatorChooses) {
    // Lies under the XDG_DATA_HOME that SetUp sets.
    const fs::path key = home_ / "data/pelko/hub/vault.key";
    // Without a key file the command fails before it asks where to save, so no dialog is left open
    // for the next step.
    EXPECT_EQ(err_code(call("local_hub_key_save")), "no-key");
    EXPECT_EQ(open_dialog(), nullptr);
    put(key, "the key");

    auto cancelled = start("local_hub_key_save");
    answer_dialog(GTK_RESPONSE_CANCEL);
    // Closing the dialog is a choice and not an error: the reply is ok with false, and true stands
    // for a saved copy.
    EXPECT_EQ(json::write(finish(cancelled)), R"({"ok":false})");

    const fs::path copy = root_ / "saved/pelko-hub-key";
    // The folder must exist beforehand, as the chooser is pointed at it and has to read it.
    fs::create_directories(copy.parent_path());
    auto saved = start("local_hub_key_save");
    answer_dialog(GTK_RESPONSE_ACCEPT, copy);
    EXPECT_EQ(json::write(finish(saved)), R"({"ok":true})");
    EXPECT_EQ(slurp(copy), "the key");
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // The mask drops the file type bits. What is left must be read and write for the owner alone,
    // since the copy is as secret as the key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The link leads to the key itself, so writing through it would overwrite the original. The
    // command must refuse and leave the link in place.
    fs::create_symlink(key, root_ / "saved/link");
    auto onto_link = start("local_hub_key_save");
    answer_dialog(GTK_RESPONSE_ACCEPT, root_ / "saved/link");
    EXPECT_EQ(err_code(finish(onto_link)), "destination");
    EXPECT_TRUE(fs::is_symlink(root_ / "saved/link"));
    const auto text = log();
    EXPECT_NE(text.find("a copy of the hub's key was saved"), std::string::npos);
    EXPECT_NE(text.find("the hub's key was not saved: destination"), std::string::npos);
    // The key's content is the text "the key", which must not end any log line.
    EXPECT_EQ(text.find("the key\n"), std::string::npos);
}

TEST_F(LocalHub, UpdatesAnInstalledHubAtStart) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"updated":true})", "the hub on this computer got the programs of this version"},
        {R"({"updated":false,"older":true})",
         "the hub on this computer has programs of a higher version; they stay"},
        {"{}", "the hub's programs were not updated: failed"},
    };
    commands::Context context{&rt_, &states_, {}};
    for (const auto& [output, line] : cases) {
        answer("update", output, 0, "pelko-local-hub: not updated: the same version");
        local_hub::update_at_start(context);
        ASSERT_TRUE(pump_until([&] {
            // Both must hold before the next case: the line shows the outcome, and a flag still
            // set would make the next update be skipped.
            return log().find(line) != std::string::npos && !states_.local_hub_changing->load();
        })) << line;
    }
    EXPECT_TRUE(called("update --tree " + (root_ / "tree").string()));
    // While a change runs the update is not tried.
    fs::remove(control_ / "calls");
    states_.local_hub_changing->store(true);
    local_hub::update_at_start(context);
    // Cleared right after the call, so this relies on update_at_start looking at the flag before
    // it returns.
    states_.local_hub_changing->store(false);
    EXPECT_FALSE(fs::exists(control_ / "calls"));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Returns false without a display, where gtk_init would end the program itself. GoogleTest has
    // already taken its own flags out of the arguments by now.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
