#pragma once

// The reading side of one GraphQL WebSocket connection, shared with the
// writing side: which operations are live, and the reason the reading side
// wants the connection closed with.

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "fleet/access/connection/closing.hpp"

namespace hub::fleet::access::connection::intake {

inline constexpr std::size_t max_live_operations = 32;

// What the intake reads of a protocol message: `type` and `id`.
struct Envelope {
    std::string type;
    std::optional<std::string> id;
};
std::optional<Envelope> envelope(std::string_view text);

// The answer of `take` for one received item.
enum class Take { Pass, Skip, Stop };

// One received item: a whole message, or the failure of reading one.
struct Received {
    enum class Kind { Message, Control, Failed };
    Kind kind = Kind::Message;
    std::string text;
};

class Intake {
  public:
    Take take(const Received& item);
    // Watches an outgoing engine message: a server-side complete frees its id.
    void sent(std::string_view text);
    // The reason to close with: a recorded one replaces Ended.
    Reason reason(Reason given);
    // Records the reason unless one is recorded already.
    void record(Closing closing);
    std::size_t live() const;

  private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> live_;
    std::optional<Closing> closing_;
};

}  // namespace hub::fleet::access::connection::intake
