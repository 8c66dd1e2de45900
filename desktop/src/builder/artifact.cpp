// Release file paths and the containment checks of built files.

#include "builder/artifact.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace pelko_desktop::builder::artifact {
namespace {

// Works out where release files lie under a clone, and clears, renames, reads and copies them.
// Containment rests on below, which compares paths component by component, and on resolve, which
// supplies the canonical paths that own_folder and own_file judge. open_checked builds on own_file
// and tests the opened descriptor again; header and stage do their reading through it.
// stabilize_names moves the bundler's file from the name built_file gives to the one dmg_file or
// updater_file gives.
const auto bundle = BuilderError::Bundle;

// Pelko, 1.2.0 and _amd64.AppImage give Pelko_1.2.0_amd64.AppImage.
std::string version_name(std::string_view word, std::string_view version, std::string_view suffix) {
    return std::string(word) + "_" + std::string(version) + std::string(suffix);
}

// The relative part of `path` below `folder` by whole components, or none.
std::optional<fs::path> below(const fs::path& folder, const fs::path& path) {
    // The comparison is purely textual: links and ".." are not resolved, so callers that need real
    // containment pass canonical paths. /x/ab is not below /x/a, because whole components must
    // match. Equal paths give an empty remainder, which is still a value and not none.
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty()) {
            continue;
        }
        if (p == path.end() || *f != *p) {
            return std::nullopt;
        }
    }
    fs::path rest;
    for (; p != path.end(); ++p) {
        if (!p->empty()) {
            rest /= *p;
        }
    }
    return rest;
}

Result<File> open_checked(const fs::path& folder, const fs::path& path, bool single_link) {
    auto canonical = own_file(folder, path);
    if (!canonical) {
        return std::unexpected(canonical.error());
    }
    // The file may be replaced after own_file looked at it. O_NOFOLLOW refuses a link now standing
    // at the final name, and File owns the descriptor from here, so the early returns below close
    // it.
    File file(::open(canonical->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd() < 0) {
        return std::unexpected(bundle);
    }
    struct stat st {};
    // fstat describes the file that was really opened, whatever its name points to by now.
    if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode) || (single_link && st.st_nlink != 1)) {
        return std::unexpected(bundle);
    }
    return file;
}

}  // namespace

// The old descriptor is closed before the new one is taken, and the source is left at -1 so that
// its destructor does not close the same descriptor again. Without the self check, an object
// assigned to itself would close its own file.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

fs::path bundle_folder(const fs::path& clone, bool mac) {
    return mac ? clone / "target" / "universal-apple-darwin/release/bundle"
               : clone / "target" / "release/bundle";
}

// The macOS archive carries no version in its name, unlike the Linux AppImage, so archives of two
// versions share one path.
fs::path updater_file(const fs::path& clone, bool mac, std::string_view version) {
    return mac ? bundle_folder(clone, mac) / "macos" / (std::string(product) + ".app.tar.gz")
               : bundle_folder(clone, mac) / "appimage" /
                     version_name(product, version, "_amd64.AppImage");
}

std::optional<fs::path> dmg_file(const fs::path& clone, bool mac, std::string_view version) {
    if (!mac) {
        return std::nullopt;
    }
    return bundle_folder(clone, mac) / "dmg" / version_name(product, version, "_universal.dmg");
}

fs::path built_file(const fs::path& clone, bool mac, std::string_view version) {
    return mac ? bundle_folder(clone, mac) / "dmg" /
                     version_name(display_name, version, "_universal.dmg")
               : bundle_folder(clone, mac) / "appimage" /
                     version_name(display_name, version, "_amd64.AppImage");
}

Result<void> clear_bundle(const fs::path& clone, bool mac) {
    const auto target = bundle_folder(clone, mac);
    std::error_code ec;
    // The link status is read so that a dangling link still counts as present and gets removed. A
    // missing folder is already clear and succeeds.
    const auto status = fs::symlink_status(target, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) {
            return {};
        }
        return std::unexpected(bundle);
    }
    const auto parent = target.parent_path();
    const auto canonical_clone = fs::canonical(clone, ec);
    if (ec) {
        return std::unexpected(bundle);
    }
    const auto canonical_parent = fs::canonical(parent, ec);
    if (ec) {
        return std::unexpected(bundle);
    }
    const auto rest = below(clone, parent);
    // Refuses a linked component between the clone and the bundle folder's parent, since removal
    // would then happen elsewhere. If target links to /other, the parent resolves to
    // /other/release, not to target/release in the clone. The clone's own path may contain links,
    // as both sides start from its canonical form.
    if (!rest || (canonical_clone / *rest).lexically_normal() != canonical_parent) {
        return std::unexpected(bundle);
    }
    // A link at the target has the link's own type here, so it goes to the other branch, which
    // removes the link and leaves what it points to.
    if (fs::is_directory(status)) {
        fs::remove_all(target, ec);
    } else {
        fs::remove(target, ec);
    }
    if (ec) {
        return std::unexpected(bundle);
    }
    return {};
}

Result<void> stabilize_names(const fs::path& clone, bool mac, std::string_view version) {
    const auto built = built_file(clone, mac, version);
    const auto stable = mac ? *dmg_file(clone, mac, version) : updater_file(clone, mac, version);
    if (built == stable) {
        return {};
    }
    std::error_code ec;
    (void)fs::status(built, ec);
    // With the built name gone and the stable one present, an earlier call has already done the
    // rename, so repeating the step succeeds. If both are missing, the rename below reports the
    // failure.
    if (ec && fs::is_regular_file(stable)) {
        return {};
    }
    fs::rename(built, stable, ec);
    if (ec) {
        return std::unexpected(bundle);
    }
    return {};
}

namespace {

// What a containment check reads of a path: its own kind (a link is not
// followed) and both ends resolved; any of them unreadable is "bundle".
struct Resolved {
    fs::file_status status;
    fs::path folder;
    fs::path path;
};

Result<Resolved> resolve(const fs::path& folder, const fs::path& path) {
    std::error_code ec;
    Resolved r;
    // Must come from the path as given: canonical follows links, so the resolved path can no
    // longer show that the last component was one.
    r.status = fs::symlink_status(path, ec);
    if (ec) {
        return std::unexpected(bundle);
    }
    r.folder = fs::canonical(folder, ec);
    if (ec) {
        return std::unexpected(bundle);
    }
    r.path = fs::canonical(path, ec);
    if (ec) {
        return std::unexpected(bundle);
    }
    return r;
}

}  // namespace

Result<fs::path> own_folder(const fs::path& folder, const fs::path& path) {
    const auto r = resolve(folder, path);
    if (!r) {
        return std::unexpected(r.error());
    }
    const auto rest = below(r->folder, r->path);
    if (!rest || !fs::is_directory(r->status)) {
        return std::unexpected(bundle);
    }
    // Joined with the relative part of the path as written: a linked
    // component between the two makes them differ.
    const auto written = below(folder, path);
    // With x linked to y inside the folder, x/app resolves to y/app and is refused although it
    // stays inside. own_file has no such test and accepts a linked folder on the way as long as
    // the result lies within.
    if (!written || (r->folder / *written).lexically_normal() != r->path) {
        return std::unexpected(bundle);
    }
    return r->path;
}

Result<fs::path> own_file(const fs::path& folder, const fs::path& path) {
    const auto r = resolve(folder, path);
    if (!r) {
        return std::unexpected(r.error());
    }
    // The separate equality test is needed because below accepts equal paths with an empty
    // remainder.
    if (!fs::is_regular_file(r->status) || !below(r->folder, r->path) || r->path == r->folder) {
        return std::unexpected(bundle);
    }
    return r->path;
}

Result<File> open_own(const fs::path& folder, const fs::path& path) {
    return open_checked(folder, path, true);
}

Result<File> open_built(const fs::path& folder, const fs::path& path) {
    return open_checked(folder, path, false);
}

// Gives at most limit bytes from the start of the file; a shorter file gives a shorter string, not
// an error.
Result<std::string> header(const fs::path& folder, const fs::path& path, std::size_t limit) {
    auto file = open_own(folder, path);
    if (!file) {
        return std::unexpected(file.error());
    }
    std::string out(limit, '\0');
    std::size_t got = 0;
    // One read may return fewer bytes than asked for, so reading goes on until the limit or the
    // end of the file.
    while (got < limit) {
        const auto n = ::read(file->fd(), out.data() + got, limit - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(bundle);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

Result<void> stage(const fs::path& folder, const fs::path& built, const fs::path& destination) {
    // Opened before the destination is touched, so a refused source leaves an earlier staged copy
    // in place.
    auto source = open_built(folder, built);
    if (!source) {
        return std::unexpected(source.error());
    }
    if (!destination.has_parent_path()) {
        return std::unexpected(bundle);
    }
    std::error_code ec;
    // canonical needs an existing path, so the parent is created before its containment can be
    // judged.
    fs::create_directories(destination.parent_path(), ec);
    if (ec) {
        return std::unexpected(bundle);
    }
    const auto f = fs::canonical(folder, ec);
    if (ec) {
        return std::unexpected(bundle);
    }
    const auto parent = fs::canonical(destination.parent_path(), ec);
    if (ec || !below(f, parent)) {
        return std::unexpected(bundle);
    }
    // Removing the name, not truncating the file, leaves other hard links to the old copy
    // unchanged, and O_EXCL below needs the name to be free. A link here is itself removed; a
    // directory makes unlink fail.
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(bundle);
    }
    File out(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (out.fd() < 0) {
        return std::unexpected(bundle);
    }
    // The mode as asked, whatever the file-creation mask.
    if (::fchmod(out.fd(), 0755) != 0) {
        return std::unexpected(bundle);
    }
    std::string buffer(65536, '\0');
    while (true) {
        const auto n = ::read(source->fd(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(bundle);
        }
        if (n == 0) {
            break;
        }
        std::size_t written = 0;
        // write may accept only part of the buffer, so the rest is offered again from where it
        // stopped.
        while (written < static_cast<std::size_t>(n)) {
            const auto w = ::write(out.fd(), buffer.data() + written, n - written);
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(bundle);
            }
            written += static_cast<std::size_t>(w);
        }
    }
    // Write errors the system held back can surface here, before success is reported. After any
    // failure since the open, the destination may be incomplete and must not be used.
    if (::fsync(out.fd()) != 0) {
        return std::unexpected(bundle);
    }
    return {};
}

}  // namespace pelko_desktop::builder::artifact
