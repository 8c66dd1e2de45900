/*
 * Decodes the text to code points and walks them once with a single index, copying what stays and
 * dropping what the mode removes. Reader::run picks the handler by the character at the index: an
 * escape, a control sequence, a C1 control string, a hidden character or plain text. Each handler
 * moves the index on by at least one, which is what ends the loop. Control characters outside
 * these cases, such as a lone BEL, are kept for the caller to deal with.
 */
#include "fleet/builds/hidden_text.hpp"

#include <unicode/uchar.h>

#include <utility>
#include <vector>

#include "text.hpp"

namespace hub::fleet::builds::hidden_text {

namespace {

constexpr char32_t kEsc = 0x1b;
constexpr char32_t kBel = 0x07;
constexpr char32_t kCsi = 0x9b;
constexpr char32_t kSt = 0x9c;
constexpr char32_t kOsc = 0x9d;
constexpr char32_t kReplacement = 0xfffd;

// Decoding first makes one index one character: the C1 controls take two bytes in UTF-8 (0x9b is
// c2 9b), so a byte-wise scan could not compare them directly. The byte count is an upper bound
// for the reserve.
std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = hub::text::next_code_point(text, i);
        out.push_back(c ? *c : kReplacement);
    }
    return out;
}

// The one-character forms of ESC P, X, ], ^ and _: each is the letter's code plus 0x40, so P
// (0x50) gives 0x90 and ] (0x5d) gives 0x9d.
bool is_string_introducer(char32_t c) {
    return c == 0x90 || c == 0x98 || c == kOsc || c == 0x9e || c == 0x9f;
}

// Where a control string that begins at `from` ends: its contents run up to
// `contents_end`, and reading goes on at `next` (after the terminator, or at
// an ESC that begins a new escape, or at the end of the text).
struct StringEnd {
    std::size_t contents_end;
    std::size_t next;
};

// In ESC ] 0 ; t BEL x the contents begin at 2 and BEL stands at 5, which gives {5, 6}. An ESC
// without a backslash gives {k, k}, so that the caller reads it as a new escape. An unterminated
// string runs to the end of the text.
StringEnd skip_string(const std::vector<char32_t>& cps, std::size_t from) {
    for (std::size_t k = from; k < cps.size(); ++k) {
        const char32_t c = cps[k];
        if (c == kBel || c == kSt) {
            return {k, k + 1};
        }
        if (c == kEsc) {
            if (k + 1 < cps.size() && cps[k + 1] == U'\\') {
                return {k, k + 2};
            }
            return {k, k};
        }
    }
    return {cps.size(), cps.size()};
}

class Reader {
  public:
    Reader(std::string_view text, Mode mode, bool spaced)
        : cps_(decode(text)), mode_(mode), spaced_(spaced) {}

    // Moves the result out, so a Reader serves one call.
    std::string run() {
        while (i_ < cps_.size()) {
            const char32_t c = cps_[i_];
            if (c == kEsc) {
                escape();
            } else if (c == kCsi) {
                sequence(i_ + 1);
            } else if (is_string_introducer(c)) {
                c1_string(c);
            } else if (is_hidden(c)) {
                removed();
                ++i_;
            } else {
                keep(c);
                ++i_;
            }
        }
        return std::move(out_);
    }

  private:
    void keep(char32_t c) { hub::text::append_code_point(out_, c); }
    void removed() {
        if (spaced_) {
            out_.push_back(' ');
        }
    }
    // Removes cps_[i_, to) as one piece and reads on from `to`.
    void remove_to(std::size_t to) {
        removed();
        i_ = to;
    }

    // Where a mode does not take the whole escape, only the ESC goes and run() reads the next
    // character as ordinary text: ESC 7 vanishes in Strict and NoColours but leaves "7" in
    // Letters, and ESC M leaves "M" in all but Strict.
    void escape() {
        if (i_ + 1 >= cps_.size()) {
            remove_to(cps_.size());
            return;
        }
        const char32_t d = cps_[i_ + 1];
        const bool strict = mode_ == Mode::Strict;
        const bool letters = mode_ == Mode::Letters;
        if (d == U'P' || d == U'X' || d == U'^' || d == U'_') {
            // Only the strict reading takes the whole string; the others
            // read on after the ESC.
            remove_to(strict ? skip_string(cps_, i_ + 2).next : i_ + 1);
        } else if (d == U']') {
            remove_to(letters ? i_ + 1 : skip_string(cps_, i_ + 2).next);
        } else if (d == U'[') {
            sequence(i_ + 2);
        } else if (d == U'(' || d == U')' || d == U'*' || d == U'+') {
            designation();
        } else if ((d >= U'0' && d <= U'9') || d == U'=' || d == U'>') {
            remove_to(letters ? i_ + 1 : i_ + 2);
        } else if (d == U'D' || d == U'E' || d == U'H' || d == U'M' || d == U'c') {
            remove_to(strict ? i_ + 2 : i_ + 1);
        } else {
            remove_to(i_ + 1);
        }
    }

    // ESC, a bracket and one more character: a character-set designation.
    void designation() {
        // When the third character is not taken it is read anew, so an ESC there still begins its
        // own sequence. ESC ( A leaves "A" in NoColours, where ESC ( B leaves nothing.
        const std::size_t last = i_ + 2;
        if (last >= cps_.size()) {
            remove_to(cps_.size());
            return;
        }
        const char32_t e = cps_[last];
        bool whole = false;
        switch (mode_) {
            case Mode::Strict:
                whole = e >= 0x30 && e <= 0x7e;
                break;
            case Mode::Letters:
                whole = false;
                break;
            case Mode::NoColours:
                whole = e == U'0' || e == U'B';
                break;
        }
        remove_to(whole ? last + 1 : last);
    }

    // A control sequence whose parameters begin at `from`.
    void sequence(std::size_t from) {
        // ESC [1;31mred reads "red" in Strict and NoColours and "mred" in Letters; ESC [2K leaves
        // "K" in both Letters and NoColours. Without a final character the parameters still go,
        // and reading resumes at whatever stopped them.
        std::size_t k = from;
        while (k < cps_.size() && cps_[k] >= 0x20 && cps_[k] <= 0x3f) {
            ++k;
        }
        const bool has_final = k < cps_.size() && cps_[k] >= 0x40 && cps_[k] <= 0x7e;
        bool drop_final = false;
        if (has_final) {
            switch (mode_) {
                case Mode::Strict:
                    drop_final = true;
                    break;
                case Mode::Letters:
                    drop_final = false;
                    break;
                case Mode::NoColours:
                    drop_final = cps_[k] == U'm';
                    break;
            }
        }
        remove_to(drop_final ? k + 1 : k);
    }

    // A control string of one C1 introducer.
    void c1_string(char32_t introducer) {
        const StringEnd end = skip_string(cps_, i_ + 1);
        const bool whole =
            mode_ == Mode::Strict || (mode_ == Mode::NoColours && introducer == kOsc);
        if (whole) {
            remove_to(end.next);
            return;
        }
        // The introducer and the terminator go; the contents are copied as
        // they stand.
        removed();
        for (std::size_t k = i_ + 1; k < end.contents_end; ++k) {
            keep(cps_[k]);
        }
        // The two ends differ only when a terminator was consumed. It then counts as a second
        // removed piece: with spaces on, 0x90 "ab" 0x9c reads " ab " in Letters.
        if (end.next > end.contents_end) {
            removed();
        }
        i_ = end.next;
    }

    std::vector<char32_t> cps_;
    Mode mode_;
    bool spaced_;
    std::size_t i_ = 0;
    std::string out_;
};

}  // namespace

std::string read(std::string_view text, Mode mode, bool spaced) {
    return Reader(text, mode, spaced).run();
}

bool is_hidden(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    // Neither test covers the other: the filler U+115F is a letter by category but ignorable by
    // default, while the Arabic number sign U+0600 is a format character that is not ignorable.
    return u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
           u_charType(cp) == U_FORMAT_CHAR;
}

}  // namespace hub::fleet::builds::hidden_text
