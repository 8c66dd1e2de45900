// The launcher script's text and its recognition.

#include "command_line/launcher.hpp"

#include <cstdint>

namespace pelko_desktop::command_line::launcher {
namespace {

// Walks UTF-8; false on an invalid sequence or a control character (below
// U+0020, or U+007F to U+009F).
bool holdable(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
        // stray continuation byte such as 0x80 matches no case and gives 0, which is refused
        // below.
        const std::size_t len = c < 0x80         ? 1
                                : (c >> 5) == 6  ? 2
                                : (c >> 4) == 14 ? 3
                                : (c >> 3) == 30 ? 4
                                                 : 0;
        if (len == 0 || i + len > text.size()) {
            return false;
        }
        // Keeps the payload bits of the lead byte. For 0xC3 0xA9 the mask is 0x1F, leaving 3; the
        // loop then makes (3 << 6) | 0x29, which is U+00E9.
        std::uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        // Smallest code point allowed for each length, indexed by len. 0xC0 0xAF decodes to 0x2F,
        // below 0x80, and is refused as an overlong form.
        constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            return false;
        }
        i += len;
    }
    return true;
}

// The shell expands nothing inside single quotes, so only the quote itself needs care: it closes
// the run, adds \' and opens a new run. /a'b becomes '/a'\''b'.
std::string quoted(std::string_view path) {
    std::string out = "'";
    for (const char c : path) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// The next line of `text` from `at`, less its line feed and a carriage
// return before it; `ended` tells whether a line feed ended it.
struct Line {
    std::string_view text;
    bool ended = false;
};

Line line_at(std::string_view text, std::size_t& at) {
    const auto lf = text.find('\n', at);
    Line line;
    if (lf == std::string_view::npos) {
        line.text = text.substr(at);
        at = text.size();
    } else {
        line.text = text.substr(at, lf - at);
        line.ended = true;
        at = lf + 1;
    }
    if (line.ended && line.text.ends_with('\r')) {
        line.text.remove_suffix(1);
    }
    return line;
}

}  // namespace

// Because holdable refuses line feeds, the quoted path stays on the single appimage= line that
// appimage_of reads back.
std::optional<std::string> script(std::string_view appimage) {
    if (!appimage.starts_with('/') || !holdable(appimage)) {
        return std::nullopt;
    }
    std::string out;
    out += "#!/bin/sh\n";
    out += header;
    out += '\n';
    out += "# It runs the pelko program inside the AppImage below. Remove it in Pelko:\n";
    out += "# Settings > Updates > Command line tool.\n";
    out += "appimage=" + quoted(appimage) + "\n";
    out += "if [ ! -f \"$appimage\" ]; then\n";
    out +=
        "  echo \"pelko: the Pelko AppImage is not at $appimage. It was moved or deleted. Open "
        "Pelko and install the command line tool again (Settings > Updates).\" >&2\n";
    out += "  exit 127\n";
    out += "fi\n";
    out += "exec \"$appimage\" --pelko-cli \"$@\"\n";
    return out;
}

// Reverses quoted: '/a'\''b' is read as the run /a, an escaped quote, then the run b. Other text
// outside the runs, or a run left open, gives nothing; an empty word gives an empty string.
std::optional<std::string> unquoted(std::string_view word) {
    std::string out;
    std::size_t i = 0;
    while (i < word.size()) {
        if (word.substr(i).starts_with("\\'")) {
            out += '\'';
            i += 2;
        } else if (word[i] == '\'') {
            const auto close = word.find('\'', i + 1);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            out.append(word.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Both opening lines must match exactly, save for a carriage return before the line feed, so a
// changed header would leave scripts already placed unrecognised.
std::optional<std::string> appimage_of(std::string_view text) {
    std::size_t at = 0;
    const Line first = line_at(text, at);
    if (!first.ended || first.text != "#!/bin/sh") {
        return std::nullopt;
    }
    if (at >= text.size()) {
        return std::nullopt;
    }
    const Line second = line_at(text, at);
    if (second.text != header) {
        return std::nullopt;
    }
    // The first appimage= line decides, even when its value cannot be unquoted; 9 is the length of
    // that prefix.
    while (at < text.size()) {
        const Line line = line_at(text, at);
        if (line.text.starts_with("appimage=")) {
            return unquoted(line.text.substr(9));
        }
    }
    return std::nullopt;
}

}  // namespace pelko_desktop::command_line::launcher
