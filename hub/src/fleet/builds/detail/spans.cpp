/*
 * Replaces the given stretches of a line with a marker in one pass over the spans sorted by where
 * they begin.
 */
#include "fleet/builds/detail/spans.hpp"

#include <algorithm>

namespace hub::fleet::builds::detail {

std::string masked(std::string_view text, std::vector<Span> spans, std::string_view marker) {
    if (spans.empty()) {
        return std::string(text);
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    std::size_t copied = 0;
    for (const Span& span : spans) {
        // With spans 2 to 6 and 4 to 9, the second only moves `copied` to 9, so one marker covers
        // both.
        if (span.begin < copied) {
            copied = std::max(copied, span.end);
            continue;
        }
        out.append(text.substr(copied, span.begin - copied));
        out.append(marker);
        copied = span.end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace hub::fleet::builds::detail
