#pragma once

// Values that flow out of resolvers, and the typed data map resolvers read
// their services from.

#include <any>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace graphql {

// What a resolver hands back for its field. A leaf is a JSON value (enums are
// their value name as a string); an object is either a JSON object (whose
// members the default resolver reads by field name) or any C++ value the
// child resolvers know how to read; a list is a list of outputs or a JSON
// array. For interface and union fields an object may name its concrete type.
class Output {
  public:
    enum class Kind : std::uint8_t { Null, Json, Object, List };

    Output() = default;
    Output(std::nullptr_t) {}
    Output(boost::json::value v)
        : kind_(v.is_null() ? Kind::Null : Kind::Json), json_(std::move(v)) {}
    Output(const char* s) : Output(boost::json::value(s)) {}
    Output(std::string_view s) : Output(boost::json::value(s)) {}
    Output(const std::string& s) : Output(boost::json::value(s)) {}
    Output(bool b) : Output(boost::json::value(b)) {}
    Output(int i) : Output(boost::json::value(i)) {}
    Output(std::int64_t i) : Output(boost::json::value(i)) {}
    Output(double d) : Output(boost::json::value(d)) {}

    // An object value of any C++ type; child resolvers read it with
    // `ResolveContext::parent<T>()`. Small values (pointers, handles) are kept
    // without a heap allocation.
    template <class T>
    static Output object(T value, std::string type_name = {}) {
        Output o;
        o.kind_ = Kind::Object;
        o.any_ = std::move(value);
        o.type_name_ = std::move(type_name);
        return o;
    }
    static Output list(std::vector<Output> items) {
        Output o;
        o.kind_ = Kind::List;
        o.items_ = std::move(items);
        return o;
    }
    // A JSON value owned elsewhere that outlives the field's completion (the
    // engine borrows members of JSON parents this way instead of copying).
    static Output borrow(const boost::json::value& v) {
        Output o;
        o.kind_ = v.is_null() ? Kind::Null : Kind::Json;
        o.ref_ = &v;
        return o;
    }
    // Names the concrete object type of this value (for abstract fields).
    Output&& typed(std::string type_name) && {
        type_name_ = std::move(type_name);
        return std::move(*this);
    }

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    const boost::json::value& json() const { return ref_ ? *ref_ : json_; }
    const std::any& any() const { return any_; }
    const std::vector<Output>& items() const { return items_; }
    std::vector<Output>& items() { return items_; }
    const std::string& type_name() const { return type_name_; }

  private:
    Kind kind_ = Kind::Null;
    boost::json::value json_;
    const boost::json::value* ref_ = nullptr;
    std::any any_;
    std::vector<Output> items_;
    std::string type_name_;
};

// A small map from a C++ type to one value of it. Setting a type twice
// replaces the earlier value. Shared by handle: values are immutable once set.
class Data {
  public:
    template <class T>
    void set(T value) {
        auto held = std::make_shared<const T>(std::move(value));
        for (auto& [type, v] : entries_) {
            if (type == std::type_index(typeid(T))) {
                v = std::move(held);
                return;
            }
        }
        entries_.emplace_back(std::type_index(typeid(T)), std::move(held));
    }
    template <class T>
    const T* get() const {
        for (const auto& [type, v] : entries_) {
            if (type == std::type_index(typeid(T)))
                return static_cast<const T*>(v.get());
        }
        return nullptr;
    }
    bool empty() const { return entries_.empty(); }

  private:
    std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> entries_;
};

}  // namespace graphql
