#pragma once

// The bytes of an SMTP dialogue apart from any connection: the reader of
// the server's replies, the extensions an EHLO reply offers, and the
// dot-stuffed form of a message, so that they can be tested and fuzzed on
// bytes alone.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hub::fleet::notifications::egress::smtp {

// The longest reply line and the most lines of one reply that are read.
inline constexpr std::size_t kLineLimit = 2048;
inline constexpr std::size_t kReplyLines = 128;

// One reply of the server: its code and the text of each line after it.
struct Reply {
    int code = 0;
    std::vector<std::string> lines;

    bool positive() const { return code >= 200 && code <= 399; }
};

// What the reply reader found at the start of the buffered bytes.
struct NeedMore {};
struct Malformed {};
struct Parsed {
    Reply reply;
    std::size_t consumed = 0;  // bytes of the buffer the reply took
};
using ReadStep = std::variant<NeedMore, Malformed, Parsed>;

// One reply from the start of `buffer`: lines of three digits, then "-"
// (more lines follow), " " or nothing (the last line), ended by CR LF (a
// bare LF is taken too). Every line must carry the same code, whose first
// digit is 2 to 5; a line longer than kLineLimit or a reply of more than
// kReplyLines lines is Malformed, and so is a NUL.
ReadStep read_reply(std::string_view buffer);

// The extensions an EHLO reply offers (its lines after the first).
struct Extensions {
    bool starttls = false;
    bool smtputf8 = false;
    bool eightbitmime = false;
    std::vector<std::string> auth;  // mechanisms, upper case
};
Extensions extensions_of(const Reply& ehlo);

// The message as DATA carries it: each line that starts with "." gets
// another, line ends are CR LF, and the end marker "." closes it.
std::string dot_stuffed(std::string_view data);

}  // namespace hub::fleet::notifications::egress::smtp
