// One install: the carried agent found, this user's home and groups read,
// the agent placed, then enrolled with the code on its standard input and
// installed as the user's service.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/agent.hpp"
#include "encoding/text.hpp"
#include "runners.hpp"

namespace pelko_desktop::agent {
namespace {

// Both the name looked up among the carried programs and the file name of the placed copy.
constexpr std::string_view agent_name = "pelko-agent";
// Kept relative, because joining an absolute path onto the home folder would replace it.
const fs::path bin_folder = fs::path(".local") / "bin";

struct Entry {
    std::string_view code, message;
};

// Indexed by the value of AgentError, so the rows must keep the order of that enum: NoHome is 6
// and finds "no-home". A new error needs its row at the same position.
constexpr Entry entries[] = {
    {"caller", "only the main window may install the agent"},
    {"unavailable", "the agent cannot be installed on this system"},
    {"not-bundled", "this build of the app carries no agent"},
    {"busy", "an install is already running"},
    {"code", "the hub gave a code in a form the agent does not accept"},
    {"origin", "the hub address is not a plain https origin on port 443"},
    {"no-home", "the app could not find your home folder"},
    {"untrusted",
     "~/.local/bin, or a folder above it, can be changed by other users (through its group, an "
     "ACL or as others): run `chmod g-w,o-w` on it, and `setfacl -b` for an ACL"},
    {"copy", "the agent could not be copied to ~/.local/bin"},
    {"enrol", "the agent could not enrol with the hub; make a new code and try again"},
    {"install", "the agent enrolled but did not start; run `pelko-agent install` in a terminal"},
    {"timed-out", "the agent did not finish in time"},
    {"failed", "the install did not finish"},
};

// A whole file as UTF-8 text; nothing when it cannot be read or is not text.
std::optional<std::string> text_of(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    std::string text = std::move(out).str();
    if (!encoding::text::is_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

// Nothing when the agent succeeded.
std::optional<AgentError> of_run(run::Outcome outcome, AgentError unsuccessful) {
    // There is no default label, so a compiler can warn when an outcome is added without a case;
    // the return below the switch covers a value outside the enum.
    switch (outcome) {
        case run::Outcome::Succeeded:
            return std::nullopt;
        case run::Outcome::ExitedUnsuccessfully:
            // The caller says which step ran, so the same exit failure reads as Enrol after the
            // first run and as Install after the second.
            return unsuccessful;
        case run::Outcome::TimedOut:
            return AgentError::TimedOut;
        case run::Outcome::NotStarted:
        case run::Outcome::InputNotWritten:
        case run::Outcome::Stopped:
        case run::Outcome::WaitingFailed:
            return AgentError::Failed;
    }
    return AgentError::Failed;
}

}  // namespace

namespace error {

std::string_view code(AgentError error) {
    return entries[static_cast<std::size_t>(error)].code;
}

std::string_view message(AgentError error) {
    return entries[static_cast<std::size_t>(error)].message;
}

}  // namespace error

namespace installing {

std::optional<Claim> Claim::take(std::shared_ptr<std::atomic<bool>> busy,
                                 std::shared_ptr<std::atomic<bool>> stop) {
    bool idle = false;
    // Testing and setting the flag is one atomic step, so of two calls at the same moment only one
    // gets a claim. The one that loses leaves the flag set, since it belongs to the running
    // install.
    if (!busy->compare_exchange_strong(idle, true)) {
        return std::nullopt;
    }
    return Claim(std::move(busy), std::move(stop));
}

Claim::~Claim() {
    // A moved-from claim holds a null pointer and clears nothing, so passing the claim along to
    // the worker does not free the flag early; only the last holder does.
    if (busy_) {
        busy_->store(false);
    }
}

}  // namespace installing

std::expected<fs::path, AgentError> carried() {
    auto path = pelko_desktop::carried::program(agent_name);
    if (!path) {
        return std::unexpected(AgentError::NotBundled);
    }
    return *path;
}

std::expected<Here, AgentError> here(fs::path carried) {
    const char* home = std::getenv("HOME");
    // An unset, empty or relative HOME is refused: the target folder is built from it, and a
    // relative one would depend on the folder the application was started in.
    if (home == nullptr || *home != '/') {
        return std::unexpected(AgentError::NoHome);
    }
    Here h;
    h.carried = std::move(carried);
    h.home = home;
    h.user = ::getuid();
    // A file that could not be read is passed on as absent rather than as empty text, so
    // private_group can tell the two apart.
    h.private_group = trust::private_group(h.user, text_of("/etc/passwd"), text_of("/etc/group"));
    // The agent gets this list as its whole environment, so a variable it needs must be added
    // here; the two below are left out when unset or empty.
    h.environment.emplace_back("HOME", home);
    for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            h.environment.emplace_back(name, value);
        }
    }
    return h;
}

std::expected<fs::path, AgentError> install_here(const Here& here,
                                                 const request::EnrolmentCode& code,
                                                 const request::HubOrigin& origin, Limits limits,
                                                 const std::atomic<bool>& stop) {
    const placement::Trust trust{here.private_group, here.user};
    // With HOME=/home/u the target is /home/u/.local/bin/pelko-agent. Both runs below use the path
    // this returns, so the placed copy is started and not the carried one.
    auto placed = placement::place(here.carried, here.home / bin_folder / agent_name, trust);
    if (!placed) {
        switch (placed.error()) {
            case placement::Failure::Untrusted:
                return std::unexpected(AgentError::Untrusted);
            case placement::Failure::NotBundled:
                return std::unexpected(AgentError::NotBundled);
            case placement::Failure::Copy:
                return std::unexpected(AgentError::Copy);
        }
        return std::unexpected(AgentError::Copy);
    }
    // The code goes to the agent as one line on its standard input and stays out of the argument
    // list, which other processes can usually read. The request below only views this buffer, so
    // it must stay alive and unchanged until the run returns.
    Wiped input;
    input.append(code.view().data(), code.view().size());
    input.append("\n", 1);
    const run::Request enrol{*placed,      {"enrol", "--hub", origin.text(), "-"},
                             input.view(), here.environment,
                             limits.enrol, &stop};
    // A failure here returns before the service is installed, but the placed copy stays where it
    // is; nothing in this function is undone.
    if (const auto e = of_run(run::run(enrol), AgentError::Enrol)) {
        return std::unexpected(*e);
    }
    // Runs only once enrolment has succeeded, with no input, its own time limit and the same stop
    // flag. If it fails, the agent remains placed and enrolled, as the message for Install tells
    // the user.
    const run::Request install{*placed,          {"install"},    std::nullopt,
                               here.environment, limits.install, &stop};
    if (const auto e = of_run(run::run(install), AgentError::Install)) {
        return std::unexpected(*e);
    }
    return *placed;
}

}  // namespace pelko_desktop::agent
