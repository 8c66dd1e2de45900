#pragma once

// The rules of web interfaces: the address rule, which the suggestions also
// put every HTTP check's URL through, the label rule, the fingerprint an
// operator accepts, and the address comparisons that decide whether a pin
// survives and whether there is a certificate to pin.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "fingerprint.hpp"
#include "fleet/web_interfaces/model.hpp"
#include "url/url.hpp"

namespace hub::fleet::web_interfaces::rules {

inline constexpr std::size_t kUrlBytes = 2048;
inline constexpr std::size_t kLabelCharacters = 100;

struct ParsedUrl {
    std::string text;  // trimmed, otherwise exactly as typed
    url::Url url;
};

// One problem on the path "url" when the text is no http(s) address with a
// host and without user info or fragment.
std::expected<ParsedUrl, api_errors::FieldError> parse_url(std::string_view text);

// The host as the URL Standard writes it, cut to the label's length.
std::string host_label(const url::Url& u);

// The input ready to store, or its problems: the URL's first, then the
// label's. An absent or blank label becomes the URL's host.
std::expected<NewInterface, std::vector<api_errors::FieldError>> validate(
    const WebInterfaceInput& input);

// 64 hexadecimal digits, or 32 pairs between colons, read untrimmed; one
// problem on the path "fingerprintSha256" otherwise.
std::expected<fingerprint::CertificateFingerprint, api_errors::FieldError> fingerprint(
    std::string_view text);

// Both texts URLs with one scheme, host and port (a missing port being the
// scheme's default).
bool same_origin(std::string_view a, std::string_view b);

// The text is a URL whose scheme is https.
bool is_https(std::string_view text);

}  // namespace hub::fleet::web_interfaces::rules
