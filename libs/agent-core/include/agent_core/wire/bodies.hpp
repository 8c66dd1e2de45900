#pragma once

// The enrolment and renewal bodies and their replies. Readers take the body
// bytes and give the record or nothing; writers give compact JSON.

#include <optional>
#include <string>
#include <string_view>

#include "agent_core/wire.hpp"
#include "agent_core/wire/secrets.hpp"
#include "json/value.hpp"

namespace agent_core::wire {

struct EnrolRequest {
    EnrolmentCode code;
};

// {"code": an enrolment code}, other members skipped.
std::optional<EnrolRequest> read_enrol(std::string_view body);
// The "code" field: a JSON string that is an enrolment code. The string read
// is wiped whether or not it was one.
std::optional<EnrolmentCode> read_code(json::Value& value);

// A record without fields: any object, or an empty array.
bool read_renew(std::string_view body);

struct Enrolled {
    Uuid device;
    std::string device_name;
    std::string_view token;  // the new token's text, held by the caller
    Instant expires_at;
};

struct Renewed {
    std::string_view token;
    Instant expires_at;
};

// The reply bodies hold a token: the caller wipes them once sent.
SecretText write(const Enrolled& reply);
SecretText write(const Renewed& reply);

}  // namespace agent_core::wire
