#include "testing/memory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
// it skips. The plain text it looks for is kept at that buffer's end, the
// one place a copy of it is not counted, so that the C library's search can
// do the looking: a byte-by-byte loop took minutes of the sanitized build's
// tests.
std::size_t copies_in_memory(std::string_view masked) {
    if (masked.empty()) {
        ADD_FAILURE() << "an empty marker";
        return 0;
    }
    constexpr std::size_t chunk = 1 << 20;
    const std::size_t size = chunk + masked.size();
    void* mapped =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        ADD_FAILURE() << "no scan buffer";
        return 0;
    }
    auto* buffer = static_cast<unsigned char*>(mapped);
    unsigned char* plain = buffer + chunk;
    for (std::size_t i = 0; i < masked.size(); ++i) {
        plain[i] = static_cast<unsigned char>(masked[i] ^ kMask);
    }
    const auto own = reinterpret_cast<std::uintptr_t>(mapped);
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::size_t found = 0;
    // Consecutive reads overlap by the marker's length less one.
    const auto scan = [&](std::uintptr_t begin, std::uintptr_t end) {
        for (std::uintptr_t at = begin; at < end; at += chunk - masked.size() + 1) {
            const auto want = std::min<std::uintptr_t>(chunk, end - at);
            const auto got = ::pread(mem, buffer, want, static_cast<off_t>(at));
            if (got < static_cast<ssize_t>(masked.size())) {
                return;
            }
            const unsigned char* from = buffer;
            const unsigned char* const last = buffer + got;
            while (const void* hit = ::memmem(from, static_cast<std::size_t>(last - from), plain,
                                              masked.size())) {
                ++found;
                from = static_cast<const unsigned char*>(hit) + 1;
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
        scan(std::max(begin, own + size), end);
    }
    if (mem >= 0) {
        ::close(mem);
    }
    ::munmap(mapped, size);
    return found;
}

}  // namespace pelko::testing
