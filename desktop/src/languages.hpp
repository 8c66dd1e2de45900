#pragma once

// The languages a web view offers its pages (navigator.language, Intl's
// default, Accept-Language), read from this process's locale: a page must
// get a tag it can hand to Intl whatever the system calls its language.

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko_desktop::languages {

// The value of an environment variable, or nothing when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

inline constexpr std::string_view fallback = "en-US";

// The language tags of the locale that LC_ALL, LC_MESSAGES or LANG names
// (the first one set), most wanted first: the LANGUAGE list before it, as
// gettext reads it. The C and POSIX locales, and names that make no tag,
// give "en-US"; the list is never empty.
std::vector<std::string> preferred(const Lookup& environment);

// The tag of one locale name such as "de_CH.UTF-8@euro" ("de-CH"), or
// nothing for the C or POSIX locale or a name that makes no tag.
std::optional<std::string> tag_of(std::string_view locale);

// Gives `context` the languages of this process's environment.
void offer(WebKitWebContext* context);

}  // namespace pelko_desktop::languages
