#pragma once

// config.json, the command line's per-user settings shared with the desktop:
// its contexts and, per hub origin, the saved levels of the assistant tools.
// It is read with a 1 MiB bound and written whole, owner-only, through a
// rename.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace cli::contexts {

struct Context {
    std::string hub;
    friend bool operator==(const Context&, const Context&) = default;
};

struct McpPermissions {
    std::optional<std::string> read;
    std::optional<std::string> change;
    std::map<std::string, std::string> tools;
    std::vector<std::string> toolsets;  // older form: read, never written
    std::vector<std::string> write;     // older form: read, never written
    friend bool operator==(const McpPermissions&, const McpPermissions&) = default;
};

struct ConfigError {
    enum class Kind { read, invalid, write };
    Kind kind = Kind::read;
    std::filesystem::path path;
    std::string system;  // the system error's text, for read and write failures
    // invalid: where the text stops being JSON, "line L, column C: why";
    // empty for JSON of the wrong shape or a file over the limit.
    std::string where;

    std::string display() const;
};

struct Config {
    std::optional<std::string> current;
    std::map<std::string, Context> contexts;
    std::map<std::string, McpPermissions> mcp;

    static std::expected<Config, ConfigError> load(const std::filesystem::path& folder);
    std::expected<void, ConfigError> save(const std::filesystem::path& folder) const;

    friend bool operator==(const Config&, const Config&) = default;
};

// The largest config.json that is read.
inline constexpr std::size_t max_config_bytes = 1'048'576;

// The file's text as it is saved (indented, a line feed at the end).
std::string serialise(const Config& config);
// The config the text holds, or nothing when it is not a valid config.
std::optional<Config> parse(std::string_view text);

ConfigError read_error(const std::filesystem::path& path, const std::error_code& error);

// Holds an exclusive lock on .config.lock in the folder, so that two
// load-change-save runs of different processes do not lose a change.
class ConfigLock {
  public:
    static std::expected<ConfigLock, ConfigError> take(const std::filesystem::path& folder);
    ConfigLock(ConfigLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ConfigLock& operator=(ConfigLock&&) = delete;
    ~ConfigLock();

  private:
    explicit ConfigLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace cli::contexts
