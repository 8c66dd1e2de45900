#pragma once

// Removes secrets from free text by their form: key files, credentials in
// addresses, authorization schemes, secret-named pairs and JSON web tokens
// become "[redacted]"; everything else is copied byte for byte.

#include <string>
#include <string_view>

namespace hub::fleet::events::redaction::text {

std::string redact_text(std::string_view text);

}  // namespace hub::fleet::events::redaction::text
