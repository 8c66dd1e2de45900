/*
 * Parses JSON and reads typed fields out of one record. A Reader matches the wanted keys to
 * pointers into the value once, on opening, and its getters then look fields up there. Failures
 * are not reported call by call: they clear ok_, the getter returns a default, and the caller must
 * check ok() before using anything it read. The Reader holds pointers and not copies, so the JSON
 * value must outlive it.
 */
#include "provider_github/record/read.hpp"

#include <algorithm>
#include <iterator>

#include "encoding/date_time.hpp"
#include "json/read.hpp"

namespace provider_github::record {

namespace {

// Whether an object read with repeats kept holds any key twice.
bool has_repeat(const json::Object& object) {
    // Fewer than two members cannot repeat a key.
    if (object.size() < 2) {
        return false;
    }
    // A record of GitHub's has a dozen keys or so: comparing each pair takes
    // less than the sorted copy, which every record of a listing would make.
    if (object.size() <= 16) {
        for (auto i = object.begin(); i != object.end(); ++i) {
            for (auto j = std::next(i); j != object.end(); ++j) {
                if (i->key == j->key) {
                    return true;
                }
            }
        }
        return false;
    }
    std::vector<std::string_view> keys;
    keys.reserve(object.size());
    for (const auto& member : object) {
        keys.push_back(member.key);
    }
    // Sorting puts equal keys side by side, so adjacent_find sees any repeat. The views point into
    // the object, which is not changed meanwhile.
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

}  // namespace

std::optional<json::Value> document(std::string_view body, Repeats repeats) {
    json::ReadOptions options;
    // The parser lets repeated keys through only under LastCounts, where Reader::open then keeps
    // the last one.
    options.repeated_keys = repeats == Repeats::LastCounts;
    auto value = json::parse(body, options);
    if (!value) {
        return std::nullopt;
    }
    return std::move(*value);
}

std::optional<std::string> as_text(const json::Value& v) {
    if (const auto* s = v.if_string()) {
        return *s;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> as_whole(const json::Value& v) {
    if (const auto* n = v.if_number()) {
        return n->to_uint64();
    }
    return std::nullopt;
}

std::optional<std::int64_t> as_integer(const json::Value& v) {
    if (const auto* n = v.if_number()) {
        return n->to_int64();
    }
    return std::nullopt;
}

std::optional<bool> as_boolean(const json::Value& v) {
    if (const auto* b = v.if_bool()) {
        return *b;
    }
    return std::nullopt;
}

// Text that is not a readable date gives nullopt, just as a value of another type does, so the
// getters treat both as failures.
std::optional<Instant> as_time(const json::Value& v) {
    if (const auto* s = v.if_string()) {
        return encoding::read_date_time(*s);
    }
    return std::nullopt;
}

Reader::Reader(const json::Value& value, std::initializer_list<std::string_view> keys,
               Repeats repeats) {
    open(value, keys, repeats);
}

Reader::Reader(json::Value&& value, std::initializer_list<std::string_view> keys, Repeats repeats)
    : taking_(true) {
    open(value, keys, repeats);
}

void Reader::open(const json::Value& value, std::initializer_list<std::string_view> keys,
                  Repeats repeats) {
    // Short key lists use the arrays inside the Reader and so need no allocation. The keys are
    // copied either way, as the initializer list's own array does not outlive the constructor
    // call; the characters they view must live on, as literals do.
    if (keys.size() <= few) {
        std::copy(keys.begin(), keys.end(), few_keys_.begin());
        keys_ = std::span<const std::string_view>(few_keys_.data(), keys.size());
        slots_ = std::span<const json::Value*>(few_slots_.data(), keys.size());
    } else {
        more_keys_.assign(keys.begin(), keys.end());
        more_slots_.assign(keys.size(), nullptr);
        // The spans are set only after the vectors are filled, since growing a vector would leave
        // them pointing at freed memory.
        keys_ = more_keys_;
        slots_ = more_slots_;
    }
    open(value, repeats);
}

Reader::Reader(const json::Value& value, std::vector<std::string_view> keys, Repeats repeats)
    : more_keys_(std::move(keys)) {
    more_slots_.assign(more_keys_.size(), nullptr);
    keys_ = more_keys_;
    slots_ = more_slots_;
    open(value, repeats);
}

void Reader::open(const json::Value& value, Repeats repeats) {
    if (const auto* array = value.if_array()) {
        // An array is matched by position: with keys "id" and "name", [5, "x"] gives id 5 and name
        // "x". One with more items than keys fails.
        if (array->size() > keys_.size()) {
            ok_ = false;
            return;
        }
        for (std::size_t i = 0; i < array->size(); ++i) {
            slots_[i] = &(*array)[i];
        }
        return;
    }
    const auto* object = value.if_object();
    if (object == nullptr) {
        ok_ = false;
        return;
    }
    // Checked before any slot is filled, over all members and not just the wanted keys.
    if (repeats == Repeats::Refused && has_repeat(*object)) {
        ok_ = false;
        return;
    }
    for (const auto& member : *object) {
        const auto at = std::find(keys_.begin(), keys_.end(), member.key);
        // Members that were not asked for are ignored. A repeated key overwrites its slot, so the
        // last one counts.
        if (at != keys_.end()) {
            slots_[static_cast<std::size_t>(at - keys_.begin())] = &member.value;
        }
    }
}

// Returns null both for a key the Reader was not opened with and for one the record lacks. A JSON
// null that is present comes back as a value, and ok_ is left alone.
const json::Value* Reader::find(std::string_view key) const {
    const auto at = std::find(keys_.begin(), keys_.end(), key);
    if (at == keys_.end()) {
        return nullptr;
    }
    return slots_[static_cast<std::size_t>(at - keys_.begin())];
}

// For required fields: a missing key and a JSON null both count as failure.
const json::Value* Reader::present(std::string_view key) {
    const json::Value* v = find(key);
    if (v == nullptr || v->is_null()) {
        ok_ = false;
        return nullptr;
    }
    return v;
}

// For optional fields: a missing key and a JSON null both read as absent, without a failure.
const json::Value* Reader::maybe(std::string_view key) const {
    const json::Value* v = find(key);
    return v == nullptr || v->is_null() ? nullptr : v;
}

namespace {

template <class T, class F>
T required(Reader& r, const json::Value* v, F read) {
    // No fail call is needed here, because present has already recorded the missing field.
    if (v == nullptr) {
        return T{};
    }
    auto one = read(*v);
    if (!one) {
        r.fail();
        return T{};
    }
    return std::move(*one);
}

// Absence is fine, but a value of the wrong type is still a failure: "draft": "yes" fails an
// optional boolean instead of reading as absent.
template <class T, class F>
std::optional<T> optional(Reader& r, const json::Value* v, F read) {
    if (v == nullptr) {
        return std::nullopt;
    }
    auto one = read(*v);
    if (!one) {
        r.fail();
    }
    return one;
}

}  // namespace

std::optional<std::string> Reader::taken(const json::Value* v) {
    // Gives nullopt for a borrowed value or a non-string, and the caller then falls back to the
    // copying path, which also records a wrong type. After a move the string in the document is
    // spent, so a key should be read as text only once.
    if (!taking_ || v == nullptr || v->if_string() == nullptr) {
        return std::nullopt;
    }
    // The value was handed over as not needed afterwards, and so was never
    // const itself.
    return std::move(*const_cast<json::Value*>(v)->if_string());
}

std::string Reader::text(std::string_view key) {
    const json::Value* v = present(key);
    if (auto out = taken(v)) {
        return std::move(*out);
    }
    return required<std::string>(*this, v, as_text);
}

std::uint64_t Reader::whole(std::string_view key) {
    return required<std::uint64_t>(*this, present(key), as_whole);
}

std::int64_t Reader::integer(std::string_view key) {
    return required<std::int64_t>(*this, present(key), as_integer);
}

bool Reader::boolean(std::string_view key) {
    return required<bool>(*this, present(key), as_boolean);
}

Instant Reader::time(std::string_view key) {
    return required<Instant>(*this, present(key), as_time);
}

const json::Value& Reader::value(std::string_view key) {
    // A shared null stands in for a missing field, so the returned reference is valid even after a
    // failure.
    static const json::Value kNull;
    const json::Value* v = present(key);
    return v == nullptr ? kNull : *v;
}

std::optional<std::string> Reader::optional_text(std::string_view key) {
    const json::Value* v = maybe(key);
    if (auto out = taken(v)) {
        return out;
    }
    return optional<std::string>(*this, v, as_text);
}

std::optional<std::uint64_t> Reader::optional_whole(std::string_view key) {
    return optional<std::uint64_t>(*this, maybe(key), as_whole);
}

std::optional<std::int64_t> Reader::optional_integer(std::string_view key) {
    return optional<std::int64_t>(*this, maybe(key), as_integer);
}

std::optional<bool> Reader::optional_boolean(std::string_view key) {
    return optional<bool>(*this, maybe(key), as_boolean);
}

std::optional<Instant> Reader::optional_time(std::string_view key) {
    return optional<Instant>(*this, maybe(key), as_time);
}

}  // namespace provider_github::record
