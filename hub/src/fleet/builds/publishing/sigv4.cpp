/*
 * Computes the signature of one bucket request from nothing but the keys, the request, the payload
 * hash and the instant. signature() builds the canonical request with encode, canonical_query and
 * canonical_headers, hashes it into the string to sign, and signs that with a key derived through
 * chained HMACs. The receiver rebuilds the same text from the request it gets, so one byte of
 * difference in order, case or encoding makes the signatures differ. What is sent must therefore
 * match what was signed, with a date taken from the same instant.
 */
#include "fleet/builds/publishing/sigv4.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>

#include "fleet/credentials/secret.hpp"

namespace hub::fleet::builds::publishing::sigv4 {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Folds ASCII letters alone, whatever the locale; other bytes pass unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value's words joined by single spaces.
std::string squeezed(std::string_view value) {
    std::string out;
    std::size_t at = 0;
    while (at < value.size()) {
        // With "  a  b " the first word runs from 2 to 3 and the second from 5 to 6; from 6 on
        // only white space is left, so the loop ends with "a b". A value of white space alone
        // gives the empty text.
        const std::size_t start = value.find_first_not_of(kSpace, at);
        if (start == std::string_view::npos) {
            break;
        }
        std::size_t end = value.find_first_of(kSpace, start);
        if (end == std::string_view::npos) {
            end = value.size();
        }
        if (!out.empty()) {
            out += ' ';
        }
        out.append(value.substr(start, end - start));
        at = end;
    }
    return out;
}

// A key the chain wipes when it is replaced or dropped.
struct ChainKey {
    std::array<std::uint8_t, 32> bytes{};
    ~ChainKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string date_of(clock::Instant now) {
    return amz_date(now).substr(0, 8);
}

}  // namespace

std::string hex(std::span<const std::uint8_t, 32> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return hex(digest);
}

std::array<std::uint8_t, 32> hmac(std::span<const std::uint8_t> key, std::string_view data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &length);
    return out;
}

std::string encode(std::string_view text, bool keep_slash) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // The byte is made unsigned before it is formatted: 0xC3 held in a signed char is negative
        // and would not print as %C3.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (keep_slash && c == '/')) {
            out += ch;
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string amz_date(clock::Instant now) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day ymd{day};
    // With the whole days taken off, what is left is the time of day, so the hours stay within 0
    // to 23.
    const std::chrono::hh_mm_ss time{seconds - day};
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::string scope(const Keys& keys, clock::Instant now) {
    return fmt::format("{}/{}/{}/aws4_request", date_of(now), keys.region, keys.service);
}

std::string canonical_query(const Pairs& pairs) {
    Pairs encoded;
    encoded.reserve(pairs.size());
    for (const auto& [name, value] : pairs) {
        encoded.emplace_back(encode(name, false), encode(value, false));
    }
    // Sorting comes after encoding because encoding changes the byte order: "a-" sorts before "a/"
    // as given, but "a%2F" sorts before "a-" once encoded.
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) {
            out += '&';
        }
        out += name;
        // The sign is written for an empty value too, so a name without a value still ends in "=".
        out += '=';
        out += value;
    }
    return out;
}

CanonicalHeaders canonical_headers(const Request& request) {
    Pairs pairs;
    pairs.reserve(request.headers.size() + 1);
    for (const auto& [name, value] : request.headers) {
        std::string folded = name;
        std::transform(folded.begin(), folded.end(), folded.begin(), lower);
        pairs.emplace_back(std::move(folded), squeezed(value));
    }
    // The host comes from its own field and is added here, so a caller that also lists it among
    // the headers would have it signed twice.
    pairs.emplace_back("host", request.host);
    std::stable_sort(pairs.begin(), pairs.end());
    CanonicalHeaders out;
    for (const auto& [name, value] : pairs) {
        out.block += name;
        out.block += ':';
        out.block += value;
        out.block += '\n';
        if (!out.signed_headers.empty()) {
            out.signed_headers += ';';
        }
        out.signed_headers += name;
    }
    return out;
}

std::string signature(const Keys& keys, const Request& request, std::string_view payload_hash,
                      clock::Instant now) {
    const CanonicalHeaders headers = canonical_headers(request);
    // The header block already ends in a line break and the format adds another, which gives the
    // empty line the standard wants before the signed-header list. The payload hash goes in as
    // given, so the unsigned marker works here as well as a digest.
    const std::string canonical = fmt::format(
        "{}\n{}\n{}\n{}\n{}\n{}", request.method, encode(request.path, true),
        canonical_query(request.query), headers.block, headers.signed_headers, payload_hash);
    // The date and the scope come from the same `now`; two clock readings around midnight could
    // name different days.
    const std::string to_sign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date(now),
                                            scope(keys, now), sha256_hex(canonical));

    std::string first = "AWS4";
    first.append(keys.secret_access_key);
    ChainKey date;
    date.bytes =
        hmac({reinterpret_cast<const std::uint8_t*>(first.data()), first.size()}, date_of(now));
    // This text holds the secret key itself, and it is needed no more once the date key exists.
    credentials::secret::wipe_buffer(first);
    ChainKey region;
    region.bytes = hmac(date.bytes, keys.region);
    ChainKey service;
    service.bytes = hmac(region.bytes, keys.service);
    ChainKey signing;
    signing.bytes = hmac(service.bytes, "aws4_request");
    const std::array<std::uint8_t, 32> signed_bytes = hmac(signing.bytes, to_sign);
    return hex(signed_bytes);
}

}  // namespace hub::fleet::builds::publishing::sigv4
