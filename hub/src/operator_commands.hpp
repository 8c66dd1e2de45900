#pragma once

// The `operator` commands, which manage the single operator account from a
// terminal or a pipe: they read the input, open the database and the vault
// where the command needs them, and print the outcome.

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
