#pragma once

// The job rules of the builder commands (commit, version, target) and the
// record of the last bundle that the upload commands work on.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "builder/error.hpp"

namespace pelko_desktop::builder {

enum class Step { Checkout, Gates, Bundle };
std::string_view word(Step step);

// 40 lower-case hexadecimal digits.
bool valid_commit(std::string_view commit);

struct Version {
    std::string text;
    static std::expected<Version, BuilderError> parse(std::string_view text);
};

// The `mac` flag of a target this computer builds: "target" for a name
// Pelko does not build, "platform" for one this computer cannot.
std::expected<bool, BuilderError> target_here(std::string_view target);

struct Bundle {
    std::string commit;
    std::string version;
    std::filesystem::path updater;
    std::array<std::uint8_t, 32> updater_sha256{};
    bool mac = false;
};

struct Bundled {
    std::mutex lock;
    std::optional<Bundle> bundle;

    void forget() {
        std::lock_guard guard(lock);
        bundle.reset();
    }
};

// The recorded bundle for the upload commands; "bundle" when none is
// recorded for this target and version.
std::expected<Bundle, BuilderError> recorded(Bundled& bundled, std::string_view target,
                                             std::string_view version);

}  // namespace pelko_desktop::builder
