#pragma once

// The command a failure suggests next, kept word by word, so that each value
// a person typed comes back whole when the line is pasted into bash, zsh or
// fish.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// A value typed on the command line written so that bash, zsh and fish each
// read it back as one word, as typed; nothing when it holds characters a
// person would not see or is too long to show whole, where a command names a
// placeholder instead.
std::optional<std::string> typed_word(std::string_view text);

// A command to run next: pelko's own words (its command names, options and
// placeholders) and the values a person typed, each value one word.
class Next {
  public:
    Next() = default;
    // pelko's own words, separated by single spaces.
    Next(std::string_view own) { add(own); }
    Next(const char* own) : Next(std::string_view(own)) {}
    Next(const std::string& own) : Next(std::string_view(own)) {}

    // Appends pelko's own words, separated by single spaces.
    Next& add(std::string_view own);
    // Appends a typed value as typed_word writes it, or the placeholder where
    // it cannot be written back.
    Next& typed(std::string_view value, std::string_view placeholder);

    // Sets a variable of the environment for the command, written before
    // it: pelko's own words, NAME=PLACEHOLDER.
    Next& with_environment(std::string_view assignment);

    // Whether it is a pelko command, as opposed to advice in words.
    bool is_pelko() const;
    // Whether one of pelko's own words in it is `word`; a value typed that
    // reads the same is not one.
    bool names(std::string_view word) const;
    // The line: its words joined by spaces.
    std::string text() const;

  private:
    struct Word {
        std::string text;
        bool own = true;
    };
    std::vector<Word> words_;
    std::string environment_;
};

}  // namespace cli
