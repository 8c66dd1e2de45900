// Keep-awake: the saved choice, the battery reading from a power-supply
// folder of the test's own, the lid readiness and the control's refresh
// with a scripted inhibitor that records its arguments and lives until it
// is ended.

#include "stay_awake/stay_awake.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "../support/printing.hpp"
#include "commands.hpp"
#include "json/write.hpp"
#include "states.hpp"

namespace {

using pelko_desktop::test_printing::failure_of;

using namespace pelko_desktop::stay_awake;
namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed when the statement ends and the text is
// on disk before the next line reads it. An existing file is truncated, which lets a test rewrite
// one value in place. Missing parent folders are made first because an ofstream does not create
// them.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file that is missing or cannot be opened reads as an empty string, without an error. The
// polling in the logind test depends on this, since it may look before the record has been
// written.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StayAwake, ReadsAndWritesTheSavedChoice) {
    // A choice needs a level it knows: an unknown or absent level gives nothing, even when a floor
    // is present. The floor is optional, and a missing or null one means none. Floors out of range
    // are moved to the nearest end of 5 to 95, so 3 becomes 5 and 99 becomes 95. The array form
    // carries the same two values by position.
    const std::pair<const char*, std::optional<Wanted>> cases[] = {
        {R"({"level":"awake","batteryFloor":20})", Wanted{Level::Awake, 20}},
        {R"({"level":"lid-closed"})", Wanted{Level::LidClosed, std::nullopt}},
        {R"({"level":"off","batteryFloor":null,"other":1})", Wanted{Level::Off, std::nullopt}},
        {R"(["awake",3])", Wanted{Level::Awake, 5}},
        {R"({"level":"awake","batteryFloor":99})", Wanted{Level::Awake, 95}},
        {R"({"level":"sleep"})", std::nullopt},
        {R"({"batteryFloor":20})", std::nullopt},
        {"corrupt", std::nullopt},
    };
    for (const auto& [text, wanted] : cases) {
        EXPECT_EQ(saved::parse(text), wanted) << text;
    }
    // Writing names both keys, with null for no floor, although parse also accepts text where the
    // floor is left out. The second line also pins the default Wanted as off without a floor,
    // which the load checks below compare against.
    EXPECT_EQ(saved::write(Wanted{Level::Awake, 20}), R"({"level":"awake","batteryFloor":20})");
    EXPECT_EQ(saved::write(Wanted{}), R"({"level":"off","batteryFloor":null})");

    char pattern[] = "/tmp/pelko-stay-awake-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    // The config folder does not exist yet, so loading has to fall back to the default choice, and
    // the save after it has to create the folder itself.
    EXPECT_EQ(saved::load(root / "config"), Wanted{});
    ASSERT_TRUE(saved::save(root / "config", Wanted{Level::LidClosed, 30}));
    EXPECT_EQ(slurp(root / "config/stay-awake.json"),
              R"({"level":"lid-closed","batteryFloor":30})");
    // A successful save leaves nothing under the name it writes first, so a reader of the folder
    // finds the finished file alone.
    EXPECT_FALSE(fs::exists(root / "config/stay-awake.json.new"));
    EXPECT_EQ(saved::load(root / "config"), (Wanted{Level::LidClosed, 30}));
    // A damaged file loads as the default, just as a missing one does: parse gives nothing for it
    // and load turns that into off.
    put(root / "config/stay-awake.json", "{corrupt");
    EXPECT_EQ(saved::load(root / "config"), Wanted{});
    fs::remove_all(root);
}

// The saved choice goes nowhere another local user could lead it: not
// through a link planted for it or for the file it is written to first,
// nor into a configuration folder that is a link or that user's (made so
// by root, where the test runs as root). A folder of the user's own that
// others could write is narrowed to its owner.
TEST(StayAwake, SavesTheChoiceThroughNothingAnotherUserPlanted) {
    constexpr uid_t other = 1234;
    char pattern[] = "/tmp/pelko-stay-awake-planted-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path scratch = pattern;
    // One row is one arrangement of the folder and the result save must report for it. The plant
    // functions capture nothing, so they convert to plain function pointers and get the paths they
    // need as arguments.
    struct Case {
        const char* what;
        bool as_root;
        void (*plant)(const fs::path& config, const fs::path& victim, const fs::path& elsewhere);
        bool saved;
    };
    const Case cases[] = {
        {"the file written first a link to the user's file", false,
         [](const fs::path& config, const fs::path& victim, const fs::path&) {
             fs::create_directories(config);
             // Writing through this link would overwrite the victim. The row expects the save to
             // succeed all the same, so the link must be taken out of the way and not followed or
             // treated as a failure.
             fs::create_symlink(victim, config / "stay-awake.json.new");
         },
         true},
        {"the saved choice a link to the user's file", false,
         [](const fs::path& config, const fs::path& victim, const fs::path&) {
             fs::create_directories(config);
             // Here the link stands at the final name. The save must end with a regular file in
             // its place, which the is_symlink check below confirms, while the link's target keeps
             // its text.
             fs::create_symlink(victim, config / "stay-awake.json");
         },
         true},
        {"the configuration folder a link", false,
         [](const fs::path& config, const fs::path&, const fs::path& elsewhere) {
             // A link in place of the folder is refused outright, unlike a link in place of a
             // file. The elsewhere folder must stay empty, so not even the file written first may
             // appear there.
             fs::create_directory_symlink(elsewhere, config);
         },
         false},
        {"the configuration folder another user's", true,
         [](const fs::path& config, const fs::path&, const fs::path&) {
             fs::create_directories(config);
             // Giving a folder away takes root, hence the as_root flag on this row. A failed
             // ASSERT inside the lambda leaves the lambda alone, and the loop then carries on with
             // the save.
             ASSERT_EQ(::chown(config.c_str(), other, other), 0);
         },
         false},
        {"the user's configuration folder open to others", false,
         [](const fs::path& config, const fs::path&, const fs::path&) {
             fs::create_directories(config);
             // The mode is set with chmod because the one create_directories gives is cut down by
             // the umask, which would usually remove the write bits this row needs.
             ASSERT_EQ(::chmod(config.c_str(), 0777), 0);
         },
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The row is passed over with continue and not GTEST_SKIP, which would end the whole test
        // and lose the rows after it.
        if (c.as_root && ::geteuid() != 0) {
            continue;
        }
        // Each row that runs gets a numbered folder of its own, so what one row plants cannot
        // affect the next.
        const fs::path root = scratch / std::to_string(++n);
        const fs::path config = root / "app.pelko.desktop", victim = root / "victim",
                       elsewhere = root / "elsewhere";
        fs::create_directories(elsewhere);
        put(victim, "the user's own");
        c.plant(config, victim, elsewhere);
        EXPECT_EQ(saved::save(config, Wanted{Level::Awake, 20}), c.saved);
        // These two checks hold for refused and successful saves alike: a save that reports
        // failure must not have written through the link before giving up.
        EXPECT_EQ(slurp(victim), "the user's own");
        EXPECT_TRUE(fs::is_empty(elsewhere));
        if (c.saved) {
            EXPECT_FALSE(fs::is_symlink(config / "stay-awake.json"));
            EXPECT_EQ(slurp(config / "stay-awake.json"), R"({"level":"awake","batteryFloor":20})");
            struct stat st {};
            // lstat describes the entry itself. With stat, a link left in place would be reported
            // with its target's mode and could pass.
            ASSERT_EQ(::lstat(config.c_str(), &st), 0);
            // The mask 022 covers writing by group and others, so a folder planted as 0777 passes
            // once it is, say, 0755 or 0700. The file is held to exactly 0600, readable and
            // writable by its owner alone.
            EXPECT_EQ(st.st_mode & 022, 0u);
            ASSERT_EQ(::lstat((config / "stay-awake.json").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
    fs::remove_all(scratch);
}

TEST(StayAwake, ReadsTheBatteryAndTheLid) {
    // The first percent sign decides: in the row with two, no digit stands before the first one,
    // so the later 40% is not used. Values above 100 are refused. For 300 this also matters for
    // the type, since cutting it to eight bits would give 44, a believable charge. Leading zeros
    // are accepted, so 007% is 7.
    const std::pair<const char*, std::optional<std::uint8_t>> percents[] = {
        {"Now drawing from 'Battery Power'\n -InternalBattery-0 85%; discharging", 85},
        {"100%", 100},
        {"101%", std::nullopt},
        {"300%", std::nullopt},
        {"x% 40%", std::nullopt},
        {"no sign", std::nullopt},
        {"007%", 7},
    };
    for (const auto& [text, value] : percents) {
        EXPECT_EQ(power::percent_in(text), value) << text;
    }

    char pattern[] = "/tmp/pelko-power-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    // Lays out one supply as the kernel does, with one small file per property. A null scope or
    // capacity leaves that file out. Calling it again for the same name rewrites the files given
    // but does not delete an optional one from an earlier call.
    const auto supply = [&root](const std::string& name, const char* type, const char* scope,
                                const char* status, const char* capacity) {
        put(root / name / "type", std::string(type) + "\n");
        if (scope) {
            put(root / name / "scope", scope);
        }
        put(root / name / "status", std::string(status) + "\n");
        if (capacity) {
            put(root / name / "capacity", std::string(capacity) + "\n");
        }
    };
    Platform platform;
    platform.power_supplies = root;
    supply("AC", "Mains", nullptr, "", nullptr);
    supply("BAT0", "Battery", "System", "Charging", "30");
    supply("mouse", "Battery", "Device", "Discharging", "10");
    supply("BAT2", "Battery", nullptr, "Discharging", "x");
    // No supply counts yet: AC is not a battery, BAT0 is charging, the mouse's battery has the
    // scope of a device and not of the computer, and the capacity of BAT2 is not a number.
    EXPECT_FALSE(power::read(platform).on_battery);
    supply("BAT0", "Battery", "System", "Discharging", "70");
    // With BAT0 at 70 and BAT1 at 40 both discharging, the reading is the lower, 40. The mouse's
    // 10 would be lower still, so the result also shows that it is left out. The leading plus sign
    // is accepted, and a missing scope counts as the computer's own battery.
    supply("BAT1", "Battery", nullptr, "Discharging", "+40");
    const auto reading = power::read(platform);
    EXPECT_TRUE(reading.on_battery);
    EXPECT_EQ(reading.percent, 40);
    // A computer without the power-supply folder reads as not on battery, so a floor cannot pause
    // anything there.
    platform.power_supplies = root / "missing";
    EXPECT_FALSE(power::read(platform).on_battery);
    fs::remove_all(root);

    // The desktop variable is a colon-separated list. An entry has to be KDE as a whole, in either
    // case: ubuntu:kde matches by its second entry, while KDEX merely begins with the letters and
    // does not.
    const std::pair<const char*, Lid> desktops[] = {
        {"", Lid::Ready},
        {"GNOME", Lid::Ready},
        {"KDE:Plasma", Lid::Unsupported},
        {"ubuntu:kde", Lid::Unsupported},
        {"KDEX", Lid::Ready},
    };
    for (const auto& [desktop, lid] : desktops) {
        platform.desktop = desktop;
        EXPECT_EQ(lid_readiness(platform), lid) << desktop;
    }
}

// Gives each test a Control whose inhibitor, power supplies and config folder all lie in one
// temporary folder, so neither the real systemd-inhibit nor the computer's battery has a part in
// it. Until battery() is called there is no power folder, which reads as being on mains.
class Holders : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pelko-holders-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Records its arguments under its pid, then waits to be ended.
        put(root_ / "inhibit", "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"" + (root_ / "held").string() +
                                   ".$$\"\nexec sleep 1000\n");
        // A file made by put is not executable, and without this the script could not be started.
        // Its exec keeps the shell's pid, so the process the control ends is the sleeper itself,
        // and each holder's record has a name of its own.
        fs::permissions(root_ / "inhibit", fs::perms(0755));
        control_.platform.systemd_inhibit = (root_ / "inhibit").string();
        // A fixed pid makes the recorded argument line predictable, so the test can compare it
        // whole.
        control_.platform.pid = 4242;
        control_.platform.power_supplies = root_ / "power";
        control_.config_folder = root_ / "config";
    }
    void TearDown() override {
        // The holders are ended before the folder goes. One left behind would sleep on for up to
        // 1000 seconds after the test.
        control_.drop_all();
        fs::remove_all(root_);
    }
    void battery(const char* status, int percent) {
        put(root_ / "power/BAT0/type", "Battery");
        put(root_ / "power/BAT0/status", status);
        put(root_ / "power/BAT0/capacity", std::to_string(percent));
    }
    // Comparing the status as JSON text checks the key names, their order and the nulls along with
    // the values, which is the form the commands send out.
    std::string status(const Status& s) { return json::write(to_json(s)); }
    // Counts holders started, not holders alive: ending one leaves its file behind. The lines are
    // sorted because a directory is listed in no fixed order.
    std::vector<std::string> held() const {
        std::vector<std::string> lines;
        for (const auto& e : fs::directory_iterator(root_)) {
            if (e.path().filename().string().starts_with("held.")) {
                lines.push_back(slurp(e.path()));
            }
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    fs::path root_;
    Control control_;
};

TEST_F(Holders, HoldsWhatTheLevelAsks) {
    EXPECT_EQ(status(control_.refresh()),
              R"({"level":"off","batteryFloor":null,"held":"off","pause":null,"lid":"ready"})");
    EXPECT_FALSE(control_.idle);

    auto awake = choose(control_, Level::Awake);
    ASSERT_TRUE(awake);
    EXPECT_EQ(status(*awake),
              R"({"level":"awake","batteryFloor":null,"held":"awake","pause":null,"lid":"ready"})");
    ASSERT_TRUE(control_.idle);
    // The command run under the lock is a tail that prints nothing and, through --pid, ends by
    // itself once process 4242 is gone. A real lock therefore does not outlast the application
    // even if that ends without releasing it.
    EXPECT_EQ(held(), std::vector<std::string>{"--what=sleep --who=Pelko --why=Stay awake "
                                               "--mode=block tail --pid=4242 -f /dev/null\n"});

    auto lid = choose(control_, Level::LidClosed);
    ASSERT_TRUE(lid);
    EXPECT_EQ(lid->held, Level::LidClosed);
    ASSERT_TRUE(control_.lid_hold);
    // The lid level adds a second holder and keeps the first, hence two records. After sorting,
    // handle-lid-switch comes before sleep, so the lid's record is at index 0.
    EXPECT_EQ(held().size(), 2u);
    EXPECT_NE(held()[0].find("--what=handle-lid-switch"), std::string::npos);

    // A holder ended from outside is replaced at the next refresh.
    const pid_t first = control_.idle->pid;
    ::kill(first, SIGKILL);
    siginfo_t info{};
    // SIGKILL takes effect at some later moment, so without this wait the refresh could still find
    // the holder running and keep it. WNOWAIT leaves the exit status in place for the control to
    // collect when it checks its child.
    ASSERT_EQ(::waitid(P_PID, first, &info, WEXITED | WNOWAIT), 0);  // dead, not yet reaped
    EXPECT_EQ(control_.refresh().held, Level::LidClosed);
    ASSERT_TRUE(control_.idle);
    EXPECT_NE(control_.idle->pid, first);

    // KDE handles the lid itself.
    control_.platform.desktop = "KDE:Plasma";
    // The wish stays lid-closed while what is held drops to awake, and the pause gives the reason
    // for the difference. The lid holder is ended, and the holder against sleep goes on.
    auto kde = control_.refresh();
    EXPECT_EQ(
        status(kde),
        R"({"level":"lid-closed","batteryFloor":null,"held":"awake","pause":"lid-not-ready","lid":"unsupported"})");
    EXPECT_FALSE(control_.lid_hold);
    control_.platform.desktop = "";

    // Off ends both.
    const pid_t idle = control_.idle->pid;
    ASSERT_TRUE(choose(control_, Level::Off));
    EXPECT_FALSE(control_.idle);
    EXPECT_FALSE(control_.lid_hold);
    // Signal 0 delivers nothing and just tests whether the process exists. An ended child that has
    // not been reaped still counts as existing, so this shows that the control has also collected
    // it.
    EXPECT_NE(::kill(idle, 0), 0) << "the holder is gone";

    // No inhibitor program: nothing held.
    control_.platform.systemd_inhibit = (root_ / "missing").string();
    // The choice is accepted although nothing can be started for it. The status tells the two
    // apart: the level is what was asked for, held is what is in force.
    auto none = choose(control_, Level::LidClosed);
    ASSERT_TRUE(none);
    EXPECT_EQ(
        status(*none),
        R"({"level":"lid-closed","batteryFloor":null,"held":"off","pause":"unavailable","lid":"ready"})");
    EXPECT_FALSE(control_.lid_hold);
}

TEST_F(Holders, PausesBelowTheBatteryFloorUntilOnMains) {
    ASSERT_TRUE(choose(control_, Level::Awake));
    // A floor below the range is raised to 5 and not refused, the same rule that parse applies to
    // the saved file.
    auto floor = set_floor(control_, 3);
    ASSERT_TRUE(floor);
    EXPECT_EQ(floor->battery_floor, 5);
    ASSERT_TRUE(set_floor(control_, 20));
    // Traces the pause with a floor of 20: 19 on battery starts it, 25 on battery does not end it,
    // and charging at the same 25 does. The power source ends the pause, not the percentage.
    battery("Discharging", 19);
    auto low = control_.refresh();
    EXPECT_EQ(
        status(low),
        R"({"level":"awake","batteryFloor":20,"held":"off","pause":"low-battery","lid":"ready"})");
    EXPECT_FALSE(control_.idle);
    battery("Discharging", 25);
    EXPECT_EQ(control_.refresh().pause, Pause::LowBattery) << "the pause holds on battery";
    battery("Charging", 25);
    EXPECT_EQ(control_.refresh().held, Level::Awake);
    battery("Discharging", 19);
    EXPECT_EQ(control_.refresh().pause, Pause::LowBattery);
    // The charge goes back above the floor before the new choice. At 19 that choice would be
    // paused again at once, and the cleared latch would not show. Choosing the level already in
    // force is enough to clear it.
    battery("Discharging", 25);
    // A change clears the latch.
    auto again = choose(control_, Level::Awake);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->held, Level::Awake);
    EXPECT_EQ(again->pause, std::nullopt);
    auto cleared = set_floor(control_, std::nullopt);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->battery_floor, std::nullopt);
}

TEST_F(Holders, KeepsTheControlWhenTheChoiceCannotBeSaved) {
    ASSERT_TRUE(choose(control_, Level::Awake));
    // A regular file where a parent folder is needed makes the save fail for root as well, which
    // removing write permission would not.
    put(root_ / "blocker", "a file");
    control_.config_folder = root_ / "blocker/config";
    EXPECT_EQ(failure_of(choose(control_, Level::LidClosed)), Error::Unsaved);
    // The choice is saved before it takes effect: after a failed save the old level still stands
    // and no holder for the lid has been started.
    EXPECT_EQ(control_.wanted.level, Level::Awake);
    EXPECT_FALSE(control_.lid_hold);
}

}  // namespace

namespace commands_test {

using namespace pelko_desktop;

// The five commands through the router, with systemd-inhibit finding no
// logind on a system bus that is not there.
TEST(StayAwakeCommands, AnswerStatusesAndRefusals) {
    char pattern[] = "/tmp/pelko-stay-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    // The runtime starts after the environment is set, because changing the environment while
    // another thread reads it is undefined. It is declared before the router, as are the states,
    // since the router's context points at both and must be destroyed first.
    runtime::Runtime rt(runtime::RuntimeOptions{.workers = 1});
    States states;
    // The background check keeps a copy of the event sender past the test:
    // what it records lives on the heap.
    struct Events {
        std::mutex lock;
        std::vector<std::string> lines;
    };
    auto events = std::make_shared<Events>();
    commands::Router router(commands::Context{
        &rt, &states, [events](std::string_view name, json::Value payload) {
            // The sender may be called from a worker thread or the background check while the test
            // reads the lines, so both sides take the lock.
            std::lock_guard guard(events->lock);
            events->lines.push_back(std::string(name) + " " + json::write(payload));
        }});
    add_commands(router);
    // Turns the router's callback into a blocking call that returns the envelope as text. The
    // callback may refer to the local promise because get does not return before the promise is
    // set. There is no time limit, so a command that never answers hangs the test.
    const auto call = [&router](std::string name, std::string args, std::string view = "main") {
        std::promise<std::string> reply;
        auto replied = reply.get_future();
        EXPECT_TRUE(router.handle(
            std::move(name), args, std::move(view),
            [&reply](commands::Outcome o) { reply.set_value(commands::envelope(o)); }));
        return replied.get();
    };
    EXPECT_NE(call("stay_awake_read", "{}").find("\"shell\""), std::string::npos)
        << "not managed before start";
    start(router.context());
    // Starting is what fills the shared state; the same read that was refused above answers with a
    // status from here on.
    ASSERT_TRUE(states.stay_awake);
    EXPECT_EQ(
        call("stay_awake_read", "{}"),
        R"({"ok":{"level":"off","batteryFloor":null,"held":"off","pause":null,"lid":"ready"}})");
    // An inhibitor that cannot reach logind is a pause and not an error: the reply is ok, the
    // level is kept and held stays off.
    EXPECT_EQ(
        call("stay_awake_choose", R"({"level":"awake"})"),
        R"({"ok":{"level":"awake","batteryFloor":null,"held":"off","pause":"unavailable","lid":"ready"}})");
    EXPECT_EQ(
        call("stay_awake_floor", R"({"floor":3})"),
        R"({"ok":{"level":"awake","batteryFloor":5,"held":"off","pause":"unavailable","lid":"ready"}})");
    // Leaving the floor out clears it. A number out of range is treated in two ways: 3 is raised
    // to 5 above, while 300 is refused as a bad argument and changes nothing.
    EXPECT_NE(call("stay_awake_floor", "{}").find("\"batteryFloor\":null"), std::string::npos);
    EXPECT_NE(call("stay_awake_floor", R"({"floor":300})").find("\"shell\""), std::string::npos);
    EXPECT_NE(call("stay_awake_choose", R"({"level":"sleep"})").find("\"shell\""),
              std::string::npos);
    EXPECT_EQ(call("stay_awake_lid_set_up", "{}"),
              R"({"err":{"code":"unsupported","message":"this system has no set-up step"}})");
    // The arguments carry both a level and a floor, so they suit whichever command is called and
    // the refusal can come from the calling view alone.
    for (const char* name : {"stay_awake_read", "stay_awake_choose", "stay_awake_floor",
                             "stay_awake_lid_set_up", "stay_awake_lid_remove"}) {
        EXPECT_NE(call(name, R"({"level":"off","floor":10})", "web-view-1").find("\"caller\""),
                  std::string::npos)
            << name;
    }
    // The last accepted calls were awake and then no floor. The refused sleep and 300, and the off
    // and 10 sent from the other view, have left no trace in the file.
    EXPECT_EQ(slurp(root / "config/app.pelko.desktop/stay-awake.json"),
              R"({"level":"awake","batteryFloor":null})");
    {
        std::lock_guard guard(events->lock);
        // One event for each accepted change, in order: awake, floor 3, floor cleared. Reads and
        // refused calls send none. Index 1 is the floor, already raised to 5.
        ASSERT_EQ(events->lines.size(), 3u);
        EXPECT_EQ(
            events->lines[1],
            R"(stay-awake {"level":"awake","batteryFloor":5,"held":"off","pause":"unavailable","lid":"ready"})");
    }
    // Off again, so that the background check left running does nothing.
    EXPECT_NE(call("stay_awake_choose", R"({"level":"off"})").find("\"held\":\"off\""),
              std::string::npos);
    stop(router.context());
    fs::remove_all(root);
}

// The system's own places: the batteries under /sys/class/power_supply (a
// tmpfs laid over it in a mount namespace of the test's own, see
// desktop_stay_awake_system) and XDG_CURRENT_DESKTOP, read at start.
TEST(StayAwakeSystem, ReadsTheSystemsBatteriesAndDesktop) {
    // Without the variable the test would write into the computer's own /sys. Its presence is the
    // whole signal; the value is not used.
    if (std::getenv("PELKO_POWER_SUPPLY_FIXTURE") == nullptr) {
        GTEST_SKIP() << "runs with a power_supply folder of its own";
    }
    const fs::path power = "/sys/class/power_supply";
    const auto battery = [&power](const char* state, int percent) {
        put(power / "BAT0/type", "Battery");
        put(power / "BAT0/status", state);
        put(power / "BAT0/capacity", std::to_string(percent));
    };
    battery("Discharging", 19);
    char pattern[] = "/tmp/pelko-stay-system-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus", 1);
    ::setenv("XDG_CURRENT_DESKTOP", "KDE:Plasma", 1);
    runtime::Runtime rt(runtime::RuntimeOptions{.workers = 1});
    States states;
    commands::Router router(commands::Context{&rt, &states, {}});
    add_commands(router);
    const auto call = [&router](std::string name, std::string args) {
        std::promise<std::string> reply;
        auto replied = reply.get_future();
        EXPECT_TRUE(router.handle(std::move(name), args, "main", [&reply](commands::Outcome o) {
            reply.set_value(commands::envelope(o));
        }));
        return replied.get();
    };
    start(router.context());
    EXPECT_NE(call("stay_awake_read", "{}").find(R"("lid":"unsupported")"), std::string::npos)
        << "KDE handles the lid itself";
    // The floor goes in first so that the choice of awake is judged against it at once: 19 is
    // below 20. The pause named is low-battery although logind cannot be reached here either.
    ASSERT_NE(call("stay_awake_floor", R"({"floor":20})").find("\"ok\""), std::string::npos);
    EXPECT_NE(call("stay_awake_choose", R"({"level":"awake"})").find(R"("pause":"low-battery")"),
              std::string::npos);
    battery("Discharging", 25);
    EXPECT_NE(call("stay_awake_read", "{}").find(R"("pause":"low-battery")"), std::string::npos)
        << "the pause holds on battery";
    EXPECT_NE(call("stay_awake_choose", R"({"level":"off"})").find("\"held\":\"off\""),
              std::string::npos);
    stop(router.context());
    fs::remove_all(root);
}

}  // namespace commands_test

namespace logind_test {

// The real systemd-inhibit against the logind stand-in (run through
// test/session/with-logind, which names the record).
TEST(StayAwakeLogind, HoldsAndReleasesInhibitorLocks) {
    const char* record_path = std::getenv("PELKO_LOGIND_RECORD");
    if (record_path == nullptr) {
        GTEST_SKIP() << "runs with the logind stand-in";
    }
    const fs::path record = record_path;
    char pattern[] = "/tmp/pelko-logind-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    Control control;
    control.platform = Platform::here();
    // Overrides the desktop of the session the test runs in. Under KDE the lid would be
    // unsupported and the lid level below could not be held.
    control.platform.desktop = "";
    control.config_folder = fs::path(pattern) / "config";
    // The record is written by another process, so the test polls every 20 milliseconds for up to
    // 20 seconds. The newline added to the search keeps a half-written line, or a longer one that
    // starts the same way, from matching.
    const auto until_recorded = [&record](const std::string& line) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (slurp(record).find(line + "\n") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    auto awake = choose(control, Level::Awake);
    ASSERT_TRUE(awake);
    EXPECT_EQ(awake->held, Level::Awake);
    // The record joins the lock's what, who, why and mode with bars, the same four values that
    // systemd-inhibit is given as arguments.
    EXPECT_TRUE(until_recorded("inhibit sleep|Pelko|Stay awake|block")) << slurp(record);
    auto lid = choose(control, Level::LidClosed);
    ASSERT_TRUE(lid);
    EXPECT_EQ(lid->held, Level::LidClosed);
    EXPECT_EQ(lid->pause, std::nullopt);
    EXPECT_TRUE(until_recorded("inhibit handle-lid-switch|Pelko|Stay awake|block"))
        << slurp(record);
    control.drop_all();
    EXPECT_TRUE(until_recorded("released sleep")) << slurp(record);
    EXPECT_TRUE(until_recorded("released handle-lid-switch")) << slurp(record);
    fs::remove_all(pattern);
}

}  // namespace logind_test
