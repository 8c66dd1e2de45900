/*
 * Decides which GPU commands a round runs, parses their output and turns it into a stable GPU list
 * and samples. Plan::make calls due to choose between a fresh look, a retry of unanswered vendors
 * and a settled list, then picks the commands. Each output goes through answer, and Plan::finish
 * merges the answers into the previous discovery unless the list is settled. Samples are made
 * last, because they carry the hub indexes that merge assigns. The resulting discovery is the
 * input of the next plan, which is how indexes and pending retries survive between rounds.
 */
#include "fleet/metrics/collector/gpus.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace hub::fleet::metrics::collector::gpus {

namespace {

namespace readings = agent_core::readings;
using agent_core::points::MetricKind;

bool contains(const std::vector<GpuVendor>& vendors, GpuVendor v) {
    return std::find(vendors.begin(), vendors.end(), v) != vendors.end();
}

bool has_vendor(const std::optional<Discovered>& d, GpuVendor v) {
    return d && std::any_of(d->found.begin(), d->found.end(),
                            [&](const Found& f) { return f.vendor == v; });
}

// Tells whether a vendor's answer may change the GPU list. In a retry, commands of vendors with
// known GPUs run as well, but only for samples, so merge must skip their answers.
bool asked(const Look& look, GpuVendor v) {
    switch (look.kind) {
        case Look::Kind::Fresh:
            return true;
        case Look::Kind::Retry:
            return contains(look.retry, v);
        case Look::Kind::Settled:
            return false;
    }
    return false;
}

// VRAM is recorded for Nvidia and AMD only, even if another vendor's reading carries it. The
// tool's own number is kept beside the hub index so that later readings can be matched to this
// GPU.
Found found_of(const GpuReading& r, std::uint32_t index) {
    const bool vram =
        (r.vendor == GpuVendor::Nvidia || r.vendor == GpuVendor::Amd) && r.vram.has_value();
    return Found{r.name, index, vram, r.vendor, r.index};
}

}  // namespace

std::optional<Instant> boot_at(const Reading& reading, Instant now) {
    // Without a finite, non-negative uptime there is no boot instant, and due then leaves out its
    // reboot check.
    if (!reading.uptime || !std::isfinite(*reading.uptime) || *reading.uptime < 0) {
        return std::nullopt;
    }
    const double micros = std::floor(*reading.uptime * 1e6);
    // The range is tested in double before the cast, since converting a double that does not fit
    // int64 is undefined; 9.2e18 lies just below the int64 maximum of about 9.22e18.
    const auto since_epoch = static_cast<double>(now.time_since_epoch().count());
    // Farther back than the clock reaches is no boot instant.
    if (micros >= since_epoch + 9.2e18 || micros > 9.2e18) {
        return std::nullopt;
    }
    return now - std::chrono::microseconds(static_cast<std::int64_t>(micros));
}

Look due(const std::optional<Discovered>& previous, std::optional<Instant> boot, Instant now) {
    Look look{Look::Kind::Fresh, {}, now, boot};
    if (!previous) {
        return look;
    }
    const auto& p = *previous;
    // A discovery dated in the future means the clock was set back, so its age says nothing and
    // the look is redone.
    bool fresh = now < p.found_at || now - p.found_at >= kRediscovery || p.stale;
    if (p.boot_at) {
        // Only a boot instant that moved forward counts as a reboot. The instant is derived from
        // the clock and the uptime, so it wobbles a little between readings: 2 s later is ignored,
        // 61 s later is a reboot.
        if (boot && *boot - *p.boot_at > kRebootDrift) {
            fresh = true;
        }
        // A discovery made 2 minutes after boot is redone each round until one is made at least 5
        // minutes after boot.
        if (p.found_at - *p.boot_at < kSettling) {
            fresh = true;
        }
    }
    if (fresh) {
        return look;
    }
    if (!p.unanswered.empty()) {
        look.kind = Look::Kind::Retry;
        look.retry = p.unanswered;
    } else {
        look.kind = Look::Kind::Settled;
    }
    return look;
}

Plan Plan::make(devices::OperatingSystem os, std::optional<Discovered> previous,
                const Reading& reading, Instant now) {
    Plan plan;
    plan.look = due(previous, boot_at(reading, now), now);
    for (auto& c : commands::gpu_commands(os)) {
        // A vendor with known GPUs is asked in every kind of look, because its output also feeds
        // the samples. On a settled list, vendors without GPUs are not asked at all.
        const bool keep =
            plan.look.kind == Look::Kind::Fresh || has_vendor(previous, c.vendor) ||
            (plan.look.kind == Look::Kind::Retry && contains(plan.look.retry, c.vendor));
        if (keep) {
            plan.commands.push_back(std::move(c));
        }
    }
    // Moved only now, since the loop above still reads it.
    plan.previous = std::move(previous);
    return plan;
}

GpuRound Plan::finish(const Answers& answers) const {
    GpuRound round;
    // A settled round passes the list on untouched, so a tool that fails once costs its samples
    // but not its GPUs.
    if (look.kind == Look::Kind::Settled) {
        round.discovered = previous;
        round.looked = false;
    } else {
        round.discovered = merge(look, previous, answers);
        round.looked = true;
    }
    if (round.discovered) {
        round.samples = samples(*round.discovered, answers);
    }
    return round;
}

Answer answer(GpuVendor vendor, const ssh::link::CommandOutput& output) {
    // Output that is cut or too long counts as no answer rather than as a shorter list, which
    // would make merge drop GPUs.
    if (!output.exit_status || output.truncated || output.standard_output.size() > kMaxOutput) {
        return Answer::missing();
    }
    const std::string_view out = output.standard_output;
    // AMD comes before the exit status checks because grep exits non-zero when one file is
    // unreadable, although it still printed the others.
    if (vendor == GpuVendor::Amd) {
        return Answer{Answer::Kind::Readings, sysfs::cards(out)};
    }
    // A shell exits with 127 when the command is not found. That is read as an empty list, so the
    // vendor is settled as having no GPU and is not retried.
    if (*output.exit_status == 127) {
        return Answer{Answer::Kind::Readings, {}};
    }
    if (*output.exit_status != 0) {
        return Answer{Answer::Kind::Failed, {}};
    }
    switch (vendor) {
        case GpuVendor::Nvidia:
            return Answer{Answer::Kind::Readings, readings::gpu::nvidia::gpus(out)};
        case GpuVendor::Intel: {
            Answer a{Answer::Kind::Readings, {}};
            if (auto g = readings::gpu::intel::gpu(out)) {
                a.readings.push_back(std::move(*g));
            }
            return a;
        }
        case GpuVendor::Apple:
            return Answer{Answer::Kind::Readings, readings::gpu::apple::gpus(out)};
        case GpuVendor::Amd:
            break;
    }
    return Answer::missing();
}

namespace sysfs {

std::vector<GpuReading> cards(std::string_view output) {
    struct Card {
        std::optional<std::string_view> files[3];
    };
    static constexpr std::string_view kFiles[3] = {"gpu_busy_percent", "mem_info_vram_used",
                                                   "mem_info_vram_total"};
    constexpr std::string_view kPrefix = "/sys/class/drm/card";
    constexpr std::string_view kDevice = "/device/";
    std::map<std::uint32_t, Card> gathered;
    std::string_view rest = output;
    // Only lines ended by a newline are taken; an unterminated tail is ignored. For example
    // "/sys/class/drm/card1/device/gpu_busy_percent:37\n" gives card 1, the first file and the
    // value "37\n".
    for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
        const auto line = rest.substr(0, end + 1);
        rest.remove_prefix(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const auto path = line.substr(0, colon);
        if (!readings::text::is_utf8(path) || path.size() < 19 || !path.starts_with(kPrefix)) {
            continue;
        }
        const auto after = path.substr(kPrefix.size());
        const auto device = after.find(kDevice);
        if (device == std::string_view::npos || device == 0) {
            continue;
        }
        const auto digits = after.substr(0, device);
        // Rejects connector entries such as card0-DP-1, whose part before the device directory is
        // not a plain number.
        if (!std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const auto number = readings::text::unsigned_integer(digits);
        if (!number || *number > std::numeric_limits<std::uint32_t>::max()) {
            continue;
        }
        const auto file = after.substr(device + kDevice.size());
        // The value 3 is one past the last file and stands for no match.
        std::size_t which = 3;
        for (std::size_t k = 0; k < 3; ++k) {
            if (file == kFiles[k]) {
                which = k;
            }
        }
        if (which == 3) {
            continue;
        }
        const auto card_number = static_cast<std::uint32_t>(*number);
        auto it = gathered.find(card_number);
        if (it == gathered.end()) {
            // The cap stops new cards only; lines for cards already gathered still fill in their
            // files.
            if (gathered.size() >= kMaxCards) {
                continue;
            }
            it = gathered.emplace(card_number, Card{}).first;
        }
        // The first line of a file wins. The views point into the output, which outlives this
        // function's use of them.
        if (!it->second.files[which]) {
            it->second.files[which] = line.substr(colon + 1);
        }
    }
    std::vector<GpuReading> out;
    // The map iterates by card number, so readings come out in ascending order whatever the order
    // of the lines.
    for (const auto& [number, card] : gathered) {
        out.push_back(readings::gpu::amd::card(number, "", card.files[0].value_or(""),
                                               card.files[1].value_or(""),
                                               card.files[2].value_or("")));
    }
    return out;
}

}  // namespace sysfs

Discovered merge(const Look& look, const std::optional<Discovered>& previous,
                 const Answers& answers) {
    // The outcome of each considered vendor: a list, or none (no answer).
    std::vector<std::pair<GpuVendor, std::optional<std::vector<GpuReading>>>> outcomes;
    for (const auto& [vendor, a] : answers) {
        if (!asked(look, vendor)) {
            continue;
        }
        switch (a.kind) {
            case Answer::Kind::Readings:
                outcomes.emplace_back(vendor, a.readings);
                break;
            case Answer::Kind::Missing:
                outcomes.emplace_back(vendor, std::nullopt);
                break;
            case Answer::Kind::Failed: {
                // A failing tool keeps its known GPUs at first: the vendor becomes unanswered and
                // is retried. If it still fails at the next fresh look, it is already listed as
                // unanswered and its GPUs go. A failing vendor without known GPUs gets an empty
                // list at once.
                const bool keep =
                    has_vendor(previous, vendor) &&
                    (look.kind == Look::Kind::Retry || !contains(previous->unanswered, vendor));
                if (keep) {
                    outcomes.emplace_back(vendor, std::nullopt);
                } else {
                    outcomes.emplace_back(vendor, std::vector<GpuReading>{});
                }
                break;
            }
        }
    }
    std::vector<GpuVendor> answered;
    for (const auto& [vendor, list] : outcomes) {
        if (list) {
            answered.push_back(vendor);
        }
    }
    Discovered out;
    if (previous) {
        for (const auto& f : previous->found) {
            // GPUs of vendors that gave no list are carried over unchanged. Those of answering
            // vendors are rebuilt below, so a GPU missing from the new list disappears.
            if (!contains(answered, f.vendor)) {
                out.found.push_back(f);
            }
        }
    }
    std::vector<GpuReading> fresh;
    for (const auto& [vendor, list] : outcomes) {
        if (!list) {
            continue;
        }
        std::vector<GpuReading> sorted = *list;
        // Sorting brings equal tool numbers together for unique, and its stability means the first
        // one reported is kept.
        std::stable_sort(
            sorted.begin(), sorted.end(),
            [](const GpuReading& a, const GpuReading& b) { return a.index < b.index; });
        sorted.erase(std::unique(sorted.begin(), sorted.end(),
                                 [](const GpuReading& a, const GpuReading& b) {
                                     return a.index == b.index;
                                 }),
                     sorted.end());
        for (auto& r : sorted) {
            // The vendor of the command overrides the reading's, since samples later looks answers
            // up by that vendor.
            r.vendor = vendor;
            const Found* known = nullptr;
            if (previous) {
                for (const auto& f : previous->found) {
                    if (f.vendor == vendor && f.tool_index == r.index) {
                        known = &f;
                        break;
                    }
                }
            }
            // A known GPU keeps its hub index. New ones wait until all known indexes are in place,
            // so that they cannot take one of them.
            if (known != nullptr) {
                out.found.push_back(found_of(r, known->index));
            } else {
                fresh.push_back(std::move(r));
            }
        }
    }
    for (const auto& r : fresh) {
        if (out.found.size() >= kMaxGpus) {
            break;
        }
        std::uint32_t index = 0;
        // Takes the lowest free index: with 0 and 2 in use, the new GPU gets 1.
        while (index < kIndexLimit &&
               std::any_of(out.found.begin(), out.found.end(),
                           [&](const Found& f) { return f.index == index; })) {
            ++index;
        }
        if (index >= kIndexLimit) {
            continue;
        }
        out.found.push_back(found_of(r, index));
    }
    std::sort(out.found.begin(), out.found.end(),
              [](const Found& a, const Found& b) { return a.index < b.index; });
    for (const auto& [vendor, list] : outcomes) {
        if (!list) {
            out.unanswered.push_back(vendor);
        }
    }
    // A retry keeps the original dates, so repeated retries do not postpone the next full
    // discovery.
    if (previous && look.kind == Look::Kind::Retry) {
        out.found_at = previous->found_at;
        out.boot_at = previous->boot_at;
    } else {
        out.found_at = look.now;
        out.boot_at = look.boot_at;
    }
    out.stale = false;
    return out;
}

std::vector<Sample> samples(const Discovered& discovered, const Answers& answers) {
    std::vector<Sample> out;
    auto add = [&](MetricKind kind, std::uint32_t index, std::optional<double> value) {
        // A value the tool did not report gives no sample. The index bound also keeps the
        // narrowing to 8 bits lossless.
        if (!value || index >= kIndexLimit) {
            return;
        }
        if (auto s = Sample::gpu(kind, static_cast<std::uint8_t>(index), *value)) {
            out.push_back(std::move(*s));
        }
    };
    for (const auto& gpu : discovered.found) {
        const GpuReading* reading = nullptr;
        for (const auto& [vendor, a] : answers) {
            // Readings are matched by vendor and tool number together, because two vendors' tools
            // can both number a GPU 0.
            if (vendor != gpu.vendor || a.kind != Answer::Kind::Readings) {
                continue;
            }
            for (const auto& r : a.readings) {
                if (r.index == gpu.tool_index) {
                    reading = &r;
                    break;
                }
            }
            if (reading != nullptr) {
                break;
            }
        }
        // A GPU without a reading this round stays in the list and merely has no samples.
        if (reading == nullptr) {
            continue;
        }
        add(MetricKind::GpuPercent, gpu.index, reading->busy_percent);
        if (gpu.has_vram && reading->vram) {
            // Used memory is capped at the total, so 9 GiB reported of 8 GiB counts as 8 GiB and
            // 100 percent.
            const auto used = std::min(reading->vram->used_bytes, reading->vram->total_bytes);
            const auto total = reading->vram->total_bytes;
            add(MetricKind::VramPercent, gpu.index,
                static_cast<double>(used) / static_cast<double>(total) * 100.0);
            add(MetricKind::VramBytes, gpu.index, static_cast<double>(used));
        }
        add(MetricKind::GpuTemperatureC, gpu.index, reading->temperature_c);
        add(MetricKind::GpuPowerW, gpu.index, reading->power_w);
    }
    return out;
}

}  // namespace hub::fleet::metrics::collector::gpus
