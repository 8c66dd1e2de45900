/*
 * Makes a slug from a repository's full name and picks a form that is not yet taken. `plain`
 * reduces any text to slug characters, `stem` applies it to the name part, and `for_repository`
 * adds the owner and then a number while the result is still taken. It checks only the list it is
 * given, so that list must hold the taken slugs that begin with the stem.
 */
#include "work/projects/slug.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace hub::work::projects::slug {

namespace {

bool is_kept(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

struct Split {
    std::string_view owner;
    std::string_view name;
};

Split split(std::string_view full_name) {
    // Splits at the first slash only: "a/b/c" gives owner "a" and name "b/c". The parts point into
    // the caller's text and must not outlive it.
    const auto slash = full_name.find('/');
    if (slash == std::string_view::npos) {
        return {{}, full_name};
    }
    return {full_name.substr(0, slash), full_name.substr(slash + 1)};
}

bool taken_by(const std::vector<std::string>& taken, std::string_view slug) {
    return std::find(taken.begin(), taken.end(), slug) != taken.end();
}

}  // namespace

std::string plain(std::string_view text, std::size_t limit) {
    std::string out;
    // Bytes, not characters: every byte of a non-ASCII character is a
    // separator, and a run of separators makes one hyphen.
    for (char c : text) {
        if (is_kept(c)) {
            if (out.size() >= limit) {
                break;
            }
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        } else if (!out.empty() && out.back() != '-') {
            // A hyphen is added only when a character can still follow it. With a limit of 4,
            // "abc-d" stops at "abc" instead of ending in a hyphen.
            if (out.size() + 1 >= limit) {
                break;
            }
            out += '-';
        }
    }
    // Text that ends in separators leaves one hyphen behind: "app!!" is "app-" here and becomes
    // "app".
    while (!out.empty() && out.back() == '-') {
        out.pop_back();
    }
    return out;
}

std::string stem(std::string_view full_name) {
    auto base = plain(split(full_name).name, name_limit);
    return base.empty() ? std::string(fallback) : base;
}

std::string for_repository(std::string_view full_name, const std::vector<std::string>& taken) {
    const auto parts = split(full_name);
    auto base = stem(full_name);
    if (!taken_by(taken, base)) {
        return base;
    }
    const auto owner = plain(parts.owner, owner_limit);
    // For "team/My.App" the forms tried are "my-app", "my-app-team", "my-app-team-2" and so on.
    const std::string candidate = owner.empty() ? base : base + "-" + owner;
    if (!taken_by(taken, candidate)) {
        return candidate;
    }
    // With 3 slugs taken the bound is 5, so the numbers 2 to 5 give four forms, one more than can
    // be taken.
    const std::uint64_t most = std::uint64_t{taken.size()} + 2;
    const std::uint32_t bound = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(most, std::numeric_limits<std::uint32_t>::max()));
    // The test against 0 ends the loop if `n` wraps after the largest 32-bit value, where `n <=
    // bound` alone would stay true.
    for (std::uint32_t n = 2; n <= bound && n != 0; ++n) {
        auto numbered = candidate + "-" + std::to_string(n);
        if (!taken_by(taken, numbered)) {
            return numbered;
        }
    }
    // More forms are tried than there are taken slugs, so one is free.
    return candidate + "-" + std::to_string(bound);
}

}  // namespace hub::work::projects::slug
