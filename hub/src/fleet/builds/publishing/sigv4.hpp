#pragma once

// AWS Signature Version 4 as the release bucket takes it: the percent
// encoding, the canonical query and headers, the credential scope and the
// signature of one request, over keys that are wiped once used. Nothing here
// can fail on any text.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"

namespace hub::fleet::builds::publishing::sigv4 {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What is signed: the path unencoded ("/", the bucket, "/", the key), the
// query and the headers as the caller gives them.
struct Request {
    std::string method;
    std::string host;
    std::string path;
    Pairs query;
    Pairs headers;
};

// The signing parameters; the two keys are borrowed from the bucket.
struct Keys {
    std::string_view access_key_id;
    std::string_view secret_access_key;
    std::string_view region = "auto";
    std::string_view service = "s3";
};

// The marker of a payload that is not hashed (presigned uploads).
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// 32 bytes as 64 lower-case hexadecimal digits.
std::string hex(std::span<const std::uint8_t, 32> bytes);
// The SHA-256 of the bytes, in hex.
std::string sha256_hex(std::string_view bytes);
// HMAC-SHA256 of `data` under `key`.
std::array<std::uint8_t, 32> hmac(std::span<const std::uint8_t> key, std::string_view data);

// Letters, digits and "-._~" stay, "/" stays only with `keep_slash`, every
// other byte becomes "%XX" in upper-case hex.
std::string encode(std::string_view text, bool keep_slash);

// "20240131T235959Z", the instant in UTC to the second.
std::string amz_date(clock::Instant now);
// "20240131/auto/s3/aws4_request".
std::string scope(const Keys& keys, clock::Instant now);

// Names and values encoded (slashes too), sorted by name then value, joined
// as name=value with "&".
std::string canonical_query(const Pairs& pairs);

// The header block ("name:value\n" per header, host included, names in
// lower case, values with their white space runs made one space) and the
// signed-header list ("a;b;host").
struct CanonicalHeaders {
    std::string block;
    std::string signed_headers;
};
CanonicalHeaders canonical_headers(const Request& request);

// The signature in hex over the request and the payload hash at `now`. The
// intermediate keys are wiped.
std::string signature(const Keys& keys, const Request& request, std::string_view payload_hash,
                      clock::Instant now);

}  // namespace hub::fleet::builds::publishing::sigv4
