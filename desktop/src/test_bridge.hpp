#pragma once

// The test bridge of pelko-desktop-test alone: an owner-only Unix socket at
// PELKO_DESKTOP_TEST_SOCKET that runs a script in the main page, calls a
// command as a given view and saves a PNG of the X screen. One JSON request
// a line, one JSON answer a line.

#include "app.hpp"
#include "commands.hpp"
#include "updater/updater.hpp"

namespace pelko_desktop::test_bridge {

void start(commands::Router& router, const app::Window& window);

// The version the program reports, from PELKO_DESKTOP_TEST_VERSION when set.
void take_version();
// The build's updater settings, the key and the release host replaced by
// PELKO_DESKTOP_TEST_UPDATER_KEY and PELKO_DESKTOP_TEST_RELEASE_HOST when set.
updater::Settings updater_settings();

}  // namespace pelko_desktop::test_bridge
