#pragma once

// The stored settings of an HTTP check: what is requested and how the answer
// is judged. It never holds a secret: secret header values, the Basic
// password and the bearer token are split off and sealed apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/checks/config/document.hpp"
#include "fleet/checks/config/rules.hpp"
#include "json/value.hpp"

namespace hub::fleet::checks::config::http {

enum class HttpMethod : std::uint8_t { Get, Head, Post, Put, Patch, Delete, Options };

// "GET", ...: the stored and audited text.
std::string_view name(HttpMethod method);

struct HttpHeader {
    std::string name;
    // Absent exactly when the name is a secret header: its value is sealed.
    std::optional<std::string> value;

    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct StatusRange {
    std::uint16_t from = 200;
    std::uint16_t to = 299;

    friend bool operator==(const StatusRange&, const StatusRange&) = default;
};

enum class AuthKind : std::uint8_t { None, Basic, Bearer };

struct HttpAuth {
    AuthKind kind = AuthKind::None;
    std::string username;  // Basic only

    friend bool operator==(const HttpAuth&, const HttpAuth&) = default;
};

// The sign-in object {"kind":"BASIC","username":...}, also written into the
// binding of sealed secrets.
json::Value write_auth(const HttpAuth& auth);
Read<HttpAuth> read_auth(const json::Value& value);

struct HttpConfig {
    std::string url;
    HttpMethod method = HttpMethod::Get;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;
    std::uint8_t maxRedirects = 10;
    std::vector<StatusRange> acceptedStatus{StatusRange{}};
    std::optional<std::string> keyword;
    std::optional<std::string> jsonQuery;
    std::optional<std::string> jsonExpected;
    HttpAuth auth;
    bool verifyTls = true;
    std::uint32_t timeoutMs = 10000;

    // Puts the members beside "type" in the check's document.
    void serialize(json::Object& document) const;
    // Reads the members of a document whose "type" is "http".
    static Read<HttpConfig> deserialize(const json::Object& document);

    rules::Verdict validate() const;
    rules::Verdict validate_body_checks() const;

    friend bool operator==(const HttpConfig&, const HttpConfig&) = default;
};

}  // namespace hub::fleet::checks::config::http
