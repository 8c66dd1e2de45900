/*
 * Parses run ids into integers from 1 to 2^53, and commit ids into 40 lower-case hex digits.
 * Neither depends on the other.
 */
#include "source_exchange/parts/numbers.hpp"

namespace source_exchange::parts {

std::expected<RunId, PartError> RunId::parse(std::string_view text) {
    // Refusing a leading zero leaves each number one spelling. With 16 digits at most, the sum
    // below stays under 10^16 and cannot overflow.
    if (text.empty() || text.size() > 16 || text[0] == '0') {
        return std::unexpected(PartError::RunId);
    }
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::unexpected(PartError::RunId);
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v < 1 || v > (std::uint64_t{1} << 53)) {
        return std::unexpected(PartError::RunId);
    }
    return RunId(v);
}

std::expected<CommitSha, PartError> CommitSha::parse(std::string_view text) {
    if (text.size() != 40) {
        return std::unexpected(PartError::CommitId);
    }
    std::string out(text);
    // Lowers A to F in the copy, so ids differing only in case come out equal.
    for (char& c : out) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return std::unexpected(PartError::CommitId);
        }
    }
    return CommitSha(std::move(out));
}

}  // namespace source_exchange::parts
