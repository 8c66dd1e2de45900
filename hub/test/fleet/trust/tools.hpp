#pragma once

// What the trust tests make with the real tools: a private scratch folder,
// shell commands whose output is wanted, and files read back as bytes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/netns.hpp"

namespace hub::fleet::trust::test {

// A fresh folder under the temporary directory, removed with its contents.
class Scratch {
  public:
    explicit Scratch(const std::string& name)
        : dir_(std::filesystem::temp_directory_path() /
               (name + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {
        std::filesystem::create_directories(dir_);
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string path(const std::string& file) const { return (dir_ / file).string(); }

  private:
    std::filesystem::path dir_;
};

// The command's standard output and error; a failing command fails the test.
inline std::string shell(const std::string& command) {
    auto result = pelko::testing::run_command(command);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    return result.output;
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whitespace-separated field `index` of a line.
inline std::string field(const std::string& line, std::size_t index) {
    std::size_t at = 0;
    for (std::size_t i = 0;; ++i) {
        at = line.find_first_not_of(" \t\n", at);
        if (at == std::string::npos) {
            return {};
        }
        const auto end = line.find_first_of(" \t\n", at);
        if (i == index) {
            return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        }
        if (end == std::string::npos) {
            return {};
        }
        at = end;
    }
}

// A key blob: the big-endian name length, the name, then `data`.
inline std::vector<std::uint8_t> blob_of(const std::string& name, std::size_t data,
                                         std::uint8_t fill = 0x5a) {
    const auto n = static_cast<std::uint32_t>(name.size());
    std::vector<std::uint8_t> out{std::uint8_t(n >> 24), std::uint8_t(n >> 16),
                                  std::uint8_t(n >> 8), std::uint8_t(n)};
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data, fill);
    return out;
}

}  // namespace hub::fleet::trust::test
