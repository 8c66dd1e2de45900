#include "serve/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>

#include "fleet/access/listen/serve.hpp"
#include "fleet/events/process_log.hpp"

namespace hub::serve::open_files {

namespace {

namespace listen = fleet::access::listen;

constexpr fleet::events::process_log::Logger logger{"pelko_hub"};

}  // namespace

std::size_t needed(std::size_t connections, std::size_t database) {
    return connections + connections + listen::serve::over_limit_answers + connections + database +
           own_files;
}

std::size_t connections_within(std::uint64_t hard, std::size_t database) {
    const std::size_t whole = listen::serving_limits.connections;
    if (needed(whole, database) <= hard) {
        return whole;
    }
    // The most that fit, by halves: whatever the needs are made of.
    std::size_t fits = 0;
    std::size_t over = whole;
    while (over - fits > 1) {
        const std::size_t middle = fits + (over - fits) / 2;
        if (needed(middle, database) <= hard) {
            fits = middle;
        } else {
            over = middle;
        }
    }
    return std::max(fits, least_connections);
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

std::size_t prepare(std::size_t database) {
    const auto limits = raise();
    const std::size_t whole = listen::serving_limits.connections;
    const std::uint64_t need = needed(whole, database);
    if (!limits || limits->hard >= need) {
        return whole;
    }
    const std::size_t connections = connections_within(limits->hard, database);
    const std::uint64_t least = needed(least_connections, database);
    if (limits->hard < least) {
        // Served all the same: the figure counts every slot at its worst
        // (each with a session, the link pool full, every answer past a
        // limit), which a small hub seldom comes near, and a hub that stays
        // down serves nobody. Its descriptors may run out before its slots
        // do; the figure says what the limit is to be raised to.
        logger.warn("the open-file limit is below what even the smallest connection table needs",
                    {{"limit", limits->hard}, {"needed", least}, {"connections", connections}});
        return connections;
    }
    logger.warn("the open-file limit is below what serving may hold open",
                {{"limit", limits->hard}, {"needed", need}, {"connections", connections}});
    return connections;
}

}  // namespace hub::serve::open_files
