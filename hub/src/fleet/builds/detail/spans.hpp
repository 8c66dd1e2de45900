#pragma once

// The stretches of a line that a reading found secret, and the line with
// each of them put as the marker, the readings of passwords share.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hub::fleet::builds::detail {

struct Span {
    std::size_t begin;
    std::size_t end;
};

// `text` with each span, given in any order, replaced by `marker`; a span
// that overlaps one before it stands in that one's marker.
std::string masked(std::string_view text, std::vector<Span> spans, std::string_view marker);

}  // namespace hub::fleet::builds::detail
