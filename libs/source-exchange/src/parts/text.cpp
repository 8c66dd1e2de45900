/*
 * Checks free text, input names, and lists of labels and inputs. Single values pass through their
 * own parse first; the list makers then take ownership of parts already checked and add only the
 * rules that concern the list as a whole.
 */
#include "source_exchange/parts/text.hpp"

namespace source_exchange::parts {

// Both limits are inclusive, and a least of 0 lets the empty text through. The breaks flag decides
// whether line breaks are accepted.
#define SOURCE_EXCHANGE_BOUNDED(Name, least, most, breaks, refusal)     \
    std::expected<Name, PartError> Name::parse(std::string_view text) { \
        if (!is_bounded(text, least, most, breaks)) {                   \
            return std::unexpected(refusal);                            \
        }                                                               \
        return Name(std::string(text));                                 \
    }

SOURCE_EXCHANGE_BOUNDED(Title, 1, 256, false, PartError::Title)
SOURCE_EXCHANGE_BOUNDED(Text, 1, 65536, true, PartError::BodyText)
SOURCE_EXCHANGE_BOUNDED(StatusDescription, 0, 140, false, PartError::StatusDescription)
SOURCE_EXCHANGE_BOUNDED(Label, 1, 50, false, PartError::Label)
SOURCE_EXCHANGE_BOUNDED(InputValue, 0, 1024, true, PartError::InputValue)

std::expected<InputName, PartError> InputName::parse(std::string_view text) {
    if (text.empty() || text.size() > 100) {
        return std::unexpected(PartError::InputName);
    }
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_')) {
            return std::unexpected(PartError::InputName);
        }
    }
    return InputName(std::string(text));
}

std::expected<Labels, PartError> Labels::make(std::vector<Label> labels) {
    // Only the count is limited: an empty list passes, and repeated labels are kept.
    if (labels.size() > 20) {
        return std::unexpected(PartError::Label);
    }
    return Labels(std::move(labels));
}

std::expected<Labels, PartError> labels_of(const std::vector<std::string>& texts) {
    std::vector<Label> checked;
    checked.reserve(texts.size());
    for (const auto& t : texts) {
        auto label = Label::parse(t);
        // The first bad label ends the work, so no partial list is returned. A list that is too
        // long gives the same error value, but from Labels::make.
        if (!label) {
            return std::unexpected(label.error());
        }
        checked.push_back(std::move(*label));
    }
    return Labels::make(std::move(checked));
}

std::expected<Inputs, PartError> Inputs::make(std::vector<Pair> pairs) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            // Names are compared byte for byte, so "Name" and "name" may stand together, while a
            // repeated name refuses the whole list whatever its values are.
            if (pairs[i].first.text() == pairs[j].first.text()) {
                return std::unexpected(PartError::Inputs);
            }
        }
    }
    if (pairs.size() > 25) {
        return std::unexpected(PartError::Inputs);
    }
    return Inputs(std::move(pairs));
}

}  // namespace source_exchange::parts
