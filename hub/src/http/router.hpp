#pragma once

// The hub's HTTP framework: a router of path patterns and methods, layers
// (middleware as functions around a handler), per-group body limits and a
// fallback for paths no route claims. Route groups carry their state in the
// handlers they register (a lambda holding its shared handles); routers of
// several subsystems are merged into one table and served as one `Service`.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/exchange.hpp"

namespace hub::http {

using Method = beast::http::verb;

// A request body is limited to this unless its route group sets another limit.
inline constexpr std::size_t default_body_limit = 2 * 1024 * 1024;

// Typed values that layers attach to a request for later layers and handlers
// (the client address, the same-origin marker, ...). One value per type. A
// request holds a handful, so a short list searched in order, each value
// in place when it is small (nearly all are), without an allocation.
class Extensions {
  public:
    template <class T>
    void insert(T value) {
        const std::type_index type(typeid(T));
        for (auto& held : values_) {
            if (held.type == type) {
                held = Held::of(std::move(value));
                return;
            }
        }
        values_.push_back(Held::of(std::move(value)));
    }
    template <class T>
    const T* get() const {
        const std::type_index type(typeid(T));
        for (const auto& held : values_) {
            if (held.type == type) {
                return static_cast<const T*>(held.get());
            }
        }
        return nullptr;
    }
    template <class T>
    void remove() {
        const std::type_index type(typeid(T));
        values_.erase(std::remove_if(values_.begin(), values_.end(),
                                     [&](const Held& held) { return held.type == type; }),
                      values_.end());
    }

  private:
    // One value and its type: in the room here when it fits, else on the
    // heap with a pointer to it in the room.
    class Held {
      public:
        static constexpr std::size_t room_size = 48;

        template <class T>
        static Held of(T value) {
            Held held(typeid(T), &ops_of<T>);
            if constexpr (in_place<T>) {
                new (held.room_) T(std::move(value));
            } else {
                T* value_on_heap = new T(std::move(value));
                std::memcpy(held.room_, &value_on_heap, sizeof value_on_heap);
            }
            return held;
        }
        Held(Held&& other) noexcept : type(other.type), ops_(other.ops_) {
            ops_->move(other.room_, room_);
            other.ops_ = nullptr;
        }
        Held& operator=(Held&& other) noexcept {
            if (this != &other) {
                drop();
                type = other.type;
                ops_ = other.ops_;
                ops_->move(other.room_, room_);
                other.ops_ = nullptr;
            }
            return *this;
        }
        ~Held() { drop(); }

        const void* get() const { return ops_->get(room_); }

        std::type_index type;

      private:
        struct Ops {
            void (*move)(unsigned char* from, unsigned char* to) noexcept;
            void (*destroy)(unsigned char* room) noexcept;
            const void* (*get)(const unsigned char* room) noexcept;
        };
        template <class T>
        static constexpr bool in_place =
            sizeof(T) <= room_size &&
            alignof(T) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<T>;
        template <class T>
        struct InPlace {
            static T* at(unsigned char* room) noexcept {
                return std::launder(reinterpret_cast<T*>(room));
            }
            static void move(unsigned char* from, unsigned char* to) noexcept {
                new (to) T(std::move(*at(from)));
                at(from)->~T();
            }
            static void destroy(unsigned char* room) noexcept { at(room)->~T(); }
            static const void* get(const unsigned char* room) noexcept {
                return std::launder(reinterpret_cast<const T*>(room));
            }
        };
        template <class T>
        struct OnHeap {
            static T* at(const unsigned char* room) noexcept {
                T* value;
                std::memcpy(&value, room, sizeof value);
                return value;
            }
            static void move(unsigned char* from, unsigned char* to) noexcept {
                std::memcpy(to, from, sizeof(T*));
            }
            static void destroy(unsigned char* room) noexcept { delete at(room); }
            static const void* get(const unsigned char* room) noexcept { return at(room); }
        };
        template <class T>
        using Keeper = std::conditional_t<in_place<T>, InPlace<T>, OnHeap<T>>;
        template <class T>
        static constexpr Ops ops_of{&Keeper<T>::move, &Keeper<T>::destroy, &Keeper<T>::get};

        Held(const std::type_info& t, const Ops* ops) : type(t), ops_(ops) {}
        void drop() noexcept {
            if (ops_ != nullptr) {
                ops_->destroy(room_);
                ops_ = nullptr;
            }
        }

        const Ops* ops_;
        alignas(std::max_align_t) unsigned char room_[room_size];
    };

    boost::container::small_vector<Held, 4> values_;
};

// One request as the handlers see it: the listener's exchange plus what the
// framework and the layers add.
struct Request {
    Exchange& exchange;
    Extensions extensions;
    std::map<std::string, std::string, std::less<>> params;  // {name} segments of the route
    std::size_t body_limit = default_body_limit;
    bool body_taken = false;
    // The pattern of the route that matched ("/push/{token}"), set before
    // any layer runs; empty for the fallback.
    std::optional<std::string> route;

    // What a layer does to the answer once it is given, asked for instead of
    // awaiting the next layer's task inside a frame of its own: `state` is
    // the layer's, and outlives the request.
    using Finish = void (*)(const void* state, const Request& request, Response& response);
    // Each finish asked for runs once every layer has answered (a handler
    // or a layer that answered itself), the last asked first, as if each
    // layer had awaited its next, and before the answer's length is set.
    // A request whose chain fails runs none.
    void on_answer(Finish finish, const void* state) { finishes.emplace_back(finish, state); }
    boost::container::small_vector<std::pair<Finish, const void*>, 2> finishes;
    // The path of the target, found once: every layer may ask.
    std::string_view target_path;

    const RequestHead& head() const { return exchange.head; }
    const Peer& peer() const { return exchange.peer; }
    Method method() const { return exchange.head.method(); }
    // The path of the target, without the query; "/" when empty.
    std::string_view path() const;
    std::optional<std::string_view> param(std::string_view name) const;

    // Reads the whole body under the route group's limit, at most once (a
    // second call reads nothing more and answers Unreadable).
    asio::awaitable<std::expected<std::string, BodyError>> body();
    // The body under the group's limit handed to `use` within this call,
    // when that needs no read (see Exchange::body_now); false when it has to
    // be read with body(). Either takes the body.
    bool body_now(BodyUse use);

    // The caller is known to be signed in (see Exchange::signed_in).
    Keeping signed_in(const Credential& credential) const {
        return exchange.signed_in ? exchange.signed_in(credential) : Keeping::Kept;
    }
};

// A handler or layer that decides without waiting returns its Response (or
// its next layer's Reply) as it is; one that waits returns a coroutine's
// task. A layer written as a coroutine awaits its next's task (see Reply).
using Handler = std::function<Reply(Request&)>;
using Next = Handler;
using Layer = std::function<Reply(Request&, const Next&)>;

// The framework's own answers.
Response empty(beast::http::status status);
Response text(beast::http::status status, std::string body);
// 413 for TooLarge, 400 for Unreadable.
Response body_rejection(BodyError error);

// A handler that needs the whole body: the framework reads it under the
// group's limit and answers 413/400 itself when that fails.
Handler with_body(std::function<asio::awaitable<Response>(Request&, std::string)> handler);

// The same for a handler that may answer at once: it is called within the
// router's call when the connection already holds the whole body (or the
// refusal is known without a read), else once the body is read. `body` is
// the handler's during the call only: it is wiped after it, so a task the
// handler gives must hold what it needs of the body (parsed, or a copy).
// `before_read`, when given, runs first when the body has to be read (a
// body that takes its time may want its caller judged meanwhile).
using BodyHandler = std::function<Reply(Request&, std::string_view body)>;
using BeforeRead = std::function<asio::awaitable<void>(Request&)>;
Handler with_body_at_once(BodyHandler handler, BeforeRead before_read = {});

// Layer that sets the body limit of every request it wraps.
Layer body_limit(std::size_t limit);

// The served, immutable form of a router: what the listener calls.
class Service {
  public:
    // The answer, given at once when every layer and the handler gave it so;
    // the exchange must outlive a task given instead.
    Reply reply(Exchange& exchange) const;
    // The same as a task.
    asio::awaitable<Response> operator()(Exchange& exchange) const;

    struct Table;  // the frozen path table

  private:
    friend class Router;
    std::shared_ptr<const Table> table_;
};

class Router {
  public:
    // Pattern: "/" followed by segments; a segment "{name}" takes any one
    // non-empty segment, "{*name}" the rest of the path. A route for GET also
    // answers HEAD (the body is dropped, its length kept).
    Router& route(std::string pattern, Method method, Handler handler);
    Router& get(std::string pattern, Handler handler) {
        return route(std::move(pattern), Method::get, std::move(handler));
    }
    Router& post(std::string pattern, Handler handler) {
        return route(std::move(pattern), Method::post, std::move(handler));
    }
    // Answers every request whose path no route matches.
    Router& fallback(Handler handler);

    // Wraps every path of the router (including its method check, so that an
    // OPTIONS or a 405 passes the layer too) and the fallback. Layers added
    // later are outside the earlier ones.
    Router& layer(Layer layer);
    // Wraps only the handlers of the routes registered so far: neither the
    // 405 answers nor the fallback pass it.
    Router& route_layer(Layer layer);

    // Joins the other router's paths into this one. The same method on the
    // same pattern in both, or two fallbacks, is a programming error (aborts).
    Router& merge(Router other);

    Service service() const;
    bool has_fallback() const { return fallback_.has_value(); }

  private:
    struct Entry {
        std::string pattern;
        std::vector<std::string> segments;
        std::vector<std::pair<Method, Handler>> methods;
        std::vector<Layer> layers;  // innermost first
    };
    struct Fallback {
        Handler handler;
        std::vector<Layer> layers;
    };
    Entry& entry_for(std::string pattern);

    std::vector<Entry> entries_;
    std::optional<Fallback> fallback_;
    friend class Service;
};

// The value of the "allow" header for a list of methods (GET brings HEAD).
std::string allow_header(const std::vector<Method>& methods);

}  // namespace hub::http
