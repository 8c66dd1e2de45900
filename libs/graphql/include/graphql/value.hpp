#pragma once

// Values that flow out of resolvers, and the typed data map resolvers read
// their services from.

#include <any>
#include <boost/json/value.hpp>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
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
// Every field makes one, so an output holds only what its kind needs (one
// member of a union), and a scalar leaf is built, moved and dropped without a
// call into the JSON library: only values that own memory (strings, arrays,
// objects, or any value on a shared resource) go through the library's own
// moves and destructor.
class Output {
  public:
    enum class Kind : std::uint8_t { Null, Json, Object, List };

    Output() {}
    Output(std::nullptr_t) {}
    Output(boost::json::value v) : kind_(v.is_null() ? Kind::Null : Kind::Json) {
        take_json(std::move(v));
    }
    Output(const char* s) : Output(std::string_view(s)) {}
    Output(std::string_view s) : kind_(Kind::Json), plain_(false), json_(s) {}
    Output(const std::string& s) : Output(std::string_view(s)) {}
    Output(bool b) : kind_(Kind::Json), json_(b) {}
    Output(int i) : kind_(Kind::Json), json_(static_cast<std::int64_t>(i)) {}
    Output(std::int64_t i) : kind_(Kind::Json), json_(i) {}
    Output(double d) : kind_(Kind::Json), json_(d) {}

    Output(const Output& o) : kind_(o.kind_), ref_(o.ref_), text_(o.text_) {
        switch (kind_) {
            case Kind::Object:
                ::new (&any_) std::any(o.any_);
                break;
            case Kind::List:
                ::new (&items_) std::vector<Output>(o.items_);
                break;
            default:
                put_json(o.json_);
                break;
        }
        if (o.named_)
            name(o.type_name_);
    }
    Output(Output&& o) noexcept : kind_(o.kind_), ref_(o.ref_), text_(o.text_) {
        if (o.bare()) {
            // Nothing to release: the bytes are the value, as the JSON
            // library itself relocates values.
            std::memcpy(static_cast<void*>(&json_), static_cast<const void*>(&o.json_),
                        sizeof json_);
            return;
        }
        take_parts(std::move(o));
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
        if (!bare())
            release();
    }

    // An object value of any C++ type; child resolvers read it with
    // `ResolveContext::parent<T>()`. Small values (pointers, handles) are kept
    // without a heap allocation: a `const T*` to a value that outlives the
    // field's completion (an item of a list its parent holds) reads as that
    // value too, without a copy.
    template <class T>
    static Output object(T value, std::string type_name = {}) {
        Output o;
        o.kind_ = Kind::Object;
        ::new (&o.any_) std::any(std::move(value));
        if (!type_name.empty())
            o.name(std::move(type_name));
        return o;
    }
    static Output list(std::vector<Output> items) {
        Output o;
        o.kind_ = Kind::List;
        ::new (&o.items_) std::vector<Output>(std::move(items));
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
    // A string leaf whose text is owned elsewhere and outlives the field's
    // completion (a member of the C++ value of the field's parent): the
    // answer takes its one copy of the text straight from it. Never of a
    // temporary.
    static Output borrow(const std::string& text) {
        Output o;
        o.kind_ = Kind::Json;
        o.text_ = &text;
        return o;
    }
    static Output borrow(std::string&&) = delete;
    // Names the concrete object type of this value (for abstract fields).
    Output&& typed(std::string type_name) && {
        if (named_) {
            type_name_ = std::move(type_name);
        } else if (!type_name.empty()) {
            name(std::move(type_name));
        }
        return std::move(*this);
    }

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    // The JSON value of a leaf or JSON output; null for the other kinds. A
    // borrowed text is made a JSON string the first time it is asked for.
    const boost::json::value& json() const {
        if (kind_ == Kind::Object || kind_ == Kind::List)
            return null_json();
        if (text_ != nullptr && plain_)
            hold_text();
        return ref_ ? *ref_ : json_;
    }
    // The text of a borrowed string leaf; null for every other output.
    const std::string* borrowed_text() const { return text_; }
    // The C++ value of an object output; empty for the other kinds.
    const std::any& any() const { return kind_ == Kind::Object ? any_ : no_value(); }
    // The items of a list output; none for the other kinds.
    const std::vector<Output>& items() const { return kind_ == Kind::List ? items_ : no_items(); }
    // The items of a list output, to change; an output of another kind
    // becomes an empty list first.
    std::vector<Output>& items() {
        if (kind_ != Kind::List)
            *this = list({});
        return items_;
    }
    const std::string& type_name() const { return named_ ? type_name_ : no_name(); }

  private:
    static const boost::json::value& null_json() {
        static const boost::json::value none;
        return none;
    }
    static const std::any& no_value() {
        static const std::any none;
        return none;
    }
    static const std::vector<Output>& no_items() {
        static const std::vector<Output> none;
        return none;
    }
    static const std::string& no_name() {
        static const std::string none;
        return none;
    }
    // A scalar leaf (or null) without a type name: most outputs, which move
    // and go without a call.
    bool bare() const { return kind_ <= Kind::Json && plain_ && !named_; }
    // The rest of the move constructor and the destructor, out of the way
    // of the common case.
    [[gnu::noinline]] void take_parts(Output&& o) noexcept {
        switch (kind_) {
            case Kind::Object:
                ::new (&any_) std::any(std::move(o.any_));
                break;
            case Kind::List:
                ::new (&items_) std::vector<Output>(std::move(o.items_));
                break;
            default:
                if (o.plain_) {
                    std::memcpy(static_cast<void*>(&json_), static_cast<const void*>(&o.json_),
                                sizeof json_);
                } else {
                    ::new (&json_) boost::json::value(std::move(o.json_));
                    plain_ = false;
                }
                break;
        }
        if (o.named_)
            name(std::move(o.type_name_));
    }
    [[gnu::noinline]] void release() noexcept {
        switch (kind_) {
            case Kind::Object:
                any_.~any();
                break;
            case Kind::List:
                items_.~vector();
                break;
            default:
                if (!plain_)
                    json_.~value();
                break;
        }
        if (named_)
            type_name_.~basic_string();
    }
    // Only some outputs name their type: the name is made only for those.
    void name(std::string type_name) {
        ::new (&type_name_) std::string(std::move(type_name));
        named_ = true;
    }
    // `json_` holds the null it starts as until then.
    void hold_text() const {
        ::new (&json_) boost::json::value(boost::json::string_view(*text_));
        plain_ = false;
    }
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
    void put_json(const boost::json::value& v) {
        if (in_place(v)) {
            put_scalar(v);
        } else {
            ::new (&json_) boost::json::value(v);
            plain_ = false;
        }
    }
    void take_json(boost::json::value&& v) noexcept {
        if (in_place(v)) {
            put_scalar(v);
        } else {
            ::new (&json_) boost::json::value(std::move(v));
            plain_ = false;
        }
    }

    Kind kind_ = Kind::Null;
    // Whether the JSON value is a scalar on no shared resource (see
    // `in_place`), settled when it is made.
    // Mutable for a borrowed text's JSON string, which is made on demand.
    mutable bool plain_ = true;
    bool named_ = false;  // whether `type_name_` is live
    // Which member is live follows the kind: the value held for objects, the
    // items for lists, the JSON value (a null to start with) otherwise.
    union {
        mutable boost::json::value json_{};
        std::any any_;
        std::vector<Output> items_;
    };
    const boost::json::value* ref_ = nullptr;
    const std::string* text_ = nullptr;  // a borrowed string leaf's text
    union {
        std::string type_name_;
    };
};

// A small map from a C++ type to one value of it. Setting a type twice
// replaces the earlier value. Shared by handle: values are immutable once set,
// and a copy of the map shares them.
class Data {
  public:
    Data() = default;
    // A copy shares the values, not the room they were made in: each map
    // makes new values in room of its own only.
    Data(const Data& other) : entries_(other.entries_) {}
    Data& operator=(const Data& other) {
        if (this != &other) {
            entries_ = other.entries_;
            room_.reset();
        }
        return *this;
    }
    Data(Data&&) noexcept = default;
    Data& operator=(Data&&) noexcept = default;

    template <class T>
    void set(T value) {
        std::shared_ptr<const void> held = make(std::move(value));
        for (auto& [type, v] : entries_) {
            if (type == tag<T>()) {
                v = std::move(held);
                return;
            }
        }
        if (entries_.empty())
            entries_.reserve(first_room);
        entries_.emplace_back(tag<T>(), std::move(held));
    }
    template <class T>
    const T* get() const {
        for (const auto& [type, v] : entries_) {
            if (type == tag<T>())
                return static_cast<const T*>(v.get());
        }
        return nullptr;
    }
    bool empty() const { return entries_.empty(); }

  private:
    // A type is known by the address of a variable of its own, one in the
    // program (an inline variable, like its type_info): a look-up that
    // misses compares addresses only, where comparing type_info compares
    // the types' names.
    template <class T>
    static constexpr char tag_of = 0;
    using Tag = const void*;
    template <class T>
    static Tag tag() {
        return &tag_of<std::remove_cv_t<T>>;
    }
    // A request's data holds a handful of values.
    static constexpr std::size_t first_room = 8;

    // Small values are made side by side in one block, so that a request's
    // few values cost one allocation; each value holds the block, which
    // destroys them all (a replaced one too) when the last of them goes.
    struct Room {
        static constexpr std::size_t bytes = 320;
        static constexpr std::size_t most = 8;
        Room() {}  // the room is left unwritten
        Room(const Room&) = delete;
        Room& operator=(const Room&) = delete;
        ~Room() {
            for (std::size_t i = count; i-- > 0;)
                made[i].destroy(made[i].value);
        }
        void* take(std::size_t n, std::size_t align) {
            const std::size_t at = (used + align - 1) & ~(align - 1);
            if (count == most || at + n > bytes)
                return nullptr;
            used = at + n;
            return bytes_at + at;
        }

        alignas(std::max_align_t) std::byte bytes_at[bytes];
        std::size_t used = 0;
        std::size_t count = 0;
        struct Made {
            const void* value;
            void (*destroy)(const void*);
        };
        Made made[most];
    };
    template <class T>
    std::shared_ptr<const void> make(T&& value) {
        if constexpr (sizeof(T) <= Room::bytes / 2 && alignof(T) <= alignof(std::max_align_t)) {
            void* at = room_ ? room_->take(sizeof(T), alignof(T)) : nullptr;
            if (!at) {
                room_ = std::make_shared<Room>();
                at = room_->take(sizeof(T), alignof(T));
            }
            const T* made = ::new (at) T(std::move(value));
            room_->made[room_->count++] = {made,
                                           [](const void* v) { static_cast<const T*>(v)->~T(); }};
            return std::shared_ptr<const void>(room_, made);
        } else {
            return std::make_shared<const T>(std::move(value));
        }
    }

    std::vector<std::pair<Tag, std::shared_ptr<const void>>> entries_;
    std::shared_ptr<Room> room_;
};

}  // namespace graphql
