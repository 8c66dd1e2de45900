#pragma once

// Running a request against a schema: parsing, validation, operation
// selection, variable coercion and execution, all inside the schema's
// request extensions.

#include <any>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graphql/ast.hpp"
#include "graphql/error.hpp"
#include "graphql/response_data.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace graphql {

struct Request {
    std::string query;
    std::string operation_name;  // empty: the document's only operation
    boost::json::object variables;
    boost::json::object extensions;
    // What the caller attached (identity, client address...), read by type.
    Data data;
    Introspection introspection = Introspection::Enabled;
};

// Reads the JSON form of a request ({"query", "operationName", "variables",
// "extensions"}); the failure text says what is wrong with it.
std::expected<Request, std::string> request_from_json(const boost::json::value& body);

// Zeroes the request's text and the strings of its variables, spare room
// included: either may hold a secret (a password written inline or sent as
// a variable). The engine does so when it is done with a request; a caller
// that drops one without running it does so itself.
void wipe(Request& request);

struct Response {
    // Absent when the request failed before execution (it is then left out).
    ResponseData data;
    Errors errors;
    boost::json::object extensions;
    // Headers an extension asks the HTTP route to add to its answer.
    std::vector<std::pair<std::string, std::string>> http_headers;
};

// A request's response: given at once where nothing in the request waited,
// else the task that gives it. A coroutine awaits its task:
//     auto answer = execute_now(schema, std::move(request), options);
//     auto response = co_await std::move(answer).task();
class Answer {
  public:
    Answer(Response&& response) : ready_(std::move(response)) {}
    Answer(asio::awaitable<Response>&& task) : task_(std::move(task)) {}

    bool ready() const noexcept { return ready_.has_value(); }
    // The response given at once (only when ready).
    Response& response() noexcept { return *ready_; }
    // The response as a task either way; a ready one in a frame of its own.
    asio::awaitable<Response> task() && {
        if (ready_)
            return given(std::move(*ready_));
        return std::move(task_);
    }

  private:
    static asio::awaitable<Response> given(Response response) { co_return response; }

    std::optional<Response> ready_;
    asio::awaitable<Response> task_;
};

// {"data", "errors", "extensions"}, each only when present.
boost::json::value to_json(const Response& response);

// The text of the answer to a subscription sent as a single request.
inline constexpr std::string_view kSubscriptionsNotSupported =
    "Subscriptions are not supported on this transport.";

namespace detail {
struct Execution;
struct PathNode;
struct FieldGroup;
}  // namespace detail

// What a resolver sees of its field.
class ResolveContext {
  public:
    // The object the field is resolved on.
    const Output& parent() const { return *parent_; }
    // The parent as the C++ value it was made from (`Output::object`), or
    // that it points to (an object made of a `const T*`); null when it holds
    // another type.
    template <class T>
    const T* parent_as() const {
        if (const T* held = std::any_cast<T>(&parent_->any()))
            return held;
        if (const T* const* pointed = std::any_cast<const T*>(&parent_->any()))
            return *pointed;
        return nullptr;
    }
    // Coerced arguments: absent ones are missing, an explicit null is null.
    const boost::json::object& args() const { return *args_; }
    const boost::json::value* arg(std::string_view name) const {
        auto it = args_->find(name);
        return it == args_->end() ? nullptr : &it->value();
    }
    // What the own parse of an input object gave for the argument `name`
    // (see `InputParser`): null when the argument was left out or holds
    // another type. The record is shared by every object the field is
    // resolved on; a resolver that moves parts out takes them for all.
    template <class T>
    T* input(std::string_view name) const {
        const std::any* held = parsed_input_any(name);
        if (!held)
            return nullptr;
        const auto* record = std::any_cast<std::shared_ptr<T>>(held);
        return record ? record->get() : nullptr;
    }
    // Typed data: what an extension attached to this execution, then the
    // request's, the connection's, and the schema's shared data.
    template <class T>
    const T* data() const {
        for (const Data* d : data_chain()) {
            if (d) {
                if (const T* v = d->get<T>())
                    return v;
            }
        }
        return nullptr;
    }

    const Schema& schema() const;
    const Type& parent_type() const { return *parent_type_; }
    const Field& definition() const { return *field_; }
    // The first field node of this response key, and all of them.
    const ast::Field& node() const;
    const std::vector<const ast::Field*>& nodes() const;
    const ast::Document& document() const;
    std::string_view response_key() const;
    Path path() const;
    // An error located at this field with its path.
    Error error(std::string message) const;
    // Records an error without failing the field.
    void add_error(Error error) const;

  private:
    friend struct detail::Execution;
    std::array<const Data*, 4> data_chain() const;
    const std::any* parsed_input_any(std::string_view name) const;

    detail::Execution* exec_ = nullptr;
    const Output* parent_ = nullptr;
    const Type* parent_type_ = nullptr;
    const Field* field_ = nullptr;
    const detail::FieldGroup* group_ = nullptr;
    const detail::PathNode* path_ = nullptr;
    const boost::json::object* args_ = nullptr;
};

struct ExecuteOptions {
    // The caller's executor never runs two of its handlers at once (an
    // io_context that one thread runs, or a strand): the request then runs
    // on it as it is, without a strand of its own.
    bool serial_executor = false;
};

// The documents the schema keeps now (see `DocumentCacheOptions`) and the
// memory they hold.
struct CachedDocuments {
    std::size_t entries = 0;
    std::size_t bytes = 0;
};
CachedDocuments cached_documents(const Schema& schema);

// Runs one request to its response on the current executor. Sibling fields
// run concurrently on a strand of it (on the executor itself when it is
// serial); mutation root fields one after another. A subscription gets the
// single error `kSubscriptionsNotSupported`.
asio::awaitable<Response> execute(Schema schema, Request request, ExecuteOptions options = {});

// Runs the request as `execute` does, with the same answer, errors and
// hooks in the same order, but gives the response at once when nothing in
// the request waits: no full hook of a stage, and every root field answers
// at once. Otherwise it runs at once for as long as nothing waits and hands
// back the task that goes on from there (which owns the request's state).
Answer execute_now(Schema schema, Request request, ExecuteOptions options = {});

// The same on a schema that the caller keeps until the answer is given, or
// until its task has ended: the request takes no handle of its own, each of
// which counts on the one counter that the requests of every thread share.
Answer execute_now_kept(const Schema& schema, Request&& request, ExecuteOptions options = {});

}  // namespace graphql
