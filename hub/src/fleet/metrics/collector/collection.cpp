/*
 * Collects the metrics of one device over SSH and stores what was found. `collect` fixes the time
 * of the round and hands over to `collect_at`, which runs `read` under a deadline, then writes
 * GPUs, drives and samples, publishes the new samples on the feed and records the distribution.
 * `read` runs the system's commands first and spends what is left of a separate time budget on GPU
 * commands. The `Kept` value that comes back is the input of the next round: rates, drive changes
 * and GPU discovery all build on it.
 */
#include "fleet/metrics/collector/collection.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "agent_core/readings/rates.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/metrics/commands.hpp"
#include "fleet/metrics/metrics.hpp"
#include "fleet/metrics/store/writes.hpp"

namespace hub::fleet::metrics::collector {

namespace {

namespace link = ssh::link;
using commands::OutputKind;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::metrics::collector"};

asio::awaitable<std::expected<link::CommandOutput, link::Error>> run_on(
    link::SshLink& ssh, link::FixedCommand command, std::chrono::milliseconds limit) {
    co_return co_await ssh.run(std::move(command), limit);
}

// One GPU ask, bounded by what is left of the GPU budget.
asio::awaitable<std::expected<std::expected<link::CommandOutput, link::Error>, runtime::Elapsed>>
ask_within(link::SshLink& ssh, link::FixedCommand command, std::chrono::milliseconds limit,
           std::chrono::steady_clock::duration left) {
    // Two failures stay apart in the result: the outer one means the time ran out, the inner one
    // that the link reported an error.
    auto asked = run_on(ssh, std::move(command), limit);
    co_return co_await runtime::timeout(left, std::move(asked));
}

// A device deleted while its collection runs is told apart from a real storage fault.
Failure store_failure(const Error& e) {
    return Failure::of(e.kind == Error::Kind::NoDevice ? Failure::Kind::DeviceDeleted
                                                       : Failure::Kind::Store);
}

// Kept at 10:00:00 and read at 10:00:15 gives 15 seconds. With nothing kept, or a clock that was
// set back so that the kept time lies ahead, the result is zero and never negative.
std::chrono::nanoseconds elapsed_since(const std::optional<Kept>& kept, Instant at) {
    if (!kept || kept->at > at) {
        return std::chrono::nanoseconds::zero();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at - kept->at);
}

// Counts as changed when there is no earlier drive list to compare with, so the first list seen
// gets written.
bool drives_changed(const std::optional<Kept>& kept, const std::vector<Drive>& now) {
    return !kept || !kept->reading.drives || *kept->reading.drives != now;
}

std::vector<Gpu> gpus_of(const gpus::Discovered& d) {
    std::vector<Gpu> out;
    for (const auto& f : d.found) {
        out.push_back(Gpu{static_cast<std::int32_t>(f.index), f.name, f.vendor, f.has_vram});
    }
    return out;
}

asio::awaitable<std::expected<ReadResult, link::Error>> read_now(
    std::shared_ptr<const Context> context, devices::Device device,
    std::optional<gpus::Discovered> previous, Instant at) {
    co_return co_await read(std::move(context), std::move(device), std::move(previous), at);
}

}  // namespace

std::string display(const Failure& failure) {
    switch (failure.kind) {
        case Failure::Kind::Link:
            return failure.link ? std::string(link::display(*failure.link))
                                : std::string("the SSH connection to the device failed");
        case Failure::Kind::TimedOut:
            return "the device's collection did not finish within 20 seconds";
        case Failure::Kind::Store:
            return "the collected metrics cannot be stored or read back";
        case Failure::Kind::DeviceDeleted:
            return "the device was deleted";
    }
    // Reached only by a kind outside the enumerators; the switch has no default, so the compiler
    // can warn when a new kind is left out.
    return "the collected metrics cannot be stored or read back";
}

asio::awaitable<std::expected<ReadResult, link::Error>> read(
    std::shared_ptr<const Context> context, devices::Device device,
    std::optional<gpus::Discovered> previous, Instant at) {
    // The GPU budget starts before the link is opened, so connecting and the ordinary commands use
    // it up too. With a budget of 10 seconds and 7 spent on those, the GPU commands share the last
    // 3.
    const auto gpu_deadline = std::chrono::steady_clock::now() + context->gpu_budget;
    // Copied because `device` is moved into the link call below.
    const auto os = device.os;
    auto opened = co_await link::link(context->pool, context->collecting.vault,
                                      context->collecting.policy, std::move(device));
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    auto& ssh = *opened;
    commands::Parts parts;
    bool listed = false;
    for (auto& c : commands::commands(os)) {
        if (c.kind == OutputKind::Drives) {
            // The older form runs only when the first gave no list.
            if (listed && parts.has_drives()) {
                continue;
            }
            listed = true;
        }
        auto ran = co_await run_on(ssh, c.command, c.limit);
        if (!ran) {
            // A failed optional command only leaves its part out of the reading; a failed required
            // one ends the whole read.
            if (!c.required) {
                continue;
            }
            // Dropping the link closes it; a lost one cannot say goodbye.
            co_return std::unexpected(std::move(ran.error()));
        }
        parts.add(c.kind, *ran);
    }
    ReadResult result;
    result.distribution = parts.take_distribution();
    result.reading = parts.reading(at);

    const auto plan = gpus::Plan::make(os, std::move(previous), result.reading, at);
    // One answer per planned command, in the same order, each starting as missing. Leaving the
    // loop early therefore still hands `finish` a full list, with the commands not reached marked
    // as missing.
    gpus::Answers answers;
    for (const auto& c : plan.commands) {
        answers.emplace_back(c.vendor, gpus::Answer::missing());
    }
    for (std::size_t k = 0; k < plan.commands.size(); ++k) {
        const auto left = gpu_deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            break;
        }
        const auto& c = plan.commands[k];
        auto asked = co_await ask_within(ssh, c.command, c.limit, left);
        if (!asked) {
            break;  // the budget is spent: the command running is abandoned
        }
        if (!*asked) {
            // A lost link would fail every later command as well, so the loop ends; any other
            // error costs just this one answer.
            if (asked->error().kind == link::Error::Kind::Lost) {
                break;
            }
            continue;
        }
        answers[k].second = gpus::answer(c.vendor, **asked);
    }
    // Runs however the loop ended, so trouble with the GPUs never costs the ordinary reading.
    result.gpus = plan.finish(answers);
    co_await ssh.close();
    co_return result;
}

asio::awaitable<std::expected<Kept, Failure>> collect_at(std::shared_ptr<const Context> context,
                                                         devices::Device device,
                                                         std::optional<Kept> kept, Instant at) {
    // The id and the known distribution are needed after `device` has been moved into the read.
    const DeviceId id = device.id;
    const auto known_distribution = device.distribution;
    std::optional<gpus::Discovered> previous;
    if (kept) {
        previous = kept->discovery;
    }
    auto reading = read_now(context, std::move(device), std::move(previous), at);
    // The deadline covers the reading alone; the writes below run after it. The outer error means
    // it passed, the inner one that the link failed.
    auto done = co_await within_deadline(std::move(reading));
    if (!done) {
        co_return std::unexpected(Failure::of(Failure::Kind::TimedOut));
    }
    if (!*done) {
        co_return std::unexpected(Failure::of_link(std::move(done->error())));
    }
    ReadResult got = std::move(**done);

    // The stored GPUs are replaced only when this round looked for them and has a discovery to
    // show; otherwise the stored list stays as it is.
    if (got.gpus.looked && got.gpus.discovered) {
        const auto& d = *got.gpus.discovered;
        auto stored = co_await store::gpus::replace_gpus(context->pool, id, gpus_of(d), d.found_at,
                                                         d.boot_at);
        if (!stored) {
            co_return std::unexpected(store_failure(stored.error()));
        }
    }
    // An unchanged drive list is not written again, and a round that read no drives leaves the
    // stored ones alone.
    if (got.reading.drives && drives_changed(kept, *got.reading.drives)) {
        auto stored =
            co_await store::drives::replace_drives(context->pool, id, *got.reading.drives, at);
        if (!stored) {
            co_return std::unexpected(store_failure(stored.error()));
        }
    }
    // The first round passes a null earlier reading and zero elapsed time. The pointer reaches
    // into `kept`, which must stay in place until this call is done.
    auto samples = agent_core::readings::rates::samples(kept ? &kept->reading : nullptr,
                                                        got.reading, elapsed_since(kept, at));
    samples.insert(samples.end(), got.gpus.samples.begin(), got.gpus.samples.end());
    // Without samples nothing is recorded or published, but the round still succeeds and returns
    // its reading.
    if (!samples.empty()) {
        auto recorded = co_await store::record::record(context->pool, id, at, samples);
        if (!recorded) {
            co_return std::unexpected(store_failure(recorded.error()));
        }
        std::vector<DeviceId> one{id};
        // Read back after the record call, so the published event carries the readings as the
        // store now gives them, next to the raw samples.
        auto fresh = co_await metrics::readings(context->pool, std::move(one), at);
        if (!fresh) {
            co_return std::unexpected(store_failure(fresh.error()));
        }
        MetricsAdded added;
        added.device_id = id.to_string();
        added.at = at;
        for (const auto& s : samples) {
            added.samples.push_back(MetricSample{s.kind, s.label, s.value});
        }
        if (auto it = fresh->find(id); it != fresh->end()) {
            added.readings = it->second;
        } else {
            // The store gave no readings for this device, so the event still needs the time of the
            // round.
            added.readings.at = at;
        }
        context->feed.publish(std::move(added));
    }
    if (got.distribution && got.distribution != known_distribution) {
        auto recorded = co_await devices::record_distribution(context->pool, id, *got.distribution);
        if (!recorded) {
            // Unlike the writes above, a failure here is only logged: the samples are already
            // stored and published, and the round still counts.
            const auto text = devices::describe(recorded.error());
            logger.warn("the device's distribution cannot be stored",
                        {{"domain", "metrics"}, {"device_id", id.to_string()}, {"error", text}});
        }
    }
    // The discovery is moved out last, since the GPU write and the samples above still read from
    // `got`.
    co_return Kept{std::move(got.reading), at, std::move(got.gpus.discovered)};
}

asio::awaitable<Finished> collect(std::shared_ptr<const Context> context, devices::Device device,
                                  std::optional<Kept> kept) {
    // PostgreSQL timestamps hold whole microseconds, so a finer time would not compare equal once
    // read back: 12.3456789 s becomes 12.345678 s.
    const auto at = std::chrono::floor<std::chrono::microseconds>(context->clock->now());
    // The id and name are copied before `device` is moved away below. The store failure is only a
    // placeholder, because `out.outcome` has to hold something until `collect_at` returns.
    Finished out{device.id, device.name, std::unexpected(Failure::of(Failure::Kind::Store))};
    out.outcome = co_await collect_at(std::move(context), std::move(device), std::move(kept), at);
    co_return out;
}

}  // namespace hub::fleet::metrics::collector
