/*
 * Builds the GitHub paths for creating, installing, converting and looking up an App. Text from
 * outside is checked against a small set of characters before it goes into a path, so a slash,
 * dot, percent sign or question mark cannot change where the path leads. When the check fails,
 * form_path returns nothing, while the others fall back to a fixed or more general path.
 */
#include "provider_github/registration.hpp"

namespace provider_github::registration::paths {

namespace {

bool slug_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool slug_of(std::string_view text, std::size_t most) {
    if (text.empty() || text.size() > most) {
        return false;
    }
    for (char c : text) {
        if (!slug_char(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Accepts 1 to 39 letters, digits and single hyphens, with no hyphen at either end: "a-b" passes,
// while "-a", "a--b" and "a_b" do not.
bool is_login(std::string_view text) {
    if (text.empty() || text.size() > 39 || text.front() == '-' || text.back() == '-' ||
        text.find("--") != std::string_view::npos) {
        return false;
    }
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-')) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> form_path(std::optional<std::string_view> organisation) {
    if (!organisation) {
        return "/settings/apps/new";
    }
    // A bad name gives no path at all, since the personal form would create the App under a
    // different account.
    if (!is_login(*organisation)) {
        return std::nullopt;
    }
    return "/organizations/" + std::string(*organisation) + "/settings/apps/new";
}

std::string install_path(std::string_view slug) {
    if (!slug_of(slug, 64)) {
        return "/settings/installations";
    }
    return "/apps/" + std::string(slug) + "/installations/new";
}

// Owner and slug are judged separately: a null owner or bad login gives the personal base, and a
// bad slug only drops the last part.
std::string settings_path(const source_exchange::AppOwner* owner,
                          std::optional<std::string_view> slug) {
    std::string base = "/settings/apps";
    if (owner != nullptr && owner->organisation && is_login(owner->login)) {
        base = "/organizations/" + owner->login + "/settings/apps";
    }
    if (slug && slug_of(*slug, 64)) {
        return base + "/" + std::string(*slug) + "/advanced";
    }
    return base;
}

std::string conversion_path(std::string_view code) {
    if (!slug_of(code, 200)) {
        return "/app-manifests/invalid/conversions";
    }
    return "/app-manifests/" + std::string(code) + "/conversions";
}

std::string installation_path(std::string_view installation_id) {
    // Twenty digits is the length of the largest 64-bit unsigned number. Only form and length are
    // checked, not the value; "12a" or an empty id becomes "0".
    bool digits = !installation_id.empty() && installation_id.size() <= 20;
    for (char c : installation_id) {
        digits = digits && c >= '0' && c <= '9';
    }
    return "/app/installations/" + std::string(digits ? installation_id : "0");
}

}  // namespace provider_github::registration::paths
