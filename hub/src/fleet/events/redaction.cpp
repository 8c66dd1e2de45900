/*
 * Walks a JSON value recursively and swaps secrets for a marker, keeping the shape around them.
 * `redact` sends strings to the text redaction, arrays through itself and objects to
 * `redact_fields`. There a field whose text names a secret hides its siblings; without one, each
 * key's secrecy picks the treatment. Under a credential holder the default turns round:
 * `redact_holder` replaces what it does not recognise, and hands metadata back to `redact`. Values
 * are moved in and returned, with no state kept between calls.
 */
#include "fleet/events/redaction.hpp"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <string>
#include <vector>

namespace hub::fleet::events::redaction {

namespace {

namespace json = boost::json;
using names::Secrecy;

json::value replaced() {
    return json::value(json::string(replacement));
}

json::value redact_holder(json::value value);

// `out` is set even when the number misses the range lo to hi, so it counts only after a true
// result.
bool two_digits(std::string_view s, std::size_t at, int lo, int hi, int& out) {
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') {
        return false;
    }
    out = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return out >= lo && out <= hi;
}

// An RFC 3339 date-time with its offset, such as 2026-12-15T12:00:00.5Z.
bool rfc3339(std::string_view s) {
    // The shortest form, ending in Z, has 20 characters; this also keeps the fixed indexes below,
    // up to 18, within the text.
    if (s.size() < 20) {
        return false;
    }
    for (std::size_t i : {0u, 1u, 2u, 3u}) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    int year = std::stoi(std::string(s.substr(0, 4)));
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (s[4] != '-' || !two_digits(s, 5, 1, 12, month) || s[7] != '-' ||
        !two_digits(s, 8, 1, 31, day)) {
        return false;
    }
    // February has 29 here and the leap test then refuses that day in other years: 2026-02-29
    // fails, 2028-02-29 passes. `month` is known to be 1 to 12 by now, so the index holds.
    static constexpr std::array<int, 12> days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > days[month - 1] || (month == 2 && day == 29 && !leap)) {
        return false;
    }
    if ((s[10] != 'T' && s[10] != 't') || !two_digits(s, 11, 0, 23, hour) || s[13] != ':' ||
        !two_digits(s, 14, 0, 59, minute) || s[16] != ':' || !two_digits(s, 17, 0, 60, second)) {
        return false;
    }
    std::size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            ++i;
        }
        if (i == start) {
            return false;
        }
    }
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        return i + 1 == s.size();
    }
    // Exactly six characters must be left, as in +02:00, which also bounds the reads at i and i +
    // 3.
    int oh = 0, om = 0;
    return i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && two_digits(s, i + 1, 0, 23, oh) &&
           s[i + 3] == ':' && two_digits(s, i + 4, 0, 59, om);
}

// Picks the scalars that stay readable under a holder: a timestamp under whatever key, or a value
// under a listed key. Keys are compared normalised, so storedAt and stored_at both match storedat.
// Containers are refused, so that `redact_holder` descends into them instead.
bool is_metadata(std::string_view key, const json::value& value) {
    if (value.is_array() || value.is_object()) {
        return false;
    }
    if (value.is_string() && rfc3339(value.get_string())) {
        return true;
    }
    static constexpr std::array<std::string_view, 11> keys = {
        "id",        "kind",      "type",      "username",   "storedat",   "createdat",
        "updatedat", "rotatedat", "expiresat", "lastusedat", "fingerprint"};
    auto n = names::normalise(key);
    return std::find(keys.begin(), keys.end(), n) != keys.end();
}

// A whole object or array collapses into one marker, and null becomes the marker too.
json::value secret_value(json::value value) {
    return value.is_bool() ? std::move(value) : replaced();
}

// With id 7, user "bob" and active true under a holder, the id stays as metadata, the flag as a
// boolean, and "bob" is replaced because nothing vouches for it.
json::value redact_holder(json::value value) {
    switch (value.kind()) {
        case json::kind::array:
            for (auto& v : value.get_array()) {
                v = redact_holder(std::move(v));
            }
            return value;
        case json::kind::object:
            for (auto& kv : value.get_object()) {
                // Secrecy is tested before metadata: a token whose value happens to be a timestamp
                // is still replaced.
                if (names::secrecy(kv.key()) == Secrecy::Secret) {
                    kv.value() = secret_value(std::move(kv.value()));
                } else if (is_metadata(kv.key(), kv.value())) {
                    kv.value() = redact(std::move(kv.value()));
                } else {
                    kv.value() = redact_holder(std::move(kv.value()));
                }
            }
            return value;
        case json::kind::bool_:
            return value;
        default:
            return replaced();
    }
}

// An authentication method's name may stay; anything else under "auth" is
// taken for a secret.
json::value redact_auth(json::value value) {
    if (value.is_array() || value.is_object()) {
        return redact_holder(std::move(value));
    }
    if (value.is_bool()) {
        return value;
    }
    if (value.is_string()) {
        static constexpr std::array<std::string_view, 11> methods = {
            "password", "key",   "publickey", "privatekey",          "none",    "token",
            "totp",     "basic", "agent",     "keyboardinteractive", "kerberos"};
        auto n = names::normalise(value.get_string());
        // Both sides are normalised because that drops a final "s": "kerberos" becomes "kerbero"
        // and would not match the list entry as written.
        for (auto m : methods) {
            if (n == names::normalise(m)) {
                return value;
            }
        }
    }
    return replaced();
}

// Judges each piece between dots and slashes by itself, and a holder's name counts as well:
// "/auth/token" is secret through its piece "token". Empty pieces have no words and are plain.
bool label_is_secret(std::string_view text) {
    std::size_t from = 0;
    for (;;) {
        auto cut = text.find_first_of("./", from);
        auto piece = text.substr(from, cut == std::string_view::npos ? text.npos : cut - from);
        if (names::secrecy(piece) != Secrecy::Plain) {
            return true;
        }
        if (cut == std::string_view::npos) {
            return false;
        }
        from = cut + 1;
    }
}

// Handles objects where one field names what another holds. With name "DB_PASSWORD" and value "x",
// the key "value" is plain, yet the name makes it a secret: the name stays and "x" is replaced.
json::value redact_fields(json::object object) {
    // Keys in ascending byte order decide which label is the first.
    std::vector<std::string_view> keys;
    for (const auto& kv : object) {
        keys.push_back(kv.key());
    }
    // Sorted, so that the order in which the fields were inserted cannot change which label stays
    // readable.
    std::sort(keys.begin(), keys.end());
    bool has_name = false;
    bool has_value = false;
    bool has_op = false;
    for (auto k : keys) {
        auto n = names::normalise(k);
        has_name = has_name || n == "name";
        has_value = has_value || n == "value";
        has_op = has_op || n == "op";
    }
    // A name is a label only beside a value; elsewhere it is an ordinary field.
    bool pair = has_name && has_value;
    // A path points at a value only in an operation or beside the value;
    // elsewhere it names a file, whose name says nothing of the fields
    // beside it (a transfer of server.key keeps its size and outcome).
    bool pointer = has_op || has_value;
    std::optional<std::string> label;
    for (auto k : keys) {
        auto n = names::normalise(k);
        bool is_label = n == "key" || (n == "path" && pointer) || n == "field" || n == "setting" ||
                        n == "property" || (n == "name" && pair);
        if (!is_label) {
            continue;
        }
        const auto& v = object.at(k);
        if (!v.is_string()) {
            continue;
        }
        if (label_is_secret(v.get_string())) {
            label = std::string(k);
            break;
        }
    }
    for (auto& kv : object) {
        std::string_view key = kv.key();
        auto& v = kv.value();
        // Only the label and the operation stay readable. A second label field is replaced like
        // the other siblings, booleans excepted.
        if (label) {
            if (key == *label || names::normalise(key) == "op") {
                v = redact(std::move(v));
            } else {
                v = secret_value(std::move(v));
            }
            continue;
        }
        // Must come before the switch: `secrecy` finds "auth" alone plain, which would leave its
        // value to the text redaction.
        if (names::normalise(key) == "auth") {
            v = redact_auth(std::move(v));
            continue;
        }
        switch (names::secrecy(key)) {
            case Secrecy::Plain:
                v = redact(std::move(v));
                break;
            case Secrecy::Holder:
                v = redact_holder(std::move(v));
                break;
            case Secrecy::Secret:
                v = secret_value(std::move(v));
                break;
        }
    }
    return json::value(std::move(object));
}

}  // namespace

boost::json::value redact(boost::json::value value) {
    switch (value.kind()) {
        case json::kind::string:
            return json::value(json::string(redact_text(value.get_string())));
        case json::kind::array:
            for (auto& v : value.get_array()) {
                v = redact(std::move(v));
            }
            return value;
        case json::kind::object:
            return redact_fields(std::move(value.get_object()));
        // Numbers, booleans and null stay: only their key or a label beside them can mark them as
        // secret.
        default:
            return value;
    }
}

}  // namespace hub::fleet::events::redaction
