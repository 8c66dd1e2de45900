#pragma once

// A type as the validator sees it: a resolved named type and its wrappers,
// whether it was written in the schema or in a variable definition.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "graphql/ast.hpp"
#include "graphql/schema.hpp"

namespace graphql::validation {

static_assert(static_cast<std::uint8_t>(TypeRef::Wrap::List) ==
              static_cast<std::uint8_t>(ast::Wrap::List));
static_assert(static_cast<std::uint8_t>(TypeRef::Wrap::NonNull) ==
              static_cast<std::uint8_t>(ast::Wrap::NonNull));

struct Ty {
    const Type* named = nullptr;
    // Outermost first; 0 is a list, 1 non-null (the values of both wrap enums).
    const std::uint8_t* wraps = nullptr;
    std::uint8_t count = 0;

    bool valid() const { return named != nullptr; }
    bool non_null() const { return count > 0 && wraps[0] == 1; }
    bool list() const { return count > 0 && wraps[0] == 0; }
    Ty inner() const { return {named, wraps + 1, static_cast<std::uint8_t>(count - 1)}; }
    Ty nullable() const { return non_null() ? inner() : *this; }
    Ty unwrapped() const { return {named, nullptr, 0}; }
};

// Named types looked up by where their name is stored: the names validation
// asks for are the schema's own strings and views into the document, which
// stay put while it runs, so a small direct-mapped table answers repeats
// without hashing the name again.
class TypeCache {
  public:
    explicit TypeCache(const Schema& schema) : schema_(schema) {}

    const Type* find(std::string_view name) const {
        const auto at = reinterpret_cast<std::uintptr_t>(name.data());
        Slot& slot = slots_[(at ^ (at >> 6)) % kSlots];
        if (slot.data == name.data() && slot.size == name.size() && slot.data)
            return slot.type;
        const Type* type = schema_.find_type(name);
        slot = {name.data(), name.size(), type};
        return type;
    }
    const Schema& schema() const { return schema_; }

  private:
    struct Slot {
        const char* data = nullptr;
        std::size_t size = 0;
        const Type* type = nullptr;
    };
    static constexpr std::size_t kSlots = 256;
    const Schema& schema_;
    mutable std::array<Slot, kSlots> slots_{};  // a cache: finding changes no answer
};

inline Ty ty_of(const TypeCache& types, const TypeRef& ref) {
    return {types.find(ref.name), reinterpret_cast<const std::uint8_t*>(ref.wraps.data()),
            static_cast<std::uint8_t>(ref.wraps.size())};
}

inline Ty ty_of(const TypeCache& types, const ast::Type& type) {
    return {types.find(type.name), reinterpret_cast<const std::uint8_t*>(type.wraps.data()),
            static_cast<std::uint8_t>(type.wraps.size())};
}

inline Ty ty_of(const Schema& schema, const TypeRef& ref) {
    return {schema.find_type(ref.name), reinterpret_cast<const std::uint8_t*>(ref.wraps.data()),
            static_cast<std::uint8_t>(ref.wraps.size())};
}

inline Ty ty_of(const Schema& schema, const ast::Type& type) {
    return {schema.find_type(type.name), reinterpret_cast<const std::uint8_t*>(type.wraps.data()),
            static_cast<std::uint8_t>(type.wraps.size())};
}

inline std::string to_string(const Ty& t) {
    std::string out;
    for (std::uint8_t i = 0; i < t.count; ++i) {
        if (t.wraps[i] == 0)
            out += '[';
    }
    out += t.named ? t.named->name : std::string();
    for (std::uint8_t i = t.count; i > 0; --i)
        out += t.wraps[i - 1] == 0 ? "]" : "!";
    return out;
}

inline bool same(const Ty& a, const Ty& b) {
    if (a.named != b.named || a.count != b.count)
        return false;
    for (std::uint8_t i = 0; i < a.count; ++i) {
        if (a.wraps[i] != b.wraps[i])
            return false;
    }
    return true;
}

inline bool is_composite(const Type* t) {
    return t && (t->kind == TypeKind::Object || t->kind == TypeKind::Interface ||
                 t->kind == TypeKind::Union);
}

// Whether `sub` stands for `super` anywhere: an object of an interface or
// union, or an interface implementing another.
inline bool is_sub(const Schema& schema, const Type& super, const Type& sub) {
    if (&super == &sub)
        return true;
    if (!super.is_abstract())
        return false;
    if (schema.is_possible(super, sub))
        return true;
    if (super.kind == TypeKind::Interface) {
        for (const auto& i : sub.interfaces) {
            if (i == super.name)
                return true;
        }
    }
    return false;
}

// Whether a value of type `sub` can be given where `super` is expected.
inline bool is_sub_type(const Schema& schema, Ty sub, Ty super) {
    for (;;) {
        if (super.non_null()) {
            if (!sub.non_null())
                return false;
            sub = sub.inner();
            super = super.inner();
            continue;
        }
        if (sub.non_null()) {
            sub = sub.inner();
            continue;
        }
        if (super.list()) {
            if (!sub.list())
                return false;
            sub = sub.inner();
            super = super.inner();
            continue;
        }
        if (sub.list())
            return false;
        return sub.named && super.named && is_sub(schema, *super.named, *sub.named);
    }
}

}  // namespace graphql::validation
