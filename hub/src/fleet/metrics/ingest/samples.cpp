/*
 * Flattens pushed points into a list of values and a list of distinct series for the batch write.
 * Values are appended as the points are walked, while a map keyed by series collects one sample
 * for each, and the map is then drained into the series list.
 */
#include "fleet/metrics/ingest/samples.hpp"

#include <map>

namespace hub::fleet::metrics::ingest::samples {

using agent_core::points::Sample;
using agent_core::points::SeriesKey;

Rows rows(const std::vector<agent_core::points::Point>& points) {
    std::map<SeriesKey, Sample> first;
    Rows out;
    for (const auto& point : points) {
        for (const auto& [key, summary] : point.values) {
            auto sample = key.gpu ? Sample::gpu(key.kind, *key.gpu, summary.mean)
                                  : Sample::make(key.kind, key.label.value_or(""), summary.mean);
            if (!sample) {
                continue;
            }
            // try_emplace leaves a sample that is already there alone. The sample is copied here
            // because the next line moves it away.
            first.try_emplace(key, *sample);
            out.values.push_back(PointValue{summary.max, std::move(*sample), point.at});
        }
    }
    out.series.reserve(first.size());
    for (auto& [key, sample] : first) {
        out.series.push_back(std::move(sample));
    }
    return out;
}

}  // namespace hub::fleet::metrics::ingest::samples
