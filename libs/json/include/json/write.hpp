#pragma once

// Compact JSON writers: one for whole documents, and one that writes a
// document holding secrets into a single buffer reserved once and wiped when
// it is released.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace json {

// The document as compact JSON: no white space, members in their order,
// numbers as their own text. A string that is not UTF-8 has each broken
// sequence written as U+FFFD, so the output is always JSON.
std::string write(const Value& value);

// The document as indented JSON for files people read: two spaces per level,
// each member and element on its own line, `"key": value`, an empty object
// or array as {} or [], and a line feed at the end.
std::string write_indented(const Value& value);

// Appends one JSON string (quotes included) to out, escaped as above.
void write_string(std::string& out, std::string_view text);

// The most bytes write_string can make of a text of n bytes: an escape
// takes at most six bytes for each byte of input.
constexpr std::size_t string_bound(std::size_t n) {
    return 6 * n + 2;
}

// Writes one compact document, value by value, into a buffer whose size is
// fixed when the writer is made: the text is never moved by a reallocation,
// and whatever the writer still holds is overwritten with zeros when it is
// dropped. A write that does not fit spoils the document; finish() then
// fails with BufferFull.
class SecretWriter {
  public:
    explicit SecretWriter(std::size_t capacity);
    ~SecretWriter();
    SecretWriter(const SecretWriter&) = delete;
    SecretWriter& operator=(const SecretWriter&) = delete;

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);
    void string(std::string_view text);
    void null();
    void boolean(bool b);
    void number(const Number& n);

    // The written bytes, for the caller to keep in wiped memory of its own;
    // or BufferFull, with the buffer wiped.
    Result<std::vector<std::uint8_t>> finish();

  private:
    void separate();
    void put(std::string_view bytes);
    void put_string(std::string_view text);

    std::vector<std::uint8_t> buffer_;
    bool need_comma_ = false;
    bool full_ = false;
};

}  // namespace json
