/*
 * Judges a service URL against two allowlists, one of schemes and one of query option names, so
 * whatever is not listed is refused. permitted checks the shape of the text first, then the
 * scheme, then the options from left to right, and returns the first refusal it meets. message
 * turns that verdict into a sentence for the operator.
 */
#include "fleet/notifications/channels/apprise_url.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <string>

#include "fleet/notifications/channels/rules.hpp"
#include "text.hpp"

namespace hub::fleet::notifications::channels::apprise_url {

namespace {

// Entries here and in kOptions must be lower case, because the comparison folds only the word
// under test.
constexpr std::array<std::string_view, 8> kSchemes = {"discord", "tgram", "slack",     "pover",
                                                      "pbul",    "gchat", "pagerduty", "opsgenie"};
constexpr std::array<std::string_view, 17> kOptions = {
    "format", "overflow", "emojis", "to",       "tts",   "avatar", "footer", "thread", "botname",
    "silent", "preview",  "topic",  "priority", "sound", "retry",  "expire", "blocks"};

// Folds a but not b, so the argument order matters: "Discord" matches a listed "discord", but not
// the other way round. Only ASCII letters fold, whatever the locale.
bool equal_ascii_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i])
            return false;
    }
    return true;
}

template <std::size_t N>
bool listed(std::string_view word, const std::array<std::string_view, N>& list) {
    for (std::string_view w : list) {
        if (equal_ascii_folded(word, w))
            return true;
    }
    return false;
}

// No control character, space, comma, White_Space or hidden character.
bool clean(std::string_view text) {
    if (!hub::text::is_plain(text))
        return false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    // permitted checks the length before it calls this, which keeps the size within 32 bits.
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c = 0;
        // Moves i past one code point and sets c negative for ill-formed UTF-8, which the next
        // test refuses.
        U8_NEXT(s, i, n, c);
        if (c < 0 || c <= 0x20 || c == ',' || (c >= 0x7F && c <= 0x9F) || u_isUWhiteSpace(c)) {
            return false;
        }
    }
    return true;
}

// The option name with its percent escapes decoded; nothing for a bad escape.
std::optional<std::string> decoded_name(std::string_view piece) {
    // Without an '=' the search gives npos and the whole piece is the name, so a bare "silent" is
    // looked up too.
    const std::string_view name = piece.substr(0, piece.find('='));
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            out += name[i];
            continue;
        }
        // An escape cut off by the end of the name counts as bad. "%74o" becomes "to" (7 * 16 + 4
        // = 116, 't') and is found in the list; "%2574o" is decoded only once, to "%74o", and is
        // not.
        const int hi = i + 1 < name.size() ? hub::text::hex_value(name[i + 1]) : -1;
        const int lo = i + 2 < name.size() ? hub::text::hex_value(name[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (!rules::is_utf8(out))
        return std::nullopt;
    return out;
}

}  // namespace

Verdict permitted(std::string_view text) {
    if (text.empty() || text.size() > rules::kUrlLimit || !clean(text)) {
        return Verdict::Malformed;
    }
    // Exactly one "://" and at most one '?' may occur, so two URLs run together in one entry are
    // malformed.
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos || text.find("://", sep + 1) != std::string_view::npos) {
        return Verdict::Malformed;
    }
    const std::size_t q = text.find('?');
    if (q != std::string_view::npos && text.find('?', q + 1) != std::string_view::npos) {
        return Verdict::Malformed;
    }
    if (!listed(text.substr(0, sep), kSchemes)) {
        return Verdict::UnsupportedService;
    }
    if (q == std::string_view::npos || q < sep) {
        return Verdict::Permitted;
    }
    std::string_view rest = text.substr(q + 1);
    while (!rest.empty()) {
        // Both & and ; end an option. In "format=text;tts=yes&verify=no" the first two names pass
        // and "verify" is refused; values are not looked at, and empty pieces as in "&&" are
        // skipped.
        const std::size_t cut = rest.find_first_of("&;");
        const std::string_view piece = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (piece.empty())
            continue;
        auto name = decoded_name(piece);
        if (!name || !listed(*name, kOptions)) {
            return Verdict::RefusedOption;
        }
    }
    return Verdict::Permitted;
}

// The views point to string literals, so they stay valid for the life of the program.
std::string_view message(Verdict v) {
    switch (v) {
        case Verdict::Permitted:
            return {};
        case Verdict::Malformed:
            return "Enter one Apprise URL per entry, with no spaces or commas, at most 2048 "
                   "characters.";
        case Verdict::UnsupportedService:
            return "Use a Discord, Telegram, Slack, Pushover, Pushbullet, Google Chat, PagerDuty "
                   "or Opsgenie URL. For other targets add a webhook, ntfy or e-mail channel.";
        case Verdict::RefusedOption:
            return "Remove options the hub does not send (such as template, attach or verify).";
    }
    return {};
}

}  // namespace hub::fleet::notifications::channels::apprise_url
