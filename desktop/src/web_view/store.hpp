#pragma once

// The devices' stored site data on disk (web/<device> under the app's data
// folder): owner-only whatever the umask of whoever writes into it, the
// engine's own processes among them, and bound to the pins its data was
// made under, so that it never goes to a server holding another pin.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelko_desktop::web_view::store {

// The record of the pins, inside the device's folder.
inline constexpr std::string_view pins_name = "pins";
// The devices gone from the hub whose folders are still to go, in web/.
inline constexpr std::string_view forgotten_name = "forgotten";

// The device's folder (the device id in its hyphenated form), with web/
// and the folder's cache folder, made owner-only before anything writes
// into them; nothing when one of them cannot be (not a folder of this
// user's, say): the device's site data then stays in memory.
std::optional<std::filesystem::path> prepare(const std::filesystem::path& web,
                                             std::string_view device);

// The folders of forgotten devices gone, then every folder under web/ 0700
// and every file 0600, as an earlier run or the umask of the engine's
// processes left them. Links are left as they are and never followed.
void mend(const std::filesystem::path& web);

// Whether the folder's site data was made under another pin of the origin
// ("https://host:port") than this one ("-" for none); a folder with no
// record of the origin was not.
bool pinned_otherwise(const std::filesystem::path& folder, std::string_view origin,
                      std::string_view pin);

// Records the pin the folder's site data is made under for the origin; the
// record of every other origin stays. False when it could not be written.
bool record(const std::filesystem::path& folder, std::string_view origin, std::string_view pin);

// The device's folder and everything in it gone; false when some of it
// stays.
bool remove(const std::filesystem::path& web, std::string_view device);

// The device is gone from the hub: its folder goes at the next start
// whatever happens to it meanwhile (the engine may still write into it for
// a while after its last tab), and now unless `in_use`. False when that
// could not be recorded.
bool forget(const std::filesystem::path& web, std::string_view device, bool in_use);

}  // namespace pelko_desktop::web_view::store
