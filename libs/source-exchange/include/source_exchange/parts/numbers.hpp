#pragma once

// Numbers and commit ids of GitHub requests.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "source_exchange/parts.hpp"
#include "source_exchange/parts/names.hpp"

namespace source_exchange::parts {

// An issue or pull request number; the hub makes it only from 1 or more.
struct Number {
    std::uint64_t value = 0;
    std::string text() const { return std::to_string(value); }
    friend bool operator==(Number, Number) = default;
};

// A workflow run id: 1 to 2^53, written without sign or leading zero.
class RunId {
  public:
    static std::expected<RunId, PartError> parse(std::string_view text);
    std::uint64_t value() const { return value_; }
    std::string text() const { return std::to_string(value_); }
    friend bool operator==(RunId, RunId) = default;

  private:
    explicit RunId(std::uint64_t v) : value_(v) {}
    std::uint64_t value_ = 0;
};

// 40 hexadecimal digits, kept in lower case.
SOURCE_EXCHANGE_TEXT_PART(CommitSha, std::string_view text);

}  // namespace source_exchange::parts
