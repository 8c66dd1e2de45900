// Bringing an installed hub to the programs this copy of the app carries,
// once at start, and copying the hub's key file to a place the operator
// chose without ever leaving half a copy there.

#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "commands.hpp"
#include "json/read.hpp"
#include "local_hub/local_hub.hpp"
#include "process_log.hpp"
#include "runtime/blocking.hpp"
#include "wiped.hpp"

namespace pelko_desktop::local_hub {
namespace {

constexpr std::string_view update_target = "pelko_desktop::local_hub::update";
constexpr auto update_limit = std::chrono::seconds(720);
constexpr std::size_t longest_key = 4096;

// Owns one descriptor. Copying is deleted because two owners would close the same number twice.
// The destructor drops the result of closing, so a writer that must know whether its data got out
// calls close() itself.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool close() {
        // The member becomes -1 before the call, so the destructor does not close the number
        // again, even when this close fails.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

}  // namespace

// Only a boolean "updated" is required. {"updated":true} gives Updated whatever "older" says,
// {"updated":false,"older":true} gives Older, and {"updated":false} gives Unchanged. An "older"
// that is no boolean counts as absent.
std::expected<UpdateOutcome, Error> read_update(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) {
        return std::unexpected(Error::Failed);
    }
    const json::Object* o = parsed->if_object();
    std::optional<bool> updated, older;
    if (o != nullptr) {
        if (const auto* v = o->find("updated"); v != nullptr && v->if_bool()) {
            updated = *v->if_bool();
        }
        if (const auto* v = o->find("older"); v != nullptr && v->if_bool()) {
            older = *v->if_bool();
        }
    }
    if (!updated) {
        return std::unexpected(Error::Failed);
    }
    if (*updated) {
        return UpdateOutcome::Updated;
    }
    return older.value_or(false) ? UpdateOutcome::Older : UpdateOutcome::Unchanged;
}

std::expected<UpdateOutcome, Error> update(const Carried& found, LauncherSaid& said) {
    auto output = ask_read(found, {"update", "--tree", found.tree.string()}, update_limit, said);
    if (!output) {
        return std::unexpected(output.error());
    }
    return read_update(*output);
}

void update_at_start(commands::Context& context) {
    auto found = carried();
    if (!found) {
        return;
    }
    auto changing = context.states->local_hub_changing;
    // Taken before the job is posted, so no other change can start while this one waits for a pool
    // thread. A failed take returns without releasing, since the flag belongs to the other change.
    if (!take(changing)) {
        return;
    }
    auto said = context.states->local_hub_said;
    // The job captures its own handles and the found paths, never `context`, because it runs after
    // this function may have returned.
    boost::asio::post(runtime::blocking_pool().executor(), [changing, said,
                                                            found = std::move(*found)] {
        std::expected<UpdateOutcome, Error> outcome = std::unexpected(Error::Failed);
        {
            // This inner block ends before the logging below, so the flag is already free when the
            // outcome is written. Unchanged logs nothing.
            Release release{changing};
            try {
                outcome = update(found, *said);
            } catch (...) {
                // An exception becomes an ordinary failure here, so it is logged below and does
                // not escape into the pool.
                outcome = std::unexpected(Error::Failed);
            }
        }
        if (!outcome) {
            process_log::warn(update_target, fmt::format("the hub's programs were not updated: {}",
                                                         code(outcome.error())));
        } else if (*outcome == UpdateOutcome::Updated) {
            process_log::info(update_target,
                              "the hub on this computer got the programs of this version");
        } else if (*outcome == UpdateOutcome::Older) {
            process_log::info(
                update_target,
                "the hub on this computer has programs of a higher version; they stay");
        }
    });
}

// The key is read and checked in full before anything is created at the destination, so a missing
// or unusable source leaves that folder untouched.
std::optional<Error> copy_key(const fs::path& source, const fs::path& destination) {
    Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) {
        // Only an absent file is NoKey; a symbolic link in its place fails to open under
        // O_NOFOLLOW and gives Failed.
        return errno == ENOENT ? Error::NoKey : Error::Failed;
    }
    Wiped key;
    {
        std::string room;
        room.reserve(1024);
        key = Wiped(std::move(room));
    }
    char chunk[1024];
    for (;;) {
        const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            explicit_bzero(chunk, sizeof chunk);
            return Error::Failed;
        }
        if (n == 0) {
            break;
        }
        key.append(chunk, static_cast<std::size_t>(n));
        // Stops at the first chunk past the limit, so at most 4096 + 1024 = 5120 bytes are held.
        // Exactly 4096 bytes pass the check below; 4097 do not.
        if (key.size() > longest_key) {
            break;
        }
    }
    explicit_bzero(chunk, sizeof chunk);
    if (key.empty() || key.size() > longest_key) {
        return Error::Failed;
    }

    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is refused and not followed. An existing
    // regular file is accepted and replaced by the rename.
    if (::lstat(destination.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            return Error::Destination;
        }
    } else if (errno != ENOENT) {
        return Error::Destination;
    }
    const fs::path name = destination.filename();
    if (name.empty() || name == "." || name == "..") {
        return Error::Destination;
    }
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) {
        return Error::Failed;
    }
    // Same folder means same file system, which rename needs. For "/k/vault.key" and 42 the name
    // is "/k/.vault.key.42.part".
    const fs::path part =
        destination.parent_path() / fmt::format(".{}.{}.part", name.string(), random);
    Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        // Nothing to unlink yet: with O_EXCL a file already bearing this name is not ours. From
        // here on, failures go through `fail`.
        return Error::Destination;
    }
    const auto fail = [&part] {
        ::unlink(part.c_str());
        return Error::Destination;
    };
    std::string_view rest = key.view();
    while (!rest.empty()) {
        const ssize_t n = ::write(out.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail();
        }
        // A write may take only a part: 600 of 1000 bytes leaves 400 for the next round.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Flushed and closed before the rename, so the final name never points to data whose writing
    // failed. If fsync fails, close() is skipped and the destructor closes the descriptor.
    if (::fsync(out.get()) != 0 || !out.close()) {
        return fail();
    }
    if (::rename(part.c_str(), destination.c_str()) != 0) {
        return fail();
    }
    return std::nullopt;
}

}  // namespace pelko_desktop::local_hub
