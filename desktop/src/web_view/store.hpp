#pragma once

// The devices' stored site data on disk (web/<device>/<origin> under the
// app's data folder): one store for each origin of each device, owner-only
// whatever the umask of whoever writes into it, the engine's own processes
// among them, and bound to the pin its data was made under, so that it
// never goes to a server holding another pin or serving another origin.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelko_desktop::web_view::store {

// The record of the origin and its pin, inside the origin's folder.
inline constexpr std::string_view pins_name = "pins";
// The devices gone from the hub whose folders are still to go, in web/.
inline constexpr std::string_view forgotten_name = "forgotten";

// The name of the origin's ("https://host:port") folder in its device's
// folder: the SHA-256 of the origin in 64 lower-case hexadecimal digits, so
// that no host, however written, names a path of its own.
std::string folder_name(std::string_view origin);

// The origin's folder in the device's folder (the device id in its
// hyphenated form), with web/, the device's folder and the origin's cache
// folder, made owner-only before anything writes into them; nothing when
// one of them cannot be (not a folder of this user's, say): the tab's site
// data then stays in memory.
std::optional<std::filesystem::path> prepare(const std::filesystem::path& web,
                                             std::string_view device, std::string_view origin);

// The folders of forgotten devices gone; a device's store as an earlier
// version kept it, one for all its origins, moved to the folder of its one
// recorded origin, or cleared when it was made for several or none; then
// every folder under web/ 0700 and every file 0600, as an earlier run or
// the umask of the engine's processes left them. Links are left as they
// are and never followed.
void mend(const std::filesystem::path& web);

// Whether the origin's folder may hold site data made under another pin of
// the origin ("https://host:port") than this one ("-" for none): its record
// names another pin, or none.
bool pinned_otherwise(const std::filesystem::path& folder, std::string_view origin,
                      std::string_view pin);

// Records the pin the origin's folder's site data is made under. False when
// it could not be written.
bool record(const std::filesystem::path& folder, std::string_view origin, std::string_view pin);

// The origin's folder in the device's folder and everything in it gone;
// the device's other origins keep theirs. False when some of it stays.
bool clear(const std::filesystem::path& web, std::string_view device, std::string_view origin);

// The device's folder and everything in it gone; false when some of it
// stays.
bool remove(const std::filesystem::path& web, std::string_view device);

// The device is gone from the hub: its folder goes at the next start
// whatever happens to it meanwhile (the engine may still write into it for
// a while after its last tab), and now unless `in_use`. False when that
// could not be recorded.
bool forget(const std::filesystem::path& web, std::string_view device, bool in_use);

}  // namespace pelko_desktop::web_view::store
