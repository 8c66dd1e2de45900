#include "fleet/retention/model.hpp"

namespace hub::fleet::retention::model {

namespace {

constexpr std::array<std::string_view, 4> stored_words = {"heartbeats", "metrics", "events",
                                                          "deliveries"};
constexpr std::array<std::string_view, 4> api_names = {"HEARTBEATS", "METRICS", "EVENTS",
                                                       "DELIVERIES"};

std::optional<Subject> find(const std::array<std::string_view, 4>& names, std::string_view text) {
    for (Subject s : subjects) {
        if (names[index(s)] == text) {
            return s;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view stored(Subject s) {
    return stored_words[index(s)];
}

std::string_view api_name(Subject s) {
    return api_names[index(s)];
}

std::optional<Subject> from_stored(std::string_view text) {
    return find(stored_words, text);
}

std::optional<Subject> from_api_name(std::string_view name) {
    return find(api_names, name);
}

}  // namespace hub::fleet::retention::model
