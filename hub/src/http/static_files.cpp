#include "http/static_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/blocking.hpp"
#include "runtime/time.hpp"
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

// What tells one version of a file from the next: a file put in its place
// is another inode; one rewritten where it stands has another size or
// times.
struct Version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

Version version_of(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same(const Version& a, const Version& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

timespec real_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// A file's times tick coarsely (a few milliseconds here, whole seconds on
// some file systems): a write within the same tick as the read that made a
// copy leaves the version unchanged. A copy read this long after the file's
// last change is sure to be that version; one read sooner is read again
// once this has passed, if it is still asked for.
constexpr std::chrono::seconds settle_window{2};

// Whether `at` is at least settle_window past `changed`.
bool settled_at(const timespec& changed, const timespec& at) {
    return at.tv_sec - changed.tv_sec > settle_window.count() ||
           (at.tv_sec - changed.tv_sec == settle_window.count() && at.tv_nsec >= changed.tv_nsec);
}

// The copies kept when no answer holds them, so that a file asked for now
// and then is not read each time: at most this many bytes, the least
// recently asked for let go first. Copies answers hold live on regardless;
// there is only ever one of each version.
constexpr std::size_t kept_limit = std::size_t{64} << 20;

// The largest page file served: a web root holds a client's pages, and a
// bigger file (a sparse one claims any size) would be read whole into
// memory.
constexpr off_t largest_file = off_t{64} << 20;

// A file that changes while it is read is read again, this many times in
// all, before its request is told to come back later.
constexpr int read_tries = 3;

// One version of a file, read whole; fixed once made.
struct Copy {
    Version version;
    std::string bytes;
    bool settled = false;  // read settle_window or more after its last change
    Copy() = default;
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;
};

// `Unsettled`: the file changed within the settle window, so no read of it
// can be told whole yet (a write in the same tick as the read leaves its
// status as it was); its request waits for it to settle.
enum class Failure { Read, Changing, TooLarge, Unsettled };

// Reads the open file whole, as `seen` gave its status: the copy, once a
// read ends with the file still the version it began with. A read never
// takes more than the size the status gave (and one byte to see it grew),
// so a file that grows while it is read is not followed.
std::expected<std::shared_ptr<Copy>, Failure> read_whole(int fd, Version seen, std::size_t chunk,
                                                         const WallClock& now) {
    for (int attempt = 0; attempt < read_tries; ++attempt) {
        if (seen.size > largest_file) {
            return std::unexpected(Failure::TooLarge);
        }
        const auto began = now();
        auto copy = std::make_shared<Copy>();
        const auto wanted = static_cast<std::size_t>(seen.size);
        copy->bytes.reserve(wanted);
        std::vector<char> buffer(chunk);
        for (std::size_t at = 0; at <= wanted;) {
            const auto n = ::pread(fd, buffer.data(), std::min(buffer.size(), wanted + 1 - at),
                                   static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return std::unexpected(Failure::Read);
            }
            if (n == 0) {
                break;
            }
            copy->bytes.append(buffer.data(), static_cast<std::size_t>(n));
            at += static_cast<std::size_t>(n);
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            return std::unexpected(Failure::Read);
        }
        const auto after = version_of(info);
        if (same(after, seen) && copy->bytes.size() == wanted) {
            copy->version = seen;
            copy->settled = settled_at(seen.changed, began);
            return copy;
        }
        seen = after;
    }
    return std::unexpected(Failure::Changing);
}

}  // namespace

class FileCopies {
  public:
    explicit FileCopies(WallClock now) : now_(now ? std::move(now) : WallClock(real_now)) {}

    // How long until a file last changed at `changed` has settled.
    std::chrono::nanoseconds until_settled(const timespec& changed) const {
        const auto at = now_();
        const auto left = std::chrono::seconds(changed.tv_sec - at.tv_sec) +
                          std::chrono::nanoseconds(changed.tv_nsec - at.tv_nsec) + settle_window;
        return std::max(left, std::chrono::nanoseconds::zero());
    }

    // The copy of the open file `fd`, whose status is `seen`: the one there
    // is of that version, else read now. While one request reads a file,
    // the others for it wait for its copy rather than read their own. Only
    // a file that has settled is read: one changed within the settle window
    // may be changing still, and a write in the same tick as a read leaves
    // its status as it was, so nothing could tell such a copy whole (a part
    // of a file still being copied in, or two versions of one rewritten in
    // place). Its request waits for it to settle.
    std::expected<std::shared_ptr<const Copy>, Failure> copy_of(int fd, const Version& seen,
                                                                std::size_t chunk) {
        if (seen.size > largest_file) {
            return std::unexpected(Failure::TooLarge);
        }
        if (!settled_at(seen.changed, now_())) {
            return std::unexpected(Failure::Unsettled);
        }
        const Key key{seen.device, seen.inode};
        std::shared_ptr<std::mutex> reading;
        {
            std::lock_guard lock(mutex_);
            auto& entry = entries_[key];
            entry.asked = ++asks_;
            if (auto copy = usable(entry, seen)) {
                return copy;
            }
            reading = entry.reading;
        }
        std::lock_guard one_read(*reading);
        {
            std::lock_guard lock(mutex_);
            if (auto copy = usable(entries_[key], seen)) {
                return copy;
            }
        }
        auto made = read_whole(fd, seen, chunk, now_);
        if (!made) {
            return std::unexpected(made.error());
        }
        if (!(*made)->settled) {
            // It changed as it was read, and the version read again has not
            // settled: neither shared nor answered.
            return std::unexpected(Failure::Unsettled);
        }
        std::shared_ptr<const Copy> copy = std::move(*made);
        std::lock_guard lock(mutex_);
        keep(key, copy);
        return copy;
    }

  private:
    using Key = std::pair<dev_t, ino_t>;
    struct Entry {
        std::weak_ptr<const Copy> live;    // the copy, while anyone holds it
        std::shared_ptr<const Copy> kept;  // held here, within kept_limit
        std::uint64_t asked = 0;           // the count of asks when last asked for
        std::shared_ptr<std::mutex> reading = std::make_shared<std::mutex>();
    };

    // The entry's copy when it is of version `seen`: only settled copies are
    // kept, so it need not be read again to be sure of it.
    static std::shared_ptr<const Copy> usable(const Entry& entry, const Version& seen) {
        auto copy = entry.live.lock();
        if (!copy || !same(copy->version, seen)) {
            return nullptr;
        }
        return copy;
    }

    void keep(const Key& key, const std::shared_ptr<const Copy>& copy) {
        auto& entry = entries_[key];
        entry.live = copy;
        if (entry.kept) {
            kept_bytes_ -= entry.kept->bytes.size();
            entry.kept.reset();
        }
        if (copy->bytes.size() <= kept_limit) {
            entry.kept = copy;
            kept_bytes_ += copy->bytes.size();
        }
        while (kept_bytes_ > kept_limit) {
            Entry* oldest = nullptr;
            for (auto& [k, e] : entries_) {
                if (e.kept && k != key && (oldest == nullptr || e.asked < oldest->asked)) {
                    oldest = &e;
                }
            }
            if (oldest == nullptr) {
                break;
            }
            kept_bytes_ -= oldest->kept->bytes.size();
            oldest->kept.reset();
        }
        // Entries of files no one holds a copy of go, now and then: a web
        // root's files are few, but they come and go as it is rebuilt.
        if (entries_.size() > sweep_at_) {
            std::erase_if(entries_, [](const auto& item) {
                return !item.second.kept && item.second.live.expired();
            });
            sweep_at_ = std::max<std::size_t>(256, 2 * entries_.size());
        }
    }

    const WallClock now_;
    std::mutex mutex_;
    std::map<Key, Entry> entries_;
    std::size_t kept_bytes_ = 0;
    std::uint64_t asks_ = 0;
    std::size_t sweep_at_ = 256;
};

std::shared_ptr<FileCopies> file_copies(WallClock now) {
    return std::make_shared<FileCopies>(std::move(now));
}

namespace {

struct Read {
    bh::status status = bh::status::ok;
    std::shared_ptr<const Copy> copy;
    // For a file that has not settled: how long until it has and its copy
    // can be read and shared.
    std::chrono::nanoseconds settles_in{0};
};

bool missing(int error) {
    return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP;
}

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
// root, links included, so what is looked at is what is served whatever is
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

Read read_below(FileCopies& copies, const std::filesystem::path& root,
                const std::filesystem::path& rel, std::size_t chunk) {
    const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        return {missing(errno) ? bh::status::not_found : bh::status::internal_server_error, {}};
    }
    const Held root_held(root_fd);
    const int found = find_below(root_fd, rel);
    if (found < 0) {
        return {missing(-found) ? bh::status::not_found : bh::status::internal_server_error, {}};
    }
    const Held found_held(found);
    struct stat named {};
    if (::fstat(found, &named) != 0) {
        return {bh::status::internal_server_error, {}};
    }
    if (!S_ISREG(named.st_mode)) {
        return {bh::status::not_found, {}};
    }
    // Opened to read through the descriptor found, not by its name again:
    // the very file whose status was looked at.
    const int fd = ::open(proc_path(found).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return {bh::status::internal_server_error, {}};
    }
    const Held held(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return {bh::status::internal_server_error, {}};
    }
    auto copy = copies.copy_of(fd, version_of(info), chunk);
    if (!copy) {
        switch (copy.error()) {
            case Failure::Unsettled: {
                // By its latest change, which a read may have met.
                struct stat latest {};
                const auto changed = ::fstat(fd, &latest) == 0 ? latest.st_ctim : info.st_ctim;
                return {bh::status::service_unavailable,
                        {},
                        std::max<std::chrono::nanoseconds>(copies.until_settled(changed),
                                                           std::chrono::nanoseconds{1})};
            }
            case Failure::Changing:
                return {bh::status::service_unavailable, {}};
            case Failure::Read:
            case Failure::TooLarge:
                break;
        }
        return {bh::status::internal_server_error, {}};
    }
    return {bh::status::ok, std::move(*copy)};
}

// How long a request waits for its file's read, and what it is told when
// that read does not end in time or its file keeps changing.
constexpr std::chrono::seconds file_wait{5};
constexpr std::string_view retry_after = "2";
// A request waits for a file to settle at most this many times (a file
// that changes again meanwhile is waited for again), each a little past
// the settle time.
constexpr int settle_waits = 2;
constexpr std::chrono::milliseconds settle_margin{10};
static_assert(settle_window == std::chrono::seconds{2}, "told to come back once it has settled");

}  // namespace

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

asio::awaitable<Response> serve_file(const StaticFiles& files, std::string_view target,
                                     unsigned version) {
    auto rel = relative(target);
    if (!rel || rel->empty()) {
        co_return Response{bh::status::not_found, version};
    }
    auto path = files.root / *rel;
    auto chunk = files.chunk;
    auto root = files.root;
    auto below_root = *rel;
    auto copies = files.copies;
    // File reads block, so they run on the files' own workers, and a read
    // that does not end in time (a file on a mount that hangs) is answered
    // without it: what stalls holds a worker of the files' pool, never the
    // answer, nor a worker of any other kind.
    Read read;
    for (int wait = 0;; ++wait) {
        auto job = [copies, root, below_root, chunk] {
            return read_below(*copies, root, below_root, chunk);
        };
        auto done = co_await runtime::blocking_within(runtime::blocking_pool(runtime::Work::Files),
                                                      file_wait, std::move(job));
        read = done ? std::move(*done) : Read{bh::status::service_unavailable, {}};
        if (read.settles_in.count() == 0 || wait == settle_waits) {
            break;
        }
        // A file changed within the settle window: once it has settled it
        // is read and its copy shared, so this answer waits for that.
        co_await runtime::sleep_for(std::min<std::chrono::steady_clock::duration>(
            read.settles_in + settle_margin, settle_window));
    }
    Response response{read.status, version};
    if (read.status == bh::status::ok) {
        response.set(bh::field::content_type, content_type_for(path));
        response.content_length(read.copy->bytes.size());
        // The answer holds the copy until it is written, and sends it from
        // where it stands: what a slow client keeps waiting is one more
        // hold on the same bytes, never bytes of its own.
        const std::string_view bytes = read.copy->bytes;
        response.body().share(std::move(read.copy), bytes);
    } else if (read.status == bh::status::service_unavailable) {
        // The file changes still, or could not be read in time: it is
        // likely to be served once it settles.
        response.set(bh::field::retry_after, retry_after);
    }
    co_return response;
}

}  // namespace hub::http
