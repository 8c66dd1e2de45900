/*
 * Builds the errors that API calls return and runs the transaction steps that can fail with them.
 * Client errors carry a message and a code; internal ones also hold a Fault in `source`, which
 * fault_of reads back and chain follows through cause(). Database errors are wrapped as internal
 * when a transaction is opened or committed, while a failed pool lookup is passed on as it is,
 * being internal already.
 */
#include "api_errors.hpp"

#include <boost/json/array.hpp>

namespace hub::api_errors {

std::string_view text(ErrorCode code) {
    switch (code) {
        case ErrorCode::Unauthenticated:
            return "UNAUTHENTICATED";
        case ErrorCode::Forbidden:
            return "FORBIDDEN";
        case ErrorCode::NotFound:
            return "NOT_FOUND";
        case ErrorCode::Validation:
            return "VALIDATION";
        case ErrorCode::Conflict:
            return "CONFLICT";
        case ErrorCode::Unavailable:
            return "UNAVAILABLE";
        case ErrorCode::Internal:
            return "INTERNAL";
    }
    // The switch has no default, so a compiler can warn about an unhandled code. A value outside
    // the enum ends here.
    return "INTERNAL";
}

ApiError coded(std::string_view message, ErrorCode code) {
    ApiError e;
    e.message = std::string(message);
    e.extensions["code"] = text(code);
    return e;
}

ApiError invalid(const std::vector<FieldError>& fields) {
    ApiError e = coded("Some input is not valid.", ErrorCode::Validation);
    boost::json::array list;
    list.reserve(fields.size());
    for (const FieldError& f : fields) {
        boost::json::object o;
        o["field"] = f.field;
        o["message"] = f.message;
        list.emplace_back(std::move(o));
    }
    e.extensions["fields"] = std::move(list);
    return e;
}

std::string field_names(const std::vector<FieldError>& fields) {
    std::string out;
    for (const FieldError& f : fields) {
        // The fields a and b.c give "a, b.c", and an empty list gives an empty string.
        if (!out.empty()) {
            out += ", ";
        }
        out += f.field;
    }
    return out;
}

const Fault* fault_of(const ApiError& error) {
    // The cast is unchecked, so a source of another type would be undefined behaviour. An error
    // without a source gives null, which must be tested before calling chain.
    return static_cast<const Fault*>(error.source.get());
}

std::vector<std::string> chain(const Fault& fault) {
    std::vector<std::string> out;
    for (const Fault* f = &fault; f != nullptr; f = f->cause()) {
        out.push_back(f->display());
    }
    return out;
}

namespace detail {

ApiError internal_of(std::shared_ptr<const Fault> fault) {
    ApiError e;
    e.message = std::string(kInternalMessage);
    e.extensions["code"] = text(ErrorCode::Internal);
    e.source = std::move(fault);
    return e;
}

}  // namespace detail

asio::awaitable<Result<pg::Transaction>> begin(const graphql::ResolveContext& context) {
    auto pool = schema_dependency<pg::Pool>(context);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto tx = co_await pool->get().begin();
    if (!tx) {
        co_return std::unexpected(internal(std::move(tx.error())));
    }
    co_return std::move(*tx);
}

asio::awaitable<Result<void>> commit(pg::Transaction& transaction) {
    auto done = co_await transaction.commit();
    if (!done) {
        co_return std::unexpected(internal(std::move(done.error())));
    }
    co_return Result<void>{};
}

}  // namespace hub::api_errors
