#pragma once

// `pelko-hub health`: asks the hub on its own listen address whether it
// answers, within 5 seconds.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "config.hpp"
#include "start_error.hpp"

namespace hub::serve {

// Success, or Unhealthy with the probe's reason.
boost::asio::awaitable<std::expected<void, StartError>> health(
    std::shared_ptr<const config::Config> config);

}  // namespace hub::serve
