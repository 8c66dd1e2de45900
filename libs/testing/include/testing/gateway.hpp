#pragma once

// The built pelko-gateway in a process group of its own: started with the
// given words, its readiness line read from standard error (the address it
// listens on kept), every later line of standard error kept, and the whole
// group killed when the test is done. A `listen` with an address is given
// `--secret-file` with a fresh secret of its own right after the address,
// unless told otherwise; clients send `secret()` first, as the hub does.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelko::testing {

// Writes 32 random bytes to a new file of mode 0600; gives the bytes.
std::string make_gateway_secret(const std::string& file);

class GatewayProcess {
  public:
    // Starts `binary` with `words`; with `wait_ready` the constructor waits
    // (at most 10 s) for the readiness line.
    GatewayProcess(const std::string& binary, const std::vector<std::string>& words,
                   bool wait_ready = true, bool with_secret = true);
    ~GatewayProcess();
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    bool ready() const { return port_ != 0; }
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The 32 bytes of the secret file, and its path (both empty without one).
    const std::string& secret() const { return secret_; }
    const std::string& secret_file() const { return secret_file_; }

    // The lines of standard error so far.
    std::vector<std::string> lines() const;
    // Waits until a line holding `text` has been written; false at the limit.
    bool wait_for_line(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits for the process to exit; its status, or none at the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // What the process wrote to standard output.
    std::string standard_output() const;

  private:
    void read_errors(int fd);

    std::string secret_;
    std::string secret_folder_;
    std::string secret_file_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string host_;
    std::uint16_t port_ = 0;
    std::optional<int> status_;
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

}  // namespace pelko::testing
