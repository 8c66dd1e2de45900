#include "http/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text.hpp"

namespace hub::http {

namespace {

namespace bh = beast::http;
using text::hex_value;

// The request path as a relative path under the root, or nothing when it is
// malformed or would climb out of the root.
std::optional<std::filesystem::path> relative(std::string_view target) {
    auto cut = target.find_first_of("?#");
    if (cut != std::string_view::npos) {
        target = target.substr(0, cut);
    }
    std::string decoded;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '%') {
            if (i + 2 >= target.size() || hex_value(target[i + 1]) < 0 ||
                hex_value(target[i + 2]) < 0) {
                return std::nullopt;
            }
            decoded += static_cast<char>(hex_value(target[i + 1]) * 16 + hex_value(target[i + 2]));
            i += 2;
        } else {
            decoded += target[i];
        }
    }
    std::filesystem::path out;
    std::string_view rest(decoded);
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto segment = rest.substr(0, slash);
        if (segment == "..") {
            return std::nullopt;
        }
        if (segment.find('\\') != std::string_view::npos ||
            segment.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        if (!segment.empty() && segment != ".") {
            out /= std::string(segment);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    return out;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

Version version_of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

}  // namespace

bool operator==(const Version& a, const Version& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

namespace {

// A descriptor, closed when this goes.
struct Held {
    int fd;
    explicit Held(int f) : fd(f) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { ::close(fd); }
};

std::string proc_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// The path the kernel gives for what `fd` holds; empty when it gives none.
std::string path_of(int fd) {
    std::string out(4096, '\0');
    const auto n = ::readlink(proc_path(fd).c_str(), out.data(), out.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) {
        return {};
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Whether `path` names something below the folder `root`.
bool below(const std::string& root, const std::string& path) {
    if (root.empty() || path.size() <= root.size() || path.compare(0, root.size(), root) != 0) {
        return false;
    }
    return root.back() == '/' || path[root.size()] == '/';
}

// Finds `rel` below the root's descriptor in one walk, as a descriptor that
// names the file without opening it (O_PATH): a FIFO opened to read waits
// for a writer, a device's open is its driver's to take as long as it
// likes, and a terminal would become the hub's, so nothing is opened until
// its status says it is a regular file. The kernel keeps the walk below the
// root, links included, so what is looked at is what is read whatever is
// renamed meanwhile. A link that is absolute, or climbs above the root
// before it comes back, is refused by that walk: such a path is found by a
// plain walk from the root instead, and kept only when what it found lies
// below the root by the path the kernel gives for it, which is checked on
// the descriptor found, not by its name again. A negative errno when
// nothing is found.
int find_below(int root, const std::filesystem::path& rel) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const auto found = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (found >= 0) {
        return static_cast<int>(found);
    }
    // EAGAIN: a rename somewhere on the host met a "..", which the kernel
    // could not then tell stayed below the root. ENOSYS and EPERM: a kernel
    // or a sandbox without the call.
    if (errno != EXDEV && errno != EAGAIN && errno != ENOSYS && errno != EPERM) {
        return -errno;
    }
    const int plain = ::openat(root, rel.c_str(), O_PATH | O_CLOEXEC);
    if (plain < 0) {
        return -errno;
    }
    if (!below(path_of(root), path_of(plain))) {
        ::close(plain);
        return -ENOENT;
    }
    return plain;
}

// The names in the open folder `fd` (taken over), hidden ones left out, in
// one order whatever order the folder lists them in; nothing when it cannot
// be listed.
std::optional<std::vector<std::string>> names_in(int fd) {
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        // ".", ".." and every hidden name: nothing the client asks for.
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    const bool failed = errno != 0;
    ::closedir(listing);
    if (failed) {
        return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    return names;
}

using Inode = std::pair<dev_t, ino_t>;

// A file is read this much at a time.
constexpr std::size_t read_chunk = 65536;

// One walk of the folder below a root's descriptor, folder by folder.
class Walk {
  public:
    Walk(int root, const FileLimits& limits) : root_(root), limits_(limits) {}

    std::expected<Taken, TakeRefusal> run() {
        struct Folder {
            std::string rel;           // "" for the root
            std::vector<Inode> chain;  // the folders it lies in, itself last
        };
        std::vector<Folder> folders{{"", {}}};
        while (!folders.empty()) {
            auto folder = std::move(folders.back());
            folders.pop_back();
            const int found = folder.rel.empty()
                                  ? ::openat(root_, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                  : find_below(root_, folder.rel);
            if (found < 0) {
                taken_.torn = true;  // it was there a moment ago
                continue;
            }
            const Held found_held(found);
            const int fd = ::openat(found, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat before {};
            if (fd < 0 || ::fstat(fd, &before) != 0) {
                if (fd >= 0) {
                    ::close(fd);
                }
                continue;
            }
            const Inode self{before.st_dev, before.st_ino};
            // A link to a folder it lies in would lead round for ever.
            if (std::find(folder.chain.begin(), folder.chain.end(), self) != folder.chain.end()) {
                ::close(fd);
                continue;
            }
            folder.chain.push_back(self);
            const int after_fd = ::dup(fd);
            auto names = names_in(fd);
            struct stat after {};
            const bool steady = after_fd >= 0 && ::fstat(after_fd, &after) == 0 &&
                                version_of(after) == version_of(before);
            if (after_fd >= 0) {
                ::close(after_fd);
            }
            saw(version_of(before));
            if (!steady) {
                taken_.torn = true;
            }
            listed_.push_back({folder.rel, version_of(before)});
            if (!names) {
                continue;
            }
            for (const auto& name : *names) {
                if (++entries_ > limits_.entries) {
                    return std::unexpected(TakeRefusal::TooManyEntries);
                }
                const auto rel = folder.rel.empty() ? name : folder.rel + "/" + name;
                auto kind = entry(rel);
                if (!kind) {
                    return std::unexpected(kind.error());
                }
                if (*kind == Kind::Folder) {
                    folders.push_back({rel, folder.chain});
                }
            }
        }
        // A name a folder gained or lost after it was listed leaves the
        // take short of it or with a gap: each folder must still be as it
        // was listed once every file is read.
        for (const auto& [rel, listed] : listed_) {
            if (!still_as_listed(rel, listed)) {
                taken_.torn = true;
                break;
            }
        }
        return std::move(taken_);
    }

  private:
    enum class Kind { Folder, Other };

    // What the limit leaves for more files: nothing once a file that grew
    // as it was read took its one byte past it.
    std::uintmax_t room() const {
        return taken_.bytes >= limits_.bytes ? 0 : limits_.bytes - taken_.bytes;
    }

    bool still_as_listed(const std::string& rel, const Version& listed) const {
        const int found = rel.empty() ? ::openat(root_, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                      : find_below(root_, rel);
        if (found < 0) {
            return false;
        }
        const Held held(found);
        struct stat now {};
        return ::fstat(found, &now) == 0 && version_of(now) == listed;
    }

    void saw(const Version& version) {
        taken_.versions.push_back(version);
        if (later(version.changed, taken_.newest)) {
            taken_.newest = version.changed;
        }
    }

    // Takes the entry `rel` when it is a regular file (or a link to one
    // below the root); tells whether it is a folder to walk.
    std::expected<Kind, TakeRefusal> entry(const std::string& rel) {
        const int found = find_below(root_, rel);
        if (found < 0) {
            // A link out of the root, or one to nothing, is no file.
            return Kind::Other;
        }
        const Held found_held(found);
        struct stat named {};
        if (::fstat(found, &named) != 0) {
            return Kind::Other;
        }
        if (S_ISDIR(named.st_mode)) {
            return Kind::Folder;
        }
        if (!S_ISREG(named.st_mode)) {
            return Kind::Other;
        }
        const Inode inode{named.st_dev, named.st_ino};
        if (auto known = by_inode_.find(inode); known != by_inode_.end()) {
            taken_.files.files.emplace(rel, known->second);
            return Kind::Other;
        }
        // Counted by the size its status gives before a byte is read: a
        // sparse file claims any size.
        if (static_cast<std::uintmax_t>(named.st_size) > room()) {
            return std::unexpected(TakeRefusal::TooLarge);
        }
        auto file = std::make_shared<TakenFile>();
        read(found, *file);
        taken_.bytes += file->bytes.size();
        by_inode_.emplace(inode, file);
        taken_.files.files.emplace(rel, std::move(file));
        return Kind::Other;
    }

    // Reads the file `found` names whole into `file`: opened to read through
    // that descriptor, not by its name again, so it is the very file whose
    // status was looked at. A read never takes more than the size its status
    // gave (and one byte to see it grew).
    void read(int found, TakenFile& file) {
        const int fd =
            ::open(proc_path(found).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            file.error = errno;
            return;
        }
        const Held held(fd);
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            file.error = errno;
            return;
        }
        const auto seen = version_of(info);
        saw(seen);
        if (static_cast<std::uintmax_t>(info.st_size) > room()) {
            // Grown past what is left since its status was first looked at.
            taken_.torn = true;
            return;
        }
        const auto wanted = static_cast<std::size_t>(info.st_size);
        file.bytes.reserve(wanted + 1);
        std::vector<char> buffer(read_chunk);
        std::size_t at = 0;
        while (at <= wanted) {
            const auto n = ::pread(fd, buffer.data(), std::min(buffer.size(), wanted + 1 - at),
                                   static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                file.error = errno;
                file.bytes.clear();
                return;
            }
            if (n == 0) {
                break;
            }
            file.bytes.append(buffer.data(), static_cast<std::size_t>(n));
            at += static_cast<std::size_t>(n);
        }
        struct stat after {};
        if (at != wanted || ::fstat(fd, &after) != 0 || !(version_of(after) == seen)) {
            taken_.torn = true;
        }
    }

    const int root_;
    const FileLimits limits_;
    Taken taken_;
    std::size_t entries_ = 0;
    // Each folder walked, and its version when it was listed.
    std::vector<std::pair<std::string, Version>> listed_;
    std::map<Inode, std::shared_ptr<const TakenFile>> by_inode_;
};

}  // namespace

std::expected<Taken, TakeRefusal> take_files(const std::filesystem::path& root,
                                             const FileLimits& limits) {
    const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        Taken none;
        none.files.root = root;
        return none;
    }
    const Held held(root_fd);
    auto taken = Walk(root_fd, limits).run();
    if (taken) {
        taken->files.root = root;
    }
    return taken;
}

std::string_view content_type_for(const std::filesystem::path& name) {
    static const std::array<std::pair<std::string_view, std::string_view>, 20> types = {{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    }};
    auto ext = name.extension().string();
    for (auto& c : ext) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (const auto& [e, type] : types) {
        if (e == ext) {
            return type;
        }
    }
    return "application/octet-stream";
}

Response serve_file(const StaticFiles& files, std::string_view target, unsigned version) {
    auto rel = relative(target);
    if (!rel || rel->empty()) {
        return Response{bh::status::not_found, version};
    }
    const auto found = files.files.find(rel->generic_string());
    if (found == files.files.end()) {
        return Response{bh::status::not_found, version};
    }
    if (found->second->error != 0) {
        return Response{bh::status::internal_server_error, version};
    }
    Response response{bh::status::ok, version};
    response.set(bh::field::content_type, content_type_for(*rel));
    response.content_length(found->second->bytes.size());
    // Sent from where the copy stands: what a slow client keeps waiting is
    // one more hold on the same bytes, never bytes of its own.
    const std::string_view bytes = found->second->bytes;
    response.body().share(found->second, bytes);
    return response;
}

}  // namespace hub::http
