/*
 * Runs one fixed listing command on a device over SSH and turns its output into a check result.
 * The type of the check selects the command, the name to look for and the reader; the link is then
 * opened, used for that one command and closed before the reader judges the output. The configured
 * name goes only to the reader, never into the command.
 */
#include "fleet/checks/probe/ssh.hpp"

#include "fleet/checks/probe/docker.hpp"
#include "fleet/checks/probe/systemd.hpp"
#include "fleet/ssh/link.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::checks::probe::ssh {

namespace asio = boost::asio;
namespace link = fleet::ssh::link;
using outcome::Failure;
using outcome::ProbeResult;
using outcome::Reason;

namespace {

// A time limit hit inside the link is reported like any other timeout; other errors keep the
// link's own text.
ProbeResult link_failed(const link::Error& e) {
    if (e.kind == link::Error::Kind::TimeLimit) {
        return ProbeResult::failed(Reason::TimedOut);
    }
    return ProbeResult::failed(Failure::link(std::string(link::display(e))));
}

}  // namespace

asio::awaitable<ProbeResult> observe_listing(LinkServices services, devices::Device device,
                                             config::CheckConfig config,
                                             link::command::FixedCommand command, std::string name,
                                             Reader reader) {
    auto opening = link::link(services.pool, services.vault, services.policy, std::move(device));
    auto opened = co_await std::move(opening);
    if (!opened) {
        co_return link_failed(opened.error());
    }
    const auto limit = config.timeout();
    auto running = opened->run(std::move(command), limit);
    auto output = co_await std::move(running);
    // Closing comes before the result is looked at, so a failed command releases the link too.
    co_await opened->close();
    if (!output) {
        co_return link_failed(output.error());
    }
    const listing::Listing seen{output->standard_output, output->exit_status, output->truncated};
    co_return reader(seen, name);
}

asio::awaitable<ProbeResult> observe(LinkServices services, devices::Device device,
                                     config::CheckConfig config) {
    link::command::FixedCommand command;
    std::string name;
    // Both accepted types set the reader and the remaining branch returns, so it is never called
    // while null.
    Reader reader = nullptr;
    if (const auto* d = std::get_if<config::Docker>(&config.value)) {
        command = docker::command();
        name = d->container;
        reader = &docker::read;
    } else if (const auto* s = std::get_if<config::Systemd>(&config.value)) {
        command = systemd::command();
        name = s->unit;
        reader = &systemd::read;
    } else {
        co_return ProbeResult::failed(Reason::NotProbed);
    }
    // The limit has to be read here, since the config is moved away in the next statement.
    const auto limit = config.timeout();
    auto attempt = observe_listing(std::move(services), std::move(device), std::move(config),
                                   std::move(command), std::move(name), reader);
    // This limit also covers opening and closing the link, which the command's own limit does not.
    // No value means that it ran out.
    auto result = co_await runtime::timeout(limit, std::move(attempt));
    if (!result) {
        co_return ProbeResult::failed(Reason::TimedOut);
    }
    co_return std::move(*result);
}

}  // namespace hub::fleet::checks::probe::ssh
