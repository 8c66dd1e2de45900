#pragma once

// The launcher's JSON records: the settings of an install, the programs
// installed, and the state the supervisor records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "failure.hpp"
#include "json/value.hpp"

namespace pelko::local_hub {

struct Settings {
    std::string tree;                  // the PostgreSQL server tree, used in place
    std::uint16_t port = 0;            // the hub's loopback port, chosen at install
    std::optional<std::string> relay;  // the link's relay, host[:port]
    // Without a named relay the link gets one of its own on this loopback
    // port, chosen at install: the link keeps the relay of its first start.
    std::uint16_t own_relay_port = 0;
    // The link takes the relay although it has another: set when an install
    // moved it off a loopback relay, whose devices are on this computer
    // alone. A move between two other relays stays the link's to refuse, so
    // that their devices can follow through its relay verbs.
    bool replace_relay = false;
};

// The link's relay: the named one, else the own one; empty when neither.
std::string relay_of(const Settings& settings);
// Whether a relay, host[:port], is on this computer's loopback.
bool loopback_relay(std::string_view relay);

json::Value to_json(const Settings& settings);
Result<Settings> settings_from(std::string_view text);

// The programs in programs/: the product version they carry and the SHA-256
// of each, in lower-case hexadecimal.
struct Installed {
    std::string version;
    std::map<std::string, std::string> digests;
};

json::Value to_json(const Installed& installed);
Result<Installed> installed_from(std::string_view text);

// Compares two versions of the form N.N.N numerically (missing parts count
// as 0); nothing when either is not of that form.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

enum class UpdateDecision { Update, Same, Older };

// Whether carried programs replace installed ones: a higher version, or
// the same with other digests, does; a lower one never.
std::optional<UpdateDecision> decide_update(const Installed& carried, const Installed& installed);

enum class StateKind { Starting, Ready, Blocked, Failed, Stopping, Stopped };
enum class LinkState { Starting, Up, Down };

struct LinkStatus {
    LinkState state = LinkState::Starting;
    std::string since;   // RFC 3339, UTC
    std::string reason;  // down: why, as the program that ended said it
};

struct State {
    StateKind kind = StateKind::Starting;
    std::string hub;         // ready: "127.0.0.1:PORT"
    bool recovered = false;  // ready: after an unclean end
    std::optional<LinkStatus> link;
    std::string reason;  // blocked
    std::string cause;   // failed: the program that ended
};

// The state's members, as status prints them after installed and running.
json::Object to_json(const State& state);
Result<State> state_from(std::string_view text);

std::string_view text_of(StateKind kind);

// The present time as RFC 3339 text in UTC, to the second.
std::string now_text();

}  // namespace pelko::local_hub
