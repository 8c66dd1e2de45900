#pragma once

// An SSH server that misbehaves on purpose: a scripted asyncssh server
// (scripts/scripted_sshd.py, run with Debian's /usr/bin/python3) on a
// network-namespace test host. The scenario names what it does; what it saw
// is in its log. Needs root, as NetnsHost does.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/netns.hpp"

namespace pelko::testing {

class ScriptedSshd {
  public:
    // Starts the scenario with a new ECDSA host key, accepting the password
    // "secret" or the given public-key lines; returns once it listens.
    // Fails the test (and throws) when it cannot.
    explicit ScriptedSshd(std::string scenario, std::vector<std::string> authorized_keys = {});
    // The "table" scenario with its answers, a JSON list of {"command",
    // "output", "exit", "delay"}.
    static ScriptedSshd table(const std::string& answers);
    // Replaces the table's answers from the next command on.
    void set_table(const std::string& answers) const;
    ~ScriptedSshd();
    ScriptedSshd(const ScriptedSshd&) = delete;
    ScriptedSshd& operator=(const ScriptedSshd&) = delete;

    const std::string& address() const { return host_.address(); }
    std::uint16_t port() const { return 22; }
    // The host key's public-key line.
    std::string host_key_line() const;

    std::string log() const;
    bool wait_for_log(std::string_view text,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    ScriptedSshd(std::string scenario, std::vector<std::string> authorized_keys, std::string table);
    std::string path(std::string_view file) const { return dir_ + "/" + std::string(file); }

    NetnsHost host_;
    std::string dir_;
};

}  // namespace pelko::testing
