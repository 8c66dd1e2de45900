#include "testing/memory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>

namespace pelko::testing {

std::string masked_marker(std::size_t length) {
    constexpr std::string_view letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out += static_cast<char>(letters[random() % letters.size()] ^ kMask);
    }
    return out;
}

void append_unmasked(std::string& out, std::string_view masked) {
    if (out.capacity() - out.size() < masked.size()) {
        ADD_FAILURE() << "no room reserved for the marker";
        return;
    }
    for (char c : masked) {
        out += static_cast<char>(c ^ kMask);
    }
}

// The scanner reads through /proc/self/mem, so that a map going away
// meanwhile fails a read instead of the test, into a buffer of its own that
// it skips.
std::size_t copies_in_memory(std::string_view masked) {
    constexpr std::size_t chunk = 1 << 20;
    void* mapped =
        ::mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        ADD_FAILURE() << "no scan buffer";
        return 0;
    }
    const auto* buffer = static_cast<const unsigned char*>(mapped);
    const auto own = reinterpret_cast<std::uintptr_t>(mapped);
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::size_t found = 0;
    // Consecutive reads overlap by the marker's length less one.
    const auto scan = [&](std::uintptr_t begin, std::uintptr_t end) {
        for (std::uintptr_t at = begin; at < end; at += chunk - masked.size() + 1) {
            const auto want = std::min<std::uintptr_t>(chunk, end - at);
            const auto got = ::pread(mem, mapped, want, static_cast<off_t>(at));
            if (got < static_cast<ssize_t>(masked.size())) {
                return;
            }
            for (std::size_t i = 0; i + masked.size() <= static_cast<std::size_t>(got); ++i) {
                std::size_t j = 0;
                while (j < masked.size() && static_cast<unsigned char>(buffer[i + j] ^ kMask) ==
                                                static_cast<unsigned char>(masked[j])) {
                    ++j;
                }
                found += j == masked.size() ? 1 : 0;
            }
            if (want < chunk) {
                return;
            }
        }
    };
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (mem >= 0 && std::getline(maps, line)) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &begin, &end, perms) != 3 ||
            perms[0] != 'r' || perms[1] != 'w') {
            continue;
        }
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer's shadow is terabytes of mostly untouched pages,
        // and holds no text: reading it would take the test's whole limit.
        constexpr std::uintptr_t shadow_begin = 0x7fff8000;
        constexpr std::uintptr_t shadow_end = 0x10007fff8000;
        if (begin >= shadow_begin && end <= shadow_end) {
            continue;
        }
#endif
        // The buffer may share its line with a neighbouring map.
        scan(begin, std::min(end, std::max(begin, own)));
        scan(std::max(begin, own + chunk), end);
    }
    if (mem >= 0) {
        ::close(mem);
    }
    ::munmap(mapped, chunk);
    return found;
}

}  // namespace pelko::testing
