/*
 * Turns buffered bytes into one server reply, an EHLO reply into the extensions it lists, and a
 * message into the bytes that follow DATA. Nothing is kept between calls: the reader starts again
 * at the front of the buffer each time, so the caller holds on to unparsed bytes and drops the
 * consumed ones itself.
 */
#include "fleet/notifications/egress/reply.hpp"

#include <cctype>

namespace hub::fleet::notifications::egress::smtp {

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        // The cast matters because toupper is undefined for a negative char, which a byte from
        // 0x80 up can be.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

ReadStep read_reply(std::string_view buffer) {
    Reply reply;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = buffer.find('\n', at);
        const std::size_t available = (end == std::string_view::npos ? buffer.size() : end) - at;
        // Tested before the missing line feed, so a line that never ends is refused once it passes
        // kLineLimit instead of asking for more without end. The count includes a CR but not the
        // LF.
        if (available > kLineLimit) {
            return Malformed{};
        }
        if (end == std::string_view::npos) {
            return NeedMore{};
        }
        std::string_view line = buffer.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        at = end + 1;
        if (line.size() < 3 || !digit(line[0]) || !digit(line[1]) || !digit(line[2]) ||
            line[0] < '2' || line[0] > '5' || line.find('\0') != std::string_view::npos) {
            return Malformed{};
        }
        const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        if (!reply.lines.empty() && code != reply.code) {
            return Malformed{};
        }
        reply.code = code;
        bool last = true;
        std::string_view text;
        if (line.size() > 3) {
            if (line[3] == '-') {
                last = false;
            } else if (line[3] != ' ') {
                return Malformed{};
            }
            text = line.substr(4);
        }
        reply.lines.emplace_back(text);
        if (last) {
            return Parsed{std::move(reply), at};
        }
        // Reached only when another line was announced: a reply that ends on its 128th line has
        // already returned.
        if (reply.lines.size() == kReplyLines) {
            return Malformed{};
        }
    }
}

Extensions extensions_of(const Reply& ehlo) {
    Extensions out;
    for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
        std::string_view line = ehlo.lines[i];
        // Cutting at a space or an equals sign makes "AUTH PLAIN LOGIN" and "AUTH=PLAIN LOGIN"
        // give the same keyword and mechanisms.
        const auto cut = line.find_first_of(" =");
        const std::string keyword = upper(line.substr(0, cut));
        if (keyword == "STARTTLS") {
            out.starttls = true;
        } else if (keyword == "SMTPUTF8") {
            out.smtputf8 = true;
        } else if (keyword == "8BITMIME") {
            out.eightbitmime = true;
        } else if (keyword == "AUTH" && cut != std::string_view::npos) {
            std::string_view rest = line.substr(cut + 1);
            while (!rest.empty()) {
                const auto space = rest.find(' ');
                const auto word = rest.substr(0, space);
                if (!word.empty()) {
                    out.auth.push_back(upper(word));
                }
                if (space == std::string_view::npos) {
                    break;
                }
                rest.remove_prefix(space + 1);
            }
        }
    }
    return out;
}

std::string dot_stuffed(std::string_view data) {
    std::string out;
    out.reserve(data.size() + data.size() / 64 + 8);
    // True at first so that a dot in the very first byte is doubled too. "a\n.b" becomes "a", CR
    // LF, "..b", CR LF and the end marker.
    bool line_start = true;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (line_start && c == '.') {
            out += '.';
        }
        if (c == '\n') {
            if (out.empty() || out.back() != '\r') {
                out += '\r';
            }
            out += '\n';
            line_start = true;
            continue;
        }
        // A CR with no LF after it becomes a whole line end, so a dot behind it is doubled; a CR
        // before an LF is copied, and the LF branch then adds no second one.
        if (c == '\r' && (i + 1 >= data.size() || data[i + 1] != '\n')) {
            out += "\r\n";
            line_start = true;
            continue;
        }
        out += c;
        line_start = false;
    }
    if (!line_start) {
        out += "\r\n";
    }
    out += ".\r\n";
    return out;
}

}  // namespace hub::fleet::notifications::egress::smtp
