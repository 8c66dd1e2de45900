#include "fleet/trust/observations.hpp"

#include "scalars.hpp"

namespace hub::fleet::trust::observations {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

Endpoint Endpoint::make(std::string_view host, std::uint16_t port) {
    const std::string_view text = trimmed(host);
    // Only the plain literal forms count as addresses: brackets, a zone
    // index or a leading zero keep the text as it was written, lowered.
    if (auto address = scalars::parse_ip(text)) {
        return Endpoint{scalars::print_ip(*address), port};
    }
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return Endpoint{std::move(lowered), port};
}

}  // namespace hub::fleet::trust::observations
