// The block-device listing reader: a listing it takes gives at most 32
// drives in strictly ascending name order, each named by a label, sized 1
// to 2^63 - 1, with at most 32 ascending distinct mount points that begin
// with "/".

#include "agent_core/readings/drives.hpp"
#include "agent_core/readings/readings.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using pelko::fuzz::require;
    namespace d = agent_core::readings::drives;
    const auto got = d::drives(pelko::fuzz::text(data, size));
    if (!got) {
        return 0;
    }
    require(got->size() <= 32, "at most 32 drives");
    for (std::size_t k = 0; k < got->size(); ++k) {
        const auto& drive = (*got)[k];
        require(agent_core::readings::label(drive.name).has_value(), "a name is a label",
                drive.name);
        require(k == 0 || (*got)[k - 1].name < drive.name, "names ascend");
        require(drive.size_bytes >= 1 && drive.size_bytes <= 9223372036854775807u,
                "a size fits the column");
        require(drive.mounts.size() <= 32, "at most 32 mount points");
        for (std::size_t m = 0; m < drive.mounts.size(); ++m) {
            require(drive.mounts[m].starts_with('/'), "a mount point begins with /");
            require(m == 0 || drive.mounts[m - 1] < drive.mounts[m], "mount points ascend");
        }
    }
    return 0;
}
