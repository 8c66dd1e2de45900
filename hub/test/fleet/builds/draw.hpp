#pragma once

// Draws for the tests that make their cases at random: from a seed of its
// own, printed so that a failure can be drawn again.

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

namespace hub::fleet::builds::test {

class Draw {
  public:
    Draw() : seed_(std::random_device{}()), engine_(seed_) { std::printf("seed %u\n", seed_); }

    std::uint32_t seed() const { return seed_; }

    // One of n, from 0.
    std::size_t operator()(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_);
    }

    // A password of 8 to 24 letters and digits.
    std::string secret() {
        const std::string_view letters =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string out;
        for (std::size_t n = 8 + (*this)(17); out.size() < n;) {
            out.push_back(letters[(*this)(letters.size())]);
        }
        return out;
    }

  private:
    std::uint32_t seed_;
    std::mt19937 engine_;
};

}  // namespace hub::fleet::builds::test
