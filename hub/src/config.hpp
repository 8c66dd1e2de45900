#pragma once

// The hub's settings: every PELKO_ environment variable, read once at start
// into one validated, immutable `Config`. Secrets never travel in the
// environment; for them the environment only names a file, which the
// component that needs the secret reads itself.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub::config {

namespace asio = boost::asio;

// An IP network as written: the address keeps its host bits (membership
// tests and the database mask them).
struct Network {
    asio::ip::address address;
    int prefix = 0;

    friend bool operator==(const Network&, const Network&) = default;
};

// "10.0.0.1/8", "fd00::/8".
std::string to_string(const Network& network);

// Release publishing, present only when PELKO_RELEASES_ENDPOINT is set.
struct ReleaseSettings {
    std::string endpoint;     // canonical origin of the S3-compatible store
    std::string bucket;       // bucket name
    std::string public_base;  // canonical origin files are downloaded from
    std::filesystem::path access_key_id_file;
    std::filesystem::path secret_access_key_file;
    std::optional<std::string> updater_public_key;  // kept untrimmed
    std::filesystem::path updater_key_file;
    std::filesystem::path updater_key_password_file;

    friend bool operator==(const ReleaseSettings&, const ReleaseSettings&) = default;
};

// The program that started the hub, as it says itself (PELKO_STARTED_BY):
// the way the hub's link gets another relay depends on it.
enum class StartedBy { LocalHub, MakeRun };

struct Config {
    asio::ip::tcp::endpoint listen;  // PELKO_LISTEN
    std::optional<std::filesystem::path> tls_cert_file;
    std::optional<std::filesystem::path> tls_key_file;  // both or neither
    std::filesystem::path database_url_file;
    bool database_url_file_given = false;  // PELKO_DATABASE_URL_FILE was set
    std::filesystem::path key_file;
    bool key_file_given = false;  // PELKO_KEY_FILE was set
    bool listen_given = false;    // PELKO_LISTEN was set
    std::string gateway;          // host:port as written
    std::filesystem::path gateway_drive_root;
    // The 32 bytes the hub sends the gateway first on every connection.
    std::optional<std::filesystem::path> gateway_secret_file;
    std::optional<std::string> tailscale_localapi;  // host:port as written
    std::optional<std::filesystem::path> vpn_broker;
    std::vector<Network> permitted_networks;  // in order, duplicates kept
    std::optional<std::filesystem::path> link_socket;
    std::optional<std::filesystem::path> link_control;
    std::optional<StartedBy> started_by;  // none: started some other way
    // What its starter says to type on this computer to give the link a
    // relay others reach (PELKO_RELAY_COMMAND); the hub only shows it.
    std::optional<std::string> relay_command;
    std::vector<Network> probe_deny;
    std::string log;            // log filter directives, checked when serving starts
    std::string public_origin;  // canonical origin
    std::optional<std::filesystem::path> web_root;
    std::optional<ReleaseSettings> releases;
    // GitHub's REST API and web origins: https with a domain host.
    std::string github_api_origin;  // PELKO_GITHUB_API_ORIGIN
    std::string github_web_origin;  // PELKO_GITHUB_WEB_ORIGIN
};

inline constexpr std::string_view default_listen = "127.0.0.1:8443";
inline constexpr std::string_view default_database_url_file = "/run/secrets/database_url";
inline constexpr std::string_view default_key_file = "/run/secrets/pelko_key";
inline constexpr std::string_view default_gateway = "gateway:4822";
inline constexpr std::string_view default_gateway_drive_root = "/var/lib/pelko-gateway/drives";
inline constexpr std::string_view default_permitted_networks = "100.64.0.0/10";
inline constexpr std::string_view default_log = "info";
inline constexpr std::string_view default_public_origin = "https://hub.pelko.app";
inline constexpr std::string_view default_github_api_origin = "https://api.github.com";
inline constexpr std::string_view default_github_web_origin = "https://github.com";
inline constexpr std::string_view default_releases_bucket = "pelko-releases";
inline constexpr std::string_view default_releases_public_base = "https://releases.pelko.app";
inline constexpr std::string_view default_access_key_id_file = "/run/secrets/r2_access_key_id";
inline constexpr std::string_view default_secret_access_key_file =
    "/run/secrets/r2_secret_access_key";
inline constexpr std::string_view default_updater_key_file = "/run/secrets/updater/updater_key";
inline constexpr std::string_view default_updater_key_password_file =
    "/run/secrets/updater/updater_key_password";

// The networks a hub behind the link socket serves: loopback and the link
// mesh's unique-local prefix.
std::vector<Network> link_mode_networks();

struct Error {
    enum class Kind {
        Empty,                      // variable
        Listen,                     // value, reason (the parser's complaint)
        NotUtf8,                    // value: the name with bad bytes replaced by U+FFFD
        HostPort,                   // value, variable
        NotAbsolute,                // value, variable
        EmptyNetwork,               // variable
        Network,                    // value (the trimmed entry), variable
        Origin,                     // value (userinfo hidden), variable, reason
        WebRootIsRoot,              // variable
        WebRootParent,              // variable
        Bucket,                     // value, variable
        LinkNeedsLoopback,          // value: the listen address
        LinkWithPermittedNetworks,  //
        ControlWithoutSocket,       //
        TlsPair,                    // variable: the one set; missing: the one absent
        StartedBy,                  // value
        RelayCommand,               //
    };
    Kind kind;
    std::string_view variable{};
    std::string value{};
    std::string_view reason{};
    std::string_view missing{};

    friend bool operator==(const Error&, const Error&) = default;
};

// One text per kind. Never shown to the user: the entry prints only
// "invalid configuration", as a value may hold a secret.
std::string to_string(const Error& error);

// The sentence the entry shows in place of "invalid configuration" for the
// few errors whose every shown part has been validated and that have one
// plain remedy: an http origin off loopback (its host only), an origin but
// for its trailing slash (that origin), one of the certificate and its key
// without the other (the two names). None for every other error.
std::optional<std::string> shown(const Error& error);

template <class T>
using Result = std::expected<T, Error>;

// The environment as texts, by name.
using Env = std::map<std::string, std::string, std::less<>>;

// Raw (byte-string) name and value pairs, in the order the system lists them.
using RawEnv = std::vector<std::pair<std::string, std::string>>;

// This process's environment.
RawEnv process_environment();

// Keeps every pair whose name and value are UTF-8 (a later name replaces an
// earlier one); a PELKO_ variable that is not UTF-8 fails with NotUtf8, any
// other such variable is skipped.
Result<Env> collect_env(const RawEnv& variables);

// The validated settings, or the first problem in reading order.
Result<Config> from_env(const Env& env);

// The pieces of from_env, for its callers and tests.

// The value when set and non-empty; `fallback` when unset; Empty when empty.
Result<std::string> value(const Env& env, std::string_view name, std::string_view fallback);
Result<std::filesystem::path> absolute_path(std::string_view name, std::string_view value);
Result<std::optional<std::filesystem::path>> optional_socket(const Env& env, std::string_view name);
Result<std::optional<std::filesystem::path>> optional_root(const Env& env);
Result<std::string> host_port(std::string_view name, std::string_view value);
Result<std::vector<Network>> networks(std::string_view name, std::string_view value);
Result<std::vector<Network>> permitted_networks(const Env& env, bool link_mode);

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view text);

// 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool is_loopback(const asio::ip::address& address);

namespace link {
Result<std::optional<std::filesystem::path>> socket(const Env& env,
                                                    const asio::ip::tcp::endpoint& listen);
Result<std::optional<std::filesystem::path>> control(const Env& env, bool link_mode);
}  // namespace link

// PELKO_STARTED_BY: "local-hub" (pelko-local-hub) or "make-run"
// (scripts/run-hub); unset or empty is none.
Result<std::optional<StartedBy>> started_by(const Env& env);

// PELKO_RELAY_COMMAND: one line of at most 1,024 bytes without control
// characters; unset or empty is none.
Result<std::optional<std::string>> relay_command(const Env& env);

namespace origin {
// The value unchanged when it is a canonical origin; else Origin with the
// reason.
Result<std::string> canonical(std::string_view name, std::string_view value);
// None when the text is a port from 1 to 65535 written without sign or
// leading zeros; else the reason text.
std::optional<std::string_view> check_port(std::string_view text);
// A canonical https origin whose host is a domain name, never an address.
Result<std::string> source(std::string_view name, std::string_view value);
}  // namespace origin

namespace releases {
Result<std::optional<ReleaseSettings>> from_env(const Env& env);
}  // namespace releases

}  // namespace hub::config
