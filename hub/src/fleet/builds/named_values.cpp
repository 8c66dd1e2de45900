#include "fleet/builds/named_values.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "encoding/text.hpp"
#include "fleet/builds/detail/spans.hpp"
#include "fleet/events/redaction/names.hpp"

namespace hub::fleet::builds::named_values {

namespace {

namespace names = events::redaction::names;

constexpr std::string_view kMarker = "[redacted]";

// The text with the HTML entities and URL escapes of the characters that
// quote, part or close a pair read back; where each of its characters
// stands in the original (one more: the original's end), and whether it
// was written escaped.
struct Decoded {
    std::string text;
    std::vector<std::size_t> at;
    std::vector<bool> escaped;
};

// The characters an escape is read back for.
constexpr std::string_view kReadBack = "\"'<>&=: \t,";

struct Escape {
    char c;
    std::size_t size;
};

constexpr std::array<std::pair<std::string_view, char>, 5> kEntities = {
    {{"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}}};
// The most digits a character reference is read with.
constexpr std::size_t kMostDigits = 6;

// The escape at `at` (an entity, a character reference or a percent
// escape) of one of the characters read back.
std::optional<Escape> escape_at(std::string_view text, std::size_t at) {
    if (text[at] == '%' && at + 2 < text.size()) {
        const int high = encoding::text::hex_value(text[at + 1]);
        const int low = encoding::text::hex_value(text[at + 2]);
        if (high >= 0 && low >= 0) {
            const char c = static_cast<char>(high * 16 + low);
            if (kReadBack.find(c) != std::string_view::npos) {
                return Escape{c, 3};
            }
        }
        return std::nullopt;
    }
    if (text[at] != '&') {
        return std::nullopt;
    }
    for (const auto& [entity, c] : kEntities) {
        if (text.substr(at, entity.size()) == entity) {
            return Escape{c, entity.size()};
        }
    }
    if (at + 2 >= text.size() || text[at + 1] != '#') {
        return std::nullopt;
    }
    const bool hex = text[at + 2] == 'x' || text[at + 2] == 'X';
    std::size_t k = at + (hex ? 3 : 2);
    const std::size_t digits = k;
    std::uint32_t value = 0;
    while (k < text.size() && k - digits < kMostDigits) {
        const int d = hex ? encoding::text::hex_value(text[k])
                          : (text[k] >= '0' && text[k] <= '9' ? text[k] - '0' : -1);
        if (d < 0) {
            break;
        }
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        ++k;
    }
    if (k == digits || k >= text.size() || text[k] != ';' || value >= 0x80 ||
        kReadBack.find(static_cast<char>(value)) == std::string_view::npos) {
        return std::nullopt;
    }
    return Escape{static_cast<char>(value), k + 1 - at};
}

Decoded decoded(std::string_view text) {
    Decoded out;
    out.text.reserve(text.size());
    out.at.reserve(text.size() + 1);
    out.escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        out.at.push_back(i);
        if (const auto e = escape_at(text, i)) {
            out.text.push_back(e->c);
            out.escaped.push_back(true);
            i += e->size;
        } else {
            out.text.push_back(text[i]);
            out.escaped.push_back(false);
            ++i;
        }
    }
    out.at.push_back(text.size());
    return out;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_space(char c) {
    return is_blank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool secret_name(std::string_view name) {
    return !name.empty() && names::secrecy(name) != names::Secrecy::Plain;
}

using detail::Span;

// What opens character data in XML, whose end is "]]>".
constexpr std::string_view kCdata = "<![CDATA[";

// The separators of the pairs read here: make's, R's and Ruby's, and the
// plain ones, which only count where an escape shows a logger wrote them.
constexpr std::array<std::string_view, 8> kSeparators = {
    "::=", ":=", "?=", "+=", "<-", "=>", "=", ":"};

bool plain_separator(std::string_view sep) {
    return sep == "=" || sep == ":";
}

// Where the end of a bare value is: white space, or what closes a value in
// a list, a query, a call or markup.
bool ends_bare_value(char c) {
    return is_space(c) || std::string_view(";,&)}]\"'<>").find(c) != std::string_view::npos;
}

class Reader {
  public:
    explicit Reader(const Decoded& d) : d_(d), t_(d.text) {}

    // Each place is read once: a value masked is passed over whole, and a
    // look for a character or a mark answers the later looks it covers.
    std::vector<Span> spans() {
        bool netrc = false;
        for (std::size_t i = 0; i < t_.size();) {
            const char c = t_[i];
            if (c == '<') {
                i = std::max(i + 1, element(i));
            } else if (c == '"' || c == '\'') {
                const std::size_t close = next(c, i + 1);
                if (close == std::string_view::npos) {
                    ++i;
                    continue;
                }
                i = std::max(close + 1, quoted(i, close));
            } else if (is_name_char(c)) {
                std::size_t end = i;
                while (end < t_.size() && is_name_char(t_[end])) {
                    ++end;
                }
                const std::string_view word = t_.substr(i, end - i);
                if ((word == "machine" || word == "default") && (i == 0 || is_space(t_[i - 1]))) {
                    netrc = true;
                }
                i = std::max(end, bare(i, end, netrc));
            } else {
                ++i;
            }
        }
        return std::move(spans_);
    }

  private:
    // The next `text` from `from` on, or none. What the last look found
    // answers every look from between where it began and what it found.
    std::size_t next(std::string_view text, std::size_t from) {
        Found& found = found_[std::string(text)];
        if (from >= found.from && from <= found.at) {
            return found.at;
        }
        const std::size_t at = t_.find(text, from);
        found = {from, at};
        return at;
    }
    std::size_t next(char c, std::size_t from) { return next(std::string_view(&c, 1), from); }

    // <NAME>VALUE</NAME>, the element's content up to its end tag; where
    // reading goes on (0: from the next character).
    std::size_t element(std::size_t open) {
        std::size_t k = open + 1;
        while (k < t_.size() && (is_name_char(t_[k]) || t_[k] == ':')) {
            ++k;
        }
        const std::string_view name = t_.substr(open + 1, k - open - 1);
        if (name.empty() || k >= t_.size() || t_[k] != '>' || !secret_name(name)) {
            return 0;
        }
        const std::size_t from = k + 1;
        // <NAME><![CDATA[VALUE]]></NAME>.
        if (t_.substr(from, kCdata.size()) == kCdata) {
            const std::size_t end = next("]]>", from);
            if (end != std::string_view::npos && mask(from + kCdata.size(), end)) {
                return end;
            }
            return 0;
        }
        const std::size_t to = next('<', from);
        if (to == std::string_view::npos || t_.substr(to, 2) != "</" ||
            t_.substr(to + 2, name.size()) != name || t_.substr(to + 2 + name.size(), 1) != ">") {
            return 0;
        }
        mask(from, to);
        return to;
    }

    // The content of an element whose key or name attribute names a secret
    // (<entry key="password">VALUE</entry>), or of the value element inside
    // it (<setting name="Password"><value>VALUE</value></setting>), the
    // attribute's quote closing at `close`.
    std::size_t named_element(std::size_t close) {
        const std::size_t end = next('>', close + 1);
        const std::size_t open = next('<', close + 1);
        if (end == std::string_view::npos || (open != std::string_view::npos && open < end) ||
            t_[end - 1] == '/') {
            return 0;
        }
        std::size_t from = end + 1;
        constexpr std::string_view value_tag = "<value>";
        if (t_.substr(from, value_tag.size()) == value_tag) {
            from += value_tag.size();
        }
        const std::size_t to = next('<', from);
        if (to == std::string_view::npos || t_.substr(to, 2) != "</") {
            return 0;
        }
        return mask(from, to) ? to : 0;
    }

    // A quoted name [open, close]: the pair it begins, a call's first
    // argument, or a key attribute's value; where reading goes on.
    std::size_t quoted(std::size_t open, std::size_t close) {
        const std::string_view name = t_.substr(open + 1, close - open - 1);
        if (!secret_name(name)) {
            return 0;
        }
        const bool escaped = d_.escaped[open] || d_.escaped[close];
        if (const std::size_t end = pair(close + 1, escaped)) {
            return end;
        }
        // F('NAME', 'VALUE'): a call that sets a named value.
        std::size_t before = open;
        while (before > 0 && is_blank(t_[before - 1])) {
            --before;
        }
        std::size_t k = skip_blanks(close + 1);
        if (before > 0 && t_[before - 1] == '(' && k < t_.size() && t_[k] == ',') {
            return quoted_value(skip_blanks(k + 1));
        }
        // key="NAME" value="VALUE", as an XML element holds a setting.
        std::size_t attribute = before;
        if (attribute > 0 && t_[attribute - 1] == '=') {
            --attribute;
            std::size_t word = attribute;
            while (word > 0 && is_name_char(t_[word - 1])) {
                --word;
            }
            const std::string_view attr = t_.substr(word, attribute - word);
            if ((attr == "key" || attr == "name") && k < t_.size() && t_.substr(k, 5) == "value") {
                std::size_t v = skip_blanks(k + 5);
                if (v < t_.size() && t_[v] == '=') {
                    return quoted_value(skip_blanks(v + 1));
                }
            }
            if (attr == "key" || attr == "name") {
                return named_element(close);
            }
        }
        return 0;
    }

    // A bare name [from, to): the pair it begins, a shared access
    // signature's sig= in a query, or a .netrc line's password; where
    // reading goes on.
    std::size_t bare(std::size_t from, std::size_t to, bool netrc) {
        const std::string_view word = t_.substr(from, to - from);
        if (word == "sig" && from > 0 && (t_[from - 1] == '?' || t_[from - 1] == '&') &&
            to < t_.size() && t_[to] == '=') {
            return value(to + 1);
        }
        if (word == "password" && to < t_.size() && is_blank(t_[to])) {
            // .netrc: after machine or default, or a line of the password alone.
            std::size_t start = 0;
            while (start < from && is_space(t_[start])) {
                ++start;
            }
            const std::size_t v = skip_blanks(to);
            std::size_t end = v;
            while (end < t_.size() && !is_space(t_[end])) {
                ++end;
            }
            if (netrc || (start == from && skip_spaces(end) == t_.size())) {
                mask(v, end);
                return end;
            }
        }
        return secret_name(word) ? pair(to, false) : 0;
    }

    // After a secret's name at `at`: a separator of the pairs read here and
    // its value, or a tab and the value; where the value ends (0: none).
    std::size_t pair(std::size_t at, bool escaped) {
        std::size_t k = at;
        bool tab = false;
        while (k < t_.size() && is_blank(t_[k])) {
            tab = tab || t_[k] == '\t';
            ++k;
        }
        for (std::string_view sep : kSeparators) {
            if (t_.substr(k, sep.size()) != sep) {
                continue;
            }
            const bool escaped_sep =
                std::any_of(d_.escaped.begin() + static_cast<std::ptrdiff_t>(k),
                            d_.escaped.begin() + static_cast<std::ptrdiff_t>(k + sep.size()),
                            [](bool e) { return e; });
            const std::size_t v = skip_blanks(k + sep.size());
            const bool escaped_value =
                v < t_.size() && (t_[v] == '"' || t_[v] == '\'') && d_.escaped[v];
            if (plain_separator(sep) && !(escaped || escaped_sep || escaped_value)) {
                return 0;
            }
            return value(v);
        }
        // NAME<TAB>VALUE.
        if (tab && k > at && k < t_.size() && !ends_bare_value(t_[k])) {
            return value(k);
        }
        return 0;
    }

    // A value at `at`, quoted or bare; where it ends (0: none).
    std::size_t value(std::size_t at) {
        if (at < t_.size() && (t_[at] == '"' || t_[at] == '\'')) {
            return quoted_value(at);
        }
        std::size_t end = at;
        while (end < t_.size() && !ends_bare_value(t_[end])) {
            ++end;
        }
        return mask(at, end) ? end : 0;
    }

    // A quoted value at `open`; past its closing quote (0: none).
    std::size_t quoted_value(std::size_t open) {
        if (open >= t_.size() || (t_[open] != '"' && t_[open] != '\'')) {
            return 0;
        }
        const std::size_t close = next(t_[open], open + 1);
        if (close == std::string_view::npos) {
            return 0;
        }
        return mask(open + 1, close) ? close + 1 : 0;
    }

    bool mask(std::size_t from, std::size_t to) {
        if (to <= from) {
            return false;
        }
        spans_.push_back({d_.at[from], d_.at[to]});
        return true;
    }

    std::size_t skip_blanks(std::size_t k) const {
        while (k < t_.size() && is_blank(t_[k])) {
            ++k;
        }
        return k;
    }

    std::size_t skip_spaces(std::size_t k) const {
        while (k < t_.size() && is_space(t_[k])) {
            ++k;
        }
        return k;
    }

    const Decoded& d_;
    std::string_view t_;
    std::vector<Span> spans_;
    struct Found {
        std::size_t from = std::string_view::npos;
        std::size_t at = 0;
    };
    std::map<std::string, Found, std::less<>> found_;
};

}  // namespace

std::string redact(std::string_view text) {
    const Decoded d = decoded(text);
    std::vector<Span> spans = Reader(d).spans();
    return detail::masked(text, std::move(spans), kMarker);
}

}  // namespace hub::fleet::builds::named_values
