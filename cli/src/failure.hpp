#pragma once

// The command line's failures: something named that does not exist (with the
// command a person should run next), or a configuration file that could not
// be read or written.

#include <expected>
#include <string>
#include <variant>

#include "contexts/config.hpp"
#include "next_command.hpp"

namespace cli {

struct Failure {
    struct Input {
        std::string message;
        Next next;  // the command to run next
    };
    std::variant<Input, contexts::ConfigError> what;

    const Input* input() const { return std::get_if<Input>(&what); }
    const contexts::ConfigError* config() const {
        return std::get_if<contexts::ConfigError>(&what);
    }
    // The message for a person, with the command to run next where there is one.
    std::string display() const;
};

template <class T>
using Outcome = std::expected<T, Failure>;

}  // namespace cli
