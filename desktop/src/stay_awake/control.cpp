// The keep-awake vocabulary, the holder processes, the battery reading, the
// saved choice and the control's refresh.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <thread>

#include "json/read.hpp"
#include "json/write.hpp"
#include "own_files.hpp"
#include "spawn_attributes.hpp"
#include "stay_awake/stay_awake.hpp"

// Turns the wanted level and battery floor into inhibitor locks, each kept by a child process that
// lives as long as the lock is needed. Control::refresh is the centre: it reads the batteries and
// the desktop's name, decides what may be held, starts or ends the holders to match and reports
// the result as a Status. Choices reach it through change_to, which saves to disk before touching
// the control. Nothing here takes a lock, so callers sharing a Control must hold its mutex. POSIX
// leaves environ to the program to declare; the holders inherit it.
extern char** environ;

namespace pelko_desktop::stay_awake {
namespace {

// A holder must survive this long before its lock counts as taken.
constexpr auto hold_settle = std::chrono::milliseconds(400);
constexpr auto hold_poll = std::chrono::milliseconds(10);
// The time between asking a holder's group to end and killing it.
constexpr auto hold_stop_grace = std::chrono::seconds(1);
constexpr const char* saved_name = "stay-awake.json";

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    // Blank text is settled here, so the search from the end below is sure to find something.
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened reads the same as an empty one, so a supply without a scope
    // file simply has an empty scope.
    if (!in) {
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// These words go to the window and into the saved file, and level_of accepts exactly them.
// Changing one makes files saved with the old word unreadable to parse.
std::string_view word(Level level) {
    switch (level) {
        case Level::Off:
            return "off";
        case Level::Awake:
            return "awake";
        case Level::LidClosed:
            break;
    }
    return "lid-closed";
}

std::string_view word(Pause pause) {
    switch (pause) {
        case Pause::LowBattery:
            return "low-battery";
        case Pause::LidNotReady:
            return "lid-not-ready";
        case Pause::Unavailable:
            break;
    }
    return "unavailable";
}

std::string_view word(Lid lid) {
    switch (lid) {
        case Lid::Ready:
            return "ready";
        case Lid::NeedsSetUp:
            return "needs-set-up";
        case Lid::Unsupported:
            break;
    }
    return "unsupported";
}

// Compares whole words with case, so "Awake" gives nothing.
std::optional<Level> level_of(std::string_view text) {
    for (Level l : {Level::Off, Level::Awake, Level::LidClosed}) {
        if (text == word(l)) {
            return l;
        }
    }
    return std::nullopt;
}

std::uint8_t clamp_floor(unsigned floor) {
    return static_cast<std::uint8_t>(
        std::min<unsigned>(std::max<unsigned>(floor, lowest_floor), highest_floor));
}

json::Value to_json(const Status& s) {
    json::Object o;
    o.insert("level", std::string(word(s.level)));
    // The key is written even without a floor, as null.
    o.insert("batteryFloor",
             s.battery_floor ? json::Value(int(*s.battery_floor)) : json::Value(nullptr));
    o.insert("held", std::string(word(s.held)));
    o.insert("pause", s.pause ? json::Value(std::string(word(*s.pause))) : json::Value(nullptr));
    o.insert("lid", std::string(word(s.lid)));
    return json::Value(std::move(o));
}

std::string_view code(Error error) {
    switch (error) {
        case Error::Caller:
            return "caller";
        case Error::Unsaved:
            return "unsaved";
        case Error::Unsupported:
            return "unsupported";
        case Error::Refused:
            return "refused";
        case Error::Failed:
            break;
    }
    return "failed";
}

std::string_view message(Error error) {
    switch (error) {
        case Error::Caller:
            return "only the main window may change the stay-awake control";
        case Error::Unsaved:
            return "the choice could not be saved";
        case Error::Unsupported:
            return "this system has no set-up step";
        case Error::Refused:
            return "the administrator step was cancelled or did not finish";
        case Error::Failed:
            break;
    }
    return "the stay-awake control could not be changed";
}

Platform Platform::here() {
    Platform p;
    if (const char* desktop = std::getenv("XDG_CURRENT_DESKTOP")) {
        p.desktop = desktop;
    }
    // The process id is what the holders watch, so that they end with the application.
    p.pid = static_cast<std::uint32_t>(::getpid());
    p.uid = static_cast<std::uint32_t>(::getuid());
    return p;
}

// ---- holders ----

std::expected<Hold, std::string> start_hold(const std::string& program,
                                            const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The holder gets /dev/null for its input, output and error, so it neither reads from nor
    // writes to the application's own streams.
    for (int fd = 0; fd < 3; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    // A group of its own lets end_hold signal the holder together with the program it runs,
    // without reaching the application.
    const SpawnAttributes attributes(SpawnAttributes::Group::Own);
    std::vector<char*> argv;
    // The array borrows the strings of program and arguments, which both outlive the spawn call;
    // posix_spawnp wants it closed by a null pointer.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    Hold hold;
    const int rc = ::posix_spawnp(&hold.pid, program.c_str(), &actions, attributes.get(),
                                  argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return std::unexpected(std::string("cannot start"));
    }
    const auto started = std::chrono::steady_clock::now();
    // A successful spawn only says that the program started. An inhibitor that is refused its lock
    // exits soon after, so the holder is watched for the settle time, and an early exit counts as
    // a failure.
    while (std::chrono::steady_clock::now() - started < hold_settle) {
        if (!still_running(hold)) {
            end_hold(hold);
            return std::unexpected(std::string("ended at once"));
        }
        std::this_thread::sleep_for(hold_poll);
    }
    // Catches a holder that ended during the last sleep of the loop.
    if (!still_running(hold)) {
        end_hold(hold);
        return std::unexpected(std::string("ended at once"));
    }
    return hold;
}

// More than a question: when the child has exited, waitpid reaps it, and the Hold is changed to
// record that. A pid of 4000 becomes -4000, which later calls answer with false without waiting on
// a number the system may have given to another process.
bool still_running(Hold& hold) {
    if (hold.pid <= 0) {
        return false;
    }
    int status = 0;
    const pid_t r = ::waitpid(hold.pid, &status, WNOHANG);
    if (r == 0) {
        return true;
    }
    if (r == hold.pid) {
        // Reaped: the group may still hold members, ended with it later.
        hold.pid = -hold.pid;
    }
    return false;
}

void end_hold(Hold& hold) {
    // Gives back the group number in both states: 4000 and the reaped -4000 both give 4000.
    const pid_t group = hold.pid > 0 ? hold.pid : -hold.pid;
    if (group <= 0) {
        return;
    }
    ::kill(-group, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + hold_stop_grace;
    // Stops early once still_running reaps the leader and turns the pid negative. An already
    // reaped hold skips the wait.
    while (hold.pid > 0 && still_running(hold) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(hold_poll);
    }
    ::kill(-group, SIGKILL);
    // The group has been sent SIGKILL by now, whether or not the leader was gone, to reach members
    // that ignored the first signal. A leader not yet reaped is collected here so that it does not
    // stay a zombie; the wait is repeated when a signal interrupts it.
    if (hold.pid > 0) {
        int status = 0;
        while (::waitpid(hold.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    hold.pid = -1;
}

std::expected<Hold, std::string> inhibit(const Platform& platform, std::string_view what) {
    // The lock lasts while systemd-inhibit's child runs. That child is a tail on /dev/null that
    // prints nothing and exits once the application's process is gone, so a crash releases the
    // lock as well.
    return start_hold(
        platform.systemd_inhibit,
        {fmt::format("--what={}", what), "--who=Pelko", "--why=Stay awake", "--mode=block", "tail",
         fmt::format("--pid={}", platform.pid), "-f", "/dev/null"});
}

// ---- battery ----

namespace power {

std::optional<std::uint8_t> percent_in(std::string_view text) {
    const auto sign = text.find('%');
    if (sign == std::string_view::npos) {
        return std::nullopt;
    }
    // Walks back from the first percent sign over the digits before it: "at 85% now" gives 85, and
    // a sign with no digit directly before it gives nothing.
    std::size_t begin = sign;
    while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') {
        --begin;
    }
    if (begin == sign) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (std::size_t i = begin; i < sign; ++i) {
        value = value * 10 + unsigned(text[i] - '0');
        // Leaving as soon as the value passes 255 keeps a long run of digits from overflowing; 101
        // to 255 are turned away after the loop.
        if (value > 255) {
            return std::nullopt;
        }
    }
    if (value > 100) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

Supply supply_at(const fs::path& folder) {
    Supply s;
    s.type = trimmed(read_text(folder / "type"));
    s.scope = trimmed(read_text(folder / "scope"));
    s.status = trimmed(read_text(folder / "status"));
    std::string capacity = trimmed(read_text(folder / "capacity"));
    std::string_view digits = capacity;
    // One leading plus is allowed, so "+85" reads as 85. The limit of three digits keeps stoi
    // within range, and a value such as 101 leaves the capacity unset.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (!digits.empty() && digits.size() <= 3 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int value = std::stoi(std::string(digits));
        if (value <= 100) {
            s.capacity = static_cast<std::uint8_t>(value);
        }
    }
    return s;
}

std::vector<Supply> supplies_under(const fs::path& folder) {
    std::vector<Supply> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that is missing or cannot be read counts as having no supplies, which read then
    // reports as not on battery.
    if (ec) {
        return found;
    }
    for (const auto& entry : it) {
        std::error_code entry_ec;
        if (!fs::is_directory(entry.path(), entry_ec)) {
            continue;
        }
        found.push_back(supply_at(entry.path()));
    }
    return found;
}

Reading read(const Platform& platform) {
    Reading reading;
    for (const auto& s : supplies_under(platform.power_supplies)) {
        // Only a discharging battery with a known charge counts, and those with scope Device are
        // passed over. With several, the lowest decides: 80 and 35 give 35. The percentage means
        // something only when on_battery is set.
        if (s.type == "Battery" && s.scope != "Device" && s.status == "Discharging" && s.capacity) {
            reading.percent =
                reading.on_battery ? std::min(reading.percent, *s.capacity) : *s.capacity;
            reading.on_battery = true;
        }
    }
    return reading;
}

}  // namespace power

// ---- the saved choice ----

namespace saved {

std::optional<Wanted> parse(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) {
        return std::nullopt;
    }
    const json::Value* level = nullptr;
    const json::Value* floor = nullptr;
    // Two shapes are accepted: an object with named fields, or an array of exactly two such as
    // ["awake", 30]. Any other shape leaves level null and is refused below.
    if (const auto* o = parsed->if_object()) {
        level = o->find("level");
        floor = o->find("batteryFloor");
    } else if (const auto* a = parsed->if_array(); a != nullptr && a->size() == 2) {
        level = &(*a)[0];
        floor = &(*a)[1];
    }
    if (level == nullptr || !level->if_string()) {
        return std::nullopt;
    }
    Wanted w;
    auto l = level_of(*level->if_string());
    if (!l) {
        return std::nullopt;
    }
    w.level = *l;
    // A missing or null floor means none, but a wrong one rejects the whole choice, its valid
    // level included. An accepted number is clamped, so an edited file cannot set a floor outside
    // the limits.
    if (floor != nullptr && !floor->is_null()) {
        const auto* n = floor->if_number();
        auto value = n != nullptr ? n->to_int64() : std::nullopt;
        if (!value || *value < 0 || *value > 255) {
            return std::nullopt;
        }
        w.battery_floor = clamp_floor(unsigned(*value));
    }
    return w;
}

std::string write(const Wanted& wanted) {
    json::Object o;
    o.insert("level", std::string(word(wanted.level)));
    o.insert("batteryFloor",
             wanted.battery_floor ? json::Value(int(*wanted.battery_floor)) : json::Value(nullptr));
    return json::write(json::Value(std::move(o)));
}

Wanted load(const fs::path& folder) {
    // A missing, unreadable or malformed file gives the default choice, without an error.
    return parse(read_text(folder / saved_name)).value_or(Wanted{});
}

bool save(const fs::path& folder, const Wanted& wanted) {
    // The configuration folder and the file are the user's own, never a
    // link another user planted.
    auto at = own_files::folder(folder);
    if (!at) {
        return false;
    }
    // The text goes to a second file that is then renamed over the first, so a failure midway
    // leaves the earlier choice in place.
    const std::string next = std::string(saved_name) + ".new";
    // A leftover from an interrupted save has to go first, because O_EXCL refuses to open a file
    // that exists.
    if (own_files::remove(*at, next)) {
        return false;
    }
    const std::string text = write(wanted);
    {
        auto out = own_files::file(*at, next, O_WRONLY | O_CREAT | O_EXCL);
        if (!out) {
            return false;
        }
        // A short write counts as a failure, and so does a failing close, since some file systems
        // report a write error only then. Either way the partial file is removed.
        if (::write(out->get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::close(out->release()) != 0) {
            own_files::remove(*at, next);
            return false;
        }
    }
    if (own_files::rename(*at, next, saved_name)) {
        own_files::remove(*at, next);
        return false;
    }
    return true;
}

}  // namespace saved

Lid lid_readiness(const Platform& platform) {
    std::string_view rest = platform.desktop;
    while (true) {
        // Takes the colon-separated desktop names one at a time and compares whole names without
        // case: "ubuntu:KDE" is unsupported, "GNOME" and an empty name are ready.
        const auto colon = rest.find(':');
        const auto part = rest.substr(0, colon);
        if (part.size() == 3 && std::tolower(part[0]) == 'k' && std::tolower(part[1]) == 'd' &&
            std::tolower(part[2]) == 'e') {
            return Lid::Unsupported;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    return Lid::Ready;
}

// ---- the control ----

void Control::drop_lid() {
    if (lid_hold) {
        end_hold(*lid_hold);
        // Cleared together with the end of the holder, so that a Hold already ended is not kept
        // and ended again.
        lid_hold.reset();
    }
}

void Control::drop_all() {
    if (idle) {
        end_hold(*idle);
        idle.reset();
    }
    drop_lid();
}

Status Control::refresh() {
    Status s;
    s.level = wanted.level;
    s.battery_floor = wanted.battery_floor;
    s.lid = lid_readiness(platform);
    power::Reading reading;
    // The supplies are read only when a floor can matter, that is with a level on and a floor set.
    if (wanted.level != Level::Off && wanted.battery_floor) {
        reading = power::read(platform);
    }
    bool stop_all = false;
    if (wanted.level == Level::Off) {
        stop_all = true;
    } else if (wanted.battery_floor && reading.on_battery &&
               (reading.percent < *wanted.battery_floor || low_battery_latched)) {
        // Reached on battery below the floor, or on battery at any charge once paused. With a
        // floor of 20, 19 pauses; a later 21 stays paused until no battery is discharging, so a
        // charge hovering at the floor does not switch the holds on and off.
        s.pause = Pause::LowBattery;
        stop_all = true;
    } else if (wanted.level == Level::Awake) {
        drop_lid();
        s.held = Level::Awake;
    } else if (s.lid != Lid::Ready || step_running) {
        // The lid cannot be held, or a step is running: the request is lowered to plain awake, and
        // the pause tells the window why.
        drop_lid();
        s.held = Level::Awake;
        s.pause = Pause::LidNotReady;
    } else {
        // A living holder is kept, so repeated refreshes start no new process. A dead one is
        // replaced, and drop_lid clears what is left of its group before the new one is stored.
        if (!(lid_hold && still_running(*lid_hold))) {
            auto fresh = inhibit(platform, "handle-lid-switch");
            drop_lid();
            if (fresh) {
                lid_hold = *fresh;
            }
        }
        if (lid_hold) {
            s.held = Level::LidClosed;
        } else {
            s.held = Level::Awake;
            s.pause = Pause::LidNotReady;
        }
    }
    if (stop_all) {
        drop_all();
        s.held = Level::Off;
    } else {
        // Both levels need the sleep lock; the lid lock only comes on top of it.
        if (!(idle && still_running(*idle))) {
            auto fresh = inhibit(platform, "sleep");
            if (idle) {
                end_hold(*idle);
                idle.reset();
            }
            if (fresh) {
                idle = *fresh;
            }
        }
        // Without the sleep lock the lid lock is given up too, and the status says that nothing is
        // held, replacing any pause set above.
        if (!idle) {
            drop_lid();
            s.held = Level::Off;
            s.pause = Pause::Unavailable;
        }
    }
    // Taken from the final pause, so each other outcome clears the latch, including a sleep lock
    // that could not be had.
    low_battery_latched = s.pause == Pause::LowBattery;
    return s;
}

namespace {
std::expected<Status, Error> change_to(Control& control, Wanted next) {
    // Saving comes first: if it fails, the control and its holders stay as they were and still
    // agree with the file.
    if (!saved::save(control.config_folder, next)) {
        return std::unexpected(Error::Unsaved);
    }
    control.wanted = next;
    // The new choice is judged on the present charge alone. Paused at 28 under a floor of 30, a
    // new floor of 20 resumes at once; with the latch left on it would stay paused while on
    // battery.
    control.low_battery_latched = false;
    return control.refresh();
}
}  // namespace

std::expected<Status, Error> choose(Control& control, Level level) {
    // Keeps the floor and replaces the level; set_floor does the reverse.
    return change_to(control, Wanted{level, control.wanted.battery_floor});
}

std::expected<Status, Error> set_floor(Control& control, std::optional<std::uint8_t> floor) {
    // Starts with no floor, so an empty argument removes the one that was set.
    Wanted next{control.wanted.level, std::nullopt};
    if (floor) {
        next.battery_floor = clamp_floor(*floor);
    }
    return change_to(control, next);
}

}  // namespace pelko_desktop::stay_awake
