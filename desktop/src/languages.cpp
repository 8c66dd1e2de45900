// Locale names to language tags for the web views.

#include "languages.hpp"

#include <algorithm>
#include <cstdlib>

namespace pelko_desktop::languages {
namespace {

// True for an empty string, as all_of is, so well_formed tests the length of each part itself.
bool letters(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool alphanumeric(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// A language subtag of letters, then subtags of one to eight letters or
// digits: the shape every tag Intl takes has, which a stray name lacks.
bool well_formed(std::string_view tag) {
    std::size_t at = 0;
    bool first = true;
    while (true) {
        // At the last part find gives npos, which min turns into the end of the tag. "de-CH"
        // yields "de" and then "CH"; "de-" yields "de" and then an empty part, which is refused.
        const std::size_t end = std::min(tag.find('-', at), tag.size());
        const std::string_view part = tag.substr(at, end - at);
        if (first ? (part.size() < 2 || part.size() > 8 || !letters(part))
                  : (part.empty() || part.size() > 8 || !alphanumeric(part))) {
            return false;
        }
        first = false;
        if (end == tag.size()) {
            return true;
        }
        at = end + 1;
    }
}

// An empty variable counts as unset, so LC_ALL="" lets LC_MESSAGES or LANG decide.
std::optional<std::string> set(const Lookup& environment, std::string_view name) {
    auto value = environment(name);
    if (value && value->empty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::string> tag_of(std::string_view locale) {
    // Modifier and charset are cut before the comparison, so "C.UTF-8" is recognised as "C". POSIX
    // needs its own test because its five letters would pass as a language subtag.
    locale = locale.substr(0, std::min(locale.find('@'), locale.size()));
    locale = locale.substr(0, std::min(locale.find('.'), locale.size()));
    if (locale.empty() || locale == "C" || locale == "POSIX") {
        return std::nullopt;
    }
    std::string tag(locale);
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (!well_formed(tag)) {
        return std::nullopt;
    }
    return tag;
}

std::vector<std::string> preferred(const Lookup& environment) {
    // The first variable that is set wins even if it makes no tag: LC_ALL=C with LANG=de_DE gives
    // the fallback, not "de-DE".
    std::optional<std::string> locale = set(environment, "LC_ALL");
    if (!locale) {
        locale = set(environment, "LC_MESSAGES");
    }
    if (!locale) {
        locale = set(environment, "LANG");
    }
    std::vector<std::string> tags;
    const auto add = [&tags](std::string_view name) {
        auto tag = tag_of(name);
        // Drops names that make no tag, including empty entries, and keeps the first place of a
        // repeated one.
        if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end()) {
            tags.push_back(std::move(*tag));
        }
    };
    // gettext passes over LANGUAGE under the C locale; so do the pages.
    if (locale && tag_of(*locale)) {
        if (auto list = set(environment, "LANGUAGE")) {
            // LANGUAGE "de:fr" with LANG "de_DE.UTF-8" gives "de", "fr", "de-DE".
            std::string_view rest = *list;
            while (!rest.empty()) {
                const std::size_t end = std::min(rest.find(':'), rest.size());
                add(rest.substr(0, end));
                // The last entry has no colon after it, so the step is capped; removing more than
                // the view holds is undefined.
                rest.remove_prefix(std::min(end + 1, rest.size()));
            }
        }
        add(*locale);
    }
    if (tags.empty()) {
        tags.emplace_back(fallback);
    }
    return tags;
}

void offer(WebKitWebContext* context) {
    const std::vector<std::string> tags = preferred([](std::string_view name) {
        // getenv needs a terminated name, hence the temporary string. Its null must be tested
        // first, as a std::string cannot be built from null.
        const char* value = std::getenv(std::string(name).c_str());
        return value == nullptr ? std::nullopt : std::optional<std::string>(value);
    });
    // Holds pointers into the strings of tags, so tags must stay alive and unchanged until the
    // WebKit call returns. The extra slot is for the null that ends the array.
    std::vector<const gchar*> list;
    list.reserve(tags.size() + 1);
    for (const auto& tag : tags) {
        list.push_back(tag.c_str());
    }
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
}

}  // namespace pelko_desktop::languages
