// The languages the web views offer pages, from the locale's environment.

#include "languages.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace pelko_desktop::languages;

// LC_ALL goes before LC_MESSAGES, and that before LANG, with an empty value counting as unset.
// LANGUAGE is used only when the locale so found is not C or POSIX. In fr_CH:fr:C:de_CH the C
// entry drops out and de-CH stands once, although LANG names it too.
TEST(Languages, GivesEveryLocaleATagIntlTakes) {
    struct Case {
        const char* what;
        // std::less<> lets find take a string_view without building a string first.
        std::map<std::string, std::string, std::less<>> environment;
        std::vector<std::string> tags;
    } cases[] = {
        {"nothing set", {}, {"en-US"}},
        {"the C locale with a codeset", {{"LANG", "C.UTF-8"}}, {"en-US"}},
        {"the bare C locale", {{"LANG", "C"}}, {"en-US"}},
        {"POSIX", {{"LC_ALL", "POSIX"}}, {"en-US"}},
        {"C under LC_ALL over a language in LANG",
         {{"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE.UTF-8"}},
         {"en-US"}},
        {"LANGUAGE under the C locale", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr_FR:de"}}, {"en-US"}},
        {"a language with a codeset", {{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
        {"a modifier", {{"LANG", "sr_RS.UTF-8@latin"}}, {"sr-RS"}},
        {"LC_MESSAGES over LANG",
         {{"LC_MESSAGES", "fi_FI.UTF-8"}, {"LANG", "de_DE.UTF-8"}},
         {"fi-FI"}},
        {"an empty LC_ALL", {{"LC_ALL", ""}, {"LANG", "nl_NL.UTF-8"}}, {"nl-NL"}},
        {"the LANGUAGE list first",
         {{"LANG", "de_CH.UTF-8"}, {"LANGUAGE", "fr_CH:fr:C:de_CH"}},
         {"fr-CH", "fr", "de-CH"}},
        {"a name that makes no tag", {{"LANG", "x_?.UTF-8"}}, {"en-US"}},
        {"a one-letter language", {{"LANG", "c.utf8"}}, {"en-US"}},
    };
    for (const auto& c : cases) {
        // The environment is passed in as a function, so no case changes the real one. A variable
        // set to nothing returns an empty string, not none.
        const auto tags = preferred([&c](std::string_view name) -> std::optional<std::string> {
            auto it = c.environment.find(name);
            return it == c.environment.end() ? std::nullopt
                                             : std::optional<std::string>(it->second);
        });
        EXPECT_EQ(tags, c.tags) << c.what;
    }
}

}  // namespace
