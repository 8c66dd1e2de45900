#pragma once

// The hub folder: where each of the launcher's files lies, owner-only
// reads and atomic writes of them, and its two locks.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "failure.hpp"

namespace pelko::local_hub {

namespace fs = std::filesystem;

struct HubFolder {
    fs::path root;
    fs::path socket_folder;  // the database server's socket

    fs::path settings() const { return root / "settings.json"; }
    fs::path installed() const { return root / "installed.json"; }
    fs::path programs() const { return root / "programs"; }
    fs::path programs_next() const { return root / "programs.next"; }
    fs::path db() const { return root / "db"; }
    fs::path data() const { return db() / "data"; }
    fs::path superuser_password() const { return db() / "superuser.pw"; }
    fs::path owner_url() const { return root / "owner.url"; }
    fs::path hub_url() const { return root / "hub.url"; }
    fs::path vault_key() const { return root / "vault.key"; }
    fs::path gateway_secret() const { return root / "gateway.secret"; }
    fs::path link() const { return root / "link"; }
    fs::path link_socket_folder() const { return root / "link-socket"; }
    fs::path link_socket() const { return link_socket_folder() / "hub.sock"; }
    fs::path link_control() const { return link() / "control.sock"; }
    fs::path logs() const { return root / "logs"; }
    fs::path state() const { return root / "state.json"; }
    fs::path run_lock() const { return root / "run.lock"; }
    fs::path change_lock() const { return root / "change.lock"; }
};

// The hub folder at the root (absolute), with the socket folder given or
// the default one inside it.
Result<HubFolder> hub_folder(const fs::path& root, const std::optional<fs::path>& socket_folder);

// Makes an owner-only folder (parents too) and refuses one others can reach.
Result<void> make_private_folder(const fs::path& folder);

// Whether a file or folder exists (without following a link at the end).
bool present(const fs::path& path);

// An owner-only file's bytes; nothing when it is not there.
Result<std::optional<std::string>> read_private(const fs::path& file);

// Replaces the file with the bytes (mode 0600) by a rename.
Result<void> write_private(const fs::path& file, std::string_view bytes);

// Overwrites a buffer that held a secret with zeros.
void wipe(std::string& text);

// The run lock, held by `run` for as long as it serves: its holder is the
// running supervisor. The lock is a POSIX record lock, so that another
// process can learn the holder's process id. It covers the file's first
// byte; the second is locked once the holder has recorded its own state,
// for until then state.json still holds the last run's, which an unclean
// end left saying "ready".
class RunLock {
  public:
    RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    RunLock& operator=(RunLock&&) = delete;
    ~RunLock();

    // Takes the lock; nothing when another process holds it.
    static Result<std::optional<RunLock>> take(const HubFolder& folder);

    // Says that the holder's own state is recorded now.
    Result<void> mark_recorded();

  private:
    explicit RunLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The process that holds the run lock, if any.
std::optional<pid_t> run_lock_holder(const HubFolder& folder);

// Whether the run lock's holder has recorded its own state (see RunLock).
bool run_state_recorded(const HubFolder& folder);

// The change lock: install, update, remove, start and stop take it in turn.
class ChangeLock {
  public:
    ChangeLock(ChangeLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ChangeLock& operator=(ChangeLock&&) = delete;
    ~ChangeLock();

    // Waits for the lock, at most change_lock_limit.
    static Result<ChangeLock> take(const HubFolder& folder);

  private:
    explicit ChangeLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace pelko::local_hub
