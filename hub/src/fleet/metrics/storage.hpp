#pragma once

// A device's storage section, built from its stored drives and the latest
// storage readings: mounted drives by name, then mounts on no known drive
// by path, then unmounted drives by name.

#include <map>
#include <string>
#include <vector>

#include "fleet/metrics/model.hpp"

namespace hub::fleet::metrics::storage {

// The five storage kinds a label may carry, all absent at first.
struct Values {
    std::optional<double> percent;
    std::optional<double> used_bytes;
    std::optional<double> read_bps;
    std::optional<double> write_bps;
    std::optional<double> busy_percent;
};

// By byte order of the label.
using ValueTable = std::map<std::string, Values, std::less<>>;

Mount mount(const std::string& path, const ValueTable& values);
StorageDrive row(const Drive& drive, const ValueTable& values);

// `drives` in name order; cannot fail.
Storage storage(const std::vector<Drive>& drives, const std::vector<Latest>& readings);

}  // namespace hub::fleet::metrics::storage
