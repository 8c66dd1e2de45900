#pragma once

// Values that flow out of resolvers, and the typed data map resolvers read
// their services from.

#include <any>
#include <boost/json/value.hpp>
#include <memory>
#include <new>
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
//
// Every field makes one, so a scalar leaf is built, moved and dropped without
// a call into the JSON library: its value is kept in place and only values
// that own memory (strings, arrays, objects, or any value on a shared
// resource) go through the library's own moves and destructor.
class Output {
  public:
    enum class Kind : std::uint8_t { Null, Json, Object, List };

    Output() = default;
    Output(std::nullptr_t) {}
    Output(boost::json::value v) : kind_(v.is_null() ? Kind::Null : Kind::Json) {
        take(std::move(v));
    }
    Output(const char* s) : Output(std::string_view(s)) {}
    Output(std::string_view s) : kind_(Kind::Json), json_(s) {}
    Output(const std::string& s) : Output(std::string_view(s)) {}
    Output(bool b) : kind_(Kind::Json), json_(b) {}
    Output(int i) : kind_(Kind::Json), json_(static_cast<std::int64_t>(i)) {}
    Output(std::int64_t i) : kind_(Kind::Json), json_(i) {}
    Output(double d) : kind_(Kind::Json), json_(d) {}

    Output(const Output& o)
        : kind_(o.kind_), ref_(o.ref_), any_(o.any_), items_(o.items_), type_name_(o.type_name_) {
        put(o.json_);
    }
    // Most outputs are leaves: the parts they leave empty are not moved.
    Output(Output&& o) noexcept : kind_(o.kind_), ref_(o.ref_), items_(std::move(o.items_)) {
        take(std::move(o.json_));
        if (o.any_.has_value())
            any_ = std::move(o.any_);
        if (!o.type_name_.empty())
            type_name_ = std::move(o.type_name_);
    }
    // Through a local first: `o` may live inside this output's items.
    Output& operator=(const Output& o) {
        if (this != &o) {
            Output held(o);
            this->~Output();
            ::new (this) Output(std::move(held));
        }
        return *this;
    }
    Output& operator=(Output&& o) noexcept {
        if (this != &o) {
            Output held(std::move(o));
            this->~Output();
            ::new (this) Output(std::move(held));
        }
        return *this;
    }
    ~Output() {
        if (!in_place(json_))
            json_.~value();
    }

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
    // A scalar on no shared resource holds nothing its destructor releases.
    static bool in_place(const boost::json::value& v) {
        const auto k = v.kind();
        return (k == boost::json::kind::null || k == boost::json::kind::bool_ ||
                k == boost::json::kind::int64 || k == boost::json::kind::uint64 ||
                k == boost::json::kind::double_) &&
               !v.storage().is_shared();
    }
    // `json_` holds the null it starts as, which needs no destructor.
    void put_scalar(const boost::json::value& v) {
        switch (v.kind()) {
            case boost::json::kind::bool_:
                ::new (&json_) boost::json::value(v.get_bool(), v.storage());
                break;
            case boost::json::kind::int64:
                ::new (&json_) boost::json::value(v.get_int64(), v.storage());
                break;
            case boost::json::kind::uint64:
                ::new (&json_) boost::json::value(v.get_uint64(), v.storage());
                break;
            case boost::json::kind::double_:
                ::new (&json_) boost::json::value(v.get_double(), v.storage());
                break;
            default:
                ::new (&json_) boost::json::value(v.storage());
                break;
        }
    }
    void put(const boost::json::value& v) {
        if (in_place(v)) {
            put_scalar(v);
        } else {
            ::new (&json_) boost::json::value(v);
        }
    }
    void take(boost::json::value&& v) noexcept {
        if (in_place(v)) {
            put_scalar(v);
        } else {
            ::new (&json_) boost::json::value(std::move(v));
        }
    }

    Kind kind_ = Kind::Null;
    // Always a live value; a union so that `~Output` decides whether the
    // library's destructor has anything to do.
    union {
        boost::json::value json_{};
    };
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
