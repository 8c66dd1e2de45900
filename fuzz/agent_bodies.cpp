// The agent push body: whatever the bytes, reading and checking end in a
// batch or a refusal; an accepted batch holds 1 to 360 points in time order
// on the 10-second grid with finite, non-negative values within their
// bounds, and its rows hold one sample per series and no more
// values than the points carried. The enrolment and renewal readers never
// fail on what they accept.

#include <chrono>
#include <cmath>
#include <set>
#include <string>

#include "agent_core/points/batch.hpp"
#include "agent_core/wire/bodies.hpp"
#include "fleet/metrics/ingest/samples.hpp"
#include "support/check.hpp"

namespace {

using pelko::fuzz::require;
namespace points = agent_core::points;

const agent_core::wire::Uuid kDevice =
    *agent_core::wire::parse_uuid("0190a8e2-7c3b-7d4e-8f00-0123456789ab");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = pelko::fuzz::text(data, size);
    (void)agent_core::wire::read_enrol(text);
    (void)agent_core::wire::read_renew(text);
    auto batch = points::Batch::read(text);
    if (!batch) {
        return 0;
    }
    // The newest point's own time when the clock can hold it, so that the
    // time window lets batches through.
    using namespace std::chrono;
    auto now = system_clock::time_point{};
    if (!batch->points.empty()) {
        const auto at = batch->points.back().at;
        if (at > sys_days(1900y / 1 / 1) && at < sys_days(2200y / 1 / 1)) {
            now = system_clock::time_point(at);
        }
    }
    auto checked = points::Batch::check(std::move(*batch), kDevice, now);
    if (!checked) {
        return 0;
    }
    require(!checked->points.empty() && checked->points.size() <= 360, "1 to 360 points");
    std::size_t values = 0;
    for (std::size_t i = 0; i < checked->points.size(); ++i) {
        const auto& p = checked->points[i];
        require(p.at.time_since_epoch().count() % 10 == 0, "points on the 10-second grid");
        require(i == 0 || checked->points[i - 1].at < p.at, "points in time order");
        for (const auto& [key, summary] : p.values) {
            require(std::isfinite(summary.mean) && !std::signbit(summary.mean), "a mean in range");
            if (summary.max) {
                require(summary.mean <= *summary.max && *summary.max <= 100,
                        "a max above its mean");
            }
            ++values;
        }
    }
    auto rows = hub::fleet::metrics::ingest::samples::rows(checked->points);
    require(rows.values.size() <= values, "no more values than the points held");
    std::set<std::pair<points::MetricKind, std::string>> seen;
    for (const auto& series : rows.series) {
        require(seen.emplace(series.kind, series.label).second, "each series once");
    }
    return 0;
}
