#pragma once

// Request extensions: per-request objects whose hooks wrap the stages of a
// request. The schema's first factory makes the outermost extension: it sees
// each stage first and its result last. A hook calls `next` to run the rest
// of the stage (the later extensions and the engine) or answers by itself.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <memory_resource>
#include <string_view>

#include "graphql/ast.hpp"
#include "graphql/error.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "graphql/subscription.hpp"
#include "graphql/value.hpp"

namespace graphql {

// What the hooks see of the request they wrap. Lives as long as the request
// (or the stream) it belongs to, which holds the schema, the request and the
// connection's data for it.
class ExtensionContext {
  public:
    ExtensionContext(const Schema& schema, const Request& request, const Data* connection_data)
        : schema_(&schema), request_(&request), connection_(connection_data) {}

    const Schema& schema() const { return *schema_; }
    const Request& request() const { return *request_; }
    // Data attached to this execution; resolvers find it before any other.
    Data& execution_data() { return execution_; }
    const Data& execution_data() const { return execution_; }
    const Data* connection_data() const { return connection_; }
    // The parsed document, once parsing succeeded.
    const ast::Document* document() const { return document_; }
    void set_document(const ast::Document* document) { document_ = document; }

    template <class T>
    const T* data() const {
        if (const T* v = execution_.get<T>())
            return v;
        if (const T* v = request_->data.get<T>())
            return v;
        if (connection_) {
            if (const T* v = connection_->get<T>())
                return v;
        }
        return schema_->data().get<T>();
    }

  private:
    const Schema* schema_;
    const Request* request_;
    const Data* connection_;
    Data execution_;
    const ast::Document* document_ = nullptr;
};

// What a field hook is told of the field it wraps.
struct ResolveInfo {
    const ResolveContext& context;  // path, arguments, data of the field
    std::string_view parent_type;
    const TypeRef& return_type;
    std::string_view field_name;
    std::string_view alias;  // empty without one
    bool introspection;      // __schema, __type and the fields below them
    const ast::Field& field;
};

class Extension {
  public:
    virtual ~Extension() = default;

    using NextRequest = std::function<asio::awaitable<Response>(ExtensionContext&)>;
    using NextParse = std::function<asio::awaitable<std::expected<ast::Document, Error>>(
        ExtensionContext&, std::string_view)>;
    using NextValidation = std::function<asio::awaitable<Errors>(ExtensionContext&)>;
    using NextExecute =
        std::function<asio::awaitable<Response>(ExtensionContext&, std::string_view)>;
    using NextResolve = std::function<asio::awaitable<std::expected<Output, Error>>(
        ExtensionContext&, const ResolveInfo&)>;
    using NextAround = std::function<Answer(ExtensionContext&)>;

    // The whole request, from the query text to the response.
    virtual asio::awaitable<Response> request(ExtensionContext& ctx, const NextRequest& next);
    // Parsing; may refuse the document before it is validated.
    virtual asio::awaitable<std::expected<ast::Document, Error>> parse(ExtensionContext& ctx,
                                                                       std::string_view query,
                                                                       const NextParse& next);
    // Validation with the limits; gives back the errors (empty: valid).
    virtual asio::awaitable<Errors> validation(ExtensionContext& ctx, const NextValidation& next);
    // Execution of the selected operation.
    virtual asio::awaitable<Response> execute(ExtensionContext& ctx,
                                              std::string_view operation_name,
                                              const NextExecute& next);
    // One field's resolver (not `__typename`).
    virtual asio::awaitable<std::expected<Output, Error>> resolve(ExtensionContext& ctx,
                                                                  const ResolveInfo& info,
                                                                  const NextResolve& next);
    // Lighter forms of `parse`, `validation` and `request`, for a hook that
    // only looks at (and may change) what the rest of its stage gave: each is
    // called at once, without a coroutine, where a full hook would have its
    // `co_await next(...)` return (and after the extension's own full hook
    // of the stage, if it has one). A stage whose hooks are all of this form
    // runs without a coroutine frame per extension.
    virtual void parsed(ExtensionContext& ctx, std::expected<ast::Document, Error>& result);
    virtual void validated(ExtensionContext& ctx, Errors& errors);
    virtual void responded(ExtensionContext& ctx, Response& response);
    // A lighter form of `request` for a hook that holds the rest of the
    // request inside a scope (a span, a count): `next` runs the rest and
    // gives its answer, at once when nothing in it waited, else as the task
    // that goes on from there; the hook gives back that answer, or a task
    // that wraps the task given. Called where the extension's full `request`
    // hook would be, around it when it has one too (and around its
    // `responded`).
    virtual Answer around(ExtensionContext& ctx, const NextAround& next);
    // The responses of a request run as a stream; gives back the stream to use.
    virtual ResponseStream subscribe(ExtensionContext& ctx, ResponseStream stream);
};

class ExtensionFactory {
  public:
    virtual ~ExtensionFactory() = default;
    virtual std::shared_ptr<Extension> create() const = 0;
    // The same for one single request, made in `memory` if the factory
    // likes (`std::allocate_shared` with a `std::pmr::polymorphic_allocator`
    // on it): the request's own memory, released once the request and every
    // extension it made are gone, so the extension must not hand out
    // references to itself that outlive its request. Without an override
    // it is `create()`. A stream's extensions are made by `create()`.
    virtual std::shared_ptr<Extension> create(std::pmr::memory_resource& memory) const;
};

}  // namespace graphql
