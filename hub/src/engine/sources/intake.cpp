#include "engine/sources/intake.hpp"

#include <algorithm>

namespace hub::engine::sources {

std::string display(const IntakeError& e) {
    if (const auto* refused = std::get_if<IntakeError::Refused>(&e.kind)) {
        return "the records were refused: " + refused->reason;
    }
    return "database error";
}

Registry::Registry(std::vector<Declaration> declarations, std::vector<SharedIntake> intakes)
    : lists_(std::make_shared<const Lists>(Lists{std::move(declarations), std::move(intakes)})) {}

const Declaration* Registry::declaration(std::string_view key) const {
    for (const auto& d : lists_->declarations) {
        if (d.key == key) {
            return &d;
        }
    }
    return nullptr;
}

bool Registry::consumer_on(std::string_view source, const extensions::OnSet& on) const {
    for (const auto& intake : lists_->intakes) {
        if (intake->source() == source && on.contains(intake->extension())) {
            return true;
        }
    }
    return false;
}

std::vector<extensions::Key> Registry::consumers(std::string_view source) const {
    std::vector<extensions::Key> out;
    for (const auto& intake : lists_->intakes) {
        if (intake->source() == source &&
            std::find(out.begin(), out.end(), intake->extension()) == out.end()) {
            out.push_back(intake->extension());
        }
    }
    return out;
}

std::vector<SharedIntake> Registry::intakes_of(std::string_view source) const {
    std::vector<SharedIntake> out;
    for (const auto& intake : lists_->intakes) {
        if (intake->source() == source) {
            out.push_back(intake);
        }
    }
    return out;
}

}  // namespace hub::engine::sources
