#pragma once

// How the intakes part of a run ended, and the ending transaction that
// records it on the account and the run.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <variant>

#include "engine/sources/model.hpp"
#include "engine/sources/sources.hpp"
#include "engine/sources/store/runs.hpp"

namespace hub::engine::sources::run {

namespace end {
struct Done {};
struct Stopped {};
struct Failed {
    SyncFailure failure;
};
struct Lost {};
}  // namespace end

using SyncEnd = std::variant<end::Done, end::Stopped, end::Failed, end::Lost>;

namespace ending {

// "Source account Ops has stalled: its syncs keep failing." and the like, for
// a health that turned bad; nothing otherwise.
std::optional<std::string> warning(const Account& label_of, Health before, Health after);

boost::asio::awaitable<std::expected<void, Error>> finish(Scheduling scheduling,
                                                          store::runs::Claimed claimed,
                                                          SyncRunId run,
                                                          const Declaration* declaration,
                                                          SyncEnd end);

}  // namespace ending

}  // namespace hub::engine::sources::run
