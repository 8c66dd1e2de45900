// Versions, the feed's address and the release a feed offers.

#include "updater/feed.hpp"

#include <charconv>

#include "json/read.hpp"
#include "url/url.hpp"

namespace pelko_desktop::updater {
namespace {

// Nine digits reach at most 999,999,999, which fits in 32 bits; ten could pass 4,294,967,295.
constexpr std::size_t longest_number = 9;

// Reads one part of a version. "0" is taken but "01" is not, so a number has a single spelling.
std::optional<std::uint32_t> number(std::string_view digits) {
    if (digits.empty() || digits.size() > longest_number ||
        (digits.size() > 1 && digits.front() == '0')) {
        return std::nullopt;
    }
    std::uint32_t out = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // from_chars stops at the first character that is no digit, so "12a" converts to 12 with end
    // short of the text. Comparing end refuses such leftovers; signs and blanks fail as well.
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return out;
}

// True for an absolute https URL with a non-empty host and no user name or password in it. Both
// the feed's address and the download address go through this check.
bool https_url(std::string_view text) {
    auto parsed = url::parse(text);
    return parsed && parsed->scheme == "https" && parsed->host &&
           parsed->host->kind != url::HostKind::Empty && parsed->username.empty() &&
           parsed->password.empty();
}

// Null covers a missing key and a value that is not a string alike. The pointer leads into o and
// is good only as long as o is.
const std::string* string_member(const json::Object& o, std::string_view key) {
    const auto* v = o.find(key);
    return v != nullptr ? v->if_string() : nullptr;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points out a new
// Error. Until it gets a case here and in code, it ends at the general text below.
std::string_view message(Error e) {
    switch (e) {
        case Error::Insecure:
            return "The configured updater endpoint must use a secure protocol like `https`.";
        case Error::NoReleaseHost:
            return "this build names no release host to look for updates on";
        case Error::NotAppImage:
            return "Pelko is not running from its AppImage, so there is no file to update";
        case Error::Unreachable:
            return "the release host could not be reached";
        case Error::NoRelease:
            return "Could not fetch a valid release JSON from the remote";
        case Error::NoPlatform:
            return "the platform linux-x86_64 was not found in the response platforms object";
        case Error::InsecureDownload:
            return "the update's download address does not use https";
        case Error::TooLarge:
            return "the update is larger than the updater accepts";
        case Error::Download:
            return "the update could not be downloaded";
        case Error::BadSignature:
            return "the update's signature did not verify with this app's updater key";
        case Error::UnsignedVersion:
            return "The update signature does not specify the version it was signed for, which "
                   "`requireSignedVersion` requires. Re-sign and re-publish this release, or "
                   "disable `requireSignedVersion`.";
        case Error::OtherVersion:
            return "the update signature was signed for another version than the feed's";
        case Error::OtherFile:
            return "the update signature was signed for another file than this computer's "
                   "AppImage";
        case Error::NotChecked:
            return "no check found an update of that version";
        case Error::Busy:
            return "an update is being installed already";
        case Error::Installed:
            return "an update is installed already and starts with the restart";
        case Error::Replace:
            return "the AppImage could not be replaced";
    }
    return "the update failed";
}

std::string_view code(Error e) {
    switch (e) {
        case Error::Insecure:
            return "insecure-endpoint";
        case Error::NoReleaseHost:
            return "no-release-host";
        case Error::NotAppImage:
            return "not-appimage";
        case Error::Unreachable:
            return "unreachable";
        case Error::NoRelease:
            return "no-release";
        case Error::NoPlatform:
            return "no-platform";
        case Error::InsecureDownload:
            return "insecure-download";
        case Error::TooLarge:
            return "too-large";
        case Error::Download:
            return "download";
        case Error::BadSignature:
            return "signature";
        case Error::UnsignedVersion:
            return "unsigned-version";
        case Error::OtherVersion:
            return "other-version";
        case Error::OtherFile:
            return "other-file";
        case Error::NotChecked:
            return "not-checked";
        case Error::Busy:
            return "busy";
        case Error::Installed:
            return "installed";
        case Error::Replace:
            return "replace";
    }
    return "failed";
}

std::optional<Version> parse_version(std::string_view text) {
    const auto first = text.find('.');
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    auto major = number(text.substr(0, first));
    auto minor = number(text.substr(first + 1, second - first - 1));
    auto patch = number(text.substr(second + 1));
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    return Version{*major, *minor, *patch};
}

// install hands this name to the signature check, so a change to the pattern that the signed names
// do not share makes updates end in OtherFile.
std::string updater_file(std::string_view version) {
    return "Pelko_" + std::string(version) + "_amd64.AppImage";
}

std::expected<std::string, Error> feed_address(std::string_view release_host) {
    if (release_host.empty()) {
        return std::unexpected(Error::NoReleaseHost);
    }
    // Trailing slashes go first so that the joined address has exactly one before the platform. A
    // host of slashes alone shrinks to nothing, and the address then fails the https check as
    // Insecure.
    while (release_host.ends_with('/')) {
        release_host.remove_suffix(1);
    }
    std::string address = std::string(release_host) + "/" + std::string(platform) + "/latest.json";
    if (!https_url(address)) {
        return std::unexpected(Error::Insecure);
    }
    return address;
}

// The order of the checks decides the answer. An unreadable feed or version is NoRelease, a
// missing platform NoPlatform, and an entry without its two strings NoRelease again. Those hold
// even if the version is old; only then are the versions compared.
std::expected<std::optional<Release>, Error> offered(std::string_view feed, Version running) {
    const auto no_release = std::unexpected(Error::NoRelease);
    auto parsed = json::parse(feed);
    // The pointers taken from here on lead into parsed, which therefore has to live until the
    // Release has copied the strings.
    const json::Object* document = parsed ? parsed->if_object() : nullptr;
    if (document == nullptr) {
        return no_release;
    }
    const auto* version_text = string_member(*document, "version");
    const auto* platforms = document->find("platforms");
    const json::Object* entries = platforms != nullptr ? platforms->if_object() : nullptr;
    const auto version = version_text != nullptr ? parse_version(*version_text) : std::nullopt;
    if (!version || entries == nullptr) {
        return no_release;
    }
    const auto* entry = entries->find(platform);
    if (entry == nullptr) {
        return std::unexpected(Error::NoPlatform);
    }
    const json::Object* fields = entry->if_object();
    const auto* address = fields != nullptr ? string_member(*fields, "url") : nullptr;
    const auto* signature = fields != nullptr ? string_member(*fields, "signature") : nullptr;
    if (address == nullptr || signature == nullptr) {
        return no_release;
    }
    // Compared as numbers, major first, then minor, then patch: 1.10.0 is newer than 1.9.9, which
    // a text comparison would get wrong. An equal or older version is no error but an empty
    // result, so the feed cannot offer a step back.
    if (*version <= running) {
        return std::nullopt;
    }
    // Checked only for a newer version, so an unfit download address in a feed that offers nothing
    // new raises no error.
    if (!https_url(*address)) {
        return std::unexpected(Error::InsecureDownload);
    }
    // Keeps the version as the feed wrote it; install builds the signed file name from this text.
    return Release{*version_text, *address, *signature};
}

}  // namespace pelko_desktop::updater
