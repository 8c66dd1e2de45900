/*
 * Converts a certificate fingerprint between text and its 32 bytes. parse cuts the text into
 * pieces first and checks them afterwards, so both accepted forms share one set of checks.
 */
#include "fingerprint.hpp"

#include <vector>

#include "text.hpp"

namespace hub::fingerprint {

using text::hex_value;

std::optional<CertificateFingerprint> CertificateFingerprint::parse(std::string_view text) {
    std::vector<std::string_view> pieces;
    if (text.find(':') != std::string_view::npos) {
        std::size_t start = 0;
        for (;;) {
            auto colon = text.find(':', start);
            // After the last colon the length is npos minus start, which substr cuts to the rest
            // of the text.
            pieces.push_back(text.substr(start, colon - start));
            if (colon == std::string_view::npos) {
                break;
            }
            start = colon + 1;
        }
    } else {
        // An odd length leaves a last piece of one digit: 63 digits make 32 pieces, and the size
        // check below rejects the last.
        for (std::size_t i = 0; i < text.size(); i += 2) {
            pieces.push_back(text.substr(i, 2));
        }
    }
    if (pieces.size() != 32) {
        return std::nullopt;
    }
    CertificateFingerprint out;
    for (std::size_t i = 0; i < 32; ++i) {
        const auto p = pieces[i];
        if (p.size() != 2) {
            return std::nullopt;
        }
        int hi = hex_value(p[0]);
        int lo = hex_value(p[1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string CertificateFingerprint::rendered(std::optional<char> separator) const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // 32 bytes take 64 digits, and 31 separators bring that to 95.
    out.reserve(separator ? 95 : 64);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && separator) {
            out.push_back(*separator);
        }
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xf]);
    }
    return out;
}

}  // namespace hub::fingerprint
