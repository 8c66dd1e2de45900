#pragma once

// The closed set of failures with which every mode of pelko-hub ends. Only
// the entry prints one ("pelko-hub: {text}", exit status 1); a variant shows
// its own fixed text, or the part of its cause that the text names, and
// never more of the cause.

#include <string>

namespace hub {

struct StartError {
    enum class Kind {
        Configuration,          // "invalid configuration", or shown: config::shown's sentence
        SourcesTransport,       // "the source transport could not be built"
        DatabaseUrlFile,        // shown: the I/O error kind; path: the file read
        DatabaseUnavailable,    // "the database is unavailable"
        Migrations,             // "the database migrations failed"
        LogSetup,               // "invalid log setup"
        CredentialKey,          // shown: the key file path and the credential error
        GatewaySecret,          // shown: why the file cannot serve; path: the file
        DatabaseLogin,          // shown: the login check's own text
        BuildersNotAudited,     // shown: the build-store error
        OpenSessions,           // shown: the session-store error
        ServeFailed,            // "hub failed to serve"
        Listener,               // shown: the listener's own text
        Unhealthy,              // shown: the probe's reason
        Usage,                  // the usage line; shown: what was wrong, before it
        TotpNeedsTerminal,      //
        PasswordUnreadable,     //
        NewOperatorUnreadable,  //
        NewOperatorFromTerminal,
        Access,                   // shown: the access error's own text
        PermittedNetworks,        // "the permitted networks cannot be stored"
        ReleaseBucket,            // shown: the bucket error's own text
        OperatorCommandsMissing,  // this build has no operator commands yet
        NameLikeOption,           // shown: the name given, which begins with "-"
        WebRoot,                  // shown: why the web root is not served; path: the web root
    };
    Kind kind;
    std::string shown{};  // the part of the cause the text names
    std::string path{};   // CredentialKey, GatewaySecret, DatabaseUrlFile: the file read;
                          // Unhealthy: the address asked; WebRoot: the folder. Named where set
    bool given = false;   // the setting that names `path` was set, not left to its default
    // DatabaseUrlFile, CredentialKey: the file is there, but this user may not
    // read it; whose file it is (empty where that cannot be told).
    bool denied = false;
    std::string owner{};
    std::string cause{};  // kept for the process log of the caller; never displayed
};

inline constexpr std::string_view usage_text =
    "usage: pelko-hub [migrate | operator set <username> | operator create <username> | "
    "operator show | operator totp <username> [--disable | --new] | health]";

// The one display text of the error.
std::string to_string(const StartError& error);

}  // namespace hub
