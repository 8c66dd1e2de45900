/*
 * Opens an SSH link to a device, runs one command and maps its output to an operating system,
 * which is then stored. The detect coroutine drives it: it puts the whole of ask under the read
 * deadline, and ask in turn hands the command's output to recognise. Failures end in a log line
 * rather than an error to the caller, so detect returns nothing.
 */
#include "fleet/metrics/collector/detection.hpp"

#include <string>

#include "fleet/devices/store.hpp"
#include "fleet/events/process_log.hpp"

namespace hub::fleet::metrics::collector::detection {

namespace {

namespace link = ssh::link;
using devices::OperatingSystem;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::metrics::collector::detection"};

// Strips both ends without copying, so the result points into the caller's string and must not
// outlive it. "Linux\n" becomes "Linux", which matters because uname ends its output with a
// newline.
std::string_view trim_ascii(std::string_view s) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    };
    while (!s.empty() && space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// The command has its own limit of kAskLimit, shorter than the deadline that detect puts around
// link and command together.
asio::awaitable<std::expected<link::CommandOutput, link::Error>> run_uname(link::SshLink& ssh) {
    link::FixedCommand command = link::command::kOperatingSystem;
    co_return co_await ssh.run(std::move(command), kAskLimit);
}

}  // namespace

std::optional<OperatingSystem> recognise(const link::CommandOutput& output) {
    // An absent exit status also compares unequal to 0, so a run that ended without one is refused
    // too. Truncated output is refused because a cut answer cannot be trusted to be whole.
    if (output.exit_status != 0u || output.truncated || output.standard_output.empty()) {
        return std::nullopt;
    }
    const auto answer = trim_ascii(output.standard_output);
    if (answer == "Linux") {
        return OperatingSystem::Linux;
    }
    if (answer == "Darwin") {
        return OperatingSystem::Macos;
    }
    // An empty result means the device answered with something else; ask passes it on as a
    // success, distinct from a link error.
    return std::nullopt;
}

asio::awaitable<std::expected<std::optional<OperatingSystem>, link::Error>> ask(
    std::shared_ptr<const Context> context, devices::Device device) {
    auto opened = co_await link::link(context->pool, context->collecting.vault,
                                      context->collecting.policy, std::move(device));
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    auto ran = co_await run_uname(*opened);
    if (!ran) {
        co_return std::unexpected(std::move(ran.error()));
    }
    co_await opened->close();
    co_return recognise(*ran);
}

asio::awaitable<void> detect(std::shared_ptr<const Context> context, devices::Device device) {
    // The id is copied out first because the device is moved into ask below, while the id is still
    // needed for the store and the log.
    const DeviceId id = device.id;
    const std::string device_id = id.to_string();
    auto asked = ask(context, std::move(device));
    auto answer = co_await within_deadline(std::move(asked));
    // Two layers can fail: the outer one is empty when the deadline passed, the inner one when the
    // link or the command failed. Only the outer case has no link error to display, hence the
    // fixed timeout text.
    if (!answer || !*answer) {
        const std::string error = !answer ? display(Failure::of(Failure::Kind::TimedOut))
                                          : std::string(link::display(answer->error()));
        logger.debug("the device's operating system cannot be read",
                     {{"domain", "metrics"}, {"device_id", device_id}, {"error", error}});
        co_return;
    }
    // The two dereferences peel off the deadline and link layers; what remains is the optional
    // system from recognise.
    const auto os = **answer;
    if (!os) {
        logger.debug("the device's operating system is not one the hub collects",
                     {{"domain", "metrics"}, {"device_id", device_id}});
        co_return;
    }
    auto stored = co_await devices::record_detected_os(context->pool, id, *os);
    if (!stored) {
        const auto error = devices::describe(stored.error());
        logger.warn("the device's detected operating system cannot be stored",
                    {{"domain", "metrics"}, {"device_id", device_id}, {"error", error}});
        co_return;
    }
    // A count of 0 means the store changed nothing because the system was no longer undecided, so
    // this is logged at debug level and not as a failure.
    if (*stored == 0) {
        logger.debug("the device's operating system was set before the detection",
                     {{"domain", "metrics"}, {"device_id", device_id}});
        co_return;
    }
    logger.info("the device's operating system was detected",
                {{"domain", "metrics"}, {"device_id", device_id}, {"os", devices::stored(*os)}});
}

}  // namespace hub::fleet::metrics::collector::detection
