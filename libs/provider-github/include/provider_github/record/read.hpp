#pragma once

// Reading GitHub's reply records by one set of rules: keys a record does not
// list are ignored; a listed key given twice, a value of the wrong JSON type
// or a missing required key makes the record unreadable; an optional key may
// be missing or null; unsigned fields take non-negative whole numbers only.
// A record may also come as a JSON array of its values in the order of its
// keys, and then reads the same way.
//
//     record::Reader r(value, {"id", "login", "site_admin"});
//     User u{r.whole("id"), r.text("login"), r.optional_boolean("site_admin")};
//     if (!r.ok()) return std::nullopt;

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace provider_github::record {

using Instant = std::chrono::system_clock::time_point;

// What counts of a key given twice in one object: a refusal (the rule), or
// the later value (for the few records read from a body parsed with
// `json::ReadOptions::repeated_keys`).
enum class Repeats : std::uint8_t { Refused, LastCounts };

// A whole reply body as one JSON value (white space around it allowed), read
// strictly: with `Repeats::Refused` no object anywhere may hold a key twice;
// with `Repeats::LastCounts` objects keep repeats for their readers to settle.
std::optional<json::Value> document(std::string_view body, Repeats repeats = Repeats::Refused);

// Single values by the rules, for list elements and the like.
std::optional<std::string> as_text(const json::Value& v);
std::optional<std::uint64_t> as_whole(const json::Value& v);  // 0 to 2^64 - 1
std::optional<std::int64_t> as_integer(const json::Value& v);
std::optional<bool> as_boolean(const json::Value& v);
// A string holding an RFC 3339 date-time with its offset, as a UTC instant.
std::optional<Instant> as_time(const json::Value& v);

// One record being read. Each read of a key gives the value, or a default
// and marks the record unreadable; `ok()` tells at the end.
// What a reading callable gives inside its std::optional.
template <class F>
using Read = typename std::invoke_result_t<F&, const json::Value&>::value_type;

class Reader {
  public:
    // `keys` are the record's keys in their order (the order of the array
    // form); they must outlive the reader. Any value that is neither an
    // object nor an array of at most that many values is unreadable; an
    // array's missing last values read as missing keys.
    Reader(const json::Value& value, std::initializer_list<std::string_view> keys,
           Repeats repeats = Repeats::Refused);
    Reader(const json::Value& value, std::vector<std::string_view> keys,
           Repeats repeats = Repeats::Refused);
    // A reader of a value that is not needed afterwards: `text` and
    // `optional_text` take the strings out of it instead of copying them.
    Reader(json::Value&& value, std::initializer_list<std::string_view> keys,
           Repeats repeats = Repeats::Refused);
    // It points into itself.
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool ok() const { return ok_; }
    // Marks the record unreadable, for a check of the caller's own.
    void fail() { ok_ = false; }

    // The value under a listed key: nullptr when the key is missing; a JSON
    // null stays a null value.
    const json::Value* find(std::string_view key) const;

    // Required keys: missing, null or of another type is unreadable.
    std::string text(std::string_view key);
    std::uint64_t whole(std::string_view key);
    std::int64_t integer(std::string_view key);
    bool boolean(std::string_view key);
    Instant time(std::string_view key);
    // Any JSON value but null, as it is.
    const json::Value& value(std::string_view key);

    // Optional keys: missing or null reads as none; another type is
    // unreadable.
    std::optional<std::string> optional_text(std::string_view key);
    std::optional<std::uint64_t> optional_whole(std::string_view key);
    std::optional<std::int64_t> optional_integer(std::string_view key);
    std::optional<bool> optional_boolean(std::string_view key);
    std::optional<Instant> optional_time(std::string_view key);

    // A nested record read by `read` (a callable taking the JSON value and
    // giving a std::optional), required or optional.
    template <class F>
    auto record(std::string_view key, F&& read) -> Read<F>;
    template <class F>
    auto optional_record(std::string_view key, F&& read)
        -> std::invoke_result_t<F&, const json::Value&>;

    // A list whose elements are each read by `read`: required (an array
    // must be there), optional (missing or null reads as none), or with a
    // default (missing reads as the empty list; null is unreadable).
    template <class F>
    auto list(std::string_view key, F&& read) -> std::vector<Read<F>>;
    template <class F>
    auto optional_list(std::string_view key, F&& read) -> std::optional<std::vector<Read<F>>>;
    template <class F>
    auto list_or_empty(std::string_view key, F&& read) -> std::vector<Read<F>>;

  private:
    void open(const json::Value& value, std::initializer_list<std::string_view> keys,
              Repeats repeats);
    void open(const json::Value& value, Repeats repeats);
    // A string under the key taken out of the value, or nothing (and the
    // value left as it is) when it is not a string or the reader may not.
    std::optional<std::string> taken(const json::Value* v);
    // The value under a key for a required read: nullptr (and unreadable)
    // when missing or null.
    const json::Value* present(std::string_view key);
    // The value for an optional read: nullptr when missing or null.
    const json::Value* maybe(std::string_view key) const;
    template <class F>
    auto elements(const json::Value& v, F& read) -> std::optional<std::vector<Read<F>>>;

    // A record of GitHub's lists a dozen keys or so: they and their values'
    // places stay inside the reader, which every element of a long list
    // makes, and only a longer record takes room of its own.
    static constexpr std::size_t few = 16;
    std::array<std::string_view, few> few_keys_;
    std::array<const json::Value*, few> few_slots_{};
    std::vector<std::string_view> more_keys_;
    std::vector<const json::Value*> more_slots_;
    std::span<const std::string_view> keys_;
    std::span<const json::Value*> slots_;
    bool ok_ = true;
    bool taking_ = false;  // the value is the reader's to take from
};

// A whole reply that is a list of records, each read by `read`; none when
// it is not an array or any one element does not read.
template <class F>
auto read_list(const json::Value& v, F&& read) -> std::optional<std::vector<Read<F>>> {
    const auto* array = v.if_array();
    if (array == nullptr) {
        return std::nullopt;
    }
    std::vector<Read<F>> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        auto one = read(element);
        if (!one) {
            return std::nullopt;
        }
        out.push_back(std::move(*one));
    }
    return out;
}

template <class F>
auto Reader::elements(const json::Value& v, F& read) -> std::optional<std::vector<Read<F>>> {
    auto out = read_list(v, read);
    if (!out) {
        ok_ = false;
    }
    return out;
}

template <class F>
auto Reader::record(std::string_view key, F&& read) -> Read<F> {
    const json::Value* v = present(key);
    if (v == nullptr) {
        return Read<F>{};
    }
    auto one = read(*v);
    if (!one) {
        ok_ = false;
        return Read<F>{};
    }
    return std::move(*one);
}

template <class F>
auto Reader::optional_record(std::string_view key, F&& read)
    -> std::invoke_result_t<F&, const json::Value&> {
    const json::Value* v = maybe(key);
    if (v == nullptr) {
        return std::nullopt;
    }
    auto one = read(*v);
    if (!one) {
        ok_ = false;
    }
    return one;
}

template <class F>
auto Reader::list(std::string_view key, F&& read) -> std::vector<Read<F>> {
    const json::Value* v = present(key);
    if (v == nullptr) {
        return {};
    }
    auto out = elements(*v, read);
    return out ? std::move(*out) : std::vector<Read<F>>{};
}

template <class F>
auto Reader::optional_list(std::string_view key, F&& read) -> std::optional<std::vector<Read<F>>> {
    const json::Value* v = maybe(key);
    if (v == nullptr) {
        return std::nullopt;
    }
    return elements(*v, read);
}

template <class F>
auto Reader::list_or_empty(std::string_view key, F&& read) -> std::vector<Read<F>> {
    const json::Value* v = find(key);
    if (v == nullptr) {
        return {};
    }
    if (v->is_null()) {
        ok_ = false;
        return {};
    }
    auto out = elements(*v, read);
    return out ? std::move(*out) : std::vector<Read<F>>{};
}

}  // namespace provider_github::record
