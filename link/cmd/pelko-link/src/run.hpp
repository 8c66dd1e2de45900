#pragma once

// The agent's entry: the form named by the first argument, its flags, the
// usage text, the exit status and the prefix of error texts.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::link::program {

// The standard streams a form is given.
struct Streams {
    int in = 0;
    int out = 1;
    int err = 2;
};

// Why a form ended other than well: wrong use (usage, status 2) or a
// failure with its text (status 1).
struct FormError {
    bool wrong_use = false;
    std::string text;
};

FormError wrong_use();

using Form = std::function<std::expected<void, FormError>(std::vector<std::string> args,
                                                          const Streams& streams)>;

inline constexpr std::string_view usage =
    "usage: pelko-link hub -state DIR -target SOCKET-PATH|127.0.0.1:PORT [-relay HOST[:PORT] "
    "[-replace-relay]] [-stop-with-stdin]\n"
    "       pelko-link device -state DIR [-listen 127.0.0.1:PORT] [-stop-with-stdin]\n"
    "       pelko-link join -state DIR [-hub-name NAME]   (the invite is read from standard "
    "input)\n"
    "       pelko-link ctl -state DIR VERB [JSON-ARGUMENTS]";

// The bound of everything the ctl form does.
inline constexpr std::chrono::seconds ctl_limit{30};

// One control request to a running agent; prints the raw result.
std::expected<void, FormError> run_ctl(std::vector<std::string> args, const Streams& streams);

// The forms by their names.
const std::map<std::string, Form, std::less<>>& forms();

// Runs the form the arguments (after the program's name) ask for and gives
// the exit status.
int run(const std::vector<std::string>& args, const Streams& streams);

}  // namespace pelko::link::program
