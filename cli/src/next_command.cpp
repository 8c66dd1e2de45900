// Writing the commands suggested next.

#include "next_command.hpp"

#include "mcp/untrusted.hpp"

namespace cli {

std::optional<std::string> typed_word(std::string_view text) {
    if (text.empty() || mcp::shown(text) != text) {
        return std::nullopt;
    }
    // Literal when unquoted in bash, zsh and fish alike: no glob, expansion,
    // separator or quote, nor '=' (a path when it leads in zsh), '%' (a
    // process when it leads in fish) or '~'.
    constexpr std::string_view plain =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@+:,./-";
    if (text.find_first_not_of(plain) == std::string_view::npos) {
        return std::string(text);
    }
    // Inside single quotes bash and zsh take every character but the quote
    // as it is, and fish every one but the quote and the backslash. Those two
    // are written outside the quotes, escaped, where all three read "\'" and
    // "\\" as the character alone.
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else if (c == '\\') {
            quoted += "'\\\\'";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

Next& Next::add(std::string_view own) {
    while (!own.empty()) {
        const auto space = own.find(' ');
        if (space != 0) {
            words_.push_back(Word{std::string(own.substr(0, space)), true});
        }
        own = space == std::string_view::npos ? std::string_view() : own.substr(space + 1);
    }
    return *this;
}

Next& Next::typed(std::string_view value, std::string_view placeholder) {
    words_.push_back(Word{typed_word(value).value_or(std::string(placeholder)), false});
    return *this;
}

bool Next::is_pelko() const {
    return !words_.empty() && words_.front().own && words_.front().text == "pelko";
}

bool Next::names(std::string_view word) const {
    for (const Word& w : words_) {
        if (w.own && w.text == word) {
            return true;
        }
    }
    return false;
}

Next& Next::with_environment(std::string_view assignment) {
    environment_ = std::string(assignment);
    return *this;
}

std::string Next::text() const {
    std::string out = environment_;
    for (const Word& w : words_) {
        if (!out.empty()) {
            out += ' ';
        }
        out += w.text;
    }
    return out;
}

}  // namespace cli
