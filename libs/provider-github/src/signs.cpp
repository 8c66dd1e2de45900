/*
 * Finds the files in a repository that hint at how it is deployed, judging by their paths alone.
 * Paths with a hidden or skipped part are dropped, the rest are grouped by the kind their file
 * name stands for, and each group is sorted, freed of duplicates and cut to per_kind entries. The
 * result therefore does not depend on the order in which the paths arrive.
 */
#include "provider_github/signs.hpp"

#include <algorithm>
#include <array>

namespace provider_github::signs {

namespace {

using record::SignKind;

// Entries must be in lower case, because the comparison folds only the part taken from the path.
constexpr std::array<std::string_view, 10> kSkipped = {
    "node_modules", "vendor",   "third_party", "example", "examples",
    "fixtures",     "testdata", "test",        "tests",   "docs",
};

// Folds ASCII letters of a only, so b has to be lower case already: "Docs" matches "docs", but not
// the other way round.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Whether a part of the path sets the whole path aside.
bool set_aside(std::string_view part) {
    if (part.starts_with('.')) {
        return true;
    }
    return std::any_of(kSkipped.begin(), kSkipped.end(),
                       [&](std::string_view s) { return equal_ignoring_case(part, s); });
}

// Compares with exact case, unlike the skipped names: "dockerfile" is not recognised.
std::optional<SignKind> kind_of(std::string_view file) {
    if (file == "wrangler.toml" || file == "wrangler.json" || file == "wrangler.jsonc") {
        return SignKind::WranglerConfig;
    }
    if (file == "vercel.json") {
        return SignKind::VercelJson;
    }
    if (file == "Dockerfile") {
        return SignKind::Dockerfile;
    }
    if (file == "compose.yml" || file == "compose.yaml" || file == "docker-compose.yml" ||
        file == "docker-compose.yaml") {
        return SignKind::ComposeFile;
    }
    if (file == shell_conf_file) {
        return SignKind::ShellConf;
    }
    return std::nullopt;
}

// Must be greater than the highest SignKind value that kind_of returns, since from_paths uses that
// value as an index without a check.
constexpr std::size_t kKinds = 6;

}  // namespace

std::vector<record::Sign> from_paths(const std::vector<std::string_view>& paths) {
    std::array<std::vector<std::string_view>, kKinds> found;
    for (std::string_view path : paths) {
        bool aside = false;
        std::size_t start = 0;
        // The file name is tested like the folders, so "test" at the top level is dropped as well.
        // Once the last part is done, start is one past the length and the loop ends. Empty parts,
        // as in "a//b", are passed over.
        while (start <= path.size()) {
            const auto end = std::min(path.find('/', start), path.size());
            const auto part = path.substr(start, end - start);
            if (!part.empty() && set_aside(part)) {
                aside = true;
                break;
            }
            start = end + 1;
        }
        if (aside) {
            continue;
        }
        const auto slash = path.rfind('/');
        const auto file = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (const auto kind = kind_of(file)) {
            found[static_cast<std::size_t>(*kind)].push_back(path);
        }
    }
    std::vector<record::Sign> out;
    for (std::size_t k = 0; k < kKinds; ++k) {
        auto& list = found[k];
        // Shorter paths come first, so "vercel.json" stands before "web/vercel.json" and survives
        // the cut. Equal paths end up side by side, which std::unique needs.
        std::sort(list.begin(), list.end(), [](std::string_view a, std::string_view b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        list.erase(std::unique(list.begin(), list.end()), list.end());
        for (std::size_t i = 0; i < list.size() && i < per_kind; ++i) {
            out.push_back({static_cast<SignKind>(k), std::string(list[i])});
        }
    }
    return out;
}

}  // namespace provider_github::signs
