#pragma once

// The `operator` commands, which manage the single operator account from a
// terminal or a pipe. They arrive with the sign-in work; until then every
// one of them ends with OperatorCommandsMissing and touches nothing.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "config.hpp"
#include "run.hpp"
#include "start_error.hpp"

namespace hub::operator_commands {

boost::asio::awaitable<std::expected<void, StartError>> run(
    std::shared_ptr<const config::Config> config, Command command);

}  // namespace hub::operator_commands
