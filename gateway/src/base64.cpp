// Base64 through libsodium's original variant.

#include "base64.hpp"

#include <sodium.h>

#include "secret.hpp"

namespace gateway::base64 {

std::string encode(std::string_view bytes) {
    // The length counts a terminating NUL: 2 bytes give 4 characters plus the NUL, so n is 5 and
    // the text is cut to 4.
    const std::size_t n = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(n, '\0');
    sodium_bin2base64(out.data(), n, reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(n - 1);  // the terminating NUL
    return out;
}

bool decode_into(std::string_view text, std::string& out) {
    if (text.size() % 4 != 0) {
        return false;
    }
    const std::size_t start = out.size();
    // Room for the most the text can hold: "TQ==" reserves 3 bytes, decodes to 1, and the rest is
    // cut off at the end.
    out.resize(start + text.size() / 4 * 3);
    std::size_t len = 0;
    const char* end = nullptr;
    const int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data() + start),
                                     out.size() - start, text.data(), text.size(), nullptr, &len,
                                     &end, sodium_base64_VARIANT_ORIGINAL);
    // libsodium can stop early at a character it does not know and still return 0, so the end
    // pointer must have reached the end of the text.
    if (rc != 0 || end != text.data() + text.size()) {
        // Wiped before shrinking, because resize leaves the bytes in memory.
        wipe(out.data() + start, out.size() - start);
        out.resize(start);
        return false;
    }
    out.resize(start + len);
    return true;
}

}  // namespace gateway::base64
