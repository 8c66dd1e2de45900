#pragma once

// An OpenSSH server on a network-namespace test host: its own host keys,
// configuration and users, the users kept to the server's own mount
// namespace (bind mounts over passwd, shadow, group and its PAM service),
// and its DEBUG1 log readable by the test. Needs root, as NetnsHost does.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/netns.hpp"

namespace pelko::testing {

struct SshdUser {
    std::string name;
    std::string password;                      // empty: the account has none
    std::vector<std::string> authorized_keys;  // public-key lines
};

struct SshdOptions {
    // Host key types made with ssh-keygen: "rsa", "ecdsa", "ed25519", "dsa".
    std::vector<std::string> host_keys = {"rsa", "ecdsa", "ed25519"};
    std::vector<SshdUser> users;
    // Further sshd_config lines, after the host's own defaults.
    std::vector<std::string> config;
    std::uint16_t port = 22;
    // The "sftp" subsystem (internal-sftp); without it sshd refuses it.
    bool sftp = true;
};

class SshdHost {
  public:
    // Makes the host, writes the files and starts sshd; returns once it
    // accepts connections. Fails the test (and throws) when it cannot.
    explicit SshdHost(SshdOptions options);
    ~SshdHost();
    SshdHost(const SshdHost&) = delete;
    SshdHost& operator=(const SshdHost&) = delete;

    const std::string& address() const { return host_.address(); }
    std::uint16_t port() const { return options_.port; }
    NetnsHost& host() { return host_; }

    // The public-key line of a host key ("ecdsa-sha2-nistp256 AAAA... "),
    // and a path of the scratch folder (for keys a test makes).
    std::string host_key_line(std::string_view type) const;
    std::string path(std::string_view file) const;
    // The public-key line of a fresh key of `type` that the server does not
    // hold: an impostor's key of the same algorithm as one of its own.
    std::string foreign_key_line(std::string_view type) const;

    // What sshd has logged so far.
    std::string log() const;
    // Waits until the log holds `text` or the limit passes.
    bool wait_for_log(std::string_view text,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Stops and resumes the server's processes (SIGSTOP, SIGCONT).
    void pause();
    void resume();

  private:
    SshdOptions options_;
    NetnsHost host_;
    std::string dir_;
    pid_t server_ = -1;
};

}  // namespace pelko::testing
