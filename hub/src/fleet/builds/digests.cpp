#include "fleet/builds/digests.hpp"

#include <algorithm>
#include <array>

#include "encoding/base64.hpp"
#include "fleet/events/redaction/names.hpp"

namespace hub::fleet::builds::digests {

namespace {

namespace names = events::redaction::names;

constexpr std::string_view kMarker = "[redacted]";

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A digest after its algorithm's name: that many characters of standard
// base64, the last `pads` of them padding, or of lower-case hex.
struct Form {
    std::string_view prefix;
    std::size_t chars;
    bool hex;
    std::size_t pads = 0;
};

constexpr std::array<Form, 9> kForms = {{
    {"sha1-", 28, false, 1},
    {"sha256-", 44, false, 1},
    {"sha384-", 64, false, 0},
    {"sha512-", 88, false, 2},
    {"h1:", 44, false, 1},
    {"sha1:", 40, true},
    {"sha256:", 64, true},
    {"sha384:", 96, true},
    {"sha512:", 128, true},
}};

// The base64 of a digest as every encoder writes it: its padding, and no
// stray bits before it (the strict reader's rule).
bool digest_base64(std::string_view value, std::size_t pads) {
    const std::size_t data = value.find_last_not_of('=') + 1;
    return value.size() - data == pads && encoding::base64::decode(value).has_value();
}

bool ends_value(std::string_view text, std::size_t at, bool hex) {
    if (at == text.size()) {
        return true;
    }
    const char c = text[at];
    return !is_alnum(c) && (hex || (c != '+' && c != '/' && c != '='));
}

void named_forms(std::string_view text, std::vector<Span>& out) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (at > 0 && is_alnum(text[at - 1])) {
            continue;
        }
        for (const Form& form : kForms) {
            if (text.compare(at, form.prefix.size(), form.prefix) != 0) {
                continue;
            }
            const std::size_t from = at + form.prefix.size();
            const std::size_t end = from + form.chars;
            if (end > text.size() || !ends_value(text, end, form.hex)) {
                continue;
            }
            const std::string_view value = text.substr(from, form.chars);
            const bool readable = form.hex ? std::all_of(value.begin(), value.end(), is_lower_hex)
                                           : digest_base64(value, form.pads);
            if (readable) {
                out.push_back({at, end});
                at = end - 1;
                break;
            }
        }
    }
}

bool is_name_char(char c) {
    return is_alnum(c) || c == '.' || c == '-' || c == '_';
}

bool one_of(const auto& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// The hex lengths of SHA-256 and SHA-512: the shorter ones of SHA-1 and
// MD5 are also those of tokens that services give after a prefix of their
// own.
constexpr std::array<std::size_t, 2> kNamedHexChars = {64, 128};

// A name, a '-', '_' or '.', then the hex of a digest to the name's end.
void hex_after_names(std::string_view text, std::vector<Span>& out) {
    for (std::size_t at = 0; at < text.size();) {
        if (!is_name_char(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && is_name_char(text[end])) {
            ++end;
        }
        const std::string_view word = text.substr(at, end - at);
        for (std::size_t chars : kNamedHexChars) {
            if (word.size() < chars + 2) {
                continue;
            }
            const std::string_view name = word.substr(0, word.size() - chars - 1);
            const std::string_view hex = word.substr(word.size() - chars);
            const char joint = word[name.size()];
            if ((joint == '-' || joint == '_' || joint == '.') &&
                std::all_of(hex.begin(), hex.end(), is_lower_hex) &&
                std::any_of(name.begin(), name.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                })) {
                out.push_back({at, end});
                break;
            }
        }
        at = end;
    }
}

// The words that say a key is a cache's, as cache tools print them before
// its name or join to it (cache-key, restoreKey), and those that may stand
// between ("Cache restored from key:").
constexpr std::array<std::string_view, 5> kCacheWords = {"cache", "restore", "restored", "save",
                                                         "saved"};
constexpr std::array<std::string_view, 5> kBetweenWords = {"from", "with", "the", "for", "input"};
// How many words before the name are read.
constexpr std::size_t kWordsBefore = 3;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_quote(char c) {
    return c == '"' || c == '\'';
}

// Whether what stands before `at` is a cache's key name and its ':' or
// '=', quotes and blanks around them: the name's last word is "key", and
// a word that says it is a cache's stands in the name or in the words just
// before it, with nothing else but words that may stand between.
bool cache_key_before(std::string_view text, std::size_t at) {
    std::size_t k = at;
    while (k > 0 && (is_blank(text[k - 1]) || is_quote(text[k - 1]))) {
        --k;
    }
    if (k == 0 || (text[k - 1] != ':' && text[k - 1] != '=')) {
        return false;
    }
    --k;
    while (k > 0 && (is_blank(text[k - 1]) || is_quote(text[k - 1]))) {
        --k;
    }
    std::size_t name = k;
    while (name > 0 && is_name_char(text[name - 1])) {
        --name;
    }
    std::vector<std::string> words = names::words(text.substr(name, k - name));
    if (words.empty() || words.back() != "key") {
        return false;
    }
    words.pop_back();
    const auto cache = [](const std::string& w) { return one_of(kCacheWords, w); };
    const auto allowed = [&](const std::string& w) { return cache(w) || one_of(kBetweenWords, w); };
    if (!std::all_of(words.begin(), words.end(), allowed)) {
        return false;
    }
    bool named = std::any_of(words.begin(), words.end(), cache);
    for (std::size_t n = 0; n < kWordsBefore && !named && name > 0 && is_blank(text[name - 1]);
         ++n) {
        std::size_t end = name;
        while (end > 0 && is_blank(text[end - 1])) {
            --end;
        }
        std::size_t word = end;
        while (word > 0 && is_name_char(text[word - 1])) {
            --word;
        }
        const std::vector<std::string> earlier = names::words(text.substr(word, end - word));
        if (word == end || !std::all_of(earlier.begin(), earlier.end(), allowed)) {
            break;
        }
        named = std::any_of(earlier.begin(), earlier.end(), cache);
        name = word;
    }
    return named;
}

}  // namespace

std::vector<Span> find(std::string_view text) {
    std::vector<Span> out;
    named_forms(text, out);
    hex_after_names(text, out);
    std::sort(out.begin(), out.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    return out;
}

std::vector<Span> cache_key_values(std::string_view text) {
    std::vector<Span> out;
    for (const Span& d : find(text)) {
        if (cache_key_before(text, d.begin)) {
            out.push_back(d);
        }
    }
    return out;
}

std::string keep(std::string_view text, std::string_view redacted,
                 std::vector<Span> (*spans)(std::string_view)) {
    if (redacted == text || redacted.find(kMarker) == std::string_view::npos) {
        return std::string(redacted);
    }
    const std::vector<Span> found = spans(text);
    if (found.empty()) {
        return std::string(redacted);
    }
    std::vector<std::string_view> pieces;
    for (std::size_t from = 0;;) {
        const std::size_t at = redacted.find(kMarker, from);
        if (at == std::string_view::npos) {
            pieces.push_back(redacted.substr(from));
            break;
        }
        pieces.push_back(redacted.substr(from, at - from));
        from = at + kMarker.size();
    }
    if (!text.starts_with(pieces.front())) {
        return std::string(redacted);
    }
    // What each marker stands for in the text, the pieces between markers
    // found in turn.
    std::vector<Span> removed;
    std::size_t at = pieces.front().size();
    for (std::size_t p = 1; p + 1 < pieces.size(); ++p) {
        const std::size_t next =
            pieces[p].empty() ? std::string_view::npos : text.find(pieces[p], at);
        if (next == std::string_view::npos) {
            return std::string(redacted);
        }
        removed.push_back({at, next});
        at = next + pieces[p].size();
    }
    const std::string_view last = pieces.back();
    if (text.size() < at + last.size() || !text.ends_with(last)) {
        return std::string(redacted);
    }
    removed.push_back({at, text.size() - last.size()});
    std::string out(pieces.front());
    for (std::size_t k = 0; k < removed.size(); ++k) {
        const Span r = removed[k];
        const bool digest =
            r.begin < r.end && std::any_of(found.begin(), found.end(), [&](const Span& d) {
                return d.begin <= r.begin && r.end <= d.end;
            });
        out.append(digest ? text.substr(r.begin, r.end - r.begin) : kMarker);
        out.append(pieces[k + 1]);
    }
    return out;
}

}  // namespace hub::fleet::builds::digests
