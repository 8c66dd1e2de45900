#pragma once

// What a program the desktop starts begins with: every signal at its default
// and none blocked, whatever this process set for its own threads, and with
// Group::Own a process group of its own, so that what it starts can be
// ended with it.

#include <signal.h>
#include <spawn.h>

namespace pelko_desktop {

class SpawnAttributes {
  public:
    enum class Group { Ours, Own };

    explicit SpawnAttributes(Group group) {
        posix_spawnattr_init(&attributes_);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (group == Group::Own) {
            posix_spawnattr_setpgroup(&attributes_, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        posix_spawnattr_setflags(&attributes_, flags);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

}  // namespace pelko_desktop
