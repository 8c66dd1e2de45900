#pragma once

// The update feed as the desktop reads it: the release versions it
// compares, the feed's address on the release host, the release the feed
// offers this computer, and the updater's errors with their texts.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelko_desktop::updater {

// The feed's name for this computer's builds.
inline constexpr std::string_view platform = "linux-x86_64";
// The feed is small; anything larger is not a feed.
inline constexpr std::size_t feed_limit = 128 * 1024;

enum class Error {
    Insecure,          // the feed's address is not https
    NoReleaseHost,     // the build names no release host
    NotAppImage,       // not running from an AppImage: nothing to replace
    Unreachable,       // the release host did not answer
    NoRelease,         // no feed, or not one that reads
    NoPlatform,        // the feed has no release for this computer
    InsecureDownload,  // the download address is not https
    TooLarge,          // the download is larger than the updater takes
    Download,          // the download broke off or was refused
    BadSignature,      // the signature does not verify with the compiled key
    UnsignedVersion,   // the signature states no version
    OtherVersion,      // the signature states another version
    OtherFile,         // the signature names another file than this computer's
    NotChecked,        // no check found that version
    Busy,              // an install is under way already
    Installed,         // an update is installed already, waiting for the restart
    Replace,           // the AppImage could not be replaced
};

// The error's sentence, which the front end reads the failure's reason from.
std::string_view message(Error e);
// A short word for the process log.
std::string_view code(Error e);

// MAJOR.MINOR.PATCH, each a decimal number without leading zeros.
struct Version {
    std::uint32_t major = 0, minor = 0, patch = 0;
    friend auto operator<=>(const Version&, const Version&) = default;
};
std::optional<Version> parse_version(std::string_view text);

// The feed's address on the release host ("https://host[:port]", no path):
// the host followed by "/linux-x86_64/latest.json". Insecure for any scheme
// but https, NoReleaseHost for an empty host.
std::expected<std::string, Error> feed_address(std::string_view release_host);

// The name the hub publishes this computer's updater file of `version`
// under, which its signature names.
std::string updater_file(std::string_view version);

struct Release {
    std::string version;
    std::string url;
    std::string signature;  // the base64 of the minisign signature text
};

// The release the feed offers this computer when its version is newer than
// `running`; nothing when it is the same or older.
std::expected<std::optional<Release>, Error> offered(std::string_view feed, Version running);

}  // namespace pelko_desktop::updater
