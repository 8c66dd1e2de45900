#pragma once

// The variation sequences Unicode registers: its standardized ones and the
// emoji ones, embedded at build time from the Unicode Character Database.

#include <compare>
#include <span>

namespace cli::mcp::detail {

struct VariationSequence {
    char32_t base;
    char32_t selector;

    auto operator<=>(const VariationSequence&) const = default;
};

// Every registered sequence once, sorted by base, then selector.
std::span<const VariationSequence> variation_sequences();

}  // namespace cli::mcp::detail
