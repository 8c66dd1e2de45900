#pragma once

// The check forms: the parsed create and update inputs made into a new check
// or a change, every value left out filled with its type's default, numbers
// that cannot be held refused, identifiers read and a push check's token
// drawn. Every problem is collected, so one answer names every bad field;
// ranges, names and addresses are judged later (preparation and the store).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api_errors.hpp"
#include "fleet/checks/config/definition.hpp"
#include "fleet/checks/graphql/input.hpp"
#include "fleet/checks/graphql/settings.hpp"
#include "ids.hpp"

namespace hub::fleet::checks::model {

struct NewCheck {
    ids::DeviceId device;
    std::optional<ids::CheckId> parent;
    std::string name;  // as sent: trimmed and judged by the API
    Definition definition;
    // A group's members, each once, in the order sent.
    std::vector<ids::CheckId> children;
    std::uint32_t intervalSeconds = 60;
    std::uint8_t retries = 3;
    std::uint32_t retryIntervalSeconds = 20;
    std::uint32_t degradedThresholdMs = 1000;
    bool invert = false;
};

}  // namespace hub::fleet::checks::model

namespace hub::fleet::checks::graphql::form {

using api_errors::FieldError;
using ids::CheckId;

inline constexpr std::size_t max_children = 100;

// A push check that still needs its token.
struct PushRequest {};

struct Draft {
    std::variant<model::Definition, PushRequest> value;
    std::vector<CheckId> children;  // a group's
};

// 32 bytes of the system's entropy as unpadded URL-safe base64 (43
// characters); nothing when the entropy source fails.
std::optional<std::string> fresh_push_token();
using TokenSource = std::function<std::optional<std::string>()>;

struct FormError {
    std::vector<FieldError> fields;  // in the order found
    bool token_failed = false;       // the token source failed: an internal error
};

struct Keep {};
struct Remove {};
using ParentForm = std::variant<Keep, Remove, CheckId>;

struct UpdateForm {
    ParentForm parent = Keep{};
    std::optional<std::string> name;
    std::optional<model::Definition> definition;
    std::optional<std::vector<CheckId>> children;  // with a group's definition
    bool new_token = false;                        // a push definition drew one
    settings::Settings settings;
    std::optional<bool> invert;

    bool is_empty() const;
};

std::expected<model::NewCheck, FormError> create(input::CreateShape shape,
                                                 const TokenSource& token);
std::expected<UpdateForm, FormError> update(input::UpdateShape shape, const TokenSource& token);

// One member of the configuration input; the first refusal ends it.
std::expected<Draft, FieldError> config(input::ConfigShape shape);

ParentForm parent(const input::ParentChange& sent, std::vector<FieldError>& errors);

namespace snmp {
std::expected<Draft, FieldError> snmp(input::SnmpShape shape);
}

}  // namespace hub::fleet::checks::graphql::form
