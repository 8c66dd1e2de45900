#pragma once

// What the device's clipboard channel said, and what the gateway answers
// under the session's copy and paste switches. Only plain text crosses.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace gateway::rdp::clipboard {

inline constexpr std::uint32_t unicode_text = 13;  // CF_UNICODETEXT
inline constexpr std::size_t max_notes = 16;
inline constexpr std::size_t max_data_bytes = 2097152;
inline constexpr std::size_t max_text_bytes = 1048576;

struct WhatIsThere {};
struct CopiedText {};
struct WantsText {};
struct Text {
    std::string text;
};
using Said = std::variant<WhatIsThere, CopiedText, WantsText, Text>;

struct OfferText {
    bool available = false;
};
struct AskForText {};
struct GiveText {
    std::optional<std::string> text;
};
struct CopyToHub {
    std::string text;
};
struct NoReply {};
using ClipboardReply = std::variant<NoReply, OfferText, AskForText, GiveText, CopyToHub>;

ClipboardReply reply(const Said& said, bool copy, bool paste,
                     const std::optional<std::string>& pending);

// The device's CF_UNICODETEXT data as UTF-8, without its terminating zero;
// none when too large or not UTF-16.
std::optional<std::string> decode(std::span<const std::uint8_t> data);
// A text as CF_UNICODETEXT data, with its terminating zero.
std::vector<std::uint8_t> encode(const std::string& text);

// The notices collected during one processing call: at most 16 are kept.
class ClipboardNotes {
  public:
    void add(Said said) {
        if (said_.size() < max_notes) {
            said_.push_back(std::move(said));
        }
    }
    std::vector<Said> take() { return std::exchange(said_, {}); }

  private:
    std::vector<Said> said_;
};

}  // namespace gateway::rdp::clipboard
