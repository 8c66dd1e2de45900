#pragma once

// Installing the device agent pelko-agent, carried beside the executable, for
// the user who runs the application: copied into ~/.local/bin when no folder
// on the way can be changed by another user, then run once to enrol with the
// hub (the code on its standard input) and once to install its service. At
// most one install runs; the application's exit stops it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wiped.hpp"

namespace pelko_desktop::commands {
class Router;
}  // namespace pelko_desktop::commands

namespace pelko_desktop::agent {

namespace fs = std::filesystem;

namespace error {

enum class AgentError : std::uint8_t {
    Caller,
    Unavailable,
    NotBundled,
    Busy,
    Code,
    Origin,
    NoHome,
    Untrusted,
    Copy,
    Enrol,
    Install,
    TimedOut,
    Failed,
};

std::string_view code(AgentError error);
std::string_view message(AgentError error);

}  // namespace error

using error::AgentError;

namespace request {

// "pelko_enrol_" and 22 letters, digits, "-" or "_"; held in wiped memory.
class EnrolmentCode {
  public:
    static std::optional<EnrolmentCode> parse(std::string_view text);
    std::string_view view() const { return text_.view(); }

  private:
    explicit EnrolmentCode(Wiped text) : text_(std::move(text)) {}
    Wiped text_;
};

// "https://" and a host, with no port but 443, no path and no user.
class HubOrigin {
  public:
    static std::optional<HubOrigin> parse(std::string_view text);
    const std::string& text() const { return text_; }

  private:
    explicit HubOrigin(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace request

namespace trust {

struct Account {
    std::string name;
    std::uint32_t user = 0;
    std::uint32_t group = 0;
};

// One line of the user file.
std::optional<Account> account(std::string_view line);

// The user's primary group when no other user shares it; each file absent
// when it could not be read.
std::optional<std::uint32_t> private_group(std::uint32_t user,
                                           const std::optional<std::string>& users,
                                           const std::optional<std::string>& groups);

}  // namespace trust

namespace placement {

struct Trust {
    std::optional<std::uint32_t> private_group;
    std::uint32_t user = 0;
};

// The folder and each one above it to "/": directories (not links) that
// only the user or root can change.
bool check_chain(const fs::path& folder, const Trust& trust);

enum class Failure { Untrusted, NotBundled, Copy };

inline constexpr std::uintmax_t largest_agent = 268435456;

// Copies the carried agent to target (its folders made on the way and
// checked) in one rename; the placed path.
std::expected<fs::path, Failure> place(const fs::path& carried, const fs::path& target,
                                       const Trust& trust);

}  // namespace placement

using Environment = std::vector<std::pair<std::string, std::string>>;

namespace run {

struct Request {
    fs::path program;
    std::vector<std::string> arguments;
    std::optional<std::string_view> input;
    Environment environment;
    std::chrono::milliseconds limit{0};
    const std::atomic<bool>* stop = nullptr;
};

enum class Outcome {
    Succeeded,
    NotStarted,
    InputNotWritten,
    ExitedUnsuccessfully,
    TimedOut,
    Stopped,
    WaitingFailed,
};

// Runs the agent as the leader of a process group of its own, in "/", with
// the request's environment alone; at its limit or on the stop flag the
// whole group is killed.
Outcome run(const Request& request);

}  // namespace run

namespace installing {

// A running install: both flags, busy cleared when it is let go.
class Claim {
  public:
    // Nothing when an install is already running.
    static std::optional<Claim> take(std::shared_ptr<std::atomic<bool>> busy,
                                     std::shared_ptr<std::atomic<bool>> stop);
    Claim(Claim&& other) noexcept = default;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim& operator=(Claim&&) = delete;
    ~Claim();

    const std::atomic<bool>& stop() const { return *stop_; }

  private:
    Claim(std::shared_ptr<std::atomic<bool>> busy, std::shared_ptr<std::atomic<bool>> stop)
        : busy_(std::move(busy)), stop_(std::move(stop)) {}
    std::shared_ptr<std::atomic<bool>> busy_;
    std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace installing

// What an install needs of this computer and user.
struct Here {
    fs::path carried;
    fs::path home;
    Environment environment;
    std::optional<std::uint32_t> private_group;
    std::uint32_t user = 0;
};

// The agent beside the running executable.
std::expected<fs::path, AgentError> carried();

// HOME, the environment handed to the agent and the user's private group.
std::expected<Here, AgentError> here(fs::path carried);

struct Limits {
    std::chrono::milliseconds enrol{60000};
    std::chrono::milliseconds install{150000};
};

// Places the agent in ~/.local/bin, then runs "enrol" and "install"; the
// placed path.
std::expected<fs::path, AgentError> install_here(const Here& here,
                                                 const request::EnrolmentCode& code,
                                                 const request::HubOrigin& origin, Limits limits,
                                                 const std::atomic<bool>& stop);

// agent_install and agent_bundled.
void add_commands(commands::Router& router);

}  // namespace pelko_desktop::agent
