#pragma once

// Text from outside (a saved name, a typed name, a hub's sentence) made safe
// to put into a message: invisible characters dropped, control characters
// turned to spaces, and long texts cut with a mark of how much was left out.
// Text handed on (a tool's answer or refusal, a value the operator is asked
// about) keeps every character but shows the unseen ones as escapes.

#include <cstddef>
#include <string>
#include <string_view>

namespace cli::mcp {

// Whether the code point is a format character, a private-use one or a
// noncharacter.
bool is_invisible(char32_t c);

// Whether the character shows nothing of its own: a default-ignorable code
// point (zero-width and joining characters, variation selectors, tag
// characters, fillers, bidi controls, unassigned ones of those ranges), a
// format character, a private-use one, a noncharacter, a control character
// other than tab, line feed and carriage return, the line or paragraph
// separator, or the blank braille pattern.
bool is_unseen(char32_t c);

// The text with each character a person would not see written as
// "<U+XXXX>" (upper-case hex, at least four digits), so that instructions
// hidden in tag characters, variation selectors, bidi controls, zero-width
// characters or spaces of other widths (U+2000-200A, U+205F) show; every
// other character is kept. An unseen character is kept only where it belongs
// to a sequence Unicode registers and a person sees it there: the joiners,
// selectors and tags of an emoji sequence Unicode recommends as a whole
// (RGI: the three subdivision flags, keycaps, ZWJ, modifier and presentation
// sequences); one variation selector that a standardized or emoji variation
// sequence registers for the character before it (a run of more is marked
// whole, and a digit, '#' or '*' takes one only in a keycap); a joiner or
// non-joiner where the contextual rules of internationalized domain names
// allow it before a letter of the same script, and a joiner ending a dead
// consonant that Unicode also encodes as a letter (the Bengali khanda ta,
// the Malayalam chillus), and the joiner of Bengali ra before a virama and a
// consonant, which keeps ra from becoming a reph; the Mongolian vowel
// separator between Mongolian letters. Broken UTF-8 becomes U+FFFD.
std::string marked(std::string_view text);

// The text as marked shows it, with tab, line feed and carriage return
// marked too, cut after `limit` of its characters with
// "…[cut: N more characters]": how a text from outside enters a refusal that
// is handed on, so that the operator reads the name that was given.
std::string shown(std::string_view text, std::size_t limit = 100);

// The number of characters (Unicode scalar values) of the text; a byte of
// broken UTF-8 counts as one.
std::size_t characters(std::string_view text);

// The text with invisible characters dropped and control characters, U+2028
// and U+2029 each replaced by one space. Broken UTF-8 becomes U+FFFD.
std::string clean(std::string_view text);

// The text itself when it has at most limit characters, else its first limit
// characters and "…[cut: N more characters]".
std::string cut(std::string text, std::size_t limit);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// clean, then cut to 100 characters: how outside text enters a message.
std::string untrusted(std::string_view text);

}  // namespace cli::mcp
