// Commit, version and target rules, and the recorded bundle.

#include "builder/job.hpp"

namespace pelko_desktop::builder {

// Checks the commit, version and target of a request, and hands out the recorded bundle when a
// request names the same target and version. recorded runs Version::parse and target_here first,
// so that a bad request fails with its own error and not as a missing bundle. The one shared state
// is Bundled, locked only for the comparison and the copy.
std::string_view word(Step step) {
    switch (step) {
        case Step::Checkout:
            return "checkout";
        case Step::Gates:
            return "gates";
        case Step::Bundle:
            return "bundle";
    }
    return "";
}

bool valid_commit(std::string_view commit) {
    if (commit.size() != 40) {
        return false;
    }
    for (char c : commit) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::expected<Version, BuilderError> Version::parse(std::string_view text) {
    const auto bad = std::unexpected(BuilderError::Version);
    std::string_view rest = text;
    for (int part = 0; part < 3; ++part) {
        const auto dot = rest.find('.');
        if ((part < 2) != (dot != std::string_view::npos)) {
            return bad;
        }
        const auto p = rest.substr(0, dot);
        // Nine digits at most keep a part within 32 bits, and refusing leading zeros leaves one
        // spelling for each version; a lone 0 passes.
        if (p.empty() || p.size() > 9 || (p.size() > 1 && p.front() == '0')) {
            return bad;
        }
        for (char c : p) {
            if (c < '0' || c > '9') {
                return bad;
            }
        }
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return Version{std::string(text)};
}

std::expected<bool, BuilderError> target_here(std::string_view target) {
    const bool mac = target == "DARWIN_UNIVERSAL";
    if (!mac && target != "LINUX_X86_64") {
        return std::unexpected(BuilderError::Target);
    }
    // A property of this build of the desktop: Linux on x86-64 builds the
    // Linux target, nothing else builds here.
#if defined(__linux__) && defined(__x86_64__)
    if (!mac) {
        return false;
    }
#endif
    return std::unexpected(BuilderError::Platform);
}

std::expected<Bundle, BuilderError> recorded(Bundled& bundled, std::string_view target,
                                             std::string_view version) {
    auto v = Version::parse(version);
    if (!v) {
        return std::unexpected(v.error());
    }
    auto mac = target_here(target);
    if (!mac) {
        return std::unexpected(mac.error());
    }
    std::lock_guard guard(bundled.lock);
    if (!bundled.bundle || bundled.bundle->mac != *mac || bundled.bundle->version != v->text) {
        return std::unexpected(BuilderError::Bundle);
    }
    // The caller gets a copy, so a later forget does not touch the bundle it works on.
    return *bundled.bundle;
}

}  // namespace pelko_desktop::builder
