#pragma once

// Keeping this computer awake while the app runs: the operator's saved
// choice (a level and an optional battery floor), the holder processes that
// keep the system awake (systemd-inhibit locks), the battery reading that
// pauses them, and the control that reconciles the holders with the choice.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace pelko_desktop::commands {
class Router;
struct Context;
}  // namespace pelko_desktop::commands

namespace pelko_desktop::stay_awake {

namespace fs = std::filesystem;

enum class Level : std::uint8_t { Off, Awake, LidClosed };
enum class Pause : std::uint8_t { LowBattery, LidNotReady, Unavailable };
enum class Lid : std::uint8_t { Ready, NeedsSetUp, Unsupported };

std::string_view word(Level level);
std::string_view word(Pause pause);
std::string_view word(Lid lid);
std::optional<Level> level_of(std::string_view text);

inline constexpr std::uint8_t lowest_floor = 5, highest_floor = 95;
std::uint8_t clamp_floor(unsigned floor);

struct Wanted {
    Level level = Level::Off;
    std::optional<std::uint8_t> battery_floor;
    friend bool operator==(const Wanted&, const Wanted&) = default;
};

struct Status {
    Level level = Level::Off;
    std::optional<std::uint8_t> battery_floor;
    Level held = Level::Off;
    std::optional<Pause> pause;
    Lid lid = Lid::Ready;
    friend bool operator==(const Status&, const Status&) = default;
};

json::Value to_json(const Status& status);

enum class Error : std::uint8_t { Caller, Unsaved, Unsupported, Refused, Failed };
std::string_view code(Error error);
std::string_view message(Error error);

// ---- the platform and the holders ----

struct Platform {
    std::string systemd_inhibit = "systemd-inhibit";
    std::string desktop;  // XDG_CURRENT_DESKTOP at start
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    fs::path power_supplies = "/sys/class/power_supply";

    static Platform here();
};

// A running holder: a process in a group of its own, its streams on the
// null device.
struct Hold {
    pid_t pid = -1;
};

std::expected<Hold, std::string> start_hold(const std::string& program,
                                            const std::vector<std::string>& arguments);
void end_hold(Hold& hold);
bool still_running(Hold& hold);

// A systemd-inhibit lock on `what` held while the app's process lives.
std::expected<Hold, std::string> inhibit(const Platform& platform, std::string_view what);

// ---- readings and the saved choice ----

namespace power {
std::optional<std::uint8_t> percent_in(std::string_view text);

struct Supply {
    std::string type, scope, status;
    std::optional<std::uint8_t> capacity;
};
Supply supply_at(const fs::path& folder);
std::vector<Supply> supplies_under(const fs::path& folder);

struct Reading {
    bool on_battery = false;
    std::uint8_t percent = 0;
};
Reading read(const Platform& platform);
}  // namespace power

namespace saved {
std::optional<Wanted> parse(std::string_view text);
std::string write(const Wanted& wanted);
Wanted load(const fs::path& folder);
bool save(const fs::path& folder, const Wanted& wanted);
}  // namespace saved

Lid lid_readiness(const Platform& platform);

// ---- the control ----

struct Control {
    Platform platform;
    fs::path config_folder;
    std::optional<Hold> idle;
    std::optional<Hold> lid_hold;
    Wanted wanted;
    bool low_battery_latched = false;
    bool step_running = false;

    // Reconciles the holders with the wanted choice; the caller holds the
    // lock.
    Status refresh();
    void drop_lid();
    // Ends both holders (at exit).
    void drop_all();
};

struct Shared {
    std::mutex lock;
    Control control;
};

// Choosing a level or a floor: saved first (unsaved when that fails, the
// control unchanged), then refreshed.
std::expected<Status, Error> choose(Control& control, Level level);
std::expected<Status, Error> set_floor(Control& control, std::optional<std::uint8_t> floor);

// The set-up step at start: the control with the saved choice, its first
// refresh, the tray and the background check. Off for the run without a
// configuration folder.
void start(commands::Context& context);
// The exit step: both holders ended.
void stop(commands::Context& context);

void add_commands(commands::Router& router);

}  // namespace pelko_desktop::stay_awake
