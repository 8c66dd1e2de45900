#pragma once

// The hub's own GitHub App: its name and manifest, the paths of GitHub's
// registration pages and API calls, and the readers of the conversion and
// installation replies. Paths are relative: the caller joins them to the web
// origin (pages) or the API origin (API calls).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "source_exchange/exchange.hpp"
#include "source_exchange/registration.hpp"

namespace provider_github::registration {

namespace manifest {

// "pelko-" and the first ten characters of the bytes' base32, lower case.
std::string name(std::span<const std::uint8_t, 7> bytes);

// The placeholder hook address of `ManifestHook::Placeholder`, on a
// reserved example domain: it never receives a delivery.
inline constexpr std::string_view placeholder_hook = "https://example.com/pelko/hook";

// Compact JSON, the keys of every object in ascending byte order.
std::string manifest(const source_exchange::ManifestInput& input);

}  // namespace manifest

namespace paths {

// 1 to 39 bytes of ASCII letters, digits and "-", no "-" first, last or
// twice in a row.
bool is_login(std::string_view text);

std::optional<std::string> form_path(std::optional<std::string_view> organisation);
std::string install_path(std::string_view slug);
std::string settings_path(const source_exchange::AppOwner* owner,
                          std::optional<std::string_view> slug);
std::string conversion_path(std::string_view code);
std::string installation_path(std::string_view installation_id);

inline constexpr std::string_view installations_path = "/app/installations";

}  // namespace paths

namespace converted {

// The conversion reply; the key text in the parsed reply is wiped before it
// is dropped, whatever the outcome.
std::expected<source_exchange::Converted, source_exchange::Problem> parse_converted(
    std::string_view body);

}  // namespace converted

namespace installation {

std::expected<source_exchange::Installation, source_exchange::Problem> parse_installation(
    std::string_view body);
std::expected<std::vector<source_exchange::Installation>, source_exchange::Problem>
parse_installations(std::string_view body);

}  // namespace installation

}  // namespace provider_github::registration
