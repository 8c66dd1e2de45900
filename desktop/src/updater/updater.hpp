#pragma once

// The app updating itself: the commands behind the front end's update
// checker (check, download and install, restart) and the relaunch after the
// exit steps. Only an app running from its AppImage updates; the feed comes
// from the release host this build names, over https alone.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "updater/feed.hpp"

namespace pelko_desktop::updater {

// What a build checks its updates with: the minisign public key of the
// hub's release signing and the release host ("https://host").
struct Settings {
    std::string public_key;
    std::string release_host;
};

// The build's own settings.
Settings compiled();

// The update the last check found, and whether one is being installed or
// was installed in this run; the relaunch asked for.
struct Shared {
    Settings settings;
    std::mutex lock;
    std::optional<Release> checked;
    bool installing = false;
    bool installed = false;
    std::atomic<bool> restart{false};
    // A copy outside its AppImage is refused at every check alike: the log
    // says so once a run.
    std::atomic<bool> said_not_appimage{false};
};

// "plugin:updater|check", "plugin:updater|download_and_install" and
// "plugin:process|restart", for the main window alone.
void add_commands(commands::Router& router, Settings settings = compiled());

// After the exit steps: when a restart was asked for, replaces the process
// with the AppImage (or this program) with the same arguments. Returns only
// when none was asked for or the replacement failed.
void relaunch_if_asked(const States& states, const std::vector<std::string>& arguments);

}  // namespace pelko_desktop::updater
