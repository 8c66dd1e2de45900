#pragma once

// The HTTP probe: one request with the check's headers and sign-in, the
// redirects it allows followed by the probe itself (every hop judged by the
// address policy, secrets kept to the check's own origin), and the answer
// judged by its status, a keyword and a JSON value.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fleet/checks/config/http.hpp"
#include "fleet/checks/config/secrets.hpp"
#include "fleet/checks/probe/env.hpp"
#include "fleet/checks/probe/outcome.hpp"
#include "outgoing/client.hpp"
#include "url/url.hpp"

namespace hub::fleet::checks::probe::http {

// The body is read no further than this for the keyword and JSON tests.
inline constexpr std::size_t body_limit = 1024 * 1024;

// An http or https URL with a host, whose host, when an address literal,
// the policy permits; a name is judged when it is resolved.
bool url_permitted(const url::Url& u, const targets::AddressPolicy& policy);

// Whether a redirect to `next` may be followed, given the URLs requested so
// far in the chain (the first one included): nothing to follow it, else
// TooManyRedirects, InsecureRedirect or NotPermitted.
std::optional<outcome::Failure> redirect_refusal(const url::Url& next,
                                                 std::span<const url::Url> earlier,
                                                 unsigned max_redirects, bool secrets_attached,
                                                 const targets::AddressPolicy& policy);

// The JSON test on the body: nothing when it passes.
std::optional<outcome::Failure> check_json(std::string_view body, std::string_view pointer,
                                           const std::optional<std::string>& expected);

// An error of the client as a failure: an operating system's error by its
// kind, anything else (TLS refusals included) "the request failed".
outcome::Failure classify(const outgoing::Error& e);

// `secrets` may be null; they stay the caller's.
boost::asio::awaitable<outcome::ProbeResult> probe(config::http::HttpConfig config, ProbeEnv env,
                                                   const config::secrets::HttpSecrets* secrets);

}  // namespace hub::fleet::checks::probe::http
