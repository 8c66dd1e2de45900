/*
 * Turns a check into exactly one result: an invalid configuration ends at once, otherwise the
 * dispatch runs against the check's time limit, and a message it brings back is cleaned and cut
 * before it leaves.
 */
#include "fleet/checks/probe/probe.hpp"

#include <atomic>
#include <memory>

#include "runtime/time.hpp"
#include "text.hpp"

namespace hub::fleet::checks::probe {

boost::asio::awaitable<ProbeResult> probe(std::string target, config::CheckConfig config,
                                          ProbeEnv env,
                                          const config::secrets::HttpSecrets* secrets) {
    if (!config.validate()) {
        co_return ProbeResult::failed(Reason::BadConfig);
    }
    // Both values are read here because config is moved into run below.
    const auto limit = config.timeout();
    const bool icmp = config.type() == config::CheckType::Icmp;
    // Shared with the attempt through env, so the flag can still be read here once env has been
    // moved away and the time limit has passed.
    auto looking_up = std::make_shared<std::atomic<bool>>(false);
    env.looking_up = looking_up;
    auto attempt = run(std::move(target), std::move(config), std::move(env), secrets);
    auto result = co_await runtime::timeout(limit, std::move(attempt));
    if (!result) {
        // Nothing of the abandoned exchange reaches the result; a limit
        // that passed while the name was looked up is the name's failure.
        if (looking_up->load()) {
            co_return ProbeResult::failed(Reason::Unresolved);
        }
        co_return ProbeResult::failed(icmp ? Reason::NoReply : Reason::TimedOut);
    }
    if (result->message) {
        result->message = text::clean(*result->message, outcome::message_limit);
    }
    co_return std::move(*result);
}

}  // namespace hub::fleet::checks::probe
