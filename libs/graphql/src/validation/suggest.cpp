/*
 * Ranks known names by how close they are to a misspelt one and words the result as a hint. The
 * input sets its own tolerance; options beyond it are dropped, and the rest are sorted by
 * distance, with ties broken by a name order that understands numbers. The wording step takes
 * names in the order given, so it relies on its caller to put the best first. The returned views
 * point at the caller's option strings, which must outlive them.
 */
#include "validation/suggest.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace graphql::validation {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values other than EOF, so a byte above 127 must pass
    // through unsigned char first.
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edit distance with adjacent swaps counted as one edit, or -1 when above
// `threshold`.
int distance(std::string_view input, const std::string& input_lower, std::string_view option,
             int threshold) {
    if (input == option)
        return 0;
    const std::string option_lower = lower(option);
    if (option_lower == input_lower)
        return 1;
    std::string_view a = option_lower;
    std::string_view b = input_lower;
    if (a.size() < b.size())
        std::swap(a, b);
    const int an = static_cast<int>(a.size());
    const int bn = static_cast<int>(b.size());
    if (an - bn > threshold)
        return -1;
    // Three rolling rows are enough: a cell looks one row back for ordinary edits and two rows
    // back for a swap.
    std::array<std::vector<int>, 3> rows;
    for (auto& r : rows)
        r.assign(bn + 1, 0);
    for (int j = 0; j <= bn; ++j)
        rows[0][j] = j;
    for (int i = 1; i <= an; ++i) {
        auto& up = rows[(i - 1) % 3];
        auto& current = rows[i % 3];
        int smallest = current[0] = i;
        for (int j = 1; j <= bn; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            int cell = std::min({up[j] + 1, current[j - 1] + 1, up[j - 1] + cost});
            // A swap: with a = "name" and b = "nmae", the cell at i = 3, j = 3 takes the value at
            // i = 1, j = 1, which is 0, plus one.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                cell = std::min(cell, rows[(i - 2) % 3][j - 2] + 1);
            }
            smallest = std::min(smallest, cell);
            current[j] = cell;
        }
        if (smallest > threshold)
            return -1;
    }
    const int d = rows[an % 3][bn];
    return d <= threshold ? d : -1;
}

// Orders names with runs of digits compared by their numeric value.
bool natural_less(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ie = i;
            std::size_t je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie])))
                ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je])))
                ++je;
            const auto na = std::stoull(std::string(a.substr(i, ie - i)));
            const auto nb = std::stoull(std::string(b.substr(j, je - j)));
            if (na != nb)
                return na < nb;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    // At least one name has run out: if the other has text left, the shorter sorts first, and two
    // that end together count as equal.
    return a.size() - i < b.size() - j;
}

}  // namespace

std::vector<std::string_view> suggestion_list(std::string_view input,
                                              const std::vector<std::string_view>& options) {
    const std::string input_lower = lower(input);
    // Longer inputs tolerate more edits: 4 letters allow 4 * 4 / 10 + 1 = 2, and 10 letters allow
    // 5.
    const int threshold = static_cast<int>(input.size() * 4 / 10) + 1;
    std::vector<std::pair<int, std::string_view>> found;
    for (auto option : options) {
        const int d = distance(input, input_lower, option, threshold);
        if (d >= 0)
            found.emplace_back(d, option);
    }
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
        if (x.first != y.first)
            return x.first < y.first;
        return natural_less(x.second, y.second);
    });
    std::vector<std::string_view> out;
    out.reserve(found.size());
    for (auto& [d, name] : found)
        out.push_back(name);
    return out;
}

std::string did_you_mean(const std::vector<std::string_view>& suggestions,
                         std::string_view phrase) {
    if (suggestions.empty())
        return {};
    constexpr std::size_t max_suggestions = 5;
    std::string out = " Did you mean ";
    if (!phrase.empty()) {
        out += phrase;
        out += ' ';
    }
    auto quoted = [](std::string_view s) { return "\"" + std::string(s) + "\""; };
    if (suggestions.size() == 1)
        return out + quoted(suggestions[0]) + "?";
    if (suggestions.size() == 2)
        return out + quoted(suggestions[0]) + " or " + quoted(suggestions[1]) + "?";
    const std::size_t n = std::min(max_suggestions, suggestions.size());
    // n is at least 3 here; with seven suggestions, four are written with commas and the fifth
    // follows "or".
    for (std::size_t i = 0; i + 1 < n; ++i)
        out += quoted(suggestions[i]) + ", ";
    return out + "or " + quoted(suggestions[n - 1]) + "?";
}

}  // namespace graphql::validation
