// Whether the user's primary group is the user's alone, from the texts of
// the user file and the group file: such a group may write the user's
// folders without another user being able to change the agent.

#include <charconv>
#include <vector>

#include "agent/agent.hpp"

namespace pelko_desktop::agent::trust {
namespace {

// The result is a view into the given text. Text of blanks alone gives an empty view, which
// read_id refuses.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Decimal digits after at most one "+", within 32 bits, blanks around.
std::optional<std::uint32_t> read_id(std::string_view field) {
    field = trim(field);
    // Blanks go before the sign is looked for, so " +50 " reads as 50, while "+ 50" and "++50"
    // fail at the digit check below.
    if (field.starts_with('+')) {
        field.remove_prefix(1);
    }
    if (field.empty()) {
        return std::nullopt;
    }
    for (const char c : field) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // Digits can still be too large: 4294967295 is the last number accepted, and 4294967296 sets
    // ec.
    if (ec != std::errc() || end != field.data() + field.size()) {
        return std::nullopt;
    }
    return value;
}

// The text split at "\n", a "\r" before it dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // After a final "\n", start equals the size: the search finds nothing and one empty last line
    // is added, so "a\n" gives "a" and "".
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Both views point into the line that was parsed; members stays empty when the line has no third
// colon.
struct GroupLine {
    std::string_view name;
    std::uint32_t id = 0;
    std::string_view members;
};

std::optional<GroupLine> group_line(std::string_view line) {
    const auto first = line.find(':');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const auto third = line.find(':', second + 1);
    // In "staff:x:50:ann,bob" the colons stand at 5, 7 and 10, so the id is the 2 characters from
    // 8, "50", and the members start at 11.
    const auto id = read_id(line.substr(
        second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1));
    if (!id) {
        return std::nullopt;
    }
    std::string_view members;
    if (third != std::string_view::npos) {
        const auto fourth = line.find(':', third + 1);
        members = line.substr(third + 1, fourth == std::string_view::npos ? std::string_view::npos
                                                                          : fourth - third - 1);
    }
    return GroupLine{line.substr(0, first), *id, members};
}

}  // namespace

// Only the first four fields are read: "ann:x:1000:1000:Ann:/home/ann" gives ann, 1000 and 1000.
// The name is copied, so the account does not depend on the line.
std::optional<Account> account(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (fields.size() < 4) {
        const auto end = line.find(':', start);
        if (end == std::string_view::npos) {
            fields.push_back(line.substr(start));
            break;
        }
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    if (fields.size() < 4) {
        return std::nullopt;
    }
    const auto user = read_id(fields[2]);
    const auto group = read_id(fields[3]);
    if (!user || !group) {
        return std::nullopt;
    }
    return Account{std::string(fields[0]), *user, *group};
}

// Answers with the group's id only when both texts prove it private; a missing text, an unknown
// user or any doubt gives nullopt.
std::optional<std::uint32_t> private_group(std::uint32_t user,
                                           const std::optional<std::string>& users,
                                           const std::optional<std::string>& groups) {
    if (!users || !groups) {
        return std::nullopt;
    }
    std::vector<Account> accounts;
    for (const auto line : lines_of(*users)) {
        if (line.empty()) {
            continue;
        }
        auto a = account(line);
        // One unreadable line refuses the whole answer, since it might stand for another user of
        // the group.
        if (!a) {
            return std::nullopt;
        }
        accounts.push_back(std::move(*a));
    }
    // Points into accounts, which must not grow from here on. With several lines for one user id,
    // the first counts.
    const Account* own = nullptr;
    for (const auto& a : accounts) {
        if (a.user == user) {
            own = &a;
            break;
        }
    }
    if (own == nullptr) {
        return std::nullopt;
    }
    for (const auto& a : accounts) {
        // A primary group is set in the user file and need not show in the group's member list, so
        // both are checked. Another name with the same user id is no other user.
        if (a.user != user && a.group == own->group) {
            return std::nullopt;
        }
    }
    bool listed = false;
    for (const auto line : lines_of(*groups)) {
        if (line.empty()) {
            continue;
        }
        const auto g = group_line(line);
        if (!g) {
            return std::nullopt;
        }
        // Lines of other groups are skipped only after they parsed. Several lines with this id
        // must each pass.
        if (g->id != own->group) {
            continue;
        }
        if (g->name != own->name) {
            return std::nullopt;
        }
        std::size_t start = 0;
        while (true) {
            const auto end = g->members.find(',', start);
            const auto item = g->members.substr(
                start, end == std::string_view::npos ? std::string_view::npos : end - start);
            // Items are compared untrimmed: "ann," passes for ann because the empty item is
            // ignored, but " ann" is refused.
            if (!item.empty() && item != own->name) {
                return std::nullopt;
            }
            if (end == std::string_view::npos) {
                break;
            }
            start = end + 1;
        }
        listed = true;
    }
    // A group id without a line in the group file proves nothing about its members.
    if (!listed) {
        return std::nullopt;
    }
    return own->group;
}

}  // namespace pelko_desktop::agent::trust
