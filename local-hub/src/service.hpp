#pragma once

// The per-user service: the systemd user unit, driven over the user
// manager's D-Bus API, or, where no user manager answers on the session
// bus, the supervisor started detached and stopped by a signal.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "failure.hpp"
#include "hub_folder.hpp"

namespace pelko::local_hub {

inline constexpr std::string_view unit_name = "pelko-local-hub.service";
// The open files the unit allows the hub's programs, soft and hard.
inline constexpr int open_files_limit = 65536;

// The unit's text: the installed launcher's `run` on this hub folder.
std::string unit_text(const std::vector<std::string>& exec_start);

// The user manager, when one answers on the session bus.
class UserManager {
  public:
    ~UserManager();
    UserManager(UserManager&& other) noexcept : bus_(other.bus_) { other.bus_ = nullptr; }
    UserManager& operator=(UserManager&&) = delete;

    // Nothing when there is no session bus or no org.freedesktop.systemd1 on it.
    static std::optional<UserManager> find();

    Result<void> enable();   // EnableUnitFiles
    Result<void> disable();  // DisableUnitFiles
    Result<void> reload();   // Reload
    Result<void> start();    // StartUnit
    Result<void> restart();  // RestartUnit
    Result<void> stop();     // StopUnit

  private:
    explicit UserManager(void* bus) : bus_(bus) {}
    Result<void> unit_job(const char* method);
    void* bus_ = nullptr;  // sd_bus
};

// The arguments of the supervisor's command for this hub folder.
std::vector<std::string> run_arguments(const HubFolder& folder, bool socket_folder_given);

// Starts the installed launcher's `run` detached (its own session, no
// terminal, outputs to nothing) and waits until it holds the run lock.
Result<void> start_detached(const HubFolder& folder, const std::vector<std::string>& command);

// Asks the supervisor to stop (SIGTERM to the run lock's holder) and waits
// until it has.
Result<void> stop_running(const HubFolder& folder);

// Waits until no supervisor holds the run lock.
Result<void> wait_stopped(const HubFolder& folder);

// Tells a supervisor that waits in "blocked" to try again.
void wake_blocked(const HubFolder& folder);

}  // namespace pelko::local_hub
