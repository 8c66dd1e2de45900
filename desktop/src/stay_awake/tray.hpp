#pragma once

// The keep-awake tray item on Ayatana AppIndicator.

#include <functional>

#include "stay_awake/stay_awake.hpp"

namespace pelko_desktop::stay_awake::tray {

using Clicked = std::function<void(Level)>;

// Makes the item on the GTK thread; false when it cannot be made.
bool build(const Status& status, Clicked clicked);

// Puts the check marks and the lid entry in line with a status (any
// thread); nothing without a tray.
void show(const Status& status);

}  // namespace pelko_desktop::stay_awake::tray
