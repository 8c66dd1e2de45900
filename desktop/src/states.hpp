#pragma once

// The application-wide states the command bodies share, one of each, made at
// start. The device link, the local hub and the tray fill in their own
// fields; the shell only makes them and reads the link's ports.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pelko_desktop {

namespace stay_awake {
struct Shared;
}
namespace updater {
struct Shared;
}

enum class LinkPhase { Stopped, Starting, Up, Down };
enum class LinkReason { PortTaken, Ended, NotCarried, NoPort };

struct DeviceLinkStatus {
    // The port of the latest launch of the agent in this run; kept after a
    // stop.
    std::optional<std::uint16_t> started_port;
    // The port the agent's ready line reported, while it is up.
    std::optional<std::uint16_t> listening_port;
    LinkPhase phase = LinkPhase::Stopped;
    std::optional<LinkReason> reason;
};

// The status, shared by the handle, the supervising thread and the reader
// of the agent's error stream.
struct LinkStatusCell {
    std::mutex lock;
    DeviceLinkStatus status;
};

// One started supervision of the agent.
struct LinkRunning {
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
};

struct DeviceLink {
    std::shared_ptr<LinkStatusCell> status = std::make_shared<LinkStatusCell>();
    std::mutex running_lock;
    std::optional<LinkRunning> running;
};

// When the operator last declined replacing the local hub's account.
struct Replacements {
    std::mutex lock;
    std::optional<std::chrono::steady_clock::time_point> declined;
};

// The cause of the local hub launcher's last failed read (the status, the
// update at start): the log has it once, not at every read.
struct LauncherSaid {
    std::mutex lock;
    std::string last;
};

struct States {
    std::shared_ptr<std::atomic<bool>> local_hub_changing =
        std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> link_changing = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> installing_busy = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> installing_stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<DeviceLink> device_link = std::make_shared<DeviceLink>();
    std::shared_ptr<Replacements> replacements = std::make_shared<Replacements>();
    std::shared_ptr<LauncherSaid> local_hub_said = std::make_shared<LauncherSaid>();
    // The keep-awake control; empty when keep-awake is off for the run.
    std::shared_ptr<stay_awake::Shared> stay_awake;
    // The release builder's job slot and last bundle (builder_commands).
    std::shared_ptr<void> builder;
    // The update found and installed in this run, and a restart asked for.
    std::shared_ptr<updater::Shared> updater;
};

}  // namespace pelko_desktop
