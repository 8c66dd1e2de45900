#pragma once

// Reads builder text as a terminal would show it: escape and control
// sequences, control strings and invisible characters are taken out, in one
// of three modes that differ in how much of a sequence counts as part of it.

#include <string>
#include <string_view>

namespace hub::fleet::builds::hidden_text {

enum class Mode {
    // Every control sequence and control string goes whole.
    Strict,
    // Only escape characters, sequence parameters and string delimiters go:
    // final letters and string contents stay.
    Letters,
    // Colours, window titles, keypad and character-set switches and
    // escape-digit sequences go; other final letters and contents stay.
    NoColours,
};

// The text without what the mode removes; with `spaced`, each removed piece
// leaves one space. Bytes that are not UTF-8 read as U+FFFD.
std::string read(std::string_view text, Mode mode, bool spaced);

// The characters that are read as nothing (and that no builder name may
// hold): what Unicode leaves undrawn by default (joiners, fillers,
// selectors, tags, and the code points kept for more of them) and every
// format character (direction marks, the number signs that prefix digits).
bool is_hidden(char32_t c);

}  // namespace hub::fleet::builds::hidden_text
