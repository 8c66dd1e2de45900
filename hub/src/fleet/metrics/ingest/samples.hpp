#pragma once

// The points of an accepted batch as the batch write takes them: one sample
// per series (its first valid value) and one value per point and series,
// with its maximum and instant. Values the sample rules refuse are skipped.

#include <optional>
#include <vector>

#include "agent_core/points.hpp"
#include "agent_core/points/batch.hpp"
#include "agent_core/wire.hpp"

namespace hub::fleet::metrics::ingest::samples {

struct PointValue {
    std::optional<double> max;  // as pushed, never capped
    agent_core::points::Sample sample;
    agent_core::wire::Instant at;
};

struct Rows {
    std::vector<agent_core::points::Sample> series;  // in series-key order
    std::vector<PointValue> values;                  // by point, then series key
};

Rows rows(const std::vector<agent_core::points::Point>& points);

}  // namespace hub::fleet::metrics::ingest::samples
