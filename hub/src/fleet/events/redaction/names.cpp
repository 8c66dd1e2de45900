/*
 * Splits a key name into plain lower-case words and sorts it into one of three secrecy classes.
 * The name is decomposed, cut at separators and case changes, and then tested both as single words
 * and as one joined string. In `secrecy` the first rule that matches wins, so the order of the
 * rules is part of their meaning: moving one changes how names that fit several are judged.
 */
#include "fleet/events/redaction/names.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

namespace hub::fleet::events::redaction::names {

namespace {

std::vector<UChar32> decomposed(std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    auto source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    // If the normaliser is missing or fails, the name is judged as it came, accents included.
    icu::UnicodeString out = U_SUCCESS(status) ? nfkd->normalize(source, status) : source;
    if (U_FAILURE(status)) {
        out = source;
    }
    std::vector<UChar32> chars;
    for (int32_t i = 0; i < out.length();) {
        UChar32 c = out.char32At(i);
        i += U16_LENGTH(c);
        // Decomposition turns an accented letter into the letter and a mark. A mark left in would
        // end the word: "pïn" would give "pi" and "n" and miss the whole-word test for "pin".
        if ((U_GET_GC_MASK(c) & U_GC_M_MASK) != 0) {
            continue;
        }
        chars.push_back(c);
    }
    return chars;
}

bool upper(UChar32 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && u_isupper(c));
}
bool lower(UChar32 c) {
    return (c >= 'a' && c <= 'z') || (c >= 0xAA && u_islower(c));
}

// The ASCII letters and digits of the character's full lower-case form.
std::string lowered_ascii(UChar32 c) {
    std::string kept;
    if (c < 0x80) {
        char a = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        if ((a >= 'a' && a <= 'z') || (a >= '0' && a <= '9')) {
            kept.push_back(a);
        }
        return kept;
    }
    icu::UnicodeString s(c);
    s.toLower();
    for (int32_t i = 0; i < s.length(); ++i) {
        UChar u = s.charAt(i);
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) {
            kept.push_back(static_cast<char>(u));
        }
    }
    return kept;
}

bool contains(std::string_view n, std::string_view part) {
    return n.find(part) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> words(std::string_view name) {
    auto chars = decomposed(name);
    std::vector<std::string> out;
    std::string word;
    bool after_lower_or_digit = false;
    auto end_word = [&] {
        if (!word.empty()) {
            out.push_back(std::move(word));
            // A moved-from string has unspecified content, so it is cleared before the next word
            // starts.
            word.clear();
        }
    };
    for (std::size_t i = 0; i < chars.size(); ++i) {
        UChar32 c = chars[i];
        bool is_upper = upper(c);
        if (is_upper) {
            bool next_lower = i + 1 < chars.size() && lower(chars[i + 1]);
            // A capital starts a word after a lower-case letter or digit (dbPassword), or when a
            // lower-case letter follows it: APIKey gives "api" and "key", since only the K has one
            // after it.
            if (after_lower_or_digit || next_lower) {
                end_word();
            }
        }
        auto kept = lowered_ascii(c);
        // A character without an ASCII letter or digit acts as a separator; several in a row add
        // no empty words.
        if (kept.empty()) {
            end_word();
            after_lower_or_digit = false;
            continue;
        }
        word += kept;
        after_lower_or_digit = !is_upper;
    }
    end_word();
    if (!out.empty()) {
        auto& last = out.back();
        // Only the last word loses its "s", and a double "s" stays, so that "pass" is still found
        // as a word.
        if (last.ends_with('s') && !last.ends_with("ss")) {
            last.pop_back();
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& words) {
    std::string n;
    for (const auto& w : words) {
        n += w;
    }
    return n;
}

std::string normalise(std::string_view name) {
    return joined(words(name));
}

Secrecy secrecy(std::string_view name) {
    auto w = words(name);
    const std::string n = joined(w);
    // A pin beside a certificate word is not taken for a secret: cert_pin ends as Plain, while
    // user_pin is Secret.
    bool pin_counts = !contains(n, "cert") && !contains(n, "tls") && !contains(n, "spki");
    // Comes before the last-word rule, so that privateKeyPath is Secret although it ends in
    // "path".
    if (contains(n, "key") && (contains(n, "private") || contains(n, "priv"))) {
        return Secrecy::Secret;
    }
    // Otherwise a name is about what its last word names: PASSWORD_MIN_LENGTH
    // is a length and TOKEN_FILE a file, whatever the words before them say.
    static constexpr std::array<std::string_view, 22> bound_or_place = {
        "min",     "max",  "minimum", "maximum",  "length",    "len",    "count",    "size",
        "limit",   "ttl",  "timeout", "lifetime", "age",       "expiry", "interval", "retry",
        "attempt", "file", "path",    "dir",      "directory", "folder"};
    if (!w.empty() &&
        std::find(bound_or_place.begin(), bound_or_place.end(), w.back()) != bound_or_place.end()) {
        return Secrecy::Plain;
    }
    static constexpr std::array<std::string_view, 21> secret_parts = {
        "password",     "passwd",        "passphrase", "passcode",    "secret",     "token",
        "jwt",          "authorization", "cookie",     "bearer",      "privatekey", "privkey",
        "authkey",      "basicauth",     "proxyauth",  "keymaterial", "totp",       "otpauth",
        "recoverycode", "backupcode",    "mfacode"};
    // Searched in the joined name, so a part is found across word borders too: pass_word matches
    // "password".
    for (auto part : secret_parts) {
        if (contains(n, part)) {
            return Secrecy::Secret;
        }
    }
    static constexpr std::array<std::string_view, 6> secret_words = {"otp", "pem", "pass",
                                                                     "pwd", "pw",  "psk"};
    // These are short enough to turn up inside harmless words, so they must be whole words:
    // "compass" and "shipping" do not match.
    for (const auto& x : w) {
        if (std::find(secret_words.begin(), secret_words.end(), x) != secret_words.end() ||
            (x == "pin" && pin_counts)) {
            return Secrecy::Secret;
        }
    }
    // Must precede the rule for a last word "key", which would make hostKey and authorized_keys
    // Secret.
    if (n.size() >= 7) {
        for (std::string_view end : {"hostkey", "publickey", "nodekey", "authorizedkey"}) {
            if (n.ends_with(end)) {
                return Secrecy::Plain;
            }
        }
    }
    if (!w.empty() && w.back() == "key") {
        return Secrecy::Secret;
    }
    // Catches names written without a border, such as "apikey", which is a single word and so not
    // equal to "key".
    for (std::string_view end : {"apikey", "sshkey", "accesskey", "signingkey", "encryptionkey"}) {
        if (n.ends_with(end)) {
            return Secrecy::Secret;
        }
    }
    if (contains(n, "credential") || std::find(w.begin(), w.end(), "cred") != w.end()) {
        // A credential's id only points at it: credentialId is Plain, credentials a Holder.
        if (!w.empty() && w.back() == "id") {
            return Secrecy::Plain;
        }
        return Secrecy::Holder;
    }
    return Secrecy::Plain;
}

}  // namespace hub::fleet::events::redaction::names
