#pragma once

// Reading the feed from the release host and installing the release it
// offers: the download over verified TLS, checked against the updater key
// this app was built with, written beside the running AppImage and renamed
// over it. Until that rename nothing of the old file changes.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "updater/feed.hpp"

namespace pelko_desktop::updater {

namespace fs = std::filesystem;

// The largest AppImage the updater takes.
inline constexpr std::uint64_t download_limit = 2ULL * 1024 * 1024 * 1024;

// The feed's text at `address` (https, checked by the caller). NoRelease for
// an answer that is not a feed, Unreachable when the host does not answer.
boost::asio::awaitable<std::expected<std::string, Error>> fetch_feed(std::string address);

// Bytes so far and the announced length (0 when none was announced).
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

// Downloads the release (TooLarge past `limit` bytes, announced or not),
// verifies its signature with `public_key` (a minisign public key file or
// its base64) for this computer's file of the release's version, and puts
// it in place of `appimage`, keeping the file's mode.
boost::asio::awaitable<std::expected<void, Error>> install(Release release, std::string public_key,
                                                           fs::path appimage, Progress progress,
                                                           std::uint64_t limit = download_limit);

// The new file, written beside the old one under a name of its own, and
// removed again unless it was put in place.
class Staged {
  public:
    static std::expected<Staged, Error> beside(const fs::path& target);
    Staged(Staged&& other) noexcept;
    Staged& operator=(Staged&&) = delete;
    Staged(const Staged&) = delete;
    ~Staged();

    std::expected<void, Error> write(std::string_view bytes);
    // The old file's mode, the bytes on disk, then the rename and the
    // folder's entry on disk.
    std::expected<void, Error> put_in_place();

  private:
    Staged(fs::path target, fs::path path, int fd, unsigned mode);
    fs::path target_, path_;
    int fd_ = -1;
    unsigned mode_ = 0;
    bool placed_ = false;
};

}  // namespace pelko_desktop::updater
