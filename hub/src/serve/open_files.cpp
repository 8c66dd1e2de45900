#include "serve/open_files.hpp"

#include <sys/resource.h>

#include "fleet/access/listen/serve.hpp"
#include "fleet/events/process_log.hpp"

namespace hub::serve::open_files {

namespace {

namespace listen = fleet::access::listen;

constexpr fleet::events::process_log::Logger logger{"pelko_hub"};

}  // namespace

std::size_t needed(std::size_t database) {
    const std::size_t slots = listen::serving_limits.connections;
    return slots + slots + listen::serve::over_limit_answers + slots + database + own_files;
}

std::optional<Limits> raise() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
        return std::nullopt;
    }
    if (files.rlim_cur < files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            files = raised;
        }
    }
    return Limits{files.rlim_cur, files.rlim_max};
}

void prepare(std::size_t database) {
    const auto limits = raise();
    const std::uint64_t need = needed(database);
    if (limits && limits->hard < need) {
        logger.warn("the open-file limit is below what serving may hold open",
                    {{"limit", limits->hard}, {"needed", need}});
    }
}

}  // namespace hub::serve::open_files
