/*
 * Decodes a raw DNS answer into typed records and renders a record as the texts an expected value
 * may equal. The walk steps over the header and the questions, then moves from record to record by
 * the stated data length, decoding those of the asked type. Offsets are positions in the whole
 * message, because compression pointers count from its start. Lengths are checked against the
 * message before the bytes they cover are read, and a failed check gives up the entire walk
 * without a value.
 */
#include "fleet/checks/probe/dns/answer.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include "fleet/checks/probe/utf8.hpp"

namespace hub::fleet::checks::probe::dns {

namespace {

using Message = std::span<const std::uint8_t>;

constexpr std::size_t header_size = 12;
// A name is at most 255 bytes on the wire, so a walk that follows more
// pointers than that is a loop.
constexpr std::size_t max_name = 255;
// The name length counts labels but not pointers, so a pointer that leads to itself would never
// reach that limit; this one ends it.
constexpr std::size_t max_jumps = 128;

// Reads two bytes in network order, high byte first: 0x01 0x02 gives 258. Nothing is returned if
// either byte lies past the end.
std::optional<std::uint16_t> u16(Message m, std::size_t at) {
    if (at + 2 > m.size()) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

// The position after the name at `at` (pointers are not followed).
std::optional<std::size_t> skip_name(Message m, std::size_t at) {
    for (std::size_t length = 0;;) {
        if (at >= m.size()) {
            return std::nullopt;
        }
        const std::uint8_t b = m[at];
        // A pointer takes two bytes and is the last part of a name, so the next field starts right
        // after it.
        if ((b & 0xC0) == 0xC0) {
            return at + 2 <= m.size() ? std::optional(at + 2) : std::nullopt;
        }
        if ((b & 0xC0) != 0) {
            return std::nullopt;
        }
        if (b == 0) {
            return at + 1;
        }
        length += b + 1u;
        if (length > max_name) {
            return std::nullopt;
        }
        at += 1u + b;
    }
}

void present_label(std::string& out, Message label) {
    static constexpr std::string_view special = ".\\\"()@$;";
    for (std::uint8_t c : label) {
        // Control bytes, space and non-ASCII bytes become a backslash and three decimal digits: a
        // space is written \032 and 0xE9 is written \233.
        if (c <= 0x20 || c >= 0x7F) {
            out += '\\';
            out += static_cast<char>('0' + c / 100);
            out += static_cast<char>('0' + c / 10 % 10);
            out += static_cast<char>('0' + c % 10);
        } else {
            // A dot inside a label is escaped, so it cannot be mistaken for the separator between
            // labels.
            if (special.find(static_cast<char>(c)) != std::string_view::npos) {
                out += '\\';
            }
            out += static_cast<char>(c);
        }
    }
}

// The name at `at` in presentation form, following compression pointers;
// the root is ".".
std::optional<std::string> read_name(Message m, std::size_t at) {
    std::string out;
    std::size_t length = 0;
    std::size_t jumps = 0;
    for (;;) {
        if (at >= m.size()) {
            return std::nullopt;
        }
        const std::uint8_t b = m[at];
        if ((b & 0xC0) == 0xC0) {
            auto target = u16(m, at);
            if (!target || ++jumps > max_jumps) {
                return std::nullopt;
            }
            // The low 14 bits are the target offset: the bytes C0 0C give 12, the first position
            // after the header.
            at = *target & 0x3FFF;
            continue;
        }
        // Top bits 01 and 10 are neither a plain label nor a pointer, so the name is rejected.
        if ((b & 0xC0) != 0) {
            return std::nullopt;
        }
        if (b == 0) {
            break;
        }
        length += b + 1u;
        if (length > max_name || at + 1 + b > m.size()) {
            return std::nullopt;
        }
        if (!out.empty()) {
            out += '.';
        }
        present_label(out, m.subspan(at + 1, b));
        at += 1u + b;
    }
    return out.empty() ? std::string(".") : out;
}

// A name that must lie inside the record's data (its pointers may leave it).
std::optional<std::string> data_name(Message m, std::size_t at, std::size_t end) {
    // The message is cut at the end of the record's data, and the name must finish exactly there;
    // bytes left over reject the record. The text is then read from the full message, as pointers
    // may lead to earlier parts.
    auto after = skip_name(m.first(end), at);
    if (!after || *after != end) {
        return std::nullopt;
    }
    return read_name(m, at);
}

// The caller must have checked that the data lies within the message. Fixed-size data has to match
// its length exactly.
std::optional<RecordData> read_data(Message m, std::uint16_t type, std::size_t at,
                                    std::size_t length) {
    const std::size_t end = at + length;
    switch (type) {
        case type::A: {
            if (length != 4) {
                return std::nullopt;
            }
            Address4 a;
            std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(at), 4, a.bytes.begin());
            return a;
        }
        case type::AAAA: {
            if (length != 16) {
                return std::nullopt;
            }
            Address6 a;
            std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(at), 16, a.bytes.begin());
            return a;
        }
        case type::CNAME:
        case type::NS:
        case type::PTR: {
            auto name = data_name(m, at, end);
            if (!name) {
                return std::nullopt;
            }
            return Name{std::move(*name)};
        }
        case type::MX: {
            auto preference = u16(m, at);
            // Two bytes of preference plus at least the single zero byte of a root name make
            // three.
            if (!preference || length < 3) {
                return std::nullopt;
            }
            auto name = data_name(m, at + 2, end);
            if (!name) {
                return std::nullopt;
            }
            return Mx{*preference, std::move(*name)};
        }
        case type::SRV: {
            // Three 16-bit fields plus at least one name byte make seven, so the three reads below
            // have their bytes.
            if (length < 7) {
                return std::nullopt;
            }
            auto name = data_name(m, at + 6, end);
            if (!name) {
                return std::nullopt;
            }
            return Srv{*u16(m, at), *u16(m, at + 2), *u16(m, at + 4), std::move(*name)};
        }
        case type::TXT: {
            Txt txt;
            // Each string is a length byte and that many bytes. For six bytes of data holding
            // "abc" and "d", the position moves by 4, then by 2, and lands on the end.
            for (std::size_t i = at; i < end;) {
                const std::size_t n = m[i];
                if (i + 1 + n > end) {
                    return std::nullopt;
                }
                txt.strings.emplace_back(reinterpret_cast<const char*>(m.data() + i + 1), n);
                i += 1 + n;
            }
            if (txt.strings.empty()) {
                return std::nullopt;  // TXT data holds at least one string
            }
            return txt;
        }
        default:
            return Other{};
    }
}

}  // namespace

// An empty list means a well-formed answer without a record of the asked type, which differs from
// no value.
std::optional<std::vector<RecordData>> walk(Message m, std::uint16_t asked) {
    if (m.size() < header_size) {
        return std::nullopt;
    }
    const std::uint16_t questions = *u16(m, 4);
    const std::uint16_t answers = *u16(m, 6);
    std::size_t at = header_size;
    for (std::uint16_t i = 0; i < questions; ++i) {
        auto after = skip_name(m, at);
        // Type and class, two bytes each, follow the name of a question.
        if (!after || *after + 4 > m.size()) {
            return std::nullopt;
        }
        at = *after + 4;
    }
    std::vector<RecordData> kept;
    for (std::uint16_t i = 0; i < answers; ++i) {
        auto after = skip_name(m, at);
        // The ten bytes after a record's name are type, class, a four-byte lifetime and the data
        // length, which therefore sits at offset 8.
        if (!after || *after + 10 > m.size()) {
            return std::nullopt;
        }
        const std::uint16_t type = *u16(m, *after);
        const std::uint16_t length = *u16(m, *after + 8);
        const std::size_t data = *after + 10;
        if (data + length > m.size()) {
            return std::nullopt;
        }
        // Records of other types are stepped over by length, so their data is never decoded and
        // cannot fail the walk.
        if (type == asked) {
            auto read = read_data(m, type, data, length);
            if (!read) {
                return std::nullopt;
            }
            kept.push_back(std::move(*read));
        }
        at = data + length;
    }
    return kept;
}

std::string normal(std::string_view text) {
    while (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::vector<std::string> spellings(const RecordData& data) {
    struct Visit {
        std::vector<std::string> operator()(const Address4& a) const {
            return {normal(std::to_string(a.bytes[0]) + "." + std::to_string(a.bytes[1]) + "." +
                           std::to_string(a.bytes[2]) + "." + std::to_string(a.bytes[3]))};
        }
        std::vector<std::string> operator()(const Address6& a) const {
            return {normal(boost::asio::ip::address_v6(a.bytes).to_string())};
        }
        std::vector<std::string> operator()(const Name& n) const { return {normal(n.name)}; }
        std::vector<std::string> operator()(const Mx& mx) const {
            // A mail record matches with or without its preference, such as "mail.example.com" or
            // "10 mail.example.com".
            return {normal(mx.exchange), normal(std::to_string(mx.preference) + " " + mx.exchange)};
        }
        std::vector<std::string> operator()(const Srv& srv) const { return {normal(srv.target)}; }
        std::vector<std::string> operator()(const Txt& txt) const {
            std::string joined;
            for (const std::string& s : txt.strings) {
                joined += s;
            }
            // The strings of one record are joined without a separator before the conversion, so a
            // character split across two strings is whole again.
            return {normal(utf8::lossy(joined))};
        }
        // With no spelling, such a record can satisfy a check without an expected value but never
        // one that has it.
        std::vector<std::string> operator()(const Other&) const { return {}; }
    };
    return std::visit(Visit{}, data);
}

}  // namespace hub::fleet::checks::probe::dns
