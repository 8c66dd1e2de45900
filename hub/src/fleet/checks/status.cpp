/*
 * Turns stored check standings into the status to show for a check or a whole device, with no
 * database access. cover_test builds the maintenance predicate for one device, and shown applies
 * it to one check, calling itself for the members of a group. device_status takes the worst of
 * those results, by_device repeats that over a list of devices, and of_check answers for a single
 * check.
 */
#include "fleet/checks/status.hpp"

#include <algorithm>

namespace hub::fleet::checks::status {

CoverTest cover_test(const devices::Device* device, const DeviceId& id,
                     const maintenance::ActiveTargets& targets) {
    // Static, since the returned function keeps a pointer to it after this call has ended.
    static const std::vector<std::string> kNoTags;
    const bool flag = device != nullptr && device->maintenance;
    const std::vector<std::string>* tags = device != nullptr ? &device->tags : &kNoTags;
    // The id is copied, but the tags and targets are held by pointer and reference, so the device
    // record and `targets` must outlive the returned function.
    return [flag, tags, id, &targets](const CheckId& check) {
        return flag || targets.covers(id, check, *tags);
    };
}

Status shown(const Standing& check, const std::vector<Standing>& all, const CoverTest& covered) {
    if (check.paused) {
        return Status::Unknown;
    }
    if (check.group) {
        std::optional<Status> worst;
        // Members are found by their parent id in `all`, so a partial list gives a partial answer.
        // A paused member is left out rather than counted as Unknown.
        for (const Standing& member : all) {
            if (member.parent == check.id && !member.paused) {
                const Status s = shown(member, all, covered);
                if (!worst || hub::status::severity(s) > hub::status::severity(*worst)) {
                    worst = s;
                }
            }
        }
        return worst.value_or(Status::Unknown);
    }
    // Maintenance replaces just Down; a covered check that is Up still shows Up.
    if (covered(check.id)) {
        return check.status == Status::Down ? Status::Maintenance : check.status;
    }
    // Maintenance on a group takes effect here: with the group's id covered, a Down member shows
    // Maintenance, and the group inherits that through the loop above.
    if (check.parent && check.status == Status::Down && covered(*check.parent)) {
        return Status::Maintenance;
    }
    return check.status;
}

Status device_status(const std::vector<Standing>& standings, const CoverTest& covered) {
    std::optional<Status> worst;
    for (const Standing& s : standings) {
        // A group would repeat what its members contribute. Pausing is judged per check, so an
        // unpaused member of a paused group still counts.
        if (s.group || s.paused) {
            continue;
        }
        const Status one = shown(s, standings, covered);
        if (!worst || hub::status::severity(one) > hub::status::severity(*worst)) {
            worst = one;
        }
    }
    return worst.value_or(Status::Unknown);
}

std::unordered_map<DeviceId, Status> by_device(const std::vector<DeviceId>& ids,
                                               const std::vector<Standing>& standings,
                                               const std::vector<devices::Device>& devices,
                                               const maintenance::ActiveTargets& targets) {
    std::unordered_map<DeviceId, const devices::Device*> records;
    for (const devices::Device& d : devices) {
        // Pointers into `devices`, used within this call; a repeated id keeps its first record.
        records.emplace(d.id, &d);
    }
    std::unordered_map<DeviceId, std::vector<Standing>> grouped;
    for (const Standing& s : standings) {
        grouped[s.device].push_back(s);
    }
    static const std::vector<Standing> kNone;
    std::unordered_map<DeviceId, Status> out;
    for (const DeviceId& id : ids) {
        if (out.contains(id)) {
            continue;
        }
        auto record = records.find(id);
        // An id without a record still gets an entry, where of_check returns none.
        const devices::Device* device = record == records.end() ? nullptr : record->second;
        auto own = grouped.find(id);
        const std::vector<Standing>& mine = own == grouped.end() ? kNone : own->second;
        out.emplace(id, device_status(mine, cover_test(device, id, targets)));
    }
    return out;
}

std::optional<Status> of_check(
    const CheckId& check, const DeviceId& device, const std::vector<devices::Device>& devices,
    const std::unordered_map<DeviceId, std::vector<Standing>>& by_device_standings,
    const maintenance::ActiveTargets& targets) {
    auto record = std::find_if(devices.begin(), devices.end(),
                               [&](const devices::Device& d) { return d.id == device; });
    if (record == devices.end()) {
        return std::nullopt;
    }
    static const std::vector<Standing> kNone;
    auto own = by_device_standings.find(device);
    const std::vector<Standing>& mine = own == by_device_standings.end() ? kNone : own->second;
    auto standing =
        std::find_if(mine.begin(), mine.end(), [&](const Standing& s) { return s.id == check; });
    if (standing == mine.end()) {
        return Status::Unknown;
    }
    return shown(*standing, mine, cover_test(&*record, device, targets));
}

}  // namespace hub::fleet::checks::status
