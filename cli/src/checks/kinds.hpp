#pragma once

// The kinds of check a check's config names, with their settings: what the
// help of `pelko check create` lists, what the assistant's tool describes,
// and the refusal of a config that is not of a check's shape before it is
// sent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace cli::checks {

// A kind of check: the one key of a config that names it, and what it runs
// with its settings, "*" marking one the kind cannot go without and a
// default in brackets. `names` are its settings' keys, one space between
// them, "*" marking the same ones; a kind with none takes `true` instead of
// an object. In the order of the hub's check types.
struct Kind {
    std::string_view key;
    std::string_view settings;
    std::string_view names;
};
inline constexpr Kind kinds[] = {
    {"icmp", "a ping of the device: timeoutMs (2000), ipVersion (V4 or V6)", "timeoutMs ipVersion"},
    {"tcp", "a TCP connect to the device: port*, timeoutMs (5000)", "port* timeoutMs"},
    {"tls", "a TLS handshake: port (443), serverName, timeoutMs (5000)",
     "port serverName timeoutMs"},
    {"http",
     "an HTTP(S) request: url*, method (GET, HEAD, POST, PUT, PATCH, DELETE or OPTIONS), "
     "headers ([{\"name\": ..., \"value\": ...}]), body, maxRedirects (10), acceptedStatus "
     "([{\"from\": 200, \"to\": 299}]), keyword, jsonQuery, jsonExpected, auth "
     "({\"basic\": {\"username\": ..., \"password\": ...}} or {\"bearerToken\": ...}), "
     "verifyTls (true), timeoutMs (10000)",
     "url* method headers body maxRedirects acceptedStatus keyword jsonQuery jsonExpected auth "
     "verifyTls timeoutMs"},
    {"dns",
     "a DNS query: name*, recordType (A, AAAA, CNAME, MX, NS, TXT, SRV or PTR), resolver, "
     "expected",
     "name* recordType resolver expected"},
    {"push", "the device calls the hub: true", ""},
    {"group", "a group of the device's checks: childIds* (a list of check ids)", "childIds*"},
    {"docker", "a container's state: container*, timeoutMs (10000)", "container* timeoutMs"},
    {"snmp",
     "an SNMP GET: oid*, port (161), version (V2C or V3), expected, community, username, "
     "authPassword, privacyPassword, timeoutMs (5000)",
     "oid* port version expected community username authPassword privacyPassword timeoutMs"},
    {"systemd", "a service unit's state: unit*, timeoutMs (10000)", "unit* timeoutMs"},
    {"tailscalePing", "a mesh-VPN ping: target, timeoutMs (5000)", "target timeoutMs"},
    {"domainExpiry", "a domain's expiry: domain*, warnDays (30), timeoutMs (10000)",
     "domain* warnDays timeoutMs"},
};

// A setting of a kind, by its key, and whether the kind cannot go without
// it; in the order `names` gives them.
struct Setting {
    std::string_view key;
    bool needed = false;
};
std::vector<Setting> settings_of(const Kind& kind);

// The kinds' keys, "icmp, tcp, ... or domainExpiry".
std::string kinds_or();

// Why the hub would refuse `config` for its shape, said with what is right:
// not one key, a key that names no kind, settings not an object (or not true
// for push), a setting the kind does not have, or one it cannot go without
// missing. Nothing when its shape is a check's; the values themselves are
// the hub's to judge. `subject` names the config in the sentence ("config",
// "The file's config").
std::optional<std::string> shape_refusal(const json::Value& config, std::string_view subject);

}  // namespace cli::checks
