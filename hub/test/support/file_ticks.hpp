#pragma once

// For tests that change a file and need the change seen in its status.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace hub::test_support {

// Waits until a file written now gets another change time than `path`:
// file times tick coarsely, and a change within the tick of the last one
// leaves a file's status as it was.
inline void past_the_tick_of(const std::filesystem::path& path) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const auto probe = path.string() + ".tick";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::ofstream(probe) << "tick";
        struct stat now {};
        ASSERT_EQ(::stat(probe.c_str(), &now), 0);
        if (now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
            now.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until);
    }
    std::filesystem::remove(probe);
}

}  // namespace hub::test_support
