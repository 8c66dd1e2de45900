/*
 * Turns raw text into checked repository names, workflow ids, branch names, status contexts and
 * target addresses. Each parse works on its arguments alone and gives either an object holding a
 * copy of the accepted text, unchanged, or a single error value that does not say which rule
 * failed. Lengths are counted in bytes.
 */
#include "source_exchange/parts/names.hpp"

#include <cstdint>

namespace source_exchange::parts {

namespace {

// Compares ASCII ranges, so the locale plays no part and bytes from 0x80 up are refused whether
// char is signed or not.
bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool name_piece(std::string_view s, std::size_t most) {
    // The limit is inclusive. "." and ".." consist of permitted bytes, so they need a test of
    // their own; as path segments they would change the path.
    if (s.empty() || s.size() > most || s == "." || s == "..") {
        return false;
    }
    for (const char c : s) {
        if (!name_byte(c)) {
            return false;
        }
    }
    return true;
}

bool digits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::expected<RepositoryName, PartError> RepositoryName::parse(std::string_view text) {
    // Splits at the first slash only. A second one lands in the name, where name_byte refuses it:
    // "a/b/c" gives "a" and "b/c".
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::unexpected(PartError::RepositoryName);
    }
    const auto owner = text.substr(0, slash);
    const auto name = text.substr(slash + 1);
    if (!name_piece(owner, 39) || !name_piece(name, 100)) {
        return std::unexpected(PartError::RepositoryName);
    }
    return RepositoryName(std::string(owner), std::string(name));
}

std::expected<WorkflowId, PartError> WorkflowId::parse(std::string_view text) {
    // At most 16 digits reach std::stoull, so it can throw neither for a bad character nor for
    // overflow. A numeric text refused here falls through and fails for want of a file suffix,
    // while "0.yml" still passes below.
    if (!text.empty() && text.size() <= 16 && digits(text) && text[0] != '0') {
        const std::uint64_t v = std::stoull(std::string(text));
        if (v >= 1 && v <= (std::uint64_t{1} << 53)) {
            return WorkflowId(std::string(text));
        }
    }
    const bool yml = text.ends_with(".yml") && text.size() > 4;
    const bool yaml = text.ends_with(".yaml") && text.size() > 5;
    if (text.size() <= 255 && (yml || yaml) && text != "." && text != "..") {
        bool ok = true;
        for (const char c : text) {
            ok = ok && name_byte(c);
        }
        if (ok) {
            return WorkflowId(std::string(text));
        }
    }
    return std::unexpected(PartError::WorkflowId);
}

std::expected<BranchName, PartError> BranchName::parse(std::string_view text) {
    const auto refuse = std::unexpected(PartError::BranchName);
    // The empty test must stay first, since front() and back() are undefined on an empty view.
    if (text.empty() || text.size() > 255 || text.front() == '-' || text == "@" ||
        text.back() == '.' || text.find("..") != std::string_view::npos ||
        text.find("@{") != std::string_view::npos) {
        return refuse;
    }
    for (const char ch : text) {
        // Without the cast, a signed char would make UTF-8 bytes negative, and the test for c < 32
        // would refuse them.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 32 || c == 127 ||
            std::string_view(" *:?[\\^~").find(ch) != std::string_view::npos) {
            return refuse;
        }
    }
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('/', start);
        // For "a/" the second round starts at the text's end, where substr gives an empty piece
        // rather than throwing, so the name is refused.
        const auto piece = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (piece.empty() || piece.front() == '.' || piece.ends_with(".lock")) {
            return refuse;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return BranchName(std::string(text));
}

std::expected<StatusContext, PartError> StatusContext::parse(std::string_view text) {
    constexpr std::string_view prefix = "pelko/";
    if (!text.starts_with(prefix)) {
        return std::unexpected(PartError::StatusContext);
    }
    const auto suffix = text.substr(prefix.size());
    if (suffix.empty() || suffix.size() > 40) {
        return std::unexpected(PartError::StatusContext);
    }
    for (const char c : suffix) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return std::unexpected(PartError::StatusContext);
        }
    }
    return StatusContext(std::string(text));
}

std::expected<TargetUrl, PartError> TargetUrl::parse(std::string_view text,
                                                     std::string_view origin) {
    const auto refuse = std::unexpected(PartError::TargetAddress);
    std::string_view rest;
    if (origin.starts_with("https://")) {
        rest = origin.substr(8);
    } else if (origin.starts_with("http://")) {
        rest = origin.substr(7);
    } else {
        return refuse;
    }
    if (rest.empty() || rest.find_first_of("/?#@\\") != std::string_view::npos) {
        return refuse;
    }
    if (text.size() > 2048 || !text.starts_with(origin) || text.size() <= origin.size() ||
        text[origin.size()] != '/' || text.substr(origin.size()).starts_with("//")) {
        return refuse;
    }
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 32 || c == 127 || c == '\\') {
            return refuse;
        }
    }
    return TargetUrl(std::string(text));
}

}  // namespace source_exchange::parts
