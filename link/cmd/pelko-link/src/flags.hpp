#pragma once

// The agent's flag parser: flags before the positional arguments, each its
// name after one or two hyphens with its value after an equals sign or as the
// next argument; a boolean flag alone means true. It prints nothing.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::link::program {

enum class FlagFailure {
    WrongUse,  // a malformed or undefined flag, or a missing value
    Help,      // -h or -help, when the set does not define them
};

class FlagSet {
  public:
    explicit FlagSet(std::string name) : name_(std::move(name)) {}

    void text(std::string name, std::string fallback = {});
    void boolean(std::string name);

    // Reads the flags; gives the positional arguments that follow them.
    std::expected<std::vector<std::string>, FlagFailure> parse(
        const std::vector<std::string>& args);

    const std::string& text_of(std::string_view name) const;
    bool boolean_of(std::string_view name) const;
    const std::string& name() const { return name_; }

  private:
    struct Flag {
        bool is_boolean = false;
        std::string text;
        bool on = false;
    };
    std::string name_;
    std::map<std::string, Flag, std::less<>> flags_;
};

// The flag set every form starts from: -state, the state directory.
FlagSet state_flags(std::string form);

}  // namespace pelko::link::program
