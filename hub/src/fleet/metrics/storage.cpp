/*
 * Joins a device's drives with its readings by label. storage() first gathers the readings into
 * one table, where a label is either a mount path, carrying fill values, or a drive name, carrying
 * throughput and busy values. row() and mount() then look up their own labels in it. Paths that
 * have a fill percentage but belong to no drive get a row of their own, so their usage still
 * shows.
 */
#include "fleet/metrics/storage.hpp"

#include <set>

namespace hub::fleet::metrics::storage {

namespace {

const Values* find(const ValueTable& values, const std::string& label) {
    auto it = values.find(label);
    return it == values.end() ? nullptr : &it->second;
}

}  // namespace

Mount mount(const std::string& path, const ValueTable& values) {
    Mount m;
    m.path = path;
    if (const Values* v = find(values, path)) {
        m.used_bytes = v->used_bytes;
        m.percent = v->percent;
        // The total size is not read but worked out: 50 GB used at 25 percent gives 50 / 25 * 100
        // = 200 GB. A percentage of zero would divide by zero, so the size then keeps its default,
        // as it does when either reading is absent.
        if (v->used_bytes && v->percent && *v->percent > 0) {
            m.size_bytes = *v->used_bytes / *v->percent * 100;
        }
    }
    return m;
}

StorageDrive row(const Drive& drive, const ValueTable& values) {
    StorageDrive r;
    r.name = drive.name;
    r.kind = drive.kind;
    r.size_bytes = static_cast<double>(drive.size_bytes);
    r.mounted = !drive.mounts.empty();
    for (const std::string& path : drive.mounts) {
        r.mounts.push_back(mount(path, values));
    }
    // Throughput is filed under the drive's name, unlike the fill values, which mount() finds by
    // path. A drive without readings still gets its row.
    if (const Values* v = find(values, drive.name)) {
        r.read_bps = v->read_bps;
        r.write_bps = v->write_bps;
        r.busy_percent = v->busy_percent;
    }
    return r;
}

Storage storage(const std::vector<Drive>& drives, const std::vector<Latest>& readings) {
    ValueTable values;
    for (const Latest& l : readings) {
        // Creates the entry on first sight, even for a kind the switch ignores. If a label and
        // kind occur twice, the later reading wins.
        Values& v = values[l.label];
        switch (l.kind) {
            case MetricKind::DiskPercent:
                v.percent = l.value;
                break;
            case MetricKind::DiskBytes:
                v.used_bytes = l.value;
                break;
            case MetricKind::DiskReadBps:
                v.read_bps = l.value;
                break;
            case MetricKind::DiskWriteBps:
                v.write_bps = l.value;
                break;
            case MetricKind::DiskBusyPercent:
                v.busy_percent = l.value;
                break;
            default:
                break;
        }
    }
    // Holds the mount paths of the whole drive list, so that the loop over `values` does not list
    // a path again that a drive's row already shows.
    std::set<std::string, std::less<>> known;
    for (const Drive& d : drives) {
        known.insert(d.mounts.begin(), d.mounts.end());
    }
    const auto split = agent_core::readings::drives::split_by_mounts(drives);
    Storage out;
    for (const Drive& d : split.mounted) {
        out.drives.push_back(row(d, values));
    }
    for (const auto& [label, v] : values) {
        // Requiring a percentage also leaves out the drive-name labels that carry just throughput.
        // A path with used bytes alone gets no row.
        if (!v.percent || known.contains(label)) {
            continue;
        }
        StorageDrive r;
        r.mounted = true;
        r.mounts.push_back(mount(label, values));
        // No drive record gives a capacity here, so the row takes the size mount() derived from
        // usage.
        r.size_bytes = r.mounts.front().size_bytes;
        out.drives.push_back(std::move(r));
    }
    for (const Drive& d : split.unmounted) {
        out.drives.push_back(row(d, values));
    }
    return out;
}

}  // namespace hub::fleet::metrics::storage
