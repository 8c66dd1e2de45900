#pragma once

// The tokens of GraphQL source text. The parser reads through this; it is
// public for tools and tests that want tokens alone.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory_resource>
#include <string>
#include <string_view>

#include "graphql/error.hpp"

namespace graphql {

enum class TokenKind : std::uint8_t {
    StartOfFile,
    EndOfFile,
    Bang,
    Dollar,
    Amp,
    ParenL,
    ParenR,
    Spread,
    Colon,
    Equals,
    At,
    BracketL,
    BracketR,
    BraceL,
    Pipe,
    BraceR,
    Name,
    Int,
    Float,
    String,
    BlockString,
};

// How messages name a kind: "<EOF>", "\"{\"", "Name", "BlockString", ...
std::string describe(TokenKind kind);

struct Token {
    TokenKind kind = TokenKind::StartOfFile;
    std::size_t start = 0;  // byte offsets into the source
    std::size_t end = 0;
    Location location;
    // Name, Int, Float: the text; String, BlockString: the decoded value.
    std::string_view value;
};

// How messages name a token: the kind, then its value in quotes for names,
// numbers and strings (`Name "foo"`).
std::string describe(const Token& token);

class Lexer {
  public:
    // Decoded strings that differ from their source text are kept in `arena`,
    // which must outlive the tokens.
    Lexer(std::string_view source, std::pmr::memory_resource& arena);

    // The next significant token (ignored tokens skipped); at the end, the
    // end-of-file token again and again. A lexical error is a syntax error.
    std::expected<Token, Error> next();

    // The line and column of a byte offset already read past.
    Location location_of(std::size_t offset) const;

  private:
    std::expected<Token, Error> read_number(std::size_t start);
    std::expected<Token, Error> read_string(std::size_t start);
    std::expected<Token, Error> read_block_string(std::size_t start);
    Error error_at(std::size_t offset, std::string message) const;
    Token make(TokenKind kind, std::size_t start, std::size_t end,
               std::string_view value = {}) const;
    std::string_view keep(std::string_view text);
    void new_line(std::size_t next_line_start);
    // Decodes the UTF-8 character at `offset` (0 bytes read on bad input).
    std::uint32_t code_point_at(std::size_t offset, std::size_t& size) const;
    std::string print_code_point_at(std::size_t offset) const;

    std::string_view source_;
    std::pmr::memory_resource& arena_;
    std::size_t pos_ = 0;
    unsigned line_ = 1;
    std::size_t line_start_ = 0;
    // Bytes of the current line that are not UTF-16 units of their own, so
    // that columns count what clients count.
    std::size_t line_extra_bytes_ = 0;
    Location token_location_;
    // Room for decoding, reserved once at the size of the source, which no
    // decoded string exceeds, so that it never moves; zeroed when it goes,
    // as a literal may be a secret. A copy of the lexer starts without it.
    struct Scratch {
        std::string text;
        Scratch() = default;
        Scratch(const Scratch&) {}
        Scratch& operator=(const Scratch&) { return *this; }
        ~Scratch() { explicit_bzero(text.data(), text.capacity()); }
    };
    Scratch scratch_;
    void reserve_scratch();
};

}  // namespace graphql
