#pragma once

// Container and unit checks over the hub's SSH link: the link opened anew
// for each attempt, one fixed listing command run, and the configured name
// picked out of the listing by the hub's own reader.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "fleet/checks/config/record.hpp"
#include "fleet/checks/probe/listing.hpp"
#include "fleet/checks/probe/outcome.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/ssh/link/command.hpp"
#include "fleet/targets/targets.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::checks::probe::ssh {

// What opening a link takes besides the device.
struct LinkServices {
    pg::Pool pool;
    std::shared_ptr<const credentials::vault::Vault> vault;
    targets::AddressPolicy policy;
};

using Reader = outcome::ProbeResult (*)(const listing::Listing&, std::string_view);

// Opens the device's link, runs the command under the check's time limit
// and hands the output to the reader. The command's own time limit gives
// TimedOut, any other failure of the link Link with its text.
boost::asio::awaitable<outcome::ProbeResult> observe_listing(
    LinkServices services, devices::Device device, config::CheckConfig config,
    fleet::ssh::link::command::FixedCommand command, std::string name, Reader reader);

// A docker or systemd check with its command, reader and name, bounded as a
// whole by the check's time limit (TimedOut past it); any other type is
// NotProbed.
boost::asio::awaitable<outcome::ProbeResult> observe(LinkServices services, devices::Device device,
                                                     config::CheckConfig config);

}  // namespace hub::fleet::checks::probe::ssh
