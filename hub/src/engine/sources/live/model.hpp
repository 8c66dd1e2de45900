#pragma once

// Whether an account can be used for live work, and why a live read or
// change gave no answer.

#include <cstdint>
#include <string_view>

#include "clock.hpp"

namespace hub::engine::sources::live::model {

enum class Standing : std::uint8_t { Ready, NeedsReconnect, Paused, NoAccount };

struct LiveFailure {
    enum class Kind : std::uint8_t {
        NotFound,
        Paused,
        KeyRefused,
        Limited,
        Unreachable,
        Unusable,
        Refused,
        NoChanges,
        Busy,
        Store,
    };
    Kind kind = Kind::Store;
    clock::Instant until{};  // for Limited

    static LiveFailure of(Kind k) { return LiveFailure{k, {}}; }
    static LiveFailure limited(clock::Instant until) { return LiveFailure{Kind::Limited, until}; }
    friend bool operator==(const LiveFailure&, const LiveFailure&) = default;
};

// "no source account has this ID", ...
std::string_view display(const LiveFailure& f);
// "NotFound", ...
std::string_view debug_name(LiveFailure::Kind k);

}  // namespace hub::engine::sources::live::model
