#pragma once

// This computer's device link: the carried agent pelko-link kept running
// from the device folder while the application runs, its status for the
// front end, joining a hub with an invite and leaving it again.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "states.hpp"
#include "wiped.hpp"

namespace pelko_desktop::commands {
class Router;
struct Context;
}  // namespace pelko_desktop::commands

namespace pelko_desktop::link {

namespace fs = std::filesystem;

enum class Error : std::uint8_t {
    Caller,
    NotCarried,
    Busy,
    NoHome,
    BadInvite,
    NoAnswer,
    Refused,
    NoRelay,
    Folder,
    Failed,
};

std::string_view code(Error error);
std::string_view message(Error error);
json::Value to_json(Error error);

std::string_view word(LinkPhase phase);
std::string_view word(LinkReason reason);

// ---- folders and the port file ----

struct LinkFolders {
    fs::path device, next, old;

    static LinkFolders below(const fs::path& data);

    std::error_code prepare_next() const;
    std::error_code take_next() const;
    std::error_code recover() const;
};

// Removes a folder with its contents, or any other entry (a link itself);
// a path that does not exist is success.
std::error_code remove_folder(const fs::path& path);

std::error_code write_port(const fs::path& folder, std::uint16_t port);
std::optional<std::uint16_t> read_port(const fs::path& folder);

// ---- what the agent prints ----

struct ReadyLine {
    std::uint16_t port;
};
struct PortTakenLine {};
std::optional<std::variant<ReadyLine, PortTakenLine>> device_line(std::string_view text);

struct Path {
    std::string path;
    double latency_ms;
};
std::optional<Path> link_path(std::string_view bytes);

// The trimmed invite and a line feed, in wiped memory.
std::expected<Wiped, Error> invite(std::string_view text);

std::optional<std::string> fingerprint(std::string_view text);

// ---- the status ----

enum class Event { Starting, Ready, PortTaken, Ended, Down, Stopped };

// Applies one event; `port` is the launch port for Starting and the ready
// line's port for Ready, `reason` the reason of Down.
void record(LinkStatusCell& cell, Event event, std::optional<std::uint16_t> port = {},
            std::optional<LinkReason> reason = {});

DeviceLinkStatus snapshot(LinkStatusCell& cell);

// ---- supervision ----

using Environment = std::vector<std::pair<std::string, std::string>>;

// HOME and TMPDIR from this process, each only when set and not empty.
Environment environment();

struct Launch {
    fs::path program;
    fs::path folder;
    Environment environment;
    std::chrono::milliseconds delay{10000};
    std::uint16_t port = 0;
};

Launch launch(fs::path program, fs::path folder, std::uint16_t port);

// Ends any running supervision and starts a new one.
void start(DeviceLink& link, Launch launch);
// Ends the supervision, if any, and marks the link stopped.
void stop(DeviceLink& link);

// Starts the supervision when this computer has joined, or records why it
// cannot.
void resume(DeviceLink& link, const std::optional<fs::path>& program, const fs::path& device);

// The start at application launch: the folders put back, then resume.
void start_at_launch(DeviceLink& link);

// The carried agent: beside the executable, or the one a test set.
std::optional<fs::path> carried_agent();
void set_agent_for_tests(std::optional<fs::path> program);

// ---- joining ----

struct Joined {
    std::string fingerprint;
    std::uint16_t port;
};

std::expected<Joined, Error> join(const fs::path& program, const LinkFolders& folders,
                                  std::string_view invite_line, const Environment& environment);

// link_status, link_join and link_leave.
void add_commands(commands::Router& router);

}  // namespace pelko_desktop::link
