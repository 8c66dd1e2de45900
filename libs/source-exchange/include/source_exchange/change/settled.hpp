#pragma once

// GitHub's answer to a change and the outcome read from it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "source_exchange/parts/numbers.hpp"

namespace source_exchange::change {

using Instant = std::chrono::system_clock::time_point;

struct ChangeReply {
    std::uint16_t status = 0;
    std::optional<std::string> body;  // absent when it was not read
    std::optional<std::uint64_t> remaining;
    std::optional<std::uint64_t> retry_after;
    std::optional<Instant> reset;
    Instant at;
};

enum class ChangeRefusal : std::uint8_t {
    Unauthorized,
    Forbidden,
    NotFound,
    HeadMoved,
    MergeRefused,
    ValueRefused,
    Gone,
    WrongState,
    Other,
};

namespace settled {
struct Done {
    friend bool operator==(Done, Done) = default;
};
struct Created {
    std::uint64_t number = 0;  // 1 to 2^53
    friend bool operator==(Created, Created) = default;
};
struct Merged {
    parts::CommitSha commit;
    friend bool operator==(const Merged&, const Merged&) = default;
};
struct Refused {
    ChangeRefusal reason = ChangeRefusal::Other;
    friend bool operator==(Refused, Refused) = default;
};
struct Limited {
    Instant until;
    friend bool operator==(Limited, Limited) = default;
};
// The answer does not tell whether the change was made; also the outcome of
// a change that was sent and got no answer at all.
struct Unclear {
    friend bool operator==(Unclear, Unclear) = default;
};
}  // namespace settled

using Settled = std::variant<settled::Done, settled::Created, settled::Merged, settled::Refused,
                             settled::Limited, settled::Unclear>;

}  // namespace source_exchange::change
