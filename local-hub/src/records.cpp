// Reading and writing the launcher's JSON records.

#include "records.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <vector>

#include "json/read.hpp"

namespace pelko::local_hub {

namespace {

// Turns settings, installed programs and state into JSON and back, and decides from versions and
// digests whether an update is due. The readers share object_of, which refuses text that is not a
// JSON object, and fetch members by type, so a member of the wrong type looks like a missing one
// to string_member and port_member. Settings and installed programs are read strictly, while a
// state needs only a known state text. File access is left to the callers, which pass text in.
const std::string* string_member(const json::Object& o, std::string_view key) {
    const auto* v = o.find(key);
    return v != nullptr ? v->if_string() : nullptr;
}

// A port number member: 1 to 65535.
std::optional<std::uint16_t> port_member(const json::Object& o, std::string_view key) {
    const auto* v = o.find(key);
    const auto number =
        v != nullptr && v->if_number() != nullptr ? v->if_number()->to_uint64() : std::nullopt;
    // Checked at 64 bits before narrowing: 65537 cut to 16 bits would pass as port 1.
    if (!number || *number == 0 || *number > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*number);
}

Result<json::Object> object_of(std::string_view text, std::string_view what) {
    auto value = json::parse(text);
    if (!value || value->if_object() == nullptr) {
        return fail(std::string(what) + " is damaged");
    }
    return *value->if_object();
}

// Reads one to three numbers parted by dots, filled up with zeros: "1.2" gives {1, 2, 0}. An empty
// part, as in "1..2" or "1.", a number too large for 64 bits or a fourth part gives nothing.
std::optional<std::vector<std::uint64_t>> parts_of(std::string_view version) {
    std::vector<std::uint64_t> parts;
    std::size_t at = 0;
    while (true) {
        const auto dot = version.find('.', at);
        const auto part = version.substr(at, dot == std::string_view::npos ? dot : dot - at);
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        // from_chars stops at the first character that is no digit, so without the check of end
        // "2-rc" would pass as 2.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
            return std::nullopt;
        }
        parts.push_back(n);
        if (dot == std::string_view::npos) {
            break;
        }
        at = dot + 1;
    }
    if (parts.size() > 3) {
        return std::nullopt;
    }
    parts.resize(3, 0);
    return parts;
}

// Indexed by the enum's value when writing, and the index is cast back when reading, so the order
// here must stay that of StateKind. The same holds for link_texts and LinkState.
constexpr std::string_view state_texts[] = {"starting", "ready",    "blocked",
                                            "failed",   "stopping", "stopped"};
constexpr std::string_view link_texts[] = {"starting", "up", "down"};

}  // namespace

json::Value to_json(const Settings& settings) {
    json::Object o;
    o.insert("tree", settings.tree);
    o.insert("port", settings.port);
    if (settings.relay) {
        o.insert("relay", *settings.relay);
    }
    // 0 means no relay port of its own. It must be left out and not written as 0, because
    // settings_from refuses a port of 0 as damage.
    if (settings.own_relay_port != 0) {
        o.insert("own_relay_port", settings.own_relay_port);
    }
    if (settings.replace_relay) {
        o.insert("replace_relay", true);
    }
    return o;
}

std::string relay_of(const Settings& settings) {
    if (settings.relay) {
        return *settings.relay;
    }
    if (settings.own_relay_port != 0) {
        return "127.0.0.1:" + std::to_string(settings.own_relay_port);
    }
    return {};
}

// Judges the text alone, without a name lookup: another host name gives false even if it would
// resolve to this computer.
bool loopback_relay(std::string_view relay) {
    std::string host(relay);
    if (host.starts_with('[')) {
        // Takes what stands between the brackets: in "[::1]:7000" the closing one is at 4, so
        // three characters from 1 give "::1".
        const auto end = host.find(']');
        host = host.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    } else if (const auto colon = host.find(':');
               colon != std::string::npos && colon == host.rfind(':')) {
        // host:port; with more colons it is an IPv6 address without a port.
        host.resize(colon);
    }
    // Host names ignore case, so "LocalHost" has to match below. The unsigned char matters, as
    // tolower is undefined for negative values other than EOF.
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (host == "localhost" || host.ends_with(".localhost")) {
        return true;
    }
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Result<Settings> settings_from(std::string_view text) {
    auto o = object_of(text, "settings.json");
    if (!o) {
        return std::unexpected(o.error());
    }
    Settings settings;
    const auto* tree = string_member(*o, "tree");
    const auto number = port_member(*o, "port");
    // Looked up apart from its number to tell absent from invalid: an absent port becomes 0, while
    // one that is there but out of range makes the settings damaged.
    const auto* own = o->find("own_relay_port");
    const auto own_number = port_member(*o, "own_relay_port");
    if (tree == nullptr || !number || (own != nullptr && !own_number)) {
        return fail("settings.json is damaged");
    }
    settings.tree = *tree;
    settings.port = *number;
    settings.own_relay_port = own_number.value_or(0);
    // An empty relay, or one that is not a string, counts as none named and is not an error.
    if (const auto* relay = string_member(*o, "relay"); relay != nullptr && !relay->empty()) {
        settings.relay = *relay;
    }
    if (const auto* replace = o->find("replace_relay"); replace != nullptr) {
        if (replace->if_bool() == nullptr) {
            return fail("settings.json is damaged");
        }
        settings.replace_relay = *replace->if_bool();
    }
    return settings;
}

json::Value to_json(const Installed& installed) {
    json::Object digests;
    for (const auto& [name, digest] : installed.digests) {
        digests.insert(name, digest);
    }
    json::Object o;
    o.insert("version", installed.version);
    o.insert("programs", std::move(digests));
    return o;
}

Result<Installed> installed_from(std::string_view text) {
    auto o = object_of(text, "installed.json");
    if (!o) {
        return std::unexpected(o.error());
    }
    const auto* version = string_member(*o, "version");
    const auto* programs = o->find("programs");
    if (version == nullptr || programs == nullptr || programs->if_object() == nullptr) {
        return fail("installed.json is damaged");
    }
    Installed installed{*version, {}};
    // One digest that is not a string refuses the whole record, so decide_update does not compare
    // against a partial set.
    for (const auto& member : *programs->if_object()) {
        if (member.value.if_string() == nullptr) {
            return fail("installed.json is damaged");
        }
        installed.digests.emplace(member.key, *member.value.if_string());
    }
    return installed;
}

// Gives -1, 0 or 1, and nothing when either version cannot be read. Parts compare as numbers from
// the left, so 1.10.0 is above 1.9.0, and 1.2 equals 1.2.0.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    const auto x = parts_of(a);
    const auto y = parts_of(b);
    if (!x || !y) {
        return std::nullopt;
    }
    if (*x == *y) {
        return 0;
    }
    return *x < *y ? -1 : 1;
}

std::optional<UpdateDecision> decide_update(const Installed& carried, const Installed& installed) {
    const auto order = compare_versions(carried.version, installed.version);
    if (!order) {
        return std::nullopt;
    }
    if (*order > 0) {
        return UpdateDecision::Update;
    }
    if (*order < 0) {
        return UpdateDecision::Older;
    }
    // With equal versions the digests decide, so a rebuilt program under an unchanged version is
    // still an update. An optional program carried but not installed, or the other way round,
    // makes the sets differ as well.
    return carried.digests == installed.digests ? UpdateDecision::Same : UpdateDecision::Update;
}

std::string_view text_of(StateKind kind) {
    return state_texts[static_cast<int>(kind)];
}

// Writes just the members that belong to the kind, so a cause or reason left in the State from
// earlier does not reach the record of another kind. The link is written only while the hub is
// ready.
json::Object to_json(const State& state) {
    json::Object o;
    o.insert("state", std::string(text_of(state.kind)));
    switch (state.kind) {
        case StateKind::Ready:
            o.insert("hub", state.hub);
            o.insert("recovered", state.recovered);
            break;
        case StateKind::Blocked:
            o.insert("reason", state.reason);
            break;
        case StateKind::Failed:
            o.insert("cause", state.cause);
            break;
        default:
            break;
    }
    if (state.link && state.kind == StateKind::Ready) {
        json::Object link;
        link.insert("state", std::string(link_texts[static_cast<int>(state.link->state)]));
        link.insert("since", state.link->since);
        // A reason kept from an earlier outage is not written once the link is starting or up.
        if (state.link->state == LinkState::Down && !state.link->reason.empty()) {
            link.insert("reason", state.link->reason);
        }
        o.insert("link", std::move(link));
    }
    return o;
}

Result<State> state_from(std::string_view text) {
    auto o = object_of(text, "state.json");
    if (!o) {
        return std::unexpected(o.error());
    }
    State state;
    const auto* kind = string_member(*o, "state");
    bool known = false;
    // The bound is the number of entries in state_texts and must grow with it, or a newly added
    // state would be read as damage.
    for (int i = 0; kind != nullptr && i < 6; ++i) {
        if (*kind == state_texts[i]) {
            state.kind = static_cast<StateKind>(i);
            known = true;
        }
    }
    if (!known) {
        return fail("state.json is damaged");
    }
    if (const auto* hub = string_member(*o, "hub")) {
        state.hub = *hub;
    }
    if (const auto* r = o->find("recovered"); r != nullptr && r->if_bool() != nullptr) {
        state.recovered = *r->if_bool();
    }
    if (const auto* reason = string_member(*o, "reason")) {
        state.reason = *reason;
    }
    if (const auto* cause = string_member(*o, "cause")) {
        state.cause = *cause;
    }
    if (const auto* link = o->find("link"); link != nullptr && link->if_object() != nullptr) {
        LinkStatus status;
        const auto* s = string_member(*link->if_object(), "state");
        // Unlike the hub's own state, an unknown link text is no failure: status.state keeps its
        // default.
        for (int i = 0; s != nullptr && i < 3; ++i) {
            if (*s == link_texts[i]) {
                status.state = static_cast<LinkState>(i);
            }
        }
        if (const auto* since = string_member(*link->if_object(), "since")) {
            status.since = *since;
        }
        if (const auto* reason = string_member(*link->if_object(), "reason")) {
            status.reason = *reason;
        }
        state.link = status;
    }
    return state;
}

// UTC to the second. A four-digit year makes 20 characters and the end mark, which fit in the 32.
// gmtime_r fills the local struct, where gmtime would use one shared by all threads.
std::string now_text() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace pelko::local_hub
