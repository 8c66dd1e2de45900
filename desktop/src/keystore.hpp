#pragma once

// Hub tokens in the Secret Service: one item per hub origin, with the
// attributes service ("app.pelko.desktop", ".builder" for builder tokens,
// ".mark" for the device mark the hub gave at a sign-in) and account (the
// origin as given, once it passed the origin test).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelko_desktop::keystore {

enum class Error { Unavailable, Denied, Empty, Origin, Failed, Caller };

std::string_view code(Error error);
std::string_view message(Error error);

enum class Kind { Access, Builder, Mark };

inline constexpr std::string_view access_service = "app.pelko.desktop";
inline constexpr std::string_view builder_service = "app.pelko.desktop.builder";
// Kept through sign-out: the hub serves this computer's next sign-ins first.
inline constexpr std::string_view mark_service = "app.pelko.desktop.mark";

// An https origin with a lower-case host and an optional port, or
// http://127.0.0.1 with one to five port digits.
bool origin_accepted(std::string_view origin);

// All three block while the Secret Service works.
std::expected<std::optional<std::string>, Error> read_token(Kind kind, std::string_view origin);
std::expected<void, Error> write_token(Kind kind, std::string_view origin, std::string_view token);
std::expected<void, Error> clear_token(Kind kind, std::string_view origin);

// Deletes the two entries older versions kept the updater key in.
std::expected<void, Error> forget_updater_key();

}  // namespace pelko_desktop::keystore
