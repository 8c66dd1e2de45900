/*
 * Builds what GitHub needs to create the hub's App: a generated name and the manifest, as JSON
 * text. The manifest is put together by hand, with key() and text() appending members to one
 * string, and its members stand in alphabetical order. The caller's input gives the origin, the
 * name and the kind of hook, and the return addresses are formed by adding fixed paths to the
 * origin.
 */
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "json/write.hpp"
#include "provider_github/base32.hpp"
#include "provider_github/registration.hpp"

namespace provider_github::registration::manifest {

namespace {

// What the hub's App asks for: the scopes the GitHub source declares, read
// where Pelko only reads and write where it changes things.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPermissions = {{
    {"metadata", "read"},
    {"contents", "write"},
    {"deployments", "read"},
    {"issues", "write"},
    {"pull_requests", "read"},
    {"actions", "write"},
    {"checks", "read"},
    {"statuses", "write"},
}};

constexpr std::string_view kDescription =
    "Made by Pelko for one hub. Pelko reads and changes the repositories of this account.";

void key(std::string& out, std::string_view k) {
    json::write_string(out, k);
    out += ':';
}

// Leaves a comma behind the member, so it cannot write the last member of an object.
void text(std::string& out, std::string_view k, std::string_view v) {
    key(out, k);
    json::write_string(out, v);
    out += ',';
}

}  // namespace

// Seven bytes are 56 bits, and a base32 character carries 5. The ten characters kept hold the
// first 50 bits, so the last 6 bits do not affect the name, and the cut falls before any padding.
// With the prefix the name is 16 characters long.
std::string name(std::span<const std::uint8_t, 7> bytes) {
    std::string encoded = base32::encode(bytes).substr(0, 10);
    for (char& c : encoded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return "pelko-" + encoded;
}

std::string manifest(const source_exchange::ManifestInput& input) {
    std::vector<std::pair<std::string_view, std::string_view>> permissions(kPermissions.begin(),
                                                                           kPermissions.end());
    // The table above is not in key order, so a copy is sorted: "actions" comes first and
    // "statuses" last.
    std::sort(permissions.begin(), permissions.end());

    const std::string& origin = input.origin;
    std::string out = "{";
    key(out, "default_permissions");
    out += '{';
    for (std::size_t i = 0; i < permissions.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        key(out, permissions[i].first);
        json::write_string(out, permissions[i].second);
    }
    out += "},";
    text(out, "description", kDescription);
    // Absent leaves the whole member out. Both other cases declare the hook inactive and differ
    // only in the address, which is the hub's own or a placeholder.
    if (input.hook != source_exchange::ManifestHook::Absent) {
        key(out, "hook_attributes");
        out += "{\"active\":false,";
        key(out, "url");
        if (input.hook == source_exchange::ManifestHook::HubAddress) {
            json::write_string(out, origin + "/connect/github/hook");
        } else {
            json::write_string(out, placeholder_hook);
        }
        out += "},";
    }
    text(out, "name", input.name);
    out += "\"public\":false,";
    text(out, "redirect_url", origin + "/connect/github/created");
    out += "\"request_oauth_on_install\":false,\"setup_on_update\":false,";
    text(out, "setup_url", origin + "/connect/github/installed");
    key(out, "url");
    // The last member is written without text(), as a comma before the closing brace would make
    // the JSON invalid.
    json::write_string(out, origin);
    out += '}';
    return out;
}

}  // namespace provider_github::registration::manifest
