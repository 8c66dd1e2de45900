#pragma once

// The secrets of an HTTP check as an operator enters them, their split from
// the stored settings, and the one JSON text they are sealed as. Every value
// is held in a Secret from the moment it is parsed until it is sealed, and
// wiped on every path that drops it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fleet/checks/config/http.hpp"
#include "fleet/checks/config/rules.hpp"
#include "fleet/credentials/secret.hpp"

namespace hub::fleet::checks::config::secrets {

using credentials::secret::Secret;
using http::HttpConfig;

struct EnteredHeader {
    std::string name;
    Secret value;  // every value, secret header or not, until it is split
};

namespace credentials_kind {
struct None {};
struct Basic {
    std::string username;
    Secret password;
};
struct Bearer {
    Secret token;
};
}  // namespace credentials_kind

using HttpCredentials =
    std::variant<credentials_kind::None, credentials_kind::Basic, credentials_kind::Bearer>;

struct HttpSecrets {
    std::optional<Secret> password;
    std::optional<Secret> bearer_token;
    // The values of the headers stored without one, in their order.
    std::vector<Secret> headers;

    bool empty() const { return !password && !bearer_token && headers.empty(); }

    // {"password":...,"bearer_token":...,"headers":[...]}, compact, written
    // into one buffer reserved once at the largest size it can need.
    Secret encode() const;
    // The text back; (Invalid, "secrets") for anything unreadable. The bytes
    // stay the caller's to wipe.
    static std::expected<HttpSecrets, rules::Problem> decode(std::span<const std::uint8_t> bytes);
};

struct HttpSplit;

struct HttpInput {
    // The settings of HttpConfig; its headers and auth are filled by split.
    HttpConfig settings;
    std::vector<EnteredHeader> headers;
    HttpCredentials credentials;

    // Takes the input over whole: on success the secrets move into the
    // result, on failure everything gathered is wiped.
    static std::expected<HttpSplit, rules::Problem> split(HttpInput input);
};

struct HttpSplit {
    HttpConfig config;
    HttpSecrets secrets;
};

}  // namespace hub::fleet::checks::config::secrets
