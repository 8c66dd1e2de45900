#pragma once

// Texts of GitHub changes: titles, bodies, descriptions, labels and workflow
// inputs, each a bounded text of its own size.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "source_exchange/parts.hpp"
#include "source_exchange/parts/names.hpp"

namespace source_exchange::parts {

SOURCE_EXCHANGE_TEXT_PART(Title, std::string_view text);
SOURCE_EXCHANGE_TEXT_PART(Text, std::string_view text);
SOURCE_EXCHANGE_TEXT_PART(StatusDescription, std::string_view text);
SOURCE_EXCHANGE_TEXT_PART(Label, std::string_view text);
SOURCE_EXCHANGE_TEXT_PART(InputName, std::string_view text);
SOURCE_EXCHANGE_TEXT_PART(InputValue, std::string_view text);

// At most 20 labels, repeats allowed.
class Labels {
  public:
    static std::expected<Labels, PartError> make(std::vector<Label> labels);
    const std::vector<Label>& items() const { return items_; }
    friend bool operator==(const Labels&, const Labels&) = default;

  private:
    explicit Labels(std::vector<Label> items) : items_(std::move(items)) {}
    std::vector<Label> items_;
};

// Checks each text as a label, in order, then the list.
std::expected<Labels, PartError> labels_of(const std::vector<std::string>& texts);

// At most 25 pairs, no name twice (byte for byte).
class Inputs {
  public:
    using Pair = std::pair<InputName, InputValue>;
    static std::expected<Inputs, PartError> make(std::vector<Pair> pairs);
    const std::vector<Pair>& items() const { return items_; }
    friend bool operator==(const Inputs&, const Inputs&) = default;

  private:
    explicit Inputs(std::vector<Pair> items) : items_(std::move(items)) {}
    std::vector<Pair> items_;
};

}  // namespace source_exchange::parts
