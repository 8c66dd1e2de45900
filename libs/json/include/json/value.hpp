#pragma once

// A JSON document as read by the strict reader: objects keep their members in
// document order with distinct keys, and numbers keep the text they were
// written with, so that 1.50 is written back as 1.50 and a reader can tell an
// integer from a fraction.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

// How a number token is written: digits alone, with a fraction, or with an
// exponent (with or without a fraction).
enum class NumberKind { Integer, Decimal, Exponent };

class Number {
  public:
    // A number from its JSON text; nothing when the text is not exactly one
    // JSON number token.
    static std::optional<Number> from_text(std::string_view text);
    static Number integer(std::int64_t value);
    static Number integer(std::uint64_t value);

    const std::string& text() const { return text_; }
    NumberKind kind() const { return kind_; }

    // The value when the token is an integer in range; a token with a
    // fraction or an exponent gives nothing even when it is whole (1.0, 1e2),
    // and so does a minus sign for the unsigned reading, even on -0.
    std::optional<std::uint64_t> to_uint64() const;
    std::optional<std::int64_t> to_int64() const;
    // The nearest double; infinity for a token beyond its range.
    double to_double() const;

    // Equal as written: 1.0 and 1.00 are different numbers here.
    friend bool operator==(const Number&, const Number&) = default;

  private:
    friend struct NumberAccess;
    Number(std::string text, NumberKind kind) : text_(std::move(text)), kind_(kind) {}
    std::string text_;
    NumberKind kind_ = NumberKind::Integer;
};

class Value;
struct Member;
using Array = std::vector<Value>;

// An object's members in their order, with distinct keys.
class Object {
  public:
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    // Defined below Member, as are the members that touch the vector:
    // libc++ needs a vector's element type complete wherever they are.
    Object();
    ~Object();
    Object(const Object&);
    Object(Object&&) noexcept;
    Object& operator=(const Object&);
    Object& operator=(Object&&) noexcept;

    // The value under the key, or nullptr.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Appends a member; a key that is already there is left as it is and
    // gives false. Each insert looks at every member before it: a large
    // object is better made whole by from_members.
    bool insert(std::string key, Value value);

    // The object of these members in their order, when no key is there twice
    // (checked by sorting the keys); nothing otherwise.
    static std::optional<Object> from_members(std::vector<Member> members);

    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();

    friend bool operator==(const Object&, const Object&);

  private:
    friend struct ObjectAccess;
    std::vector<Member> members_;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

class Value {
  public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    Value(Number n) : data_(std::move(n)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}
    template <std::signed_integral I>
    requires(!std::same_as<I, bool>) Value(I i)
        : data_(Number::integer(static_cast<std::int64_t>(i))) {}
    template <std::unsigned_integral I>
    requires(!std::same_as<I, bool>) Value(I i)
        : data_(Number::integer(static_cast<std::uint64_t>(i))) {}

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }

    const bool* if_bool() const { return std::get_if<bool>(&data_); }
    const Number* if_number() const { return std::get_if<Number>(&data_); }
    const std::string* if_string() const { return std::get_if<std::string>(&data_); }
    const Array* if_array() const { return std::get_if<Array>(&data_); }
    const Object* if_object() const { return std::get_if<Object>(&data_); }
    Number* if_number() { return std::get_if<Number>(&data_); }
    std::string* if_string() { return std::get_if<std::string>(&data_); }
    Array* if_array() { return std::get_if<Array>(&data_); }
    Object* if_object() { return std::get_if<Object>(&data_); }

    friend bool operator==(const Value&, const Value&) = default;

  private:
    std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Member {
    std::string key;
    Value value;

    friend bool operator==(const Member&, const Member&) = default;
};

inline Object::Object() = default;
inline Object::~Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline std::size_t Object::size() const {
    return members_.size();
}
inline bool Object::empty() const {
    return members_.empty();
}
inline Object::const_iterator Object::begin() const {
    return members_.begin();
}
inline Object::const_iterator Object::end() const {
    return members_.end();
}
inline Object::iterator Object::begin() {
    return members_.begin();
}
inline Object::iterator Object::end() {
    return members_.end();
}

// Overwrites every text in the document (strings, keys, number texts) with
// zeros, spare capacity included, for documents that held secrets.
void wipe(Value& value);

}  // namespace json
