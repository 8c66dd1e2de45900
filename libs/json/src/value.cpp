/*
 * Keeps JSON numbers as their written text and objects as a list of members in order.
 * Number::from_text takes only what detail::number_kind accepts, and the to_ methods convert that
 * text on demand, giving nullopt where an integer does not fit. Object lookups scan the list from
 * the front. wipe walks a whole value tree and hands its strings, keys and number texts to
 * detail::wipe_text.
 */
#include "json/value.hpp"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "detail.hpp"

namespace json {

std::optional<Number> Number::from_text(std::string_view text) {
    auto kind = detail::number_kind(text);
    if (!kind) {
        return std::nullopt;
    }
    return Number(std::string(text), *kind);
}

Number Number::integer(std::int64_t value) {
    // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters each,
    // so to_chars cannot run out of room and its error code is left unread.
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return Number(std::string(buffer, end), NumberKind::Integer);
}

Number Number::integer(std::uint64_t value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return Number(std::string(buffer, end), NumberKind::Integer);
}

std::optional<std::uint64_t> Number::to_uint64() const {
    // "-0" is refused here for its sign, while to_int64 reads it as 0. "1.0" is refused for its
    // kind, although its value is whole.
    if (kind_ != NumberKind::Integer || text_.starts_with('-')) {
        return std::nullopt;
    }
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), out);
    // Overflow does not wrap: 18446744073709551616 gives result_out_of_range and so nullopt.
    if (ec != std::errc() || end != text_.data() + text_.size()) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::int64_t> Number::to_int64() const {
    if (kind_ != NumberKind::Integer) {
        return std::nullopt;
    }
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), out);
    if (ec != std::errc() || end != text_.data() + text_.size()) {
        return std::nullopt;
    }
    return out;
}

double Number::to_double() const {
    // strtod follows the locale's decimal point; from_chars does not.
    double out = 0;
#if defined(__cpp_lib_to_chars)
    auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), out);
    // from_chars leaves out untouched on a range error, so without this branch 1e400 would come
    // back as 0.
    if (ec == std::errc::result_out_of_range) {
        return std::strtod(text_.c_str(), nullptr);  // +-inf or a denormal's 0
    }
#else
    // libc++ 16 (the fuzz targets' library) reads no doubles with from_chars:
    // strtod in the C locale instead.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    out = strtod_l(text_.c_str(), nullptr, c_locale);
#endif
    return out;
}

// Returns the first match, which decides the result when an object holds a key twice. The pointer
// goes stale once insert makes the vector grow.
const Value* Object::find(std::string_view key) const {
    for (const auto& m : members_) {
        if (m.key == key) {
            return &m.value;
        }
    }
    return nullptr;
}

Value* Object::find(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

bool Object::insert(std::string key, Value value) {
    if (contains(key)) {
        return false;
    }
    members_.push_back(Member{std::move(key), std::move(value)});
    return true;
}

std::optional<Object> Object::from_members(std::vector<Member> members) {
    // Sorting views of the keys brings equal ones side by side and leaves the members in their
    // given order. This avoids the scan over all members that insert makes for each key.
    std::vector<std::string_view> keys;
    keys.reserve(members.size());
    for (const auto& m : members) {
        keys.push_back(m.key);
    }
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
        return std::nullopt;
    }
    Object out;
    out.members_ = std::move(members);
    return out;
}

// Order counts: {"a":1,"b":2} and {"b":2,"a":1} are not equal.
bool operator==(const Object& a, const Object& b) {
    return a.members_ == b.members_;
}

// Recurses once per nesting level. Containers keep their number of members, and null and bool
// values stay as they are.
void wipe(Value& value) {
    if (auto* s = value.if_string()) {
        detail::wipe_text(*s);
    } else if (auto* a = value.if_array()) {
        for (auto& v : *a) {
            wipe(v);
        }
    } else if (auto* o = value.if_object()) {
        for (auto& m : *o) {
            detail::wipe_text(m.key);
            wipe(m.value);
        }
    } else if (auto* n = value.if_number()) {
        NumberAccess::wipe(*n);
    }
}

}  // namespace json

namespace json {

void NumberAccess::wipe(Number& n) {
    detail::wipe_text(n.text_);
}

namespace detail {

std::optional<NumberKind> number_kind(std::string_view t) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            ++i;
        }
        return i - from;
    };
    if (i < t.size() && t[i] == '-') {
        ++i;
    }
    std::size_t first = i;
    std::size_t whole = digits();
    // Refuses an empty text, a lone "-" and leading zeros: "01" has whole == 2 and starts with
    // '0', while "0" has whole == 1 and passes.
    if (whole == 0 || (whole > 1 && t[first] == '0')) {
        return std::nullopt;
    }
    NumberKind kind = NumberKind::Integer;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (digits() == 0) {
            return std::nullopt;
        }
        kind = NumberKind::Decimal;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return std::nullopt;
        }
        // An exponent outranks a fraction: "2.5E-2" is first marked Decimal, then Exponent.
        kind = NumberKind::Exponent;
    }
    if (i != t.size()) {
        return std::nullopt;
    }
    return kind;
}

}  // namespace detail
}  // namespace json
