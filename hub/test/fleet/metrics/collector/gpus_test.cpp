/*
 * Checks how the collector decides which GPU tools to ask and what it makes of their answers, with
 * no device involved. Hand-built answers go through Plan::make, which picks the commands from the
 * last discovery, the uptime and the clock, and then through plan.finish, which returns the next
 * discovery and the samples. Most scenarios feed the discovery of one round into the next, so the
 * order of rounds and the clock given to each decide the expected result. The steps behind a plan,
 * such as due, merge, answer and samples, and the parser of the AMD sysfs listing are also called
 * directly where a case is easier to state that way.
 */
#include "fleet/metrics/collector/gpus.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::fleet::metrics::collector::gpus {
namespace {

using namespace std::chrono_literals;
using agent_core::points::MetricKind;
using agent_core::readings::gpu::Vram;
using devices::OperatingSystem;
using ssh::link::CommandOutput;
using K = Look::Kind;

// A fixed instant: the other times here are offsets from it, so limits such as 24 hours or 61
// seconds can be hit to the second.
const Instant kNow{std::chrono::seconds(1'700'000'000)};

// The index set here is the tool's own. The hub gives each GPU an index of its own at discovery,
// and the two can differ. Memory, temperature and power stay unset, so such a reading gives a busy
// sample and nothing else.
GpuReading nvidia(std::uint32_t tool, std::string name, std::optional<double> busy = 50) {
    GpuReading r;
    r.index = tool;
    r.name = std::move(name);
    r.vendor = GpuVendor::Nvidia;
    r.busy_percent = busy;
    return r;
}

Answer readings(std::vector<GpuReading> list) {
    return Answer{Answer::Kind::Readings, std::move(list)};
}

// The tool ran and reported an error. This differs from an empty list of readings, which says that
// the vendor has no GPU here.
Answer failed() {
    return Answer{Answer::Kind::Failed, {}};
}

// AMD and Intel answer by default with an empty list, which counts as an answer: a discovery then
// neither finds their GPUs nor marks them to be asked again.
Answers linux_answers(Answer nv, Answer amd = readings({}), Answer intel = readings({})) {
    return {{GpuVendor::Nvidia, std::move(nv)},
            {GpuVendor::Amd, std::move(amd)},
            {GpuVendor::Intel, std::move(intel)}};
}

// The plan gets the boot instant from the clock and this uptime. Moving both on by the same amount
// keeps the boot where it was; moving just one looks like a reboot.
Reading up_for(double seconds) {
    Reading r;
    r.uptime = seconds;
    return r;
}

// Keeps the order of the commands, so comparing the result checks the order of asking too.
std::vector<GpuVendor> vendors_of(const Plan& plan) {
    std::vector<GpuVendor> out;
    for (const auto& c : plan.commands) {
        out.push_back(c.vendor);
    }
    return out;
}

// A device up for a day whose first discovery ran now.
Discovered first_round(const Answers& answers) {
    // Without an earlier discovery the look is a fresh one. The uptime of a day keeps the result
    // from being thrown away as made too soon after boot.
    const auto plan = Plan::make(OperatingSystem::Linux, std::nullopt, up_for(86400), kNow);
    EXPECT_EQ(plan.look.kind, K::Fresh);
    auto round = plan.finish(answers);
    EXPECT_TRUE(round.looked);
    return *round.discovered;
}

TEST(GpuPlan, FirstRoundAsksEveryToolThenOnlyVendorsWithGpus) {
    const auto plan = Plan::make(OperatingSystem::Linux, std::nullopt, up_for(86400), kNow);
    EXPECT_EQ(vendors_of(plan),
              (std::vector<GpuVendor>{GpuVendor::Nvidia, GpuVendor::Amd, GpuVendor::Intel}));
    auto d = first_round(linux_answers(readings({nvidia(0, "A"), nvidia(1, "B")})));
    ASSERT_EQ(d.found.size(), 2u);
    EXPECT_EQ(d.found[0].index, 0u);
    EXPECT_EQ(d.found[1].index, 1u);
    // The index is the hub's number for the GPU and tool_index is the number nvidia-smi gave it;
    // they agree here because a first discovery numbers from 0.
    EXPECT_EQ(d.found[1].tool_index, 1u);
    EXPECT_TRUE(d.unanswered.empty());
    // Uptime and clock both move on by 30 s, so the boot instant is unchanged and nothing calls
    // for a new discovery.
    const auto next = Plan::make(OperatingSystem::Linux, d, up_for(86430), kNow + 30s);
    EXPECT_EQ(next.look.kind, K::Settled);
    EXPECT_EQ(vendors_of(next), std::vector<GpuVendor>{GpuVendor::Nvidia});
    // Settled leaves the list alone; the samples still come.
    auto settled = next.finish({{GpuVendor::Nvidia, readings({nvidia(0, "A", 10)})}});
    EXPECT_FALSE(settled.looked);
    // A settled round still returns a discovery, equal to the one it was given, so a caller can
    // keep the result of any round.
    EXPECT_EQ(settled.discovered, d);
    ASSERT_EQ(settled.samples.size(), 1u);
    EXPECT_EQ(settled.samples[0], *Sample::gpu(MetricKind::GpuPercent, 0, 10));
}

TEST(GpuPlan, ToolNotInstalledMeansNoGpusOfThatVendor) {
    // Status 127 is what a shell returns when it cannot find the command. It becomes an empty list
    // and not a failure; otherwise devices without the tool would look as if it were broken.
    CommandOutput missing_tool{"", 127u, false};
    const auto a = answer(GpuVendor::Nvidia, missing_tool);
    EXPECT_EQ(a.kind, Answer::Kind::Readings);
    EXPECT_TRUE(a.readings.empty());
    auto d = first_round(linux_answers(a));
    EXPECT_TRUE(d.found.empty());
    const auto next = Plan::make(OperatingSystem::Linux, d, up_for(86430), kNow + 30s);
    EXPECT_EQ(next.look.kind, K::Settled);
    // No GPU found and no vendor left to ask means no command at all until the next full
    // discovery.
    EXPECT_TRUE(next.commands.empty());
}

TEST(GpuAnswer, TellsReadingsFailuresAndMissingApart) {
    struct Case {
        GpuVendor vendor;
        CommandOutput output;
        Answer::Kind kind;
        std::size_t readings;
    };
    // Failed needs a finished command with a bad status. Missing covers answers that cannot be
    // relied on even when the text parses: no exit status, the flag after it set, or output too
    // long. The 262145 newlines are one byte more than 256 KiB, and with status 0 they are still
    // Missing instead of an empty list.
    const std::vector<Case> cases{
        {GpuVendor::Nvidia, {"0, A, 1, 2, 3, 4, 5\n", 0u, false}, Answer::Kind::Readings, 1},
        {GpuVendor::Nvidia, {"", 9u, false}, Answer::Kind::Failed, 0},
        {GpuVendor::Intel, {"", 1u, false}, Answer::Kind::Failed, 0},
        {GpuVendor::Intel,
         {"{\"engines\": {\"r\": {\"busy\": 1}}}", 0u, false},
         Answer::Kind::Readings,
         1},
        {GpuVendor::Nvidia,
         {"0, A, 1, 2, 3, 4, 5\n", std::nullopt, false},
         Answer::Kind::Missing,
         0},
        {GpuVendor::Nvidia, {"0, A, 1, 2, 3, 4, 5\n", 0u, true}, Answer::Kind::Missing, 0},
        {GpuVendor::Nvidia, {std::string(262145, '\n'), 0u, false}, Answer::Kind::Missing, 0},
        // The AMD listing counts whatever grep's status: some files may be
        // missing.
        {GpuVendor::Amd,
         {"/sys/class/drm/card0/device/gpu_busy_percent:5\n", 2u, false},
         Answer::Kind::Readings,
         1},
        {GpuVendor::Apple, {"+-o A\n  \"model\" = \"M1\"\n", 0u, false}, Answer::Kind::Readings, 1},
    };
    for (const Case& c : cases) {
        const auto a = answer(c.vendor, c.output);
        // Cut to 40 characters because one case has an output of 256 KiB.
        EXPECT_EQ(a.kind, c.kind) << c.output.standard_output.substr(0, 40);
        EXPECT_EQ(a.readings.size(), c.readings) << c.output.standard_output.substr(0, 40);
    }
}

TEST(GpuMerge, KeepsHubIndexesByToolIndex) {
    auto d = first_round(linux_answers(readings({nvidia(0, "A"), nvidia(1, "B")})));
    // A day later the names swap: the indexes stay, the names follow.
    const auto later = kNow + 25h;
    // 25 hours is past the one-day limit, so this is a full discovery. The readings also come in
    // reverse order, to show that the order of the output does not decide the indexes.
    auto swapped = Plan::make(OperatingSystem::Linux, d, up_for(200000), later)
                       .finish(linux_answers(readings({nvidia(1, "A"), nvidia(0, "B")})));
    ASSERT_EQ(swapped.discovered->found.size(), 2u);
    EXPECT_EQ(swapped.discovered->found[0].name, "B");
    EXPECT_EQ(swapped.discovered->found[0].tool_index, 0u);
    EXPECT_EQ(swapped.discovered->found[1].name, "A");

    // Tool index 1 gone in a full discovery: 0 keeps 0, a new one takes 1.
    auto gone = merge(Look{K::Fresh, {}, later, std::nullopt}, d,
                      linux_answers(readings({nvidia(0, "A"), nvidia(5, "New")})));
    // Hub index 1 became free when tool index 1 went away, and the GPU with tool index 5 takes it.
    // The hub's indexes therefore do not copy the tool's.
    ASSERT_EQ(gone.found.size(), 2u);
    EXPECT_EQ(gone.found[0].tool_index, 0u);
    EXPECT_EQ(gone.found[1].index, 1u);
    EXPECT_EQ(gone.found[1].tool_index, 5u);

    // Two readings of one tool index: the first counts.
    auto twice = first_round(linux_answers(readings({nvidia(3, "first"), nvidia(3, "second")})));
    ASSERT_EQ(twice.found.size(), 1u);
    EXPECT_EQ(twice.found[0].name, "first");

    // Between full discoveries a GPU no longer reported stays, without samples.
    auto settled = Plan::make(OperatingSystem::Linux, d, up_for(86430), kNow + 30s)
                       .finish({{GpuVendor::Nvidia, readings({nvidia(0, "A", 7)})}});
    EXPECT_EQ(settled.discovered->found.size(), 2u);
    EXPECT_EQ(settled.samples.size(), 1u);
}

TEST(GpuMerge, ThirtyThreeNewGpusGiveThirtyTwo) {
    std::vector<GpuReading> many;
    // One more than a device may have: k runs from 0 to 32, and the last one, G32, is dropped.
    for (std::uint32_t k = 0; k < 33; ++k) {
        many.push_back(nvidia(k, "G" + std::to_string(k)));
    }
    auto d = first_round(linux_answers(readings(many)));
    ASSERT_EQ(d.found.size(), 32u);
    EXPECT_EQ(d.found.back().index, 31u);
    EXPECT_EQ(d.found.back().tool_index, 31u);
}

TEST(GpuMerge, AFailingToolKeepsItsKnownGpusAndIsAskedAgain) {
    GpuReading intel_gpu;
    intel_gpu.vendor = GpuVendor::Intel;
    intel_gpu.name = "Intel GPU";
    intel_gpu.busy_percent = 3;
    auto d = first_round(linux_answers(readings({}), readings({}), readings({intel_gpu})));
    ASSERT_EQ(d.found.size(), 1u);

    // A full discovery a day later in which Intel fails.
    auto failing = Plan::make(OperatingSystem::Linux, d, up_for(200000), kNow + 25h)
                       .finish(linux_answers(readings({}), readings({}), failed()));
    // A failed answer is no proof that the GPU has gone, so the known one stays and its vendor is
    // noted as unanswered. No reading came, hence no sample.
    ASSERT_EQ(failing.discovered->found.size(), 1u);
    EXPECT_EQ(failing.discovered->unanswered, std::vector<GpuVendor>{GpuVendor::Intel});
    EXPECT_TRUE(failing.samples.empty());
    // Clock and uptime again move together, so the unanswered vendor is the sole reason for this
    // look, and it alone is asked.
    const auto retry =
        Plan::make(OperatingSystem::Linux, failing.discovered, up_for(200030), kNow + 25h + 30s);
    EXPECT_EQ(retry.look.kind, K::Retry);
    EXPECT_EQ(vendors_of(retry), std::vector<GpuVendor>{GpuVendor::Intel});

    // Without a known Intel GPU the same failure counts as none.
    auto none = first_round(linux_answers(readings({}), readings({}), failed()));
    EXPECT_TRUE(none.found.empty());
    // Nothing known would be lost, so the vendor is not marked and the following rounds do not
    // keep asking a tool that fails.
    EXPECT_TRUE(none.unanswered.empty());

    // Settled, it only costs the GPU its samples.
    auto settled = Plan::make(OperatingSystem::Linux, d, up_for(86430), kNow + 30s)
                       .finish({{GpuVendor::Intel, failed()}});
    EXPECT_FALSE(settled.looked);
    EXPECT_EQ(settled.discovered->found.size(), 1u);
    EXPECT_TRUE(settled.samples.empty());
}

TEST(GpuDue, RediscoversAfterADayARebootAStaleMarkOrTooSoonAfterBoot) {
    // The base case was found an hour after boot, late enough to be kept. Each variant below
    // changes one thing about it.
    Discovered d;
    d.found_at = kNow;
    d.boot_at = kNow - 1h;
    struct Case {
        const char* what;
        Discovered previous;
        std::optional<Instant> boot;
        Instant now;
        K kind;
    };
    Discovered stale = d;
    stale.stale = true;
    Discovered early = d;
    // Found two minutes after boot, when GPUs may not all have shown up yet, so it does not hold
    // for the next round.
    early.boot_at = kNow - 2min;
    Discovered unanswered = d;
    unanswered.unanswered = {GpuVendor::Amd};
    Discovered no_boot = d;
    // With no boot instant stored there is nothing to compare the present one with, so it must not
    // be taken for a reboot.
    no_boot.boot_at.reset();
    no_boot.found_at = kNow;
    // The boot instant may drift, since it is worked out from clock and uptime: 30 s is accepted,
    // 61 s is a reboot. The day limit is inclusive, as exactly 24 h is Fresh. A clock earlier than
    // the discovery also gives Fresh, because the age would be negative.
    const std::vector<Case> cases{
        {"settled", d, d.boot_at, kNow + 30s, K::Settled},
        {"boot moved 30 s", d, *d.boot_at + 30s, kNow + 30s, K::Settled},
        {"boot moved 61 s", d, *d.boot_at + 61s, kNow + 30s, K::Fresh},
        {"a day on", d, d.boot_at, kNow + 24h, K::Fresh},
        {"clock went back", d, d.boot_at, kNow - 1s, K::Fresh},
        {"stale", stale, d.boot_at, kNow + 30s, K::Fresh},
        {"two minutes after boot", early, early.boot_at, kNow + 30s, K::Fresh},
        {"a vendor to ask again", unanswered, d.boot_at, kNow + 30s, K::Retry},
        {"no boot instant then", no_boot, kNow, kNow + 30s, K::Settled},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(due(c.previous, c.boot, c.now).kind, c.kind) << c.what;
    }
    EXPECT_EQ(due(std::nullopt, std::nullopt, kNow).kind, K::Fresh);

    // Rebooted two minutes ago: every round is a full one until one runs five
    // minutes after boot.
    std::optional<Discovered> kept;
    Instant now = kNow;
    double uptime = 120;
    std::vector<K> looks;
    for (int round = 0; round < 8; ++round) {
        const auto plan = Plan::make(OperatingSystem::Linux, kept, up_for(uptime), now);
        looks.push_back(plan.look.kind);
        // The three vendors answer with no GPUs, so no round turns into a Retry.
        kept = plan.finish(linux_answers(readings({}))).discovered;
        now += 30s;
        uptime += 30;
    }
    // Round k runs at an uptime of 120 + 30k seconds. Round 5, at 270 s, is still too early, so
    // round 6 is fresh; round 6 itself runs at 300 s, and its discovery holds for round 7.
    EXPECT_EQ(looks, (std::vector<K>{K::Fresh, K::Fresh, K::Fresh, K::Fresh, K::Fresh, K::Fresh,
                                     K::Fresh, K::Settled}));
}

TEST(GpuSamples, VramIsCappedAndOnlyForNvidiaAndAmd) {
    constexpr std::uint64_t GiB = 1073741824;
    GpuReading full = nvidia(0, "A", 20);
    // Used exceeds total, 5 of 4 GiB. Both samples are capped: the percentage at 100 and the bytes
    // at 4 GiB.
    full.vram = Vram{5 * GiB, 4 * GiB};
    full.temperature_c = 60;
    full.power_w = 100;
    GpuReading apple;
    apple.vendor = GpuVendor::Apple;
    apple.name = "M1";
    apple.busy_percent = 5;
    // Memory figures are given on purpose, to show that they are ignored for this vendor and
    // has_vram stays false.
    apple.vram = Vram{1, 2};
    auto d = first_round(linux_answers(readings({full})));
    const auto got = samples(d, linux_answers(readings({full})));
    // The comparison is of whole vectors, so the order of the kinds within one GPU is checked as
    // well.
    const std::vector<Sample> want{*Sample::gpu(MetricKind::GpuPercent, 0, 20),
                                   *Sample::gpu(MetricKind::VramPercent, 0, 100),
                                   *Sample::gpu(MetricKind::VramBytes, 0, 4.0 * GiB),
                                   *Sample::gpu(MetricKind::GpuTemperatureC, 0, 60),
                                   *Sample::gpu(MetricKind::GpuPowerW, 0, 100)};
    EXPECT_EQ(got, want);
    auto mac = Plan::make(OperatingSystem::Macos, std::nullopt, up_for(86400), kNow)
                   .finish({{GpuVendor::Apple, readings({apple})}});
    ASSERT_EQ(mac.discovered->found.size(), 1u);
    EXPECT_FALSE(mac.discovered->found[0].has_vram);
    EXPECT_EQ(mac.samples, std::vector<Sample>{*Sample::gpu(MetricKind::GpuPercent, 0, 5)});
}

TEST(Sysfs, GroupsTheAmdFilesByCard) {
    // card1 comes first in the text but second in the result, which is sorted by index. Its second
    // busy line, 99, loses to the earlier 37. The power_dpm_state file is not one of those read,
    // and cardX and card0-DP-1 are not a card with a plain number.
    std::string output =
        "/sys/class/drm/card1/device/gpu_busy_percent:37\n"
        "/sys/class/drm/card1/device/mem_info_vram_used:1073741824\n"
        "/sys/class/drm/card1/device/mem_info_vram_total:8589934592\n"
        "/sys/class/drm/card1/device/gpu_busy_percent:99\n"
        "/sys/class/drm/card0/device/power_dpm_state:balanced\n"
        "/sys/class/drm/card0/device/gpu_busy_percent:4\n"
        "/sys/class/drm/cardX/device/gpu_busy_percent:4\n"
        "/sys/class/drm/card0-DP-1/device/gpu_busy_percent:4\n";
    // The last line has no newline and may have been cut short, so it is not read: card2 does not
    // appear among the results.
    std::string with_tail = output + "/sys/class/drm/card2/device/gpu_busy_percent:5";
    const auto got = sysfs::cards(with_tail);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].index, 0u);
    EXPECT_EQ(got[0].busy_percent, 4.0);
    EXPECT_EQ(got[0].vram, std::nullopt);
    EXPECT_EQ(got[1].index, 1u);
    EXPECT_EQ(got[1].name, "AMD GPU");
    EXPECT_EQ(got[1].busy_percent, 37.0);
    EXPECT_EQ(got[1].vram, (Vram{1073741824, 8589934592}));

    std::string many;
    for (int k = 0; k < 33; ++k) {
        many += "/sys/class/drm/card" + std::to_string(k) + "/device/gpu_busy_percent:1\n";
    }
    // A further line for a card already listed adds no card, and the limit of 32 keeps card32 out.
    many += "/sys/class/drm/card0/device/mem_info_vram_total:2\n";
    const auto cards = sysfs::cards(many);
    ASSERT_EQ(cards.size(), 32u);
    EXPECT_EQ(cards.back().index, 31u);
}

}  // namespace
}  // namespace hub::fleet::metrics::collector::gpus
