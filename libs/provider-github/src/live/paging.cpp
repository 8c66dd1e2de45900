#include "provider_github/live/paging.hpp"

#include <string>

namespace provider_github::live::paging {

namespace {

std::string without_spaces(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != ' ') {
            out += c;
        }
    }
    return out;
}

std::string_view trimmed(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// The page of "<...?...&page=N&...>", when N is 1 to 2^32 - 1 ("+" allowed).
std::optional<std::uint32_t> page_of(std::string_view target) {
    target = trimmed(target);
    if (target.size() < 3 || target.front() != '<' || target.back() != '>') {
        return std::nullopt;
    }
    target = target.substr(1, target.size() - 2);
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view query = target.substr(mark + 1);
    for (;;) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        if (pair.starts_with("page=")) {
            auto digits = pair.substr(5);
            if (digits.starts_with('+')) {
                digits.remove_prefix(1);
            }
            if (digits.empty() || digits.size() > 20) {
                return std::nullopt;
            }
            std::uint64_t n = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') {
                    return std::nullopt;
                }
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
                if (n > 0xFFFFFFFFull) {
                    return std::nullopt;
                }
            }
            if (n == 0) {
                return std::nullopt;
            }
            return static_cast<std::uint32_t>(n);
        }
        if (amp == std::string_view::npos) {
            return std::nullopt;
        }
        query.remove_prefix(amp + 1);
    }
}

}  // namespace

std::optional<std::uint32_t> related_page(std::string_view link, std::string_view relation) {
    std::string wanted = "rel=\"";
    wanted += relation;
    wanted += '"';
    for (;;) {
        const auto comma = link.find(',');
        const auto entry = link.substr(0, comma);
        const auto semi = entry.find(';');
        if (semi != std::string_view::npos) {
            bool matches = false;
            auto params = entry.substr(semi + 1);
            for (;;) {
                const auto next = params.find(';');
                if (without_spaces(params.substr(0, next)) == wanted) {
                    matches = true;
                    break;
                }
                if (next == std::string_view::npos) {
                    break;
                }
                params.remove_prefix(next + 1);
            }
            if (matches) {
                if (auto page = page_of(entry.substr(0, semi))) {
                    return page;
                }
            }
        }
        if (comma == std::string_view::npos) {
            return std::nullopt;
        }
        link.remove_prefix(comma + 1);
    }
}

}  // namespace provider_github::live::paging
