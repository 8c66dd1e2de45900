#pragma once

// One attempt of a check against its target: the configuration is checked,
// the attempt is held to the check's time limit, and whatever happens ends
// in one ProbeResult.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "fleet/checks/config/record.hpp"
#include "fleet/checks/config/secrets.hpp"
#include "fleet/checks/probe/env.hpp"
#include "fleet/checks/probe/outcome.hpp"

namespace hub::fleet::checks::probe {

using outcome::Failure;
using outcome::ProbeResult;
using outcome::Reason;
using outcome::ResultKind;

// `secrets` are the opened secrets of an HTTP check, null for every other
// type; the caller keeps them alive until the attempt ends. Never fails.
boost::asio::awaitable<ProbeResult> probe(std::string target, config::CheckConfig config,
                                          ProbeEnv env,
                                          const config::secrets::HttpSecrets* secrets);

// The dispatch by check type, without a time limit of its own: only
// `probe` calls it.
boost::asio::awaitable<ProbeResult> run(std::string target, config::CheckConfig config,
                                        ProbeEnv env, const config::secrets::HttpSecrets* secrets);

}  // namespace hub::fleet::checks::probe
