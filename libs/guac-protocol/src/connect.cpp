// Argument values and the time-zone form.

#include "guac_protocol/connect.hpp"

#include "wipe.hpp"

namespace guac_protocol {

// The old values are zeroed before the container is replaced, since assignment would free their
// strings uncleared. The self check stops a self-move from wiping the values it is meant to keep.
ArgValues& ArgValues::operator=(ArgValues&& other) noexcept {
    if (this != &other) {
        wipe();
        values_ = std::move(other.values_);
    }
    return *this;
}

ArgValues::~ArgValues() {
    wipe();
}

void ArgValues::wipe() {
    for (auto& [name, value] : values_) {
        detail::wipe(value);
    }
    values_.clear();
}

// A repeated name keeps a single entry with the latest value, and the old text is zeroed before
// the new one replaces it.
void ArgValues::set(std::string name, std::string value) {
    auto found = values_.find(name);
    if (found != values_.end()) {
        detail::wipe(found->second);
        found->second = std::move(value);
        return;
    }
    values_.emplace(std::move(name), std::move(value));
}

// The pointer leads into values_, so it must not be used after a wipe or an assignment.
const std::string* ArgValues::find(std::string_view name) const {
    auto found = values_.find(name);
    return found == values_.end() ? nullptr : &found->second;
}

namespace connect {

bool is_zone_name(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!letter(text.front())) {
        return false;
    }
    char previous = '\0';
    for (char c : text) {
        const bool ok =
            letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '/' || c == '_';
        // previous catches an empty path segment: "Europe//Paris" is refused at its second slash.
        if (!ok || (c == '/' && previous == '/')) {
            return false;
        }
        previous = c;
    }
    return text.back() != '/';
}

}  // namespace connect

}  // namespace guac_protocol
