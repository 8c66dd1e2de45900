#include "fleet/notifications/dispatch/mail.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "fleet/notifications/channels/email.hpp"

namespace hub::fleet::notifications::dispatch::mail {

namespace {

// Lines of quoted-printable and base64 text, and the longest line of a
// body sent as it stands.
constexpr std::size_t kEncodedLine = 76;
constexpr std::size_t kPlainLine = 998;
// UTF-8 bytes per encoded word: 45 bytes make 60 base64 characters, so a
// word with its "=?utf-8?b?" and "?=" stays within 75.
constexpr std::size_t kWordBytes = 45;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                       (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                       std::uint32_t(std::uint8_t(bytes[i + 2]));
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += kBase64[(n >> 6) & 63];
        out += kBase64[n & 63];
    }
    if (i + 1 == bytes.size()) {
        const auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                       (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += kBase64[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Pieces of at most kWordBytes that never split a UTF-8 sequence.
std::vector<std::string_view> word_pieces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.size(), start + kWordBytes);
        while (end < text.size() && end > start + 1 &&
               (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            --end;
        }
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

// Encoded words, folded onto lines of their own.
std::string encoded_words(std::string_view text) {
    std::string out;
    for (std::string_view piece : word_pieces(text)) {
        if (!out.empty()) {
            out += "\r\n ";
        }
        out += "=?utf-8?b?" + base64(piece) + "?=";
    }
    return out;
}

// A display name as a phrase: a quoted string when it is ASCII, encoded
// words otherwise.
std::string phrase(std::string_view name) {
    if (!is_ascii(name)) {
        return encoded_words(name);
    }
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string mailbox_text(const channels::email::Mailbox& m) {
    if (m.display_name && !m.display_name->empty()) {
        return phrase(*m.display_name) + " <" + m.address() + ">";
    }
    return m.address();
}

// Printable ASCII: no line break (which would end the header and start
// another), no other control character.
bool is_printable(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

// A printable ASCII subject stays as written when no word of it is a
// would-be encoded word; anything else is encoded.
std::string subject_text(std::string_view subject) {
    if (is_printable(subject) && subject.find("=?") == std::string_view::npos &&
        subject.size() < kPlainLine - 10) {
        return std::string(subject);
    }
    return encoded_words(subject);
}

// The lines of a body that is empty or ends with a line feed, without
// their line feeds.
std::vector<std::string_view> lines(std::string_view body) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t lf = body.find('\n', start);
        if (lf == std::string_view::npos) {
            lf = body.size();
        }
        out.push_back(body.substr(start, lf - start));
        start = lf + 1;
    }
    return out;
}

std::string quoted_printable(std::string_view body) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::string_view line : lines(body)) {
        std::size_t width = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            const bool last = i + 1 == line.size();
            // White space at a line's end would be lost in transport.
            const bool plain =
                (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
            std::string piece;
            if (plain) {
                piece = static_cast<char>(c);
            } else {
                piece = {'=', kHex[c >> 4], kHex[c & 15]};
            }
            // Keep room for the soft break's "=".
            if (width + piece.size() > kEncodedLine - 1) {
                out += "=\r\n";
                width = 0;
            }
            out += piece;
            width += piece.size();
        }
        out += "\r\n";
    }
    return out;
}

std::string base64_lines(std::string_view body) {
    const std::string all = base64(body);
    std::string out;
    for (std::size_t i = 0; i < all.size(); i += kEncodedLine) {
        out += all.substr(i, kEncodedLine);
        out += "\r\n";
    }
    return out;
}

struct Encoded {
    std::string_view name;
    std::string text;  // every line ended by CR LF
};

// 7bit for ASCII with short lines; otherwise the shorter of
// quoted-printable (mostly ASCII text) and base64 (mostly other scripts).
// `body` is empty or ends with a line feed.
Encoded encode_body(std::string_view body) {
    std::string crlf;
    crlf.reserve(body.size() + body.size() / 16);
    for (char c : body) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    bool seven_bit = is_ascii(body);
    for (std::string_view line : lines(body)) {
        seven_bit = seven_bit && line.size() <= kPlainLine &&
                    line.find_first_of(std::string_view("\r\0", 2)) == std::string_view::npos;
    }
    if (seven_bit) {
        return {"7bit", std::move(crlf)};
    }
    std::string qp = quoted_printable(body);
    std::string b64 = base64_lines(crlf);
    if (b64.size() < qp.size()) {
        return {"base64", std::move(b64)};
    }
    return {"quoted-printable", std::move(qp)};
}

// "Sun, 27 Dec 2026 21:05:00 +0000"
std::string date_text(Instant at) {
    constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
    constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::weekday wd{day};
    const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(at - day)};
    return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} +0000", kDays[wd.c_encoding()],
                       static_cast<unsigned>(ymd.day()),
                       kMonths[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count());
}

}  // namespace

bool is_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

std::optional<Message> build(std::string_view from, const std::vector<std::string>& to,
                             std::string_view subject, std::string_view body, Instant date) {
    const auto sender = channels::email::parse_mailbox(from);
    if (!sender || to.empty()) {
        return std::nullopt;
    }
    Message out;
    out.sender = sender->address();
    std::string to_header;
    for (const std::string& entry : to) {
        const auto recipient = channels::email::parse_mailbox(entry);
        if (!recipient) {
            return std::nullopt;
        }
        out.recipients.push_back(recipient->address());
        if (!to_header.empty()) {
            to_header += ",\r\n ";
        }
        to_header += mailbox_text(*recipient);
    }
    // The body ends with a line end, as every line of a message does.
    std::string text(body);
    if (!text.empty() && text.back() != '\n') {
        text += '\n';
    }
    const Encoded encoded = encode_body(text);
    out.data = "From: " + mailbox_text(*sender) + "\r\n" + "Subject: " + subject_text(subject) +
               "\r\n" + "Content-Type: text/plain; charset=utf-8\r\n" + "To: " + to_header +
               "\r\n" + "Content-Transfer-Encoding: " + std::string(encoded.name) + "\r\n" +
               "Date: " + date_text(date) + "\r\n\r\n" + encoded.text;
    return out;
}

}  // namespace hub::fleet::notifications::dispatch::mail
