#pragma once

// Whether the loopback port of an address read as https answers in plain
// HTTP, so that a client can say to use the address with http:// where it
// would say that nothing answers, and the other way round. Nothing goes
// there but a TLS greeting and, when that draws no TLS answer, one request
// for /health.

#include <cstdint>
#include <optional>
#include <string_view>

namespace outgoing::plain_http {

// The port of exactly "https://127.0.0.1", 443, or of "https://127.0.0.1:"
// and one to five digits, 1-65535.
std::optional<std::uint16_t> https_loopback_port(std::string_view origin);

// What the first bytes a server sent are: the start of a TLS record, of an
// HTTP response, or anything else (nothing included).
enum class Answer { Tls, Http, Other };
Answer read_answer(std::string_view first);

// Blocks: a TLS greeting to 127.0.0.1 at `port`; when no TLS record comes
// back, a plain request too. True when either draws an HTTP response.
bool answers_plain_http(std::uint16_t port);

// Blocks: a TLS greeting to 127.0.0.1 at `port`, and nothing more. True when
// a TLS record comes back: the port serves https, not the plain HTTP that
// was asked of it.
bool answers_tls(std::uint16_t port);

}  // namespace outgoing::plain_http
