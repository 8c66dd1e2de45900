#pragma once

// Whether a key name is about secrets. A name is split into lower-case words
// (camel case, separators and accents undone) and judged by those words, so
// DB_PASSWORD, dbPassword and db-password are judged alike.

#include <string>
#include <string_view>
#include <vector>

namespace hub::fleet::events::redaction::names {

enum class Secrecy {
    Plain,   // not about secrets
    Holder,  // a container of credentials: everything below is secret but metadata
    Secret,  // a secret itself
};

// The lower-case ASCII words of a name; a final plural "s" is dropped.
std::vector<std::string> words(std::string_view name);

// The words joined without separator (API_Key and apiKeys both give apikey).
std::string normalise(std::string_view name);
// What normalise gives, from the name's words when they are at hand.
std::string joined(const std::vector<std::string>& words);

// A name whose last word names a bound (min, max, length, count, size,
// limit, ttl, timeout...) or a place (file, path, dir) is Plain, unless it
// names a private key.
Secrecy secrecy(std::string_view name);

}  // namespace hub::fleet::events::redaction::names
