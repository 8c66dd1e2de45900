#include "start_error.hpp"

#include <fmt/format.h>

namespace hub {

namespace {

// The words of a setting left unset: what the hub did in its place, and what
// to set it to, alike for every setting whose default was the wrong guess.
std::string unset(std::string_view setting, std::string_view instead, std::string_view set_to) {
    return fmt::format("{} is not set, so {}; set it to {}", setting, instead, set_to);
}

// Said of a file this user may not read: the setting named it rightly, and
// the one to run the command is the user whose file it is.
std::string denied(const StartError& e, std::string_view setting) {
    const std::string named = e.given
                                  ? fmt::format("the file {} names", setting)
                                  : fmt::format("where the hub looked with {} not set", setting);
    if (e.owner.empty()) {
        return fmt::format(
            "{}, {}, is not this user's to read; run the command as the user whose file it is",
            e.path, named);
    }
    return fmt::format("{}, {}, is {}'s, and this user may not read it; run the command as {}",
                       e.path, named, e.owner, e.owner);
}

}  // namespace

std::string to_string(const StartError& e) {
    using K = StartError::Kind;
    switch (e.kind) {
        case K::Configuration:
            // Only a sentence the configuration marked safe to show.
            if (!e.shown.empty()) {
                return e.shown;
            }
            return "invalid configuration";
        case K::SourcesTransport:
            return "the source transport could not be built";
        case K::DatabaseUrlFile:
            // The setting and the file it led to, so that a first start
            // without settings, or a path mistyped, shows where to look;
            // a file that is there but another user's is no fault of the
            // setting's.
            if (!e.path.empty() && e.denied) {
                return fmt::format("the database URL file cannot be read ({}): {}", e.shown,
                                   denied(e, "PELKO_DATABASE_URL_FILE"));
            }
            if (!e.path.empty() && e.given) {
                return fmt::format(
                    "the database URL file cannot be read ({}): PELKO_DATABASE_URL_FILE names {}; "
                    "set it to the file holding the hub's database URL",
                    e.shown, e.path);
            }
            if (!e.path.empty()) {
                return fmt::format(
                    "the database URL file cannot be read ({}): {}", e.shown,
                    unset("PELKO_DATABASE_URL_FILE", fmt::format("the hub looked at {}", e.path),
                          "the file holding the hub's database URL"));
            }
            return fmt::format("the database URL file cannot be read ({})", e.shown);
        case K::DatabaseUnavailable:
            return "the database is unavailable";
        case K::Migrations:
            return "the database migrations failed";
        case K::LogSetup:
            return "invalid log setup";
        case K::CredentialKey:
            if (e.denied) {
                return fmt::format("cannot load the credential key from {}: {}; {}", e.path,
                                   e.shown, denied(e, "PELKO_KEY_FILE"));
            }
            if (e.given) {
                return fmt::format(
                    "cannot load the credential key from {}: {}; that is the file PELKO_KEY_FILE "
                    "names",
                    e.path, e.shown);
            }
            return fmt::format("cannot load the credential key from {}: {}; {}", e.path, e.shown,
                               unset("PELKO_KEY_FILE", "the hub looked there",
                                     "the file holding the hub's vault key"));
        case K::GatewaySecret:
            return fmt::format("cannot load the gateway secret from {}: {}", e.path, e.shown);
        case K::WebRoot:
            return fmt::format("cannot serve the web root {} that PELKO_WEB_ROOT names: {}", e.path,
                               e.shown);
        case K::DatabaseLogin:
        case K::Listener:
        case K::Access:
        case K::ReleaseBucket:
            return e.shown;
        case K::BuildersNotAudited:
            return fmt::format(
                "the builders that went with the operator's tokens cannot be audited ({})",
                e.shown);
        case K::OpenSessions:
            return fmt::format("the sessions a previous hub left open cannot be ended ({})",
                               e.shown);
        case K::ServeFailed:
            return "hub failed to serve";
        case K::Unhealthy:
            if (e.path.empty()) {
                return fmt::format("the hub is not healthy: {}", e.shown);
            }
            if (e.given) {
                return fmt::format(
                    "the hub is not healthy: {}; health asked {}, the address PELKO_LISTEN names",
                    e.shown, e.path);
            }
            return fmt::format("the hub is not healthy: {}; {}", e.shown,
                               unset("PELKO_LISTEN", fmt::format("health asked {}", e.path),
                                     "the address the hub listens on"));
        case K::Usage:
            // The word that was wrong first, on a line of its own.
            return e.shown.empty() ? std::string(usage_text)
                                   : fmt::format("{}\n{}", e.shown, usage_text);
        case K::NameLikeOption:
            return fmt::format(
                "{} is no username: a name never begins with \"-\", which marks an option "
                "(pelko-hub operator --help lists the commands and their options)",
                e.shown);
        case K::TotpNeedsTerminal:
            return "run operator totp on a terminal: the enrolment URI is shown only there";
        case K::PasswordUnreadable:
            return "the password cannot be read from standard input";
        case K::NewOperatorUnreadable:
            return "the password, the TOTP secret and the code cannot be read from standard "
                   "input";
        case K::NewOperatorFromTerminal:
            return "operator create reads the password, the TOTP secret and the code from a "
                   "pipe: pipe the three lines in; a terminal would show them";
        case K::PermittedNetworks:
            return "the permitted networks cannot be stored";
        case K::OperatorCommandsMissing:
            return "the operator commands are not available in this build of the hub";
    }
    return "hub failed to serve";
}

}  // namespace hub
