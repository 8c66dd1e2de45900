#pragma once

// The one-time repair of a ping check that never answered: when the
// device's SSH port accepts connections the check becomes a TCP check on
// it, otherwise it is marked as tried. Either way it is audited as the
// hub's own change, with an event for the operator, in one transaction.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/checks/config/record.hpp"
#include "fleet/checks/scheduler/schedule.hpp"

namespace hub::fleet::checks::scheduler::attempt {
struct Context;
}

namespace hub::fleet::checks::scheduler::repair {

// Never fails: every problem is logged and ends the repair.
boost::asio::awaitable<void> run(std::shared_ptr<const attempt::Context> context, Due due,
                                 Instant at, bool covered);

namespace rule {

// {"type", "config" (tagged by type), "name"}
boost::json::value method(std::string_view name, const config::CheckConfig& c);
// {"repairedBy": "hub", "before": ..., "after": ...}
boost::json::value audit_change(std::string_view before_name, const config::CheckConfig& before,
                                std::string_view after_name, const config::CheckConfig& after);
// "SSH port" (22) or "SSH port {port}", made unique among `others`, at most
// 200 characters.
std::string repaired_name(std::uint16_t port, std::string_view old_name,
                          const std::vector<std::string>& others);
std::string repaired_message(std::string_view device, std::uint16_t port);

}  // namespace rule

}  // namespace hub::fleet::checks::scheduler::repair
